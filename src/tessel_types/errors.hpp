#pragma once
// The core's error values. Each enum is a variant of small structs; every alternative has one
// fixed display text (`to_string`), and a wrapping alternative shows the wrapped error's text
// unchanged, so a failure passes up through the layers without gaining prefixes. The debug form
// (`debug_string`) serves diagnostics and event dictionaries. Only an operating-system I/O error
// is ever reported as an underlying cause.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "tessel_types/identity.hpp"

namespace tessel_types {

// The harness's phase, as the not-idle error reports it.
enum class HarnessPhase : std::uint8_t { Idle, Turning, Compacting, Branching };
std::string_view debug_name(HarnessPhase phase);

// Severity of a skill-loading diagnostic.
enum class DiagnosticLevel : std::uint8_t { Warn, Error };
std::string_view debug_name(DiagnosticLevel level);

// An error of an operating-system file or process operation. With a system error code the text
// is the system's message followed by " (os error N)"; without one (`message` only) it is the
// message alone.
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from_errno(int os_error);
  static IoError from_code(std::error_code code);
  static IoError with_message(std::string message);

  std::string to_string() const;
  std::string debug_string() const;
};

namespace detail {
// True when `A`, stripped of references and qualifiers, is one of the alternatives of `Variant`.
template <typename A, typename Variant>
struct IsAlternative : std::false_type {};
template <typename A, typename... Alternatives>
struct IsAlternative<A, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<std::remove_cvref_t<A>, Alternatives> || ...)> {};
}  // namespace detail

template <typename A, typename Variant>
concept AlternativeOf = detail::IsAlternative<A, Variant>::value;

class AgentError {
 public:
  // `service_message`: what the refusing service said, when its fixed text leaves that out; for
  // the log only. `too_large`: the service refused the request for its size (a status 413),
  // whatever its words; `invalid`: it refused the request as invalid, in whatever words (a status
  // such as 400 or 422). Neither is part of either text form.
  struct Provider {
    std::string message;
    std::optional<std::string> service_message;
    bool too_large = false;
    bool invalid = false;
  };
  struct Tool { std::string tool_name; std::string message; };
  struct Aborted {};
  struct NotIdle {};
  struct Internal { std::string message; };
  struct ResourceLimitExceeded { std::string message; };
  using Value = std::variant<Provider, Tool, Aborted, NotIdle, Internal, ResourceLimitExceeded>;

  template <AlternativeOf<Value> A>
  AgentError(A&& alternative) : value(std::forward<A>(alternative)) {}

  std::string to_string() const;
  std::string debug_string() const;

  Value value;
};

class EnvError {
 public:
  struct NotFound { std::filesystem::path path; };
  struct PermissionDenied { std::filesystem::path path; };
  struct AlreadyExists { std::filesystem::path path; };
  struct NotADirectory { std::filesystem::path path; };
  struct IsADirectory { std::filesystem::path path; };
  struct Aborted {};
  struct InvalidUtf8 { std::filesystem::path path; };
  // The outputs are kept for the caller; the text shows only the exit code. `timed_out` is set
  // by the environment that stopped the command at its time limit, so that callers tell a
  // time-out from a command that itself wrote "timeout" and failed; no text shows it.
  struct ShellFailed {
    std::int32_t exit_code;
    std::string stdout_text;
    std::string stderr_text;
    bool timed_out = false;
  };
  struct Io { IoError error; };
  struct Other { std::string message; };
  using Value = std::variant<NotFound, PermissionDenied, AlreadyExists, NotADirectory, IsADirectory,
                             Aborted, InvalidUtf8, ShellFailed, Io, Other>;

  template <AlternativeOf<Value> A>
  EnvError(A&& alternative) : value(std::forward<A>(alternative)) {}

  std::string to_string() const;
  std::string debug_string() const;
  // The I/O error of `Io`; nullptr for every other alternative.
  const IoError* cause() const;

  Value value;
};

class SessionError {
 public:
  struct EntryNotFound { EntryId id; };
  struct SessionNotFound { std::string session_id; };
  struct SessionAlreadyExists { std::string session_id; };
  struct NotALeaf { EntryId id; };
  struct InvalidParent { EntryId id; };
  struct Io { IoError error; };
  struct Serialization { std::string message; };
  struct ConcurrentModification {};
  using Value = std::variant<EntryNotFound, SessionNotFound, SessionAlreadyExists, NotALeaf,
                             InvalidParent, Io, Serialization, ConcurrentModification>;

  template <AlternativeOf<Value> A>
  SessionError(A&& alternative) : value(std::forward<A>(alternative)) {}

  std::string to_string() const;
  std::string debug_string() const;
  const IoError* cause() const;

  Value value;
};

