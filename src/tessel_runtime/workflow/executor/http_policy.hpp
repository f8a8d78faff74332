#pragma once
// What an HTTP call step may do, fixed when its executor is made, and the pure checks the
// executor applies to URLs and headers: host normalisation, URL validation against the
// allowlists, the private or local address classification, the URL text used in messages, and
// the redaction of response headers. Nothing here resolves a name or does any input or output.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/json/value.hpp"
#include "platform/url/url.hpp"
#include "tessel_runtime/workflow/executor/executor_error.hpp"

namespace tessel_runtime::workflow::executor {

// "authorization", "cookie", "set-cookie", "x-api-key".
std::set<std::string> default_redacted_headers();

struct HttpCallPolicy {
  // Exact host names (normalised), compared as whole texts: no subdomains, no wildcards.
  std::set<std::string> allowed_hosts;
  std::set<std::string> allowed_schemes{"https"};  // lower case
  std::set<std::string> allowed_methods{"GET", "POST"};  // upper case
  // Lower-case names of response headers whose values the step output masks.
  std::set<std::string> redacted_headers = default_redacted_headers();
  // Upper bound of a step's time-out, and the time-out of a step that names none.
  std::chrono::milliseconds max_timeout{30'000};
  std::size_t max_request_body_bytes = 1'048'576;
  std::size_t max_response_body_bytes = 1'048'576;
  std::size_t max_redirects = 5;
  bool allow_redirects = false;
  // False: a URL whose host is a private or local IP literal is refused, and so is every
  // connection (each redirect hop, a reused connection too) that reaches a private or local
  // address, as a name that resolves to one does; the request then fails before any byte of it
  // is sent. Behind a proxy the connection reaches the proxy, so it is the proxy's address that
  // is checked, not the target's.
  bool allow_private_ip_targets = false;

  // The defaults, with `allowed_hosts` holding each given host normalised.
  static HttpCallPolicy create(const std::vector<std::string>& hosts);
  // The policy with `allowed_schemes` replaced by the given texts, ASCII-lower-cased.
  HttpCallPolicy with_allowed_schemes(const std::vector<std::string>& schemes) &&;
};

// Without trailing dots, ASCII letters lower-cased.
std::string normalize_http_host(std::string_view host);

// Scheme, credentials, host presence, host allowlist, then (unless allowed) a private or local
// IP literal as host; the first failing check gives its "http_call ..." text.
ExecutorResult<void> validate_http_url(const platform::url::Url& url, const HttpCallPolicy& policy);

bool is_private_or_local_ipv4(std::uint32_t address);
bool is_private_or_local_ipv6(const std::array<std::uint8_t, 16>& address);
// An IPv4 dotted-decimal or IPv6 literal (no brackets) that is private or local; false for any
// other text.
bool is_private_or_local_ip(std::string_view literal);

// "{scheme}://{host}{:port}{path}": no credentials, query or fragment; "<missing-host>" when the
// URL has no host.
std::string sanitize_url(const platform::url::Url& url);

// The response headers as a JSON object: "[REDACTED]" for the names in `redacted`, "<non-utf8>"
// for a value with a byte outside tab and 0x20..0x7E, a list for a name that came more than once.
platform::json::Value redact_header_map(const platform::http::Headers& headers, const std::set<std::string>& redacted);

}  // namespace tessel_runtime::workflow::executor
