/*
 * Checks the tool through which a model reads files of a skill, on real files in a temporary
 * directory. The fixture lays out one skill and a file beside it that must stay out of reach, and
 * its read helper runs the tool and gives back the text the model would see, refusals included.
 * The tests go from plain reads through bad arguments and paths to links, swaps during a read and
 * files that are not regular. After them come the size cap and the tool's own description. The
 * last test drives the tool through a built harness with a scripted model.
 */
#include "tessel_agent/skill_read_tool.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tessel_agent/skills.hpp"
#include "tessel_loop/run_events.hpp"
#include "tessel_loop/scripted_provider.hpp"
#include "tessel_runtime/builder.hpp"
#include "tessel_runtime_tools/tool_call.hpp"

namespace tessel_agent {
namespace {

namespace fs = std::filesystem;
using platform::json::Value;
using tessel_runtime_sandbox_os::write_file;
using tessel_runtime_tools::outcome_text;

// The name in the header is what skill_name must match. Reading the skill gives this text back
// whole, header included.
constexpr std::string_view kSkillText = "---\nname: guide\ndescription: A guide\n---\nRead references/guide.md\n";

class SkillReadToolTest : public tessel_runtime_tools::LocalToolTest {
 protected:
  // The files must exist before each test, since the tests add links or replace SKILL.md in this
  // layout.
  void SetUp() override {
    fs::create_directories(dir.path() / "guide" / "references");
    write_file(dir.path() / "guide" / "SKILL.md", kSkillText);
    write_file(dir.path() / "guide" / "references" / "guide.md", "the guide");
    // Lies next to the skill's directory, not in it. Its text is the sign that a read got out.
    write_file(dir.path() / "outside.md", "secret");
    auto parsed = parse_skill_file(dir.path() / "guide" / "SKILL.md", kSkillText);
    // A failed assertion here keeps the test body from running, so no test works with an empty
    // skill.
    ASSERT_TRUE(parsed.has_value());
    skill = *parsed;
  }

  // Makes a new tool for each call, so nothing carries over between reads except the files on
  // disk. An environment given as through replaces the fixture's own, and failures come back as
  // text, not as exceptions.
  std::string read(Value args, std::shared_ptr<const tessel_types::ExecutionEnv> through = nullptr) const {
    const SkillReadTool tool(std::make_shared<platform::Guarded<std::vector<tessel_types::Skill>>>(std::vector{skill}), through ? through : env);
    return outcome_text(call(tool, std::move(args)));
  }

  // Parsed once in SetUp. Tests that change SKILL.md later still use this record, as a session
  // would that loaded the skill earlier.
  tessel_types::Skill skill;
};

// Leaving the path out means SKILL.md. A leading "./" is fine, unlike "..".
TEST_F(SkillReadToolTest, ReadsTheWholeSkillFileOrAFileInsideTheSkill) {
  EXPECT_EQ(read({{"skill_name", "guide"}}), kSkillText);
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "references/guide.md"}}), "the guide");
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "./references/guide.md"}}), "the guide");
  // A path of another type counts as absent.
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", 7}}), kSkillText);
}

// A name of the wrong type and arguments that are no object get the same text as a missing name,
// and names compare with letter case.
TEST_F(SkillReadToolTest, RefusesWithTheTextsTheModelReads) {
  const std::string failed = "tool execution failed: ";
  EXPECT_EQ(read({{"path", "SKILL.md"}}), failed + "missing 'skill_name' parameter");
  EXPECT_EQ(read({{"skill_name", 3}}), failed + "missing 'skill_name' parameter");
  EXPECT_EQ(read(Value::array()), failed + "missing 'skill_name' parameter");
  EXPECT_EQ(read({{"skill_name", "Guide"}}), failed + "unknown skill: Guide");
  // This path would end inside the skill, but ".." is refused wherever it appears, before the path
  // is resolved.
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "references/../SKILL.md"}}),
            failed + "path traversal or absolute path not allowed");
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "../outside.md"}}),
            failed + "path traversal or absolute path not allowed");
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", (dir.path() / "outside.md").native()}}),
            failed + "path traversal or absolute path not allowed");
  // The path itself is allowed, so this fails only when it is resolved on disk, and the system's
  // error is passed on.
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "missing.md"}}),
            failed + "failed to canonicalize: No such file or directory (os error 2)");
}

TEST_F(SkillReadToolTest, RefusesALinkThatLeadsOutOfTheSkill) {
  fs::create_symlink(dir.path() / "outside.md", dir.path() / "guide" / "escape.md");
  // The name starts with "guide" like the skill's own directory. A check that compared paths as
  // plain text prefixes would take it for a part of the skill.
  fs::create_directory(dir.path() / "guide-sibling");
  write_file(dir.path() / "guide-sibling" / "x.md", "x");
  // Here the link is a directory in the middle of the path and the file at its end is an ordinary
  // one, so checking only the last piece would miss it.
  fs::create_directory_symlink(dir.path() / "guide-sibling", dir.path() / "guide" / "sibling");
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "escape.md"}}),
            "tool execution failed: resolved path escapes skill base_dir");
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "sibling/x.md"}}),
            "tool execution failed: resolved path escapes skill base_dir");
  // A link that stays inside is followed.
  fs::create_symlink(dir.path() / "guide" / "references" / "guide.md", dir.path() / "guide" / "inner.md");
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "inner.md"}}), "the guide");
}

