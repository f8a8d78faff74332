/*
 * Checks how a skill's text is split into frontmatter fields and a body, and how a path plus that
 * text becomes a skill record or an error. One table feeds texts to parse_frontmatter and compares
 * both parts of the result. A second table feeds path and text to parse_skill_file and compares
 * the exact error message. The plain tests cover the filled record, the name taken from the
 * directory, and inputs that sit right at the length limits.
 */
#include "tessel_agent/skills.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessel_agent {
namespace {

// The label becomes the last part of the gtest name, so it must be unique in the table and free of
// spaces and punctuation.
struct FrontmatterCase {
  const char* label;
  std::string text;
  std::map<std::string, std::string> fields;
  std::string body;
};

class FrontmatterTable : public testing::TestWithParam<FrontmatterCase> {};

TEST_P(FrontmatterTable, ReadsFieldsAndBody) {
  const Frontmatter parsed = parse_frontmatter(GetParam().text);
  EXPECT_EQ(parsed.fields, GetParam().fields);
  EXPECT_EQ(parsed.body, GetParam().body);
}

// When no complete block is found, the fields stay empty and the whole text comes back as the
// body, opening hyphens included. Two fences back to back count as no block, while one blank line
// between them makes an empty block that is removed. A line of four hyphens does not close a
// block, so "x: 1" after it is still read as a field. One matching pair of quotes comes off a
// value: ""q"" becomes "q", and a lone or mixed quote stays.
INSTANTIATE_TEST_SUITE_P(
    Frontmatter, FrontmatterTable,
    testing::Values(
        FrontmatterCase{"Plain", "---\nname: a\n---\nbody", {{"name", "a"}}, "body"},
        FrontmatterCase{"WindowsLineEndings", "---\r\nname: a\r\n---\r\nbody\r\n", {{"name", "a"}}, "body\n"},
        FrontmatterCase{"LoneCarriageReturnStays", "---\nname: a\rb\n---\n", {{"name", "a\rb"}}, ""},
        FrontmatterCase{"NoOpeningLine", "name: a\n---\nbody", {}, "name: a\n---\nbody"},
        FrontmatterCase{"NoClosingLine", "---\nname: a\nbody", {}, "---\nname: a\nbody"},
        FrontmatterCase{"FencesBackToBack", "---\n---\nbody", {}, "---\n---\nbody"},
        FrontmatterCase{"HyphensAlone", "---", {}, "---"},
        FrontmatterCase{"FourthHyphenOpens", "----\nname: a\n---\n", {}, "----\nname: a\n---\n"},
        FrontmatterCase{"TrailingBlankOnOpening", "--- \nname: a\n---\n", {}, "--- \nname: a\n---\n"},
        FrontmatterCase{"ClosingWithMoreIsPassedOver", "---\nname: a\n----\nx: 1\n---\nbody",
                        {{"name", "a"}, {"x", "1"}}, "body"},
        FrontmatterCase{"ClosingAtEndOfText", "---\nname: a\n---", {{"name", "a"}}, ""},
        FrontmatterCase{"EmptyBlock", "---\n\n---\nbody", {}, "body"},
        FrontmatterCase{"LeadingLineFeedsOfBodyDropped", "---\nname: a\n---\n\n\n  body", {{"name", "a"}}, "  body"},
        FrontmatterCase{"KeysCaseBlindLastWins", "---\nName: a\nNAME: b\n---\n", {{"name", "b"}}, ""},
        FrontmatterCase{"QuotesStrippedOnce", "---\na: 'x'\nb: \"y\"\nc: \"z\nd: 'w\"\ne: \"\"q\"\"\n---\n",
                        {{"a", "x"}, {"b", "y"}, {"c", "\"z"}, {"d", "'w\""}, {"e", "\"q\""}}, ""},
        FrontmatterCase{"CommentsAndLinesWithoutColonSkipped", "---\n# name: x\n  #c: d\nplain line\n: empty key\n---\n",
                        {}, ""},
        FrontmatterCase{"SplitAtFirstColon", "---\ntime:  10:30  \n---\n", {{"time", "10:30"}}, ""}),
    [](const testing::TestParamInfo<FrontmatterCase>& info) { return std::string(info.param.label); });

// The quoted "true" switches the flag on because the quotes are removed before the value is
// compared. The unknown key "other" does not make the parse fail.
TEST(SkillFile, FillsTheRecordFromTheFrontmatter) {
  const auto skill = parse_skill_file("skills/pdf/SKILL.md",
                                      "---\nname: pdf-tools\ndescription: Reads PDFs\nlabel: PDF\n"
                                      "disable-model-invocation: \"true\"\nother: ignored\n---\nbody");
  // ASSERT ends the test here on failure, since the lines below dereference skill. The streamed
  // error() is evaluated only when the check fails.
  ASSERT_TRUE(skill.has_value()) << skill.error();
  EXPECT_EQ(skill->name, "pdf-tools");
  EXPECT_EQ(skill->description, "Reads PDFs");
  EXPECT_EQ(skill->label, "PDF");
  EXPECT_TRUE(skill->disable_model_invocation);
  EXPECT_EQ(skill->source, std::filesystem::path("skills/pdf/SKILL.md"));
  EXPECT_EQ(skill->base_dir, std::filesystem::path("skills/pdf"));
}

// An empty label counts as no label, and the flag is case-sensitive: "True" leaves it off.
TEST(SkillFile, TakesTheDirectoryNameWhenTheNameIsMissing) {
  const auto skill = parse_skill_file("/x/pdf-tools/SKILL.md", "---\ndescription: d\nlabel:\n"
                                                               "disable-model-invocation: True\n---\n");
  ASSERT_TRUE(skill.has_value()) << skill.error();
  EXPECT_EQ(skill->name, "pdf-tools");
  EXPECT_FALSE(skill->label.has_value());
  EXPECT_FALSE(skill->disable_model_invocation);
}

TEST(SkillFile, WithoutParentHasAnEmptyBaseDirAndNoDefaultName) {
  const auto skill = parse_skill_file("SKILL.md", "---\nname: a\ndescription: d\n---\n");
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->base_dir, std::filesystem::path());
  // With no directory in the path the fallback name is empty, so the name check refuses it and
  // quotes it as ''.
  EXPECT_EQ(parse_skill_file("SKILL.md", "---\ndescription: d\n---\n").error(),
            "invalid skill name '': must be lowercase letters/digits/hyphens, \u2264 64 chars");
}

