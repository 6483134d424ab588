/*
 * Works out, for each browser in the table, whether it would find, accept and start the host, then
 * really starts the host and turns the findings into one report with an exit status. run_check
 * drives it: check_browser follows a browser's own path from policies through registry search and
 * manifest to the planned starts, adding a step to the result for what it finds. The planned
 * starts of all browsers are then merged, so that a start they share is probed once. Only after
 * that are steps reworded or softened, because whether a missing registration is a fault depends
 * on the other browsers. A reading that could not be completed clears a result's known flag, which
 * is never set again and keeps the exit status at 1.
 */
#include "ctl/check.h"

#include <algorithm>
#include <iterator>

#include "ctl/check_context.h"
#include "ctl/check_machine_files.h"
#include "ctl/check_manifest.h"
#include "ctl/check_policy.h"
#include "ctl/check_probes.h"
#include "ctl/check_registry.h"
#include "ctl/check_start_policy.h"
#include "ctl/extension_id.h"
#include "ctl/manifest.h"
#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

void append(std::vector<Step>& to, std::vector<Step>&& steps) {
  std::ranges::move(steps, std::back_inserter(to));
}

// The keys in the order the browser reads them, for the message that nothing was found. Passes can
// give the same text more than once, so a text already in the list is skipped.
std::string searched_keys(const Browser& browser, bool user_level_hosts) {
  std::string keys;
  for (const RegLocation& location : lookup_order(browser, user_level_hosts)) {
    const std::string text = where(location);
    if (keys.find(text) == std::string::npos) keys += (keys.empty() ? "" : ", ") + text;
  }
  return keys;
}

// The values the browser passes over. While it finds another, each deserves a look; when it
// finds nothing else, the first is a registration the user meant that the browser cannot use.
void report_passed_over(const CheckContext& context, const RegistrySearch& search,
                        BrowserResult& result) {
  for (std::size_t i = 0; i < search.passed_over.size(); ++i) {
    const PassedOver& passed = search.passed_over[i];
    const RegLocation& location = passed.value.location;
    // Only the first value can decide, and only without a hit: with two values passed over and no
    // hit, the first step is a fail and the second a warning.
    const bool decides = search.hits.empty() && i == 0;
    result.steps.push_back(make_step(
        StepKind::registry, decides ? Verdict::fail : Verdict::warn,
        "the default value of " + where(location) + " " + passed.why + ", so it is passed over" +
            (decides ? ", and no other registration is found" : ""),
        context.repair_fix(location.root), location_details(location, &passed.value.value)));
  }
}

// How the browser starts the host, by its launch rules and the policy that decides them.
std::vector<PlannedStart> planned_starts(const Browser& browser, const PolicyReading& policies,
                                         const HostStart& start) {
  const LaunchRules& rules = browser.launch;
  // Copies the start for each way, so that the ways differ in nothing but the mode.
  // state_differences relies on this when it compares a failed start with one that passed.
  auto way = [&](StartMode mode, std::string why, std::string note = "") {
    HostStart planned = start;
    planned.mode = mode;
    return PlannedStart{std::move(planned), std::move(why), std::move(note)};
  };
  if (rules.direct == DirectStart::never) return {way(rules.mode, "")};
  const std::string policy(LAUNCH_DIRECTLY_POLICY);
  // A policy that is set settles the matter for by_policy and by_policy_or_choice alike, so a
  // single start is planned. For Chrome, on gives chrome_direct and off gives chrome_cmd.
  if (const auto& set = policies.launch_directly) {
    const std::string why =
        policy + " is " + (set->on ? "on" : "off") + " in " + key_text(set->location);
    return {way(set->on ? rules.direct_mode : rules.mode, why, why)};
  }
  // Either way may happen, so both are planned and both must hold: Edge without the policy gets
  // chrome_cmd and chrome_direct, and one of them being refused is enough for decide_starts to say
  // that the host does not work.
  if (rules.direct == DirectStart::by_policy_or_choice) {
    const std::string why = std::string(browser.name) + " chooses: " + policy + " is not set";
    return {way(rules.mode, why, "as it chooses"), way(rules.direct_mode, why, "as it chooses")};
  }
  return {way(rules.mode, policy + " is not set")};
}

