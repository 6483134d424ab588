#include "ctl/paste_command.h"

#include <algorithm>

#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

// Characters that cmd.exe reads as its own outside double quotes, and the spaces that split
// arguments.
constexpr std::string_view NEEDS_QUOTES = " \t&|<>()^%!,;=";

// In double quotes as the program splits its command line: backslashes before the closing
// quote are doubled, so that they stay backslashes.
std::string in_double_quotes(std::string_view text) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    backslashes = c == '\\' ? backslashes + 1 : 0;
    out.push_back(c);
  }
  out.append(backslashes, '\\');
  out.push_back('"');
  return out;
}

// "a"^%"b": cmd.exe expands %NAME% before it looks at quotes, and a caret outside quotes keeps
// the '%' it stands before from starting a name; the quotes on both sides join into one argument.
std::string percent_outside_quotes(std::string_view quoted_text) {
  std::string out;
  for (const char c : quoted_text) {
    if (c == '%') {
      out += "\"^%\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string paste_command(std::string_view program_path,
                          const std::vector<std::string>& arguments) {
  std::vector<std::string> parts{in_double_quotes(program_path)};
  for (const std::string& argument : arguments) {
    const bool plain =
        !argument.empty() && argument.find_first_of(NEEDS_QUOTES) == std::string::npos;
    parts.push_back(plain ? argument : in_double_quotes(argument));
  }
  auto percents = std::ranges::count(program_path, '%');
  for (const std::string& argument : arguments) percents += std::ranges::count(argument, '%');
  std::string line;
  for (const std::string& part : parts) {
    if (!line.empty()) line.push_back(' ');
    line += percents >= 2 ? percent_outside_quotes(part) : part;
  }
  return line;
}

std::string ctl_command(std::string_view host_folder, const std::vector<std::string>& arguments) {
  return paste_command(join_path(host_folder, CTL_EXE_NAME), arguments);
}

}  // namespace tarnwick
