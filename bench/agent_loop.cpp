// Cost of driving agent runs from an in-memory provider: how fast a consumer receives the events
// of a long streamed answer (every event is handed over on its own), and how long tool turns take
// whose calls run as a batch.
//
//   bench_agent_loop [deltas] [tool_turns]      (defaults 2000 and 200)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tessel_loop/loop_fn.hpp"

namespace bench {

using namespace tessel_types;
using Clock = std::chrono::steady_clock;

// Answers every call with the next scripted list of stream events.
class ReplayProvider final : public vantor::Provider {
 public:
  // The lists are copied into the deque, since the iterators of a vector give lvalues. drive()
  // builds the provider after it has started its clock, so this copy is part of the time it
  // reports.
  explicit ReplayProvider(std::vector<std::vector<vantor::StreamEvent>> answers)
      : answers_(answers.begin(), answers.end()) {}

  vantor::ProviderCapabilities capabilities() const override { return {}; }
  // Refuses instead of using up a scripted answer, so a run can only be fed through chat_stream().
  std::expected<vantor::ChatResponse, vantor::LlmError> chat(const vantor::ChatRequest&,
                                                             const platform::CancellationToken&) const override {
    return std::unexpected(vantor::LlmError::InvalidRequest{"streams only"});
  }
  std::expected<vantor::StreamHandle, vantor::LlmError> chat_stream(const vantor::ChatRequest& request,
                                                                    const platform::CancellationToken&,
                                                                    platform::Deadline) const override {
    // A script that has run out is an error, not an empty stream, so a script has to hold one
    // answer for each call the run will make.
    if (answers_.empty()) return std::unexpected(vantor::LlmError::InvalidRequest{"no answer left"});
    // The list is moved out before its emptied slot is popped, so each answer is given once and in
    // order. Nothing locks the deque, so calls on one provider must not overlap.
    auto events = std::move(answers_.front());
    answers_.pop_front();
    return vantor::StreamHandle{.model = request.model, .stream = std::make_unique<Events>(std::move(events))};
  }

 private:
  // Owns its events, so a stream stays valid whatever the provider does with its script
  // afterwards.
  class Events final : public vantor::EventStream {
   public:
    explicit Events(std::vector<vantor::StreamEvent> events) : events_(events.begin(), events.end()) {}
    std::optional<vantor::StreamItem> next(const platform::CancellationToken&) override {
      // An empty optional marks the end of the stream, and every later call gives it again.
      if (events_.empty()) return std::nullopt;
      vantor::StreamItem item = std::move(events_.front());
      events_.pop_front();
      return item;
    }

   private:
    std::deque<vantor::StreamEvent> events_;
  };

  // Mutable because chat_stream() is const yet takes its answers from here.
  mutable std::deque<std::vector<vantor::StreamEvent>> answers_;
};

// Does no work of its own, so the time of a tool turn is that of the loop around the call.
class QuickTool final : public Tool {
 public:
  explicit QuickTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "answers at once"; }
  const platform::json::Value& parameters_schema() const override { return schema_; }
  // Ignores its arguments and changes no member, so the calls of a batch can run side by side
  // without a lock.
  ToolOutcome execute(platform::json::Value, const ToolContext&) const override {
    return ToolResult{{ContentBlock::Text{"ok"}}, nullptr, false};
  }

 private:
  std::string name_;
  // Names no properties and requires none, so the empty object that tool_answer() sends as input
  // fits it.
  platform::json::Value schema_ = {{"type", "object"}};
};

// Gives deltas + 3 events, all for block 0: a start, the deltas, a stop and the message end. The
// default of 2000 deltas makes 2003; zero or fewer leaves just the three around them.
std::vector<vantor::StreamEvent> text_answer(int deltas) {
  std::vector<vantor::StreamEvent> events{vantor::StreamEvent::BlockStart{0, vantor::ContentKind::Text{}}};
  for (int i = 0; i < deltas; ++i) events.push_back(vantor::StreamEvent::TextDelta{0, "token.."});
  events.push_back(vantor::StreamEvent::BlockStop{0, {}});
  events.push_back(vantor::StreamEvent::MessageEnd{vantor::StopReason::EndTurn{}, {}});
  return events;
}

// Gives three events per call and one message end, so 4 calls make 13 events. Each call has its
// own block index, which ties its start, input and stop together.
std::vector<vantor::StreamEvent> tool_answer(int turn, int calls) {
  std::vector<vantor::StreamEvent> events;
  for (int i = 0; i < calls; ++i) {
    const auto index = static_cast<std::size_t>(i);
    // The id joins turn and call, so it stays unique over the whole run: call 2 of turn 7 is
    // "t7-2". The name must match that of the tool main() registers.
    events.push_back(vantor::StreamEvent::BlockStart{
        index, vantor::ContentKind::ToolUse{"t" + std::to_string(turn) + "-" + std::to_string(i), "quick"}});
    events.push_back(vantor::StreamEvent::ToolInputDelta{index, "{}"});
    events.push_back(vantor::StreamEvent::BlockStop{index, {}});
  }
  events.push_back(vantor::StreamEvent::MessageEnd{vantor::StopReason::ToolUse{}, {}});
  return events;
}

// Runs to the end and returns the number of events and the seconds it took.
std::pair<std::size_t, double> drive(std::vector<std::vector<vantor::StreamEvent>> answers, ToolList tools) {
  tessel_loop::LoopConfig config;
  config.model = "bench";
  config.tools = std::move(tools);
  config.convert_to_llm = std::make_shared<tessel_loop::DefaultConvertToLlm>();
  tessel_types::AgentContext context{{UserMessage{{ContentBlock::Text{"go"}}, {}}}, std::nullopt};
  // The clock starts before the provider and the run are set up, so both count towards the result.
  const auto started = Clock::now();
  auto stream = tessel_loop::run_loop(std::move(config), std::move(context),
                                      std::make_shared<ReplayProvider>(std::move(answers)));
  // Counts the events the loop hands to its consumer, which need not be as many as the provider
  // streamed.
  std::size_t events = 0;
  while (stream.next()) ++events;
  return {events, std::chrono::duration<double>(Clock::now() - started).count()};
}

}  // namespace bench

int main(int argc, char** argv) {
  const int deltas = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int tool_turns = argc > 2 ? std::atoi(argv[2]) : 200;

  const auto [streamed, streamed_seconds] = bench::drive({bench::text_answer(deltas)}, {});
  std::printf("streamed answer: %zu events in %.3f s (%.1f us per event)\n", streamed, streamed_seconds,
              streamed_seconds * 1e6 / static_cast<double>(streamed));

  constexpr int kCallsPerTurn = 4;
  std::vector<std::vector<vantor::StreamEvent>> answers;
  for (int turn = 0; turn < tool_turns; ++turn) answers.push_back(bench::tool_answer(turn, kCallsPerTurn));
  // The loop calls the provider again after a tool turn, so the script needs a closing answer that
  // asks for no tool. With 200 turns it holds 201 answers; without the last, chat_stream() would
  // report that none is left.
  answers.push_back(bench::text_answer(1));
  const auto [tooled, tooled_seconds] =
      bench::drive(std::move(answers), {std::make_shared<bench::QuickTool>("quick")});
  // The time per turn is the whole run divided by the tool turns, so the short closing answer is
  // spread over them.
  std::printf("tool turns: %d turns of %d calls, %zu events in %.3f s (%.1f us per turn)\n", tool_turns,
              kCallsPerTurn, tooled, tooled_seconds, tooled_seconds * 1e6 / tool_turns);
  return 0;
}
