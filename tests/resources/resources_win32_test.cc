// Reads the resources of the built tarnwick_nmh.exe back through the system's own resource,
// icon, version and activation-context calls, as Explorer and the loader would see them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/handles_win32.h"
#include "base/unique_handle.h"
#include "support/host_process_win32.h"

namespace tarnwick {
namespace {

// Null is the empty value because CreateIconFromResourceEx reports failure as null, so its result
// can be wrapped at once and tested afterwards.
struct IconPolicy {
  using Raw = HICON;
  static Raw invalid() { return nullptr; }
  void close(Raw icon) const { ::DestroyIcon(icon); }
};
using UniqueIcon = UniqueHandle<IconPolicy>;

// CreateActCtxW reports failure as INVALID_HANDLE_VALUE rather than null, so this policy needs its
// own empty value. With a null one, a failed call would pass for a live context.
struct ActCtxPolicy {
  using Raw = HANDLE;
  static Raw invalid() { return INVALID_HANDLE_VALUE; }
  void close(Raw context) const { ::ReleaseActCtx(context); }
};
using UniqueActCtx = UniqueHandle<ActCtxPolicy>;

// Builds the value byte by byte, so `at` needs no alignment: 34 12 gives 0x1234. The span does not
// check its index, so callers test the size first.
std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The high half is widened to unsigned before the shift. A 16-bit value promotes to int, and one
  // of 0x8000 or more shifted by 16 would not fit there.
  return le16(bytes, at) | static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16;
}
// PNG stores its numbers with the high byte first, unlike the resource structures: 00 00 01 00 is
// 256. Only the top byte needs the cast, since the others stay within int after their shifts.
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 |
         bytes[at + 3];
}

