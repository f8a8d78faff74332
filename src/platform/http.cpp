#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/base64.hpp"
#include "platform/crypto_section.hpp"
#include "platform/fork.hpp"
#include "platform/url/url.hpp"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// A body larger than this waiting to be pulled pauses the transfer until the reader catches up.
constexpr std::size_t kPendingLimit = 1 << 20;
constexpr std::size_t kMaxIdleConnectionPools = 16;

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

HttpError invalid(std::string message) { return HttpError(HttpError::Kind::InvalidRequest, std::move(message)); }

struct UrlHandle {
  CURLU* handle = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(handle); }

  std::string part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string copy(text);
    curl_free(text);
    return copy;
  }
};

// The credentials of a URL: its user name and its password (a token may stand as the user name,
// alone or with a password a service ignores, as in "TOKEN:x-oauth-basic"), the basic
// credentials libcurl sends for them, and the value of each query parameter, as sent and
// decoded. A short user name ("user") is not searched for, as no short credential is.
void collect_url_secrets(const UrlHandle& url, std::vector<std::string>& secrets) {
  const std::string user = url::percent_decode(url.part(CURLUPART_USER));
  const std::string password = url::percent_decode(url.part(CURLUPART_PASSWORD));
  secrets.push_back(user);
  secrets.push_back(password);
  if (!user.empty() || !password.empty()) secrets.push_back(base64_encode(user + ":" + password));
  const std::string query = url.part(CURLUPART_QUERY);
  for (std::size_t start = 0; start < query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view parameter = std::string_view(query).substr(start, end - start);
    const std::size_t equals = parameter.find('=');
    const std::string_view value = equals == std::string_view::npos ? parameter : parameter.substr(equals + 1);
    secrets.push_back(std::string(value));
    secrets.push_back(url::percent_decode(value));
    start = end + 1;
  }
}

// Headers the client or a caller sets that never carry a credential: their values (a content
// type, a version date) are words a server's text may well hold.
bool carries_no_credential(std::string_view name) {
  static constexpr std::string_view kPlain[] = {
      "accept",          "accept-charset", "accept-encoding", "accept-language", "anthropic-beta",
      "anthropic-version", "cache-control", "connection",      "content-encoding", "content-language",
      "content-length",  "content-type",   "expect",          "host",            "openai-beta",
      "pragma",          "te",             "user-agent",
  };
  return std::ranges::any_of(kPlain, [&](std::string_view plain) { return equals_ignoring_case(name, plain); });
}

// The credentials a header carries. An authorization value is also a secret without its scheme
// word ("Bearer <token>"), as a server may echo the token alone; the scheme word alone never is,
// and the whole value counts only when the token itself is long enough to be searched for.
void collect_header_secrets(const Header& header, std::vector<std::string>& secrets) {
  if (carries_no_credential(header.name)) return;
  if (equals_ignoring_case(header.name, "authorization") || equals_ignoring_case(header.name, "proxy-authorization")) {
    const std::string_view value = trim(header.value);
    const auto space = value.find_first_of(" \t");
    if (space == std::string_view::npos) {
      secrets.emplace_back(value);
      return;
    }
    const std::string_view credentials = trim(value.substr(space));
    if (!is_searched_secret(credentials)) return;
    secrets.emplace_back(credentials);
    secrets.push_back(header.value);
    return;
  }
  secrets.push_back(header.value);
  if (!equals_ignoring_case(header.name, "cookie")) return;
  // Each cookie's value too, which a server may echo apart from the others.
  std::string_view cookies = header.value;
  while (!cookies.empty()) {
    const std::size_t end = std::min(cookies.find(';'), cookies.size());
    const std::string_view cookie = cookies.substr(0, end);
    if (const std::size_t equals = cookie.find('='); equals != std::string_view::npos) {
      secrets.emplace_back(trim(cookie.substr(equals + 1)));
    }
    cookies.remove_prefix(std::min(end + 1, cookies.size()));
  }
}

void collect_proxy_secrets(std::vector<std::string>& secrets) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    UrlHandle proxy;
    if (curl_url_set(proxy.handle, CURLUPART_URL, value, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      collect_url_secrets(proxy, secrets);
    }
  }
}

std::once_flag curl_initialised;
bool curl_ready = false;

// A lock that every fork takes first, so that a child never finds it taken; never destroyed, as a
// fork may come during exit.
std::mutex* new_lock_held_across_fork() {
  auto* made = new std::mutex();
  platform::hold_across_fork(*made);
  return made;
}

// The lock under which a pool found in a forked child renews itself.
std::mutex& renewing_after_fork() {
  static std::mutex* made = new_lock_held_across_fork();
  return *made;
}

