#pragma once
// One HTTP request per executor step, under a fixed `HttpCallPolicy`. The step's config describes
// the request; the executor checks it against the policy, sends it, follows redirects itself only
// when the policy allows (checking every target, and dropping the credentials a request carries
// when a hop leaves its scheme, host and port), reads at most the policy's number of body bytes,
// checks the status, decodes the body and returns
// {"body","body_truncated","elapsed_ms","headers","method","status","url"}.
//
// Config keys: "url" (required), "method" (default GET), "headers" (string values; hop-by-hop
// names, "host" and "content-length" are refused), "query" (strings, numbers, booleans appended
// form-encoded in key order), "body_json" or "body_text", "timeout_ms", "expect_status" (codes or
// {"min","max"}; default 200 to 299), "response_format" ("auto", "json", "text", "bytes_base64").
// The output "url" is the final URL in full, its query included.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "platform/http.hpp"
#include "platform/url/url.hpp"
#include "tessel_runtime/workflow/executor/http_policy.hpp"
#include "tessel_runtime/workflow/executor/step_executor.hpp"

namespace tessel_runtime::workflow::executor {

// The statuses a final response may have.
struct StatusExpectation {
  struct Range {
    std::uint16_t min = 200;
    std::uint16_t max = 299;
  };
  std::variant<Range, std::set<std::uint16_t>> accepted = Range{};

  bool accepts(std::uint16_t status) const;
  // The config's "expect_status" member; nullptr: 200 to 299.
  static ExecutorResult<StatusExpectation> parse(const platform::json::Value* value);
};

// How the response body becomes the output's "body".
enum class HttpBodyFormat : std::uint8_t { Auto, Json, Text, BytesBase64 };

// The config's "response_format" member; nullptr: auto.
ExecutorResult<HttpBodyFormat> parse_http_body_format(const platform::json::Value* value);

// The request of one call, built from the config before anything is sent.
struct HttpRequestSpec {
  std::string method;  // upper case
  platform::url::Url url;
  platform::http::Headers headers;  // lower-case names, one value each
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};
  StatusExpectation expect;
  HttpBodyFormat response_format = HttpBodyFormat::Auto;

  static ExecutorResult<HttpRequestSpec> from_config(const platform::json::Value* config, const HttpCallPolicy& policy);
};

class HttpCallExecutor final : public StepExecutor {
 public:
  // Stops with a native failure when the HTTP client cannot be made.
  explicit HttpCallExecutor(HttpCallPolicy policy);

  // Watches `ctx.cancel` at every wait ("http_call aborted").
  ExecutorResult<StepResult> execute(const ExecutorCtx& ctx) const override;

  const HttpCallPolicy& policy() const { return policy_; }

 private:
  HttpCallPolicy policy_;
  platform::http::Client client_;
};

}  // namespace tessel_runtime::workflow::executor
