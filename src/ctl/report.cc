/*
 * Turns a finished check report into text for people or JSON for programs. The text path first
 * merges the faults of browser steps and probes into numbered problems, then prints one line per
 * browser that refers to those numbers, then either the problems or, when verbose, the steps one
 * by one. The numbers come from the order in which faults are added, so collecting has to be
 * complete before the first line is rendered. Problems keep the addresses of the report's steps,
 * so the report must stay alive and unchanged while they are in use. The JSON path skips the
 * merging and writes the steps as they are.
 */
#include "ctl/report.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ctl/browsers.h"
#include "ctl/extension_id.h"
#include "ctl/manifest.h"
#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

// The text report shouts only a failure.
std::string_view verdict_label(Verdict verdict) {
  return verdict == Verdict::fail ? "FAIL" : verdict_name(verdict);
}

// Ranks verdicts so that the worst of several can be kept: fail 3, warn 2, info 1, ok 0. The
// enumerators' own order is not relied on.
int severity(Verdict verdict) {
  switch (verdict) {
    case Verdict::fail:
      return 3;
    case Verdict::warn:
      return 2;
    case Verdict::info:
      return 1;
    case Verdict::ok:
      break;
  }
  return 0;
}

// Fills up with spaces but does not cut: "ok" at width 6 gains four spaces, while a text of the
// full width or longer comes back whole, with no space before the next column.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.resize(width, ' ');
  return out;
}

// "a", "a and b", "a, b and c"
std::string joined(const std::vector<std::string>& items, std::string_view last = " and ") {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last separator replaces the comma, so two items get just " and ". A single item gets no
    // separator, and an empty list gives "".
    if (i > 0) out += i + 1 == items.size() ? std::string(last) : ", ";
    out += items[i];
  }
  return out;
}

