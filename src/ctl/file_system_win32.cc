#include "ctl/file_system_win32.h"

#include <windows.h>
// After windows.h, which they need.
#include <softpub.h>
#include <wintrust.h>

#include "base/handle_io_win32.h"
#include "base/handles_win32.h"
#include "base/system_library_win32.h"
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
  // MAX_PATH is 260 with the terminating null, so 259 characters still fit and 260 need the
  // prefix. Relative paths cannot take it. Slashes were turned before, because Windows does not
  // convert them after \\?\.
  if (wide.size() < MAX_PATH || !is_absolute_path(backslashed) || wide.starts_with(L"\\\\?\\")) {
    return wide;
  }
  // A network path has its own form: \\server\share becomes \\?\UNC\server\share, with the two
  // leading backslashes dropped.
  if (wide.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + wide.substr(2);
  return L"\\\\?\\" + wide;
}

namespace {

// Call it right after the call that failed, before another one can replace the error code.
std::unexpected<IoError> last_failure() {
  return std::unexpected(last_os_error());
}

// WinVerifyTrust lives in wintrust.dll, which the program does not import: it is loaded from
// the system folder when a signature is asked for.
using WinVerifyTrustFunction = LONG(WINAPI*)(HWND, GUID*, LPVOID);

// The results that mean "no signature here": the file has none, or is of a kind that has none.
bool means_unsigned(DWORD code) {
  return code == static_cast<DWORD>(TRUST_E_NOSIGNATURE) ||
         code == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
         code == static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN);
}

}  // namespace

IoResult<PathKind> Win32FileSystem::kind(std::string_view path) {
  const DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return PathKind::missing;
    return std::unexpected(IoError::from_os(code));
  }
  // Tested before the folder bit, because a junction or a link to a folder carries both.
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
  // Checked before the memory is taken; it also keeps the count passed to ReadFile within a DWORD.
  // Exactly 16 MiB is still read.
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
  // CREATE_ALWAYS empties an existing file, and share mode 0 keeps others from opening it until
  // the handle closes.
  const UniqueFileHandle file(::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_failure();
  HandleStream stream(file.get());
  return write_all(stream, std::span(bytes.data(), bytes.size()));
}

IoResult<void> Win32FileSystem::remove(std::string_view path) {
  if (::DeleteFileW(system_path(path).c_str())) return {};
  const DWORD code = ::GetLastError();
  // A file already gone counts as removed, so removing twice succeeds.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return std::unexpected(IoError::from_os(code));
}

IoResult<Signature> Win32FileSystem::signature(std::string_view path) {
  auto wintrust = load_system_library(L"wintrust.dll");
  if (!wintrust) return std::unexpected(std::move(wintrust.error()));
  const FARPROC address = ::GetProcAddress(wintrust->get(), "WinVerifyTrust");
  if (address == nullptr) return last_failure();
  // Through void (*)(), which converts to any function pointer without a warning.
  const auto verify =
      reinterpret_cast<WinVerifyTrustFunction>(reinterpret_cast<void (*)()>(address));

  // Opened here, so that a file that cannot be read is an error rather than a verdict of
  // WinVerifyTrust, which then checks this very file.
  const std::wstring name = system_path(path);
  const UniqueFileHandle file(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return last_failure();
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = name.c_str();
  file_info.hFile = file.get();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Offline: no revocation lists, no certificates fetched, so the check never waits on a network.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const auto result = static_cast<DWORD>(verify(nullptr, &action, &data));
  const DWORD last_error = ::GetLastError();
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)verify(nullptr, &action, &data);

  if (result == 0) return Signature{SignatureState::valid, 0};
  // TRUST_E_NOSIGNATURE also stands for a signature that is there but broken: the last error
  // tells them apart.
  if (result == static_cast<DWORD>(TRUST_E_NOSIGNATURE)) {
    return Signature{
        means_unsigned(last_error) ? SignatureState::none : SignatureState::not_trusted, result};
  }
  if (means_unsigned(result)) return Signature{SignatureState::none, result};
  // A Win32 error as an HRESULT: the file itself could not be read.
  if (HRESULT_FACILITY(result) == FACILITY_WIN32) {
    return std::unexpected(IoError::from_os(HRESULT_CODE(result)));
  }
  return Signature{SignatureState::not_trusted, result};
}

}  // namespace tarnwick
