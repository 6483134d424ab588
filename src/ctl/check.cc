#include "ctl/check.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "ctl/browser_json.h"
#include "ctl/browsers.h"
#include "ctl/extension_id.h"
#include "ctl/manifest.h"
#include "ctl/report_text.h"
#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

// Chromium reads a registry string into a buffer of 1,024 UTF-16 units, and expands it into
// another of that size; a longer value fails that key and the search moves on.
constexpr std::size_t CHROMIUM_VALUE_UNITS = 1024;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr std::uint32_t ERROR_PIPE_BUSY_CODE = 231;

constexpr std::string_view INSTALL_FIX_CHROME =
    "run tarnwick_nmh_ctl install --chrome ID from the folder of tarnwick_nmh.exe";
constexpr std::string_view INSTALL_FIX_FIREFOX =
    "run tarnwick_nmh_ctl install --firefox ID from the folder of tarnwick_nmh.exe";

std::string install_fix(Family family) {
  return std::string(family == Family::chromium ? INSTALL_FIX_CHROME : INSTALL_FIX_FIREFOX);
}

std::string type_name(const RegValue& value) {
  switch (value.type) {
    case RegType::sz:
      return "REG_SZ";
    case RegType::expand_sz:
      return "REG_EXPAND_SZ";
    case RegType::dword:
      return "REG_DWORD";
    case RegType::other:
      break;
  }
  return "type " + std::to_string(value.type_code);
}

std::string where(const RegLocation& location) {
  return key_text(location) + " (" + std::string(view_name(location.view)) + ")";
}

JsonValue location_details(const RegLocation& location, const RegValue* value) {
  JsonValue details{{"root", root_name(location.root)},
                    {"view", location.view == RegView::bits32 ? "32-bit" : "64-bit"},
                    {"key", location.key}};
  if (value != nullptr) {
    details["type"] = type_name(*value);
    details["value"] = value->text;
    if (value->type == RegType::expand_sz) details["expanded"] = value->expanded;
  }
  return details;
}

Step step(std::string name, Verdict verdict, std::string found, std::string fix = "",
          JsonValue details = nullptr) {
  return Step{std::move(name), verdict, std::move(found), std::move(fix), std::move(details)};
}

// ---------------------------------------------------------------------------------------------
// Policies

struct Policies {
  bool user_level_hosts = true;
  bool blocked = false;
  std::vector<Step> steps;
};

// The first root that sets the policy decides: HKLM, then HKCU.
std::optional<std::pair<RegLocation, RegValue>> policy_value(Registry& registry,
                                                             std::string_view policy_key,
                                                             std::string_view name) {
  for (RegRoot root : {RegRoot::local_machine, RegRoot::current_user}) {
    RegLocation location{root, RegView::bits64, std::string(policy_key)};
    auto value = registry.read_value(location, name);
    if (value && *value) return std::pair{std::move(location), std::move(**value)};
  }
  return std::nullopt;
}

struct PolicyList {
  RegLocation location;
  std::vector<std::string> entries;
};

// A list policy is a subkey of REG_SZ values "1", "2", ...; the first root that has it decides.
std::optional<PolicyList> policy_list(Registry& registry, std::string_view policy_key,
                                      std::string_view name) {
  for (RegRoot root : {RegRoot::local_machine, RegRoot::current_user}) {
    RegLocation location{root, RegView::bits64, std::string(policy_key) + "\\" + std::string(name)};
    auto exists = registry.key_exists(location);
    if (!exists || !*exists) continue;
    PolicyList list{location, {}};
    auto names = registry.value_names(location);
    for (const std::string& value_name : names ? *names : std::vector<std::string>{}) {
      auto value = registry.read_value(location, value_name);
      if (value && *value && (*value)->type == RegType::sz) list.entries.push_back((*value)->text);
    }
    return list;
  }
  return std::nullopt;
}

