#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/sse.hpp"
#include "support/fake_llm.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = HttpError::Kind;

}  // namespace

void PrintTo(const Header& header, std::ostream* out) { *out << header.name << ": " << header.value; }

namespace {

fake_llm::Server& server() {
  static fake_llm::Server instance;
  return instance;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }

  static Client client(ClientOptions options = {}) { return Client::create(options).value(); }
  static std::string url(const std::string& path = "/v1/messages") { return server().url() + path; }
};

std::string recorded(const std::string& name) {
  std::ifstream file(std::string(KORVO_SOURCE_DIR) + "/tests/fixtures/recorded-streams/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Forks `rounds` children one after another, each sending one request through `http` under a time
// limit; how many of them hung or failed.
int children_that_could_not_send(int rounds, const Client& http) {
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    if (child < 0) return rounds;
    if (child == 0) {
      ::alarm(10);  // a hang ends the child rather than the test
      CancellationToken token;
      auto response = http.send({.url = server().url() + "/v1/messages"}, token);
      ::_exit(response && response->read_all(token) ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  close(sock);
  return ntohs(address.sin_port);
}

TEST_F(HttpTest, StatusAndHeadersArriveBeforeTheBody) {
  server().enqueue({{"status", 201},
                    {"headers", json::array({json::array({"X-Request-Id", "abc"}), json::array({"set-cookie", "a=1"}),
                                             json::array({"Set-Cookie", " b=2 "})})},
                    {"body", "hello"},
                    {"stall", {{"at", 0}, {"seconds", 60}}}});
  CancellationToken token;
  // The body is held back far longer than the read time-out: waiting for it would fail the send.
  auto response = client({.read_timeout = 5s}).send({.url = url()}, token);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status(), 201);
  const Headers expected{{"content-type", "text/plain; charset=utf-8"}, {"x-request-id", "abc"}, {"set-cookie", "a=1"},
                         {"set-cookie", "b=2"}, {"transfer-encoding", "chunked"}};
  EXPECT_EQ(response->headers(), expected);
  EXPECT_EQ(response->header("X-REQUEST-ID"), "abc");
  EXPECT_EQ(response->header("retry-after"), std::nullopt);
}

struct BodyCase {
  const char* name;
  json reply;
  std::string expected_body;  // empty: only the events are checked
  std::size_t events;
  std::string last_data;
};

class HttpBodyTest : public HttpTest, public ::testing::WithParamInterface<BodyCase> {};

// The pieces a body arrives in depend on where the server cut it; what they add up to does not.
TEST_P(HttpBodyTest, ArrivesWholeHoweverItIsCut) {
  const auto& c = GetParam();
  server().enqueue(c.reply);
  CancellationToken token;
  auto response = client().send({.method = "POST", .url = url(), .body = "{}"}, token);
  ASSERT_TRUE(response) << response.error().message();
  SseParser parser;
  std::vector<SseEvent> events;
  std::string received;
  std::size_t chunks = 0;
  while (auto chunk = response->next_chunk(token)) {
    if (!*chunk) break;
    ++chunks;
    received += **chunk;
    ASSERT_TRUE(parser.feed(**chunk, events));
  }
  ASSERT_TRUE(parser.finish(events));
  if (!c.expected_body.empty()) {
    EXPECT_EQ(received, c.expected_body);
  }
  EXPECT_GT(chunks, 1u);
  ASSERT_EQ(events.size(), c.events);
  EXPECT_EQ(events.back().data, c.last_data);
  auto after_end = response->next_chunk(token);
  ASSERT_TRUE(after_end);
  EXPECT_EQ(*after_end, std::nullopt);  // the end stays the end
}

const json kToolUse = {{"tool_use", {{"id", "call_1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}}};

INSTANTIATE_TEST_SUITE_P(
    Replies, HttpBodyTest,
    ::testing::Values(
        BodyCase{"RecordedAnthropicStream",
                 {{"recorded", "anthropic-messages/tool_use.sse"}, {"chunk_size", 7}},
                 recorded("anthropic-messages/tool_use.sse"), 15, R"({"type":"message_stop"})"},
        BodyCase{"RecordedOpenAiStream",
                 {{"recorded", "openai-chat/tool-calls-two.sse"}, {"split_at", {1, 100, 101, 5000}}},
                 recorded("openai-chat/tool-calls-two.sse"), 26, "[DONE]"},
        BodyCase{"BuiltAnthropicStream",
                 {{"builder", "anthropic_stream"},
                  {"args", {{{"thinking", {"Let ", "me"}}, {"signature", "sig-1"}}, {{"text", "h\u00e9"}}, kToolUse}},
                  {"chunk_size", 1}},
                 "", 15, R"({"type":"message_stop"})"},
        BodyCase{"BuiltOpenAiStream",
                 {{"builder", "openai_stream"}, {"args", {{{"text", {"Hel", "lo"}}}, kToolUse}}, {"chunk_size", 5}},
                 "", 9, "[DONE]"},
        BodyCase{"TextCutInsideCharacters",
                 {{"body", "data: h\u00e9llo \u20ac\n\n"}, {"split_at", {8, 14, 15}}},
                 "data: h\xC3\xA9llo \xE2\x82\xAC\n\n", 1, "h\xC3\xA9llo \xE2\x82\xAC"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimeoutCase {
  const char* name;
  json reply;
  ClientOptions options;
  std::optional<std::chrono::milliseconds> total_timeout;
  bool fails_before_head;
};

class HttpTimeoutTest : public HttpTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(HttpTimeoutTest, IsReportedAsTimeout) {
  const auto& c = GetParam();
  server().enqueue(c.reply);
  CancellationToken token;
  auto response = client(c.options).send({.url = url(), .total_timeout = c.total_timeout}, token);
  std::optional<HttpError> error;
  if (!response) {
    error = response.error();
  } else {
    auto body = response->read_all(token);
    ASSERT_FALSE(body);
    error = body.error();
  }
  EXPECT_EQ(!response, c.fails_before_head);
  EXPECT_EQ(error->kind(), Kind::Timeout) << error->message();
  EXPECT_TRUE(error->is_timeout());
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, HttpTimeoutTest,
    ::testing::Values(TimeoutCase{"StallMidBodyLongerThanReadTimeout",
                                  {{"body", "0123456789abcdef"}, {"stall", {{"at", 10}, {"seconds", 60}}}},
                                  {.read_timeout = 200ms},
                                  {},
                                  false},
                      TimeoutCase{"DelayBeforeHeadLongerThanReadTimeout", {{"body", "x"}, {"delay", 60}}, {.read_timeout = 200ms}, {}, true},
                      TimeoutCase{"TotalTimeoutOfTheRequest",
                                  {{"body", "0123456789"}, {"chunk_size", 1}, {"chunk_delay", 0.1}},
                                  {.read_timeout = 60s},
                                  300ms,
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

class HttpCancelTest : public HttpTest, public ::testing::WithParamInterface<bool> {};

// Cancelling wakes the wait at once. Nothing else would wake it: the server stalls for an hour,
// there is no read time-out and libcurl's own timers (the connect time-out among them) are an
// hour away; a wait that the cancellation does not wake hangs until the test runner gives up.
TEST_P(HttpCancelTest, CancellingAPendingWaitReturnsCancelled) {
  const bool while_reading_body = GetParam();
  server().enqueue(while_reading_body ? json{{"body", "abc"}, {"stall", {{"at", 1}, {"seconds", 3600}}}}
                                      : json{{"body", "abc"}, {"delay", 3600}});
  CancellationToken token;
  auto http = client({.connect_timeout = 1h, .read_timeout = std::nullopt});
  std::jthread canceller;
  auto cancel_soon = [&] {
    canceller = std::jthread([token] {
      std::this_thread::sleep_for(300ms);
      token.cancel();
    });
  };
  std::optional<HttpError> error;
  if (!while_reading_body) cancel_soon();
  if (auto response = http.send({.url = url()}, token); !response) {
    error = response.error();
  } else {
    auto first = response->next_chunk(token);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "a");
    cancel_soon();
    auto next = response->next_chunk(token);
    ASSERT_FALSE(next);
    error = next.error();
    // The transfer is over: later calls keep reporting the cancellation.
    auto again = response->next_chunk(CancellationToken());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::Cancelled);
  }
  EXPECT_EQ(error->kind(), Kind::Cancelled) << error->message();
  EXPECT_EQ(error->message(), "request cancelled");
}

INSTANTIATE_TEST_SUITE_P(Waits, HttpCancelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WhileReadingBody" : "WhileWaitingForHead"; });

TEST_F(HttpTest, RedirectIsReturnedNotFollowed) {
  server().enqueue(json::array({{{"status", 302}, {"headers", {{"location", "/v1/elsewhere"}}}, {"body", "moved"}},
                                {{"body", "must not be fetched"}}}));
  CancellationToken token;
  auto response = client().send({.url = url()}, token);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->header("location"), "/v1/elsewhere");
  EXPECT_EQ(response->read_all(token), "moved");
  EXPECT_EQ(server().requests().size(), 1u);
}

struct RefusedCase {
  const char* name;
  Request request;
  const char* message;
};

class HttpRefusedTest : public HttpTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(HttpRefusedTest, NothingIsSent) {
  auto request = GetParam().request;
  if (request.url.empty()) request.url = url();
  auto response = client().send(request, CancellationToken());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), Kind::InvalidRequest);
  EXPECT_EQ(response.error().message(), GetParam().message);
  EXPECT_TRUE(server().requests().empty());
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    UnsafeRequests, HttpRefusedTest,
    ::testing::Values(
        RefusedCase{"CrLfInHeaderValue", {.headers = {{"x-api-key", "k\r\nX-Injected: 1"}}}, "invalid value for header 'x-api-key'"},
        RefusedCase{"LfInHeaderValue", {.headers = {{"x-note", "a\nb"}}}, "invalid value for header 'x-note'"},
        RefusedCase{"CrInHeaderValue", {.headers = {{"x-note", "a\rb"}}}, "invalid value for header 'x-note'"},
        RefusedCase{"NulInHeaderValue", {.headers = {{"x-note", "a\0b"s}}}, "invalid value for header 'x-note'"},
        RefusedCase{"CrLfInHeaderName", {.headers = {{"x-a\r\nx-b", "1"}}}, "invalid header name 'x-a\r\nx-b'"},
        RefusedCase{"ColonInHeaderName", {.headers = {{"x-a:b", "1"}}}, "invalid header name 'x-a:b'"},
        RefusedCase{"EmptyHeaderName", {.headers = {{"", "1"}}}, "invalid header name ''"},
        RefusedCase{"SpaceInMethod", {.method = "GET /other HTTP/1.1\r\n"}, "invalid HTTP method"},
        RefusedCase{"EmptyMethod", {.method = ""}, "invalid HTTP method"},
        RefusedCase{"FileScheme", {.url = "file:///etc/passwd"}, "unsupported URL scheme 'file'"},
        RefusedCase{"FtpScheme", {.url = "ftp://127.0.0.1/"}, "unsupported URL scheme 'ftp'"},
        RefusedCase{"NoScheme", {.url = "127.0.0.1/v1/messages"}, "invalid URL: Bad scheme"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpTest, ConnectedAddressIsReportedAndCanBeRefused) {
  server().enqueue(json{{"body", "ok"}});
  auto http = client();
  std::optional<PeerAddress> seen;
  auto response = http.send({.url = url(), .peer_check = [&](const PeerAddress& peer) {
                               seen = peer;
                               return true;
                             }},
                            CancellationToken());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->peer().ip, "127.0.0.1");
  EXPECT_EQ(response->peer().port, server().port());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ip, "127.0.0.1");

  server().reset();
  server().enqueue(json{{"body", "must not be fetched"}});
  auto refused = http.send({.url = url(), .peer_check = [](const PeerAddress&) { return false; }}, CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::PeerRefused);
  EXPECT_EQ(refused.error().message(), "connected address 127.0.0.1 port " + std::to_string(server().port()) + " refused");
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(HttpTest, RequestsOfOneClientReuseTheConnection) {
  server().enqueue(json::array({{{"body", "one"}}, {{"body", "two"}}}));
  auto http = client();
  CancellationToken token;
  for (const char* expected : {"one", "two"}) {
    auto response = http.send({.url = url()}, token);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->read_all(token), expected);
  }
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["client_port"], requests[1]["client_port"]);
}

// A child forked while another thread of the parent takes and gives back the client's connections
// sends through the same client on connections of its own, whatever that thread was doing at the
// fork. The sanitizers skip this: the thread sanitizer cannot start threads in a child of a
// threaded process, and the address sanitizer's allocator is not held across fork, so a child
// forked while another thread allocates may wait for its lock for ever.
TEST_F(HttpTest, ChildForkedWhileAnotherThreadSendsSendsThroughTheSameClient) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a forked child of a threaded process is not sound under the sanitizers";
#endif
  auto http = client();
  std::atomic<bool> stop = false;
  std::vector<std::thread> sending;
  for (int thread = 0; thread < 3; ++thread) {
    sending.emplace_back([&] {
      CancellationToken token;
      while (!stop) {
        if (auto response = http.send({.url = url()}, token)) (void)response->read_all(token);
      }
    });
  }
  const int hung = children_that_could_not_send(1000, http);
  stop = true;
  for (auto& thread : sending) thread.join();
  EXPECT_EQ(hung, 0);
}

// Every new transfer and connection pool passes through a lock of curl's own; a child forked while
// another thread held it must still be able to send.
TEST_F(HttpTest, ChildForkedWhileOtherThreadsOpenTransfersSends) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a forked child of a threaded process is not sound under the sanitizers";
#endif
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  std::atomic<bool> stop = false;
  std::vector<std::thread> opening;
  for (int thread = 0; thread < 16; ++thread) {
    opening.emplace_back([&] {
      CancellationToken token;
      while (!stop) (void)client().send({.url = refused}, token);  // a new pool and transfer each time
    });
  }
  const int hung = children_that_could_not_send(300, client());
  stop = true;
  for (auto& thread : opening) thread.join();
  EXPECT_EQ(hung, 0);
}

TEST_F(HttpTest, MethodHeadersAndBodyAreSentAsGiven) {
  server().enqueue(json::array({{{"status", 200}}, {{"status", 204}}, {{"status", 200}, {"body", "unsent"}}}));
  auto http = client();
  CancellationToken token;
  const std::string body = "{\"a\":1}\0\xFF"s;
  auto put = http.send({.method = "PUT", .url = url("/v1/chat/completions?x=1"), .headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}}, .body = body},
                       token);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->read_all(token), "");
  auto propfind = http.send({.method = "PROPFIND", .url = url("/dav")}, token);
  ASSERT_TRUE(propfind);
  EXPECT_EQ(propfind->status(), 204);
  auto head = http.send({.method = "HEAD", .url = url("/h")}, token);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->read_all(token), "");

  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "PUT");
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions?x=1");
  EXPECT_EQ(requests[0]["body_base64"], "eyJhIjoxfQD/");
  const auto headers = requests[0]["headers"];
  EXPECT_NE(std::ranges::find(headers, json{"Authorization", "Bearer k"}), headers.end());
  EXPECT_NE(std::ranges::find(headers, json{"X-Empty", ""}), headers.end());
  for (const auto& header : headers) EXPECT_NE(header[0], "Expect");
  EXPECT_EQ(requests[1]["method"], "PROPFIND");
  EXPECT_EQ(requests[1]["body"], "");
  EXPECT_EQ(requests[2]["method"], "HEAD");
}

TEST_F(HttpTest, TransportFailuresAreNotTimeoutsAndHideCredentials) {
  CancellationToken token;
  auto http = client();
  const auto port = std::to_string(closed_port());
  auto refused = http.send({.url = "http://user:s3cret-pass@127.0.0.1:" + port + "/v1?key=query-secret",
                            .headers = {{"x-api-key", "header-secret"}}},
                           token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Transport);
  EXPECT_FALSE(refused.error().message().empty());
  for (const char* secret : {"s3cret-pass", "query-secret", "header-secret"}) {
    EXPECT_EQ(refused.error().message().find(secret), std::string::npos) << refused.error().message();
  }

  // A password that the failure text holds (decoded from the URL), beside secrets that are or
  // hold the marker: each hit is replaced once, and the markers are not searched again.
  auto marked = http.send({.url = "http://user:connect%20to@127.0.0.1:" + port + "/v1",
                           .headers = {{"x-api-key", "REDACTED"}, {"x-other", "[REDACTED]"}}},
                          token);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message().find("connect to"), std::string::npos) << marked.error().message();
  EXPECT_NE(marked.error().message().find("Failed to [REDACTED] 127.0.0.1"), std::string::npos)
      << marked.error().message();

  server().enqueue(json{{"body", std::string(100, 'x')}, {"close_at", 40}});
  auto cut = http.send({.url = url()}, token);
  ASSERT_TRUE(cut);
  auto body = cut->read_all(token);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), Kind::Transport) << body.error().message();
}