// A registration for this user that the policy makes the browser skip: register it for every
// user with the IDs it has, or an administrator lets the browser read it.
Fix user_level_hosts_fix(const CheckContext& context, const Browser& browser,
                         const PolicyReading& policies, const Resolution& hidden) {
  Fix fix = context.install_fix(browser.manifest, ids_of_callers(browser.manifest, hidden.callers),
                                RegRoot::local_machine);
  // The policy's own remedy comes first and the install command second. An install fix without
  // words of its own still needs "run:" to lead into its command.
  fix.words = policies.user_level_hosts_fix + ". To register it for every user, " +
              (fix.words.empty() ? std::string("run:") : fix.words);
  return fix;
}

// Nothing the browser takes: not registered, or registered where the browser does not look.
void no_registration(const CheckContext& context, const Browser& browser,
                     const PolicyReading& policies, BrowserResult& result) {
  result.answer =
      std::string(policies.blocked ? browser.answers.blocked : browser.answers.not_found);
  // A registration the policy hides is one the user made and the browser does not find.
  if (!policies.user_level_hosts) {
    // Searches again as if the policy were off. The search that obeyed the policy had no hits, so
    // a hit now is one that the policy hides.
    if (const RegistrySearch all = search_registry(context, browser, true); !all.hits.empty()) {
      const RegistryHit& hidden = all.hits.front();
      const Resolution resolved = resolve(context, browser, hidden);
      // Counts as registered although the browser skips it. Otherwise run_check would soften the
      // failure below to info, or replace its cause with the one for a host registered nowhere.
      result.registered = true;
      result.scope = hidden.location.root;
      result.steps.push_back(
          make_step(StepKind::registry, Verdict::fail,
                    "registered only in " + where(hidden.location) +
                        ", which the policy NativeMessagingUserLevelHosts makes " +
                        std::string(browser.name) + " skip",
                    user_level_hosts_fix(context, browser, policies, resolved),
                    location_details(hidden.location, &hidden.value)));
      return;
    }
  }
  result.steps.push_back(
      make_step(StepKind::registry, Verdict::fail,
                "not registered: no value in " + searched_keys(browser, policies.user_level_hosts),
                context.install_fix(browser.manifest, {}, RegRoot::current_user)));
}

// A bad first value hides any good one further down: name the first such one. A later value
// that names the same manifest, as install writes the keys of a format, is no news.
void report_shadowing(const CheckContext& context, const Browser& browser,
                      const RegistrySearch& search, const Resolution& first,
                      BrowserResult& result) {
  const RegistryHit& front = search.hits.front();
  for (std::size_t i = 1; i < search.hits.size(); ++i) {
    const RegistryHit& later = search.hits[i];
    // Paths on Windows ignore case, so C:\Host\a.json and c:\host\A.json count as the same
    // manifest. The expanded values are compared, not the raw ones.
    if (ascii_lower(later.value.expanded) == ascii_lower(front.value.expanded)) continue;
    // Only the verdict of the later registration is used. Its own steps are dropped, since the
    // browser does not get as far as reading it.
    const bool later_good = resolve(context, browser, later).good;
    // The first usable registration behind a bad one ends the loop, since it is the one the user
    // would want read. Unusable ones before it have already been noted as info. When the first
    // registration is good, each later one that names another manifest is just info.
    if (!first.good && later_good) {
      // Naming the root helps only when it differs: with both in HKLM, "the one in HKLM" would not
      // tell them apart.
      const std::string hidden = later.location.root == front.location.root
                                     ? "a later one"
                                     : "the one in " + std::string(root_name(later.location.root));
      Step shadowing = make_step(
          StepKind::shadowing, Verdict::fail,
          where(front.location) + " is read first and hides " + hidden + ", which would work",
          context.repair_fix(front.location.root), location_details(later.location, &later.value));
      shadowing.cause = "a registration that does not work is read first and hides one that does";
      result.steps.push_back(std::move(shadowing));
      return;
    }
    result.steps.push_back(make_step(StepKind::shadowing, Verdict::info,
                                     "also registered in " + where(later.location) +
                                         (later_good ? "" : ", not usable either") +
                                         ", which is read only after " + where(front.location),
                                     {}, location_details(later.location, &later.value)));
  }
}

