/*
 * Checks how each composite hook combines the answers of the hooks it holds. A scenario function
 * takes a script of names and answers and returns a callable that builds scripted hooks, wraps
 * them in one composite, asks it once and renders the result as text. Each scripted hook also
 * writes to a log owned by the running test. The table test compares both the rendered answer and
 * the log, so it pins down the combined value, the order of asking and the point where asking
 * stops.
 */
#include "tessel_loop/composite.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tessel_loop {
namespace {

using namespace tessel_types;
using Json = platform::json::Value;

// Every scripted hook writes its name here when it is asked, with what it saw where that matters.
using AskLog = std::vector<std::string>;

// Puts a space between entries, so {"a:1", "b:2"} gives "a:1 b:2" and a log nobody wrote to gives
// an empty string.
std::string joined(const AskLog& log) {
  std::string text;
  for (const auto& entry : log) text += (text.empty() ? "" : " ") + entry;
  return text;
}

UserMessage user_text(std::string text) { return UserMessage{{ContentBlock::Text{std::move(text)}}, {}}; }

// Works for messages built like user_text's: std::get throws if the message is not a user message,
// and at(0) throws if it has no content.
std::string first_text(const AgentMessage& message) {
  const auto& user = std::get<UserMessage>(message.value);
  return std::get<ContentBlock::Text>(user.content.at(0).value).text;
}

// A scripted hook: logs its name (with what it saw, where that matters) and gives its answer.
template <class Answer>
struct Script {
  Script(AskLog& log, std::string name, Answer answer) : log(log), name(std::move(name)), answer(std::move(answer)) {}
  // Returns a copy, so the hook gives the same answer however often it is asked. With name "a" and
  // seen "m#3" the log gets "a:m#3"; with nothing seen it gets just "a".
  Answer ask(const std::string& seen = "") {
    log.push_back(seen.empty() ? name : name + ":" + seen);
    return answer;
  }
  // A reference, so the log must outlive the hook. The test body declares the log before it calls
  // the scenario, which keeps this true.
  AskLog& log;
  std::string name;
  Answer answer;
};

// The inherited constructor takes log, name and answer, which is the signature scripted() needs to
// build any of these hooks through make_shared.
struct BeforeRunScript final : BeforeRunHook, Script<std::expected<BeforeRunResult, AgentError>> {
  using Script::Script;
  std::expected<BeforeRunResult, AgentError> before_run(const BeforeRunContext&) override { return ask(); }
};

// One object implements four hook interfaces, so the same pair of observers can be handed to any
// of the four composites. These hooks return nothing, so the stored bool is a filler that no
// override reads.
struct ObserverScript final : BeforeTurnHook, AfterTurnHook, BeforeProviderRequestHook, AfterProviderResponseHook,
                              Script<bool> {
  ObserverScript(AskLog& log, std::string name) : Script(log, std::move(name), true) {}
  void before_turn(const TurnSnapshot& snapshot, std::uint32_t index) override {
    ask(snapshot.model + "#" + std::to_string(index));
  }
  void after_turn(const AfterTurnContext& context) override { ask("#" + std::to_string(context.turn_index)); }
  // A request without a timeout would be logged as 0, so a scenario needs a nonzero timeout to
  // show that the options were passed on.
  void before_request(const StreamOptions& options) override {
    ask(std::to_string(options.timeout_ms.value_or(0)));
  }
  void after_response(const ProviderResponseInfo& info) override { ask(std::to_string(info.latency_ms)); }
};

// Logs the arguments it was handed, which shows whether a change made by an earlier hook reached
// this one.
struct BeforeToolCallScript final : BeforeToolCallHook, Script<BeforeToolCallDecision> {
  using Script::Script;
  BeforeToolCallDecision on_call(const BeforeToolCallContext& context) override { return ask(context.args.dump()); }
};

struct AfterToolCallScript final : AfterToolCallHook, Script<AfterToolCallDecision> {
  using Script::Script;
  // Reads the result through -> with no check, so the scenario must supply an outcome that holds a
  // result and not an error.
  AfterToolCallDecision on_complete(const AfterToolCallContext& context) override {
    return ask(context.result->details.dump());
  }
};

// Appends its name as a user message, or fails with its name when its answer is true.
struct TransformScript final : TransformContextHook, Script<bool> {
  using Script::Script;
  std::expected<AgentContext, AgentError> transform(AgentContext context) override {
    // The count is logged before the own message is added and also when the hook then fails. In a
    // chain that starts with one message, the hooks therefore log 1, 2, 3.
    if (ask(std::to_string(context.messages.size()))) return std::unexpected(AgentError::Internal{name + " failed"});
    context.messages.push_back(user_text(name));
    return context;
  }
};

struct ShouldStopScript final : ShouldStopHook, Script<bool> {
  using Script::Script;
  bool should_stop(const ShouldStopContext&) override { return ask(); }
};

struct PrepareScript final : PrepareNextTurnHook, Script<std::expected<NextTurnDirective, AgentError>> {
  using Script::Script;
  std::expected<NextTurnDirective, AgentError> prepare(const PrepareNextTurnContext&) override { return ask(); }
};

struct BeforeCompactScript final : BeforeCompactHook, Script<BeforeCompactDecision> {
  using Script::Script;
  BeforeCompactDecision before_compact(const BeforeCompactContext&) override { return ask(); }
};

// The hooks of a scenario, one scripted hook per (name, answer), in order.
template <class Scripted, class Hook, class Answer>
std::vector<std::shared_ptr<Hook>> scripted(AskLog& log, const std::vector<std::pair<std::string, Answer>>& script) {
  std::vector<std::shared_ptr<Hook>> hooks;
  // The order of the script becomes the order of the hooks. Name and answer are copied out of the
  // script, so the script stays usable for another run.
  for (const auto& [name, answer] : script) hooks.push_back(std::make_shared<Scripted>(log, name, answer));
  return hooks;
}

std::string show(const BeforeToolCallDecision& decision) {
  // With if constexpr, each branch is compiled just for its own alternative, so d.args and
  // d.result are not looked up on types that lack them. A denial is rendered by its details alone;
  // its content does not show.
  return std::visit(
      [](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, BeforeToolCallDecision::Allow>) return "Allow";
        if constexpr (std::is_same_v<D, BeforeToolCallDecision::Modify>) return "Modify " + d.args.dump();
        if constexpr (std::is_same_v<D, BeforeToolCallDecision::Deny>) return "Deny " + d.result.details.dump();
      },
      decision.value);
}

