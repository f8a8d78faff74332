// The workflow definition's JSON form: the two step forms, edge conditions, the reader's texts and
// a whole definition written and read back.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"
#include "tessel_runtime/workflow/model.hpp"

namespace tessel_runtime::workflow {
namespace {

namespace json = platform::json;

// Feeds JSON text to the workflow reader and checks either the form written back or the exact
// failure text. Steps go through a minimal workflow wrapped around them and are compared without
// positions, while whole documents are compared with line and column. Further tests cover the
// nesting limit, conditions read from an already parsed value, and a large definition that is
// read, written and read again. The two texts here are shared by the tables because a step or
// condition that fits none of its forms gives one general message, whatever the detail that was
// wrong.
constexpr std::string_view kStepMismatch = "data did not match any variant of untagged enum StepCompat";
constexpr std::string_view kConditionMismatch = "data did not match any variant of untagged enum EdgeCondition";

struct StepCase {
  std::string name;
  std::string step;
  std::string outcome;  // the step as written back, or the failure without its position
};

// A step read inside a workflow, the only way steps are read.
std::string step_outcome(const std::string& step) {
  // The step text is spliced in unescaped, so a case can hold any JSON value, even one that is not
  // an object. The entry step "a" need not match: reading does not check it.
  auto read = read_workflow(R"({"steps":[)" + step + R"(],"edges":[],"entry_step":"a"})");
  // description() leaves out the position, which would otherwise depend on the wrapper text around
  // the step.
  if (!read) return std::string(read.error().description());
  return json::to_text(read->steps.at(0));
}

void PrintTo(const StepCase& c, std::ostream* out) { *out << c.step; }

class StepReading : public testing::TestWithParam<StepCase> {};

TEST_P(StepReading, GivesTheTaggedFormOrOneMessage) { EXPECT_EQ(step_outcome(GetParam().step), GetParam().outcome); }

// A step without "kind" is the legacy form, which refuses keys it does not know: "structured",
// "policy" or "executor_name" make it fit nothing. With "kind", unknown keys are dropped instead.
// The kind may also be an index, 0 for llm and 1 for executor. Null means absent for optional
// fields but is refused for allowed_tools, and an explicit false or an empty policy is kept when
// written. max_attempts stops at 4294967295, the largest 32-bit value. A timeout of 1e3 is refused
// although its value is whole, because the reader wants an integer literal.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepReading,
    testing::Values(
        StepCase{"LegacyBecomesTagged", R"({"id":"a","name":"A","prompt":"p"})",
                 R"({"kind":"llm","id":"a","name":"A","prompt":"p","allowed_tools":[]})"},
        StepCase{"LegacyWithTools", R"({"allowed_tools":["read"],"prompt":"p","name":"A","id":"a"})",
                 R"({"kind":"llm","id":"a","name":"A","prompt":"p","allowed_tools":["read"]})"},
        StepCase{"LegacyWithStructured", R"({"id":"a","name":"A","prompt":"p","structured":true})",
                 std::string(kStepMismatch)},
        StepCase{"LegacyWithPolicy", R"({"id":"a","name":"A","prompt":"p","policy":{}})", std::string(kStepMismatch)},
        StepCase{"LegacyWithExecutorName", R"({"id":"a","name":"A","prompt":"p","executor_name":"x"})",
                 std::string(kStepMismatch)},
        StepCase{"LegacyPositional", R"(["a","A","p"])",
                 R"({"kind":"llm","id":"a","name":"A","prompt":"p","allowed_tools":[]})"},
        StepCase{"TaggedDropsKeysItDoesNotName", R"({"id":"a","kind":"llm","name":"A","prompt":"p","executor_name":"x"})",
                 R"({"kind":"llm","id":"a","name":"A","prompt":"p","allowed_tools":[]})"},
        StepCase{"TaggedPositional", R"(["llm","a","A","p",[],false,{"max_attempts":2}])",
                 R"({"kind":"llm","id":"a","name":"A","prompt":"p","allowed_tools":[],"structured":false,"policy":{"max_attempts":2}})"},
        StepCase{"KindZeroIsLlm", R"({"kind":0,"id":"a","name":"A","prompt":"p","structured":true})",
                 R"({"kind":"llm","id":"a","name":"A","prompt":"p","allowed_tools":[],"structured":true})"},
        StepCase{"KindOneIsExecutor", R"({"kind":1,"id":"a","name":"A","executor_name":"shell"})",
                 R"({"kind":"executor","id":"a","name":"A","executor_name":"shell"})"},
        StepCase{"KindTwo", R"({"kind":2,"id":"a","name":"A","prompt":"p"})", std::string(kStepMismatch)},
        StepCase{"UnknownKind", R"({"kind":"tool","id":"a","name":"A","prompt":"p"})", std::string(kStepMismatch)},
        StepCase{"ExecutorWithoutItsName", R"({"kind":"executor","id":"a","name":"A"})", std::string(kStepMismatch)},
        StepCase{"RepeatedKey", R"({"kind":"llm","id":"a","id":"b","name":"A","prompt":"p"})", std::string(kStepMismatch)},
        StepCase{"EmptyPolicyKept", R"({"kind":"llm","id":"a","name":"A","prompt":"p","policy":{}})",
                 R"({"kind":"llm","id":"a","name":"A","prompt":"p","allowed_tools":[],"policy":{}})"},
        StepCase{"NullsAreAbsent", R"({"kind":"executor","id":"a","name":"A","executor_name":"x","config":null,"policy":null})",
                 R"({"kind":"executor","id":"a","name":"A","executor_name":"x"})"},
        StepCase{"NullStructuredIsAbsent", R"({"kind":"llm","id":"a","name":"A","prompt":"p","structured":null})",
                 R"({"kind":"llm","id":"a","name":"A","prompt":"p","allowed_tools":[]})"},
        StepCase{"NullToolList", R"({"kind":"llm","id":"a","name":"A","prompt":"p","allowed_tools":null})",
                 std::string(kStepMismatch)},
        StepCase{"LargestAttempts", R"({"kind":"llm","id":"a","name":"A","prompt":"p","policy":{"max_attempts":4294967295}})",
                 R"({"kind":"llm","id":"a","name":"A","prompt":"p","allowed_tools":[],"policy":{"max_attempts":4294967295}})"},
        StepCase{"AttemptsPast32Bits", R"({"kind":"llm","id":"a","name":"A","prompt":"p","policy":{"max_attempts":4294967296}})",
                 std::string(kStepMismatch)},
        StepCase{"FractionalTimeout", R"({"id":"a","kind":"llm","name":"A","prompt":"p","policy":{"timeout_ms":1.5}})",
                 std::string(kStepMismatch)},
        StepCase{"NegativeTimeout", R"({"id":"a","kind":"llm","name":"A","prompt":"p","policy":{"timeout_ms":-1}})",
                 std::string(kStepMismatch)},
        StepCase{"ExponentTimeout", R"({"id":"a","kind":"llm","name":"A","prompt":"p","policy":{"timeout_ms":1e3}})",
                 std::string(kStepMismatch)},
        StepCase{"ZeroTimeoutAndFullPolicy",
                 R"({"kind":"executor","id":"a","name":"A","executor_name":"x","policy":{"cache":{"ttl_secs":null,"key_pointer":"/k"},"retry_backoff_ms":0,"timeout_ms":0}})",
                 R"({"kind":"executor","id":"a","name":"A","executor_name":"x","policy":{"timeout_ms":0,"retry_backoff_ms":0,"cache":{"key_pointer":"/k"}}})"},
        StepCase{"CacheWithoutKey", R"({"kind":"executor","id":"a","name":"A","executor_name":"x","policy":{"cache":{}}})",
                 std::string(kStepMismatch)},
        StepCase{"NotAnObject", R"("a")", std::string(kStepMismatch)}),
    [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

struct DocumentCase {
  std::string name;
  std::string text;
  std::string outcome;  // "read", or the whole failure text with its position
};

void PrintTo(const DocumentCase& c, std::ostream* out) { *out << c.text; }

class DocumentReading : public testing::TestWithParam<DocumentCase> {};

// message() is compared here rather than description(), so a change in where the reader stops is a
// failure too.
TEST_P(DocumentReading, ReadsOrFailsWithItsPosition) {
  auto read = read_workflow(GetParam().text);
  EXPECT_EQ(read ? std::string("read") : read.error().message(), GetParam().outcome);
}

// Columns count from 1 and mark where the reader noticed the problem. A missing field is reported
// at the closing brace, so "{}" gives column 2; a repeated key is reported at the end of its
// second occurrence, column 30 for "edges". A condition that fits no form is reported at the end
// of its value: it starts at column 55, so 5 gives 55 and [] gives 56. Broken JSON inside a step
// keeps its own syntax message instead of the general mismatch text. Records may also be arrays of
// their fields in order.
INSTANTIATE_TEST_SUITE_P(
    Workflows, DocumentReading,
    testing::Values(
        DocumentCase{"Empty", "{}", "missing field `steps` at line 1 column 2"},
        DocumentCase{"NoEdges", R"({"steps":[],"entry_step":"a"})", "missing field `edges` at line 1 column 29"},
        DocumentCase{"ExtraKeyIgnored", R"({"steps":[],"edges":[],"entry_step":"a","x":[{}]})", "read"},
        DocumentCase{"RepeatedKey", R"({"steps":[],"edges":[],"edges":[],"entry_step":"a"})",
                     "duplicate field `edges` at line 1 column 30"},
        DocumentCase{"ShortWorkflowArray", R"([[],[]])", "invalid length 2, expected struct Workflow with 3 elements at line 1 column 7"},
        DocumentCase{"WorkflowArray", R"([[],[["a","b"],["a","b",null],["a","b","go"]],"a"])", "read"},
        DocumentCase{"ShortEdgeArray", R"([[],[["a"]],"a"])", "invalid length 1, expected struct Edge with 3 elements at line 1 column 10"},
        DocumentCase{"EdgeNotARecord", R"({"steps":[],"edges":[5],"entry_step":"a"})",
                     "invalid type: integer `5`, expected struct Edge at line 1 column 22"},
        DocumentCase{"EdgeWithoutTo", R"({"steps":[],"edges":[{"from":"a"}],"entry_step":"a"})",
                     "missing field `to` at line 1 column 33"},
        DocumentCase{"NotARecord", "true", "invalid type: boolean `true`, expected struct Workflow at line 1 column 4"},
        DocumentCase{"EntryStepNotAString", R"({"steps":[],"edges":[],"entry_step":1})",
                     "invalid type: integer `1`, expected a string at line 1 column 37"},
        DocumentCase{"TrailingCharacters", R"({"steps":[],"edges":[],"entry_step":"a"} x)",
                     "trailing characters at line 1 column 42"},
        DocumentCase{"ConditionNumber", R"({"steps":[],"edges":[{"from":"a","to":"b","condition":5}],"entry_step":"a"})",
                     std::string(kConditionMismatch) + " at line 1 column 55"},
        DocumentCase{"ConditionEmptyArray", R"({"steps":[],"edges":[{"from":"a","to":"b","condition":[]}],"entry_step":"a"})",
                     std::string(kConditionMismatch) + " at line 1 column 56"},
        DocumentCase{"ConditionWithoutOp", R"({"steps":[],"edges":[{"from":"a","to":"b","condition":{"x":1}}],"entry_step":"a"})",
                     std::string(kConditionMismatch) + " at line 1 column 61"},
        DocumentCase{"ConditionRepeatedOp",
                     R"({"steps":[],"edges":[{"from":"a","to":"b","condition":{"op":"exists","op":"exists","pointer":""}}],"entry_step":"a"})",
                     std::string(kConditionMismatch) + " at line 1 column 96"},
        DocumentCase{"MalformedStepText", R"({"steps":[{"id":"a",}],"edges":[],"entry_step":"a"})",
                     "trailing comma at line 1 column 21"},
        DocumentCase{"InvalidUtf8", "{\"steps\":[],\"edges\":[],\"entry_step\":\"\xff\"}",
                     "invalid unicode code point at line 1 column 38"}),
    [](const testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

// A definition whose only step carries `levels` nested arrays in its config: the workflow object,
// the steps list and the step add three levels.
std::string nested_to(int levels) {
  // For 127 levels this gives 124 arrays. `levels` must be at least 4: with 3 no value would
  // follow "config", and below that the cast turns a negative number into a huge count.
  const auto arrays = static_cast<std::size_t>(levels - 3);
  return R"({"steps":[{"kind":"executor","id":"a","name":"A","executor_name":"x","config":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + R"(}],"edges":[],"entry_step":"a"})";
}

TEST(Workflows, AreReadAtMost127LevelsDeep) {
  auto deepest = read_workflow(nested_to(127));
  ASSERT_TRUE(deepest) << deepest.error().message();
  // The text can be compared directly because nested_to already uses the writer's key order and
  // spacing.
  EXPECT_EQ(write_workflow(*deepest), nested_to(127));
  // One array more makes 128 levels, and the reader gives up with its own message, not with the
  // step mismatch text.
  EXPECT_EQ(read_workflow(nested_to(128)).error().description(), "recursion limit exceeded");
}

TEST(EdgeConditions, FromAValueAreLabelsOrExpressions) {
  // An empty label is accepted by the reader. Refusing it is left to validate_workflow, which
  // reports an empty condition label.
  EXPECT_EQ(read_edge_condition(json::Value(""))->value, (EdgeCondition{EdgeCondition::Label{""}}.value));
  // The operator may be given by index, here 2 for "eq", and is written back by name.
  auto expr = read_edge_condition(*json::parse(R"({"op":2,"pointer":"/a","value":1})"));
  ASSERT_TRUE(expr) << expr.error().message();
  EXPECT_EQ(json::to_text(*expr), R"({"op":"eq","pointer":"/a","value":1})");
  // The last text has a known operator and the right keys, but "gt" takes a number and the string
  // "1" is not converted.
  for (const char* refused : {"5", "[]", R"({"x":1})", "null", R"({"op":"gt","pointer":"/a","value":"1"})"}) {
    // A value that is already parsed has no line or column, so even the full message is just the
    // mismatch text.
    EXPECT_EQ(read_edge_condition(*json::parse(refused)).error().message(), kConditionMismatch) << refused;
  }
}

TEST(Workflows, SurviveWritingAndReading) {
  // The text is deliberately not in the written form: the first step is a legacy one, the config
  // keys are unsorted, and the nested expressions use the array form. A comparison with the input
  // would therefore fail, which is why the checks below look for fragments and compare a second
  // pass.
  const std::string text =
      R"({"steps":[)"
      R"({"id":"plan","name":"Plan","prompt":"make a plan","allowed_tools":["read","spawn_agent"]},)"
      R"({"kind":"executor","id":"fetch","name":"Fetch","executor_name":"http","config":{"url":"u","b":[1,2.5,{"z":null,"a":true}]},)"
      R"("policy":{"timeout_ms":1000,"max_attempts":3,"retry_backoff_ms":0,"cache":{"key_pointer":"/k","ttl_secs":60}}},)"
      R"({"kind":"llm","id":"check","name":"Check","prompt":"p","allowed_tools":[],"structured":true,"policy":{}}],)"
      R"("edges":[{"from":"plan","to":"fetch"},{"from":"fetch","to":"check","condition":"looks good"},)"
      R"({"from":"check","to":"plan","condition":{"op":"all","exprs":[["exists","/a"],["missing","/b"],["eq","/c",1],)"
      R"(["ne","/d",{"y":1,"x":[]}],["gt","/e",1],["gte","/e",1.5],["lt","/f",-2],["lte","/f",0],)"
      R"(["any",[]],["not",["not",["eq","",null]]]]}}],"entry_step":"plan"})";
  auto read = read_workflow(text);
  ASSERT_TRUE(read) << read.error().message();
  const std::string written = write_workflow(*read);
  // Object keys come out sorted at both levels, "b" before "url" and "a" before "z", while the
  // array keeps its order.
  EXPECT_NE(written.find(R"("config":{"b":[1,2.5,{"a":true,"z":null}],"url":"u"})"), std::string::npos) << written;
  // The legacy step gains its "kind" when written, so the old form does not survive a rewrite.
  EXPECT_NE(written.find(R"({"kind":"llm","id":"plan","name":"Plan","prompt":"make a plan","allowed_tools":["read","spawn_agent"]})"),
            std::string::npos)
      << written;
  // The bound was read from the integer 1 but is written as 1.0, since ordering comparisons hold a
  // floating-point number.
  EXPECT_NE(written.find(R"({"op":"gt","pointer":"/e","value":1.0})"), std::string::npos) << written;
  auto again = read_workflow(written);
  ASSERT_TRUE(again) << again.error().message();
  // Equality of the two models shows that nothing was lost in writing; equality of the two texts
  // below shows that the written form is stable, so saving a loaded definition again does not
  // change it.
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(write_workflow(*again), written);

  Workflow copy = *read;
  // Changes the first element of "b" in the copy from 1 to 2. If copies shared their config, the
  // original would change with it and the two would still be equal.
  std::get<Step::Executor>(copy.steps[1].value).config->at("b")[0] = 2;
  EXPECT_NE(copy, *read);
  // id(), name() and policy() work without knowing which kind of step is held: steps[1] is an
  // executor and steps[0] is an llm step.
  EXPECT_EQ(read->steps[1].id(), "fetch");
  EXPECT_EQ(read->steps[1].policy()->max_attempts, 3u);
  EXPECT_EQ(read->steps[0].name(), "Plan");
}

}  // namespace
}  // namespace tessel_runtime::workflow