// Gives the lowercase, braced form in which the manifest test writes its ids, because the two are
// compared as plain strings. The result is 38 characters, which fits the buffer with its
// terminator.
std::string guid_text(const GUID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

// Lossy on purpose of comparison and messages: each UTF-16 unit outside ASCII becomes one '?', so
// a surrogate pair gives two. Expected values therefore have to be ASCII.
std::string narrow(std::wstring_view text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// One entry of an icon group: GRPICONDIRENTRY, 14 bytes.
struct GroupEntry {
  int size = 0;  // width and height in pixels; the byte 0 stands for 256
  int height = 0;
  std::uint16_t planes = 0;
  std::uint16_t bit_count = 0;
  std::uint32_t bytes = 0;
  std::uint16_t id = 0;
};

// The shipped programs, which carry the same icon, manifest and version.
struct Program {
  // Joined to the program folder to find the file, and also expected as the OriginalFilename
  // string of its version record.
  const wchar_t* file;
  const char* description;
};

// Each test runs once per Program. SetUp maps the program as data, so none of its code runs, and
// the spans that resource() returns point into that mapping: they are valid only while module_
// holds it. The version and activation-context checks open the file through path_ instead.
class HostResources : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    path_ = program_folder() + GetParam().file;
    module_ = UniqueModule(::LoadLibraryExW(
        path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    // A fatal failure here makes googletest skip the test body, so the tests use module_ without
    // checking it again.
    ASSERT_TRUE(module_) << narrow(path_) << ": error " << ::GetLastError();
  }

  // The bytes of one resource, or nothing when it is missing.
  std::span<const std::uint8_t> resource(const wchar_t* name, const wchar_t* type) const {
    HRSRC found = ::FindResourceW(module_.get(), name, type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module_.get(), found);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    if (!data) return {};
    // The span borrows the mapped bytes. Nothing has to be unlocked or freed, and a failure at any
    // step above yields an empty span, which callers catch by its size.
    return {static_cast<const std::uint8_t*>(data), ::SizeofResource(module_.get(), found)};
  }

  // Integer names come back as "#1", string names as they are. The lambda captures nothing so that
  // it can serve as a C callback, and the vector reaches it through the LONG_PTR argument. A type
  // with no resources gives an empty list.
  std::vector<std::wstring> names_of(const wchar_t* type) const {
    std::vector<std::wstring> names;
    ::EnumResourceNamesW(
        module_.get(), type,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
          auto& out = *reinterpret_cast<std::vector<std::wstring>*>(param);
          // An integer id is carried in the pointer value itself, so it must be told apart before
          // anything reads it as a string. Real strings are copied, as the pointer is only good
          // during the callback.
          out.push_back(IS_INTRESOURCE(name)
                            ? L"#" + std::to_wstring(reinterpret_cast<std::uintptr_t>(name))
                            : std::wstring(name));
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&names));
    return names;
  }

  std::wstring path_;
  UniqueModule module_;
};

TEST_P(HostResources, OneIconGroupOfSixPngImages) {
  const std::vector<std::wstring> groups = names_of(RT_GROUP_ICON);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(narrow(groups[0]), "#1");

  const auto group = resource(MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  // The header takes 6 bytes: reserved, type and count, 2 bytes each. It must be there before the
  // reads below.
  ASSERT_GE(group.size(), 6u);
  EXPECT_EQ(le16(group, 0), 0) << "reserved";
  EXPECT_EQ(le16(group, 2), 1) << "type: icon";
  const std::size_t count = le16(group, 4);
  // For six images this is 6 + 14 * 6 = 90 bytes. The exact match also keeps every read of the
  // loop below inside the group.
  ASSERT_EQ(group.size(), 6 + 14 * count);

  // Keyed by width, so the sizes come out in ascending order for the comparison below, and a
  // second entry of the same width makes emplace report false.
  std::map<int, GroupEntry> by_size;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 14 * i;
    GroupEntry entry;
    entry.size = group[at] == 0 ? 256 : group[at];
    entry.height = group[at + 1] == 0 ? 256 : group[at + 1];
    entry.planes = le16(group, at + 4);
    entry.bit_count = le16(group, at + 6);
    entry.bytes = le32(group, at + 8);
    // In a resource group the entry ends with a 2-byte RT_ICON id, where an .ico file has a 4-byte
    // file offset. The id is what leads from the group to the image.
    entry.id = le16(group, at + 12);
    EXPECT_TRUE(by_size.emplace(entry.size, entry).second) << "two entries of " << entry.size;
  }
  std::vector<int> sizes;
  for (const auto& [size, entry] : by_size) sizes.push_back(size);
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));

  // Each image is a whole PNG file whose header agrees with its entry.
  constexpr std::uint8_t png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& [size, entry] : by_size) {
    SCOPED_TRACE("icon of " + std::to_string(size) + " px, RT_ICON #" + std::to_string(entry.id));
    EXPECT_EQ(entry.height, size);
    EXPECT_EQ(entry.planes, 1);
    EXPECT_EQ(entry.bit_count, 32);
    const auto image = resource(MAKEINTRESOURCEW(entry.id), RT_ICON);
    ASSERT_EQ(image.size(), entry.bytes);
    // The 8-byte signature and the IHDR chunk (4 length, 4 type, 13 data, 4 checksum) make 33
    // bytes. That covers the reads of the type at 12, the width at 16 and the height at 20.
    ASSERT_GE(image.size(), 33u);
    EXPECT_EQ(std::memcmp(image.data(), png_signature, sizeof png_signature), 0) << "not a PNG";
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(image.data()) + 12, 4), "IHDR");
    EXPECT_EQ(be32(image, 16), static_cast<std::uint32_t>(size)) << "PNG width";
    EXPECT_EQ(be32(image, 20), static_cast<std::uint32_t>(size)) << "PNG height";
  }

  // The system picks the image of each exact size from the group and can draw it.
  for (const auto& [size, entry] : by_size) {
    SCOPED_TRACE("icon of " + std::to_string(size) + " px");
    // A failed lookup returns 0, which then differs from the entry's id. The cast only meets the
    // non-const parameter type.
    const int chosen = ::LookupIconIdFromDirectoryEx(const_cast<std::uint8_t*>(group.data()), TRUE,
                                                     size, size, LR_DEFAULTCOLOR);
    EXPECT_EQ(chosen, entry.id);
    const auto image = resource(MAKEINTRESOURCEW(entry.id), RT_ICON);
    UniqueIcon icon(::CreateIconFromResourceEx(const_cast<std::uint8_t*>(image.data()),
                                               static_cast<DWORD>(image.size()), TRUE, 0x00030000,
                                               size, size, LR_DEFAULTCOLOR));
    ASSERT_TRUE(icon) << "error " << ::GetLastError();
    ICONINFO info{};
    // GetIconInfo hands over new colour and mask bitmaps that the caller owns, hence the two
    // DeleteObject calls at the end of the pass.
    ASSERT_TRUE(::GetIconInfo(icon.get(), &info));
    BITMAP bitmap{};
    ASSERT_TRUE(::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap));
    EXPECT_EQ(bitmap.bmWidth, size);
    EXPECT_EQ(bitmap.bmHeight, size);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
  }
}

