#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

// A start of the host that Windows refused, as the check's probe met it.
struct RefusedStart {
  const HostStart& start;
  // The commands an administrator runs so that the browsers start the host without cmd.exe;
  // the fix where cmd.exe itself is refused.
  const Fix& direct_start_fix;
};

// What refused the start, in words, and the one fix.
struct StartRefusal {
  std::string cause;
  Fix fix;
};

// The cause of a start that failed with `error`: CreateProcessW's error for the program the
// browser runs (cmd.exe for a start through cmd.exe, else the host), or cmd.exe ending before
// it opened the browser's pipes. nullopt when the error names no known cause.
[[nodiscard]] std::optional<StartRefusal> explain_start_error(const IoError& error,
                                                              const RefusedStart& refused);

// The cause of a host that ended at once, without an answer, with an exit status that Windows
// gives a program it stops as it starts; nullopt for any other status.
[[nodiscard]] std::optional<StartRefusal> explain_exit_status(std::uint32_t status,
                                                              const RefusedStart& refused);

// The fixes that the reads of what decides a start share with the explanations above.

// Where Windows keeps the compatibility layers of programs ("RUNASADMIN" among them), below
// HKCU for the user and HKLM for every user; each value is named by a program's full path.
inline constexpr std::string_view LAYERS_KEY =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

// Removes the program's compatibility layers in the root.
[[nodiscard]] std::string remove_layers_fix(RegRoot root, std::string_view program);

// Sets this user's COMSPEC to Windows' command prompt.
[[nodiscard]] Fix comspec_fix();

// A host with a valid signature.
[[nodiscard]] Fix signed_host_fix();

// The host under %ProgramFiles%, or a rule for its signature.
[[nodiscard]] Fix per_machine_fix();

}  // namespace tarnwick
