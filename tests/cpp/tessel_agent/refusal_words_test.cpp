// The reading of a service's refusal for length: whether its words say so and the figures they
// name, and the refusals the harness takes for one, by their type or their words.
#include "tessel_agent/refusal_words.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessel_agent/harness/service_evidence.hpp"
#include "tessel_loop/provider_call.hpp"
#include "vantor/error.hpp"

namespace tessel_agent {
namespace {

// Each service's words of a refusal for length, with the numeric id a gateway appends: the figures
// read are those the wording names, never the id.
TEST(RefusalWords, TheFiguresEachWordingOfARefusalNames) {
  using F = std::optional<std::uint64_t>;
  const F none;
  struct Case {
    std::string words;
    RefusalFigures figures;  // input, answer limit, total, window
  };
  const std::string llama =
      R"(invalid request: {"error":{"code":400,"message":"request (6031 tokens) exceeds the available context size )"
      R"((4096 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":6031,"n_ctx":4096}})";
  const std::vector<Case> cases = {
      {"prompt is too long: 210000 tokens > 200000 maximum", {210000, none, none, 200000}},
      {"input length and `max_tokens` exceed context limit: 197000 + 8192 > 200000, decrease input length or "
       "`max_tokens` and try again",
       {197000, 8192, none, 200000}},
      {"This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens. Please "
       "reduce the length of the messages.",
       {9000, none, none, 8192}},
      {"This model's maximum context length is 8192 tokens. However, you requested 10000 tokens (9000 in the "
       "messages, 1000 in the completion). Please reduce the length of the messages or completion.",
       {9000, 1000, 10000, 8192}},
      {"This model's maximum context length is 4096 tokens. However, you requested 4400 tokens (4100 in the "
       "messages, 300 in the completion)",
       {4100, 300, 4400, 4096}},
      {"This model's maximum context length is 8192 tokens. However, you requested 10000 tokens.",
       {none, none, 10000, 8192}},
      {llama, {6031, none, none, 4096}},
      {R"(invalid request: {"type": "exceed_context_size_error", "n_prompt_tokens": 5000, "n_ctx": 4096})",
       {5000, none, none, 4096}},
      {"The input token count (12277) exceeds the maximum number of tokens allowed (8192).", {12277, none, none, 8192}},
      {"Input validation error: `inputs` tokens + `max_new_tokens` must be <= 4096. Given: 4000 `inputs` tokens and "
       "200 `max_new_tokens`",
       {4000, 200, none, 4096}},
      // Where a total holds the answer limit, its parts are read; alone, it is a total.
      {"This model's maximum context length is 4097 tokens, however you requested 4927 tokens (3927 in your "
       "prompt; 1000 for the completion). Please reduce your prompt; or completion length.",
       {3927, 1000, 4927, 4097}},
      {"This model's maximum context length is 8192 tokens. However, you requested 9500 tokens (8000 in the "
       "messages, 500 in the functions, and 1000 in the completion). Please reduce the length of the messages, "
       "functions, or completion.",
       {8500, 1000, 9500, 8192}},
      {"'max_tokens' or 'max_completion_tokens' is too large: 8192. This model's maximum context length is 4096 "
       "tokens and your request has 1052 input tokens (8192 > 4096 - 1052).",
       {1052, 8192, none, 4096}},
      {"This model's maximum context length is 8192 tokens. However, your prompt contains at least 8193 input "
       "tokens and the requested completion tokens is 1000.",
       {8193, none, none, 8192}},
      // Each sentence says so by itself, without the words around it in another service's body.
      {"Your prompt contains at least 8193 input tokens, which exceeds the model's limit.", {8193, none, none, none}},
      {"However, your messages resulted in 9000 tokens.", {9000, none, none, none}},
      {"Please reduce: you requested 10000 tokens (9000 in the messages, 1000 in the completion).",
       {9000, 1000, 10000, none}},
      {"'max_tokens' or 'max_completion_tokens' is too large: 8192; your request has 1052 input tokens.",
       {1052, 8192, none, none}},
      {"prompt is too long: 204,698 tokens > 200,000 maximum", {204698, none, none, 200000}},
      {"Trying to keep the first 6046 tokens when context the overflows. However, the model is loaded with context "
       "length of only 4096 tokens, which is not enough. Try to load the model with a larger context length, or "
       "provide a shorter input",
       {6046, none, none, 4096}},
      {R"(invalid request: {"message": "context length exceeded", "input_tokens": 5210})", {5210, none, none, none}},
      {R"(invalid request: {"error": {"message": "context length exceeded", "prompt_tokens": 5210, )"
       R"("context_window": 4096}})",
       {5210, none, none, 4096}},
      {"Input is too long for requested model.", {}},
      // A "count" of more digits than any count has is no figure, nor is a comma not before three digits.
      {"prompt is too long: 20251216211147123456 tokens > 200000 maximum", {}},
  };
  for (const Case& example : cases) {
    for (const std::string& said :
         {example.words, example.words + " (request id: 2025121621114712345678)", "req 98765432101: " + example.words}) {
      EXPECT_TRUE(says_context_too_long(said)) << said;
      EXPECT_EQ(read_refusal_figures(said), example.figures) << said;
    }
  }
  EXPECT_FALSE(says_context_too_long("rate limited (retry after None)"));
  // A usage report's member names a count, not a refusal.
  EXPECT_FALSE(says_context_too_long(R"(upstream failed: {"usage": {"input_tokens": 5210, "prompt_tokens": 5210}})"));
  EXPECT_FALSE(says_context_too_long("the model you requested does not exist"));
  EXPECT_EQ(read_refusal_figures("rate limited (retry after 30): request 123456"), RefusalFigures{});
  EXPECT_EQ(read_refusal_figures("prompt is too long: 204,69 tokens > 200000"), RefusalFigures{});
  // The refused request's input: named, else a total less the answer limit (named, else the request's).
  EXPECT_EQ((RefusalFigures{9000, 1000, 10000, 8192}).request_input(8192), F(9000));
  EXPECT_EQ((RefusalFigures{none, none, 8859, 2000}).request_input(8192), F(667));
  EXPECT_EQ((RefusalFigures{none, 1000, 8859, 2000}).request_input(8192), F(7859));
  EXPECT_EQ((RefusalFigures{none, none, 8000, 2000}).request_input(8192), none) << "a total within the limit";
  EXPECT_EQ((RefusalFigures{none, none, none, 2000}).request_input(8192), none);
}


