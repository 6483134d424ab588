#pragma once

// The browser's ends of the host's standard streams: reading with a time limit, writing every
// byte, and the frame codec's streams over them.

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <span>

#include "base/byte_stream.h"
#include "base/handles_win32.h"
#include "base/io_error.h"

namespace tarnwick::browser_launch {

// The browser's end of one of the host's standard streams.
struct BrowserEnd {
  UniqueFileHandle handle;
  // Opened with FILE_FLAG_OVERLAPPED: every read and write on it needs an OVERLAPPED.
  bool overlapped = false;
};

// Writes every byte, whatever the end's mode; an end closed by the host is an error.
[[nodiscard]] IoResult<void> write_all(const BrowserEnd& end, std::span<const char> bytes);

// Reads what is there, at least one byte, waiting at most `limit`, or until `wake` (an event,
// optional) is set. 0 means the host closed its end; a time-out is ErrorKind::TimedOut, a wake
// ErrorKind::Interrupted, and nothing is lost by either.
[[nodiscard]] IoResult<std::size_t> read_some(const BrowserEnd& end, std::span<char> buffer,
                                              std::chrono::milliseconds limit,
                                              HANDLE wake = nullptr);

// Closes an end, whatever its mode; does nothing when it is closed already.
void close_end(BrowserEnd& end);

// An end the browser writes, as a sink: one WriteFile for each write.
class EndSink final : public ByteSink {
 public:
  explicit EndSink(const BrowserEnd& end) : end_(end) {}
  [[nodiscard]] IoResult<std::size_t> write(std::span<const char> bytes) override;
  [[nodiscard]] IoResult<void> flush() override { return {}; }

 private:
  const BrowserEnd& end_;
};

// An end the browser reads, as a source whose reads wait until `deadline` at most: one that
// waits longer is ErrorKind::TimedOut.
class EndSource final : public ByteSource {
 public:
  EndSource(const BrowserEnd& end, std::chrono::steady_clock::time_point deadline)
      : end_(end), deadline_(deadline) {}
  [[nodiscard]] IoResult<std::size_t> read(std::span<char> buffer) override;

 private:
  const BrowserEnd& end_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tarnwick::browser_launch
