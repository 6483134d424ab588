// tarnwick_app_stub: stands in for the desktop application on the host's pipe.

#include <windows.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_stub/app_stub.h"
#include "base/command_line_win32.h"
#include "base/std_text_win32.h"
#include "base/system_message_win32.h"
#include "base/wide_text_win32.h"
#include "resources/version.h"
#include "wire/win32_streams.h"

namespace {

using tarnwick::app_stub::Greeting;
using tarnwick::app_stub::Options;
using tarnwick::app_stub::Reply;

// Must end in a newline: main cuts off the last character, because Lines::write adds its own. The
// names under --greeting and --reply repeat the two tables below by hand.
constexpr std::string_view USAGE =
    "Usage: tarnwick_app_stub [options]\n"
    "Stands in for the Tarnwick desktop application: serves the pipe that tarnwick_nmh opens,\n"
    "accepts the greeting and echoes every request, until standard input ends. Serves every\n"
    "host at once, so ports and one-off messages can be used side by side. Shows each\n"
    "connection's caller and each exchange on standard error.\n"
    "\n"
    "  --pipe PATH         serve PATH instead of the host's pipe (from TARNWICK_IPC_DIR or\n"
    "                      USERNAME, as the host works it out)\n"
    "  --reply-with JSON   answer every request with JSON instead of echoing it\n"
    "  --delay-ms N        wait N milliseconds before each answer\n"
    "  --greeting HOW      accept (default), not-json, empty-frame, array, no-t, wrong-t,\n"
    "                      close-after-greeting or close-after-open\n"
    "  --refuse-greeting   the same as --greeting wrong-t\n"
    "  --reply HOW         answer (default), delay, never, empty-frame, too-large, cut-body,\n"
    "                      two-frames, restart, close or cut-length\n"
    "  --busy              hold the only pipe instance, so that every open fails as busy\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "It guards the pipe as the application must: a DACL for this user alone, the name held\n"
    "from start to end, local clients only, and each client's user checked before a byte is\n"
    "read. For tests of a careless server, each can be turned off:\n"
    "  --default-dacl          the system's default DACL instead of one for this user alone\n"
    "  --no-first-instance     no FILE_FLAG_FIRST_PIPE_INSTANCE: serve beside another server\n"
    "  --allow-remote-clients  no PIPE_REJECT_REMOTE_CLIENTS\n"
    "  --no-client-check       serve clients of any user\n";

// The count must follow the entries. Too small does not compile; too large leaves pairs with an
// empty name, which named() would match to an empty option value.
constexpr std::array<std::pair<std::string_view, Greeting>, 8> GREETING_NAMES{{
    {"accept", Greeting::accept},
    {"not-json", Greeting::reply_not_json},
    {"empty-frame", Greeting::reply_empty_frame},
    {"array", Greeting::reply_array},
    {"no-t", Greeting::reply_without_t},
    {"wrong-t", Greeting::reply_wrong_t},
    {"close-after-greeting", Greeting::close_after_reading},
    {"close-after-open", Greeting::close_after_open},
}};

constexpr std::array<std::pair<std::string_view, Reply>, 10> REPLY_NAMES{{
    {"answer", Reply::answer},
    {"delay", Reply::after_delay},
    {"never", Reply::never},
    {"empty-frame", Reply::empty_frame},
    {"too-large", Reply::announce_too_large},
    {"cut-body", Reply::close_inside_body},
    {"two-frames", Reply::two_frames},
    {"restart", Reply::answer_then_restart},
    {"close", Reply::close_before_reply},
    {"cut-length", Reply::close_inside_length},
}};

// Exact, case-sensitive search, first match wins. An unknown name comes back as nullopt, which
// parse reports.
template <class Value, std::size_t N>
std::optional<Value> named(const std::array<std::pair<std::string_view, Value>, N>& names,
                           std::string_view name) {
  for (const auto& [known, value] : names) {
    if (known == name) return value;
  }
  return std::nullopt;
}

// Each line out at once, whatever buffering the C runtime would do, and whole: lines of the
// pipe's threads do not interleave.
class Lines {
 public:
  explicit Lines(DWORD standard_stream) : standard_stream_(standard_stream) {}

  // Callers pass the line without its newline. A failed write is ignored, so the stub goes on
  // serving when its log cannot be written.
  void write(std::string_view line) {
    std::lock_guard lock(mutex_);
    (void)tarnwick::write_std_text(::GetStdHandle(standard_stream_), std::string(line) + "\n");
  }

