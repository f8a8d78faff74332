/*
 * Carries out a workflow step that makes an HTTP call: the JSON config is checked into a request
 * spec, the request is sent under a policy, and the outcome becomes a JSON object. Config checking
 * ends at the first failure, before anything is sent. The send loop follows redirects itself, so
 * that the URL of every hop meets the same policy check and header rules. Once a status is
 * accepted, the body is read in chunks up to a limit and decoded by the chosen format.
 * Cancellation is looked for around each send and each chunk read.
 */
#include "tessel_runtime/workflow/executor/http_call_executor.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "platform/ascii.hpp"
#include "platform/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/panic.hpp"
#include "platform/utf8.hpp"

namespace tessel_runtime::workflow::executor {

namespace {

using platform::json::Value;

// Shared by the cancel checks in execute and by client_failure, so a cancelled step gives the same
// text whether the token or the client reports it first.
constexpr std::string_view kAborted = "http_call aborted";

// Used for both header names and methods. The empty text needs its own test because all_of is true
// for an empty range. Spaces, colons and line breaks are not in the set, so a name or method
// cannot run into the rest of its line.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// For headers that a server sent. The cast matters where char is signed: byte 0xE9 would otherwise
// compare as a negative number. An empty text passes.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// Looser than visible_ascii: bytes from 0x80 up pass, so UTF-8 text is accepted in a configured
// value. Carriage return and line feed are refused, which keeps a value from starting a header
// line of its own.
bool valid_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

// A non-negative integer may be held in signed or unsigned form, so both are tried; -1 fails, and
// so does the string "200". `out` is written only on success.
bool unsigned_integer(const Value& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return true;
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return true;
  }
  return false;
}

// Names a request may not set: hop-by-hop headers, and those the client itself writes from the
// URL and the body, which a step must not be able to contradict.
bool refused_request_header(std::string_view lowered) {
  // The entries must be lower case, as the name to compare has been lowered. The array size is
  // spelled out, so adding a name means raising the count too.
  static constexpr std::array<std::string_view, 10> kRefused{
      "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer", "transfer-encoding",
      "upgrade",    "host",       "content-length"};
  return std::find(kRefused.begin(), kRefused.end(), lowered) != kRefused.end();
}

// Names are compared exactly, so the caller lowers them first. Config keys that differ only in
// case, such as "X-Id" and "x-id", then end up as one header with the value of the one visited
// last.
void set_header(platform::http::Headers& headers, std::string name, std::string value) {
  for (auto& header : headers) {
    if (header.name == name) {
      header.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

// The range check makes the narrowing to 16 bits lossless: 100 and 999 pass, 99 and 1000 do not. A
// null pointer gives the same failure as a bad value, and `label` says which config entry was at
// fault.
ExecutorResult<std::uint16_t> status_code(const Value* value, const std::string& label) {
  std::uint64_t code = 0;
  if (value == nullptr || !unsigned_integer(*value, code) || code < 100 || code > 999) {
    return executor_failure(label + " must be a valid HTTP status code");
  }
  return static_cast<std::uint16_t>(code);
}

// Collects and checks all pairs before touching the URL, so a failure leaves it as it was. Null,
// arrays and nested objects are refused as values.
ExecutorResult<void> append_query(platform::url::Url& url, const Value& query) {
  if (!query.is_object()) return executor_failure("http_call query must be an object");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : query.items()) {
    if (value.is_string()) {
      pairs.emplace_back(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      pairs.emplace_back(key, value.get<bool>() ? "true" : "false");
    } else if (value.is_number()) {
      pairs.emplace_back(key, platform::json::to_text(value));
    } else {
      return executor_failure("http_call query value for '" + key + "' must be a string, number, or bool");
    }
  }
  const std::string encoded = platform::url::form_urlencode(pairs);
  std::string query_text = url.query.value_or("");
  // Joins with "&" only when both sides have text: a URL ending in "?a=1" with the query {"b": 2}
  // gets "a=1&b=2". A key already in the URL is not replaced; both pairs stay.
  if (!query_text.empty() && !encoded.empty()) query_text += '&';
  url.query = query_text + encoded;
  return {};
}

// Stores names in lower case, which has_header and drop_credentials rely on when they compare
// exactly. The refusal test also uses the lowered name, so "Host" and "HOST" are both caught,
// while failure texts quote the name as the config spelled it.
ExecutorResult<platform::http::Headers> request_headers(const Value& headers) {
  if (!headers.is_object()) return executor_failure("http_call headers must be an object");
  platform::http::Headers result;
  for (const auto& [name, value] : headers.items()) {
    const std::string lowered = platform::ascii_lower(name);
    if (refused_request_header(lowered)) return executor_failure("http_call header '" + name + "' is not allowed");
    if (!value.is_string()) return executor_failure("http_call header '" + name + "' must be a string");
    if (!is_token(name)) return executor_failure("http_call header name '" + name + "' is invalid: invalid HTTP header name");
    const auto& text = value.get_ref<const std::string&>();
    if (!valid_header_value(text)) return executor_failure("http_call header value for '" + name + "' is invalid");
    set_header(result, lowered, text);
  }
  return result;
}

bool has_header(const platform::http::Headers& headers, std::string_view lowered) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& header) { return header.name == lowered; });
}

// The headers that carry credentials of the first target; a hop to another origin goes without.
void drop_credentials(platform::http::Headers& headers) {
  std::erase_if(headers, [](const auto& header) {
    return header.name == "authorization" || header.name == "cookie" || header.name == "proxy-authorization";
  });
}

// All three parts must agree, so moving from http to https on the same host already counts as
// another origin.
bool same_origin(const platform::url::Url& a, const platform::url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string address_text(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip; }

// `refused_peer` is used only for PeerRefused; the peer check in execute fills it in before it
// refuses the connection.
std::unexpected<ExecutorError> client_failure(const platform::http::HttpError& error, const std::string& refused_peer) {
  switch (error.kind()) {
    case platform::http::HttpError::Kind::Cancelled:
      return executor_failure(std::string(kAborted));
    case platform::http::HttpError::Kind::PeerRefused:
      return executor_failure("http_call private or local IP target '" + address_text(refused_peer) + "' is not allowed");
    default:
      return executor_failure(error.message());
  }
}

// Auto parses JSON only when the content type says so and the body is whole, since a cut-off
// document would not parse; it then falls back to text. A whole body labelled as JSON that does
// not parse is a failure, with no such fallback. `content_type` must already be lower case. A type
// such as "application/problem+json" matches through "+json".
ExecutorResult<Value> decode_body(std::string body, bool truncated, const std::optional<std::string>& content_type,
                                  HttpBodyFormat format) {
  auto parse_json = [&]() -> ExecutorResult<Value> {
    auto parsed = platform::json::parse(body);
    if (!parsed) return executor_failure("http_call response body is not valid JSON: " + parsed.error().message());
    return std::move(*parsed);
  };
  switch (format) {
    case HttpBodyFormat::Auto:
      if (content_type && !truncated &&
          (content_type->find("application/json") != std::string::npos || content_type->find("+json") != std::string::npos)) {
        return parse_json();
      }
      return Value(platform::utf8_lossy(body));
    case HttpBodyFormat::Json:
      // A caller who asked for JSON outright gets a failure here instead of the text that Auto
      // would return.
      if (truncated) return executor_failure("http_call JSON response was truncated");
      return parse_json();
    case HttpBodyFormat::Text:
      return Value(platform::utf8_lossy(body));
    case HttpBodyFormat::BytesBase64:
      return Value(platform::base64_encode(body));
  }
  // Every enumerator returns inside the switch; this covers a value outside them and gives the
  // function a return on every path.
  return Value(platform::utf8_lossy(body));
}

// Runs from the executor's constructor, which has no result to carry a failure in, hence the
// panic.
platform::http::Client make_client() {
  auto client = platform::http::Client::create();
  if (!client) platform::panic("HTTP client configuration should be valid");
  return std::move(*client);
}

}  // namespace

bool StatusExpectation::accepts(std::uint16_t status) const {
  // Both ends are included: a range of 200 to 204 accepts 204 and refuses 205.
  if (const auto* range = std::get_if<Range>(&accepted)) return status >= range->min && status <= range->max;
  return std::get<std::set<std::uint16_t>>(accepted).contains(status);
}

// An absent entry is not a failure but gives the default expectation. An array becomes a set, so
// repeated codes collapse, and one bad element fails the whole array. An object needs both ends;
// equal ends are allowed and accept a single code.
ExecutorResult<StatusExpectation> StatusExpectation::parse(const Value* value) {
  if (value == nullptr) return StatusExpectation{};
  if (value->is_array()) {
    if (value->empty()) return executor_failure("http_call expect_status array must not be empty");
    std::set<std::uint16_t> codes;
    for (const Value& element : *value) {
      auto code = status_code(&element, "http_call expect_status[]");
      if (!code) return std::unexpected(std::move(code.error()));
      codes.insert(*code);
    }
    return StatusExpectation{std::move(codes)};
  }
  if (value->is_object()) {
    const Value* min_value = config_member(*value, "min");
    if (min_value == nullptr) return executor_failure("http_call expect_status.min is required");
    auto min = status_code(min_value, "http_call expect_status.min");
    if (!min) return std::unexpected(std::move(min.error()));
    const Value* max_value = config_member(*value, "max");
    if (max_value == nullptr) return executor_failure("http_call expect_status.max is required");
    auto max = status_code(max_value, "http_call expect_status.max");
    if (!max) return std::unexpected(std::move(max.error()));
    if (*min > *max) return executor_failure("http_call expect_status.min must be <= max");
    return StatusExpectation{Range{*min, *max}};
  }
  return executor_failure("http_call expect_status must be an array or object");
}

// Names are matched exactly, so "JSON" in capitals is refused.
ExecutorResult<HttpBodyFormat> parse_http_body_format(const Value* value) {
  if (value == nullptr) return HttpBodyFormat::Auto;
  if (!value->is_string()) return executor_failure("http_call response_format must be a string");
  const auto& name = value->get_ref<const std::string&>();
  if (name == "auto") return HttpBodyFormat::Auto;
  if (name == "json") return HttpBodyFormat::Json;
  if (name == "text") return HttpBodyFormat::Text;
  if (name == "bytes_base64") return HttpBodyFormat::BytesBase64;
  return executor_failure("http_call response_format '" + name + "' is not supported");
}

ExecutorResult<HttpRequestSpec> HttpRequestSpec::from_config(const Value* config, const HttpCallPolicy& policy) {
  if (config == nullptr) return executor_failure("http_call config is required");
  if (!config->is_object()) return executor_failure("http_call config must be an object");
  HttpRequestSpec spec;

  const Value* url_text = config_member(*config, "url");
  if (url_text == nullptr || !url_text->is_string() || url_text->get_ref<const std::string&>().empty()) {
    return executor_failure("http_call config 'url' must be a non-empty string");
  }
  auto url = platform::url::parse(url_text->get_ref<const std::string&>());
  if (!url) return executor_failure("http_call url is invalid: " + url.error());
  if (auto valid = validate_http_url(*url, policy); !valid) return std::unexpected(std::move(valid.error()));
  spec.url = std::move(*url);
  if (const Value* query = config_member(*config, "query")) {
    if (auto appended = append_query(spec.url, *query); !appended) return std::unexpected(std::move(appended.error()));
  }

  // The default goes through the allowlist below like a configured method, so a policy without GET
  // refuses a config that names no method.
  spec.method = "GET";
  if (const Value* method = config_member(*config, "method")) {
    if (!method->is_string() || method->get_ref<const std::string&>().empty()) {
      return executor_failure("http_call method must be a non-empty string");
    }
    // Upper-casing comes before the allowlist lookup, so "post" is found as "POST"; the policy's
    // entries have to be in upper case to match.
    spec.method = platform::ascii_upper(method->get_ref<const std::string&>());
    if (!is_token(spec.method)) return executor_failure("http_call method is invalid: invalid HTTP method");
  }
  if (!policy.allowed_methods.contains(spec.method)) {
    return executor_failure("http_call method '" + spec.method + "' is not allowlisted");
  }

  if (const Value* headers = config_member(*config, "headers")) {
    auto parsed = request_headers(*headers);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    spec.headers = std::move(*parsed);
  }

  const Value* body_json = config_member(*config, "body_json");
  const Value* body_text = config_member(*config, "body_text");
  if (body_json != nullptr && body_text != nullptr) {
    return executor_failure("http_call body_json and body_text are mutually exclusive");
  }
  if (body_json != nullptr) {
    spec.body = platform::json::to_text(*body_json);
    // Only a JSON body gets a default content type, and a configured one wins. A text body is sent
    // without one unless the config sets it.
    if (!has_header(spec.headers, "content-type")) spec.headers.push_back({"content-type", "application/json"});
  } else if (body_text != nullptr) {
    if (!body_text->is_string()) return executor_failure("http_call body_text must be a string");
    spec.body = body_text->get<std::string>();
  }
  // Tests whether a body was given, not whether it has any bytes: an empty body_text with GET is
  // refused too.
  if (spec.body) {
    if (spec.method == "GET" || spec.method == "HEAD") {
      return executor_failure("http_call GET and HEAD requests must not include a body");
    }
    if (spec.body->size() > policy.max_request_body_bytes) {
      return executor_failure("http_call request body exceeds " + std::to_string(policy.max_request_body_bytes) + " bytes");
    }
  }

  // The policy maximum doubles as the default, so a config can only shorten it. With a maximum of
  // 30000, no entry gives 30000 and 30001 is refused.
  spec.timeout = policy.max_timeout;
  if (const Value* timeout = config_member(*config, "timeout_ms")) {
    std::uint64_t millis = 0;
    if (!unsigned_integer(*timeout, millis)) return executor_failure("http_call timeout_ms must be an unsigned integer");
    // Compared as unsigned before the cast below, so a huge value is refused here and cannot turn
    // negative.
    if (millis > static_cast<std::uint64_t>(policy.max_timeout.count())) {
      return executor_failure("http_call timeout_ms exceeds policy maximum");
    }
    spec.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(millis));
  }
  // Stands outside the block above so that it also catches a policy maximum of zero.
  if (spec.timeout.count() == 0) return executor_failure("http_call timeout_ms must be greater than zero");

