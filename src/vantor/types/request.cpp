/*
 * Fills one request held by value and moves it from builder to builder along the call chain, so
 * the conversation is not copied between steps. Values are stored unchecked.
 */
#include "vantor/types/request.hpp"

namespace vantor {

ChatRequestBuilder::ChatRequestBuilder(std::string model) {
  request_.model = std::move(model);
  request_.sampling.max_tokens = kDefaultMaxTokens;
}

ChatRequestBuilder ChatRequestBuilder::messages(std::vector<Message> messages) && {
  request_.messages = std::move(messages);
  // The returned builder now owns the request and this one is left moved-from, so code that works
  // in separate statements must keep the result.
  return std::move(*this);
}

ChatRequestBuilder ChatRequestBuilder::tools(std::vector<ToolDef> tools) && {
  request_.tools = std::move(tools);
  return std::move(*this);
}

ChatRequestBuilder ChatRequestBuilder::tool_choice(ToolChoice choice) && {
  request_.tool_choice = std::move(choice);
  return std::move(*this);
}

ChatRequestBuilder ChatRequestBuilder::response_format(ResponseFormat format) && {
  request_.response_format = std::move(format);
  return std::move(*this);
}

ChatRequestBuilder ChatRequestBuilder::max_tokens(std::uint32_t max_tokens) && {
  // Zero is stored as given and replaces the default of 4096.
  request_.sampling.max_tokens = max_tokens;
  return std::move(*this);
}

ChatRequestBuilder ChatRequestBuilder::temperature(float temperature) && {
  request_.sampling.temperature = temperature;
  return std::move(*this);
}

ChatRequestBuilder ChatRequestBuilder::top_p(float top_p) && {
  request_.sampling.top_p = top_p;
  return std::move(*this);
}

ChatRequestBuilder ChatRequestBuilder::thinking(ThinkingLevel level) && {
  request_.thinking = level;
  return std::move(*this);
}

// Moves the request out, so a builder can build only once.
ChatRequest ChatRequestBuilder::build() && { return std::move(request_); }

}  // namespace vantor
