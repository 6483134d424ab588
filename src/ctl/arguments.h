#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarnwick {

enum class Command : std::uint8_t { install, uninstall, check, help };

struct Options {
  Command command = Command::help;
  std::vector<std::string> chrome_ids;   // install: each --chrome ID, once each
  std::vector<std::string> firefox_ids;  // install: each --firefox ID, once each
  bool chrome = false;                   // uninstall --chrome
  bool firefox = false;                  // uninstall --firefox
  bool machine = false;
  bool json = false;  // check --json

  friend bool operator==(const Options&, const Options&) = default;
};

// The arguments after the program name. A refusal is the message for standard error; the
// program then ends with status 2 before it changes anything.
[[nodiscard]] std::expected<Options, std::string> parse_arguments(
    std::span<const std::string> arguments);

[[nodiscard]] std::string usage_text();

}  // namespace tarnwick
