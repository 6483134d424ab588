#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Splits a command line by the usual Windows rules. The first element is the program name;
// an empty command line gives an empty program name and no arguments.
[[nodiscard]] std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// The arguments after the program name, as UTF-8; an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::vector<std::string> command_line_arguments(std::u16string_view command_line);

// One argument quoted so that split_command_line (and CommandLineToArgvW and the C runtime)
// give it back unchanged; left alone when it holds no blank and no quote, as both browsers do.
// A program name, which those rules split without escapes, comes back unchanged as long as it
// holds no quote and does not end in a backslash: true of every file path.
[[nodiscard]] std::u16string quote_argument(std::u16string_view argument);

}  // namespace tarnwick
