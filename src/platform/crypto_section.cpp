#include "platform/crypto_section.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fork.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// How long exit waits for the sections open. A section never blocks, so it closes within moments;
// the bound only keeps an unforeseen stall from holding the process up for ever.
constexpr auto kExitGrace = 1s;

struct Sections {
  std::mutex mutex;
  std::condition_variable closed;
  int open = 0;
  // The thread running exit(), once its handlers have reached ours.
  std::optional<std::thread::id> exiting;
};

thread_local int t_open = 0;  // how deep the calling thread is inside sections

void close_at_exit();

Sections& sections() {
  static Sections* made = [] {
    auto* made = new Sections();  // never destroyed: consulted while the process exits
    // The library registers its exit handler when it is first initialised: initialising it before
    // registering ours puts ours later, so that ours runs first.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    std::atexit(close_at_exit);
    // A forked child has only the forking thread: the sections other threads had open are not there.
    hold_across_fork(made->mutex, [made] { made->open = t_open; });
    return made;
  }();
  return *made;
}

// Made as the program loads, not by the first section (the first HTTP client): a child forked
// while another thread made it would wait for ever at its own first section.
[[maybe_unused]] const Sections& kSectionsMadeAtLoad = sections();

void close_at_exit() {
  Sections& all = sections();
  std::unique_lock lock(all.mutex);
  all.exiting = std::this_thread::get_id();
  all.closed.wait_for(lock, kExitGrace, [&] { return all.open == t_open; });
}

}  // namespace

CryptoSection::CryptoSection() {
  Sections& all = sections();
  std::unique_lock lock(all.mutex);
  // A thread already inside a section is waited for; one entering anew after exit has begun is not,
  // and must not touch the library again: it waits for the end of the process.
  if (all.exiting && t_open == 0 && *all.exiting != std::this_thread::get_id()) {
    all.closed.wait(lock, [] { return false; });
  }
  ++all.open;
  ++t_open;
}

CryptoSection::~CryptoSection() {
  Sections& all = sections();
  bool exiting;
  {
    std::lock_guard lock(all.mutex);
    --all.open;
    --t_open;
    exiting = all.exiting.has_value();
  }
  if (exiting) all.closed.notify_all();
}

}  // namespace platform