// Names just the parts that are set, which makes a patch merged from two hooks look different from
// one that replaced another. Content is shown as its number of blocks.
std::string show(const AfterToolCallDecision& decision) {
  const auto* patch = std::get_if<AfterToolCallDecision::Patch>(&decision.value);
  if (patch == nullptr) return "Passthrough";
  std::string text = "Patch";
  if (patch->content) text += " content=" + std::to_string(patch->content->size());
  if (patch->details) text += " details=" + patch->details->dump();
  if (patch->terminate) text += std::string(" terminate=") + (*patch->terminate ? "true" : "false");
  return text;
}

std::string show(const NextTurnDirective& directive) {
  std::string text;
  if (directive.model) text += " model=" + *directive.model;
  // The temperature has two layers of optional. An unset outer layer means the directive says
  // nothing and prints nothing; a set outer layer with an empty inner one means the temperature is
  // cleared and prints "none". A value of 0.5 prints as 0.500000.
  if (directive.temperature) text += " temperature=" + (*directive.temperature ? std::to_string(**directive.temperature) : "none");
  if (directive.active_tools) {
    text += " active=";
    // The names come from a std::set, so they print in sorted order whatever order they were given
    // in, each followed by a comma.
    for (const auto& name : *directive.active_tools) text += name + ",";
  }
  if (directive.tools) text += " tools=" + std::to_string(directive.tools->size());
  if (directive.context) text += " context=" + std::to_string(directive.context->messages.size());
  // Every part above starts with a space, so substr(1) drops the first one. The empty case is
  // handled before that and gets a word of its own.
  return text.empty() ? "empty" : text.substr(1);
}