TEST_F(HttpTest, AResponseRedactsTheCredentialsOfItsRequestAndNothingElse) {
  CancellationToken token;
  server().enqueue(json{{"status", 401}, {"body", "no"}});
  server().enqueue(json{{"status", 401}, {"body", "no"}});
  auto response = client().send(
      {.url = server().url().insert(7, "user-name-long:pass-word-9@") + "/v1?key=query-secret&path=a%2Fb-encoded",
       .headers = {{"Authorization", "Bearer  tok-12345678"},
                   {"x-api-key", "key-45678901"},
                   {"Cookie", "session=cookie-value-1; theme=dark-mode"},
                   {"X-Custom-Token", "custom-secret-1"},
                   {"Content-Type", "application/json"},
                   {"anthropic-version", "2023-06-01"},
                   {"User-Agent", "korvo-test/1.0"},
                   {"Accept", "text/event-stream"}}},
      token);
  ASSERT_TRUE(response);
  // A bearer token is a secret also without its scheme, as a server may echo it alone; a query
  // value also decoded; each cookie apart; a header a caller added; the user name and the
  // password, and the basic credentials sent for them.
  EXPECT_EQ(response->redact("token tok-12345678, Bearer  tok-12345678, key key-45678901, query key=query-secret, "
                             "path=a/b-encoded, cookie cookie-value-1 theme, custom custom-secret-1, pass-word-9, "
                             "user user-name-long, Basic dXNlci1uYW1lLWxvbmc6cGFzcy13b3JkLTk="),
            "token [REDACTED], [REDACTED], key [REDACTED], query key=[REDACTED], path=[REDACTED], cookie [REDACTED] "
            "theme, custom [REDACTED], [REDACTED], user [REDACTED], Basic [REDACTED]");
  const std::string plain =
      "type application/json, version 2023-06-01, agent korvo-test/1.0, accept text/event-stream; "
      "Missing Bearer token; theme=dark-mode";
  EXPECT_EQ(response->redact(plain), "type application/json, version 2023-06-01, agent korvo-test/1.0, "
                                     "accept text/event-stream; Missing Bearer token; theme=[REDACTED]");

  // A token too short to be searched for takes its scheme word along: neither is a secret. A user
  // name without a password is the credential.
  auto placeholder = client().send({.url = server().url().insert(7, "token-as-user@") + "/v1",
                                    .headers = {{"Authorization", "Bearer t"}, {"x-api-key", "EMPTY"}}},
                                   token);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->redact("Missing Bearer token; expected 'Authorization: Bearer t', EMPTY, token-as-user"),
            "Missing Bearer token; expected 'Authorization: Bearer t', EMPTY, [REDACTED]");

  // A token standing as the user name is a credential with a password after it too, whether the
  // password is a placeholder or a word a git host asks for; a short user name stays readable.
  for (const std::string password : {"x", "x-oauth-basic"}) {
    server().enqueue(json{{"status", 401}, {"body", "no"}});
    auto token_user = client().send({.url = server().url().insert(7, "ghp-token-1234:" + password + "@") + "/v1"}, token);
    ASSERT_TRUE(token_user);
    EXPECT_EQ(token_user->redact("bad credentials for ghp-token-1234"), "bad credentials for [REDACTED]") << password;
  }
  server().enqueue(json{{"status", 401}, {"body", "no"}});
  auto short_user = client().send({.url = server().url().insert(7, "user:pass-word-9@") + "/v1"}, token);
  ASSERT_TRUE(short_user);
  EXPECT_EQ(short_user->redact("user user, password pass-word-9"), "user user, password [REDACTED]");
}

