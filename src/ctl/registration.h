#pragma once

#include <string_view>

#include "ctl/arguments.h"
#include "ctl/registration_writer.h"
#include "ctl/system.h"

namespace tarnwick {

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