// Whether each extension asked about may use the host: its caller must be in the allowed
// list. The first that may is the one the host is started for.
void judge_asked(const CheckContext& context, const Browser& browser,
                 const std::vector<std::string>& asked, Resolution& resolution,
                 BrowserResult& result) {
  const ManifestFormat& format = browser.manifest;
  std::vector<std::string> refused;
  std::optional<std::string> first_allowed;
  for (const std::string& id : asked) {
    AskedCaller entry{id, false, ""};
    const std::string caller = format.caller_of_entry(format.allowed_entry(id));
    // A registration that is unusable or blocked gives each ID the same answer. None is added to
    // refused then, so no step suggests changing the allowed list, which would not help.
    if (!resolution.good) {
      entry.answer = resolution.answer;
    } else if (std::ranges::find(resolution.callers, caller) != resolution.callers.end()) {
      entry.allowed = true;
      if (!first_allowed) first_allowed = caller;
    } else {
      entry.answer = std::string(browser.answers.forbidden);
      refused.push_back(id);
    }
    result.asked.push_back(std::move(entry));
  }
  // The arguments depend on the caller, so both change together: Chromium passes the origin,
  // Firefox the manifest's path and the add-on ID. If no ID asked about is allowed, the start
  // stays as resolve made it.
  if (first_allowed && resolution.start) {
    resolution.start->caller = *first_allowed;
    resolution.start->arguments =
        browser.launch.arguments(resolution.manifest_path, *first_allowed);
  }
  if (refused.empty()) return;
  // Starts from the IDs allowed now and adds the refused ones, so that the suggested install
  // command names them all and not just the new ones.
  std::vector<std::string> ids = ids_of_callers(format, resolution.callers);
  std::string named;
  for (const std::string& id : refused) {
    named += (named.empty() ? "" : ", ") + format.caller_of_entry(format.allowed_entry(id));
    ids.push_back(id);
  }
  Fix fix = context.install_fix(format, ids, resolution.root);
  fix.words = "to let it in too, run" + (fix.words.empty() ? std::string(":") : " " + fix.words);
  result.steps.push_back(make_step(StepKind::fields, Verdict::fail,
                                   std::string(format.allowed_member) + " does not name " + named +
                                       ": that extension gets \"" +
                                       std::string(browser.answers.forbidden) + "\"",
                                   std::move(fix)));
  // One refused ID is enough, even if another was allowed: check_browser then plans no start for
  // this browser, and the answer is the one the refused extension gets.
  result.works = false;
  result.answer = std::string(browser.answers.forbidden);
}

// What Windows decides about the browser's ways of starting the host: it works unless one of
// them will be refused.
void decide_starts(const System& system, const Browser& browser, BrowserResult& result) {
  std::vector<StartMode> modes;
  for (const PlannedStart& planned : result.starts) modes.push_back(planned.start.mode);
  // The front start's path stands for all, since planned_starts copies them from one start. It
  // returns at least one in each branch, so front() has something to return.
  StartPolicyReading reading =
      read_start_policy(system, browser, result.starts.front().start.host_path, modes);
  result.known = result.known && reading.known;
  append(result.steps, std::move(reading.steps));
  for (PlannedStart& planned : result.starts) {
    if (planned.start.mode == StartMode::chrome_cmd) {
      planned.start.command_interpreter = reading.command_interpreter;
    }
  }
  // A refused start stays in result.starts, so run_check probes it all the same. For Firefox the
  // answer becomes empty, because its text for a failed start is not known.
  result.works = !reading.refused;
  if (reading.refused) result.answer = std::string(browser.answers.start_failed);
}

// Follows one browser in the order it works itself. The first registry hit alone decides the
// outcome, as the browser stops there; later hits matter only to report_shadowing. The steps are
// moved out of each reading, while its other fields are still used further down.
BrowserResult check_browser(const CheckContext& context, const Browser& browser,
                            const std::vector<std::string>& asked) {
  BrowserResult result;
  result.browser = &browser;
  PolicyReading policies = read_policies(context, browser);
  result.known = policies.known;
  result.steps = std::move(policies.steps);

  RegistrySearch search = search_registry(context, browser, policies.user_level_hosts);
  result.known = result.known && search.known;
  append(result.steps, std::move(search.unreadable));
  report_passed_over(context, search, result);
  if (search.hits.empty()) {
    // Values that were all passed over still count as registered: report_passed_over has already
    // added the failing step, and run_check must not soften it as it does for a browser without a
    // registration.
    if (!search.passed_over.empty()) {
      result.registered = true;
      result.scope = search.passed_over.front().value.location.root;
      result.answer =
          std::string(policies.blocked ? browser.answers.blocked : browser.answers.not_found);
    } else {
      no_registration(context, browser, policies, result);
    }
    // Without a hit there is no allowed list to consult, so each ID gets the browser's answer.
    // That answer must be set by now, which both branches above do.
    for (const std::string& id : asked) result.asked.push_back({id, false, result.answer});
    return result;
  }
  result.registered = true;
  result.scope = search.hits.front().location.root;

  Resolution first = resolve(context, browser, search.hits.front());
  result.known = result.known && first.known;
  result.callers = first.callers;
  append(result.steps, std::move(first.steps));
  // Applies to a machine-wide registration only. The test for good comes first because the call
  // reads through first.start, which is relied on to be there for a good resolution.
  if (first.good && search.hits.front().location.root == RegRoot::local_machine) {
    MachineFilesCheck judged = check_machine_files(context, browser.manifest,
                                                   ids_of_callers(browser.manifest, first.callers),
                                                   first.manifest_path, first.start->host_path);
    result.known = result.known && judged.known;
    append(result.steps, std::move(judged.steps));
  }
  // Must run before the policy block below clears first.good. Otherwise a working first
  // registration would be reported as a broken one that hides a usable later one.
  report_shadowing(context, browser, search, first, result);

  if (policies.blocked) {
    result.answer = std::string(browser.answers.blocked);
    // Makes judge_asked give each ID the policy's answer instead of looking it up in the allowed
    // list.
    first.good = false;
    first.answer = result.answer;
  } else if (!first.good) {
    result.answer = first.answer;
  } else {
    result.works = true;
    result.host_path = first.host_path;
  }
  // Comes after works is set, because a refused ID takes it back, and before planned_starts,
  // because that copies the caller and arguments filled in here.
  judge_asked(context, browser, asked, first, result);
  if (result.works) {
    result.starts = planned_starts(browser, policies, *first.start);
    decide_starts(context.system, browser, result);
  }
  return result;
}

