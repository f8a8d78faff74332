/*
 * Turns the core's error variants into display text and debug text, and digs out the I/O error
 * beneath a failure. Most methods dispatch with std::visit over a set of lambdas, one per
 * alternative, and a wrapping alternative hands the work to the same method of the error it holds.
 * Debug forms are assembled by the platform helpers from fields that are already formatted. The
 * cause lookups follow the same nesting and end at an IoError stored inside the error object
 * itself, so nothing is copied. The functions keep no shared state and can be called in any order.
 */
#include "tessel_types/errors.hpp"

#include <cerrno>
#include <utility>

#include "platform/debug_form.hpp"
#include "platform/file_replace.hpp"
#include "platform/overloaded.hpp"
#include "platform/utf8.hpp"

namespace tessel_types {

namespace {

// Display texts print this result bare, while path_debug quotes it, so both forms of an error
// start from the same conversion of the path.
std::string path_text(const std::filesystem::path& path) { return platform::utf8_lossy(path.native()); }

std::string path_debug(const std::filesystem::path& path) { return platform::debug_quoted(path_text(path)); }

// The I/O error held by the `Io` alternative of an error that has one.
template <typename Io, typename Variant>
const IoError* io_cause(const Variant& value) {
  // get_if takes the variant's address and yields null when another alternative is held, so a
  // mismatch is an ordinary result here and does not throw.
  const auto* io = std::get_if<Io>(&value);
  // The pointer leads into the caller's variant. It is valid only while that error object lives
  // and keeps holding this alternative.
  return io == nullptr ? nullptr : &io->error;
}

// "Name(field)" for the many alternatives that hold one unnamed value.
std::string wrapped(std::string_view name, const std::string& field_debug) {
  // The field goes in as finished debug text, so callers prepare it first: strings through
  // debug_quoted, numbers through std::to_string, nested errors through their own debug_string.
  return platform::DebugTuple(name).field(field_debug).finish();
}

}  // namespace

std::string_view debug_name(HarnessPhase phase) {
  switch (phase) {
    case HarnessPhase::Idle: return "Idle";
    case HarnessPhase::Turning: return "Turning";
    case HarnessPhase::Compacting: return "Compacting";
    case HarnessPhase::Branching: return "Branching";
  }
  // Reached only by a value outside the four enumerators, for example one made by a cast. The
  // switch has no default label, which lets a compiler warn when a new phase is not handled.
  return "Idle";
}

std::string_view debug_name(DiagnosticLevel level) {
  // Any value other than Warn reads as "Error".
  return level == DiagnosticLevel::Warn ? "Warn" : "Error";
}

// The number is read in the system category, so it has to be an errno-style code of the platform.
// The message stays empty because both text forms take the wording from the code. Passing 0 makes
// an error code that tests false, so the display text is then the empty message.
IoError IoError::from_errno(int os_error) { return IoError{std::error_code(os_error, std::system_category()), {}}; }

// Keeps the category the code came with, unlike from_errno, which sets the system category.
IoError IoError::from_code(std::error_code code) { return IoError{code, {}}; }

// The default error code has value 0 and tests false, which is what makes both text forms use the
// message.
IoError IoError::with_message(std::string message) { return IoError{{}, std::move(message)}; }

std::string IoError::to_string() const {
  // A set code wins: a message stored beside it is not shown.
  if (!code) return message;
  return platform::os_error_text(code);
}

std::string IoError::debug_string() const {
  platform::DebugStruct form("IoError");
  // The code field appears only when a code is set; the message field is present in both cases.
  // The text here is the bare code.message(), not the os_error_text used for display.
  if (code) form.field("code", std::to_string(code.value()));
  return form.field("message", platform::debug_quoted(code ? code.message() : message)).finish();
}

std::string AgentError::to_string() const {
  // std::visit needs one return type from all the lambdas, so fixed texts are wrapped in
  // std::string; a plain literal would return const char* and fail to compile. There is no
  // catch-all, so a new alternative needs its own text here.
  return std::visit(
      platform::Overloaded{
          [](const Provider& e) { return "llm provider error: " + e.message; },
          [](const Tool& e) { return "tool error: " + e.tool_name + ": " + e.message; },
          [](const Aborted&) { return std::string("aborted"); },
          [](const NotIdle&) { return std::string("agent is not idle"); },
          [](const Internal& e) { return "internal: " + e.message; },
          [](const ResourceLimitExceeded& e) { return "resource limit exceeded: " + e.message; },
      },
      value);
}

std::string AgentError::debug_string() const {
  using platform::debug_quoted;
  return std::visit(
      platform::Overloaded{
          [](const Provider& e) { return wrapped("Provider", debug_quoted(e.message)); },
          [](const Tool& e) {
            // Two fields call for the named-field form, where wrapped serves alternatives with a
            // single value.
            return platform::DebugStruct("Tool")
                .field("tool_name", debug_quoted(e.tool_name))
                .field("message", debug_quoted(e.message))
                .finish();
          },
          [](const Aborted&) { return std::string("Aborted"); },
          [](const NotIdle&) { return std::string("NotIdle"); },
          [](const Internal& e) { return wrapped("Internal", debug_quoted(e.message)); },
          [](const ResourceLimitExceeded& e) { return wrapped("ResourceLimitExceeded", debug_quoted(e.message)); },
      },
      value);
}

std::string EnvError::to_string() const {
  // The I/O alternative puts "io error: " before the inner text. A failed command with exit code 2
  // reads "shell command failed: exit 2".
  return std::visit(
      platform::Overloaded{
          [](const NotFound& e) { return "path not found: " + path_text(e.path); },
          [](const PermissionDenied& e) { return "permission denied: " + path_text(e.path); },
          [](const AlreadyExists& e) { return "path already exists: " + path_text(e.path); },
          [](const NotADirectory& e) { return "not a directory: " + path_text(e.path); },
          [](const IsADirectory& e) { return "is a directory: " + path_text(e.path); },
          [](const Aborted&) { return std::string("operation aborted"); },
          [](const InvalidUtf8& e) { return "invalid utf-8 in " + path_text(e.path); },
          [](const ShellFailed& e) { return "shell command failed: exit " + std::to_string(e.exit_code); },
          [](const Io& e) { return "io error: " + e.error.to_string(); },
          [](const Other& e) { return "other: " + e.message; },
      },
      value);
}

std::string EnvError::debug_string() const {
  using platform::debug_quoted;
  return std::visit(
      platform::Overloaded{
          [](const NotFound& e) { return wrapped("NotFound", path_debug(e.path)); },
          [](const PermissionDenied& e) { return wrapped("PermissionDenied", path_debug(e.path)); },
          [](const AlreadyExists& e) { return wrapped("AlreadyExists", path_debug(e.path)); },
          [](const NotADirectory& e) { return wrapped("NotADirectory", path_debug(e.path)); },
          [](const IsADirectory& e) { return wrapped("IsADirectory", path_debug(e.path)); },
          [](const Aborted&) { return std::string("Aborted"); },
          [](const InvalidUtf8& e) { return wrapped("InvalidUtf8", path_debug(e.path)); },
          [](const ShellFailed& e) {
            // Unlike the display text, this form carries both captured outputs in full, so it can
            // be as long as what the command wrote.
            return platform::DebugStruct("ShellFailed")
                .field("exit_code", std::to_string(e.exit_code))
                .field("stdout", debug_quoted(e.stdout_text))
                .field("stderr", debug_quoted(e.stderr_text))
                .finish();
          },
          [](const Io& e) { return wrapped("Io", e.error.debug_string()); },
          [](const Other& e) { return wrapped("Other", debug_quoted(e.message)); },
      },
      value);
}

const IoError* EnvError::cause() const { return io_cause<Io>(value); }

std::string SessionError::to_string() const {
  // Entry ids have their own display and debug forms, while session ids are plain strings, printed
  // bare here and quoted in debug_string.
  return std::visit(
      platform::Overloaded{
          [](const EntryNotFound& e) { return "entry not found: " + e.id.to_string(); },
          [](const SessionNotFound& e) { return "session not found: " + e.session_id; },
          [](const SessionAlreadyExists& e) { return "session already exists: " + e.session_id; },
          [](const NotALeaf& e) { return "not a leaf: " + e.id.to_string(); },
          [](const InvalidParent& e) { return "invalid parent: " + e.id.to_string(); },
          [](const Io& e) { return "storage io: " + e.error.to_string(); },
          [](const Serialization& e) { return "serialization: " + e.message; },
          [](const ConcurrentModification&) { return std::string("concurrent modification"); },
      },
      value);
}

std::string SessionError::debug_string() const {
  using platform::debug_quoted;
  return std::visit(
      platform::Overloaded{
          [](const EntryNotFound& e) { return wrapped("EntryNotFound", e.id.debug_string()); },
          [](const SessionNotFound& e) { return wrapped("SessionNotFound", debug_quoted(e.session_id)); },
          [](const SessionAlreadyExists& e) { return wrapped("SessionAlreadyExists", debug_quoted(e.session_id)); },
          [](const NotALeaf& e) { return wrapped("NotALeaf", e.id.debug_string()); },
          [](const InvalidParent& e) { return wrapped("InvalidParent", e.id.debug_string()); },
          [](const Io& e) { return wrapped("Io", e.error.debug_string()); },
          [](const Serialization& e) { return wrapped("Serialization", debug_quoted(e.message)); },
          [](const ConcurrentModification&) { return std::string("ConcurrentModification"); },
      },
      value);
}

const IoError* SessionError::cause() const { return io_cause<Io>(value); }

std::string CompactionError::to_string() const {
  return std::visit(
      platform::Overloaded{
          [](const InsufficientTokens&) { return std::string("not enough tokens to compact"); },
          [](const NoValidBoundary& e) {
            // The reason is appended only when present: a reason "x" gives "no valid cut boundary
            // found in compaction path: x", and without one the text stops at "path".
            std::string text = "no valid cut boundary found in compaction path";
            return e.reason ? text + ": " + *e.reason : text;
          },
          [](const Skipped&) { return std::string("compaction skipped by before_compact hook"); },
          [](const UnworkableSettings& e) { return e.message; },
          [](const SummaryFailed& e) { return "summary model call failed: " + e.message; },
          [](const InvalidFirstKeptEntry& e) {
            return "first_kept_entry " + e.id.to_string() + " not found in compaction path";
          },
          [](const Session& e) { return e.error.to_string(); },
          [](const Agent& e) { return e.error.to_string(); },
      },
      value);
}

std::string CompactionError::debug_string() const {
  return std::visit(
      platform::Overloaded{
          [](const InsufficientTokens&) { return std::string("InsufficientTokens"); },
          [](const NoValidBoundary& e) {
            // Without a reason the name stands alone, with no field, just like the alternatives
            // that hold no data.
            return e.reason ? wrapped("NoValidBoundary", platform::debug_quoted(*e.reason)) : std::string("NoValidBoundary");
          },
          [](const Skipped&) { return std::string("Skipped"); },
          [](const UnworkableSettings& e) { return wrapped("UnworkableSettings", platform::debug_quoted(e.message)); },
          [](const SummaryFailed& e) { return wrapped("SummaryFailed", platform::debug_quoted(e.message)); },
          [](const InvalidFirstKeptEntry& e) { return wrapped("InvalidFirstKeptEntry", e.id.debug_string()); },
          [](const Session& e) { return wrapped("Session", e.error.debug_string()); },
          [](const Agent& e) { return wrapped("Agent", e.error.debug_string()); },
      },
      value);
}

const IoError* CompactionError::cause() const {
  // Only a wrapped SessionError can lead to an I/O error, since AgentError has no alternative
  // holding one. The result may still be null, when the session error is not its Io alternative.
  if (const auto* session = std::get_if<Session>(&value)) return session->error.cause();
  return nullptr;
}

std::string TemplateError::to_string() const {
  // The position is printed exactly as stored, with no shift between counting from 0 and from 1.
  return std::visit(
      platform::Overloaded{
          [](const NotFound& e) { return "template not found: " + e.name; },
          [](const MissingArg& e) { return "missing required argument at position " + std::to_string(e.position); },
          [](const InvalidSyntax& e) { return "invalid argument syntax: " + e.message; },
      },
      value);
}

std::string TemplateError::debug_string() const {
  return std::visit(
      platform::Overloaded{
          [](const NotFound& e) { return wrapped("NotFound", platform::debug_quoted(e.name)); },
          [](const MissingArg& e) { return wrapped("MissingArg", std::to_string(e.position)); },
          [](const InvalidSyntax& e) { return wrapped("InvalidSyntax", platform::debug_quoted(e.message)); },
      },
      value);
}

std::string HarnessError::to_string() const {
  return std::visit(
      platform::Overloaded{
          [](const NotIdle& e) {
            // debug_name returns a string_view, which is turned into a std::string for the
            // concatenation. In phase Turning the text is "harness is not idle (current phase:
            // Turning)".
            return "harness is not idle (current phase: " + std::string(debug_name(e.phase)) + ")";
          },
          [](const SkillNotFound& e) { return "skill not found: " + e.name; },
          [](const auto& wrapper) { return wrapper.error.to_string(); },
      },
      value);
}

std::string HarnessError::debug_string() const {
  // The wrappers are spelled out one by one because each needs its own name in the output; the
  // display text gets by with one generic lambda that relies on every remaining alternative having
  // an error member.
  return std::visit(
      platform::Overloaded{
          [](const NotIdle& e) { return wrapped("NotIdle", std::string(debug_name(e.phase))); },
          [](const SkillNotFound& e) { return wrapped("SkillNotFound", platform::debug_quoted(e.name)); },
          [](const Agent& e) { return wrapped("Agent", e.error.debug_string()); },
          [](const Session& e) { return wrapped("Session", e.error.debug_string()); },
          [](const Compaction& e) { return wrapped("Compaction", e.error.debug_string()); },
          [](const Env& e) { return wrapped("Env", e.error.debug_string()); },
          [](const Template& e) { return wrapped("Template", e.error.debug_string()); },
      },
      value);
}

const IoError* HarnessError::cause() const {
  // The generic lambda covers NotIdle, SkillNotFound, Agent and Template. Its return type is
  // written out because a bare nullptr would deduce another type than the other lambdas. A new
  // wrapper whose error has a cause needs its own lambda, or it falls through to null without a
  // compile error. An I/O failure inside a session error inside a compaction error is reached
  // through three nested cause calls.
  return std::visit(
      platform::Overloaded{
          [](const Session& e) { return e.error.cause(); },
          [](const Compaction& e) { return e.error.cause(); },
          [](const Env& e) { return e.error.cause(); },
          [](const auto&) -> const IoError* { return nullptr; },
      },
      value);
}

std::string ChannelError::to_string() const {
  // With two alternatives, whatever is not Full is Closed; a third one would be reported as closed
  // here and in debug_string.
  return std::holds_alternative<Full>(value) ? "channel full" : "channel closed";
}

std::string ChannelError::debug_string() const {
  return std::holds_alternative<Full>(value) ? "Full" : "Closed";
}

std::string ToolError::to_string() const {
  // Other reaches the original error's text through AnyError's virtual call, and no prefix is
  // added.
  return std::visit(
      platform::Overloaded{
          [](const InvalidArguments& e) { return "invalid arguments: " + e.message; },
          [](const Aborted&) { return std::string("tool aborted"); },
          [](const ExecutionFailed& e) { return "tool execution failed: " + e.message; },
          [](const Other& e) { return e.error.to_string(); },
      },
      value);
}

}  // namespace tessel_types