bool names_host(const std::vector<std::string>& entries) {
  return std::ranges::find(entries, HOST_NAME) != entries.end();
}

Policies read_policies(Registry& registry, const Browser& browser) {
  Policies policies;
  if (browser.family != Family::chromium) return policies;
  const std::string name(browser.name);

  if (auto user_level = policy_value(registry, browser.policy_key, "NativeMessagingUserLevelHosts");
      user_level && user_level->second.type == RegType::dword && user_level->second.dword == 0) {
    policies.user_level_hosts = false;
    policies.steps.push_back(step(
        "policy", Verdict::warn,
        "NativeMessagingUserLevelHosts is 0 in " + key_text(user_level->first) + ": " + name +
            " reads no registration under HKCU",
        "register per machine from an administrator prompt: tarnwick_nmh_ctl install --machine "
        "--chrome ID",
        location_details(user_level->first, &user_level->second)));
  }

  const auto blocklist = policy_list(registry, browser.policy_key, "NativeMessagingBlocklist");
  const bool listed =
      blocklist && (names_host(blocklist->entries) ||
                    std::ranges::find(blocklist->entries, "*") != blocklist->entries.end());
  if (!listed) {
    policies.steps.push_back(
        step("policy", Verdict::ok, "no policy blocks " + std::string(HOST_NAME)));
    return policies;
  }
  const auto allowlist = policy_list(registry, browser.policy_key, "NativeMessagingAllowlist");
  const std::string entry = names_host(blocklist->entries) ? std::string(HOST_NAME) : "*";
  if (allowlist && names_host(allowlist->entries)) {
    policies.steps.push_back(step("policy", Verdict::ok,
                                  "NativeMessagingBlocklist holds " + in_quotes(entry) +
                                      ", but NativeMessagingAllowlist in " +
                                      key_text(allowlist->location) + " names " +
                                      std::string(HOST_NAME),
                                  "", location_details(allowlist->location, nullptr)));
    return policies;
  }
  policies.blocked = true;
  policies.steps.push_back(step(
      "policy", Verdict::fail,
      "NativeMessagingBlocklist in " + key_text(blocklist->location) + " holds " +
          in_quotes(entry) + ", and no NativeMessagingAllowlist names " + std::string(HOST_NAME),
      "ask the administrator to add " + std::string(HOST_NAME) +
          " to the NativeMessagingAllowlist policy of " + name,
      location_details(blocklist->location, nullptr)));
  return policies;
}

// ---------------------------------------------------------------------------------------------
// Registry search

struct Hit {
  RegLocation location;
  RegValue value;
};

struct Search {
  std::vector<Hit> hits;      // every value the browser would take, in its order
  std::vector<Step> skipped;  // values it passes over
};

// HKCU\SOFTWARE is one key in both views: the second reading adds nothing.
bool same_key(const RegLocation& a, const RegLocation& b) {
  if (a.root != b.root || a.key != b.key) return false;
  return a.view == b.view || a.root == RegRoot::current_user;
}

