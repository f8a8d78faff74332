#pragma once
// HTTP client over libcurl. A request returns as soon as the response head (status and headers)
// has arrived; the body is then pulled chunk by chunk on the caller's thread. Every wait takes a
// cancellation token and wakes at once when it is cancelled; dropping a response aborts its
// transfer. Requests of one client reuse its idle connections.
//
// Safe defaults that no caller can turn off: TLS peer and host verification against the
// system's trusted roots (TLS 1.2 or newer); only the http and https protocols; redirects are
// returned to the caller, never followed; header names and values and the method are checked
// before anything is sent (no CR, LF or NUL can reach the wire); no error text carries a
// credential of the request (see `Response::redact`). Proxies come from the environment variables
// libcurl reads (http_proxy, https_proxy, HTTPS_PROXY, all_proxy, no_proxy...).
//
//   auto client = platform::http::Client::create({.read_timeout = std::chrono::seconds(60)});
//   auto response = client->send({.method = "POST", .url = url, .headers = {...}, .body = json}, token);
//   if (!response) return response.error();          // response.error().is_timeout() ...
//   while (auto chunk = response->next_chunk(token)) {
//     if (!*chunk) break;                            // end of body
//     parser.feed(**chunk, events);
//   }

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/http_redaction.hpp"

namespace platform::http {

struct Header {
  std::string name;
  std::string value;  // bytes as sent or received
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The first value of a header in `headers`, its name matched without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The address a request's connection reached: the server's, or the proxy's when one is used.
struct PeerAddress {
  std::string ip;  // numeric text, e.g. "127.0.0.1" or "::1"
  std::uint16_t port = 0;
};

// Sees the connected address once the connection is made (or reused) and before the request is
// sent on it; returning false refuses the request, which then fails with Kind::PeerRefused.
using PeerCheck = std::function<bool(const PeerAddress&)>;

struct ClientOptions {
  // Name resolution, TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout{30'000};
  // Longest wait for the next bytes of a response once connected, its head included; none waits
  // for ever. Only time spent waiting in `send` or `next_chunk` counts.
  std::optional<std::chrono::milliseconds> read_timeout = std::chrono::milliseconds(60'000);
  // Whole exchange of one request, from connecting until its body has been read; none by default.
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct Request {
  std::string method = "GET";  // any token, sent as given
  std::string url;             // absolute http or https URL
  Headers headers;
  std::optional<std::string> body;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> total_timeout;
  PeerCheck peer_check;
};

class HttpError {
 public:
  enum class Kind : std::uint8_t {
    InvalidRequest,  // refused before anything was sent
    Timeout,         // connect, read or total time-out
    Cancelled,       // the token was cancelled
    PeerRefused,     // the peer check refused the connected address
    Transport,       // any other failure: name resolution, connection, TLS, protocol, cut body
  };

  HttpError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  bool is_timeout() const { return kind_ == Kind::Timeout; }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

// The most bytes a body read whole (an error body, a one-shot answer) may hold.
inline constexpr std::size_t kMaxWholeBody = std::size_t{64} << 20;

class Transfer;
class Client;

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // aborts the transfer when the body was not read to its end

  std::uint16_t status() const;
  // In arrival order, names in lower case, values without surrounding white space.
  const Headers& headers() const;
  // The first value of a header, its name matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  const PeerAddress& peer() const;
  // The text with the request's credentials replaced as in the client's own error texts
  // (`redact_secrets`): for what a server said, which may echo them. The credentials: the URL's
  // user name and password, the basic credentials sent for them, and its query values; an
  // authorization or proxy-authorization header's credentials, with and without the scheme word;
  // each cookie; the value of every other header but those that never carry one
  // (content-type, accept, user-agent, anthropic-version and the like); the same parts of a
  // proxy's URL.
  std::string redact(std::string text) const;

  // The next piece of the body, or nullopt at its end (and on every call after it).
  std::expected<std::optional<std::string>, HttpError> next_chunk(const CancellationToken& token);
  // The rest of the body. A body larger than `limit` fails the read (Kind::Transport): a server
  // that never ends its body must not grow memory without bound.
  std::expected<std::string, HttpError> read_all(const CancellationToken& token, std::size_t limit = kMaxWholeBody);

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// A handle: copies share one connection pool, which lives until the last copy and the last
// response are gone. Safe for concurrent use from any threads.
class Client {
 public:
  // Fails only when libcurl cannot be initialised.
  static std::expected<Client, HttpError> create(ClientOptions options = {});

  // Sends the request and waits for the response head. Any status is a response, 3xx included.
  std::expected<Response, HttpError> send(Request request, const CancellationToken& token) const;

  struct Pool;

 private:
  explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace platform::http
