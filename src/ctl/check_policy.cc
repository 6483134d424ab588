#include "ctl/check_policy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "ctl/extension_id.h"
#include "ctl/manifest_json.h"

namespace tarnwick {

namespace {

constexpr std::string_view BLOCKLIST = "NativeMessagingBlocklist";
constexpr std::string_view ALLOWLIST = "NativeMessagingAllowlist";
constexpr std::string_view USER_LEVEL_HOSTS = "NativeMessagingUserLevelHosts";
// Renamed long ago; current browsers no longer read them.
constexpr std::array<std::string_view, 2> LEGACY_LISTS{"NativeMessagingBlacklist",
                                                       "NativeMessagingWhitelist"};

// Machine policy beats user policy: the first root that sets a policy decides it.
constexpr std::array<RegRoot, 2> ROOTS{RegRoot::local_machine, RegRoot::current_user};

// A whole number as the browsers read one from a string: an optional '-', then digits.
std::optional<long long> integer_of(std::string_view text) {
  long long number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  // The whole text has to be used up: "12" and "-1" are numbers, while "+1", " 1", "1x" and "" are
  // not. A number too large for long long sets the error and is refused as well.
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return number;
}

// Callers go on to read `text`, not `expanded`, so variables in an expandable policy value are
// left as written.
bool is_string(const RegValue& value) {
  return value.type == RegType::sz || value.type == RegType::expand_sz;
}

// A list policy as the browser found it at one root.
struct ListSetting {
  RegLocation location;  // the policy key, or the list's subkey
  std::string form;      // "a subkey of numbered values" or "a JSON list in a string value"
  std::vector<std::string> entries;
  bool is_subkey = false;
  long long next_number = 1;  // for a subkey: a value name that no entry has
};

// Compares exactly, case included. "*" has no special meaning here; callers that want the wildcard
// ask for it by name.
bool holds(const std::vector<std::string>& entries, std::string_view entry) {
  return std::ranges::find(entries, entry) != entries.end();
}

class PolicyReader {
 public:
  PolicyReader(const CheckContext& context, const Browser& browser, PolicyReading& reading)
      : context_(context), system_(context.system), browser_(browser), reading_(reading) {}

  RegLocation policy_key(RegRoot root) const {
    // SOFTWARE\Policies is one key for both views.
    return {root, RegView::bits64, std::string(browser_.policies.key)};
  }

  // Said once for each key: every policy in it is then not known.
  void unreadable(const RegLocation& location, std::string_view what, const IoError& error) {
    reading_.known = false;
    const std::string key = key_text(location);
    if (std::ranges::find(unreadable_keys_, key) != unreadable_keys_.end()) return;
    unreadable_keys_.push_back(key);
    reading_.steps.push_back(make_step(
        StepKind::policy, Verdict::warn,
        std::string(what) + " in " + key +
            " cannot be read, so whether the policies there touch the host is not known: " +
            system_.describe(error),
        read_again_fix(location.root, context_.commands.check()), location_details(location)));
  }

  void ignored(const RegLocation& location, const RegValue& value, std::string_view name,
               std::string why) {
    reading_.steps.push_back(
        make_step(StepKind::policy, Verdict::warn,
                  std::string(name) + " in " + key_text(location) + " is " + why + ": " +
                      std::string(browser_.name) + " ignores it",
                  in_words("ask the administrator to correct the policy " + std::string(name) +
                           " of " + std::string(browser_.name)),
                  location_details(location, &value)));
  }

