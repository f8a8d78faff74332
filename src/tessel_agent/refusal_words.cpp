#include "tessel_agent/refusal_words.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/ascii.hpp"

namespace tessel_agent {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a figure of a wording stands for. MoreInput is a part of the input named apart from the
// rest (the functions' tokens beside the messages'), added to it.
enum class Figure : std::uint8_t { Input, MoreInput, AnswerLimit, Total, Window };

// A wording, lower case: '#' is where a figure stands, a space any white space or none, every other
// character itself. `figures` says what each '#' stands for, in order.
struct Wording {
  std::string_view pattern;
  std::array<Figure, 4> figures;
};

// Longer wordings first where one holds another, so that the figures in parentheses are read: a
// total read alone holds the answer limit, and is never the input.
constexpr Wording kWordings[] = {
    {"prompt is too long: # tokens > #", {Figure::Input, Figure::Window}},
    {"exceed context limit: # + # > #", {Figure::Input, Figure::AnswerLimit, Figure::Window}},
    {"maximum context length is # tokens", {Figure::Window}},
    {"you requested # tokens (# in the messages, # in the completion)",
     {Figure::Total, Figure::Input, Figure::AnswerLimit}},
    {"you requested # tokens (# in the messages, # in the functions, and # in the completion)",
     {Figure::Total, Figure::Input, Figure::MoreInput, Figure::AnswerLimit}},
    {"you requested # tokens (# in your prompt; # for the completion)",
     {Figure::Total, Figure::Input, Figure::AnswerLimit}},
    {"you requested # tokens", {Figure::Total}},
    {"your messages resulted in # tokens", {Figure::Input}},
    {"your request has # input tokens", {Figure::Input}},
    {"your prompt contains at least # input tokens", {Figure::Input}},
    {"'max_tokens' or 'max_completion_tokens' is too large: #", {Figure::AnswerLimit}},
    {"request (# tokens) exceeds the available context size (# tokens)", {Figure::Input, Figure::Window}},
    {"trying to keep the first # tokens when context the overflows", {Figure::Input}},
    {"the model is loaded with context length of only # tokens", {Figure::Window}},
    {"\"n_prompt_tokens\" : #", {Figure::Input}},
    {"\"n_ctx\" : #", {Figure::Window}},
    {"\"input_tokens\" : #", {Figure::Input}},
    {"\"prompt_tokens\" : #", {Figure::Input}},
    {"\"context_window\" : #", {Figure::Window}},
    {"\"context_length\" : #", {Figure::Window}},
    {"\"max_context_length\" : #", {Figure::Window}},
    {"\"max_model_len\" : #", {Figure::Window}},
    {"the input token count (#) exceeds the maximum number of tokens allowed (#)", {Figure::Input, Figure::Window}},
    {"`inputs` tokens + `max_new_tokens` must be <= #", {Figure::Window}},
    {"given: # `inputs` tokens and # `max_new_tokens`", {Figure::Input, Figure::AnswerLimit}},
};

// Whether `text` holds a group of three digits at `at`, and no digit after it.
bool digit_group_at(std::string_view text, std::size_t at) {
  if (at + 3 > text.size()) return false;
  for (std::size_t index = at; index < at + 3; ++index) {
    if (!is_digit(text[index])) return false;
  }
  return at + 3 == text.size() || !is_digit(text[at + 3]);
}

// The figures of `pattern` matched at `at` in `text`; none when it does not match there. A figure
// may group its digits in threes with commas ("204,698").
std::optional<std::vector<std::uint64_t>> match_at(std::string_view text, std::size_t at, std::string_view pattern) {
  // More digits than any count of tokens has: not a count (an id, a time).
  constexpr std::size_t kLongestFigure = 12;
  std::vector<std::uint64_t> figures;
  for (const char expected : pattern) {
    if (expected == ' ') {
      while (at < text.size() && is_blank(text[at])) ++at;
    } else if (expected == '#') {
      std::size_t digits = 0;
      std::uint64_t figure = 0;
      while (at < text.size() && digits <= kLongestFigure) {
        if (digits > 0 && text[at] == ',' && digit_group_at(text, at + 1)) {
          ++at;
          continue;
        }
        if (!is_digit(text[at])) break;
        figure = figure * 10 + static_cast<std::uint64_t>(text[at++] - '0');
        ++digits;
      }
      if (digits == 0 || digits > kLongestFigure) return std::nullopt;
      figures.push_back(figure);
    } else {
      if (at >= text.size() || text[at] != expected) return std::nullopt;
      ++at;
    }
  }
  return figures;
}

// The figures of `wording` at its first match in `lower` (the text in lower case), none when it
// matches nowhere.
std::optional<std::vector<std::uint64_t>> first_match(std::string_view lower, const Wording& wording) {
  // Where the wording's first words stand; its first match gives its figures.
  const std::string_view lead = wording.pattern.substr(0, wording.pattern.find_first_of(" #"));
  for (std::size_t at = lower.find(lead); at != std::string_view::npos; at = lower.find(lead, at + 1)) {
    if (auto figures = match_at(lower, at, wording.pattern)) return figures;
  }
  return std::nullopt;
}

}  // namespace