// curl_easy_init takes a spin lock of libcurl's own, and so does curl_multi_init, which makes an
// easy handle too: a child forked while another thread held it would spin in its first request for
// ever. Every such call holds this lock, which each fork takes first.
std::mutex& curl_init_lock() {
  static std::mutex* made = new_lock_held_across_fork();
  return *made;
}

// Both locks are made as the program loads, not by the first client or request: a child forked
// while another thread made one would wait for ever at its own first request. libcurl's own
// set-up stays with the first client: a fork waits for it under the lock, and a child forked
// around it runs it again (the once is renewed in a forked child).
[[maybe_unused]] const std::mutex& kLocksMadeAtLoad = (renewing_after_fork(), curl_init_lock());

CURLM* new_multi() {
  std::lock_guard held(curl_init_lock());
  return curl_multi_init();
}

CURL* new_easy() {
  std::lock_guard held(curl_init_lock());
  return curl_easy_init();
}

}  // namespace

struct Client::Pool {
  ClientOptions options;
  // Each multi handle keeps the idle connections of the transfers it ran; a request takes one
  // (the most recently returned first) and gives it back when its response is gone.
  std::vector<CURLM*> idle;
  // Guards `idle`. A child forked while a parent thread held it would wait for it for ever, and a
  // pool may be destroyed, so it is not held across fork: the child makes a lock of its own.
  std::mutex* lock = new std::mutex();
  // The fork generation of the process whose connections `idle` holds and whose threads use
  // `lock`. A forked child must neither send on its parent's connections nor close them
  // (closing a TLS connection tells the server it ends, under the parent's feet): it leaves them
  // be and opens its own.
  std::atomic<std::uint64_t> generation{platform::fork_generation()};

