// The HTTP call policy: allowlists, the private or local address table, the URL text used in
// messages and the redaction of response headers.

#include "tessel_runtime/workflow/executor/http_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace {

using namespace tessel_runtime::workflow::executor;
namespace json = platform::json;

// Checks the policy that decides which URLs a step may call, and the two functions that make URLs
// and response headers fit for messages. URL cases go through one helper, which parses the text
// first and then validates the parsed form, so the policy sees hosts as the parser normalised
// them. Expected texts are compared whole, which also fixes which check answers first when a URL
// breaks several rules. The remaining tests pin the default limits, the normalising of hosts and
// the redacted output.
std::string validation(const std::string& url_text, const HttpCallPolicy& policy) {
  auto url = platform::url::parse(url_text);
  // The prefix keeps a parser failure apart from a policy refusal; no expected outcome carries it,
  // so a URL the parser rejects fails its case.
  if (!url) return "unparsed: " + url.error();
  auto valid = validate_http_url(*url, policy);
  return valid ? "ok" : valid.error().to_string();
}

// Every address is allowlisted as the URL writes it, so only the private check can refuse it.
TEST(HttpCallPolicy, RefusesPrivateAndLocalAddressLiterals) {
  const std::vector<std::pair<std::string, bool>> hosts{
      {"0.0.0.0", true},          {"10.255.0.1", true},      {"100.63.255.255", false}, {"100.64.0.0", true},
      {"100.127.255.255", true},  {"100.128.0.0", false},    {"127.0.0.1", true},       {"169.253.0.1", false},
      {"169.254.0.1", true},      {"172.15.255.255", false}, {"172.16.0.0", true},      {"172.31.255.255", true},
      {"172.32.0.0", false},      {"192.0.0.1", false},      {"192.0.2.1", true},       {"192.0.3.1", false},
      {"192.168.1.1", true},      {"198.18.0.1", false},     {"198.51.100.1", true},    {"203.0.113.1", true},
      {"223.255.255.255", false}, {"224.0.0.0", true},       {"255.255.255.255", true}, {"8.8.8.8", false},
      {"[::]", true},             {"[::1]", true},           {"[::2]", false},          {"[::ffff:a00:1]", true},
      {"[::ffff:b00:1]", false},  {"[::a00:1]", false},      {"[fd00::1]", true},       {"[fc00::]", true},
      {"[fe80::1]", true},        {"[febf::1]", true},       {"[fec0::1]", false},      {"[ff02::1]", true},
      {"[2001:db8::1]", true},    {"[2001:db9::1]", false},  {"[2606:4700::1]", false},
  };
  std::vector<std::string> names;
  for (const auto& host : hosts) names.push_back(host.first);
  const auto policy = HttpCallPolicy::create(names);
  for (const auto& [host, refused] : hosts) {
    // The message quotes the host as the URL holds it, with brackets around an IPv6 address.
    const std::string expected = refused ? "http_call private or local IP target '" + host + "' is not allowed" : "ok";
    EXPECT_EQ(validation("https://" + host + "/", policy), expected) << host;
  }
  // The flag lifts the private check alone, so both hosts still have to be on the allowlist, the
  // IPv6 one in brackets.
  auto open = HttpCallPolicy::create({"127.0.0.1", "[::1]"});
  open.allow_private_ip_targets = true;
  EXPECT_EQ(validation("https://127.0.0.1/", open), "ok");
  // The port takes no part in the host comparison.
  EXPECT_EQ(validation("https://[::1]:8443/", open), "ok");
}

TEST(HttpCallPolicy, ChecksInOrderWithTheirTexts) {
  // Entries are lower-cased and lose trailing dots, but are not parsed as URL hosts. "::1" without
  // brackets therefore does not match [::1], and "Bücher.example" does not match the xn-- form the
  // parser produces.
  const auto policy = HttpCallPolicy::create({"API.Example.COM.", "127.0.0.1", "::1", "Bücher.example", ""});
  struct Case {
    std::string url;
    std::string outcome;
  };
  // In 2130706433 the parser reads one 32-bit number, 127 * 16777216 + 1, and writes it as
  // 127.0.0.1. That is on the allowlist, so it is the private check that refuses it.
  for (const Case& c : std::vector<Case>{
           {"https://api.example.com/x", "ok"},
           {"https://api.example.com./x", "ok"},
           {"https://API.EXAMPLE.COM:8443/x", "ok"},
           {"https://v2.api.example.com/", "http_call host 'v2.api.example.com' is not allowlisted"},
           {"http://api.example.com/", "http_call scheme 'http' is not allowlisted"},
           {"http://u@api.example.com/", "http_call scheme 'http' is not allowlisted"},
           {"https://u@api.example.com/", "http_call url credentials are not allowed"},
           {"https://:p@api.example.com/", "http_call url credentials are not allowed"},
           {"https://10.0.0.1/", "http_call host '10.0.0.1' is not allowlisted"},
           {"https://2130706433/", "http_call private or local IP target '127.0.0.1' is not allowed"},
           {"https://[::1]/", "http_call host '[::1]' is not allowlisted"},
           {"https://bücher.example/", "http_call host 'xn--bcher-kva.example' is not allowlisted"},
           {"mailto:someone@example.com", "http_call scheme 'mailto' is not allowlisted"},
       }) {
    EXPECT_EQ(validation(c.url, policy), c.outcome) << c.url;
  }
  auto no_host = *platform::url::parse("https://h/");
  // The parser gives no https URL without a host, so the host is removed by hand to reach this
  // check.
  no_host.host.reset();
  EXPECT_EQ(validate_http_url(no_host, policy).error().to_string(), "http_call url must include a host");

  // An international name is allowlisted in its xn-- form; the parser lower-cases and encodes
  // BÜCHER to the same text.
  const auto idn = HttpCallPolicy::create({"xn--bcher-kva.example"});
  EXPECT_EQ(validation("https://BÜCHER.example/", idn), "ok");
  // Scheme entries are compared without regard to case: "HTTP" admits an http URL.
  const auto schemes = HttpCallPolicy::create({"h.example"}).with_allowed_schemes({"HTTP", "https"});
  EXPECT_EQ(validation("http://h.example/", schemes), "ok");
  EXPECT_EQ(validation("https://h.example/", schemes), "ok");
  // An empty list replaces the default too, leaving no scheme that passes.
  const auto none = HttpCallPolicy::create({"h.example"}).with_allowed_schemes({});
  EXPECT_EQ(validation("https://h.example/", none), "http_call scheme 'https' is not allowlisted");
}