std::string show(const BeforeCompactDecision& decision) {
  // The names must stand in the same order as the alternatives of the decision's variant, with one
  // name for each, because the variant's index picks the name directly.
  constexpr const char* kNames[] = {"Proceed", "Skip", "Compact", "Override"};
  return kNames[decision.value.index()];
}

template <class E>
std::string show_error(const E& error) {
  return "error " + error.to_string();
}

// A scenario builds one composite with scripted hooks, asks it once and tells what it answered.
using Scenario = std::function<std::string(AskLog&)>;

// The field asked holds the expected log after joined(). The name is used as the gtest name, so it
// must be unique and made of letters, digits and underscores.
struct CombiningCase {
  std::string name;
  Scenario scenario;
  std::string answer;
  std::string asked;
};

class CombiningRule : public ::testing::TestWithParam<CombiningCase> {};

TEST_P(CombiningRule, AsksTheHooksAndCombinesTheirAnswers) {
  AskLog log;
  // The scenario has to run before the log is compared, because calling it is what fills the log.
  // Its hooks are gone when it returns, but the log belongs to this test and stays.
  EXPECT_EQ(GetParam().scenario(log), GetParam().answer);
  EXPECT_EQ(joined(log), GetParam().asked);
}

const AssistantMessage kMessage;
// The arguments a tool call starts with; they dump as {"path":"a.txt"}, which is what the first
// hook logs.
const Json kArgs = {{"path", "a.txt"}};

Scenario before_run(std::vector<std::pair<std::string, std::expected<BeforeRunResult, AgentError>>> script) {
  // The script is captured by copy because the callable runs long after the table entry that built
  // it. The same holds for the scenarios below.
  return [script](AskLog& log) {
    CompositeBeforeRunHook composite(scripted<BeforeRunScript, BeforeRunHook>(log, script));
    const std::vector<AgentMessage> initial;
    const AgentHarnessResources resources;
    const auto result = composite.before_run({"prompt", initial, std::nullopt, resources});
    if (!result) return show_error(result.error());
    std::string text;
    // Each message adds its text and a comma, and the prompt follows after a space. Messages m1 to
    // m3 with prompt "second" read "m1,m2,m3, prompt=second", and with no messages the text begins
    // with the space.
    for (const auto& message : result->additional_messages) text += first_text(message) + ",";
    return text + " prompt=" + result->system_prompt.value_or("none");
  };
}

Scenario before_tool_call(std::vector<std::pair<std::string, BeforeToolCallDecision>> script) {
  return [script](AskLog& log) {
    CompositeBeforeToolCallHook composite(scripted<BeforeToolCallScript, BeforeToolCallHook>(log, script));
    // The rendered decision is the composite's own, not that of the last hook: a change by "a"
    // followed by an Allow from "b" must still come out as Modify.
    return show(composite.on_call({"call-1", "read", kArgs, 0, kMessage}));
  };
}

Scenario after_tool_call(std::vector<std::pair<std::string, AfterToolCallDecision>> script) {
  return [script](AskLog& log) {
    CompositeAfterToolCallHook composite(scripted<AfterToolCallScript, AfterToolCallHook>(log, script));
    // The details "own" mark the tool's original result. Seeing "own" in every log entry shows
    // that a hook is not given the patch of the hook before it.
    const ToolOutcome outcome = ToolResult{{}, "own", false};
    return show(composite.on_complete({"call-1", "read", kArgs, 0, kMessage, outcome}));
  };
}

