#pragma once
// Stretches of code that use the crypto library, directly (digests) or through libcurl (TLS), kept
// clear of the library's own exit handler.
//
// exit() runs the handlers registered with atexit, the newest first. The crypto library registers
// one that frees all of its state, while threads of ours may still be running: runtime threads,
// or a host's threads inside a call (an interpreter exits without waiting for its daemon threads).
// Each such use runs inside a CryptoSection. The sections' own handler is registered after the
// library's, so it runs first: from then on no new section opens, and it waits, briefly, for the
// ones open to close. A thread that would open one after that stays where it is until the process
// has ended; only the thread running exit() itself passes.
//
// A section must not block: exit waits for it. Waiting for a socket (curl_multi_poll) stays
// outside; the work that follows each wake goes inside.
//
//   {
//     platform::CryptoSection section;
//     curl_multi_perform(multi, &running);
//   }

namespace platform {

class CryptoSection {
 public:
  CryptoSection();
  ~CryptoSection();
  CryptoSection(const CryptoSection&) = delete;
  CryptoSection& operator=(const CryptoSection&) = delete;
};

}  // namespace platform
