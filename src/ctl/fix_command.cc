#include "ctl/fix_command.h"

#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

// Characters that cmd.exe or the program's splitter would read as more than themselves.
bool needs_quotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(" \t&|<>^()%!,;=\"") != std::string_view::npos;
}

// Whether some text between two '%' of the argument names a variable that is set.
bool names_a_set_variable(std::string_view text, const VariableIsSet& is_set) {
  for (auto open = text.find('%'); open != std::string_view::npos;) {
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) return false;
    if (close > open + 1 && is_set(text.substr(open + 1, close - open - 1))) return true;
    open = close;
  }
  return false;
}

// In double quotes, where cmd.exe takes nothing for an operator. cmd.exe still replaces a
// %NAME% of a variable that is set, so then each '%' stands outside the quotes with a caret
// before it, which cmd.exe drops only after it has looked for variables: no name it looks up
// is then set. The splitter of an argument reads backslashes before a quote as escapes, so
// those are doubled; a program's name is read without escapes. A fix's texts hold no '"'.
std::string quoted(std::string_view text, bool program, const VariableIsSet& is_set) {
  if (!needs_quotes(text)) return std::string(text);
  const bool guard = names_a_set_variable(text, is_set);
  std::string out = "\"";
  auto close = [&] {
    if (!program) out.append(out.size() - 1 - out.find_last_not_of('\\'), '\\');
    out.push_back('"');
  };
  for (const char c : text) {
    if (c == '%' && guard) {
      close();
      out += "^%\"";
    } else {
      out.push_back(c);
    }
  }
  close();
  return out;
}

}  // namespace

std::string cmd_line(std::string_view program, std::span<const std::string> arguments,
                     const VariableIsSet& is_set) {
  std::string line = quoted(program, true, is_set);
  // A full path is quoted even where it need not be: a command's name is one thing in quotes.
  if (program.find('\\') != std::string_view::npos && !line.starts_with('"')) {
    line = "\"" + line + "\"";
  }
  for (const std::string& argument : arguments) line += " " + quoted(argument, false, is_set);
  return line;
}

FixCommands::FixCommands(std::string_view program_folder, VariableIsSet is_set)
    : folder_(program_folder),
      program_(join_path(program_folder, CTL_EXE_NAME)),
      is_set_(std::move(is_set)) {}

std::string FixCommands::line(const std::vector<std::string>& arguments) const {
  return cmd_line(program_, arguments, is_set_);
}

std::string FixCommands::repair(RegRoot root) const {
  if (root == RegRoot::local_machine) return line({"repair", "--machine"});
  return line({"repair"});
}

std::string FixCommands::check() const {
  return line({"check"});
}

}  // namespace tarnwick