// What the harness takes for a refusal for length, on the summary's road (the provider's error)
// and on the turn's (the loop's error made of it) alike: a refusal for the request's size whatever
// its words, else the words of one; the word "request_too_large" only as the service's error type.
TEST(RefusalWords, ARefusalForLengthIsKnownByItsTypeOrItsWords) {
  using vantor::LlmError;
  struct Case {
    const char* what;
    LlmError error;
    bool for_length;
  };
  const std::vector<Case> cases = {
      {"a bare 413", LlmError::InvalidRequest{.message = "", .too_large = true}, true},
      {"a 413 in no service's words",
       LlmError::InvalidRequest{.message = "<html><h1>413 Request Entity Too Large</h1></html>", .too_large = true},
       true},
      {"a 400 of the service's error type",
       LlmError::InvalidRequest{
           R"({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum size"}})"},
       true},
      {"that type inside a gateway's string",
       LlmError::InvalidRequest{R"({"error":{"message":"upstream: {"type": "request_too_large"}"}})"}, true},
      {"an error of that type inside a stream", LlmError::ProviderError{"request_too_large", "Request too large"},
       true},
      {"a 400 in a service's words", LlmError::InvalidRequest{"prompt is too long: 210000 tokens > 200000 maximum"},
       true},
      {"a 400 naming it in free text",
       LlmError::InvalidRequest{"Unrecognized request argument supplied: request_too_large_retry"}, false},
      {"a 400 whose text reads as a 413's", LlmError::InvalidRequest{"request_too_large: 12 MB"}, false},
      {"a stream's error of another type", LlmError::ProviderError{"api_error", "request_too_large"}, false},
      {"a 404", LlmError::InvalidRequest{"not_found: request_too_large"}, false},
  };
  for (const Case& example : cases) {
    const std::optional<std::string> summary_road = refused_for_length(example.error);
    const std::optional<std::string> turn_road = refused_for_length(tessel_loop::provider_failure(example.error));
    EXPECT_EQ(summary_road.has_value(), example.for_length) << example.what;
    EXPECT_EQ(turn_road.has_value(), example.for_length) << example.what;
    // The words handed on hold the error's text, whose figures are read from them.
    if (summary_road) {
      EXPECT_NE(summary_road->find(example.error.to_string()), std::string::npos) << example.what;
    }
  }
  // A turn's failure the loop made of no provider's error refuses nothing for its size.
  EXPECT_FALSE(refused_for_length(tessel_types::AgentError(tessel_types::AgentError::Provider{
      "provider request timed out after 5ms", std::nullopt})));
  EXPECT_TRUE(refused_for_length(tessel_types::AgentError(tessel_types::AgentError::Provider{
      "invalid request: request_too_large: ", std::nullopt, true})));
}

}  // namespace
}  // namespace tessel_agent