struct SkillErrorCase {
  const char* label;
  std::string path;
  std::string text;
  std::string error;
};

class SkillErrorTable : public testing::TestWithParam<SkillErrorCase> {};

TEST_P(SkillErrorTable, RefusesWithItsText) {
  const auto skill = parse_skill_file(GetParam().path, GetParam().text);
  ASSERT_FALSE(skill.has_value());
  EXPECT_EQ(skill.error(), GetParam().error);
}

std::string name_error(std::string_view name) {
  return "invalid skill name '" + std::string(name) + "': must be lowercase letters/digits/hyphens, \u2264 64 chars";
}

// Leaves out the name key, so the skill's name has to come from the directory in the path.
std::string skill_text(std::string_view description) {
  return "---\ndescription: " + std::string(description) + "\n---\n";
}

// A name key that is present but empty does not fall back to the directory: "/s/ok/SKILL.md" is
// still refused with ''. A parent of ".." yields an empty name too. A description of '' loses its
// quotes and then gets the same error as a missing one. The lengths 65 and 1025 are each one above
// their limit.
INSTANTIATE_TEST_SUITE_P(
    SkillFile, SkillErrorTable,
    testing::Values(
        SkillErrorCase{"DirectoryNameNotValid", "/s/PDF Tools/SKILL.md", skill_text("d"), name_error("PDF Tools")},
        SkillErrorCase{"EmptyNameKey", "/s/ok/SKILL.md", "---\nname:\ndescription: d\n---\n", name_error("")},
        SkillErrorCase{"UnclosedQuoteKept", "/s/ok/SKILL.md", "---\nname: 'abc\ndescription: d\n---\n",
                       name_error("'abc")},
        SkillErrorCase{"NameTooLong", "/s/ok/SKILL.md", "---\nname: " + std::string(65, 'a') + "\ndescription: d\n---\n",
                       name_error(std::string(65, 'a'))},
        SkillErrorCase{"ParentIsDotDot", "/s/../SKILL.md", skill_text("d"), name_error("")},
        SkillErrorCase{"DescriptionMissing", "/s/ok/SKILL.md", "---\nname: ok\n---\n",
                       "skill 'description' is required and must not be empty"},
        SkillErrorCase{"DescriptionEmpty", "/s/ok/SKILL.md", "---\ndescription: ''\n---\n",
                       "skill 'description' is required and must not be empty"},
        SkillErrorCase{"DescriptionTooLong", "/s/ok/SKILL.md", skill_text(std::string(1025, 'x')),
                       "skill description exceeds 1024 chars (1025 chars)"}),
    [](const testing::TestParamInfo<SkillErrorCase>& info) { return std::string(info.param.label); });

TEST(SkillFile, AcceptsNamesAtTheLimitsAndCountsDescriptionsInCharacters) {
  std::string wide;
  // The letter takes two bytes in UTF-8, so 1024 of them are 2048 bytes. A limit counted in bytes
  // would refuse this text.
  for (int index = 0; index < 1024; ++index) wide += "\u00e9";
  EXPECT_TRUE(parse_skill_file("/s/ok/SKILL.md", skill_text(wide)).has_value());
  EXPECT_EQ(parse_skill_file("/s/ok/SKILL.md", skill_text(wide + "\u00e9")).error(),
            "skill description exceeds 1024 chars (1025 chars)");
  // Hyphens and digits need no letter beside them, and a hyphen may end the name; 64 is the
  // longest length accepted.
  for (const std::string& name : {std::string(64, 'a'), std::string("-"), std::string("123"), std::string("a-")}) {
    EXPECT_TRUE(parse_skill_file("/s/ok/SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n").has_value())
        << name;
  }
  // A "." is not an allowed name character, so the "." step in the path must not itself be taken
  // as the directory name.
  EXPECT_TRUE(parse_skill_file("/s/a/./SKILL.md", skill_text("d")).has_value());
}

}  // namespace
}  // namespace tessel_agent
