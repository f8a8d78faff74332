/*
 * Parses absolute and relative URLs into Url values, writes them back as text, and offers percent,
 * form and IP-literal helpers. The private parse_with cleans the input, reads the scheme, then
 * chooses between parse_relative, parse_authority and an opaque path; parse_relative hands over to
 * parse_authority when the reference brings its own host. Each path fills a fresh Url from views
 * into the cleaned text and stores its components already encoded, so href only has to join them.
 * Failures travel up as short reason strings in std::expected, and no state is kept between calls.
 */
#include "platform/url/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/ascii.hpp"

namespace platform::url {

namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kNoBase = "relative URL without a base";

// Copies the reason into an std::unexpected, which converts to std::expected<T, std::string> for
// whatever T the calling function returns.
Failure failure(std::string_view reason) { return Failure(std::string(reason)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

enum class EncodeSet : std::uint8_t { Fragment, Query, SpecialQuery, Path, Userinfo, Component };

// Control bytes, DEL and non-ASCII bytes are encoded in every set. The sets the parser uses leave
// out "%", so an escape already in the input, such as "%20", passes through instead of becoming
// "%2520".
bool must_encode(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::Fragment: return in(" \"<>`");
    case EncodeSet::Query: return in(" \"#<>");
    case EncodeSet::SpecialQuery: return in(" \"#<>'");
    case EncodeSet::Path: return in(" \"#<>?`{}");
    case EncodeSet::Userinfo: return in(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::Component: return in(" \"#<>?`{}/:;=@[\\]^|$%&+,");
  }
  return false;
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // The unsigned copy keeps the shift below within 0 to 15; a negative char would index outside
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (must_encode(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool is_slash(char c, bool is_special) { return c == '/' || (is_special && c == '\\'); }

// ---- IPv4

// One part of an IPv4 text: decimal, 0x hexadecimal or 0 octal. Nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" can be empty here, since a lone "0" stays decimal; it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) digit = hex_digit_value(c);
    else if (radix == 10 && is_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap lies just under 2^40: above the 2^32 bound that parse_ipv4 sets for a lone part, and
    // low enough that one more step cannot overflow 64 bits.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // stays too large, never wraps
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked; a trailing
// separator yields a trailing empty part. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Whether the domain's last label (a trailing empty one aside) makes it an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  auto labels = split(domain, '.');
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  // One trailing dot is allowed; any other empty part fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return failure(kInvalidIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure(kInvalidIpv4);
  }
  const std::size_t rest_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (1ull << rest_bits)) return failure(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ---- IPv6

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // `piece` is the next slot to fill and `compress` the slot just after the "::", which itself
  // takes one slot left at zero. The pieces are first stored from the left, and those after the
  // "::" move to the right end once the total is known.
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const std::size_t n = input.size();
  if (i < n && input[i] == ':') {
    // A leading colon is valid only as the first half of "::".
    if (i + 1 >= n || input[i + 1] != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < n) {
    // Keeps the writes below inside the array when the text holds more than eight pieces.
    if (piece == 8) return std::nullopt;
    if (input[i] == ':') {
      // A second "::" would leave the number of zero pieces on each side undecided.
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < n && is_hex(input[i])) {
      value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(input[i]));
      ++i;
      ++length;
    }
    if (i < n && input[i] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were the first decimal number of an embedded IPv4
      // address, so they are read again. That address takes two pieces, hence the limit of 6 on
      // the next line.
      i -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (i < n) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[i] == '.' && numbers_seen < 4) ++i;
          else return std::nullopt;
        }
        if (i >= n || !is_digit(input[i])) return std::nullopt;
        while (i < n && is_digit(input[i])) {
          const auto digit = static_cast<std::uint32_t>(input[i] - '0');
          if (!ipv4_piece) ipv4_piece = digit;
          else if (*ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = *ipv4_piece * 10 + digit;
          if (*ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        // Two decimal numbers make up one piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8. The
        // slot must still be zero when the first one arrives.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (i < n && input[i] == ':') {
      ++i;
      // A single colon at the end promises a piece that never comes; the "::" form was handled
      // above.
      if (i >= n) return std::nullopt;
    } else if (i < n) {
      return std::nullopt;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. For "1::2" the slots hold 1, 0, 2
    // with compress = 2 and piece = 3, so one swap exchanges slots 2 and 7 and leaves zeros
    // between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return pieces;
}

// Writes lower-case pieces without leading zeros. For 2001:db8:0:0:1:0:0:1 both zero runs have
// length two and the first wins, giving "2001:db8::1:0:0:1".
std::string ipv6_text(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Starting from a best length of 1 leaves a lone zero piece written as "0", and the strict
    // comparison keeps the earlier of two equal runs. A best_start of 8 means no run was found.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A piece before the run has already written its own colon, so only one more is needed
      // there.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string piece;
    std::uint16_t value = pieces[i];
    do {
      piece.insert(piece.begin(), kHex[value & 15]);
      value = static_cast<std::uint16_t>(value >> 4);
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- Hosts

bool forbidden_host_character(char c) {
  // The explicit length is needed because the list begins with a NUL, which would otherwise end it
  // at once.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}
bool forbidden_domain_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return forbidden_host_character(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// `text` is the host in its final written form, so an IPv6 address includes its brackets.
struct ParsedHost {
  std::string text;
  HostKind kind;
};

// An ASCII domain is only lower-cased; libidn2 is called just for names with other characters,
// which it turns into their "xn--" form.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    return ascii_lower(domain);
  }
  char* converted = nullptr;
  const int status = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (status != IDN2_OK || converted == nullptr) return failure(kInvalidIdn);
  // The result is copied before the buffer, which the library allocated, is given back with
  // idn2_free.
  std::string result = ascii_lower(converted);
  idn2_free(converted);
  return result;
}

// Brackets mean IPv6 under any scheme. Beyond that, only special schemes get domain and IPv4
// handling; for the others the host is an opaque text that is checked and encoded but keeps its
// case.
std::expected<ParsedHost, std::string> parse_host(std::string_view input, bool is_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return failure(kInvalidIpv6);
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return failure(kInvalidIpv6);
    return ParsedHost{"[" + ipv6_text(*pieces) + "]", HostKind::Ipv6};
  }
  if (!is_special) {
    for (char c : input) {
      if (c != '%' && forbidden_host_character(c)) return failure(kInvalidDomainCharacter);
    }
    std::string opaque;
    percent_encode(opaque, input, EncodeSet::Fragment);
    return ParsedHost{std::move(opaque), HostKind::Opaque};
  }
  // Decoding comes before the character check, so an escaped delimiter cannot slip into the host:
  // "a%2Fb" becomes "a/b" and is refused.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::unexpected(std::move(ascii.error()));
  if (ascii->empty()) return failure(kEmptyHost);
  for (char c : *ascii) {
    if (forbidden_domain_character(c)) return failure(kInvalidDomainCharacter);
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(std::move(address.error()));
    return ParsedHost{ipv4_text(*address), HostKind::Ipv4};
  }
  return ParsedHost{std::move(*ascii), HostKind::Domain};
}

// ---- The parser

bool single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}
// Dots may be written as "%2e" in either case; they must count here because percent_encode leaves
// such escapes as they are.
bool double_dot(std::string_view segment) {
  const std::string lowered = ascii_lower(segment);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Appends the path text `input` (up to "?" or "#") to the segments, resolving dot segments.
void push_path(std::vector<std::string>& segments, std::string_view input, bool is_special) {
  // The caller has already removed the leading slash. Empty segments are kept, so "a//b" gives
  // three segments.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && !is_slash(input[end], is_special)) ++end;
    const std::string_view segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (double_dot(segment)) {
      // At the root there is nothing to remove, so extra ".." segments are dropped.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a directory, so an empty segment stands in for it to keep the
      // trailing slash: "a/b/.." gives "a" and "", joined as "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode(encoded, segment, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) return;
    start = end + 1;
  }
}

// No segments give an empty path, while a single empty segment gives "/".
std::string join_path(const std::vector<std::string>& segments) {
  std::string path;
  for (const auto& segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

// Undoes join_path: "/a/" splits into "a" and "", and an empty path into no segments.
std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  for (std::string_view segment : split(std::string_view(path).substr(1), '/')) segments.emplace_back(segment);
  return segments;
}

// Removes leading and trailing C0 controls and spaces, and every tab and line break.
std::string clean(std::string_view input) {
  std::size_t start = 0, end = input.size();
  while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  for (char c : input.substr(start, end - start)) {
    // Tabs and line breaks vanish even inside a scheme or host, so this has to run before anything
    // is split.
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Query and fragment of `rest`, which starts at "?" or "#" (or is empty).
void take_query_and_fragment(Url& url, std::string_view rest) {
  // The scheme must already be set in `url`, since it selects the query's encode set. A bare "?"
  // or "#" stores an empty text, which href writes back, unlike an absent one.
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = rest.find('#');
    std::string query;
    percent_encode(query, rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                   url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    url.query = std::move(query);
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    std::string fragment;
    percent_encode(fragment, rest.substr(1), EncodeSet::Fragment);
    url.fragment = std::move(fragment);
  }
}

std::size_t path_end(std::string_view rest) {
  const std::size_t end = rest.find_first_of("?#");
  return end == std::string_view::npos ? rest.size() : end;
}

// The authority, then the path, query and fragment, after the slashes.
std::expected<Url, std::string> parse_authority(Url url, std::string_view rest) {
  // Expects a fresh Url with only its scheme set: credentials are appended to it, and a default
  // port is left unset rather than cleared.
  const bool is_special = url.is_special();
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '?' && rest[end] != '#' && !is_slash(rest[end], is_special)) ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);

  // The last "@" ends the credentials, and earlier ones are encoded into them: "a@b@host" has the
  // username "a%40b". Within them the first colon starts the password.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t colon = credentials.find(':');
    percent_encode(url.username, credentials.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) percent_encode(url.password, credentials.substr(colon + 1), EncodeSet::Userinfo);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return failure(kEmptyHost);
  }

  // The port follows the last colon outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  // The colons of an IPv6 address lie inside brackets and are passed over: in "[::1]:80" the scan
  // stops at the colon after "]". Everything after that colon is port text.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  if (host_text.empty()) {
    if (is_special || port_text || !url.username.empty() || !url.password.empty()) return failure(kEmptyHost);
    url.host = "";
  } else {
    auto host = parse_host(host_text, is_special);
    if (!host) return std::unexpected(std::move(host.error()));
    url.host = std::move(host->text);
    url.host_kind = host->kind;
  }
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return failure(kInvalidPort);
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit keeps `port` small enough never to overflow, however long the
      // text is.
      if (port > 65535) return failure(kInvalidPort);
    }
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
  }

  std::vector<std::string> segments;
  const std::size_t path_length = path_end(rest);
  // A path that is present starts with the slash that ended the authority; push_path expects it
  // removed.
  if (path_length > 0) push_path(segments, rest.substr(1, path_length - 1), is_special);
  if (segments.empty() && is_special) segments.emplace_back();
  url.path = join_path(segments);
  take_query_and_fragment(url, rest.substr(path_length));
  return url;
}

// Input that holds no scheme of its own, or the base's special scheme without "//".
std::expected<Url, std::string> parse_relative(std::string_view rest, const Url& base) {
  const bool is_special = base.is_special();
  Url url;
  url.scheme = base.scheme;
  if (!rest.empty() && is_slash(rest.front(), is_special)) {
    // A reference such as "//host/x" keeps only the base's scheme. In special schemes any further
    // slashes are skipped as well.
    if (rest.size() > 1 && is_slash(rest[1], is_special)) {
      rest.remove_prefix(2);
      if (is_special) {
        while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
      }
      return parse_authority(std::move(url), rest);
    }
    // A single leading slash keeps the base's authority and replaces its whole path.
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.host_kind = base.host_kind;
    url.port = base.port;
    std::vector<std::string> segments;
    const std::size_t path_length = path_end(rest);
    push_path(segments, rest.substr(1, path_length - 1), is_special);
    url.path = join_path(segments);
    take_query_and_fragment(url, rest.substr(path_length));
    return url;
  }
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.host_kind = base.host_kind;
  url.port = base.port;
  url.path = base.path;
  const std::size_t path_length = path_end(rest);
  // Without a path of its own the reference keeps the base's path. "#x" or an empty reference also
  // keeps the base's query, while "?y" overwrites it; the base's fragment is not carried over.
  if (path_length == 0) {
    url.query = base.query;
    take_query_and_fragment(url, rest);
    return url;
  }
  std::vector<std::string> segments = path_segments(base.path);
  // The base's last segment is replaced: "c" against "/a/b" gives "/a/c", and "../c" gives "/c".
  if (!segments.empty()) segments.pop_back();
  push_path(segments, rest.substr(0, path_length), is_special);
  url.path = join_path(segments);
  take_query_and_fragment(url, rest.substr(path_length));
  return url;
}

std::expected<Url, std::string> parse_with(std::string_view raw, const Url* base) {
  // `rest` and the views cut from it point into this string, so it has to live until the Url has
  // been filled.
  const std::string input = clean(raw);
  std::string_view rest = input;
  std::string scheme;
  if (!rest.empty() && is_alpha(rest.front())) {
    std::size_t i = 1;
    while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
    // Without a colon right after the scheme characters the text stays whole and is relative:
    // "a/b:c" has no scheme. "localhost:80", however, has the scheme "localhost" and the opaque
    // path "80".
    if (i < rest.size() && rest[i] == ':') {
      scheme = ascii_lower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (scheme.empty()) {
    if (base == nullptr) return failure(kNoBase);
    return parse_relative(rest, *base);
  }
  Url url;
  url.scheme = scheme;
  if (special(scheme)) {
    // Against a base of the same scheme, only "//" starts an authority ("http:/x" is a path).
    if (base != nullptr && base->scheme == scheme && !rest.starts_with("//")) return parse_relative(rest, *base);
    while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    return parse_authority(std::move(url), rest);
  }
  if (rest.starts_with("//")) return parse_authority(std::move(url), rest.substr(2));
  // An opaque path: kept as written, control and non-ASCII bytes encoded.
  const std::size_t path_length = path_end(rest);
  // Dot segments are not resolved on this route, so "foo:a/../b" keeps the path "a/../b". The host
  // stays absent, and href then writes no "//".
  percent_encode(url.path, rest.substr(0, path_length), EncodeSet::Fragment);
  take_query_and_fragment(url, rest.substr(path_length));
  return url;
}

}  // namespace

bool Url::is_special() const { return special(scheme); }

// The presence of a host, even an empty one, decides whether "//" is written. The components are
// joined as stored, without further encoding.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::string> Url::bare_host() const {
  if (!host) return std::nullopt;
  // parse_host stores IPv6 hosts with their brackets, which are cut off here: "[::1]" gives "::1".
  if (host_kind == HostKind::Ipv6) return host->substr(1, host->size() - 2);
  return host;
}

std::expected<Url, std::string> parse(std::string_view input) { return parse_with(input, nullptr); }

std::expected<Url, std::string> parse(std::string_view input, const Url& base) { return parse_with(input, &base); }

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hexadecimal digits after it is kept as it is. The output is not decoded
    // again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += c;
      } else if (c == ' ') {
        // A space becomes "+", while a literal "+" falls to the branch below and becomes "%2B",
        // which keeps the two apart.
        out += '+';
      } else {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The "=" is written even for an empty name and value, so `out` is empty only before the first
    // pair.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint32_t> parse_ipv4_literal(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    // At most three digits reach atoi, so the value cannot overflow.
    const int value = std::atoi(std::string(part).c_str());
    if (value > 255) return std::nullopt;
    address = address << 8 | static_cast<std::uint32_t>(value);
  }
  return address;
}

// Takes the address without brackets and returns each piece with its high byte first: "::1" gives
// fifteen zero bytes and then 1.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_literal(std::string_view text) {
  auto pieces = parse_ipv6(text);
  if (!pieces) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>((*pieces)[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>((*pieces)[i] & 0xFF);
  }
  return bytes;
}

}  // namespace platform::url
