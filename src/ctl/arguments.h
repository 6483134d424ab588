#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

enum class Command : std::uint8_t { install, repair, uninstall, check, help, version };

// What the command line says of one manifest format (`manifest_formats()`, in its order).
struct FormatOptions {
  std::vector<std::string> ids;  // install: each ID of its option, once each
  bool chosen = false;           // uninstall: named by its option, or none was named

  friend bool operator==(const FormatOptions&, const FormatOptions&) = default;
};

struct Options {
  Command command = Command::help;
  std::vector<FormatOptions> formats;  // one per manifest format
  bool machine = false;
  bool json = false;     // check --json
  bool dry_run = false;  // repair --dry-run
  bool quiet = false;    // repair --quiet

  friend bool operator==(const Options&, const Options&) = default;
};

// Options with an empty entry for every manifest format.
[[nodiscard]] Options no_options(Command command);

// The arguments after the program name. A refusal is the message for standard error; the
// program then ends with status 2 before it changes anything.
[[nodiscard]] std::expected<Options, std::string> parse_arguments(
    std::span<const std::string> arguments);

[[nodiscard]] std::string usage_text();

}  // namespace tarnwick