  // The list in the first root that sets it. Each root may hold it in either form; if it
  // holds both and they differ, which one the browser takes is not known.
  std::optional<ListSetting> list(std::string_view name) {
    list_unread_ = false;
    for (const RegRoot root : ROOTS) {
      std::vector<ListSetting> forms;
      bool unread = false;
      if (auto as_value = list_from_value(root, name, unread)) forms.push_back(*as_value);
      if (auto as_subkey = list_from_subkey(root, name, unread)) forms.push_back(*as_subkey);
      if (forms.empty()) {
        // Unknown, and said so: what the next root holds may not count.
        if (unread) {
          list_unread_ = true;
          return std::nullopt;
        }
        continue;
      }
      if (forms.size() == 2 && decides_differently(forms[0].entries, forms[1].entries)) {
        reading_.known = false;
        reading_.steps.push_back(make_step(
            StepKind::policy, Verdict::warn,
            std::string(name) + " is set twice in " + key_text(policy_key(root)) +
                ", as a string value and as a subkey, which say different things of " +
                std::string(HOST_NAME) + "; which one " + std::string(browser_.name) +
                " takes is not known",
            in_words("ask the administrator to keep one of the two forms of " + std::string(name)),
            location_details(policy_key(root))));
      }
      return forms.front();
    }
    return std::nullopt;
  }

  std::optional<BooleanPolicy> boolean(std::string_view name) {
    for (const RegRoot root : ROOTS) {
      const RegLocation location = policy_key(root);
      auto value = system_.registry.read_value(location, name);
      if (!value) {
        // Stops here rather than trying the next root, because the unread value might overrule the
        // one found there.
        unreadable(location, name, value.error());
        return std::nullopt;
      }
      if (!*value) continue;
      const RegValue& found = **value;
      // Any number other than 0 is on: a DWORD of 2, or the strings "1" and "-1". The string "0"
      // is off.
      if (found.type == RegType::dword) return BooleanPolicy{location, found, found.dword != 0};
      if (is_string(found)) {
        if (const auto number = integer_of(found.text)) {
          return BooleanPolicy{location, found, *number != 0};
        }
        // An unusable value does not decide the policy, so a text such as "yes" under HKLM leaves
        // the decision to HKCU.
        ignored(location, found, name, "the text " + in_quotes(found.text) + ", not a number");
        continue;
      }
      ignored(location, found, name, type_name(found) + ", neither a DWORD nor a string");
    }
    return std::nullopt;
  }

  // Whether the last list could not be read where it decides.
  [[nodiscard]] bool list_unread() const { return list_unread_; }

  // Whether a value of this name is set at all, in either root.
  void note_if_set(std::string_view name) {
    for (const RegRoot root : ROOTS) {
      const RegLocation location = policy_key(root);
      auto value = system_.registry.read_value(location, name);
      auto subkey = system_.registry.key_exists(subkey_of(location, name));
      if ((value && *value) || (subkey && *subkey)) {
        reading_.steps.push_back(make_step(StepKind::policy, Verdict::info,
                                           std::string(name) + " is set in " + key_text(location) +
                                               ", but current versions of " +
                                               std::string(browser_.name) + " no longer read it",
                                           {}, location_details(location)));
        return;
      }
    }
  }

 private:
  static RegLocation subkey_of(const RegLocation& location, std::string_view name) {
    return {location.root, location.view, location.key + "\\" + std::string(name)};
  }

  static bool decides_differently(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
    // For a host on neither list, ["a"] and ["a", "b"] agree. ["*"] and a list with only the
    // host's name differ, although either one would block it.
    return holds(a, HOST_NAME) != holds(b, HOST_NAME) || holds(a, "*") != holds(b, "*");
  }