Search search_registry(Registry& registry, const Browser& browser, bool user_level_hosts) {
  Search search;
  std::vector<RegLocation> seen;
  for (const RegLocation& location : lookup_order(browser, user_level_hosts)) {
    if (std::ranges::any_of(seen, [&](const RegLocation& s) { return same_key(s, location); })) {
      continue;
    }
    seen.push_back(location);
    auto value = registry.read_value(location, "");
    if (!value) {
      search.skipped.push_back(
          step("registry", Verdict::warn,
               where(location) + " cannot be read: " + describe_error(value.error()),
               "run the check as the user who runs the browser, who may be able to read it",
               location_details(location, nullptr)));
      continue;
    }
    if (!*value) continue;
    const RegValue& found = **value;
    std::string passed_over;
    if (browser.family == Family::chromium) {
      if (found.type != RegType::sz && found.type != RegType::expand_sz) {
        passed_over = "is " + type_name(found) + ", not a string";
      } else if (found.stored_units > CHROMIUM_VALUE_UNITS ||
                 utf16_length(found.expanded) + 1 > CHROMIUM_VALUE_UNITS) {
        passed_over = "is longer than 1,023 characters";
      }
    } else if (found.type != RegType::sz) {
      passed_over = "is " + type_name(found) + ": Firefox reads only REG_SZ";
    } else if (found.text.empty()) {
      passed_over = "is empty";
    }
    if (!passed_over.empty()) {
      search.skipped.push_back(step("registry", Verdict::warn,
                                    "the default value of " + where(location) + " " + passed_over +
                                        ": " + std::string(browser.name) + " passes over it",
                                    "delete the key (reg delete \"" + key_text(location) +
                                        "\" /f) or run tarnwick_nmh_ctl "
                                        "install again",
                                    location_details(location, &found)));
      continue;
    }
    search.hits.push_back({location, found});
  }
  return search;
}

// ---------------------------------------------------------------------------------------------
// One registered value, followed to the host

struct Resolution {
  std::vector<Step> steps;
  bool good = false;
  std::string answer;
  std::optional<HostStart> launch;
};

// chrome-extension://ID/ of an accepted pattern, which may carry a path after the ID.
std::string origin_of(std::string_view pattern) {
  const auto host_end = pattern.find('/', std::string_view("chrome-extension://").size());
  return std::string(pattern.substr(0, host_end + 1));
}