TEST_P(HostResources, VersionRecordNamesTarnwickAndTheProjectVersion) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path_.c_str(), &ignored);
  ASSERT_NE(size, 0u) << "error " << ::GetLastError();
  // This block owns the whole record. The pointers that VerQueryValueW returns below all point
  // into it, so it must neither be resized nor go away while they are in use.
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path_.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  ASSERT_GE(fixed_size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Two 16-bit parts share each DWORD. Version 1.2.3 would give 0x00010002 here and 0x00030000
  // below, with the fourth part zero.
  constexpr DWORD version_ms = TARNWICK_VERSION_MAJOR << 16 | TARNWICK_VERSION_MINOR;
  constexpr DWORD version_ls = TARNWICK_VERSION_PATCH << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, version_ms);
  EXPECT_EQ(fixed->dwFileVersionLS, version_ls);
  EXPECT_EQ(fixed->dwProductVersionMS, version_ms);
  EXPECT_EQ(fixed->dwProductVersionLS, version_ls);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // The strings are found through the record's own translation, as Explorer finds them.
  WORD* translation = nullptr;
  UINT translation_size = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &translation_size));
  // Four bytes are exactly one pair of language and code page, so a record with a second
  // translation fails here.
  ASSERT_EQ(translation_size, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);
  wchar_t prefix[64];
  // The path wants both words as four hex digits: 0x0409 and 1200 give \StringFileInfo\040904b0\.
  swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);

  const std::string version = TARNWICK_VERSION_TEXT;
  const std::pair<const wchar_t*, std::string> expected[] = {
      {L"CompanyName", "Tarnwick"},
      {L"ProductName", "Tarnwick"},
      {L"FileVersion", version},
      {L"ProductVersion", version},
      {L"FileDescription", GetParam().description},
      {L"OriginalFilename", narrow(GetParam().file)},
  };
  for (const auto& [name, value] : expected) {
    wchar_t* text = nullptr;
    UINT length = 0;
    const std::wstring query = std::wstring(prefix) + name;
    ASSERT_TRUE(
        ::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &length))
        << narrow(query);
    // The reported length can include the terminator. wcsnlen stops at the first null and never
    // reads past that length, so the comparison sees only the text.
    EXPECT_EQ(narrow(std::wstring_view(text, wcsnlen(text, length))), value) << narrow(name);
  }
}

