#pragma once

#include <string>
#include <string_view>

#include "ctl/arguments.h"
#include "ctl/system.h"

namespace tarnwick {

// What a command prints and its exit status.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

// The value in the host's key that names the highest key install made on the way to it, as
// "HKCU\SOFTWARE\Google", so that uninstall removes exactly the keys install made.
inline constexpr std::string_view CREATED_KEY_VALUE = "TarnwickCreatedKey";
// The value in a host key that install made that names the extension IDs it registered,
// separated by spaces, so that repair finds them when every manifest is gone.
inline constexpr std::string_view IDS_RECORD_VALUE = "TarnwickExtensionIds";

// Writes the manifests beside the host in `host_folder` and registers them for the IDs in
// `options`, per user or per machine. A format given no ID is left as it is, and the outcome
// says so when it is registered. Running it again with the same options changes nothing.
[[nodiscard]] Outcome install(const Options& options, std::string_view host_folder,
                              const System& system);

// Removes what install wrote for the formats chosen in `options`, and the keys it made above
// the host's key once they are empty. A manifest that a registration of the other scope may
// still use stays. Running it again finds nothing to do.
[[nodiscard]] Outcome uninstall(const Options& options, std::string_view host_folder,
                                const System& system);

}  // namespace tarnwick