Resolution resolve(const Browser& browser, const Hit& hit, FileSystem& files) {
  Resolution out;
  const Family family = browser.family;
  const std::string name(browser.name);
  const std::string not_found = not_found_answer(family);
  auto fail = [&](std::string step_name, std::string found, std::string fix,
                  std::string answer = "") {
    out.steps.push_back(
        step(std::move(step_name), Verdict::fail, std::move(found), std::move(fix)));
    out.answer = answer.empty() ? not_found : std::move(answer);
    return std::move(out);
  };

  std::string found_value = type_name(hit.value) + " " + in_quotes(hit.value.text);
  if (hit.value.type == RegType::expand_sz) {
    found_value += ", expanded here to " + in_quotes(hit.value.expanded);
  }
  out.steps.push_back(step("registry", Verdict::ok,
                           where(hit.location) + ": default value " + found_value, "",
                           location_details(hit.location, &hit.value)));

  const std::string manifest =
      family == Family::chromium ? hit.value.expanded : with_backslashes(hit.value.text);
  if (!is_absolute_path(manifest)) {
    std::string fix = "the value must be the manifest's full path, such as C:\\...\\" +
                      manifest_file_name(family) + "; " + install_fix(family);
    if (hit.value.type == RegType::expand_sz) {
      fix = "set the variables it names, or " + fix;
    }
    return fail("manifest path", in_quotes(manifest) + " is not an absolute path", std::move(fix));
  }
  if (utf16_length(manifest) >= MAX_PATH_UNITS) {
    out.steps.push_back(step("manifest path", Verdict::warn,
                             in_quotes(manifest) + " is absolute but 260 characters or longer",
                             "Windows opens it only where long paths are enabled; move the folder "
                             "of tarnwick_nmh.exe to a shorter path and install again"));
  } else {
    out.steps.push_back(step("manifest path", Verdict::ok, in_quotes(manifest) + " (absolute)"));
  }

  const PathKind kind = files.kind(manifest);
  if (kind == PathKind::missing) {
    return fail("manifest file", in_quotes(manifest) + " does not exist",
                install_fix(family) + ", or delete the key " + key_text(hit.location));
  }
  if (kind == PathKind::folder) {
    return fail("manifest file", in_quotes(manifest) + " is a folder", install_fix(family));
  }
  IoResult<std::string> text = files.read(manifest);
  if (!text) {
    return fail("manifest file",
                in_quotes(manifest) + " cannot be read: " + describe_error(text.error()),
                "make the file readable for this user, or " + install_fix(family));
  }
  out.steps.push_back(
      step("manifest file", Verdict::ok,
           in_quotes(manifest) + " exists, " + std::to_string(text->size()) + " bytes"));

  IoResult<JsonValue> document = parse_manifest_json(family, *text);
  if (!document) {
    return fail("JSON",
                "does not parse by " + name + "'s rules: " + describe_error(document.error()),
                "correct the file, or run tarnwick_nmh_ctl install again: it rewrites it");
  }
  out.steps.push_back(step("JSON", Verdict::ok, "parses by " + name + "'s rules"));

  auto fields = check_manifest_fields(family, *document, HOST_NAME);
  if (!fields) {
    return fail("fields", fields.error().what, fields.error().fix,
                fields.error().forbidden ? std::string(FORBIDDEN_ANSWER) : "");
  }
  std::string callers;
  for (const std::string& caller : fields->callers)
    callers += (callers.empty() ? "" : ", ") + caller;
  out.steps.push_back(step(
      "fields", Verdict::ok,
      std::string("name, description, type, path; ") +
          (family == Family::chromium ? "allowed_origins: " : "allowed_extensions: ") + callers,
      "", JsonValue{{"callers", fields->callers}}));

  const std::string written =
      family == Family::chromium ? fields->path : with_backslashes(fields->path);
  const bool relative = !is_absolute_path(written);
  const std::string host = relative ? join_path(parent_folder(manifest), written) : written;
  const std::string shown = relative ? in_quotes(host) + " (" + in_quotes(written) +
                                           " resolved against the manifest's folder)"
                                     : in_quotes(host);
  const PathKind host_kind = files.kind(host);
  const std::string host_fix =
      "put tarnwick_nmh.exe back, or run tarnwick_nmh_ctl install again from the folder where it "
      "is "
      "now";
  if (host_kind == PathKind::missing) return fail("host", shown + " does not exist", host_fix);
  if (host_kind == PathKind::folder) {
    return fail("host", shown + " is a folder", host_fix,
                family == Family::chromium ? std::string(EXITED_ANSWER) : "");
  }
  if (host_kind == PathKind::reparse_point && family == Family::firefox) {
    return fail("host", shown + " is a link (a reparse point), which Firefox refuses to start",
                "point \"path\" at the executable itself, or run tarnwick_nmh_ctl install again");
  }
  out.steps.push_back(step("host", Verdict::ok, shown + " exists"));

  const std::string caller =
      family == Family::chromium ? origin_of(fields->callers.front()) : fields->callers.front();
  out.launch = HostStart{family, host, manifest, caller};
  out.good = true;
  return out;
}