  // Has three outcomes: a setting; nullopt with `unread` set when the read failed; nullopt alone
  // when the value is not set or is ignored. The flag is only ever raised, so both forms can share
  // one variable.
  std::optional<ListSetting> list_from_value(RegRoot root, std::string_view name, bool& unread) {
    const RegLocation location = policy_key(root);
    auto value = system_.registry.read_value(location, name);
    if (!value) {
      unread = true;
      unreadable(location, name, value.error());
      return std::nullopt;
    }
    if (!*value) return std::nullopt;
    const RegValue& found = **value;
    if (!is_string(found)) {
      ignored(location, found, name, type_name(found) + ", not a string");
      return std::nullopt;
    }
    auto document = parse_policy_json(found.text);
    if (!document || !document->is_array()) {
      ignored(location, found, name, in_quotes(found.text) + ", not a JSON list");
      return std::nullopt;
    }
    ListSetting setting{location, "a JSON list in a string value", {}};
    // Entries that are not strings are dropped, as the browser drops them.
    for (const JsonValue& entry : *document) {
      // ["a", 1, "b"] gives the entries a and b; the list as a whole stays valid.
      if (entry.is_string()) setting.entries.push_back(entry.get<std::string>());
    }
    return setting;
  }

  std::optional<ListSetting> list_from_subkey(RegRoot root, std::string_view name, bool& unread) {
    const RegLocation location = subkey_of(policy_key(root), name);
    auto exists = system_.registry.key_exists(location);
    if (!exists) {
      unread = true;
      unreadable(location, "the key", exists.error());
      return std::nullopt;
    }
    if (!*exists) return std::nullopt;
    auto names = system_.registry.value_names(location);
    if (!names) {
      unread = true;
      unreadable(location, "the key", names.error());
      return std::nullopt;
    }
    ListSetting setting{location, "a subkey of numbered values", {}, true};
    for (const std::string& value_name : *names) {
      const auto number = integer_of(value_name);
      if (!number) continue;
      setting.next_number = std::max(setting.next_number, *number + 1);
      auto value = system_.registry.read_value(location, value_name);
      if (!value) {
        unread = true;
        unreadable(location, "the value " + in_quotes(value_name), value.error());
        return std::nullopt;
      }
      if (*value && is_string(**value)) setting.entries.push_back((*value)->text);
    }
    return setting;
  }

