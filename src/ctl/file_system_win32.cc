#include "ctl/file_system_win32.h"

#include <windows.h>

#include "base/handle_io_win32.h"
#include "base/handles_win32.h"
#include "base/wide_text_win32.h"
#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

// A manifest is a few hundred bytes; anything this large is not one.
constexpr LONGLONG MAX_READ_BYTES = 16 * 1024 * 1024;

}  // namespace

std::wstring system_path(std::string_view path) {
  const std::string backslashed = with_backslashes(path);
  std::wstring wide = to_wide(backslashed);
  if (wide.size() < MAX_PATH || !is_absolute_path(backslashed) || wide.starts_with(L"\\\\?\\")) {
    return wide;
  }
  if (wide.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + wide.substr(2);
  return L"\\\\?\\" + wide;
}

namespace {

std::unexpected<IoError> last_failure() {
  return std::unexpected(last_os_error());
}

}  // namespace

IoResult<PathKind> Win32FileSystem::kind(std::string_view path) {
  const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return PathKind::missing;
    return std::unexpected(IoError::from_os(code));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::reparse_point;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::folder;
  return PathKind::file;
}

IoResult<std::string> Win32FileSystem::read(std::string_view path) {
  const UniqueFileHandle file(::CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                            nullptr));
  if (!file) return last_failure();
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return last_failure();
  if (size.QuadPart > MAX_READ_BYTES) {
    return std::unexpected(IoError::custom(ErrorKind::FileTooLarge, "larger than 16 MiB"));
  }
  std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got,
                    nullptr)) {
      return last_failure();
    }
    if (got == 0) break;  // it shrank while being read
    done += got;
  }
  bytes.resize(done);
  return bytes;
}

IoResult<void> Win32FileSystem::write(std::string_view path, std::string_view bytes) {
  const UniqueFileHandle file(::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_failure();
  HandleStream stream(file.get());
  return write_all(stream, std::span(bytes.data(), bytes.size()));
}

IoResult<void> Win32FileSystem::remove(std::string_view path) {
  if (::DeleteFileW(system_path(path).c_str())) return {};
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return std::unexpected(IoError::from_os(code));
}

}  // namespace tarnwick
