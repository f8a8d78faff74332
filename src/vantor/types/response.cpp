/*
 * Builds an answer's plain text part by part; without text parts the result is empty.
 */
#include "vantor/types/response.hpp"

namespace vantor {

std::string ChatResponse::text() const {
  std::string joined;
  for (const ResponseContent& part : content) {
    if (const auto* text = std::get_if<ResponseContent::Text>(&part.value)) joined += text->text;
  }
  return joined;
}

}  // namespace vantor
