// How soon await_subagent_reply's wait (MessageBus::wait_for_reply, with the parent's delivery
// hook as its queue) comes back once what it waits for arrives, and how often it wakes while
// nothing does.
//
//   bench_subagent_await [rounds]    (default 200)
//
// "onto the channel": a child's completion that found no waiter (it looked just before the wait
// began) goes onto the sub-agents' channel while the wait sleeps. "handed to the wait": a child's
// completion taken by the waiting wait. Each lands 1 ms after the wait has begun; the figures are
// the time from the landing to the wait's return. "idle wait": one wait of 1 s that nothing
// reaches, and the times its thread went to sleep meanwhile (voluntary context switches).
//
// Prints one line per measurement: "name<TAB>rounds<TAB>median us<TAB>max us", then
// "idle wait 1 s<TAB>sleeps".

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/oneshot.hpp"
#include "platform/runtime.hpp"
#include "tessel_runtime/spawn/delivery.hpp"
#include "tessel_runtime/spawn/message_bus.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessel_runtime::spawn::AgentEntry;
using tessel_runtime::spawn::MessageBus;
using tessel_runtime::spawn::SubAgentEvent;
using tessel_runtime::spawn::SubAgentHandle;
using tessel_runtime::spawn::SubAgentOutcome;
using tessel_runtime::spawn::SubAgentResult;

struct Parent {
  std::shared_ptr<MessageBus> bus = tessel_runtime::spawn::message_bus_pair();
  std::shared_ptr<tessel_runtime::spawn::AsyncSpawnHook> hook = tessel_runtime::spawn::async_spawn_pair(bus);

  Parent() {
    bus->register_agent("Main", AgentEntry::parent());
    // As during the parent's run, which is when its model can call the await tool.
    hook->borrow_completion_rx();
  }
  ~Parent() { hook->release_completion_rx(); }
};

// A child on the bus whose run ends with `finish`.
platform::OneshotSender<SubAgentOutcome> start_child(MessageBus& bus, const std::string& id) {
  auto [finish, finished] = platform::oneshot_channel<SubAgentOutcome>();
  bus.in_flight.fetch_add(1);
  bus.register_agent(id, AgentEntry{});
  platform::CancellationToken token;
  auto task = platform::spawn([finished = std::move(finished), token]() mutable -> SubAgentOutcome {
    auto outcome = finished.recv(token);
    if (outcome) return std::move(*outcome);
    return SubAgentResult{};
  });
  bus.track_with_oneshot(SubAgentHandle{token, std::move(task)}, id);
  return std::move(finish);
}

// Microseconds from the landing to the wait's return, once per round.
template <typename Land>
std::vector<double> measure(int rounds, Land&& land) {
  std::vector<double> latencies;
  for (int round = 0; round < rounds; ++round) {
    Parent parent;
    auto child = start_child(*parent.bus, "c");
    Clock::time_point landed;
    std::thread lander([&] {
      while (parent.bus->waiter_count("Main") == 0) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      landed = Clock::now();
      land(*parent.bus, child);
    });
    auto got = parent.bus->wait_for_reply("Main", "c", std::chrono::seconds(10), {}, parent.hook.get());
    const auto returned = Clock::now();
    lander.join();
    if (got.events.size() != 1) {
      std::fprintf(stderr, "round %d: the wait came back with %zu events\n", round, got.events.size());
      std::exit(1);
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(returned - landed).count());
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

long voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const auto print = [&](const char* name, const std::vector<double>& latencies) {
    std::printf("%s\t%d\t%.0f\t%.0f\n", name, rounds, latencies[latencies.size() / 2], latencies.back());
  };
  print("onto the channel", measure(rounds, [](MessageBus& bus, platform::OneshotSender<SubAgentOutcome>&) {
          // As the completion watcher does when it finds no waiter.
          if (!bus.try_resend_event(SubAgentEvent::Completed{"c", SubAgentResult{.output = "late"}})) std::exit(1);
        }));
  print("handed to the wait", measure(rounds, [](MessageBus&, platform::OneshotSender<SubAgentOutcome>& child) {
          child.send(SubAgentResult{.output = "done"});
        }));

  Parent parent;
  auto child = start_child(*parent.bus, "c");
  const long before = voluntary_switches();
  auto got = parent.bus->wait_for_reply("Main", "c", std::chrono::seconds(1), {}, parent.hook.get());
  std::printf("idle wait 1 s\t%ld\n", voluntary_switches() - before);
  child.send(SubAgentResult{});
  return got.events.empty() ? 0 : 1;
}