Scenario transform(std::vector<std::pair<std::string, bool>> script) {
  return [script](AskLog& log) {
    CompositeTransformContextHook composite(scripted<TransformScript, TransformContextHook>(log, script));
    // Starts from one message and a system prompt. The prompt is printed at the end to show that
    // it survives the chain, as no scripted hook touches it.
    auto result = composite.transform(AgentContext{{user_text("start")}, "system"});
    if (!result) return show_error(result.error());
    std::string text;
    for (const auto& message : result->messages) text += first_text(message) + ",";
    return text + " system=" + result->system_prompt.value_or("none");
  };
}

Scenario should_stop(std::vector<std::pair<std::string, bool>> script) {
  return [script](AskLog& log) {
    CompositeShouldStopHook composite(scripted<ShouldStopScript, ShouldStopHook>(log, script));
    return std::string(composite.should_stop({kMessage, 0, StopReason::EndTurn}) ? "true" : "false");
  };
}

Scenario prepare(std::vector<std::pair<std::string, std::expected<NextTurnDirective, AgentError>>> script) {
  return [script](AskLog& log) {
    CompositePrepareNextTurnHook composite(scripted<PrepareScript, PrepareNextTurnHook>(log, script));
    const std::vector<ToolCallOutcome> results;
    const tessel_types::AgentContext conversation;
    const auto directive = composite.prepare({kMessage, results, 0, conversation});
    return directive ? show(*directive) : show_error(directive.error());
  };
}

// The scripted hook ignores its context, so empty lists and zeros are enough here, and the log
// holds bare names.
Scenario before_compact(std::vector<std::pair<std::string, BeforeCompactDecision>> script) {
  return [script](AskLog& log) {
    CompositeBeforeCompactHook composite(scripted<BeforeCompactScript, BeforeCompactHook>(log, script));
    const std::vector<AgentMessage> messages;
    const std::vector<EntryId> ids;
    return show(composite.before_compact({messages, ids, 0, 0, 0, 0}));
  };
}

// The four observer kinds: every hook asked in order with the same arguments.
Scenario observers(int kind) {
  // The number picks the composite: 0 before a turn, 1 after a turn, 2 before a request, and any
  // other value after a response.
  return [kind](AskLog& log) {
    auto first = std::make_shared<ObserverScript>(log, "a");
    auto second = std::make_shared<ObserverScript>(log, "b");
    switch (kind) {
      case 0: {
        CompositeBeforeTurnHook composite({first, second});
        composite.before_turn(TurnSnapshot{.model = "m"}, 3);
        break;
      }
      case 1: {
        CompositeAfterTurnHook composite({first, second});
        const std::vector<AgentMessage> added;
        composite.after_turn({added, 3});
        break;
      }
      case 2: {
        CompositeBeforeProviderRequestHook composite({first, second});
        composite.before_request(StreamOptions{.timeout_ms = 250});
        break;
      }
      default: {
        CompositeAfterProviderResponseHook composite({first, second});
        composite.after_response(ProviderResponseInfo{.latency_ms = 40});
        break;
      }
    }
    // Observers give no answer to combine, so this text is the same for all kinds and the real
    // check is the log.
    return std::string("done");
  };
}

// A prompt of nullopt stands for a hook that leaves the prompt alone, so an earlier hook's prompt
// must survive it.
BeforeRunResult run_result(std::vector<std::string> texts, std::optional<std::string> prompt) {
  BeforeRunResult result;
  for (auto& text : texts) result.additional_messages.push_back(user_text(std::move(text)));
  result.system_prompt = std::move(prompt);
  return result;
}

// The reason goes into the details because show() prints those; it tells which hook's denial came
// through.
ToolResult denial(std::string why) { return ToolResult{{ContentBlock::Text{"denied"}}, std::move(why), false}; }