bool says_context_too_long(std::string_view text) {
  // The words of the services that refuse a request for the length of its input (and answer limit).
  static constexpr std::string_view kWords[] = {
      "prompt is too long",
      "exceeds the available context size",
      "exceed context limit",
      "maximum context length",
      "context_length_exceeded",
      "exceed_context_size",
      "exceeds the context window",
      "exceeds the maximum number of tokens allowed",
      "input is too long for requested model",
      "`inputs` tokens + `max_new_tokens` must be <=",
      // The error type of a JSON body (a gateway sends it with status 400), also escaped inside
      // another body's string; the bare word may be part of any sentence (a parameter's name).
      "\"request_too_large\"",
      "\\\"request_too_large\\\"",
      "context length exceeded",
      "context the overflows",
      "loaded with context length of only",
  };
  const std::string lower = platform::ascii_lower(text);
  if (std::ranges::any_of(kWords, [&](std::string_view words) { return lower.find(words) != std::string::npos; })) {
    return true;
  }
  // Every sentence of the table says so by itself, in whichever shape of error body it comes; a
  // JSON member alone ("input_tokens": N) does not: usage reports carry the same names.
  return std::ranges::any_of(kWordings, [&](const Wording& wording) {
    return !wording.pattern.starts_with('"') && first_match(lower, wording).has_value();
  });
}

RefusalFigures read_refusal_figures(std::string_view text) {
  const std::string lower = platform::ascii_lower(text);
  RefusalFigures read;
  for (const Wording& wording : kWordings) {
    const auto figures = first_match(lower, wording);
    if (!figures) continue;
    RefusalFigures found;
    for (std::size_t index = 0; index < figures->size(); ++index) {
      const std::uint64_t figure = (*figures)[index];
      switch (wording.figures[index]) {
        case Figure::Input:
        case Figure::MoreInput: found.input = found.input.value_or(0) + figure; break;
        case Figure::AnswerLimit: found.answer_limit = figure; break;
        case Figure::Total: found.total = figure; break;
        case Figure::Window: found.window = figure; break;
      }
    }
    // A figure an earlier wording read stands.
    if (!read.input) read.input = found.input;
    if (!read.answer_limit) read.answer_limit = found.answer_limit;
    if (!read.total) read.total = found.total;
    if (!read.window) read.window = found.window;
  }
  return read;
}

std::optional<std::uint64_t> RefusalFigures::request_input(std::uint64_t request_answer_limit) const {
  if (input) return input;
  if (!total) return std::nullopt;
  const std::uint64_t limit = answer_limit.value_or(request_answer_limit);
  // A total within the answer limit tells nothing of the input.
  if (*total <= limit) return std::nullopt;
  return *total - limit;
}

}  // namespace tessel_agent
