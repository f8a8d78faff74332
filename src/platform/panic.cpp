/*
 * Throws native failures, and recovers a captured one's text by rethrowing it into typed handlers.
 */
#include "platform/panic.hpp"

namespace platform {

void panic(const std::string& text) { throw Panic(text); }

std::string panic_text(const std::exception_ptr& failure) {
  // Rethrowing a null exception_ptr is undefined behaviour, so it is answered first.
  if (!failure) return "unknown panic (non-string panic payload)";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    // A thrown null pointer lands here too, and std::string cannot be built from it.
    return text != nullptr ? std::string(text) : std::string("unknown panic (non-string panic payload)");
  } catch (...) {
    return "unknown panic (non-string panic payload)";
  }
}

}  // namespace platform