// Passing std::nullopt as temperature leaves the outer optional unset, while
// std::optional<float>() sets it around an empty value. The first says nothing about the
// temperature and the second clears it, so the two must not be swapped in the table.
NextTurnDirective directive_with(std::optional<std::string> model, std::optional<std::optional<float>> temperature,
                                 std::optional<std::set<std::string>> active) {
  NextTurnDirective directive;
  directive.model = std::move(model);
  directive.temperature = temperature;
  directive.active_tools = std::move(active);
  return directive;
}

// This patch sets only the content and the next one only the details. They do not overlap, so a
// merge of the two would show both parts.
AfterToolCallDecision::Patch patch_content() { return {std::vector<ContentBlock>{ContentBlock::Text{"A"}}, {}, {}}; }
AfterToolCallDecision::Patch patch_details() { return {{}, Json("B"), {}}; }

using BTD = BeforeToolCallDecision;
using ATD = AfterToolCallDecision;
using BCD = BeforeCompactDecision;
// Renders as "error internal: no" through show_error().
const AgentError kFailure = AgentError::Internal{"no"};

// The kinds differ in when asking stops and in what is kept. A Deny, an error, or the first
// compact answer other than Proceed ends the asking, so later names are missing from the log;
// should_stop asks everyone even after a true. Patches replace each other whole: content from "a"
// and then details from "c" leave just details="B". Directives merge part by part: "a" gives m1
// and the tool read, "b" gives m2 and 0.5, and the result has m2, 0.5 and read.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, CombiningRule,
    ::testing::Values(
        CombiningCase{"before_run_without_hooks", before_run({}), " prompt=none", ""},
        CombiningCase{"before_run_concatenates_and_keeps_last_prompt",
                      before_run({{"a", run_result({"m1", "m2"}, "first")},
                                  {"b", run_result({"m3"}, "second")},
                                  {"c", run_result({}, std::nullopt)}}),
                      "m1,m2,m3, prompt=second", "a b c"},
        CombiningCase{"before_run_stops_at_first_error",
                      before_run({{"a", run_result({"m1"}, "first")},
                                  {"b", std::unexpected(kFailure)},
                                  {"c", run_result({"m3"}, std::nullopt)}}),
                      "error internal: no", "a b"},
        CombiningCase{"before_turn_asks_all", observers(0), "done", "a:m#3 b:m#3"},
        CombiningCase{"after_turn_asks_all", observers(1), "done", "a:#3 b:#3"},
        CombiningCase{"before_request_asks_all", observers(2), "done", "a:250 b:250"},
        CombiningCase{"after_response_asks_all", observers(3), "done", "a:40 b:40"},
        CombiningCase{"before_tool_call_without_hooks", before_tool_call({}), "Allow", ""},
        CombiningCase{"before_tool_call_all_allow", before_tool_call({{"a", BTD::Allow{}}, {"b", BTD::Allow{}}}),
                      "Allow", R"(a:{"path":"a.txt"} b:{"path":"a.txt"})"},
        CombiningCase{"before_tool_call_first_deny_wins",
                      before_tool_call({{"a", BTD::Allow{}}, {"b", BTD::Deny{denial("b")}}, {"c", BTD::Deny{denial("c")}}}),
                      R"(Deny "b")", R"(a:{"path":"a.txt"} b:{"path":"a.txt"})"},
        CombiningCase{"before_tool_call_modify_then_deny_refuses",
                      before_tool_call({{"a", BTD::Modify{{{"path", "b.txt"}}}}, {"b", BTD::Deny{denial("b")}}}),
                      R"(Deny "b")", R"(a:{"path":"a.txt"} b:{"path":"b.txt"})"},
        CombiningCase{"before_tool_call_modify_then_allow_runs_modified",
                      before_tool_call({{"a", BTD::Modify{{{"path", "b.txt"}}}}, {"b", BTD::Allow{}}}),
                      R"(Modify {"path":"b.txt"})", R"(a:{"path":"a.txt"} b:{"path":"b.txt"})"},
        CombiningCase{"before_tool_call_last_modification_runs",
                      before_tool_call({{"a", BTD::Modify{{{"path", "b.txt"}}}},
                                        {"b", BTD::Modify{{{"path", "c.txt"}}}},
                                        {"c", BTD::Allow{}}}),
                      R"(Modify {"path":"c.txt"})", R"(a:{"path":"a.txt"} b:{"path":"b.txt"} c:{"path":"c.txt"})"},
        CombiningCase{"after_tool_call_without_hooks", after_tool_call({}), "Passthrough", ""},
        CombiningCase{"after_tool_call_last_patch_wins_whole",
                      after_tool_call({{"a", ATD::Patch{patch_content()}}, {"b", ATD::Passthrough{}},
                                       {"c", ATD::Patch{patch_details()}}}),
                      R"(Patch details="B")", R"(a:"own" b:"own" c:"own")"},
        CombiningCase{"after_tool_call_all_passthrough",
                      after_tool_call({{"a", ATD::Passthrough{}}, {"b", ATD::Passthrough{}}}), "Passthrough",
                      R"(a:"own" b:"own")"},
        CombiningCase{"transform_without_hooks", transform({}), "start, system=system", ""},
        CombiningCase{"transform_chains", transform({{"a", false}, {"b", false}, {"c", false}}),
                      "start,a,b,c, system=system", "a:1 b:2 c:3"},
        CombiningCase{"transform_stops_at_first_error", transform({{"a", false}, {"b", true}, {"c", false}}),
                      "error internal: b failed", "a:1 b:2"},
        CombiningCase{"should_stop_without_hooks", should_stop({}), "false", ""},
        CombiningCase{"should_stop_any_true_asks_all", should_stop({{"a", false}, {"b", true}, {"c", false}}),
                      "true", "a b c"},
        CombiningCase{"should_stop_all_false", should_stop({{"a", false}, {"b", false}}), "false", "a b"},
        CombiningCase{"prepare_without_hooks", prepare({}), "empty", ""},
        CombiningCase{"prepare_merges_part_by_part",
                      prepare({{"a", directive_with("m1", std::nullopt, std::set<std::string>{"read"})},
                               {"b", directive_with("m2", std::optional<float>(0.5f), std::nullopt)},
                               {"c", NextTurnDirective{}}}),
                      "model=m2 temperature=0.500000 active=read,", "a b c"},
        CombiningCase{"prepare_keeps_a_cleared_temperature",
                      prepare({{"a", directive_with(std::nullopt, std::optional<float>(0.5f), std::nullopt)},
                               {"b", directive_with(std::nullopt, std::optional<float>(), std::nullopt)}}),
                      "temperature=none", "a b"},
        CombiningCase{"prepare_stops_at_first_error",
                      prepare({{"a", directive_with("m1", std::nullopt, std::nullopt)},
                               {"b", std::unexpected(kFailure)},
                               {"c", directive_with("m3", std::nullopt, std::nullopt)}}),
                      "error internal: no", "a b"},
        CombiningCase{"before_compact_without_hooks", before_compact({}), "Proceed", ""},
        CombiningCase{"before_compact_first_other_than_proceed_wins",
                      before_compact({{"a", BCD::Proceed{}}, {"b", BCD::Skip{}}, {"c", BCD::Compact{}}}), "Skip",
                      "a b"}),
    [](const auto& info) { return info.param.name; });

TEST(CompositeHooks, NullHandlesAreLeftOut) {
  AskLog log;
  // The null handles stand on both sides of the real hook, so dropping them is checked at the
  // front and at the back of the list.
  CompositeShouldStopHook composite({nullptr, std::make_shared<ShouldStopScript>(log, "a", true), nullptr});
  // The hooks are counted before anything is asked, so the nulls must already be gone once the
  // composite is built.
  EXPECT_EQ(composite.hooks().size(), 1u);
  EXPECT_TRUE(composite.should_stop({kMessage, 0, StopReason::EndTurn}));
}

}  // namespace
}  // namespace tessel_loop
