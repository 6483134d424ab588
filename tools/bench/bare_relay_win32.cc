// The limit that the host is measured against: a relay that moves the same frames over the same
// kinds of pipe and does nothing else. It connects at the first frame and greets like the host,
// but checks nothing: no peer identity check, no parse of the greeting reply, no answer of its
// own when the application is away. One buffer that lives for the whole run holds each frame,
// length and body together, so a frame crosses each handle in a single write.
#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_link/pipe_name.h"
#include "base/command_line_win32.h"
#include "base/handles_win32.h"
#include "bench/raw_io_win32.h"

using namespace tarnwick::bench;

namespace {

// Reads one whole frame into `frame` (FrameBuffer::capacity() bytes) and gives its size; 0 at
// the end of the stream. The bound keeps the buffer safe; it is not a protocol check.
std::size_t read_frame(HANDLE handle, char* frame) {
  if (!read_exact(handle, frame, tarnwick::FRAME_LENGTH_SIZE)) return 0;
  const std::size_t length = tarnwick::decode_frame_length(
      std::span<const char, tarnwick::FRAME_LENGTH_SIZE>(frame, tarnwick::FRAME_LENGTH_SIZE));
  if (length > tarnwick::MAX_FRAME_LEN ||
      !read_exact(handle, frame + tarnwick::FRAME_LENGTH_SIZE, length)) {
    return 0;
  }
  return tarnwick::FRAME_LENGTH_SIZE + length;
}

// The benchmark sets TARNWICK_IPC_DIR to a name that needs no sanitizing.
std::wstring pipe_path() {
  const std::wstring variable(tarnwick::IPC_DIR_VARIABLE.begin(), tarnwick::IPC_DIR_VARIABLE.end());
  std::wstring name(256, L'\0');
  const DWORD size =
      ::GetEnvironmentVariableW(variable.c_str(), name.data(), static_cast<DWORD>(name.size()));
  name.resize(size < name.size() ? size : 0);
  return std::wstring(tarnwick::PIPE_PREFIX.begin(), tarnwick::PIPE_PREFIX.end()) + name;
}

tarnwick::UniqueFileHandle connect_and_greet(std::string_view origin) {
  tarnwick::UniqueFileHandle pipe(::CreateFileW(pipe_path().c_str(), GENERIC_READ | GENERIC_WRITE,
                                                0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!pipe) return pipe;
  // By hand, not through the host's JSON documents, which the bare relay does not carry; the
  // benchmark's origin needs no escaping.
  const std::string body =
      std::string(R"({"caller":")") + std::string(origin) + R"(","t":"nmh_hello"})";
  const tarnwick::FrameLengthField length =
      tarnwick::encode_frame_length(static_cast<std::uint32_t>(body.size()));
  const std::string greeting = std::string(length.begin(), length.end()) + body;
  // The reply is read and dropped, whatever it says.
  const FrameBuffer reply;
  if (!write_all(pipe.get(), greeting.data(), greeting.size()) ||
      read_frame(pipe.get(), reply.frame()) == 0) {
    return {};
  }
  return pipe;
}

}  // namespace

int main() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // Split by the base layer's rules, as the host splits its own: once at the start, nowhere on
  // the path that frames take.
  const std::vector<std::string> arguments = tarnwick::process_arguments();
  const std::string origin = arguments.empty() ? std::string() : arguments.front();
  const FrameBuffer buffer;
  char* const frame = buffer.frame();
  tarnwick::UniqueFileHandle app;
  while (true) {
    const std::size_t request = read_frame(input, frame);
    if (request == 0) return 0;
    if (!app) app = connect_and_greet(origin);
    if (!app || !write_all(app.get(), frame, request)) return 1;
    const std::size_t reply = read_frame(app.get(), frame);
    if (reply == 0 || !write_all(output, frame, reply)) return 1;
  }
}
