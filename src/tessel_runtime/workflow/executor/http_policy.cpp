/*
 * Decides whether a URL may be requested, and builds the texts that may be shown of a URL and of
 * response headers. A policy comes first: it stores hosts and schemes in the same form that
 * validate_http_url gives a URL's own before looking them up. That check ends by parsing a literal
 * host and comparing the address with fixed ranges. The functions share no state and work from
 * their arguments alone.
 */
#include "tessel_runtime/workflow/executor/http_policy.hpp"

#include <algorithm>

#include "platform/ascii.hpp"

namespace tessel_runtime::workflow::executor {

namespace {

bool in_ipv4_range(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

}  // namespace

std::set<std::string> default_redacted_headers() { return {"authorization", "cookie", "set-cookie", "x-api-key"}; }

HttpCallPolicy HttpCallPolicy::create(const std::vector<std::string>& hosts) {
  HttpCallPolicy policy;
  for (const std::string& host : hosts) policy.allowed_hosts.insert(normalize_http_host(host));
  return policy;
}

// Callable on an expiring policy, so it chains onto create() and moves the sets out. An empty list
// leaves no scheme, and validate_http_url then refuses every URL.
HttpCallPolicy HttpCallPolicy::with_allowed_schemes(const std::vector<std::string>& schemes) && {
  allowed_schemes.clear();
  for (const std::string& scheme : schemes) allowed_schemes.insert(platform::ascii_lower(scheme));
  return std::move(*this);
}

std::string normalize_http_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return platform::ascii_lower(host);
}

bool is_private_or_local_ipv4(std::uint32_t a) {
  struct Range {
    std::uint32_t network;
    int prefix;
  };
  static constexpr Range kRanges[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12},
      {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 3},
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [a](const Range& range) { return in_ipv4_range(a, range.network, range.prefix); });
}

bool is_private_or_local_ipv6(const std::array<std::uint8_t, 16>& b) {
  const bool first_fifteen_zero = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (first_fifteen_zero && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
                      b[11] == 0xFF;
  if (mapped) {
    return is_private_or_local_ipv4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15]);
  }
  if ((b[0] & 0xFE) == 0xFC) return true;                      // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;      // fe80::/10
  if (b[0] == 0xFF) return true;                                // ff00::/8
  return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8;  // 2001:db8::/32
}

bool is_private_or_local_ip(std::string_view literal) {
  if (auto v4 = platform::url::parse_ipv4_literal(literal)) return is_private_or_local_ipv4(*v4);
  if (auto v6 = platform::url::parse_ipv6_literal(literal)) return is_private_or_local_ipv6(*v6);
  return false;
}

ExecutorResult<void> validate_http_url(const platform::url::Url& url, const HttpCallPolicy& policy) {
  if (!policy.allowed_schemes.contains(platform::ascii_lower(url.scheme))) {
    return executor_failure("http_call scheme '" + url.scheme + "' is not allowlisted");
  }
  if (!url.username.empty() || !url.password.empty()) return executor_failure("http_call url credentials are not allowed");
  if (!url.host) return executor_failure("http_call url must include a host");
  const std::string host = normalize_http_host(*url.host);
  if (!policy.allowed_hosts.contains(host)) return executor_failure("http_call host '" + host + "' is not allowlisted");
  if (!policy.allow_private_ip_targets) {
    std::string_view literal = host;
    // The literal parsers are given no brackets, so "[::1]" is cut to "::1". The size test comes
    // first because front() and back() need a non-empty view.
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    if (is_private_or_local_ip(literal)) {
      return executor_failure("http_call private or local IP target '" + host + "' is not allowed");
    }
  }
  return {};
}

std::string sanitize_url(const platform::url::Url& url) {
  std::string text = url.scheme + "://" + url.host.value_or("<missing-host>");
  if (url.port) text += ":" + std::to_string(*url.port);
  return text + url.path;
}

platform::json::Value redact_header_map(const platform::http::Headers& headers, const std::set<std::string>& redacted) {
  platform::json::Value result = platform::json::Value::object();
  for (const auto& header : headers) {
    const std::string name = platform::ascii_lower(header.name);
    std::string value;
    if (redacted.contains(name)) {
      value = "[REDACTED]";
    } else if (std::all_of(header.value.begin(), header.value.end(), [](char c) {
                 const auto byte = static_cast<unsigned char>(c);
                 return c == '\t' || (byte >= 0x20 && byte <= 0x7E);
               })) {
      value = header.value;
    } else {
      value = "<non-utf8>";
    }
    // The first value for a name stays a plain string, the second turns it into a list of two, and
    // later ones are appended in arrival order. Masked values repeat too, so the list still shows
    // how many headers came.
    auto found = result.find(name);
    if (found == result.end()) {
      result[name] = std::move(value);
    } else if (found->is_string()) {
      *found = platform::json::Value::array({*found, std::move(value)});
    } else {
      found->push_back(std::move(value));
    }
  }
  return result;
}

}  // namespace tessel_runtime::workflow::executor