// The skill's own file gets the containment of any other: swapped for a link out of the skill after
// loading, it is refused whether asked for by name or by leaving the path out.
TEST_F(SkillReadToolTest, ASkillFileSwappedForALinkOutIsRefused) {
  // The old file has to go first, because a link can't be created over an existing name. The skill
  // was parsed before this, so the tool still knows it by name.
  fs::remove(dir.path() / "guide" / "SKILL.md");
  fs::create_symlink(dir.path() / "outside.md", dir.path() / "guide" / "SKILL.md");
  EXPECT_EQ(read({{"skill_name", "guide"}}), "tool execution failed: resolved path escapes skill base_dir");
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "SKILL.md"}}),
            "tool execution failed: resolved path escapes skill base_dir");
}

// A path that a link is swapped in and out of while it is read: what is read is what was checked,
// so the text outside the skill never comes back, however the reads and swaps interleave.
TEST_F(SkillReadToolTest, ALinkSwappedInWhileReadingIsNeverFollowed) {
  const fs::path skill_dir = dir.path() / "guide";
  write_file(skill_dir / "inside.md", "inside");
  fs::create_symlink(dir.path() / "outside.md", skill_dir / "out-link");
  std::atomic<bool> done = false;
  std::atomic<int> swaps = 0;
  std::thread swapper([&] {
    while (!done) {
      // Each version is made under a spare name and then renamed over flip.md, which replaces it
      // in one step, so a reader finds either the file or the link and no gap. The two kinds must
      // alternate: POSIX rename does nothing when both names are links to the same file, which
      // would leave in-copy behind and make the next create_hard_link throw.
      fs::create_hard_link(skill_dir / "inside.md", skill_dir / "in-copy");
      fs::rename(skill_dir / "in-copy", skill_dir / "flip.md");
      fs::create_symlink(dir.path() / "outside.md", skill_dir / "out-copy");
      fs::rename(skill_dir / "out-copy", skill_dir / "flip.md");
      // Counted after both renames, so once it is above zero flip.md exists.
      ++swaps;
    }
  });
  // On a loaded machine the swapper may start late or lag: read until the swaps have begun, and on
  // past 2000 calls until the file inside has been seen too.
  while (swaps == 0) std::this_thread::yield();
  // A read that meets the link and is refused raises neither counter. Only the two file texts are
  // counted.
  int outside = 0;
  int inside = 0;
  // At least 2000 reads are made. The upper bound ends the test with a failure, not a hang, if the
  // file inside is not seen.
  for (int call = 0; call < 2000 || (inside == 0 && call < 200000); ++call) {
    const std::string text = read({{"skill_name", "guide"}, {"path", "flip.md"}});
    if (text == "secret") ++outside;
    if (text == "inside") ++inside;
  }
  // Must come before the join, since the swapper loops until it is set. No fatal assertion may
  // stand between starting the thread and joining it: returning early would destroy a joinable
  // thread, which ends the process.
  done = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GT(inside, 0) << "the file inside was never read: the swaps did not interleave";
}