// A host that fails one way of starting and not another fails with the difference said.
void state_differences(const std::vector<std::pair<HostStart, std::vector<StartReason>>>& starts,
                       std::vector<Step>& probes) {
  // Needs probes[i] to be the probe of starts[i]. If Edge's start through cmd.exe fails and its
  // direct start with the same path and arguments passes, the failed step gains a sentence that
  // puts the fault in cmd.exe's way of starting. One such counterpart is enough.
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (probes[i].verdict != Verdict::fail) continue;
    for (std::size_t j = 0; j < starts.size(); ++j) {
      const HostStart& a = starts[i].first;
      const HostStart& b = starts[j].first;
      if (probes[j].verdict == Verdict::fail || a.host_path != b.host_path ||
          a.arguments != b.arguments) {
        continue;
      }
      probes[i].found += "; started " + std::string(start_facts(b.mode).how) +
                         ", the same host ends as it should, so the fault is in starting it " +
                         std::string(start_facts(a.mode).how);
      break;
    }
  }
}

// Nothing registered anywhere: one cause, and one fix that registers every format.
void nothing_registered(const CheckContext& context, CheckReport& report) {
  std::vector<std::string> arguments{"install"};
  std::string ids;
  // Builds the command and its explanation side by side, in table order: install --chrome ID
  // --firefox ID, explained as "your extension ID and your add-on ID".
  for (const ManifestFormat& format : manifest_formats()) {
    arguments.emplace_back(format.option);
    arguments.emplace_back("ID");
    ids += (ids.empty() ? "" : " and your ") + std::string(format.id_kind);
  }
  const Fix fix = in_words("run, with your " + ids +
                           " in place of each ID: " + context.commands.line(arguments));
  for (BrowserResult& result : report.browsers) {
    for (Step& s : result.steps) {
      // Overwrites only the failed registry steps, giving each browser the same cause and fix in
      // place of its own install command.
      if (s.kind != StepKind::registry || s.verdict != Verdict::fail) continue;
      s.cause = std::string(HOST_NAME) +
                " is registered for no browser, for this user or for "
                "every user";
      s.fix = fix;
    }
  }
}

std::vector<std::string> notes_of_the_table() {
  std::vector<std::string> notes;
  for (const Browser& browser : browsers()) {
    if (browser.also.empty()) continue;
    // The table lists them with commas: "Waterfox, Floorp, Zen".
    std::string also(browser.also);
    // Turns the last comma into "and": "Waterfox, Floorp, Zen" becomes "Waterfox, Floorp and Zen".
    // A single name such as "Vivaldi" has no comma and stays as it is.
    if (const auto last = also.rfind(", "); last != std::string::npos) {
      also.replace(last, 2, " and ");
    }
    notes.push_back(std::string(browser.name) + "'s registration serves " + also + " too" +
                    (browser.unknown.empty() ? "" : "; " + std::string(browser.unknown)) + ".");
  }
  return notes;
}

}  // namespace

