#include "ctl/file_security_win32.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "app_link/peer_system_win32.h"
#include "base/handle_io_win32.h"
#include "base/handles_win32.h"
#include "base/wide_text_win32.h"
#include "ctl/file_system_win32.h"

namespace tarnwick {

namespace {

std::unexpected<IoError> last_failure() {
  return std::unexpected(last_os_error());
}

IoResult<std::string> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return last_failure();
  const LocalMemory owned(text);
  return to_utf8(text);
}

// The entries of an access list as the access check takes them. An allow entry with a
// condition may grant, so it counts as one; a deny entry with a condition may not hold, so it
// takes nothing away. Object entries belong to directory objects, not files.
IoResult<std::vector<AccessEntry>> entries_of(const ACL& dacl) {
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < dacl.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(const_cast<ACL*>(&dacl), i, &raw)) return last_failure();
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AccessEntry entry;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        entry.kind = AccessEntry::Kind::allow;
        break;
      case ACCESS_DENIED_ACE_TYPE:
        entry.kind = AccessEntry::Kind::deny;
        break;
      default:
        continue;
    }
    // These three types share one layout: header, mask, then the SID.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    entry.passes_to_files = (header->AceFlags & OBJECT_INHERIT_ACE) != 0;
    entry.mask = ace->Mask;
    auto sid = sid_text(const_cast<DWORD*>(&ace->SidStart));
    if (!sid) return std::unexpected(std::move(sid.error()));
    entry.sid = std::move(*sid);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The token's groups, with their attributes; deny-only groups are among them.
IoResult<std::unique_ptr<std::byte[]>> token_groups(HANDLE token) {
  DWORD size = 0;
  static_cast<void>(::GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
  auto bytes = std::make_unique_for_overwrite<std::byte[]>(size == 0 ? 1 : size);
  if (!::GetTokenInformation(token, TokenGroups, bytes.get(), size, &size)) return last_failure();
  return bytes;
}

}  // namespace

IoResult<ObjectSecurity> Win32FileSecurity::read(std::string_view path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status =
      ::GetNamedSecurityInfoW(system_path(path).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return std::unexpected(IoError::from_os(status));
  const LocalMemory owned(descriptor);
  ObjectSecurity security;
  // A file system without security (FAT) has neither; its missing list lets everyone in.
  if (owner != nullptr) {
    auto text = sid_text(owner);
    if (!text) return std::unexpected(std::move(text.error()));
    security.owner = std::move(*text);
  }
  if (dacl != nullptr) {
    auto entries = entries_of(*dacl);
    if (!entries) return std::unexpected(std::move(entries.error()));
    security.dacl = std::move(*entries);
  }
  return security;
}

IoResult<std::optional<std::string>> Win32FileSecurity::administrator() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return last_failure();
  const UniqueKernelHandle token(raw);
  auto groups = token_groups(token.get());
  if (!groups) return std::unexpected(std::move(groups.error()));
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) {
    return last_failure();
  }
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups->get());
  bool member = false;
  for (DWORD i = 0; i < list->GroupCount && !member; ++i) {
    member = ::EqualSid(list->Groups[i].Sid, administrators) != 0;
  }
  if (!member) return std::optional<std::string>();

  Win32PeerSystem peer;
  auto user = token_user(peer, ::GetCurrentProcess());
  if (!user) return std::unexpected(std::move(user.error()));
  auto text = sid_text(reinterpret_cast<const TOKEN_USER*>(user->bytes.get())->User.Sid);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::string Win32FileSecurity::account_name(std::string_view sid) {
  PSID raw = nullptr;
  if (!::ConvertStringSidToSidW(to_wide(sid).c_str(), &raw)) return "";
  const LocalMemory owned(raw);
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (!::LookupAccountSidW(nullptr, raw, name, &name_size, domain, &domain_size, &use)) return "";
  const std::string account = to_utf8(name);
  return domain_size == 0 ? account : to_utf8(domain) + "\\" + account;
}

}  // namespace tarnwick