  auto expect = StatusExpectation::parse(config_member(*config, "expect_status"));
  if (!expect) return std::unexpected(std::move(expect.error()));
  spec.expect = std::move(*expect);
  auto format = parse_http_body_format(config_member(*config, "response_format"));
  if (!format) return std::unexpected(std::move(format.error()));
  spec.response_format = *format;
  return spec;
}

HttpCallExecutor::HttpCallExecutor(HttpCallPolicy policy) : policy_(std::move(policy)), client_(make_client()) {}

ExecutorResult<StepResult> HttpCallExecutor::execute(const ExecutorCtx& ctx) const {
  auto spec = HttpRequestSpec::from_config(ctx.step_config(), policy_);
  if (!spec) return std::unexpected(std::move(spec.error()));

  // Taken after the config is parsed, so elapsed_ms covers the redirects and the reading of the
  // body but not the parsing.
  const auto started = std::chrono::steady_clock::now();
  platform::url::Url current = spec->url;
  // A working copy, because a redirect to another origin removes headers from it.
  platform::http::Headers headers = spec->headers;
  std::size_t redirects = 0;
  // The address a refused connection reached, for the failure text.
  auto refused_peer = std::make_shared<std::string>();
  std::optional<platform::http::Response> response;
  for (;;) {
    if (auto valid = validate_http_url(current, policy_); !valid) return std::unexpected(std::move(valid.error()));
    platform::http::Request request;
    request.method = spec->method;
    request.url = current.href();
    request.headers = headers;
    request.body = spec->body;
    // Set afresh for each hop, so it bounds one request and not the whole chain of redirects.
    request.total_timeout = spec->timeout;
    if (!policy_.allow_private_ip_targets) {
      // Looks at the address of the connection itself, which a host name in the URL does not show.
      // The lambda holds its own share of `refused_peer`, so the string outlives the request that
      // was moved into the client.
      request.peer_check = [refused_peer](const platform::http::PeerAddress& peer) {
        if (!is_private_or_local_ip(peer.ip)) return true;
        *refused_peer = peer.ip;
        return false;
      };
    }
    if (ctx.cancel.is_cancelled()) return executor_failure(std::string(kAborted));
    auto sent = client_.send(std::move(request), ctx.cancel);
    // Comes before `sent` is looked at, so a cancel that arrives during the request wins over both
    // a response and a transport error.
    if (ctx.cancel.is_cancelled()) return executor_failure(std::string(kAborted));
    if (!sent) return client_failure(sent.error(), *refused_peer);

    const std::uint16_t status = sent->status();
    // Handled before the expectation is tested, so expect_status applies only to the response that
    // ends the chain.
    if (status >= 300 && status <= 399) {
      if (!policy_.allow_redirects) return executor_failure("http_call redirect from " + sanitize_url(current) + " is not allowed");
      // Counts first, then compares: with a limit of 2 the second redirect is followed and the
      // third fails, and a limit of 0 refuses the first.
      if (++redirects > policy_.max_redirects) {
        return executor_failure("http_call exceeded redirect limit " + std::to_string(policy_.max_redirects));
      }
      const auto location = sent->header("location");
      if (!location) return executor_failure("http_call redirect missing location");
      if (!visible_ascii(*location)) return executor_failure("http_call redirect location is invalid");
      auto next = platform::url::parse(*location, current);
      if (!next) return executor_failure("http_call redirect location is invalid: " + next.error());
      if (auto valid = validate_http_url(*next, policy_); !valid) return std::unexpected(std::move(valid.error()));
      // Must run before `current` is overwritten, as it compares the two hops. The headers go from
      // the working copy, so they stay off even if a later hop returns to the first origin.
      if (!same_origin(current, *next)) drop_credentials(headers);
      current = std::move(*next);
      continue;  // the redirect response is dropped unread
    }
    if (!spec->expect.accepts(status)) {
      return executor_failure("http_call status " + std::to_string(status) + " for " + spec->method + " " +
                              sanitize_url(current) + " did not match expectation");
    }
    response.emplace(std::move(*sent));
    break;
  }

  Value redacted = redact_header_map(response->headers(), policy_.redacted_headers);
  std::optional<std::string> content_type;
  // A content type with other bytes in it counts as absent, which makes Auto return text. Lowering
  // it lets "Application/JSON" match in decode_body.
  if (auto type = response->header("content-type"); type && visible_ascii(*type)) content_type = platform::ascii_lower(*type);

  std::string body;
  bool truncated = false;
  const std::size_t limit = policy_.max_response_body_bytes;
  for (;;) {
    if (ctx.cancel.is_cancelled()) return executor_failure(std::string(kAborted));
    auto chunk = response->next_chunk(ctx.cancel);
    if (ctx.cancel.is_cancelled()) return executor_failure(std::string(kAborted));
    if (!chunk) return client_failure(chunk.error(), *refused_peer);
    // A chunk read that succeeds without a value marks the end of the body.
    if (!*chunk) break;
    const std::string& piece = **chunk;
    // Keeps the body at or under the limit, so the subtraction below cannot wrap. With a limit of
    // 10 and 8 bytes held, a chunk of 2 fits whole, while a chunk of 5 adds 2 bytes and marks the
    // body truncated.
    if (body.size() + piece.size() <= limit) {
      body += piece;
      continue;
    }
    body.append(piece, 0, limit - body.size());
    truncated = true;
    break;
  }
  // Runs after truncation is known, because the format decides whether a cut body is still usable.
  auto decoded = decode_body(std::move(body), truncated, content_type, spec->response_format);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  Value output = Value::object();
  output["body"] = std::move(*decoded);
  output["body_truncated"] = truncated;
  output["headers"] = std::move(redacted);
  output["method"] = spec->method;
  output["status"] = static_cast<std::uint64_t>(response->status());
  // The URL that gave this response, which after redirects is not the configured one.
  output["url"] = current.href();
  output["elapsed_ms"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return executor_result(std::move(output));
}

}  // namespace tessel_runtime::workflow::executor
