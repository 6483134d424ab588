#include "process/browser_ends_win32.h"

#include <algorithm>

#include "base/handle_io_win32.h"
#include "base/overlapped_io_win32.h"

namespace tarnwick::browser_launch {

namespace {

IoResult<std::size_t> end_or_error(IoError error) {
  if (is_end_of_data(error)) return 0;
  return std::unexpected(std::move(error));
}

IoResult<std::size_t> read_overlapped(const BrowserEnd& end, std::span<char> buffer,
                                      std::chrono::milliseconds limit, HANDLE wake) {
  OverlappedIo io(end.handle.get());
  if (auto begun = io.read(buffer); !begun) return end_or_error(std::move(begun.error()));
  auto got = io.finish(limit, wake);
  if (!got) return end_or_error(std::move(got.error()));
  return *got;
}

// A synchronous ReadFile cannot be given a time limit, so this waits for data to be there.
IoResult<std::size_t> read_synchronous(const BrowserEnd& end, std::span<char> buffer,
                                       std::chrono::milliseconds limit, HANDLE wake) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  DWORD pause = 0;
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(end.handle.get(), nullptr, 0, nullptr, &available, nullptr)) {
      return end_or_error(last_os_error());
    }
    if (available > 0) {
      DWORD got = 0;
      if (!::ReadFile(end.handle.get(), buffer.data(), std::min(available, io_chunk(buffer.size())),
                      &got, nullptr)) {
        return end_or_error(last_os_error());
      }
      return got;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(IoError::of_kind(ErrorKind::TimedOut));
    }
    if (wake && ::WaitForSingleObject(wake, pause) == WAIT_OBJECT_0) {
      return std::unexpected(IoError::of_kind(ErrorKind::Interrupted));
    }
    if (!wake) ::Sleep(pause);
    pause = std::min<DWORD>(pause + 1, 4);
  }
}

}  // namespace

IoResult<std::size_t> EndSink::write(std::span<const char> bytes) {
  if (!end_.overlapped) return write_handle(end_.handle.get(), bytes);
  OverlappedIo io(end_.handle.get());
  if (auto begun = io.write(bytes); !begun) return std::unexpected(std::move(begun.error()));
  auto accepted = io.finish();
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  return *accepted;
}

IoResult<std::size_t> EndSource::read(std::span<char> buffer) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  return read_some(end_, buffer, std::max(left, std::chrono::milliseconds{0}));
}

IoResult<void> write_all(const BrowserEnd& end, std::span<const char> bytes) {
  EndSink sink(end);
  return tarnwick::write_all(sink, bytes);
}

IoResult<std::size_t> read_some(const BrowserEnd& end, std::span<char> buffer,
                                std::chrono::milliseconds limit, HANDLE wake) {
  if (buffer.empty()) return 0;
  return end.overlapped ? read_overlapped(end, buffer, limit, wake)
                        : read_synchronous(end, buffer, limit, wake);
}

void close_end(BrowserEnd& end) {
  end.handle.reset();
}

}  // namespace tarnwick::browser_launch
