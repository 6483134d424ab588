#pragma once

// Overlapped I/O on a pipe: the event, the operation in flight, its cancellation and the wait
// for it, for every program that must be able to stop a read or write that never ends.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <span>

#include "base/handles_win32.h"
#include "base/io_error.h"

namespace tarnwick {

inline constexpr std::chrono::milliseconds WAIT_FOREVER = std::chrono::milliseconds::max();

// A wait of at most `limit` as the wait functions take it; WAIT_FOREVER is INFINITE.
[[nodiscard]] DWORD wait_milliseconds(std::chrono::milliseconds limit);

// A manual-reset event, not set.
[[nodiscard]] IoResult<UniqueKernelHandle> make_event();

// What a read meets once the other end of its pipe has closed: the end of the data, not a
// failure.
[[nodiscard]] bool is_end_of_data(const IoError& error);

// One overlapped operation at a time on a borrowed handle opened with FILE_FLAG_OVERLAPPED,
// with an event of its own. The system writes to the operation until it is over, so one still
// under way when this goes is cancelled and waited for; the handle must outlive this.
class OverlappedIo {
 public:
  explicit OverlappedIo(HANDLE handle) : handle_(handle) {}
  OverlappedIo(const OverlappedIo&) = delete;
  OverlappedIo& operator=(const OverlappedIo&) = delete;
  ~OverlappedIo();

  // Each begins one operation once the one before has finished. An error is the starting
  // call's own (a pipe whose other end has gone, say); otherwise the operation is under way or
  // over already, and event() is set once it is over.
  [[nodiscard]] IoResult<void> read(std::span<char> buffer);
  [[nodiscard]] IoResult<void> write(std::span<const char> bytes);
  // Waits for a client on a server end. A client that came before the call is connected, and
  // so is one that came and went again: the first read then meets the end of the data.
  [[nodiscard]] IoResult<void> connect();

  // Set once the operation is over.
  [[nodiscard]] HANDLE event() const { return event_.get(); }

  // Waits until the operation is over, `wake` (optional) is set or `limit` has passed,
  // cancelling it in the last two cases, and gives the bytes it moved. What moved before a
  // cancel took hold counts; an operation the cancel ended is ErrorKind::Interrupted after a
  // wake and ErrorKind::TimedOut after the limit.
  [[nodiscard]] IoResult<DWORD> finish(std::chrono::milliseconds limit = WAIT_FOREVER,
                                       HANDLE wake = nullptr);

  // The bytes moved once event() is set; waits for the operation otherwise.
  [[nodiscard]] IoResult<DWORD> result();

 private:
  enum class State : std::uint8_t { idle, under_way, connected_at_once };

  IoResult<void> prepare();
  IoResult<void> started(BOOL begun);

  HANDLE handle_;
  UniqueKernelHandle event_;
  OVERLAPPED overlapped_{};
  State state_ = State::idle;
  bool connecting_ = false;
};

}  // namespace tarnwick
