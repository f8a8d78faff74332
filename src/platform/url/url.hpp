#pragma once
// URLs as the WHATWG URL Standard parses and writes them, for the schemes this system sends
// requests to (http and https; ws, wss and ftp are parsed alike). Other schemes are read just far
// enough to know their scheme, credentials and host, with the rest kept as written.
//
// Parsing lower-cases the scheme and the ASCII letters of a domain, turns an international
// domain into its ASCII (punycode) form, writes every IPv4 form (decimal, hexadecimal, octal,
// shortened) as dotted decimal and an IPv6 address compressed inside brackets, drops a port equal
// to the scheme's default, resolves "." and ".." path segments, and percent-encodes what the
// standard encodes. Failures carry the reason texts "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
// character" and "invalid international domain name".
//
//   auto url = platform::url::parse("HTTPS://User@Bücher.example:443/a/./b/../c?q#f");
//   url->href();   // "https://User@xn--bcher-kva.example/a/c?q#f"
//   auto next = platform::url::parse("../d", *url);    // relative to a base

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::url {

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque };

struct Url {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded; empty: none
  std::optional<std::string> host;  // as written: a domain, dotted IPv4, or "[v6]"
  HostKind host_kind = HostKind::Domain;
  std::optional<std::uint16_t> port;  // only a port other than the scheme's default
  std::string path;                   // "/" at least for http and https
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  // The whole URL text.
  std::string href() const;
  // The host without the brackets of an IPv6 address.
  std::optional<std::string> bare_host() const;
};

// An absolute URL; or a reference (absolute or relative) resolved against `base`.
std::expected<Url, std::string> parse(std::string_view input);
std::expected<Url, std::string> parse(std::string_view input, const Url& base);

// `text` with each "%" followed by two hex digits (either case) replaced by the byte they stand
// for; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// name=value pairs joined by "&" as the application/x-www-form-urlencoded serializer writes
// them: ASCII letters, digits and *-._ unchanged, space as "+", every other byte as %XX.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The default port of a special scheme; none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Reads an IPv4 address in dotted decimal or an IPv6 address in its standard text forms (no
// brackets); nothing when the text is neither.
std::optional<std::uint32_t> parse_ipv4_literal(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_literal(std::string_view text);

}  // namespace platform::url
