// The HTTP call executor against a scripted server on loopback: the output record, statuses,
// redirects, body limits and decoding, cancellation, and the connection checks.

#include "tessel_runtime/workflow/executor/http_call_executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/ascii.hpp"
#include "platform/base64.hpp"
#include "platform/json/json.hpp"
#include "support/fake_llm.hpp"
#include "tessel_runtime/workflow/executor/executor_call.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tessel_runtime::workflow::executor;
using namespace tessel_runtime::workflow::executor::testing_support;
namespace json = platform::json;

// Cancels the token after `delay`; the returned thread is joined when it goes out of scope.
std::jthread cancel_after(platform::CancellationToken token, std::chrono::milliseconds delay) {
  // The token is captured by value, and the copy shares its cancelled state with the one handed to
  // the executor. The thread therefore needs no reference to the test's local variables.
  return std::jthread([token, delay]() mutable {
    std::this_thread::sleep_for(delay);
    token.cancel();
  });
}

class HttpCall : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so replies and recorded requests do not carry
  // over. The server must stay declared before the two members below, whose initialisers call it.
  fake_llm::Server server;
  std::string base = server.url();
  std::string port = std::to_string(server.port());

  // Lets calls reach the local server: plain http, both loopback names, and private addresses
  // permitted. Redirects are left at their default, which refuses them.
  HttpCallPolicy loopback_policy() const {
    auto policy = HttpCallPolicy::create({"127.0.0.1", "localhost"}).with_allowed_schemes({"http"});
    policy.allow_private_ip_targets = true;
    return policy;
  }

  // "ok " and the output, or the failure.
  std::string run(const HttpCallExecutor& executor, const std::string& config, platform::CancellationToken cancel = {}) {
    return call(executor, executor_step(config), nullptr, std::move(cancel));
  }
  std::string run(const std::string& config) { return run(HttpCallExecutor(loopback_policy()), config); }

  // Gives the structured output instead of its text. A failure comes back as a JSON string, so
  // callers can compare either result through one return type.
  json::Value run_output(const HttpCallExecutor& executor, const std::string& config) {
    const auto step = executor_step(config);
    auto result = executor.execute(ExecutorCtx{step, {}, nullptr, {}, nullptr, nullptr});
    if (!result) return json::Value(result.error().to_string());
    return *result->structured;
  }

  // The named request header of each recorded request (null where it was not sent).
  std::vector<json::Value> sent_header(const std::string& name) {
    std::vector<json::Value> values;
    for (const auto& request : server.requests()) {
      // Starts as null and is pushed even if no header matches, which keeps the result's positions
      // in step with the requests.
      json::Value found;
      for (const auto& pair : request["headers"]) {
        // The sent name is lower-cased before the comparison, so the argument must be given in
        // lower case. If a header occurs more than once, the last value stays.
        if (platform::ascii_lower(pair[0].get<std::string>()) == name) found = pair[1];
      }
      values.push_back(found);
    }
    return values;
  }
};