  const CheckContext& context_;
  const System& system_;
  const Browser& browser_;
  PolicyReading& reading_;
  bool list_unread_ = false;
  std::vector<std::string> unreadable_keys_;
};

}  // namespace

namespace {

// For administrators: the browser reads registrations under HKCU again, or the host is
// registered where it reads.
// The registration for every user, with the real IDs, is the registry step's fix, once the
// check has read them.
std::string user_level_hosts_fix(const Browser& browser, const RegLocation& policy) {
  return "register per machine from an administrator prompt; or an administrator lets " +
         std::string(browser.name) +
         " read per-user registrations (in Group Policy, or on this machine): reg add \"" +
         key_text(policy) + "\" /v " + std::string(USER_LEVEL_HOSTS) + " /t REG_DWORD /d 1 /f";
}

// For administrators: the allowlist entry for the host, in the form and at the root of the
// allowlist that decides, or in either form under HKLM when there is none. Both forms at one
// root would leave which one counts unknown.
std::string allowlist_fix(const Browser& browser, const std::optional<ListSetting>& allowlist) {
  const std::string host(HOST_NAME);
  const std::string list(ALLOWLIST);
  auto policy_key = [&](RegRoot root) {
    return RegLocation{root, RegView::bits64, std::string(browser.policies.key)};
  };
  auto as_subkey = [&](RegRoot root, long long number) {
    return "reg add \"" + key_text(policy_key(root)) + "\\" + list + "\" /v " +
           std::to_string(number) + " /t REG_SZ /d " + host + " /f";
  };
  // The entries the browser keeps (host names), then the host, with the quotes reg.exe takes.
  auto as_json = [&](RegRoot root, const std::vector<std::string>& entries) {
    std::string json = "[";
    for (const std::string& entry : entries) {
      if (entry != host && browser.manifest.valid_host_name(entry)) {
        json += "\\\"" + entry + "\\\", ";
      }
    }
    json += "\\\"" + host + "\\\"]";
    return "reg add \"" + key_text(policy_key(root)) + "\" /v " + list + " /t REG_SZ /d \"" + json +
           "\" /f";
  };
  const std::string intro = "an administrator adds " + host + " to the policy " + list + " of " +
                            std::string(browser.name) +
                            " (in Group Policy, or on this machine from an administrator prompt): ";
  if (allowlist && allowlist->is_subkey) {
    return intro + as_subkey(allowlist->location.root, allowlist->next_number);
  }
  if (allowlist) return intro + as_json(allowlist->location.root, allowlist->entries);
  return intro + as_subkey(RegRoot::local_machine, 1) +
         "; or, as one JSON list instead: " + as_json(RegRoot::local_machine, {});
}

}  // namespace

std::string direct_start_command(const Browser& browser) {
  return "reg add \"HKLM\\" + std::string(browser.policies.key) + "\" /v " +
         std::string(LAUNCH_DIRECTLY_POLICY) + " /t REG_DWORD /d 1 /f";
}

Fix direct_start_fix(std::span<const Browser* const> browsers) {
  std::string commands;
  for (const Browser* browser : browsers) {
    if (browser->launch.direct == DirectStart::never) continue;
    commands += (commands.empty() ? "" : "\n") + direct_start_command(*browser);
  }
  return Fix{
      "ask the administrator to turn on the policy that starts the host without cmd.exe; "
      "from an administrator prompt:",
      std::move(commands)};
}

PolicyReading read_policies(const CheckContext& context, const Browser& browser) {
  PolicyReading reading;
  if (browser.policies.key.empty()) return reading;
  PolicyReader reader(context, browser, reading);
  const std::string name(browser.name);
  const std::string host(HOST_NAME);

  if (const auto user_level = reader.boolean(USER_LEVEL_HOSTS); user_level && !user_level->on) {
    reading.user_level_hosts = false;
    reading.user_level_hosts_fix = user_level_hosts_fix(browser, user_level->location);
    reading.steps.push_back(make_step(
        StepKind::policy, Verdict::warn,
        std::string(USER_LEVEL_HOSTS) + " is off in " + key_text(user_level->location) + ": " +
            name + " reads no registration under HKCU",
        reading.user_level_hosts_fix, location_details(user_level->location, &user_level->value)));
  }
  if (browser.launch.direct != DirectStart::never) {
    reading.launch_directly = reader.boolean(LAUNCH_DIRECTLY_POLICY);
  }
  for (const std::string_view legacy : LEGACY_LISTS) reader.note_if_set(legacy);

  const auto blocklist = reader.list(BLOCKLIST);
  const bool listed =
      blocklist && (holds(blocklist->entries, host) || holds(blocklist->entries, "*"));
  if (!listed) {
    if (!reader.list_unread()) {
      reading.steps.push_back(make_step(StepKind::policy, Verdict::ok, "no policy blocks " + host));
    }
    return reading;
  }
  const std::string entry = holds(blocklist->entries, host) ? host : "*";
  const auto allowlist = reader.list(ALLOWLIST);
  if (allowlist && holds(allowlist->entries, host)) {
    reading.steps.push_back(
        make_step(StepKind::policy, Verdict::ok,
                  std::string(BLOCKLIST) + " in " + key_text(blocklist->location) + " holds " +
                      in_quotes(entry) + ", but " + std::string(ALLOWLIST) + " in " +
                      key_text(allowlist->location) + " (" + allowlist->form + ") names " + host,
                  {}, location_details(allowlist->location)));
    return reading;
  }
  reading.blocked = true;
  reading.steps.push_back(make_step(
      StepKind::policy, Verdict::fail,
      std::string(BLOCKLIST) + " in " + key_text(blocklist->location) + " (" + blocklist->form +
          ") holds " + in_quotes(entry) + ", and no " + std::string(ALLOWLIST) + " names " + host,
      allowlist_fix(browser, allowlist), location_details(blocklist->location)));
  return reading;
}

}  // namespace tarnwick
