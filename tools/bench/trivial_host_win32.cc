// The least that a process started for a one-off message can do: read one frame from standard
// input and answer it with the same frame. Its start-up is the floor for the host's.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "bench/raw_io_win32.h"

using namespace tarnwick::bench;

int main() {
  // Only for the benchmark to see what loading the DLL of the host's peer check costs a start;
  // the module stays loaded until the process ends.
  if (std::wstring_view(::GetCommandLineW()).ends_with(L" --load-advapi32") &&
      !::LoadLibraryW(L"advapi32.dll")) {
    return 1;
  }
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  tarnwick::FrameLengthField field{};
  if (!read_exact(input, field.data(), field.size())) return 0;
  const std::size_t length = tarnwick::decode_frame_length(field);
  if (length > tarnwick::MAX_FRAME_LEN) return 1;
  const auto frame = std::make_unique_for_overwrite<char[]>(field.size() + length);
  std::ranges::copy(field, frame.get());
  if (!read_exact(input, frame.get() + field.size(), length)) return 1;
  return write_all(output, frame.get(), field.size() + length) ? 0 : 1;
}
