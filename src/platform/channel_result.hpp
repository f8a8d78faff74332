#pragma once
// Outcomes shared by the channels (mpsc.hpp, oneshot.hpp, watch.hpp, broadcast.hpp).

#include <cstdint>
#include <expected>

namespace platform {

// Outcome of a non-blocking send into a bounded queue.
enum class TrySendResult : std::uint8_t { Accepted, Full, Closed };

// Outcome of a blocking send.
enum class SendResult : std::uint8_t { Accepted, Closed, Cancelled, TimedOut };

// Why a receive gave no value. Empty: nothing there yet (try_recv only). Closed: nothing there and
// nothing can come any more. Cancelled / TimedOut: the wait's token or deadline. Lagged: only a
// broadcast receiver; it fell behind and lost values (see BroadcastRecvError::lost).
enum class RecvError : std::uint8_t { Empty, Closed, Cancelled, TimedOut, Lagged };

template <typename T>
using RecvResult = std::expected<T, RecvError>;

}  // namespace platform
