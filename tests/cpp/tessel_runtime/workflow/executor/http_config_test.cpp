// The HTTP call step's config: every refusal before anything is sent, and the request it builds.

#include "tessel_runtime/workflow/executor/http_call_executor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace {

using namespace tessel_runtime::workflow::executor;
namespace json = platform::json;

// Checks how a step's JSON config becomes an HTTP request, or the exact text with which it is
// refused, without sending anything. Each table case passes through one helper that parses the
// config, builds the request under a fixed policy and flattens the result to a single line, so
// requests and refusals are compared in the same way. The tests after the table cover what would
// not fit it: bodies around the size limit, and the parsed set of accepted statuses, which the
// flattened line leaves out.
HttpCallPolicy test_policy() {
  // The scheme list replaces the policy's default of https alone, so https has to be named again
  // beside http. Methods keep their default of GET and POST, which is why a case with "put" is
  // refused.
  auto policy = HttpCallPolicy::create({"api.example.com"}).with_allowed_schemes({"http", "https"});
  return policy;
}

// A refusal gives its error text; a request gives method, URL, headers and body joined by " | ".
// Timeout and expected statuses are not part of the line, so a case such as TimeoutAtMaximum
// proves that the value is accepted, not that it is stored.
std::string outcome(const std::string& config_text, const HttpCallPolicy& policy = test_policy()) {
  // The case text must be well-formed JSON, since the result is dereferenced at once; the cases
  // vary the meaning of the config, not its syntax.
  const json::Value config = *json::parse(config_text);
  auto spec = HttpRequestSpec::from_config(&config, policy);
  if (!spec) return spec.error().to_string();
  std::string shown = spec->method + " " + spec->url.href();
  for (const auto& header : spec->headers) shown += " | " + header.name + ": " + header.value;
  // Tests whether a body is present, not whether it has content: an empty body_text still adds " |
  // body ", with its trailing space, while a request without a body adds nothing.
  if (spec->body) shown += " | body " + *spec->body;
  return shown;
}

struct ConfigCase {
  std::string name;
  std::string config;
  std::string outcome;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* out) { *out << c.name; }

class HttpConfig : public testing::TestWithParam<ConfigCase> {};
TEST_P(HttpConfig, BuildsTheRequestOrRefuses) { EXPECT_EQ(outcome(GetParam().config), GetParam().outcome); }

// A macro because the compiler joins only adjacent literals: "{" URL "}" becomes one JSON object,
// and a case adds members by going on with a raw string that starts with a comma. The query and
// fragment are there so that cases show where added query pairs go.
#define URL R"("url":"https://api.example.com/p?z=1#frag")"

