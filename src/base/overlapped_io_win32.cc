/*
 * Runs overlapped reads, writes and pipe connects on one handle, one at a time, with a time limit
 * and an optional wake event. Each start readies the event and the OVERLAPPED and records the
 * state; finish waits, then collects the outcome through result, which makes the object idle
 * again. The system may use the OVERLAPPED and the caller's buffer until the operation ends, so
 * both must stay in place until then.
 */
#include "base/overlapped_io_win32.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/handle_io_win32.h"

namespace tarnwick {

DWORD wait_milliseconds(std::chrono::milliseconds limit) {
  if (limit == WAIT_FOREVER) return INFINITE;
  using Count = std::chrono::milliseconds::rep;
  // INFINITE is the largest DWORD, so a long finite limit stops one below it; a negative limit
  // becomes 0 and only polls.
  return static_cast<DWORD>(std::clamp<Count>(limit.count(), 0, Count{INFINITE - 1}));
}

IoResult<UniqueKernelHandle> make_event() {
  UniqueKernelHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::unexpected(last_os_error());
  return event;
}

bool is_end_of_data(const IoError& error) {
  const auto code = error.os_code();
  return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_HANDLE_EOF ||
         code == ERROR_PIPE_NOT_CONNECTED;
}

OverlappedIo::~OverlappedIo() {
  // Cancelling is only a request, so result() then blocks until the system has let go of the
  // OVERLAPPED and the buffer.
  if (state_ != State::under_way) return;
  ::CancelIoEx(handle_, &overlapped_);
  (void)result();
}

IoResult<void> OverlappedIo::prepare() {
  assert(state_ == State::idle && "an operation begun before the last one finished");
  if (event_) {
    ::ResetEvent(event_.get());
  } else {
    auto made = make_event();
    if (!made) return std::unexpected(std::move(made.error()));
    event_ = std::move(*made);
  }
  overlapped_ = OVERLAPPED{};
  overlapped_.hEvent = event_.get();
  return {};
}

// Over at once or under way: either way its result comes from the operation.
IoResult<void> OverlappedIo::started(BOOL begun) {
  const DWORD code = begun ? ERROR_SUCCESS : ::GetLastError();
  // On a real failure the state stays idle: there is nothing to finish, and a new operation may
  // begin.
  if (code != ERROR_SUCCESS && code != ERROR_IO_PENDING) {
    return std::unexpected(IoError::from_os(code));
  }
  state_ = State::under_way;
  return {};
}

IoResult<void> OverlappedIo::read(std::span<char> buffer) {
  if (auto ready = prepare(); !ready) return ready;
  connecting_ = false;
  return started(
      ::ReadFile(handle_, buffer.data(), io_chunk(buffer.size()), nullptr, &overlapped_));
}

IoResult<void> OverlappedIo::write(std::span<const char> bytes) {
  if (auto ready = prepare(); !ready) return ready;
  connecting_ = false;
  return started(::WriteFile(handle_, bytes.data(), io_chunk(bytes.size()), nullptr, &overlapped_));
}

IoResult<void> OverlappedIo::connect() {
  if (auto ready = prepare(); !ready) return ready;
  connecting_ = true;
  const BOOL begun = ::ConnectNamedPipe(handle_, &overlapped_);
  const DWORD code = begun ? ERROR_SUCCESS : ::GetLastError();
  // A client that came first leaves the operation untouched: there is no result to fetch.
  if (code == ERROR_SUCCESS || code == ERROR_PIPE_CONNECTED || code == ERROR_NO_DATA) {
    state_ = State::connected_at_once;
    ::SetEvent(event_.get());
    return {};
  }
  return started(FALSE);
}

IoResult<DWORD> OverlappedIo::finish(std::chrono::milliseconds limit, HANDLE wake) {
  if (state_ != State::under_way) return result();
  // The lowest signalled index wins, so a completed operation takes precedence over a wake that
  // arrives with it.
  const HANDLE waits[] = {event_.get(), wake};
  const DWORD woken =
      ::WaitForMultipleObjects(wake ? 2 : 1, waits, FALSE, wait_milliseconds(limit));
  if (woken == WAIT_OBJECT_0) return result();
  // Read before CancelIoEx can replace the last error; used only if the wait itself failed.
  const IoError failed = last_os_error();
  ::CancelIoEx(handle_, &overlapped_);
  auto moved = result();
  if (woken == WAIT_FAILED) return std::unexpected(failed);
  // The operation may complete before the cancel reaches it. Its bytes have then moved, so the
  // count is returned instead of a timeout or interruption.
  if (!moved && moved.error().os_code() == ERROR_OPERATION_ABORTED) {
    return std::unexpected(IoError::of_kind(woken == WAIT_OBJECT_0 + 1 ? ErrorKind::Interrupted
                                                                       : ErrorKind::TimedOut));
  }
  return moved;
}

IoResult<DWORD> OverlappedIo::result() {
  // Idle is set before the outcome is known, so a failed operation doesn't block the next one.
  const State state = std::exchange(state_, State::idle);
  assert(state != State::idle && "no operation begun");
  if (state != State::under_way) return 0;
  DWORD moved = 0;
  if (::GetOverlappedResult(handle_, &overlapped_, &moved, TRUE)) return moved;
  const DWORD code = ::GetLastError();
  if (connecting_ && code == ERROR_PIPE_CONNECTED) return 0;
  return std::unexpected(IoError::from_os(code));
}

}  // namespace tarnwick