// A NUL would cut the path the system reads ("guide.md\0x" would read guide.md); a FIFO or a device
// as the skill's file is refused without waiting on it or reading it.
TEST_F(SkillReadToolTest, RefusesANulAndFilesThatAreNotRegular) {
  // The length is given because a string built from the literal alone would stop at the NUL.
  // "references/guide.md" has 19 characters, and the NUL and the x make 21.
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", std::string("references/guide.md\0x", 21)}}),
            "tool execution failed: path contains a NUL character");
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a tool that
  // simply opened it would hang this test.
  ASSERT_EQ(::mkfifo((dir.path() / "guide" / "pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "pipe.md"}}),
            "tool execution failed: io error: not a regular file: " + (dir.path() / "guide" / "pipe.md").native());
  // mkfifo fails on a name that exists, so the regular file is removed first.
  fs::remove(dir.path() / "guide" / "SKILL.md");
  ASSERT_EQ(::mkfifo((dir.path() / "guide" / "SKILL.md").c_str(), 0600), 0);
  EXPECT_EQ(read({{"skill_name", "guide"}}),
            "tool execution failed: io error: not a regular file: " + (dir.path() / "guide" / "SKILL.md").native());
}

// An empty path is not the same as no path: it names the skill's directory and does not fall back
// to SKILL.md. Only a piece of the message is checked.
TEST_F(SkillReadToolTest, AnEmptyPathFailsInTheEnvironmentRead) {
  const std::string text = read({{"skill_name", "guide"}, {"path", ""}});
  EXPECT_TRUE(text.starts_with("tool execution failed: ")) << text;
  EXPECT_NE(text.find("directory"), std::string::npos) << text;
}

// The expected text is built from the environment's own error, so this checks that the tool passes
// it on unchanged behind its usual prefix.
TEST_F(SkillReadToolTest, AnEnvironmentWithoutFilesFailsWithItsOwnText) {
  EXPECT_EQ(read({{"skill_name", "guide"}}, std::make_shared<tessel_types::UnsupportedEnv>()),
            "tool execution failed: " + tessel_types::EnvError(tessel_types::EnvError::Other{"execution environment is not available"}).to_string());
}

// The cap counts bytes of the file, and the notice comes on top of it, so a cut result is longer
// than the cap. A file of exactly the cap is returned without a notice.
TEST_F(SkillReadToolTest, CutsLongFilesOnACharacterBoundary) {
  write_file(dir.path() / "guide" / "long.md", std::string(kSkillReadMaxBytes + 1, 'a'));
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "long.md"}}),
            std::string(kSkillReadMaxBytes, 'a') + "\n\n... (truncated, 1 bytes omitted)");
  write_file(dir.path() / "guide" / "exact.md", std::string(kSkillReadMaxBytes, 'a'));
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "exact.md"}}), std::string(kSkillReadMaxBytes, 'a'));
  // The three-byte character starting one byte before the cap is dropped whole.
  write_file(dir.path() / "guide" / "wide.md", std::string(kSkillReadMaxBytes - 1, 'a') + "\u20ac" + "b");
  // The file has cap - 1 + 3 + 1 bytes. Keeping part of the character would give broken UTF-8, so
  // the cut moves back to cap - 1, and its three bytes and the "b" make the 4 omitted.
  EXPECT_EQ(read({{"skill_name", "guide"}, {"path", "wide.md"}}),
            std::string(kSkillReadMaxBytes - 1, 'a') + "\n\n... (truncated, 4 bytes omitted)");
}

// Needs neither skills nor files, so an empty list and an environment without support are enough.
TEST(SkillReadTool, DescribesItselfAsABuiltInParallelTool) {
  const SkillReadTool tool(std::make_shared<platform::Guarded<std::vector<tessel_types::Skill>>>(),
                           std::make_shared<tessel_types::UnsupportedEnv>());
  EXPECT_EQ(tool.name(), "skill_read");
  EXPECT_EQ(tool.label(), "skill_read");
  EXPECT_EQ(tool.level(), tessel_types::ToolLevel::BuiltIn);
  EXPECT_EQ(tool.execution_mode(), tessel_types::ToolExecutionMode::Parallel);
  // Compared as whole text, so any change of wording, key order or required fields shows up here.
  // Only skill_name is required.
  EXPECT_EQ(tool.parameters_schema().dump(),
            R"({"properties":{"path":{"description":"Optional relative path within the skill directory. Omit to read the main SKILL.md file.","type":"string"},"skill_name":{"description":"Name of the skill to read from.","type":"string"}},"required":["skill_name"],"type":"object"})");
}


// Brings the fixture's skill into a harness the way a plugin does, by appending it to the list it
// is handed and leaving what is already there.
class OneSkill final : public Plugin {
 public:
  explicit OneSkill(tessel_types::Skill skill) : skill_(std::move(skill)) {}
  std::string_view name() const override { return "one-skill"; }
  void register_skills(std::vector<tessel_types::Skill>& skills) const override { skills.push_back(skill_); }

 private:
  tessel_types::Skill skill_;
};

// The model reads a skill through the tool the builder added, in a real run.
TEST_F(SkillReadToolTest, AModelReadsASkillThroughABuiltHarness) {
  using namespace tessel_loop::testing;
  const auto provider = std::make_shared<ScriptedProvider>();
  // The scripted replies are used in order: the first asks for the tool, and the second ends the
  // run after the tool's result has gone back.
  provider->push(tool_reply({Call{"call-1", "skill_read", {{"skill_name", "guide"}, {"path", "references/guide.md"}}}}));
  provider->push(text_reply("done"));
  // No tool is added by hand, so the one found in the first request below must come from the
  // builder, which got the skill from the plugin.
  auto harness = tessel_runtime::HarnessBuilder("m").provider("m", provider).install(OneSkill(skill)).build(env);
  ASSERT_TRUE(harness.has_value()) << harness.error().to_string();
  ASSERT_TRUE((*harness)->prompt("read the guide").has_value());
  auto context = (*harness)->build_context();
  ASSERT_TRUE(context.has_value());
  std::vector<std::string> messages;
  for (const auto& message : context->messages) messages.push_back(text_of(message));
  // The first assistant message holds only the tool call and therefore shows no text. The result
  // after it is the file's content.
  EXPECT_EQ(joined(messages), "user:read the guide assistant: result:the guide assistant:done");
  ASSERT_EQ(provider->requests().at(0).tools.size(), 1u);
  EXPECT_EQ(provider->requests().at(0).tools.at(0).name, "skill_read");
}

}  // namespace
}  // namespace tessel_agent