BrowserResult check_browser(const Browser& browser, Registry& registry, FileSystem& files) {
  BrowserResult result;
  result.browser = std::string(browser.name);
  result.family = browser.family;
  Policies policies = read_policies(registry, browser);
  result.steps = std::move(policies.steps);

  Search search = search_registry(registry, browser, policies.user_level_hosts);
  std::ranges::move(search.skipped, std::back_inserter(result.steps));
  if (search.hits.empty()) {
    std::string keys;
    for (const RegLocation& location : lookup_order(browser, policies.user_level_hosts)) {
      const std::string text = key_text(location);
      if (keys.find(text) == std::string::npos) keys += (keys.empty() ? "" : ", ") + text;
    }
    result.answer =
        policies.blocked ? std::string(POLICY_ANSWER) : not_found_answer(browser.family);
    // A registration the policy hides is one the user made and the browser does not find.
    if (!policies.user_level_hosts) {
      if (Search all = search_registry(registry, browser, true); !all.hits.empty()) {
        result.registered = true;
        result.steps.push_back(
            step("registry", Verdict::fail,
                 "registered only in " + where(all.hits.front().location) +
                     ", which the policy NativeMessagingUserLevelHosts makes " + result.browser +
                     " skip",
                 "register per machine from an administrator prompt: tarnwick_nmh_ctl install "
                 "--machine --chrome ID",
                 location_details(all.hits.front().location, &all.hits.front().value)));
        return result;
      }
    }
    result.steps.push_back(step("registry", Verdict::fail, "not registered: no value in " + keys,
                                install_fix(browser.family)));
    return result;
  }
  result.registered = true;

  Resolution first = resolve(browser, search.hits.front(), files);
  std::ranges::move(first.steps, std::back_inserter(result.steps));
  // A bad first value hides any good one further down: name the first such one.
  bool hidden_good = false;
  for (std::size_t i = 1; i < search.hits.size(); ++i) {
    const Hit& later = search.hits[i];
    const bool later_good = resolve(browser, later, files).good;
    if (!first.good && later_good && !hidden_good) {
      hidden_good = true;
      result.steps.push_back(
          step("shadowing", Verdict::fail,
               where(search.hits.front().location) + " is read first and hides " +
                   where(later.location) + ", which would work",
               "delete the stale key: reg delete \"" + key_text(search.hits.front().location) +
                   "\" /f, or run tarnwick_nmh_ctl install again",
               location_details(later.location, &later.value)));
    } else if (!hidden_good) {
      result.steps.push_back(step("shadowing", Verdict::info,
                                  "also registered in " + where(later.location) +
                                      (later_good ? "" : ", not usable either") + ": " +
                                      result.browser + " reads only the first",
                                  "", location_details(later.location, &later.value)));
    }
  }

  if (policies.blocked) {
    result.answer = std::string(POLICY_ANSWER);
  } else if (!first.good) {
    result.answer = std::move(first.answer);
  } else {
    result.works = true;
    result.launch = std::move(first.launch);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Probes

bool same_launch(const HostStart& a, const HostStart& b) {
  return a.family == b.family && a.host_path == b.host_path && a.manifest_path == b.manifest_path &&
         a.caller == b.caller;
}

// "Chrome", "Chrome and Edge", "Chrome, Chromium and Edge"
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

Step probe_host(const HostStart& launch, const std::vector<std::string>& browsers, Probes& probes) {
  const std::string how = "started as " + join_names(browsers) +
                          (browsers.size() == 1 ? " starts" : " start") + " it (" +
                          in_quotes(launch.host_path) + ", caller " + launch.caller + ")";
  JsonValue details{{"host", launch.host_path},
                    {"caller", launch.caller},
                    {"as", launch.family == Family::chromium ? "chromium" : "firefox"}};
  const std::string fix_exit =
      "the host must end by itself, with status 0 and nothing on standard error, when its "
      "standard input ends; reinstall tarnwick_nmh.exe from the release package";
  IoResult<HostRun> run = probes.start_host(launch);
  if (!run) {
    return step("host start", Verdict::fail,
                how + ": could not start: " + describe_error(run.error()),
                "check that tarnwick_nmh.exe is the host from the release package and may run here",
                std::move(details));
  }
  details["ended"] = run->ended;
  details["exit_code"] = run->exit_code;
  details["standard_error"] = run->standard_error;
  if (!run->ended) {
    return step("host start", Verdict::fail,
                how + ": still running after its input ended; it was ended by force", fix_exit,
                std::move(details));
  }
  if (run->exit_code != 0) {
    std::string found = how + ": ended with status " + std::to_string(run->exit_code);
    if (!run->standard_error.empty()) found += ", standard error: " + one_line(run->standard_error);
    return step("host start", Verdict::fail, std::move(found), fix_exit, std::move(details));
  }
  if (!run->standard_error.empty() && launch.family == Family::chromium) {
    // Chrome's way hands one standard error to cmd.exe and the host alike, and cmd.exe has
    // its own complaints (Wine's says "Invalid function." about the pipes); Chrome shows
    // neither. The host's own lines would also show in Firefox's way, where it is alone.
    return step("host start", Verdict::warn,
                how +
                    ": ended with status 0; cmd.exe and the host, which share standard error "
                    "in Chrome's way, wrote: " +
                    one_line(run->standard_error),
                "none needed unless the text is the host's (it starts with \"Error:\")",
                std::move(details));
  }
  if (!run->standard_error.empty()) {
    return step(
        "host start", Verdict::fail,
        how + ": ended with status 0 but wrote to standard error: " + one_line(run->standard_error),
        fix_exit, std::move(details));
  }
  return step("host start", Verdict::ok,
              how + ": ended with status 0 on end of input, nothing on standard error", "",
              std::move(details));
}

Step probe_app(Probes& probes) {
  const std::string pipe = probes.app_pipe_name();
  JsonValue details{{"pipe", pipe}};
  IoResult<void> checked = probes.check_app_pipe();
  if (checked) {
    details["state"] = "same_user";
    return step("application", Verdict::ok, pipe + " is served by a process of this Windows user",
                "", std::move(details));
  }
  const IoError& error = checked.error();
  if (error.os_code() == ERROR_FILE_NOT_FOUND_CODE) {
    details["state"] = "not_running";
    return step("application", Verdict::info,
                pipe + ": the application is not running (nothing serves the pipe)",
                "start the Tarnwick application; until then the host answers every message with "
                "{\"code\":\"unavailable\",\"t\":\"error\"}",
                std::move(details));
  }
  if (error.os_code() == ERROR_PIPE_BUSY_CODE) {
    details["state"] = "busy";
    return step("application", Verdict::warn,
                pipe + " is served, but every instance was busy, so its user was not checked",
                "run tarnwick_nmh_ctl check again", std::move(details));
  }
  if (error.kind() == ErrorKind::PermissionDenied && error.message() == MSG_PEER_DIFFERENT_USER) {
    details["state"] = "other_user";
    return step("application", Verdict::fail,
                pipe + " is served by a process of another Windows user: the host refuses it",
                "end the program of the other user that serves this pipe, and run the Tarnwick "
                "application as this user; if TARNWICK_IPC_DIR is set, it must name this user's "
                "application",
                std::move(details));
  }
  details["state"] = "error";
  return step("application", Verdict::fail, pipe + ": " + describe_error(error),
              "start the Tarnwick application as this user", std::move(details));
}

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return "ok";
    case Verdict::fail:
      return "fail";
    case Verdict::warn:
      return "warn";
    case Verdict::info:
      break;
  }
  return "info";
}