TEST(HttpCallPolicy, DefaultsAndNormalisedHosts) {
  // Both entries normalise to "a.b" and collapse into one in the set.
  const auto policy = HttpCallPolicy::create({"A.b..", "a.b"});
  EXPECT_EQ(policy.allowed_hosts, (std::set<std::string>{"a.b"}));
  EXPECT_EQ(policy.allowed_schemes, (std::set<std::string>{"https"}));
  EXPECT_EQ(policy.allowed_methods, (std::set<std::string>{"GET", "POST"}));
  // Names are held in lower case, the form in which header names are looked up.
  EXPECT_EQ(policy.redacted_headers, (std::set<std::string>{"authorization", "cookie", "set-cookie", "x-api-key"}));
  EXPECT_EQ(policy.max_timeout, std::chrono::seconds(30));
  EXPECT_EQ(policy.max_request_body_bytes, 1048576u);
  EXPECT_EQ(policy.max_response_body_bytes, 1048576u);
  EXPECT_EQ(policy.max_redirects, 5u);
  EXPECT_FALSE(policy.allow_redirects);
  EXPECT_FALSE(policy.allow_private_ip_targets);
  // Lower-casing touches ASCII letters only, so Ä stays while B and C change; all the trailing
  // dots go, not just one.
  EXPECT_EQ(normalize_http_host("ÄB.C..."), "Äb.c");
}

// Credentials, query and fragment may hold secrets, so they are left out of URLs shown in
// messages.
TEST(HttpCallPolicy, SanitizedUrlsKeepOnlySchemeHostPortAndPath) {
  EXPECT_EQ(sanitize_url(*platform::url::parse("https://u:p@h.example:8443/p?q=1#f")), "https://h.example:8443/p");
  // The parser drops 443 as the default port of https and turns the empty path into "/".
  EXPECT_EQ(sanitize_url(*platform::url::parse("https://h.example:443")), "https://h.example/");
  EXPECT_EQ(sanitize_url(*platform::url::parse("http://[::1]:8080/a/b?x")), "http://[::1]:8080/a/b");
  auto no_host = *platform::url::parse("https://h/x");
  no_host.host.reset();
  // A missing host gives a placeholder instead of a failure, so a message can still be built for
  // such a URL.
  EXPECT_EQ(sanitize_url(no_host), "https://<missing-host>/x");
}

TEST(HttpCallPolicy, RedactsAndListsResponseHeaders) {
  // The repeated names, the upper-case "Authorization" and the lone byte E9, which is not valid
  // UTF-8, each exercise a separate rule of the output.
  const platform::http::Headers headers{{"set-cookie", "a=1"},       {"content-type", "text/plain"},
                                        {"set-cookie", "b=2"},       {"x-api-key", "k"},
                                        {"x-tab", "a\tb"},           {"x-latin", "caf\xe9"},
                                        {"Authorization", "Bearer t"}, {"x-many", "1"},
                                        {"x-many", "2"},             {"x-many", "3"}};
  // A name seen once maps to a string, a repeated one to an array in the order received, with each
  // value redacted separately: two cookies give two "[REDACTED]" entries. Names are lower-cased
  // before the lookup, and a value that is not UTF-8 becomes "<non-utf8>", since JSON text could
  // not hold it.
  EXPECT_EQ(json::to_text(redact_header_map(headers, default_redacted_headers())),
            R"({"authorization":"[REDACTED]","content-type":"text/plain","set-cookie":["[REDACTED]","[REDACTED]"],)"
            R"("x-api-key":"[REDACTED]","x-latin":"<non-utf8>","x-many":["1","2","3"],"x-tab":"a\tb"})");
  EXPECT_EQ(json::to_text(redact_header_map({}, default_redacted_headers())), "{}");
}

}  // namespace
