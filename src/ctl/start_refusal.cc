/*
 * Turns a failed start of the host into a cause in words and one fix. A start that Windows refused
 * outright comes as an IoError to explain_start_error, a host that ended at once as an exit status
 * to explain_exit_status; both match the number against the constants here and return nullopt for
 * one they do not know. Many answers depend on whether the browser goes through cmd.exe, since the
 * refused program, and with it the fix, may then be cmd.exe and not the host. Nothing here runs a
 * command: the fixes are text for a person.
 */
#include "ctl/start_refusal.h"

#include <cstdio>
#include <initializer_list>

#include "ctl/browsers.h"
#include "ctl/step.h"
#include "resources/version.h"

namespace tarnwick {

namespace {

// Win32 errors of CreateProcessW that name why Windows refused a program.
constexpr std::uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND_CODE = 3;
constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr std::uint32_t ERROR_BAD_EXE_FORMAT_CODE = 193;
constexpr std::uint32_t ERROR_EXE_MACHINE_TYPE_MISMATCH_CODE = 216;
constexpr std::uint32_t ERROR_VIRUS_INFECTED_CODE = 225;
constexpr std::uint32_t ERROR_VIRUS_DELETED_CODE = 226;
constexpr std::uint32_t ERROR_ELEVATION_REQUIRED_CODE = 740;
constexpr std::uint32_t ERROR_ACCESS_DISABLED_BY_POLICY_CODE = 1260;
constexpr std::uint32_t ERROR_SYSTEM_INTEGRITY_POLICY_VIOLATION_CODE = 4551;

// NTSTATUS values with which Windows ends a process that it stops as it starts.
constexpr std::uint32_t STATUS_ACCESS_DISABLED_BY_POLICY_DEFAULT = 0xC0000361;
// With the constant above, one end of the range that explain_exit_status tests, so 0xC0000362 and
// 0xC0000363 count as policy refusals too.
constexpr std::uint32_t STATUS_ACCESS_DISABLED_BY_POLICY_OTHER = 0xC0000364;
constexpr std::uint32_t STATUS_INVALID_IMAGE_HASH = 0xC0000428;
constexpr std::uint32_t STATUS_ELEVATION_REQUIRED = 0xC000042C;
constexpr std::uint32_t STATUS_VIRUS_INFECTED = 0xC0000906;
constexpr std::uint32_t STATUS_VIRUS_DELETED = 0xC0000907;

bool through_cmd(const HostStart& start) {
  return start.mode == StartMode::chrome_cmd;
}

// The program Windows was asked to start.
std::string program(const HostStart& start) {
  if (through_cmd(start)) return "cmd.exe (COMSPEC " + in_quotes(start.command_interpreter) + ")";
  return "tarnwick_nmh.exe";
}

// The file behind the name that program() words, for commands and quoted paths: through cmd.exe it
// is the COMSPEC value, not the host's path.
std::string program_path(const HostStart& start) {
  return through_cmd(start) ? start.command_interpreter : start.host_path;
}

// Always eight digits, padded with zeros: 5 becomes 0x00000005. That is ten characters and a NUL,
// which fit the buffer.
std::string hex(std::uint32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// The release package holds no cmd.exe, so a start through it is mended by pointing COMSPEC at
// Windows' own.
Fix reinstall_fix(const HostStart& start) {
  if (through_cmd(start)) return comspec_fix();
  return in_words("reinstall tarnwick_nmh.exe from the release package");
}

Fix security_product_fix(const HostStart& start) {
  Fix fix = reinstall_fix(start);
  // The old words are read before the assignment replaces them, so they end the new sentence. The
  // command stays as reinstall_fix set it: through cmd.exe those words speak of "the line below",
  // which is that command.
  fix.words = "look in the security product's history for " + in_quotes(program_path(start)) +
              "; if it is the release's own file, report the false detection to the product's "
              "maker, restore the file and " +
              fix.words;
  return fix;
}

// The layers of each program, for this user and, from an administrator prompt, for every user.
Fix elevation_fix(std::initializer_list<std::string_view> programs) {
  // One reg delete line for each root and program, the user's lines first: two programs give four
  // lines. The line break goes before every line but the first, so none is left at the end.
  std::string commands;
  for (const RegRoot root : {RegRoot::current_user, RegRoot::local_machine}) {
    for (const std::string_view program : programs) {
      commands += (commands.empty() ? "" : "\n") + remove_layers_fix(root, program);
    }
  }
  return Fix{"remove the compatibility layers (the HKLM lines from an administrator prompt):",
             std::move(commands)};
}

// The fix where cmd.exe itself is refused: start the host without it.
const Fix& without_cmd_fix(const RefusedStart& refused) {
  // A reference into the caller's RefusedStart; the StartRefusal built from it takes its own copy.
  return refused.direct_start_fix;
}

// Moving the host under %ProgramFiles% does nothing for a user who may not run cmd.exe, so the two
// ways of starting get different fixes.
StartRefusal policy_refusal(const RefusedStart& refused, std::string_view refused_by) {
  if (through_cmd(refused.start)) {
    return {std::string(refused_by) + " do not let this user run " + program(refused.start),
            without_cmd_fix(refused)};
  }
  return {std::string(refused_by) + " do not let this user run tarnwick_nmh.exe",
          per_machine_fix()};
}

}  // namespace

// The value's name is the program's full path, so it stands in quotes for the sake of spaces. /f
// keeps reg.exe from asking before it deletes.
std::string remove_layers_fix(RegRoot root, std::string_view program) {
  return "reg delete \"" + key_text({root, RegView::bits64, std::string(LAYERS_KEY)}) + "\" /v \"" +
         std::string(program) + "\" /f";
}

// A running process keeps the environment it started with, so the browser sees the new COMSPEC
// only after the restart that the words ask for.
Fix comspec_fix() {
  return Fix{
      "set this user's COMSPEC to Windows' command prompt with the line below, then sign out "
      "and in again and restart the browser:",
      "reg add \"HKCU\\Environment\" /v ComSpec /t REG_EXPAND_SZ /d "
      "\"%SystemRoot%\\system32\\cmd.exe\" /f"};
}

Fix signed_host_fix() {
  return in_words(
      "install a signed release of tarnwick_nmh; Smart App Control makes no exception for one "
      "program, and an Application Control policy must allow the release's publisher");
}

// The command gives the package by file name alone, so it works only from the package's folder, as
// the words say.
Fix per_machine_fix() {
  return Fix{
      "install the per-machine package, which puts the host under %ProgramFiles% (or ask "
      "the administrator for an AppLocker publisher rule for the signed host); from an "
      "administrator prompt in the package's folder:",
      "msiexec /i " + std::string(MACHINE_PACKAGE_FILE) + " /qn"};
}

std::optional<StartRefusal> explain_start_error(const IoError& error, const RefusedStart& refused) {
  const HostStart& start = refused.start;
  // The Chrome launch's own error for a cmd.exe that ended before it opened the pipes.
  if (through_cmd(start) && error.kind() == ErrorKind::NotConnected && !error.os_code()) {
    return StartRefusal{
        "cmd.exe ended before it opened the browser's pipes, as it does when a policy disables "
        "the command prompt (DisableCMD) or a security product stops it",
        without_cmd_fix(refused)};
  }
  const auto code = error.os_code();
  // Every case below rests on a Windows error number; without one there is nothing to match.
  if (!code) return std::nullopt;
  switch (*code) {
    case ERROR_FILE_NOT_FOUND_CODE:
    case ERROR_PATH_NOT_FOUND_CODE:
      // CreateProcessW was given the COMSPEC path here, so the missing file is the command
      // interpreter; whether the host exists is not yet known.
      if (through_cmd(start)) {
        return StartRefusal{"COMSPEC names " + in_quotes(start.command_interpreter) +
                                ", which does not exist, so the browser cannot run cmd.exe",
                            comspec_fix()};
      }
      return StartRefusal{in_quotes(start.host_path) + " does not exist", reinstall_fix(start)};
    case ERROR_ACCESS_DISABLED_BY_POLICY_CODE:
      return policy_refusal(refused, "Software Restriction Policies or AppLocker");
    case ERROR_SYSTEM_INTEGRITY_POLICY_VIOLATION_CODE:
      // A signed host cannot help while cmd.exe is the program refused, so signed_host_fix is kept
      // for the direct start.
      if (through_cmd(start)) {
        return StartRefusal{
            "Windows Defender Application Control does not let this user run " + program(start),
            without_cmd_fix(refused)};
      }
      return StartRefusal{
          "Windows Defender Application Control (Smart App Control is one form of it) does not "
          "trust tarnwick_nmh.exe",
          signed_host_fix()};
    case ERROR_VIRUS_INFECTED_CODE:
      return StartRefusal{
          "a security product took " + program(start) + " for malware and refused to start it",
          security_product_fix(start)};
    case ERROR_VIRUS_DELETED_CODE:
      return StartRefusal{
          "a security product took " + program(start) + " for malware and deleted it",
          security_product_fix(start)};
    case ERROR_ACCESS_DENIED_CODE:
      // Access denied does not tell missing rights from a security product's block, so the cause
      // names both. icacls with only a path lists the rights and changes nothing, which lets the
      // reader find out which it was.
      return StartRefusal{
          "this user may not run " + program(start) + ", or a security product stopped it",
          Fix{"see who may run it, and give this user the right to run it" +
                  std::string(through_cmd(start)
                                  ? ""
                                  : " (or reinstall tarnwick_nmh.exe from the release package "
                                    "where this user may run it)") +
                  ":",
              "icacls \"" + program_path(start) + "\""}};
    case ERROR_BAD_EXE_FORMAT_CODE:
      return StartRefusal{program(start) +
                              " is not a Windows program: the file is damaged or is "
                              "not the one it should be",
                          reinstall_fix(start)};
    case ERROR_EXE_MACHINE_TYPE_MISMATCH_CODE:
      return StartRefusal{program(start) +
                              " is built for another kind of processor than this "
                              "Windows runs; tarnwick_nmh.exe is for x64",
                          in_words("install tarnwick_nmh on 64-bit Windows for x64, or on "
                                   "Windows 11 for Arm, which runs x64 programs")};
    case ERROR_ELEVATION_REQUIRED_CODE:
      // The error concerns the one program CreateProcessW was given, so the fix has two lines, one
      // for each root. explain_exit_status cannot tell which program it was and lists both for a
      // start through cmd.exe.
      return StartRefusal{program(start) +
                              " asks to run as administrator (a compatibility "
                              "setting \"Run this program as an administrator\"), "
                              "which a browser's start cannot grant",
                          elevation_fix({program_path(start)})};
    default:
      return std::nullopt;
  }
}

// Looks at the number alone, so the caller must already know that the host ended at once without
// an answer; a host that ran normally is not told apart here.
std::optional<StartRefusal> explain_exit_status(std::uint32_t status, const RefusedStart& refused) {
  const HostStart& start = refused.start;
  const std::string ended = "it ended as it started with status " + hex(status);
  // Both ends are included, and the range is tested apart from the switch, which matches single
  // values.
  if (status >= STATUS_ACCESS_DISABLED_BY_POLICY_DEFAULT &&
      status <= STATUS_ACCESS_DISABLED_BY_POLICY_OTHER) {
    return StartRefusal{ended +
                            ": Software Restriction Policies or AppLocker do not let this user "
                            "run tarnwick_nmh.exe",
                        per_machine_fix()};
  }
  switch (status) {
    case STATUS_INVALID_IMAGE_HASH:
      // Names the host for either way of starting, where explain_start_error would name cmd.exe
      // for a start through it.
      return StartRefusal{ended +
                              " (STATUS_INVALID_IMAGE_HASH): Windows' code integrity, as "
                              "Application Control and Smart App Control use it, does not "
                              "accept the signature of tarnwick_nmh.exe",
                          signed_host_fix()};
    case STATUS_ELEVATION_REQUIRED:
      return StartRefusal{ended +
                              " (STATUS_ELEVATION_REQUIRED): it asks to run as administrator, "
                              "which a browser's start cannot grant",
                          // Through cmd.exe, the flag may be on either program.
                          through_cmd(start)
                              ? elevation_fix({start.command_interpreter, start.host_path})
                              : elevation_fix({start.host_path})};
    case STATUS_VIRUS_INFECTED:
    case STATUS_VIRUS_DELETED:
      return StartRefusal{ended + ": a security product took tarnwick_nmh.exe for malware",
                          security_product_fix(start)};
    // An ordinary exit code, such as 0 or 1, is no refusal by Windows and gets no explanation.
    default:
      return std::nullopt;
  }
}

}  // namespace tarnwick