// The text report shouts only a failure.
std::string_view verdict_label(Verdict verdict) {
  return verdict == Verdict::fail ? "FAIL" : verdict_name(verdict);
}

void render_step(std::string& out, const Step& s) {
  std::string label(verdict_label(s.verdict));
  label.resize(6, ' ');
  std::string name = s.name;
  if (name.size() < 15) name.resize(15, ' ');
  out += "  " + label + name + s.found + "\n";
  if (!s.fix.empty()) out += "        fix: " + s.fix + "\n";
}

JsonValue step_json(const Step& s) {
  JsonValue j{{"step", s.name}, {"verdict", verdict_name(s.verdict)}, {"found", s.found}};
  j["fix"] = s.fix.empty() ? JsonValue(nullptr) : JsonValue(s.fix);
  if (!s.details.is_null()) j["details"] = s.details;
  return j;
}

}  // namespace

std::string describe_error(const IoError& error) {
  if (!error.message().empty()) return std::string(error.message());
  if (const auto code = error.os_code()) {
    return "system error " + std::to_string(*code) + " (" +
           std::string(error_kind_name(error.kind())) + ")";
  }
  return std::string(error_kind_name(error.kind()));
}

CheckReport run_check(Registry& registry, FileSystem& files, Probes& probes) {
  CheckReport report;
  for (const Browser& browser : browsers()) {
    report.browsers.push_back(check_browser(browser, registry, files));
  }

  // One start per distinct launch: the three Chromium browsers usually share one.
  std::vector<std::pair<HostStart, std::vector<std::string>>> launches;
  for (const BrowserResult& result : report.browsers) {
    if (!result.launch) continue;
    auto known = std::ranges::find_if(
        launches, [&](const auto& entry) { return same_launch(entry.first, *result.launch); });
    if (known == launches.end()) {
      launches.push_back({*result.launch, {result.browser}});
    } else {
      known->second.push_back(result.browser);
    }
  }
  for (const auto& [launch, names] : launches) {
    report.probes.push_back(probe_host(launch, names, probes));
  }
  report.probes.push_back(probe_app(probes));

  const bool any_registered =
      std::ranges::any_of(report.browsers, [](const BrowserResult& r) { return r.registered; });
  // A browser the host was not registered for is no fault while another one finds it.
  if (any_registered) {
    for (BrowserResult& result : report.browsers) {
      if (result.registered) continue;
      for (Step& s : result.steps) {
        if (s.name == "registry" && s.verdict == Verdict::fail) s.verdict = Verdict::info;
      }
    }
  }
  const bool registered_work = std::ranges::all_of(
      report.browsers, [](const BrowserResult& r) { return !r.registered || r.works; });
  const bool probes_pass =
      std::ranges::none_of(report.probes, [](const Step& s) { return s.verdict == Verdict::fail; });
  report.exit_status = any_registered && registered_work && probes_pass ? 0 : 1;
  return report;
}

