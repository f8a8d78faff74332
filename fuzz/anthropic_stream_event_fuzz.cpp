// The record of one event of a streamed Messages API answer: what it reads, written, reads back
// and writes the same.

#include "check.hpp"
#include "vantor/anthropic/stream_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvo_fuzz::check_record_writes_back<vantor::anthropic::AnthropicStreamEvent>(data, size);
  return 0;
}
