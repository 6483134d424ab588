#pragma once

#include <windows.h>

#include "base/byte_stream.h"

namespace tarnwick {

// The host's standard streams as raw handle I/O: bytes cross unchanged, with no newline or
// code-page conversion, whatever the handle is. Neither type owns its handle. The application
// pipe is a HandleStream (base/handle_io_win32.h).

// Standard input. A broken pipe, end of file or a missing handle reads as end of data.
class StdinSource final : public ByteSource {
 public:
  StdinSource();
  [[nodiscard]] IoResult<std::size_t> read(std::span<char> buffer) override;

 private:
  HANDLE handle_;
};

// Standard output, unbuffered (the host puts a BufferedSink in front). Without a standard
// output handle every write counts as done and the bytes are dropped.
class StdoutSink final : public ByteSink {
 public:
  StdoutSink();
  [[nodiscard]] IoResult<std::size_t> write(std::span<const char> bytes) override;
  [[nodiscard]] IoResult<void> flush() override { return {}; }

 private:
  HANDLE handle_;
};

}  // namespace tarnwick