// Expected lines depend on JSON objects being walked in key order, not in the order written. In
// QueryAfterExisting q, n, f, x come out as f, n, q, x, behind the URL's own z=1 and before the
// fragment. In HeaderCaseMerged "Accept" sorts before "accept", so the later value "b" replaces
// "a" under the one lower-case name. The method is put in upper case before it is checked, hence
// 'PUT' in the refusal of "put". Case names become test names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Executors, HttpConfig,
    testing::Values(
        ConfigCase{"Minimal", "{" URL "}", "GET https://api.example.com/p?z=1#frag"},
        ConfigCase{"ConfigNotObject", "[]", "http_call config must be an object"},
        ConfigCase{"NoUrl", "{}", "http_call config 'url' must be a non-empty string"},
        ConfigCase{"EmptyUrl", R"({"url":""})", "http_call config 'url' must be a non-empty string"},
        ConfigCase{"RelativeUrl", R"({"url":"/x"})", "http_call url is invalid: relative URL without a base"},
        ConfigCase{"BadPort", R"({"url":"https://api.example.com:99999/"})", "http_call url is invalid: invalid port number"},
        ConfigCase{"HostNotAllowed", R"({"url":"https://other.example.com/"})", "http_call host 'other.example.com' is not allowlisted"},
        ConfigCase{"QueryAfterExisting", "{" URL R"(,"query":{"q":"a b","n":2,"f":true,"x":1.5}})",
                   "GET https://api.example.com/p?z=1&f=true&n=2&q=a+b&x=1.5#frag"},
        ConfigCase{"EmptyQueryObject", R"({"url":"https://api.example.com/p","query":{}})", "GET https://api.example.com/p?"},
        ConfigCase{"QueryNotObject", "{" URL R"(,"query":"a=1"})", "http_call query must be an object"},
        ConfigCase{"QueryNull", "{" URL R"(,"query":{"a":null}})", "http_call query value for 'a' must be a string, number, or bool"},
        ConfigCase{"QueryArray", "{" URL R"(,"query":{"a":[1]}})", "http_call query value for 'a' must be a string, number, or bool"},
        ConfigCase{"MethodLowerCase", "{" URL R"(,"method":"post","body_text":""})", "POST https://api.example.com/p?z=1#frag | body "},
        ConfigCase{"MethodNotAllowlisted", "{" URL R"(,"method":"put"})", "http_call method 'PUT' is not allowlisted"},
        ConfigCase{"MethodEmpty", "{" URL R"(,"method":""})", "http_call method must be a non-empty string"},
        ConfigCase{"MethodNull", "{" URL R"(,"method":null})", "http_call method must be a non-empty string"},
        ConfigCase{"MethodWithSpace", "{" URL R"(,"method":"GE T"})", "http_call method is invalid: invalid HTTP method"},
        ConfigCase{"HeadersNotObject", "{" URL R"(,"headers":[]})", "http_call headers must be an object"},
        ConfigCase{"HopByHop", "{" URL R"(,"headers":{"Connection":"close"}})", "http_call header 'Connection' is not allowed"},
        ConfigCase{"HostHeader", "{" URL R"(,"headers":{"Host":"evil.example"}})", "http_call header 'Host' is not allowed"},
        ConfigCase{"ContentLengthHeader", "{" URL R"(,"headers":{"content-length":"0"}})",
                   "http_call header 'content-length' is not allowed"},
        ConfigCase{"HeaderNotString", "{" URL R"(,"headers":{"X-A":1}})", "http_call header 'X-A' must be a string"},
        ConfigCase{"HeaderBadName", "{" URL R"(,"headers":{"X A":"1"}})", "http_call header name 'X A' is invalid: invalid HTTP header name"},
        ConfigCase{"HeaderBadValue", "{" URL R"(,"headers":{"X-A":"a\nb"}})", "http_call header value for 'X-A' is invalid"},
        ConfigCase{"HeaderCaseMerged", "{" URL R"(,"headers":{"accept":"b","Accept":"a","X-Tab":"a\tb"}})",
                   "GET https://api.example.com/p?z=1#frag | accept: b | x-tab: a\tb"},
        ConfigCase{"JsonBodyTyped", "{" URL R"(,"method":"POST","body_json":null})",
                   "POST https://api.example.com/p?z=1#frag | content-type: application/json | body null"},
        ConfigCase{"JsonBodyKeepsGivenType", "{" URL R"(,"method":"POST","headers":{"Content-Type":"text/plain"},"body_json":{"b":1,"a":2}})",
                   R"(POST https://api.example.com/p?z=1#frag | content-type: text/plain | body {"a":2,"b":1})"},
        ConfigCase{"JsonBodyWithGet", "{" URL R"(,"body_json":null})", "http_call GET and HEAD requests must not include a body"},
        ConfigCase{"EmptyTextBodyWithGet", "{" URL R"(,"body_text":""})", "http_call GET and HEAD requests must not include a body"},
        ConfigCase{"TextBodyNotString", "{" URL R"(,"method":"POST","body_text":5})", "http_call body_text must be a string"},
        ConfigCase{"BothBodies", "{" URL R"(,"body_text":"a","body_json":1})", "http_call body_json and body_text are mutually exclusive"},
        ConfigCase{"TimeoutAtMaximum", "{" URL R"(,"timeout_ms":30000})", "GET https://api.example.com/p?z=1#frag"},
        ConfigCase{"TimeoutOverMaximum", "{" URL R"(,"timeout_ms":30001})", "http_call timeout_ms exceeds policy maximum"},
        ConfigCase{"TimeoutZero", "{" URL R"(,"timeout_ms":0})", "http_call timeout_ms must be greater than zero"},
        ConfigCase{"TimeoutFraction", "{" URL R"(,"timeout_ms":1.5})", "http_call timeout_ms must be an unsigned integer"},
        ConfigCase{"TimeoutWholeFloat", "{" URL R"(,"timeout_ms":1.0})", "http_call timeout_ms must be an unsigned integer"},
        ConfigCase{"TimeoutString", "{" URL R"(,"timeout_ms":"1000"})", "http_call timeout_ms must be an unsigned integer"},
        ConfigCase{"TimeoutNegative", "{" URL R"(,"timeout_ms":-1})", "http_call timeout_ms must be an unsigned integer"},
        ConfigCase{"ExpectEmpty", "{" URL R"(,"expect_status":[]})", "http_call expect_status array must not be empty"},
        ConfigCase{"ExpectTooLow", "{" URL R"(,"expect_status":[99]})", "http_call expect_status[] must be a valid HTTP status code"},
        ConfigCase{"ExpectTooHigh", "{" URL R"(,"expect_status":[200,1000]})", "http_call expect_status[] must be a valid HTTP status code"},
        ConfigCase{"ExpectNoMin", "{" URL R"(,"expect_status":{"max":200}})", "http_call expect_status.min is required"},
        ConfigCase{"ExpectNoMax", "{" URL R"(,"expect_status":{"min":200}})", "http_call expect_status.max is required"},
        ConfigCase{"ExpectBadMax", "{" URL R"(,"expect_status":{"min":200,"max":"299"}})",
                   "http_call expect_status.max must be a valid HTTP status code"},
        ConfigCase{"ExpectReversed", "{" URL R"(,"expect_status":{"min":300,"max":200}})", "http_call expect_status.min must be <= max"},
        ConfigCase{"ExpectNumber", "{" URL R"(,"expect_status":200})", "http_call expect_status must be an array or object"},
        ConfigCase{"ExpectNull", "{" URL R"(,"expect_status":null})", "http_call expect_status must be an array or object"},
        ConfigCase{"FormatCase", "{" URL R"(,"response_format":"JSON"})", "http_call response_format 'JSON' is not supported"},
        ConfigCase{"FormatNull", "{" URL R"(,"response_format":null})", "http_call response_format must be a string"}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

#undef URL

// The limit is inclusive: 1048576 bytes (1024 * 1024) pass and one more is refused.
TEST(HttpConfigLimits, RequestBodyUpToThePolicysLimit) {
  // The letter x needs no JSON escape, so the length of the string is the length of the decoded
  // body.
  const std::string at_limit(1048576, 'x');
  const std::string over(1048577, 'x');
  const std::string prefix = R"({"url":"https://api.example.com/","method":"POST","body_text":")";
  // Comparing the start is enough, because a refusal would begin with "http_call", and it keeps a
  // megabyte of text out of the expected value.
  EXPECT_TRUE(outcome(prefix + at_limit + "\"}").starts_with("POST "));
  EXPECT_EQ(outcome(prefix + over + "\"}"), "http_call request body exceeds 1048576 bytes");
}

// Covers the three ways to state accepted statuses: a list, a range and nothing at all.
TEST(HttpConfigLimits, StatusExpectations) {
  // Unsorted and with 201 twice: a duplicate is accepted and changes nothing.
  const json::Value codes = *json::parse("[201,200,201]");
  auto set = StatusExpectation::parse(&codes);
  // Stops here on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->accepts(200));
  EXPECT_TRUE(set->accepts(201));
  EXPECT_FALSE(set->accepts(202));
  // Both ends of a range belong to it, so min equal to max is valid and accepts exactly one
  // status, here 204. The unknown member "other" is ignored rather than refused.
  const json::Value range = *json::parse(R"({"min":204,"max":204,"other":1})");
  EXPECT_TRUE(StatusExpectation::parse(&range)->accepts(204));
  EXPECT_FALSE(StatusExpectation::parse(&range)->accepts(205));
  // A null pointer stands for a config without expect_status and gives the default range, 200 to
  // 299. A JSON null is different: the table's ExpectNull case is refused.
  auto standard = StatusExpectation::parse(nullptr);
  EXPECT_TRUE(standard->accepts(299));
  EXPECT_FALSE(standard->accepts(300));
  EXPECT_FALSE(standard->accepts(199));
}

}  // namespace