TEST_F(HttpCall, ReturnsTheResponseRecord) {
  server.enqueue({{"json", {{"b", 1}, {"a", {1}}}}, {"headers", {{"set-cookie", "s=1"}, {"x-one", "1"}}}});
  const std::string out = run(R"({"url":")" + base + R"(/x?q=1#f"})");
  // The comparison stops before the elapsed time, which differs from run to run. It also fixes the
  // key order: "a" comes before "b" although the reply lists "b" first.
  ASSERT_TRUE(out.starts_with(R"(ok {"body":{"a":[1],"b":1},"body_truncated":false,"elapsed_ms":)")) << out;
  // Skips the three characters of "ok " to get at the JSON text.
  const json::Value output = *json::parse(out.substr(3));
  EXPECT_EQ(output["headers"]["set-cookie"], "[REDACTED]");
  EXPECT_EQ(output["headers"]["x-one"], "1");
  EXPECT_EQ(output["method"], "GET");
  EXPECT_EQ(output["status"], 200);
  EXPECT_EQ(output["url"], base + "/x?q=1#f");
  // The fragment stays in the reported URL but is not sent to the server.
  EXPECT_EQ(server.requests()[0]["path"], "/x?q=1");
}

TEST_F(HttpCall, StatusesAndRedirectsThatEndTheCall) {
  const HttpCallExecutor executor(loopback_policy());
  server.enqueue({{"status", 404}, {"body", "missing"}});
  // The failure text leaves out the query, so the value of "secret" does not appear in it.
  EXPECT_EQ(run(executor, R"({"url":")" + base + R"(/x?secret=1"})"),
            "http_call status 404 for GET http://127.0.0.1:" + port + "/x did not match expectation");
  server.enqueue({{"status", 302}, {"headers", {{"location", "/y"}}}});
  EXPECT_EQ(run(executor, R"({"url":")" + base + R"(/x"})"), "http_call redirect from http://127.0.0.1:" + port + "/x is not allowed");

  auto following = loopback_policy();
  following.allow_redirects = true;
  const HttpCallExecutor follower(following);
  // Drops the two requests made above, so that the count below covers the redirect chain alone.
  server.reset();
  // The request to /start and five followed hops make six requests. The sixth reply redirects once
  // more, which would be hop number six and exceeds the limit of 5.
  for (int i = 0; i < 6; ++i) server.enqueue({{"status", 302}, {"headers", {{"location", "/hop" + std::to_string(i)}}}});
  EXPECT_EQ(run(follower, R"({"url":")" + base + R"(/start"})"), "http_call exceeded redirect limit 5");
  EXPECT_EQ(server.requests().size(), 6u);
  // With redirects allowed, a 304 is handled as a redirect too and fails because it names no
  // location.
  server.enqueue({{"status", 304}});
  EXPECT_EQ(run(follower, R"({"url":")" + base + R"(/x"})"), "http_call redirect missing location");
  // The allowlist applies to each redirect target, not just to the configured URL.
  server.enqueue({{"status", 301}, {"headers", {{"location", "http://elsewhere.example/"}}}});
  EXPECT_EQ(run(follower, R"({"url":")" + base + R"(/x"})"), "http_call host 'elsewhere.example' is not allowlisted");
  server.enqueue({{"status", 307}, {"headers", {{"location", "http://[::1/"}}}});
  EXPECT_EQ(run(follower, R"({"url":")" + base + R"(/x"})"), "http_call redirect location is invalid: invalid IPv6 address");
  server.enqueue({{"status", 303}, {"headers", {{"location", "/done?n=1"}}}});
  server.enqueue({{"body", "fine"}, {"headers", {{"content-type", "text/plain"}}}});
  const json::Value done = run_output(follower, R"({"url":")" + base + R"(/x","method":"POST","body_text":"b"})");
  // The record reports the URL that finally answered, including its query, instead of the one the
  // call started with.
  EXPECT_EQ(done["url"], base + "/done?n=1");
  EXPECT_EQ(done["body"], "fine");
  EXPECT_EQ(server.requests().back()["method"], "POST") << "every hop repeats the method and body";
  EXPECT_EQ(server.requests().back()["body"], "b");
}

TEST_F(HttpCall, DecodesTheBodyByFormat) {
  struct Case {
    std::string format;
    json::Value reply;
    json::Value body;  // or the failure text as a string
  };
  // "ab" followed by the first two bytes of a three-byte UTF-8 sequence. Base64 lets the JSON
  // script carry these bytes, which are not valid text on their own.
  const std::string cut = platform::base64_encode("ab\xe2\x82");
  // With "auto" the content type decides: application/problem+json is parsed, text/json stays
  // text, and an empty body declared as JSON is a failure. "json" parses whatever the type says,
  // and "text" leaves JSON unparsed. The incomplete sequence becomes one replacement character,
  // also when the split at byte 3 puts its two bytes into different chunks. "bytes_base64" returns
  // the bytes unchanged.
  for (const Case& c : std::vector<Case>{
           {"auto", {{"body", R"({"x":1})"}, {"headers", {{"content-type", "application/problem+json"}}}}, {{"x", 1u}}},
           {"auto", {{"body", R"({"x":1})"}, {"headers", {{"content-type", "text/json"}}}}, R"({"x":1})"},
           {"auto", {{"body", ""}, {"headers", {{"content-type", "application/json"}}}}, "not valid JSON"},
           {"json", {{"body", "[1, 2]"}, {"headers", {{"content-type", "text/plain"}}}}, {1u, 2u}},
           {"text", {{"json", {1}}}, "[1]"},
           {"text", {{"body_base64", cut}}, "ab\xef\xbf\xbd"},
           {"auto", {{"body_base64", cut}, {"split_at", {3}}}, "ab\xef\xbf\xbd"},
           {"bytes_base64", {{"body_base64", cut}}, cut},
       }) {
    server.enqueue(c.reply);
    const json::Value output = run_output(HttpCallExecutor(loopback_policy()),
                                          R"({"url":")" + base + R"(/","response_format":")" + c.format + "\"}");
    // This body is a marker for an expected failure. Only the start of the message is compared,
    // because the parser's own detail follows it.
    if (c.body == "not valid JSON") {
      EXPECT_TRUE(output.is_string() && output.get<std::string>().starts_with("http_call response body is not valid JSON: "))
          << output;
    } else {
      EXPECT_TRUE(json::same(output["body"], c.body)) << c.format << " " << c.reply << " gave " << output;
    }
  }
}

