// URL parsing and writing as the HTTP call executor relies on: canonical hosts, ports, paths,
// relative references, the reason texts, and the form-urlencoded serializer.

#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace url = platform::url;

struct UrlCase {
  std::string name;
  std::string input;
  std::string outcome;  // href, or the reason text
};
// GoogleTest finds this by the type of its argument and prints the name in place of a dump of the
// struct.
void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.name; }

// The name becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits and underscores.
std::string case_name(const testing::TestParamInfo<UrlCase>& info) { return info.param.name; }

// Folding both results into one string makes a wrong success fail too: the href is then compared
// with a reason text.
std::string outcome(const std::expected<url::Url, std::string>& parsed) { return parsed ? parsed->href() : parsed.error(); }

class AbsoluteUrl : public testing::TestWithParam<UrlCase> {};
TEST_P(AbsoluteUrl, ParsesToItsCanonicalText) { EXPECT_EQ(outcome(url::parse(GetParam().input)), GetParam().outcome); }
INSTANTIATE_TEST_SUITE_P(
    Url, AbsoluteUrl,
    testing::Values(
        UrlCase{"Plain", "https://example.com", "https://example.com/"},
        UrlCase{"SchemeAndHostLowerCased", "HTTPS://ExAmple.COM/A?B#C", "https://example.com/A?B#C"},
        UrlCase{"DefaultPortDropped", "https://h.example:443/p", "https://h.example/p"},
        UrlCase{"OtherPortKept", "http://h.example:0443/p", "http://h.example:443/p"},
        UrlCase{"HttpDefaultPort", "http://h.example:80", "http://h.example/"},
        UrlCase{"EmptyPort", "http://h.example:/", "http://h.example/"},
        UrlCase{"Credentials", "https://u:p@h.example/", "https://u:p@h.example/"},
        UrlCase{"OnlyPassword", "https://:p@h.example/", "https://:p@h.example/"},
        UrlCase{"AtSignsInUserinfo", "http://a@b@h.example/", "http://a%40b@h.example/"},
        UrlCase{"DotSegments", "http://h/a/./b/../c/%2e%2E/d/.", "http://h/a/d/"},
        UrlCase{"DotDotAtRoot", "http://h/../../x", "http://h/x"},
        UrlCase{"Backslashes", "http:\\\\h\\a\\b", "http://h/a/b"},
        UrlCase{"ExtraSlashes", "http:////h/x", "http://h/x"},
        UrlCase{"TabsAndSpacesRemoved", "  http://h/\ta\nb  ", "http://h/ab"},
        UrlCase{"PathQueryFragmentEncoding", "http://h/a b\"<>`{}?q w'\"#f g`", "http://h/a%20b%22%3C%3E%60%7B%7D?q%20w%27%22#f%20g%60"},
        UrlCase{"NonAsciiPath", "http://h/é", "http://h/%C3%A9"},
        UrlCase{"Ipv4Decimal", "http://2130706433/", "http://127.0.0.1/"},
        UrlCase{"Ipv4Hex", "http://0x7f.1/", "http://127.0.0.1/"},
        UrlCase{"Ipv4Octal", "http://0177.0.0.01/", "http://127.0.0.1/"},
        UrlCase{"Ipv4TrailingDot", "http://10.0.0.1./", "http://10.0.0.1/"},
        UrlCase{"Ipv4TooLarge", "http://256.0.0.1/", "invalid IPv4 address"},
        UrlCase{"Ipv4FiveParts", "http://1.2.3.4.5/", "invalid IPv4 address"},
        UrlCase{"Ipv4BadHex", "http://0xg.1/", "invalid IPv4 address"},
        UrlCase{"Ipv6Compressed", "http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        UrlCase{"Ipv6LongestRun", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        UrlCase{"Ipv6Mapped", "http://[::ffff:10.0.0.1]/", "http://[::ffff:a00:1]/"},
        UrlCase{"Ipv6UpperCase", "http://[FE80::A]/", "http://[fe80::a]/"},
        UrlCase{"Ipv6Invalid", "http://[::1::2]/", "invalid IPv6 address"},
        UrlCase{"Ipv6Unclosed", "http://[::1/", "invalid IPv6 address"},
        UrlCase{"Idn", "https://Bücher.example/", "https://xn--bcher-kva.example/"},
        UrlCase{"PercentEncodedIdn", "https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/"},
        UrlCase{"InvalidIdn", "https://a\u0301\u200D.example/", "invalid international domain name"},
        UrlCase{"DomainCharacter", "http://a<b/", "invalid domain character"},
        UrlCase{"EncodedSpaceInHost", "http://a%20b/", "invalid domain character"},
        UrlCase{"EmptyHost", "http:///", "empty host"},
        UrlCase{"EmptyHostWithCredentials", "http://u@/", "empty host"},
        UrlCase{"EmptyHostWithPort", "http://:80/", "empty host"},
        UrlCase{"PortNotNumber", "http://h:8o/", "invalid port number"},
        UrlCase{"PortTooLarge", "http://h:65536/", "invalid port number"},
        UrlCase{"Relative", "/just/a/path", "relative URL without a base"},
        UrlCase{"NoScheme", "h.example/x", "relative URL without a base"},
        UrlCase{"OtherSchemeKept", "mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        UrlCase{"OtherSchemeWithAuthority", "FTPS://u@Host/x", "ftps://u@Host/x"}),
    case_name);

class RelativeUrl : public testing::TestWithParam<UrlCase> {};
TEST_P(RelativeUrl, ResolvesAgainstTheBase) {
  // The base has each part filled, so a result shows which parts a reference keeps and which it
  // replaces.
  const auto base = url::parse("http://u:p@a.example:8080/b/c/d?q#f");
  ASSERT_TRUE(base);
  EXPECT_EQ(outcome(url::parse(GetParam().input, *base)), GetParam().outcome);
}
// The last segment, d, goes before a relative path is joined, so g lands in /b/c/ and ../g in /b/.
// A reference starting with // replaces the whole authority, credentials and port included. The
// base's fragment is not inherited, even by the empty reference, while its query is kept when the
// reference has neither path nor query. http: followed by fewer than two slashes counts as
// relative because the base has the same scheme.
INSTANTIATE_TEST_SUITE_P(
    Url, RelativeUrl,
    testing::Values(UrlCase{"Sibling", "g", "http://u:p@a.example:8080/b/c/g"},
                    UrlCase{"Parent", "../g?x", "http://u:p@a.example:8080/b/g?x"},
                    UrlCase{"AbsolutePath", "/g", "http://u:p@a.example:8080/g"},
                    UrlCase{"SchemeRelative", "//other.example/g", "http://other.example/g"},
                    UrlCase{"SameSchemeWithoutSlashes", "http:g", "http://u:p@a.example:8080/b/c/g"},
                    UrlCase{"SameSchemeOneSlash", "http:/g", "http://u:p@a.example:8080/g"},
                    UrlCase{"QueryOnly", "?y", "http://u:p@a.example:8080/b/c/d?y"},
                    UrlCase{"FragmentOnly", "#h", "http://u:p@a.example:8080/b/c/d?q#h"},
                    UrlCase{"Empty", "", "http://u:p@a.example:8080/b/c/d?q"},
                    UrlCase{"OtherScheme", "https://b.example:443/x", "https://b.example/x"},
                    UrlCase{"OtherHostBadPort", "//b.example:x/", "invalid port number"}),
    case_name);

TEST(Url, PartsOfACanonicalUrl) {
  const auto parsed = url::parse("https://[::1]:8443/p?q=1#f");
  ASSERT_TRUE(parsed);
  // The host keeps its brackets, as the URL writes them, and bare_host() takes them off. Query and
  // fragment come without their ? and #.
  EXPECT_EQ(parsed->host, "[::1]");
  EXPECT_EQ(parsed->bare_host(), "::1");
  EXPECT_EQ(parsed->host_kind, url::HostKind::Ipv6);
  EXPECT_EQ(parsed->port, 8443);
  EXPECT_EQ(parsed->path, "/p");
  EXPECT_EQ(parsed->query, "q=1");
  EXPECT_EQ(parsed->fragment, "f");
  EXPECT_EQ(url::parse("http://10.1.2.3/")->host_kind, url::HostKind::Ipv4);
}

TEST(Url, FormEncodingKeepsOnlyTheUnreservedFew) {
  EXPECT_EQ(url::form_urlencode({{"f", "true"}, {"n", "2"}, {"q", "a b"}}), "f=true&n=2&q=a+b");
  // Bytes are encoded one by one, so é becomes %C3%A9, and a plus sign must be encoded because a
  // bare + stands for a space. Names follow the same rule as values.
  EXPECT_EQ(url::form_urlencode({{"k&=", "*-._~!é+/"}}), "k%26%3D=*-._%7E%21%C3%A9%2B%2F");
  EXPECT_EQ(url::form_urlencode({}), "");
}

TEST(Url, IpLiteralsInTheirStandardForms) {
  // The first number is the highest byte: 192, 168, 0, 1 are C0, A8, 00, 01.
  EXPECT_EQ(url::parse_ipv4_literal("192.168.0.1"), 0xC0A80001u);
  // Stricter than the host of a URL: 2130706433 is an address in the table above and refused here.
  for (std::string_view not_dotted : {"2130706433", "1.2.3", "01.2.3.4", "1.2.3.256", "a.b.c.d", ""}) {
    EXPECT_FALSE(url::parse_ipv4_literal(not_dotted)) << not_dotted;
  }
  // The bytes stand in network order, so the 1 is in the last of sixteen, and the dotted tail of
  // the next line fills places 12 to 15.
  EXPECT_EQ(url::parse_ipv6_literal("::1")->at(15), 1);
  EXPECT_EQ(url::parse_ipv6_literal("::ffff:127.0.0.1")->at(12), 127);
  EXPECT_FALSE(url::parse_ipv6_literal("[::1]"));
  EXPECT_FALSE(url::parse_ipv6_literal("1.2.3.4"));
}

}  // namespace
