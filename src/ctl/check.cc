#include "ctl/check.h"

#include <algorithm>
#include <iterator>

#include "ctl/check_machine_files.h"
#include "ctl/check_manifest.h"
#include "ctl/check_policy.h"
#include "ctl/check_probes.h"
#include "ctl/check_registry.h"
#include "ctl/check_start_policy.h"

namespace tarnwick {

namespace {

void append(std::vector<Step>& to, std::vector<Step>&& steps) {
  std::ranges::move(steps, std::back_inserter(to));
}

std::string searched_keys(const Browser& browser, bool user_level_hosts) {
  std::string keys;
  for (const RegLocation& location : lookup_order(browser, user_level_hosts)) {
    const std::string text = key_text(location);
    if (keys.find(text) == std::string::npos) keys += (keys.empty() ? "" : ", ") + text;
  }
  return keys;
}

std::string passed_over_text(const Browser& browser, const PassedOver& passed) {
  return "the default value of " + where(passed.value.location) + " " + passed.why + ": " +
         std::string(browser.name) + " passes over it";
}

// The values the browser passes over. While it finds another, each deserves a look; when it
// finds nothing else, the first is a registration the user meant that the browser cannot use.
void report_passed_over(const Browser& browser, const RegistrySearch& search,
                        BrowserResult& result) {
  for (std::size_t i = 0; i < search.passed_over.size(); ++i) {
    const PassedOver& passed = search.passed_over[i];
    const RegLocation& location = passed.value.location;
    const bool decides = search.hits.empty() && i == 0;
    result.steps.push_back(make_step(
        StepKind::registry, decides ? Verdict::fail : Verdict::warn,
        passed_over_text(browser, passed) + (decides ? ", and finds no other registration" : ""),
        "write the manifest's full path as a string (REG_SZ) value: reg add \"" +
            key_text(location) + "\" /ve /t REG_SZ /d \"C:\\...\\" +
            manifest_file_name(browser.manifest) + "\" /f; or run tarnwick_nmh_ctl install again",
        location_details(location, &passed.value.value)));
  }
}

// How the browser starts the host, by its launch rules and the policy that decides them.
std::vector<PlannedStart> planned_starts(const Browser& browser, const PolicyReading& policies,
                                         const HostStart& start) {
  const LaunchRules& rules = browser.launch;
  auto way = [&](StartMode mode, std::string why) {
    HostStart planned = start;
    planned.mode = mode;
    return PlannedStart{std::move(planned), std::move(why)};
  };
  if (rules.direct == DirectStart::never) return {way(rules.mode, "")};
  const std::string policy(LAUNCH_DIRECTLY_POLICY);
  if (const auto& set = policies.launch_directly) {
    const std::string why =
        policy + " is " + (set->on ? "on" : "off") + " in " + key_text(set->location);
    return {way(set->on ? rules.direct_mode : rules.mode, why)};
  }
  if (rules.direct == DirectStart::by_policy_or_choice) {
    const std::string why = std::string(browser.name) + " chooses: " + policy + " is not set";
    return {way(rules.mode, why), way(rules.direct_mode, why)};
  }
  return {way(rules.mode, policy + " is not set")};
}

// Nothing the browser takes: not registered, or registered where the browser does not look.
void no_registration(const System& system, const Browser& browser, const PolicyReading& policies,
                     BrowserResult& result) {
  result.answer =
      std::string(policies.blocked ? browser.answers.blocked : browser.answers.not_found);
  const std::string name(browser.name);
  // A registration the policy hides is one the user made and the browser does not find.
  if (!policies.user_level_hosts) {
    if (const RegistrySearch all = search_registry(system, browser, true); !all.hits.empty()) {
      const RegistryHit& hidden = all.hits.front();
      result.registered = true;
      result.steps.push_back(make_step(
          StepKind::registry, Verdict::fail,
          "registered only in " + where(hidden.location) +
              ", which the policy NativeMessagingUserLevelHosts makes " + name + " skip",
          policies.user_level_hosts_fix, location_details(hidden.location, &hidden.value)));
      return;
    }
  }
  result.steps.push_back(
      make_step(StepKind::registry, Verdict::fail,
                "not registered: no value in " + searched_keys(browser, policies.user_level_hosts),
                install_fix(browser.manifest)));
}

// What Windows decides about the browser's ways of starting the host: it works unless one of
// them will be refused.
void decide_starts(const System& system, const Browser& browser, BrowserResult& result) {
  std::vector<StartMode> modes;
  for (const PlannedStart& planned : result.starts) modes.push_back(planned.start.mode);
  StartPolicyReading reading =
      read_start_policy(system, browser, result.starts.front().start.host_path, modes);
  result.known = result.known && reading.known;
  append(result.steps, std::move(reading.steps));
  for (PlannedStart& planned : result.starts) {
    if (planned.start.mode == StartMode::chrome_cmd) {
      planned.start.command_interpreter = reading.command_interpreter;
    }
  }
  result.works = !reading.refused;
  if (reading.refused) result.answer = std::string(browser.answers.start_failed);
}

BrowserResult check_browser(const System& system, const Browser& browser) {
  BrowserResult result;
  result.browser = &browser;
  PolicyReading policies = read_policies(system, browser);
  result.known = policies.known;
  result.steps = std::move(policies.steps);
  if (!browser.unknown.empty()) {
    result.steps.push_back(
        make_step(StepKind::registry, Verdict::info, "not known: " + std::string(browser.unknown)));
  }

  RegistrySearch search = search_registry(system, browser, policies.user_level_hosts);
  result.known = result.known && search.known;
  append(result.steps, std::move(search.unreadable));
  report_passed_over(browser, search, result);
  if (search.hits.empty()) {
    if (!search.passed_over.empty()) {
      result.registered = true;
      result.answer =
          std::string(policies.blocked ? browser.answers.blocked : browser.answers.not_found);
      return result;
    }
    no_registration(system, browser, policies, result);
    return result;
  }
  result.registered = true;

  Resolution first = resolve(system, browser, search.hits.front());
  result.known = result.known && first.known;
  append(result.steps, std::move(first.steps));
  if (first.good && search.hits.front().location.root == RegRoot::local_machine) {
    MachineFilesCheck judged = check_machine_files(system, browser.manifest.option, first.manifest,
                                                   first.start->host_path);
    result.known = result.known && judged.known;
    append(result.steps, std::move(judged.steps));
  }
  // A bad first value hides any good one further down: name the first such one.
  bool hidden_good = false;
  for (std::size_t i = 1; i < search.hits.size(); ++i) {
    const RegistryHit& later = search.hits[i];
    const bool later_good = resolve(system, browser, later).good;
    if (!first.good && later_good && !hidden_good) {
      hidden_good = true;
      result.steps.push_back(
          make_step(StepKind::shadowing, Verdict::fail,
                    where(search.hits.front().location) + " is read first and hides " +
                        where(later.location) + ", which would work",
                    "delete the stale key: reg delete \"" + key_text(search.hits.front().location) +
                        "\" /f, or run tarnwick_nmh_ctl install again",
                    location_details(later.location, &later.value)));
    } else if (!hidden_good) {
      result.steps.push_back(make_step(StepKind::shadowing, Verdict::info,
                                       "also registered in " + where(later.location) +
                                           (later_good ? "" : ", not usable either") + ": " +
                                           std::string(browser.name) + " reads only the first",
                                       "", location_details(later.location, &later.value)));
    }
  }

  if (policies.blocked) {
    result.answer = std::string(browser.answers.blocked);
  } else if (!first.good) {
    result.answer = std::move(first.answer);
  } else {
    result.starts = planned_starts(browser, policies, *first.start);
    decide_starts(system, browser, result);
  }
  return result;
}

// A host that fails one way of starting and not another fails with the difference said.
void state_differences(const std::vector<std::pair<HostStart, std::vector<StartReason>>>& starts,
                       std::vector<Step>& probes) {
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

}  // namespace

bool has_failed_step(const BrowserResult& result) {
  return std::ranges::any_of(result.steps,
                             [](const Step& s) { return s.verdict == Verdict::fail; });
}

CheckReport run_check(const System& system) {
  CheckReport report;
  for (const Browser& browser : browsers()) {
    report.browsers.push_back(check_browser(system, browser));
  }

  // One start per distinct way: the Chromium browsers usually share one.
  std::vector<std::pair<HostStart, std::vector<StartReason>>> starts;
  for (const BrowserResult& result : report.browsers) {
    for (const PlannedStart& planned : result.starts) {
      const StartReason reason{result.browser->name, planned.why};
      auto known =
          std::ranges::find_if(starts, [&](const auto& s) { return s.first == planned.start; });
      if (known == starts.end()) {
        starts.push_back({planned.start, {reason}});
      } else {
        known->second.push_back(reason);
      }
    }
  }
  for (const auto& [start, reasons] : starts) {
    report.probes.push_back(probe_host_start(system, start, reasons));
  }
  state_differences(starts, report.probes);
  report.probes.push_back(probe_application(system));

  const bool any_registered =
      std::ranges::any_of(report.browsers, [](const BrowserResult& r) { return r.registered; });
  // A browser the host was not registered for is no fault while another one finds it.
  if (any_registered) {
    for (BrowserResult& result : report.browsers) {
      if (result.registered) continue;
      for (Step& s : result.steps) {
        if (s.kind == StepKind::registry && s.verdict == Verdict::fail) s.verdict = Verdict::info;
      }
    }
  }
  const bool registered_work = std::ranges::all_of(
      report.browsers, [](const BrowserResult& r) { return !r.registered || r.works; });
  const bool all_known =
      std::ranges::all_of(report.browsers, [](const BrowserResult& r) { return r.known; });
  const bool probes_pass =
      std::ranges::none_of(report.probes, [](const Step& s) { return s.verdict == Verdict::fail; });
  const bool registered_pass = std::ranges::none_of(
      report.browsers, [](const BrowserResult& r) { return r.registered && has_failed_step(r); });
  report.exit_status =
      any_registered && registered_work && registered_pass && all_known && probes_pass ? 0 : 1;
  return report;
}

}  // namespace tarnwick
