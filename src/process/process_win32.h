#pragma once

#include <map>
#include <optional>
#include <string>

namespace tarnwick {

// The running program's own file, as a full path.
[[nodiscard]] std::wstring program_path();

// The folder of the running program, with a trailing separator; the build puts every program
// of the project there.
[[nodiscard]] std::wstring program_folder();

// This process's environment with `changes` applied (nullopt removes a variable), as the
// block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT.
[[nodiscard]] std::wstring environment_block(
    const std::map<std::wstring, std::optional<std::wstring>>& changes);

}  // namespace tarnwick