std::string render_text(const CheckReport& report) {
  std::string out =
      "tarnwick_nmh_ctl check: how each browser finds " + std::string(HOST_NAME) + "\n";
  for (const BrowserResult& result : report.browsers) {
    out += "\n" + result.browser + "\n";
    for (const Step& s : result.steps) render_step(out, s);
    if (result.works) {
      out += "  " + result.browser + " would start the host for " + result.launch->caller + ".\n";
    } else {
      out += "  " + result.browser + " would answer: " + result.answer + "\n";
    }
  }
  out += "\nProbes\n";
  for (const Step& s : report.probes) render_step(out, s);
  out += "\n";
  if (report.exit_status == 0) {
    out += "Result: the host is registered and starts (exit status 0).\n";
  } else if (std::ranges::none_of(report.browsers,
                                  [](const BrowserResult& r) { return r.registered; })) {
    out += "Result: no browser finds the host: it is not registered (exit status 1).\n";
  } else {
    out += "Result: something is wrong; see FAIL above (exit status 1).\n";
  }
  return out;
}

std::string render_json(const CheckReport& report) {
  JsonValue browsers_json = JsonValue::array();
  for (const BrowserResult& result : report.browsers) {
    JsonValue steps = JsonValue::array();
    for (const Step& s : result.steps) steps.push_back(step_json(s));
    JsonValue entry{{"browser", result.browser},
                    {"family", result.family == Family::chromium ? "chromium" : "firefox"},
                    {"registered", result.registered},
                    {"works", result.works},
                    {"steps", std::move(steps)}};
    entry["answer"] = result.works ? JsonValue(nullptr) : JsonValue(result.answer);
    entry["caller"] = result.launch ? JsonValue(result.launch->caller) : JsonValue(nullptr);
    browsers_json.push_back(std::move(entry));
  }
  JsonValue probes_json = JsonValue::array();
  for (const Step& s : report.probes) probes_json.push_back(step_json(s));
  JsonValue document{{"host", HOST_NAME},
                     {"browsers", std::move(browsers_json)},
                     {"probes", std::move(probes_json)},
                     {"exit_status", report.exit_status}};
  return document.dump(2, ' ', false, JsonValue::error_handler_t::replace) + "\n";
}

}  // namespace tarnwick
