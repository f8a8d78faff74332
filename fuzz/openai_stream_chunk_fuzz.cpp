// The record of one chunk of a streamed chat-completions answer: what it reads, written, reads
// back and writes the same.

#include "check.hpp"
#include "vantor/openai/chunk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvo_fuzz::check_record_writes_back<vantor::openai::OaiChunk>(data, size);
  return 0;
}