 private:
  DWORD standard_stream_;
  std::mutex mutex_;
};

// The rule that a switch turns off; null for any other argument.
bool* rule_switch(std::string_view arg, tarnwick::app_stub::PipeRules& rules) {
  // These fields start out true, and parse writes false through the pointer, which points into the
  // caller's rules.
  if (arg == "--default-dacl") return &rules.user_only_dacl;
  if (arg == "--no-first-instance") return &rules.first_pipe_instance;
  if (arg == "--allow-remote-clients") return &rules.reject_remote_clients;
  if (arg == "--no-client-check") return &rules.check_clients;
  return nullptr;
}

// main turns these into exit codes: 0 for help and version, 2 for wrong. After serve the code is
// 0, or 1 if the stub cannot start.
enum class Parsed { serve, help, version, wrong };

// Works from left to right and stops at the first --help, --version or mistake, so `--help
// --bogus` shows the help while `--bogus --help` is an error. By then options may be partly
// filled; main goes on to use it only after serve. The specific complaint is written here, before
// wrong is returned.
Parsed parse(const std::vector<std::string>& args, Options& options, Lines& errors) {
  bool reply_chosen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help") return Parsed::help;
    if (arg == "--version") return Parsed::version;
    if (arg == "--refuse-greeting") {
      // Shares its field with --greeting, so whichever comes last decides.
      options.greeting = Greeting::reply_wrong_t;
      continue;
    }
    if (arg == "--busy") {
      options.hold_every_instance_busy = true;
      continue;
    }
    if (bool* rule = rule_switch(arg, options.rules)) {
      *rule = false;
      continue;
    }
    constexpr std::string_view VALUE_OPTIONS[] = {"--pipe", "--reply-with", "--delay-ms",
                                                  "--greeting", "--reply"};
    // Checked before the value is looked for, so a misspelled last option is reported as unknown,
    // not as lacking a value. It also lets the final else below stand for --reply: a new entry
    // here needs a branch of its own.
    if (std::ranges::find(VALUE_OPTIONS, arg) == std::end(VALUE_OPTIONS)) {
      errors.write("tarnwick_app_stub: unknown option " + std::string(arg));
      return Parsed::wrong;
    }
    if (i + 1 == args.size()) {
      errors.write("tarnwick_app_stub: " + std::string(arg) + " needs a value");
      return Parsed::wrong;
    }
    // The increment makes the loop skip the value, which is taken even if it looks like an option:
    // `--pipe --busy` sets the path to `--busy`.
    const std::string& value = args[++i];
    if (arg == "--pipe") {
      options.pipe_path = tarnwick::to_wide(value);
    } else if (arg == "--reply-with") {
      // The lambda keeps its own copy, because main passes the argument list as a temporary that
      // is gone before the stub answers anything.
      options.answer = [value](std::string_view) { return value; };
    } else if (arg == "--delay-ms") {
      unsigned long milliseconds = 0;
      const auto [end, fault] =
          std::from_chars(value.data(), value.data() + value.size(), milliseconds);
      // The whole value must be digits: `250ms` leaves end at the m, while an empty value, `-5` or
      // a number too large for unsigned long sets fault.
      if (fault != std::errc() || end != value.data() + value.size()) {
        errors.write("tarnwick_app_stub: --delay-ms takes a number of milliseconds");
        return Parsed::wrong;
      }
      options.delay = std::chrono::milliseconds(milliseconds);
      // A delay alone implies the delayed reply, but --reply wins in either order: `--reply close
      // --delay-ms 50` keeps close through reply_chosen, and `--delay-ms 50 --reply close`
      // overwrites after_delay.
      if (!reply_chosen) options.reply = Reply::after_delay;
    } else if (arg == "--greeting") {
      auto greeting = named(GREETING_NAMES, value);
      if (!greeting) {
        errors.write("tarnwick_app_stub: unknown --greeting " + value);
        return Parsed::wrong;
      }
      options.greeting = *greeting;
    } else {
      auto reply = named(REPLY_NAMES, value);
      if (!reply) {
        errors.write("tarnwick_app_stub: unknown --reply " + value);
        return Parsed::wrong;
      }
      options.reply = *reply;
      reply_chosen = true;
    }
  }
  return Parsed::serve;
}

}  // namespace

int main() {
  // Declared before the stub, and so destroyed after it, because the log callback below holds a
  // reference to it.
  Lines errors(STD_ERROR_HANDLE);
  Options options;
  options.keep_requests = false;
  switch (parse(tarnwick::process_arguments(), options, errors)) {
    case Parsed::help:
      Lines(STD_OUTPUT_HANDLE).write(USAGE.substr(0, USAGE.size() - 1));
      return 0;
    case Parsed::version:
      Lines(STD_OUTPUT_HANDLE).write("tarnwick_app_stub " + std::string(tarnwick::PRODUCT_VERSION));
      return 0;
    case Parsed::wrong:
      errors.write("tarnwick_app_stub: --help shows the options");
      return 2;
    case Parsed::serve:
      break;
  }
  options.log = [&errors](std::string_view line) { errors.write(line); };

  tarnwick::app_stub::AppStub stub(std::move(options));
  if (auto started = stub.start(); !started) {
    errors.write("tarnwick_app_stub: cannot serve " + tarnwick::to_utf8(stub.pipe_path()) + ": " +
                 tarnwick::describe_in_words(started.error()));
    return 1;
  }
  errors.write("tarnwick_app_stub: serving " + tarnwick::to_utf8(stub.pipe_path()));

  // Standard input only tells when to stop; whatever arrives on it is dropped.
  tarnwick::StdinSource input;
  std::array<char, 4096> ignored{};
  for (;;) {
    // A failed read ends the loop just as the end of input does, so the stub is stopped in both
    // cases.
    auto delivered = input.read(ignored);
    if (!delivered || *delivered == 0) break;
  }
  stub.stop();
  errors.write("tarnwick_app_stub: stopped");
  return 0;
}
