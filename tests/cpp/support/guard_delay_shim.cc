// Loaded with LD_PRELOAD by the tests of what a forked child finds: each function-local static
// that is being made stays so 3 ms longer (between taking its guard and running its initialiser),
// so that a fork from another thread in that window, which a child then hangs on, is no longer a
// rare chance. With KORVO_GUARD_LOG set, it names the caller of each such guard on standard error.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" __attribute__((visibility("default"))) int __cxa_guard_acquire(std::int64_t* guard) {
  using Acquire = int (*)(std::int64_t*);
  static_assert(sizeof(Acquire) == sizeof(void*));
  // A plain pointer, not a static with a guard of its own; two threads that look it up at once
  // store the same value.
  static Acquire real = nullptr;
  Acquire found = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (found == nullptr) {
    // A C++ library opened with dlopen (a Python extension module) brings the C++ runtime in
    // without adding it to the global scope that RTLD_NEXT searches.
    void* runtime = ::dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
    found = reinterpret_cast<Acquire>(::dlsym(RTLD_NEXT, "__cxa_guard_acquire"));
    if (found == nullptr && runtime != nullptr) found = reinterpret_cast<Acquire>(::dlsym(runtime, "__cxa_guard_acquire"));
    if (found == nullptr) std::abort();
    __atomic_store_n(&real, found, __ATOMIC_RELEASE);
  }
  const int acquired = found(guard);
  if (acquired != 0) {
    if (std::getenv("KORVO_GUARD_LOG") != nullptr) {
      Dl_info info{};
      void* caller = __builtin_return_address(0);
      if (::dladdr(caller, &info) != 0 && info.dli_fname != nullptr) {
        char line[512];
        const int length = std::snprintf(line, sizeof line, "guard %s+%#lx\n", info.dli_fname,
                                         static_cast<unsigned long>(static_cast<char*>(caller) -
                                                                    static_cast<char*>(info.dli_fbase)));
        if (length > 0) {
          [[maybe_unused]] auto written = ::write(2, line, static_cast<std::size_t>(length));
        }
      }
    }
    const timespec widened{0, 3'000'000};
    ::nanosleep(&widened, nullptr);
  }
  return acquired;
}