// The fix's commands, one a line.
std::vector<std::string> command_lines(const Fix& fix) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < fix.command.size();) {
    // find gives npos for a last line without a newline; min turns that into the end of the text,
    // and start then moves past it and ends the loop. "a\nb" and "a\nb\n" both give two lines,
    // while a blank line in the middle is kept as an empty entry.
    const std::size_t end = std::min(fix.command.find('\n', start), fix.command.size());
    lines.push_back(fix.command.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// How the fix reads: its words, then each command on a line of its own, to be copied whole.
void render_fix(std::string& out, const Fix& fix, std::string_view indent) {
  if (fix.empty()) return;
  std::string label = std::string(indent) + "fix: ";
  if (!fix.words.empty()) {
    out += label + fix.words + "\n";
    // Five spaces, as wide as "fix: ", so later lines align under the first. Without words, the
    // first command takes the "fix: " label itself.
    label = std::string(indent) + "     ";
  }
  for (const std::string& command : command_lines(fix)) {
    out += label + command + "\n";
    label = std::string(indent) + "     ";
  }
}

// Besides being printed, this text is what add_with compares to drop repeated lines, so two steps
// that render alike count as one line there.
std::string step_line(const Step& s) {
  return padded(step_name(s.kind), 15) + s.found;
}

// -------------------------------------------------------------------------------------------
// The problems: each cause once, with the steps that lead to it and its one fix

// One cause, and the steps of the first browser it touches that lead to it.
struct Cause {
  std::string headline;
  std::vector<std::string> lines;
};

struct Problem {
  Verdict verdict = Verdict::warn;
  std::vector<Cause> causes;
  std::string fix_words;
  std::vector<std::string> commands;  // of every step it stands for, each once
  std::vector<std::string> browsers;  // that meet it, in the report's order
  // Addresses of steps inside the report, not copies: number_of recognises a step by its address,
  // so a copy of a step would not be found.
  std::vector<const Step*> steps;     // every step it stands for
};

// Merges faults into problems in the order they arrive. A problem's position gives its number, so
// entries are appended and not reordered or removed.
class Problems {
 public:
  // A fault of a browser: the registration it found, and for a fault in what the manifest
  // says, the manifest, lead to it; to what Windows decides about a start, nothing does.
  void add(const Step& s, const std::string& browser, const std::vector<Step>& before) {
    std::vector<std::string> lines;
    for (const Step& earlier : before) {
      // Compares StepKind values by order, so the enumeration must keep the checks of the
      // manifest's content after json. A fault there shows the registry and manifest file lines; a
      // fault at json or before shows the registry line alone.
      const bool leads = s.kind != StepKind::start &&
                         (earlier.kind == StepKind::registry ||
                          (earlier.kind == StepKind::manifest_file && s.kind > StepKind::json));
      // Only steps that passed are listed as leading here; an earlier failure or warning is added
      // as a fault of its own.
      if (earlier.verdict == Verdict::ok && leads) lines.push_back(step_line(earlier));
    }
    // Without a cause the headline is the step's found text, so its own line would say the same
    // twice.
    if (!s.cause.empty()) lines.push_back(step_line(s));
    // The reference points into problems_ and holds only until the next problem is appended, so it
    // is used up within this call.
    Problem& problem = add_with(s, std::move(lines));
    if (std::ranges::find(problem.browsers, browser) == problem.browsers.end()) {
      problem.browsers.push_back(browser);
    }
  }
  // A fault of a probe, which stands alone.
  void add_probe(const Step& s) {
    (void)add_with(s, s.cause.empty() ? std::vector<std::string>{} : std::vector{step_line(s)});
  }

  // The problem's number, from 1, for a step it stands for; 0 for none.
  [[nodiscard]] std::size_t number_of(const Step& s) const {
    for (std::size_t i = 0; i < problems_.size(); ++i) {
      if (std::ranges::find(problems_[i].steps, &s) != problems_[i].steps.end()) return i + 1;
    }
    return 0;
  }
  [[nodiscard]] const std::vector<Problem>& all() const { return problems_; }

 private:
  [[nodiscard]] Problem& add_with(const Step& s, std::vector<std::string> lines) {
    const std::string headline = s.cause.empty() ? s.found : s.cause;
    const std::vector<std::string> commands = command_lines(s.fix);
    auto has_headline = [&](const Problem& p) {
      return std::ranges::any_of(p.causes, [&](const Cause& c) { return c.headline == headline; });
    };
    // The step's fix is all of the problem's or a part of it: its words and its commands.
    auto has_fix = [&](const Problem& p) {
      // A step without commands can share a fix only through its words, and only with a problem
      // that has no commands either. With neither words nor commands it can join by headline
      // alone.
      if (commands.empty()) return p.commands.empty() && !s.fix.words.empty();
      // The test runs one way: a step with command a joins a problem with a and b, but a step with
      // a and b does not join a problem with only a, unless they share a headline.
      return std::ranges::all_of(commands, [&](const std::string& c) {
        return std::ranges::find(p.commands, c) != p.commands.end();
      });
    };
    // One cause is one problem, wherever it shows, with one fix: where the fix's commands
    // differ between the browsers it touches (each browser's policy), that fix gives each of
    // them. Causes that the same fix mends are one problem too.
    auto same = std::ranges::find_if(problems_, [&](const Problem& p) {
      // Equal fix words are required in both cases, so one headline with two differently worded
      // fixes makes two problems. The first match is taken.
      return p.fix_words == s.fix.words && (has_headline(p) || has_fix(p));
    });
    if (same == problems_.end()) {
      problems_.push_back(Problem{s.verdict, {}, s.fix.words, {}, {}, {}});
      // push_back may move the vector's storage, which makes the old iterator invalid, so it is
      // taken again.
      same = problems_.end() - 1;
    }
    // From here new and joined problems are treated alike: commands are added without duplicates,
    // and the verdict can only rise.
    for (const std::string& command : commands) {
      if (std::ranges::find(same->commands, command) == same->commands.end()) {
        same->commands.push_back(command);
      }
    }
    if (severity(s.verdict) > severity(same->verdict)) same->verdict = s.verdict;
    // For a known headline the new lines are dropped, so a cause keeps the steps of the browser
    // that showed it first.
    if (!has_headline(*same)) {
      // A step that leads to an earlier cause of the problem is said there.
      std::erase_if(lines, [&](const std::string& line) {
        return std::ranges::any_of(same->causes, [&](const Cause& c) {
          return std::ranges::find(c.lines, line) != c.lines.end();
        });
      });
      same->causes.push_back(Cause{headline, std::move(lines)});
    }
    same->steps.push_back(&s);
    return *same;
  }

  std::vector<Problem> problems_;
};

bool is_problem(const Step& s) {
  return s.verdict == Verdict::fail || s.verdict == Verdict::warn;
}

// Browsers go first and probes after them, which fixes the numbering that the browser lines and
// the problem list share.
Problems problems_of(const CheckReport& report) {
  Problems problems;
  for (const BrowserResult& result : report.browsers) {
    for (std::size_t i = 0; i < result.steps.size(); ++i) {
      const Step& s = result.steps[i];
      if (!is_problem(s)) continue;
      // s refers to the step in the report, whose address is kept. The vector beside it is a
      // temporary copy of the steps before s, from which add takes only text.
      problems.add(s, std::string(result.browser->name),
                   std::vector<Step>(result.steps.begin(),
                                     result.steps.begin() + static_cast<std::ptrdiff_t>(i)));
    }
  }
  for (const Step& s : report.probes) {
    if (is_problem(s)) problems.add_probe(s);
  }
  return problems;
}

// -------------------------------------------------------------------------------------------
// One line per browser

// " (see 1)", " (see 1 and 2)", or "".
std::string see(std::vector<std::size_t> numbers) {
  // unique removes only neighbouring duplicates, hence the sort. For 2, 0, 1, 2 the list becomes
  // 0, 1, 2; the 0, which stands for no problem, is skipped below, leaving " (see 1 and 2)".
  std::ranges::sort(numbers);
  const auto [end, last] = std::ranges::unique(numbers);
  numbers.erase(end, last);
  std::vector<std::string> texts;
  for (std::size_t n : numbers) {
    if (n > 0) texts.push_back(std::to_string(n));
  }
  return texts.empty() ? "" : " (see " + joined(texts) + ")";
}

// The IDs the browser lets in, shortened to one and how many more.
std::string allows(const BrowserResult& result) {
  const ManifestFormat& format = result.browser->manifest;
  std::vector<std::string> ids;
  // IDs that were asked about are all named, without a look at their allowed flag; browser_line
  // calls this only for a browser that works. Otherwise the registered callers are shortened:
  // three of them give the first and "2 more".
  if (!result.asked.empty()) {
    for (const AskedCaller& asked : result.asked) ids.push_back(asked.id);
    return "allows " + joined(ids);
  }
  for (const std::string& caller : result.callers) {
    const std::string id = format.id_of_caller(caller);
    // A caller from which the format gets no ID is shown as it stands.
    ids.push_back(id.empty() ? caller : id);
  }
  if (ids.empty()) return "";
  if (ids.size() == 1) return "allows " + ids.front();
  return "allows " + ids.front() + " and " + std::to_string(ids.size() - 1) + " more";
}

// Where the browser's text for a fault is not known (Firefox's for a refused start).
std::string told_is_not_known(const Browser& browser) {
  std::string_view caller = browser.manifest.id_kind;  // "add-on ID"
  // Cuts the three characters of " ID", so "add-on ID" reads "what the add-on is told is not
  // known". Only the view shrinks; the browser's text stays as it is.
  if (caller.ends_with(" ID")) caller.remove_suffix(3);
  return "what the " + std::string(caller) + " is told is not known";
}

std::string seconds(std::uint32_t milliseconds) {
  // The largest 32-bit count gives "4294967.3 s", which fits well within the buffer. 1260 ms reads
  // "1.3 s", and 40 ms reads "0.0 s".
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", milliseconds / 1000.0);
  return text;
}

// Starts from the worst verdict among the browser's steps, which the cases below replace or raise.
// The problem numbers gathered here are kept in each case, so even a browser shown as not
// registered still points to its problems.
std::string browser_line(const CheckReport& report, const Problems& problems,
                         const BrowserResult& result) {
  Verdict verdict = Verdict::ok;
  std::vector<std::size_t> numbers;
  for (const Step& s : result.steps) {
    if (!is_problem(s)) continue;
    if (severity(s.verdict) > severity(verdict)) verdict = s.verdict;
    numbers.push_back(problems.number_of(s));
  }
  std::string text;
  if (!result.registered) {
    verdict = Verdict::info;
    text = "not registered";
  } else if (!result.works) {
    // Tested before the answer, because an unreadable state leaves open what the browser would do:
    // that is a warning, while a known refusal is a failure.
    verdict = result.known ? Verdict::fail : Verdict::warn;
    std::string who;
    for (const AskedCaller& asked : result.asked) {
      if (!asked.allowed) who += (who.empty() ? "" : ", ") + asked.id;
    }
    if (!result.known) {
      text = "what it finds is not known: something could not be read";
    } else if (result.answer.empty()) {
      text = "cannot start the host; " + told_is_not_known(*result.browser);
    } else {
      text = "answers \"" + result.answer + "\"" + (who.empty() ? "" : " to " + who);
    }
  } else {
    // Reads scope without a test, so a result that is registered and works must have it set.
    text = std::string(root_name(*result.scope));
    const std::string this_host = join_path(report.program_folder, HOST_EXE_NAME);
    // The host's path is shown only when it is not the one in this copy's folder.
    if (!result.host_path.empty() && !same_path(result.host_path, this_host)) {
      text += ", " + in_quotes(result.host_path);
    }
    if (const std::string who = allows(result); !who.empty()) text += "; " + who;
    std::vector<std::string> ways;
    std::vector<std::string> times;
    bool all_answered = true;
    for (const PlannedStart& planned : result.starts) {
      ways.emplace_back(start_facts(planned.start.mode).how);
      // host_probes[i] and probes[i] describe the same probe, so both lists must keep the same
      // order, and probes must be at least as long. Steps after the host probes, such as the
      // application's, have no partner.
      for (std::size_t i = 0; i < report.host_probes.size(); ++i) {
        const HostProbe& probed = report.host_probes[i];
        if (!(probed.start == planned.start)) continue;
        const Step& probe = report.probes[i];
        // A browser whose own steps are all right still takes the verdict of a start that went
        // badly, and the number of its problem.
        if (severity(probe.verdict) > severity(verdict)) verdict = probe.verdict;
        if (is_problem(probe)) numbers.push_back(problems.number_of(probe));
        // With no matching probe this stays true and times stays empty, so the line says nothing
        // about answers. One start without an answer hides the times of the others.
        all_answered = all_answered && probed.answered;
        if (probed.answered) times.push_back(seconds(probed.answer_ms));
      }
    }
    text += "; " + joined(ways, " or ");
    if (!result.starts.empty() && !result.starts.front().note.empty()) {
      text += " (" + result.starts.front().note + ")";
    }
    if (!all_answered) {
      text += ", no answer";
    } else if (!times.empty()) {
      text += ", answered in " + joined(times);
    }
  }
  return "  " + padded(verdict_label(verdict), 6) + padded(result.browser->name, 12) + text +
         see(std::move(numbers)) + "\n";
}

void render_problems(std::string& out, const Problems& problems) {
  std::size_t number = 0;
  for (const Problem& p : problems.all()) {
    out += "\n";
    for (std::size_t i = 0; i < p.causes.size(); ++i) {
      // Only the first cause carries the number; further causes leave that column blank. add_with
      // gives each problem at least one cause, so the count here agrees with number_of.
      out += padded(i == 0 ? std::to_string(++number) + "." : "", 3) +
             padded(verdict_label(p.verdict), 6) + p.causes[i].headline + "\n";
      for (const std::string& line : p.causes[i].lines) out += "         " + line + "\n";
    }
    // One browser's problem is named by its line above.
    if (p.browsers.size() > 1) out += "   browsers: " + joined(p.browsers) + "\n";
    // Joined by newlines because Fix holds its commands as one text, which render_fix splits
    // again.
    std::string commands;
    for (const std::string& command : p.commands) {
      commands += (commands.empty() ? "" : "\n") + command;
    }
    render_fix(out, Fix{p.fix_words, std::move(commands)}, "   ");
  }
}

std::string result_line(const CheckReport& report) {
  const std::string status = " (exit status " + std::to_string(report.exit_status) + ").\n";
  // The first case that fits decides the sentence: success, then no registration at all, then
  // something unreadable, and last the general one.
  if (report.exit_status == 0) return "Result: registered, and the host starts" + status;
  if (std::ranges::none_of(report.browsers, [](const BrowserResult& r) { return r.registered; })) {
    return "Result: no browser finds the host: it is not registered" + status;
  }
  if (std::ranges::any_of(report.browsers, [](const BrowserResult& r) { return !r.known; })) {
    return "Result: something could not be read, so what a browser does is not known" + status;
  }
  return "Result: something to fix, as said above" + status;
}

std::string heading(const CheckReport& report) {
  return "tarnwick_nmh_ctl " + report.version + " check: how each browser finds " +
         std::string(HOST_NAME) + "\nThis copy: " + in_quotes(report.program_folder) + "\n";
}

// Every step of a browser, in its order, each failure and warning with its fix.
void render_steps(std::string& out, const std::vector<Step>& steps) {
  // Nothing is merged here: a cause that several browsers share is printed, with its fix, under
  // each of them.
  for (const Step& s : steps) {
    out += "  " + padded(verdict_label(s.verdict), 6) + step_line(s) + "\n";
    if (!s.cause.empty()) out += "        cause: " + s.cause + "\n";
    render_fix(out, s.fix, "        ");
  }
}

JsonValue step_json(const Step& s) {
  JsonValue j{
      {"step", step_name(s.kind)}, {"verdict", verdict_name(s.verdict)}, {"found", s.found}};
  // cause, fix and command are written as null when empty, so a reader finds these keys in each
  // step. details is different: it is left out when null.
  j["cause"] = s.cause.empty() ? JsonValue(nullptr) : JsonValue(s.cause);
  j["fix"] = s.fix.empty() ? JsonValue(nullptr) : JsonValue(s.fix.text());
  j["command"] = s.fix.command.empty() ? JsonValue(nullptr) : JsonValue(s.fix.command);
  if (!s.details.is_null()) j["details"] = s.details;
  return j;
}

}  // namespace

std::string render_text(const CheckReport& report, bool verbose) {
  // Built before any line is printed, since the browser lines already need the final numbers. It
  // points into report.
  const Problems problems = problems_of(report);
  std::string out = heading(report) + "\n";
  for (const BrowserResult& result : report.browsers) {
    out += browser_line(report, problems, result);
  }
  // The application's step must be the last probe, and probes must not be empty, because back() on
  // an empty vector is undefined.
  const Step& application = report.probes.back();
  // For a step that is no problem number_of gives 0, and see turns that into an empty text.
  out += "  " + padded(verdict_label(application.verdict), 6) + padded("application", 12) +
         application.found + see({problems.number_of(application)}) + "\n";

  if (verbose) {
    for (const BrowserResult& result : report.browsers) {
      out += "\n" + full_name(*result.browser) + "\n";
      render_steps(out, result.steps);
      if (result.works) continue;
      out += result.answer.empty() ? "  " + std::string(result.browser->name) + ": " +
                                         told_is_not_known(*result.browser) + "\n"
                                   : "  " + std::string(result.browser->name) +
                                         " would answer: " + result.answer + "\n";
    }
    out += "\nProbes\n";
    render_steps(out, report.probes);
  } else {
    render_problems(out, problems);
  }
  out += "\n";
  for (const std::string& note : report.notes) out += note + "\n";
  out += "\n" + result_line(report);
  if (!verbose && !report.verbose_command.empty()) {
    out += "Every step: " + report.verbose_command + "\n";
  }
  return out;
}

std::string render_json(const CheckReport& report) {
  // Made as an explicit array, like the lists below, so that an empty one is written as [] and not
  // as null.
  JsonValue browsers_json = JsonValue::array();
  for (const BrowserResult& result : report.browsers) {
    JsonValue steps = JsonValue::array();
    for (const Step& s : result.steps) steps.push_back(step_json(s));
    JsonValue entry{{"browser", result.browser->name},
                    {"also", result.browser->also},
                    {"family", result.browser->manifest.name},
                    {"registered", result.registered},
                    {"works", result.works},
                    {"known", result.known},
                    {"steps", std::move(steps)}};
    entry["scope"] = result.scope ? JsonValue(root_name(*result.scope)) : JsonValue(nullptr);
    entry["callers"] = result.callers;
    entry["host"] = result.host_path.empty() ? JsonValue(nullptr) : JsonValue(result.host_path);
    // A browser that works gets null here even if its result holds an answer text.
    entry["answer"] =
        result.works || result.answer.empty() ? JsonValue(nullptr) : JsonValue(result.answer);
    // Only the first planned start gives the caller; the starts list below holds how and why for
    // each, but not its caller.
    entry["caller"] =
        result.starts.empty() ? JsonValue(nullptr) : JsonValue(result.starts.front().start.caller);
    JsonValue starts = JsonValue::array();
    for (const PlannedStart& planned : result.starts) {
      starts.push_back({{"as", start_facts(planned.start.mode).name}, {"why", planned.why}});
    }
    entry["starts"] = std::move(starts);
    JsonValue asked = JsonValue::array();
    for (const AskedCaller& a : result.asked) {
      asked.push_back({{"id", a.id},
                       {"allowed", a.allowed},
                       {"answer", a.allowed ? JsonValue(nullptr) : JsonValue(a.answer)}});
    }
    entry["asked"] = std::move(asked);
    browsers_json.push_back(std::move(entry));
  }
  JsonValue probes_json = JsonValue::array();
  for (const Step& s : report.probes) probes_json.push_back(step_json(s));
  JsonValue document{{"host", HOST_NAME},
                     {"version", report.version},
                     {"program_folder", report.program_folder},
                     {"browsers", std::move(browsers_json)},
                     {"probes", std::move(probes_json)},
                     {"notes", report.notes},
                     {"exit_status", report.exit_status}};
  // With replace, bytes that are not valid UTF-8, as a path or registry text may hold, become the
  // replacement character; the default handler would throw and lose the whole report. The false
  // leaves non-ASCII characters unescaped.
  return document.dump(2, ' ', false, JsonValue::error_handler_t::replace) + "\n";
}

}  // namespace tarnwick