TEST_P(HostResources, ManifestAsksForCommonControls6AsInvokerOnWindows7To11) {
  const auto bytes = resource(MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_FALSE(bytes.empty()) << "no manifest #1";
  // The view needs its explicit length, as resource data carries no promise of a terminating null.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_TRUE(text.starts_with("<?xml ")) << text;
  // Windows 7, 8, 8.1, and 10 and 11.
  const std::vector<std::string> systems = {
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"};
  // These are matched character for character, so a change of attribute order or spacing in the
  // manifest fails the test even where the meaning stays the same.
  std::vector<std::string> parts = {
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
      R"(publicKeyToken="6595b64144ccf1df")",
      R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
  };
  for (const std::string& id : systems) parts.push_back("<supportedOS Id=\"" + id + "\"/>");
  for (const std::string& part : parts) {
    EXPECT_NE(text.find(part), std::string_view::npos) << "missing " << part;
  }

  // The loader's own reading of it: it must parse, find the common controls assembly and give
  // the run level and the operating systems that the text names.
  ACTCTXW request{};
  request.cbSize = sizeof request;
  // Without this flag the call ignores lpResourceName, which selects manifest #1 inside the
  // program file.
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = path_.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(1);
  UniqueActCtx context(::CreateActCtxW(&request));
  ASSERT_TRUE(context) << "error " << ::GetLastError();

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level{};
  // The index is null because the run level belongs to the context as a whole, not to one
  // assembly.
  ASSERT_TRUE(::QueryActCtxW(0, context.get(), nullptr, RunlevelInformationInActivationContext,
                             &run_level, sizeof run_level, nullptr))
      << "error " << ::GetLastError();
  EXPECT_EQ(run_level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
  EXPECT_EQ(run_level.UiAccess, 0u);

  SIZE_T needed = 0;
  ::QueryActCtxW(0, context.get(), nullptr, CompatibilityInformationInActivationContext, nullptr, 0,
                 &needed);
  // The call above has no buffer and is expected to fail; it serves only to fill in the size, so
  // that size is checked in place of its result.
  ASSERT_GE(needed, sizeof(DWORD));
  std::vector<std::uint8_t> compatibility(needed);
  ASSERT_TRUE(::QueryActCtxW(0, context.get(), nullptr, CompatibilityInformationInActivationContext,
                             compatibility.data(), compatibility.size(), nullptr));
  // Newer systems (and Wine) add a MaxVersionTested field to each element, which the MinGW headers
  // lack: the layout is told by the size, a 4-byte count then elements of 32 or of 20 bytes.
  const std::span<const std::uint8_t> info(compatibility);
  const std::size_t count = le32(info, 0);
  ASSERT_GT(count, 0u);
  // With four elements the wide layout takes 8 + 32 * 4 = 136 bytes and the narrow one 4 + 20 * 4
  // = 84. In the wide one the elements start at 8, because their 8-byte field needs that alignment
  // after the 4-byte count.
  const bool wide = info.size() == 8 + 32 * count;
  ASSERT_TRUE(wide || info.size() == 4 + 20 * count) << info.size() << " bytes for " << count;
  const std::size_t first = wide ? 8 : 4;
  const std::size_t stride = wide ? 32 : 20;
  std::vector<std::string> declared;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = first + i * stride;
    // The element type follows the 16-byte GUID in both layouts. Elements of other types are
    // passed over, so the list holds operating systems alone.
    if (le32(info, at + sizeof(GUID)) != ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) continue;
    GUID id;
    std::memcpy(&id, info.data() + at, sizeof id);
    declared.push_back(guid_text(id));
  }
  // Order counts as well: the ids must come back in the sequence of the list above.
  EXPECT_EQ(declared, systems);

  // The second assembly of the context is the one the dependency resolved to.
  ACTIVATION_CONTEXT_QUERY_INDEX index{2, 0};
  // Cleared so that the size left by the compatibility query cannot satisfy the check below if
  // this call sets nothing.
  needed = 0;
  ::QueryActCtxW(0, context.get(), &index, AssemblyDetailedInformationInActivationContext, nullptr,
                 0, &needed);
  ASSERT_GE(needed, sizeof(ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION))
      << "no dependent assembly, error " << ::GetLastError();
  // The strings that the structure points to lie in this same buffer, so it is sized by the call
  // and must outlive `detail`.
  std::vector<std::uint8_t> assembly(needed);
  ASSERT_TRUE(::QueryActCtxW(0, context.get(), &index,
                             AssemblyDetailedInformationInActivationContext, assembly.data(),
                             assembly.size(), nullptr));
  const auto* detail =
      reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(assembly.data());
  ASSERT_NE(detail->lpAssemblyEncodedAssemblyIdentity, nullptr);
  const std::string identity = narrow(detail->lpAssemblyEncodedAssemblyIdentity);
  EXPECT_NE(identity.find("Microsoft.Windows.Common-Controls"), std::string::npos) << identity;
  EXPECT_NE(identity.find("version=\"6.0."), std::string::npos) << identity;
}

INSTANTIATE_TEST_SUITE_P(
    ShippedPrograms, HostResources,
    ::testing::Values(Program{L"tarnwick_nmh.exe", "Tarnwick browser native-messaging host"},
                      Program{L"tarnwick_nmh_ctl.exe",
                              "Tarnwick native-messaging host registration and check"}),
    [](const ::testing::TestParamInfo<Program>& info) {
      // googletest needs a distinct name for each parameter. Every index but 0 gets the second
      // name, so a third program would need a name of its own here.
      return info.index == 0 ? std::string("host") : std::string("registration_program");
    });

}  // namespace
}  // namespace tarnwick
