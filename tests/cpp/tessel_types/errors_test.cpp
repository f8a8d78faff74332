/*
 * Pins the two written forms of the error types, the text for users and the debug form, and checks
 * how errors nest. A table renders one error per row into plain strings, and a parameterized test
 * compares them with the expected strings. Separate tests cover tool errors, the search for an
 * underlying I/O error, and the conversion of a lower-layer error into a higher one. Changing any
 * wording in the table breaks a test, so both forms act as a contract.
 */
#include "tessel_types/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <string>
#include <vector>

namespace tessel_types {
namespace {

// Dereferenced without a check, so the literal must remain a valid id.
const EntryId kId = *EntryId::from_str("01890a5d-ac96-774b-bcce-b302099a8057");
// Spelled out instead of taken from kId.to_string(), so that the expected strings do not depend on
// the code under test.
const std::string kIdText = "01890a5d-ac96-774b-bcce-b302099a8057";

// Holds strings already rendered from an error rather than the error itself, which lets rows for
// unrelated error types share one list.
struct ErrorCase {
  std::string label;
  std::string text;
  std::string debug;
  std::string expected_text;
  std::string expected_debug;
};

// Renders both forms at once and keeps no reference to the error, so callers can pass a temporary.
// Any type with to_string() and debug_string() fits.
template <typename E>
ErrorCase row(std::string label, const E& error, std::string expected_text, std::string expected_debug) {
  return {std::move(label), error.to_string(), error.debug_string(), std::move(expected_text),
          std::move(expected_debug)};
}

// Wrapping shows up in only one of the two forms. A session error inside a compaction error inside
// a harness error reads "not a leaf: ..." as text, with no trace of the outer layers, while its
// debug form spells out the path as Compaction(Session(NotALeaf(...))). A new wrapper needs a row
// that checks both.
std::vector<ErrorCase> cases() {
  // The expected strings for this error contain the system's message and the number 2, so they
  // rely on a platform where ENOENT has that value and wording.
  const IoError enoent = IoError::from_errno(ENOENT);
  // A few rows cover special rendering. The text of Internal keeps its quotes and newline raw,
  // while the debug form escapes them. The invalid byte 0xff in a path comes out as the three
  // bytes EF BF BD, the UTF-8 replacement character, in both forms. NoValidBoundary drops the
  // colon and the parentheses when it has no reason. UnworkableSettings shows its reason with no
  // prefix. An I/O error made from a message alone has no code in its debug form.
  return {
      row("NotIdle", HarnessError(HarnessError::NotIdle{HarnessPhase::Turning}),
          "harness is not idle (current phase: Turning)", "NotIdle(Turning)"),
      row("SkillNotFound", HarnessError(HarnessError::SkillNotFound{"pdf"}), "skill not found: pdf",
          "SkillNotFound(\"pdf\")"),
      row("HarnessAgent", HarnessError(AgentError(AgentError::Aborted{})), "aborted", "Agent(Aborted)"),
      row("HarnessSession", HarnessError(SessionError(SessionError::ConcurrentModification{})),
          "concurrent modification", "Session(ConcurrentModification)"),
      row("HarnessCompactionSession",
          HarnessError(CompactionError(SessionError(SessionError::NotALeaf{kId}))), "not a leaf: " + kIdText,
          "Compaction(Session(NotALeaf(EntryId(" + kIdText + "))))"),
      row("HarnessEnv", HarnessError(EnvError(EnvError::Aborted{})), "operation aborted", "Env(Aborted)"),
      row("HarnessTemplate", HarnessError(TemplateError(TemplateError::MissingArg{2})),
          "missing required argument at position 2", "Template(MissingArg(2))"),

      row("Provider", AgentError(AgentError::Provider{"overloaded"}), "llm provider error: overloaded",
          "Provider(\"overloaded\")"),
      row("Tool", AgentError(AgentError::Tool{"read", "boom"}), "tool error: read: boom",
          "Tool { tool_name: \"read\", message: \"boom\" }"),
      row("AgentAborted", AgentError(AgentError::Aborted{}), "aborted", "Aborted"),
      row("AgentNotIdle", AgentError(AgentError::NotIdle{}), "agent is not idle", "NotIdle"),
      row("Internal", AgentError(AgentError::Internal{"say \"hi\"\n"}), "internal: say \"hi\"\n",
          "Internal(\"say \\\"hi\\\"\\n\")"),
      row("ResourceLimitExceeded", AgentError(AgentError::ResourceLimitExceeded{"too many"}),
          "resource limit exceeded: too many", "ResourceLimitExceeded(\"too many\")"),

      row("EnvNotFound", EnvError(EnvError::NotFound{"/tmp/a b"}), "path not found: /tmp/a b",
          "NotFound(\"/tmp/a b\")"),
      row("PermissionDenied", EnvError(EnvError::PermissionDenied{"/root"}), "permission denied: /root",
          "PermissionDenied(\"/root\")"),
      row("AlreadyExists", EnvError(EnvError::AlreadyExists{"x"}), "path already exists: x", "AlreadyExists(\"x\")"),
      row("NotADirectory", EnvError(EnvError::NotADirectory{"f"}), "not a directory: f", "NotADirectory(\"f\")"),
      row("IsADirectory", EnvError(EnvError::IsADirectory{"d"}), "is a directory: d", "IsADirectory(\"d\")"),
      row("EnvAborted", EnvError(EnvError::Aborted{}), "operation aborted", "Aborted"),
      row("InvalidUtf8", EnvError(EnvError::InvalidUtf8{"bad\xff.txt"}), "invalid utf-8 in bad\xEF\xBF\xBD.txt",
          "InvalidUtf8(\"bad\xEF\xBF\xBD.txt\")"),
      row("ShellFailed", EnvError(EnvError::ShellFailed{-1, "partial", "timeout"}), "shell command failed: exit -1",
          "ShellFailed { exit_code: -1, stdout: \"partial\", stderr: \"timeout\" }"),
      row("EnvIo", EnvError(EnvError::Io{enoent}), "io error: No such file or directory (os error 2)",
          "Io(IoError { code: 2, message: \"No such file or directory\" })"),
      row("EnvOther", EnvError(EnvError::Other{"execution environment is not available"}),
          "other: execution environment is not available", "Other(\"execution environment is not available\")"),

      row("EntryNotFound", SessionError(SessionError::EntryNotFound{kId}), "entry not found: " + kIdText,
          "EntryNotFound(EntryId(" + kIdText + "))"),
      row("SessionNotFound", SessionError(SessionError::SessionNotFound{"s1"}), "session not found: s1",
          "SessionNotFound(\"s1\")"),
      row("SessionAlreadyExists", SessionError(SessionError::SessionAlreadyExists{"s1"}),
          "session already exists: s1", "SessionAlreadyExists(\"s1\")"),
      row("NotALeaf", SessionError(SessionError::NotALeaf{kId}), "not a leaf: " + kIdText,
          "NotALeaf(EntryId(" + kIdText + "))"),
      row("InvalidParent", SessionError(SessionError::InvalidParent{kId}), "invalid parent: " + kIdText,
          "InvalidParent(EntryId(" + kIdText + "))"),
      row("SessionIo", SessionError(SessionError::Io{IoError::with_message("disk gone")}), "storage io: disk gone",
          "Io(IoError { message: \"disk gone\" })"),
      row("Serialization", SessionError(SessionError::Serialization{"eof"}), "serialization: eof",
          "Serialization(\"eof\")"),
      row("ConcurrentModification", SessionError(SessionError::ConcurrentModification{}), "concurrent modification",
          "ConcurrentModification"),

      row("InsufficientTokens", CompactionError(CompactionError::InsufficientTokens{}),
          "not enough tokens to compact", "InsufficientTokens"),
      row("NoValidBoundary", CompactionError(CompactionError::NoValidBoundary{}),
          "no valid cut boundary found in compaction path", "NoValidBoundary"),
      row("NoValidBoundaryWithReason", CompactionError(CompactionError::NoValidBoundary{"window"}),
          "no valid cut boundary found in compaction path: window", "NoValidBoundary(\"window\")"),
      row("UnworkableSettings", CompactionError(CompactionError::UnworkableSettings{"keep"}), "keep", "UnworkableSettings(\"keep\")"),
      row("Skipped", CompactionError(CompactionError::Skipped{}), "compaction skipped by before_compact hook",
          "Skipped"),
      row("SummaryFailed", CompactionError(CompactionError::SummaryFailed{"401"}), "summary model call failed: 401",
          "SummaryFailed(\"401\")"),
      row("InvalidFirstKeptEntry", CompactionError(CompactionError::InvalidFirstKeptEntry{kId}),
          "first_kept_entry " + kIdText + " not found in compaction path",
          "InvalidFirstKeptEntry(EntryId(" + kIdText + "))"),
      row("CompactionAgent", CompactionError(AgentError(AgentError::Internal{"x"})), "internal: x",
          "Agent(Internal(\"x\"))"),

      row("TemplateNotFound", TemplateError(TemplateError::NotFound{"review"}), "template not found: review",
          "NotFound(\"review\")"),
      row("InvalidSyntax", TemplateError(TemplateError::InvalidSyntax{"unclosed quote"}),
          "invalid argument syntax: unclosed quote", "InvalidSyntax(\"unclosed quote\")"),

      row("Full", ChannelError(ChannelError::Full{}), "channel full", "Full"),
      row("Closed", ChannelError(ChannelError::Closed{}), "channel closed", "Closed"),
  };
}

class ErrorFormTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorFormTest, ShowsFixedTextAndDebugForm) {
  const auto& c = GetParam();
  EXPECT_EQ(c.text, c.expected_text);
  EXPECT_EQ(c.debug, c.expected_debug);
  // Must be fatal, because back() on an empty string is undefined.
  ASSERT_FALSE(c.text.empty());
  EXPECT_NE(c.text.back(), '.');
}

// Labels become test names and must be unique across the whole table, which is why variants that
// several error types share, such as Aborted, carry a prefix.
INSTANTIATE_TEST_SUITE_P(EveryVariant, ErrorFormTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

// ToolError::Other can hold an error of another type. Its text is that of the inner error with
// nothing added, and get_if gives the inner error back when asked for its type, or null when asked
// for a different one.
TEST(ToolErrorText, ShowsItsVariantsAndWrappedErrorsUnchanged) {
  EXPECT_EQ(ToolError(ToolError::InvalidArguments{"missing string field 'text'"}).to_string(),
            "invalid arguments: missing string field 'text'");
  EXPECT_EQ(ToolError(ToolError::Aborted{}).to_string(), "tool aborted");
  EXPECT_EQ(ToolError(ToolError::ExecutionFailed{"exit 3"}).to_string(), "tool execution failed: exit 3");
  const ToolError wrapped(ToolError::Other{EnvError(EnvError::NotFound{"/x/y"})});
  EXPECT_EQ(wrapped.to_string(), "path not found: /x/y");
  // std::get throws if the variant holds another alternative, so this line also checks that the
  // error was stored as Other.
  const auto& other = std::get<ToolError::Other>(wrapped.value);
  ASSERT_NE(other.error.get_if<EnvError>(), nullptr);
  EXPECT_EQ(other.error.get_if<AgentError>(), nullptr);
}

// cause() looks through the wrappers for an I/O error and returns null when there is none. Being
// wrapped is not enough: an aborted agent error inside a harness error has no cause, and neither
// has a path error that carries no I/O error.
TEST(ErrorCause, OnlyWrappedIoErrorsAreReported) {
  const IoError io = IoError::from_errno(EACCES);
  const HarnessError env_io(EnvError(EnvError::Io{io}));
  ASSERT_NE(env_io.cause(), nullptr);
  EXPECT_EQ(env_io.cause()->code, io.code);
  EXPECT_EQ(HarnessError(AgentError(AgentError::Aborted{})).cause(), nullptr);
  EXPECT_EQ(HarnessError(HarnessError::NotIdle{HarnessPhase::Idle}).cause(), nullptr);
  // The I/O error lies three levels down here, under session, compaction and harness, so each
  // layer has to pass the request on.
  const HarnessError nested(CompactionError(SessionError(SessionError::Io{io})));
  ASSERT_NE(nested.cause(), nullptr);
  EXPECT_EQ(nested.cause()->to_string(), io.to_string());
  EXPECT_EQ(EnvError(EnvError::NotFound{"x"}).cause(), nullptr);
  EXPECT_EQ(CompactionError(AgentError(AgentError::Aborted{})).cause(), nullptr);
}

// The lambda returns a session error where a harness error is declared. This compiles only while
// HarnessError converts implicitly from SessionError; an explicit constructor would break such
// returns. The result must hold the Session alternative and keep the original text.
TEST(ErrorConversion, LowerLayerErrorsPassUpUnchanged) {
  auto fail = []() -> std::expected<int, HarnessError> {
    return std::unexpected(SessionError(SessionError::SessionNotFound{"s"}));
  };
  const auto result = fail();
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<HarnessError::Session>(result.error().value));
  EXPECT_EQ(result.error().to_string(), "session not found: s");
}

}  // namespace
}  // namespace tessel_types