TEST_F(HttpCall, ReadsNoMoreThanTheLimit) {
  // One byte more than the limit of 1048576, so the body is too long even before the brackets and
  // quotes are added.
  const std::string big(1048577, 'a');
  for (const std::string format : {"auto", "json", "bytes_base64"}) {
    server.enqueue({{"body", "[\"" + big + "\"]"}, {"headers", {{"content-type", "application/json"}}}, {"chunk_size", 65536}});
    const json::Value output = run_output(HttpCallExecutor(loopback_policy()),
                                          R"({"url":")" + base + R"(/","response_format":")" + format + "\"}");
    // A cut document cannot be parsed, so "json" fails as a whole. Its output is a string without
    // fields, hence the skip of the checks below.
    if (format == "json") {
      EXPECT_EQ(output, "http_call JSON response was truncated");
      continue;
    }
    EXPECT_EQ(output["body_truncated"], true) << format;
    // The opening bracket and quote take 2 bytes of the limit, which leaves room for 1048574
    // letters. With "auto" the cut body comes back as text despite its JSON content type.
    const std::string kept = "[\"" + big.substr(0, 1048576 - 2);
    EXPECT_EQ(output["body"], format == "auto" ? kept : platform::base64_encode(kept)) << format;
  }
}

TEST_F(HttpCall, CancellingInFlightAborts) {
  server.enqueue({{"body", "late"}, {"delay", 5}});
  platform::CancellationToken sending;
  {
    // The inner scope joins this thread before the second half begins. The cancel comes while the
    // executor is still waiting for the delayed reply.
    auto canceller = cancel_after(sending, 200ms);
    EXPECT_EQ(run(HttpCallExecutor(loopback_policy()), R"({"url":")" + base + R"(/"})", sending), "http_call aborted");
  }
  // The body arrives as ten chunks of 100 bytes with a pause between them, so this cancel strikes
  // while the body is being read, not while the reply is awaited.
  server.enqueue({{"body", std::string(1000, 'x')}, {"chunk_size", 100}, {"chunk_delay", 1}});
  platform::CancellationToken reading;
  auto canceller = cancel_after(reading, 500ms);
  EXPECT_EQ(run(HttpCallExecutor(loopback_policy()), R"({"url":")" + base + R"(/"})", reading), "http_call aborted");
}

// A name that resolves to a private address passes the URL check; the connection check stops it
// before any byte of the request is sent.
TEST_F(HttpCall, PrivateAddressesReachedByNameAreRefused) {
  // The host is allowlisted, but private targets are not permitted, so the refusal can only come
  // from the resolved address.
  auto policy = HttpCallPolicy::create({"localhost"}).with_allowed_schemes({"http"});
  server.enqueue({{"body", "never"}});
  const std::string out = run(HttpCallExecutor(policy), R"({"url":"http://localhost:)" + port + R"(/"})");
  // Which loopback address comes first for localhost depends on the machine, so both the IPv4 and
  // the IPv6 text are accepted.
  EXPECT_TRUE(out == "http_call private or local IP target '127.0.0.1' is not allowed" ||
              out == "http_call private or local IP target '[::1]' is not allowed")
      << out;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpCall, CredentialsStayWithTheirOrigin) {
  auto policy = loopback_policy();
  policy.allow_redirects = true;
  const HttpCallExecutor executor(policy);
  // A fragment of JSON that is spliced into the config after the URL. X-Other is the control: an
  // ordinary header that must survive the redirect.
  const std::string headers = R"("headers":{"Authorization":"Bearer t","Cookie":"c=1","X-Other":"kept"})";
  server.enqueue({{"status", 302}, {"headers", {{"location", "http://localhost:" + port + "/moved"}}}});
  server.enqueue({{"body", "ok"}});
  ASSERT_TRUE(run(executor, R"({"url":")" + base + R"(/x",)" + headers + "}").starts_with("ok "));
  // One entry per request: the first carries the credential, and null shows that the redirected
  // one was sent without it.
  EXPECT_EQ(sent_header("authorization"), (std::vector<json::Value>{"Bearer t", nullptr}));
  EXPECT_EQ(sent_header("cookie"), (std::vector<json::Value>{"c=1", nullptr}));
  EXPECT_EQ(sent_header("x-other"), (std::vector<json::Value>{"kept", "kept"}));

  // Clears the first pair of requests, so that the header lists below hold just the two from this
  // redirect.
  server.reset();
  // A relative location stays on the same origin, so both credentials must be sent again.
  server.enqueue({{"status", 302}, {"headers", {{"location", "/same"}}}});
  server.enqueue({{"body", "ok"}});
  ASSERT_TRUE(run(executor, R"({"url":")" + base + R"(/x",)" + headers + "}").starts_with("ok "));
  EXPECT_EQ(sent_header("authorization"), (std::vector<json::Value>{"Bearer t", "Bearer t"}));
  EXPECT_EQ(sent_header("cookie"), (std::vector<json::Value>{"c=1", "c=1"}));
}

}  // namespace
