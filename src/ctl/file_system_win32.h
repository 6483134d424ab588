#pragma once

#include "ctl/system.h"

namespace tarnwick {

// The path as the system's file calls take it: with the \\?\ prefix from MAX_PATH on.
[[nodiscard]] std::wstring system_path(std::string_view path);

// Files through kernel32. Absolute paths of MAX_PATH or more go out with the \\?\ prefix, so
// that a folder close to the limit still works.
class Win32FileSystem final : public FileSystem {
 public:
  [[nodiscard]] IoResult<PathKind> kind(std::string_view path) override;
  [[nodiscard]] IoResult<std::string> read(std::string_view path) override;
  [[nodiscard]] IoResult<void> write(std::string_view path, std::string_view bytes) override;
  [[nodiscard]] IoResult<void> remove(std::string_view path) override;
  [[nodiscard]] IoResult<Signature> signature(std::string_view path) override;
};

}  // namespace tarnwick