  explicit Pool(ClientOptions client_options) : options(client_options) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    // In a forked child that never used the pool, the parent's lock may be held by a thread that
    // is not there, and the connections are the parent's: both are left be.
    if (generation.load(std::memory_order_acquire) != platform::fork_generation()) return;
    {
      platform::CryptoSection section;  // closing a TLS connection
      for (auto* multi : idle) curl_multi_cleanup(multi);
    }
    delete lock;
  }

  // The lock of this process, renewed first in a forked child.
  std::mutex& lock_here() {
    if (generation.load(std::memory_order_acquire) != platform::fork_generation()) renew_after_fork();
    return *lock;
  }

  void renew_after_fork() {
    std::lock_guard renewing(renewing_after_fork());
    const std::uint64_t now = platform::fork_generation();
    if (generation.load(std::memory_order_relaxed) == now) return;
    lock = new std::mutex();  // the parent's may be held by a thread that is not here: left be
    idle.clear();
    generation.store(now, std::memory_order_release);
  }

  CURLM* take() {
    {
      std::lock_guard held(lock_here());
      if (!idle.empty()) {
        auto* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    return new_multi();
  }

  void give(CURLM* multi) {
    {
      std::lock_guard held(lock_here());
      if (idle.size() < kMaxIdleConnectionPools) {
        idle.push_back(multi);
        return;
      }
    }
    platform::CryptoSection section;
    curl_multi_cleanup(multi);
  }
};

class Transfer {
 public:
  Transfer(std::shared_ptr<Client::Pool> pool, Request request) : pool_(std::move(pool)), request_(std::move(request)) {
    read_timeout_ = pool_->options.read_timeout;
    multi_ = pool_->take();
    easy_ = new_easy();
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    detach();
    curl_slist_free_all(header_list_);
    if (multi_ != nullptr) pool_->give(multi_);
  }

  std::expected<void, HttpError> start() {
    const auto& request = request_;
    if (multi_ == nullptr || easy_ == nullptr) return std::unexpected(HttpError(HttpError::Kind::Transport, "cannot create a transfer"));
    if (!is_token(request.method)) return std::unexpected(invalid("invalid HTTP method"));
    for (const auto& header : request.headers) {
      if (!is_token(header.name)) return std::unexpected(invalid("invalid header name '" + header.name + "'"));
      if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return std::unexpected(invalid("invalid value for header '" + header.name + "'"));
      }
    }
    if (auto rc = curl_url_set(url_.handle, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
      return std::unexpected(invalid(std::string("invalid URL: ") + curl_url_strerror(rc)));
    }
    const auto scheme = url_.part(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") return std::unexpected(invalid("unsupported URL scheme '" + scheme + "'"));

    collect_url_secrets(url_, secrets_);
    collect_proxy_secrets(secrets_);
    bool has_expect = false;
    for (const auto& header : request.headers) {
      collect_header_secrets(header, secrets_);
      has_expect = has_expect || equals_ignoring_case(header.name, "expect");
      // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
      const auto line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // No "Expect: 100-continue" round trip before a large body.
    if (!has_expect) header_list_ = curl_slist_append(header_list_, "Expect:");

    const auto& options = pool_->options;
    const auto total = request.total_timeout ? request.total_timeout : options.total_timeout;
    error_text_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_CURLU, url_.handle);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (total) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);

    const auto& method = request.method;
    auto& body = request_.body;
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (body || method == "POST") {
      if (!body) body.emplace();
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return std::unexpected(HttpError(HttpError::Kind::Transport, "cannot start the transfer"));
    }
    attached_ = true;
    return {};
  }

  // Waits for the response head; the transfer may end with it.
  std::expected<void, HttpError> wait_for_head(const CancellationToken& token) {
    if (auto waited = drive(token, [this] { return head_done_; }); !waited) return waited;
    if (head_done_) return {};
    return std::unexpected(finish_error().value_or(HttpError(HttpError::Kind::Transport, "response ended before its head")));
  }

  std::expected<std::optional<std::string>, HttpError> next_chunk(const CancellationToken& token) {
    if (pending_.empty() && !finished_) {
      if (auto waited = drive(token, [this] { return !pending_.empty(); }); !waited) return std::unexpected(waited.error());
    }
    if (!pending_.empty()) {
      std::string chunk = std::move(pending_.front());
      pending_.pop_front();
      pending_bytes_ -= chunk.size();
      return chunk;
    }
    if (auto error = finish_error()) return std::unexpected(*error);
    return std::nullopt;
  }

  // Keeps the request's secrets out of a text: the client's own errors, and what the server said.
  std::string redact(std::string text) const { return redact_secrets(std::move(text), secrets_); }

  std::uint16_t status_ = 0;
  Headers headers_;
  PeerAddress peer_;

 private:
  // Runs the transfer on this thread until `done()` holds or it ends. A time-out or cancellation
  // aborts the transfer: every later call reports the same failure.
  template <typename Done>
  std::expected<void, HttpError> drive(const CancellationToken& token, Done done) {
    if (failure_) return std::unexpected(*failure_);
    if (token.is_cancelled()) return fail(HttpError(HttpError::Kind::Cancelled, "request cancelled"));
    auto* multi = multi_;
    auto wake = token.on_cancel([multi] { curl_multi_wakeup(multi); });
    // Only time spent waiting here counts against the read time-out.
    last_activity_ = Clock::now();
    if (paused_) {
      paused_ = false;
      platform::CryptoSection section;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    for (;;) {
      if (token.is_cancelled()) return fail(HttpError(HttpError::Kind::Cancelled, "request cancelled"));
      int running = 0;
      CURLMcode performed;
      {
        // TLS runs here; the wait below is outside, so exit never waits for a quiet server.
        platform::CryptoSection section;
        performed = curl_multi_perform(multi_, &running);
      }
      if (performed != CURLM_OK) return fail(HttpError(HttpError::Kind::Transport, curl_multi_strerror(performed)));
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
          finished_ = true;
          result_ = message->data.result;
        }
      }
      if (done() || finished_) return {};
      int wait_ms = INT_MAX;
      if (connected_ && read_timeout_) {
        const auto idle_deadline = last_activity_ + *read_timeout_;
        const auto now = Clock::now();
        if (now >= idle_deadline) {
          return fail(HttpError(HttpError::Kind::Timeout,
                                "read time-out: no data received for " + std::to_string(read_timeout_->count()) + " ms"));
        }
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(idle_deadline - now).count();
        wait_ms = static_cast<int>(std::min<long long>(remaining, INT_MAX));
      }
      // Returns early on socket activity, on libcurl's own timers and on the wake-up above.
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  std::unexpected<HttpError> fail(HttpError error) {
    failure_ = error;
    detach();
    return std::unexpected(std::move(error));
  }

  // The failure that ended the transfer, if it did not end well.
  std::optional<HttpError> finish_error() const {
    if (failure_) return failure_;
    if (!finished_ || result_ == CURLE_OK) return std::nullopt;
    if (peer_refused_) {
      return HttpError(HttpError::Kind::PeerRefused,
                       "connected address " + peer_.ip + " port " + std::to_string(peer_.port) + " refused");
    }
    std::string text = error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(result_);
    const auto kind = result_ == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::Timeout : HttpError::Kind::Transport;
    return HttpError(kind, redact(std::move(text)));
  }

  void detach() {
    if (easy_ == nullptr) return;
    platform::CryptoSection section;
    // Removing an unfinished transfer closes its connection; a finished one leaves it for reuse.
    if (attached_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
    attached_ = false;
  }

  void touch() { last_activity_ = Clock::now(); }

  static size_t on_header(char* buffer, size_t size, size_t count, void* data) {
    auto* self = static_cast<Transfer*>(data);
    const std::size_t length = size * count;
    self->touch();
    std::string_view line(buffer, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (self->head_done_) return length;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx head before it is forgotten.
      self->headers_.clear();
      self->status_ = 0;
      if (auto space = line.find(' '); space != std::string_view::npos && line.size() >= space + 4) {
        std::from_chars(line.data() + space + 1, line.data() + space + 4, self->status_);
      }
    } else if (line.empty()) {
      self->head_done_ = self->status_ >= 200;
    } else if ((line.front() == ' ' || line.front() == '\t') && !self->headers_.empty()) {
      auto& value = self->headers_.back().value;
      value += ' ';
      value += trim(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(trim(line.substr(0, colon)));
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      self->headers_.push_back(Header{std::move(name), std::string(trim(line.substr(colon + 1)))});
    }
    return length;
  }

  static size_t on_body(char* buffer, size_t size, size_t count, void* data) {
    auto* self = static_cast<Transfer*>(data);
    const std::size_t length = size * count;
    self->touch();
    if (self->pending_bytes_ >= kPendingLimit) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes again once resumed
    }
    self->pending_.emplace_back(buffer, length);
    self->pending_bytes_ += length;
    return length;
  }

  static int on_connected(void* data, char* primary_ip, char*, int primary_port, int) {
    auto* self = static_cast<Transfer*>(data);
    self->peer_ = PeerAddress{primary_ip, static_cast<std::uint16_t>(primary_port)};
    self->connected_ = true;
    self->touch();
    const auto& check = self->request_.peer_check;
    if (!check) return CURL_PREREQFUNC_OK;
    bool allowed = false;
    try {
      allowed = check(self->peer_);
    } catch (...) {
      allowed = false;  // an exception must not cross libcurl's C frames
    }
    self->peer_refused_ = !allowed;
    return allowed ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }

  static int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* self = static_cast<Transfer*>(data);
    // Sending a large body is progress too; it must not count as waiting for the server.
    if (uploaded != self->uploaded_) {
      self->uploaded_ = uploaded;
      self->touch();
    }
    return 0;
  }

  std::shared_ptr<Client::Pool> pool_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool attached_ = false;
  UrlHandle url_;
  Request request_;  // the body and the URL text must outlive the transfer
  curl_slist* header_list_ = nullptr;
  std::optional<std::chrono::milliseconds> read_timeout_;
  std::vector<std::string> secrets_;
  char error_text_[CURL_ERROR_SIZE];

  bool head_done_ = false;
  bool connected_ = false;
  bool peer_refused_ = false;
  bool finished_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<HttpError> failure_;
  Clock::time_point last_activity_ = Clock::now();
  curl_off_t uploaded_ = 0;
  std::deque<std::string> pending_;
  std::size_t pending_bytes_ = 0;
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return transfer_->status_; }
const Headers& Response::headers() const { return transfer_->headers_; }
const PeerAddress& Response::peer() const { return transfer_->peer_; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(transfer_->headers_, name);
}

std::string Response::redact(std::string text) const { return transfer_->redact(std::move(text)); }

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, HttpError> Response::next_chunk(const CancellationToken& token) {
  return transfer_->next_chunk(token);
}

std::expected<std::string, HttpError> Response::read_all(const CancellationToken& token, std::size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = next_chunk(token);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return body;
    if ((*chunk)->size() > limit - body.size()) {
      return std::unexpected(HttpError(HttpError::Kind::Transport,
                                       "response body exceeds the limit of " + std::to_string(limit) + " bytes"));
    }
    body += **chunk;
  }
}

std::expected<Client, HttpError> Client::create(ClientOptions options) {
  std::call_once(curl_initialised, [] {
    platform::CryptoSection section;
    std::lock_guard held(curl_init_lock());
    curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  if (!curl_ready) return std::unexpected(HttpError(HttpError::Kind::Transport, "cannot initialise libcurl"));
  return Client(std::make_shared<Pool>(options));
}

std::expected<Response, HttpError> Client::send(Request request, const CancellationToken& token) const {
  if (token.is_cancelled()) return std::unexpected(HttpError(HttpError::Kind::Cancelled, "request cancelled"));
  auto transfer = std::make_unique<Transfer>(pool_, std::move(request));
  if (auto started = transfer->start(); !started) return std::unexpected(started.error());
  if (auto head = transfer->wait_for_head(token); !head) return std::unexpected(head.error());
  return Response(std::move(transfer));
}

}  // namespace platform::http