class CompactionError {
 public:
  struct InsufficientTokens {};
  // `reason`: which settings a history that must be cut ran into, when that is known.
  struct NoValidBoundary { std::optional<std::string> reason; };
  struct Skipped {};
  // Settings under which automatic compaction cannot work, refused where they are given.
  struct UnworkableSettings { std::string message; };
  // `service_message`: what the service said when it refused the summary request, as for
  // AgentError::Provider; for the log only, no part of either text form.
  struct SummaryFailed {
    std::string message;
    std::optional<std::string> service_message;
  };
  struct InvalidFirstKeptEntry { EntryId id; };
  struct Session { SessionError error; };
  struct Agent { AgentError error; };
  using Value = std::variant<InsufficientTokens, NoValidBoundary, Skipped, UnworkableSettings, SummaryFailed,
                             InvalidFirstKeptEntry, Session, Agent>;

  template <AlternativeOf<Value> A>
  CompactionError(A&& alternative) : value(std::forward<A>(alternative)) {}
  CompactionError(SessionError error) : value(Session{std::move(error)}) {}
  CompactionError(AgentError error) : value(Agent{std::move(error)}) {}

  std::string to_string() const;
  std::string debug_string() const;
  // The cause of the wrapped session or agent error.
  const IoError* cause() const;

  Value value;
};

class TemplateError {
 public:
  struct NotFound { std::string name; };
  struct MissingArg { std::size_t position; };
  struct InvalidSyntax { std::string message; };
  using Value = std::variant<NotFound, MissingArg, InvalidSyntax>;

  template <AlternativeOf<Value> A>
  TemplateError(A&& alternative) : value(std::forward<A>(alternative)) {}

  std::string to_string() const;
  std::string debug_string() const;

  Value value;
};

class HarnessError {
 public:
  struct NotIdle { HarnessPhase phase; };
  struct SkillNotFound { std::string name; };
  struct Agent { AgentError error; };
  struct Session { SessionError error; };
  struct Compaction { CompactionError error; };
  struct Env { EnvError error; };
  struct Template { TemplateError error; };
  using Value = std::variant<NotIdle, SkillNotFound, Agent, Session, Compaction, Env, Template>;

  template <AlternativeOf<Value> A>
  HarnessError(A&& alternative) : value(std::forward<A>(alternative)) {}
  HarnessError(AgentError error) : value(Agent{std::move(error)}) {}
  HarnessError(SessionError error) : value(Session{std::move(error)}) {}
  HarnessError(CompactionError error) : value(Compaction{std::move(error)}) {}
  HarnessError(EnvError error) : value(Env{std::move(error)}) {}
  HarnessError(TemplateError error) : value(Template{std::move(error)}) {}

  std::string to_string() const;
  std::string debug_string() const;
  // The cause of the wrapped error; none for NotIdle and SkillNotFound.
  const IoError* cause() const;

  Value value;
};

class ChannelError {
 public:
  struct Full {};
  struct Closed {};
  using Value = std::variant<Full, Closed>;

  template <AlternativeOf<Value> A>
  ChannelError(A&& alternative) : value(std::forward<A>(alternative)) {}

  std::string to_string() const;
  std::string debug_string() const;

  Value value;
};

// An owned error of any type that has a display text (`to_string()`), shared immutably so that
// records holding it stay cheap to copy. The original value can be recovered with `get_if`.
class AnyError {
 public:
  template <typename E>
    requires(!std::same_as<std::remove_cvref_t<E>, AnyError> &&
             requires(const std::remove_cvref_t<E>& error) {
               { error.to_string() } -> std::convertible_to<std::string>;
             })
  AnyError(E&& error)
      : held_(std::make_shared<const Held<std::remove_cvref_t<E>>>(std::forward<E>(error))) {}

  std::string to_string() const { return held_->to_string(); }

  template <typename E>
  const E* get_if() const {
    const auto* held = dynamic_cast<const Held<E>*>(held_.get());
    return held == nullptr ? nullptr : &held->error;
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::string to_string() const = 0;
  };
  template <typename E>
  struct Held final : Base {
    explicit Held(E value) : error(std::move(value)) {}
    std::string to_string() const override { return error.to_string(); }
    E error;
  };
  std::shared_ptr<const Base> held_;
};

// The failure of a tool's execution or argument preparation. It has no debug form.
class ToolError {
 public:
  struct InvalidArguments { std::string message; };
  struct Aborted {};
  struct ExecutionFailed { std::string message; };
  // Any other error, shown by its own text.
  struct Other { AnyError error; };
  using Value = std::variant<InvalidArguments, Aborted, ExecutionFailed, Other>;

  template <AlternativeOf<Value> A>
  ToolError(A&& alternative) : value(std::forward<A>(alternative)) {}

  std::string to_string() const;

  Value value;
};

}  // namespace tessel_types