struct RedactCase {
  const char* name;
  std::string text;
  std::vector<std::string> secrets;
  std::string redacted;
};

class RedactSecretsTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactSecretsTest, ReplacesEverySpellingOfEachSecretOnce) {
  EXPECT_EQ(redact_secrets(GetParam().text, GetParam().secrets), GetParam().redacted);
}

const std::string kKey = "sk-ab/cd+ef0123";  // "/" and "+" are what JSON encoders and URLs escape
const std::string kMarked = "[REDACTED]";
const std::string kBackslashes = "key-" + std::string(64, '\\') + "-end";

// The text as a JSON string quoted inside another: each backslash as four.
std::string doubly_escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) escaped += c == '\\' ? std::string(4, '\\') : std::string(1, c);
  return escaped;
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Each backslash of the text in one of its spellings in turn, plain, escaped, percent-encoded.
std::string mixed_backslashes(const std::string& text) {
  static const std::string spellings[] = {R"(\\\\)", "%5c%5C", R"(\\)", "%5C%5C%5c%5C", R"(\\u005C)", "%5C", "\\"};
  std::string mixed;
  std::size_t next = 0;
  for (const char c : text) mixed += c == '\\' ? spellings[next++ % std::size(spellings)] : std::string(1, c);
  return mixed;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RedactSecretsTest,
    ::testing::Values(
        RedactCase{"EveryOccurrence", "a " + kKey + " b " + kKey, {kKey}, "a [REDACTED] b [REDACTED]"},
        RedactCase{"ShortSecretsLeft", "the abcdefg test, latest", {"abcdefg", "", "test"}, "the abcdefg test, latest"},
        RedactCase{"JsonSlash", R"({"m":"sk-ab\/cd+ef0123"})", {kKey}, R"({"m":"[REDACTED]"})"},
        RedactCase{"UnicodeEscapesEitherCase", R"(sk-ab\u002Fcd\u002bef0123)", {kKey}, kMarked},
        RedactCase{"EveryCharacterEscaped",
                   R"(\u0073\u006b\u002d\u0061\u0062\u002f\u0063\u0064\u002b\u0065\u0066\u0030\u0031\u0032\u0033)",
                   {kKey}, kMarked},
        RedactCase{"PercentEitherCase", "key=sk-ab%2Fcd%2bef0123&x", {kKey}, "key=[REDACTED]&x"},
        RedactCase{"EveryBytePercentEncoded", "%73%6B%2D%61%62%2F%63%64%2B%65%66%30%31%32%33", {kKey}, kMarked},
        RedactCase{"JsonQuotedInsideJson", R"("{\"m\":\"sk-ab\\\/cd+ef0123\", \"n\":\"sk-ab\\/cd\\u002bef0123\"}")",
                   {kKey}, R"("{\"m\":\"[REDACTED]\", \"n\":\"[REDACTED]\"}")"},
        RedactCase{"NonAsciiEscapedAndEncoded", R"(cl\u00e9-secr\u00E8te-42 cl%C3%A9-secr%c3%a8te-42)",
                   {"cl\xC3\xA9-secr\xC3\xA8te-42"}, "[REDACTED] [REDACTED]"},
        RedactCase{"SurrogatePairBeyondTheFirstPlane", R"(key-\ud83d\uDE00-0123456)",
                   {"key-\xF0\x9F\x98\x80-0123456"}, kMarked},
        RedactCase{"SecretInsideASecret", "auth Bearer " + kKey + " and " + kKey, {kKey, "Bearer " + kKey},
                   "auth [REDACTED] and [REDACTED]"},
        RedactCase{"OverlappingHitsBecomeOne", "xabcdefgh1234y", {"abcdefgh12", "cdefgh1234"}, "x[REDACTED]y"},
        RedactCase{"BackToBackHitsStayTwo", kKey + kKey, {kKey}, "[REDACTED][REDACTED]"},
        RedactCase{"SecretIsTheMarkerText", "token REDACTED here", {"REDACTED"}, "token [REDACTED] here"},
        RedactCase{"SecretIsTheMarker", "a [REDACTED] b", {"[REDACTED]"}, "a [REDACTED] b"},
        RedactCase{"MarkersAreNotSearchedAgain", "key-12345678key-12345678", {"key-12345678", "DACTED][RE"},
                   "[REDACTED][REDACTED]"},
        RedactCase{"SecretHoldingTheMarker", "x[REDACTED]x0123", {"x[REDACTED]x0123"}, kMarked},
        RedactCase{"InvalidUtf8AroundAHit", "\xFF\xFE" + kKey + "\xC3", {kKey}, "\xFF\xFE[REDACTED]\xC3"},
        RedactCase{"InvalidUtf8InsideASecret", "abc\xFF" "defgh abc%ffdefgh", {"abc\xFF" "defgh"},
                   "[REDACTED] [REDACTED]"},
        RedactCase{"JsonThatIsNotValid", R"({"error": "sk-ab\/cd+ef0123 ,, )", {kKey}, R"({"error": "[REDACTED] ,, )"},
        RedactCase{"PercentSignInTheSecret", "p%25word-1234 p%2525word-1234", {"p%25word-1234"},
                   "[REDACTED] [REDACTED]"},
        RedactCase{"BackslashInTheSecret", R"(C:\dir\key-1 "C:\\dir\\key-1" C:%5Cdir%5ckey-1)", {R"(C:\dir\key-1)"},
                   R"([REDACTED] "[REDACTED]" [REDACTED])"},
        // A backslash may be spelt in 1, 2 or 4 bytes of a doubly escaped text: the spellings of
        // many of them in a row end at more offsets than any fixed table would hold.
        RedactCase{"ManyBackslashesDoublyEscaped", doubly_escaped(kBackslashes), {kBackslashes}, kMarked},
        RedactCase{"ManyEchoesOfManyBackslashes", repeated(doubly_escaped(kBackslashes) + " ", 12), {kBackslashes},
                   repeated("[REDACTED] ", 12)},
        // Every start in the run before the echo spreads over the run and fails, and what the
        // failed starts left behind must not cut the echo short.
        RedactCase{"EchoAtTheEndOfARunOfBackslashes", std::string(300, '\\') + "-end-key", {std::string(30, '\\') + "-end-key"},
                   std::string(180, '\\') + "[REDACTED]"},
        RedactCase{"ManyBackslashesInMixedSpellings", "k=" + mixed_backslashes(kBackslashes) + "&",
                   {kBackslashes}, "k=[REDACTED]&"},
        RedactCase{"CutShortIsNoHit", R"(sk-ab\/cd+ef012 sk-ab\x2fcd+ef0123 sk-ab%2cd+ef0123 sk-ab\u002)",
                   {kKey}, R"(sk-ab\/cd+ef012 sk-ab\x2fcd+ef0123 sk-ab%2cd+ef0123 sk-ab\u002)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A text cut anywhere inside a doubly escaped echo of a secret that holds backslashes: the
// search's ends spread over the run of escapes and reach the very end of the text. The text
// lies in a block of exactly its size, so that a read past its end is one that the address
// sanitizer reports (a std::string would hide it behind its terminating NUL).
TEST(RedactSecretsCutTest, TextEndingInsideADoublyEscapedSpellingIsReadWithinItsBounds) {
  const std::string secret = "key-" + std::string(6, '\\') + "-end";
  const std::string echo = "say " + doubly_escaped(secret);
  for (std::size_t size = 1; size <= echo.size(); ++size) {
    const auto block = std::make_unique<char[]>(size);
    std::copy_n(echo.data(), size, block.get());
    const std::string_view text(block.get(), size);
    const std::string expected = size == echo.size() ? "say " + kMarked : std::string(text);
    EXPECT_EQ(redact_secrets(text, {secret}), expected) << "cut at " << size;
  }
}

TEST_F(HttpTest, BodyReadWholeStopsAtItsLimit) {
  CancellationToken token;
  auto http = client();
  server().enqueue(json{{"body", std::string(100, 'x')}});
  server().enqueue(json{{"body", std::string(100, 'x')}});
  auto response = http.send({.url = url()}, token);
  ASSERT_TRUE(response);
  auto body = response->read_all(token, 99);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), Kind::Transport);
  EXPECT_EQ(body.error().message(), "response body exceeds the limit of 99 bytes");
  auto exact = http.send({.url = url()}, token);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->read_all(token, 100).value(), std::string(100, 'x'));
}

}  // namespace
}  // namespace platform::http
