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

// Whether cmd.exe could take some %NAME% in the line for a variable of the environment. Text
// between two '%' that holds a space, as "50% & Co 100%" does, names none that is ever set.
bool names_a_variable(std::string_view line) {
  for (auto open = line.find('%'); open != std::string_view::npos;) {
    const auto close = line.find('%', open + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view name = line.substr(open + 1, close - open - 1);
    if (!name.empty() && name.find_first_of(" \t\"") == std::string_view::npos) return true;
    open = close;
  }
  return false;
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
  std::string line;
  for (const std::string& part : parts) line += (line.empty() ? "" : " ") + part;
  return names_a_variable(line) ? percent_outside_quotes(line) : line;
}

std::string ctl_command(std::string_view host_folder, const std::vector<std::string>& arguments) {
  return paste_command(join_path(host_folder, CTL_EXE_NAME), arguments);
}

}  // namespace tarnwick
