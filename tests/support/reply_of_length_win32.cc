// A program registered in place of the host whose reply announces the length given as its one
// argument. Up to 1 MiB that many bytes follow; over it nothing does, since a browser refuses
// such a reply on its length alone. It reads the message first and its input to the end
// afterwards, as a host does, and ends with 0.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/handle_io_win32.h"
#include "wire/frame.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc != 2) return 2;
  const auto announced = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  HandleStream input(::GetStdHandle(STD_INPUT_HANDLE));
  HandleStream output(::GetStdHandle(STD_OUTPUT_HANDLE));
  FrameBody message;
  if (read_frame(input, message) != FrameRead::body) return 1;
  if (!write_all(output, encode_frame_length(announced))) return 1;
  if (announced <= MAX_FRAME_LEN && !write_all(output, std::string(announced, 'x'))) return 1;
  while (read_frame(input, message) == FrameRead::body) {
  }
  return 0;
}