// Warnings and info do not count, only a verdict of fail.
bool has_failed_step(const BrowserResult& result) {
  return std::ranges::any_of(result.steps,
                             [](const Step& s) { return s.verdict == Verdict::fail; });
}

CheckReport run_check(const System& system, const CheckRequest& request) {
  CheckContext context{system, FixCommands(request.program_folder), true};
  // If the kind cannot be read, has_host keeps its initial value, so a failed reading is not taken
  // for a missing host. A link counts as present too.
  if (auto host = system.files.kind(join_path(request.program_folder, HOST_EXE_NAME))) {
    context.has_host = *host == PathKind::file || *host == PathKind::reparse_point;
  }

  CheckReport report;
  report.version = request.version;
  report.program_folder = request.program_folder;
  report.notes = notes_of_the_table();
  report.verbose_command = context.commands.line({"check", "--verbose"});
  const auto formats = manifest_formats();
  for (const Browser& browser : browsers()) {
    const auto format = std::ranges::find_if(
        formats, [&](const ManifestFormat& f) { return f.name == browser.manifest.name; });
    // request.asked holds one list of IDs per manifest format, in the order of manifest_formats():
    // index 0 is chromium, 1 is firefox. Browsers of one format are thus asked about the same IDs,
    // and a format beyond the end of the request gets the empty list.
    const auto index = static_cast<std::size_t>(format - formats.begin());
    static const std::vector<std::string> NONE;
    report.browsers.push_back(check_browser(
        context, browser, index < request.asked.size() ? request.asked[index] : NONE));
  }

  // One start per distinct way: the Chromium browsers usually share one.
  std::vector<std::pair<HostStart, std::vector<StartReason>>> starts;
  for (const BrowserResult& result : report.browsers) {
    for (const PlannedStart& planned : result.starts) {
      const StartReason reason{result.browser->name, planned.why, planned.note};
      auto known =
          std::ranges::find_if(starts, [&](const auto& s) { return s.first == planned.start; });
      // Equal starts are merged and their reasons collected. If Chrome and Brave plan the same
      // start through cmd.exe, the host is started once and the probe is given both reasons.
      if (known == starts.end()) {
        starts.push_back({planned.start, {reason}});
      } else {
        known->second.push_back(reason);
      }
    }
  }
  for (const auto& [start, reasons] : starts) {
    ProbedStart probed = probe_host_start(context, start, reasons);
    report.probes.push_back(std::move(probed.step));
    report.host_probes.push_back({start, probed.answered, probed.answer_ms});
  }
  // Runs while report.probes holds exactly one step per start; the application's probe, which
  // belongs to no start, is added afterwards.
  state_differences(starts, report.probes);
  report.probes.push_back(probe_application(context));

  const bool any_registered =
      std::ranges::any_of(report.browsers, [](const BrowserResult& r) { return r.registered; });
  if (any_registered) {
    // A browser the host was not registered for is no fault while another one finds it.
    for (BrowserResult& result : report.browsers) {
      // Only browsers without a registration are softened. The failed registry steps of a
      // registered one, such as a value it cannot use, remain failures.
      if (result.registered) continue;
      for (Step& s : result.steps) {
        if (s.kind == StepKind::registry && s.verdict == Verdict::fail) {
          s.verdict = Verdict::info;
          s.fix = {};
        }
      }
    }
  } else {
    nothing_registered(context, report);
  }
  const bool registered_work = std::ranges::all_of(
      report.browsers, [](const BrowserResult& r) { return !r.registered || r.works; });
  const bool asked_allowed = std::ranges::all_of(report.browsers, [](const BrowserResult& r) {
    return std::ranges::all_of(r.asked, [](const AskedCaller& a) { return a.allowed; });
  });
  const bool all_known =
      std::ranges::all_of(report.browsers, [](const BrowserResult& r) { return r.known; });
  const bool probes_pass =
      std::ranges::none_of(report.probes, [](const Step& s) { return s.verdict == Verdict::fail; });
  // Separate from registered_work, because a browser can work and still have a failed step, which
  // must also keep the status from being 0.
  const bool registered_pass = std::ranges::none_of(
      report.browsers, [](const BrowserResult& r) { return r.registered && has_failed_step(r); });
  // Zero needs all six conditions, among them at least one registration: without any,
  // registered_work and registered_pass would hold for want of a browser to judge. In the same way
  // asked_allowed holds when no ID was asked about.
  report.exit_status = any_registered && registered_work && registered_pass && asked_allowed &&
                               all_known && probes_pass
                           ? 0
                           : 1;
  return report;
}

}  // namespace tarnwick
