#pragma once
// The reading of what a service says when it refuses a request as too long: whether its words say
// so, and the figures they name. Pure functions of the words; whether a failure is a refusal for
// length at all is decided with the error's type beside them (`refused_for_length`, harness).

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel_agent {

// Whether a service's words refuse a request as too long for the model's context: a wording of
// one of the services, or "request_too_large" as a JSON body's error type (as a gateway sends it
// with status 400); those letters inside a sentence say nothing.
bool says_context_too_long(std::string_view text);

// The figures a refusal for length names, each read where its wording says what it is: the
// request's input as the service counted it (its parts added up where they are named apart), the
// answer limit counted beside it, the two together where only their sum is named, and the
// service's window. A number no wording names (a request id a gateway appends, a time) is never
// read, nor is one of more than twelve digits; digits grouped by commas ("204,698") are one figure.
struct RefusalFigures {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> answer_limit;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> window;

  // The refused request's input: the one named, else the total less the answer limit (the one
  // named, else `request_answer_limit`, what the request asked for); none where neither says it.
  // A total is never taken for the input: it holds the answer limit.
  std::optional<std::uint64_t> request_input(std::uint64_t request_answer_limit) const;

  friend bool operator==(const RefusalFigures&, const RefusalFigures&) = default;
};
RefusalFigures read_refusal_figures(std::string_view text);

}  // namespace tessel_agent
