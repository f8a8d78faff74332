#pragma once
// Keeping a request's credentials out of texts: the client's own error texts, and what a server
// said, which may echo a credential in any spelling a text can hold.
//
//   std::string shown = platform::http::redact_secrets(body, {"sk-ab/cd+ef0123456789"});
//   // "key sk-ab\/cd+ef0123456789" and "key=sk-ab%2Fcd%2Bef0123456789" -> "key [REDACTED]"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// A credential of fewer characters than this is a placeholder ("test", "EMPTY", "none"): it is not
// searched for, as blanking it wherever it stands would mangle the text and hide nothing.
inline constexpr std::size_t kShortestSecret = 8;

inline constexpr std::string_view kRedactionMarker = "[REDACTED]";

// Whether `redact_secrets` searches for this secret: it has `kShortestSecret` characters or more
// (each byte of an invalid UTF-8 sequence counting as one).
bool is_searched_secret(std::string_view secret);

// The text with each secret of `kShortestSecret` characters or more replaced by "[REDACTED]" in
// every spelling: plain; each character JSON-escaped ("\/", "\u002f" or "\u002F", a surrogate pair
// beyond the first plane), also as a JSON text quoted inside another JSON string ("\\/"); each
// byte percent-encoded ("%2F" or "%2f"); and any mix of these. One pass from left to right: at
// each position the longest spelling found wins, and hits that overlap become one marker. What is
// not a hit is copied byte for byte, invalid UTF-8 included; the output is never searched again.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace platform::http
