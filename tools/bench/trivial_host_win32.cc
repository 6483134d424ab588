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
  char field[LENGTH_SIZE];
  if (!read_exact(input, field, LENGTH_SIZE)) return 0;
  const std::size_t length = decode_length(field);
  if (length > MAX_BODY) return 1;
  const auto frame = std::make_unique_for_overwrite<char[]>(LENGTH_SIZE + length);
  std::copy_n(field, LENGTH_SIZE, frame.get());
  if (!read_exact(input, frame.get() + LENGTH_SIZE, length)) return 1;
  return write_all(output, frame.get(), LENGTH_SIZE + length) ? 0 : 1;
}
