/*
 * Answers the system interfaces from maps and fields that a test fills beforehand. FakeMachine
 * owns one fake of each kind and hands them all to a System, so code that is given the System sees
 * what the test set up. A test fills the fakes, runs the code, and then looks at what it left
 * behind through dump(), entries(), starts or reads. Registry names and file paths are folded with
 * lower() before they are stored or looked up, while pipe paths are compared as spelled.
 */
#pragma once

// In-memory registry, files and probes for the registration program's tests. Each read can be
// made to fail, as it fails on a machine where this user may not look.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ctl/browsers.h"
#include "ctl/system.h"

namespace tarnwick::testing {

// Folds ASCII letters and leaves other bytes alone, whatever the locale. The result has as many
// bytes as the input, and subkey_names relies on that.
inline std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

inline RegValue sz(std::string text) {
  RegValue value;
  value.type = RegType::sz;
  value.type_code = 1;
  // One more than the text, for its closing NUL: "abc" gives 4.
  value.stored_units = text.size() + 1;
  // Copies the text before the next line moves it away; the other order would copy a moved-from
  // string.
  value.expanded = text;
  value.text = std::move(text);
  return value;
}

// `expanded` is what ExpandEnvironmentStrings would make of `text`.
inline RegValue expand_sz(std::string text, std::string expanded) {
  // Going through sz() leaves stored_units counting the text before expansion.
  RegValue value = sz(std::move(text));
  value.type = RegType::expand_sz;
  value.type_code = 2;
  value.expanded = std::move(expanded);
  return value;
}

inline RegValue dword(std::uint32_t number) {
  RegValue value;
  value.type = RegType::dword;
  value.type_code = 4;
  // Four bytes are two 16-bit units, and a number has no closing NUL.
  value.stored_units = 2;
  value.dword = number;
  return value;
}

// Keeps the text and stored_units of a plain string and differs in its type alone, so code that
// takes the text without looking at the type would accept it.
inline RegValue multi_sz(std::string first) {
  RegValue value = sz(std::move(first));
  value.type = RegType::other;
  value.type_code = 7;
  return value;
}

// ERROR_ACCESS_DENIED, as a key or file this user may not read gives it.
inline IoError access_denied() {
  return IoError::from_os(5);
}

// Keys compare case-blind; HKCU\SOFTWARE is one key in both views, HKLM's views differ.
class FakeRegistry final : public Registry {
 public:
  struct Key {
    std::map<std::string, std::pair<std::string, RegValue>> values;  // lower name -> (name, value)
  };
  using Id = std::tuple<RegRoot, RegView, std::string>;

  // Goes past refused() and the unreadable marks, so a test can fill a key that the code may not
  // write or read. Setting "PATH" after "Path" replaces both the value and the spelling.
  void set(const RegLocation& location, std::string_view name, RegValue value) {
    make_key(location).values[lower(name)] = {std::string(name), std::move(value)};
  }
  void set_default(RegRoot root, RegView view, std::string key, RegValue value) {
    set({root, view, std::move(key)}, "", std::move(value));
  }
  // Creates the keys above as well, as Windows does: "A\B\C" makes "A", "A\B" and "A\B\C". A key
  // that is already there keeps its values and its first spelling, because try_emplace leaves an
  // existing id alone. The reference stays good until delete_key removes that key, since a
  // std::map does not move its elements.
  Key& make_key(const RegLocation& location) {
    const std::string& path = location.key;
    for (auto at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
      const RegLocation above{location.root, location.view, path.substr(0, at)};
      keys_.try_emplace(id(above));
      names_.try_emplace(id(above), above.key);
    }
    // names_ has to be filled along with keys_: subkey_names looks spellings up with at(), which
    // throws for an id that is not there.
    names_.try_emplace(id(location), location.key);
    return keys_[id(location)];
  }
  // Every read of the key, of its values and of whether it exists fails.
  void make_unreadable(const RegLocation& location) { unreadable_.insert(id(location)); }

  [[nodiscard]] const std::map<Id, Key>& keys() const { return keys_; }
  // A flat picture of everything, for comparing whole states.
  [[nodiscard]] std::map<std::string, std::string> dump() const {
    std::map<std::string, std::string> out;
    for (const auto& [key_id, key] : keys_) {
      // Root and view lead the name as numbers, so one path under two roots gives two entries.
      // HKCU keys show the 64-bit view, because id() files them there.
      const std::string name = std::to_string(static_cast<int>(std::get<0>(key_id))) + ":" +
                               std::to_string(static_cast<int>(std::get<1>(key_id))) + ":" +
                               std::get<2>(key_id);
      // The key gets an entry of its own, so that creating or deleting a key without values
      // changes the picture too.
      out[name] = "";
      for (const auto& [value_name, value] : key.values) {
        // Takes the text as written; the type, the expanded text and a DWORD's number are not part
        // of the picture.
        out[name + "@" + value_name] = value.second.text;
      }
    }
    return out;
  }

  // Whether HKLM takes writes: may_write reports it and refused() enforces it.
  bool machine_writable = true;
  // Refuses writes and deletes under both roots while may_write still answers as before, so a test
  // can let the write itself fail after the code was told that it may write.
  bool fail_writes = false;

  IoResult<std::optional<RegValue>> read_value(const RegLocation& location,
                                               std::string_view name) override {
    // The mark is looked at first, so a marked key gives access denied even if it was never
    // created.
    if (unreadable_.contains(id(location))) return std::unexpected(access_denied());
    const auto key = keys_.find(id(location));
    // A missing key and a missing value give the same answer, nullopt, and neither is an error.
    if (key == keys_.end()) return std::nullopt;
    const auto value = key->second.values.find(lower(name));
    if (value == key->second.values.end()) return std::nullopt;
    return value->second.second;
  }
  IoResult<std::vector<std::string>> value_names(const RegLocation& location) override {
    if (unreadable_.contains(id(location))) return std::unexpected(access_denied());
    std::vector<std::string> names;
    const auto key = keys_.find(id(location));
    if (key == keys_.end()) return names;
    // Gives the names as last set, in the order of their folded forms.
    for (const auto& [lowered, value] : key->second.values) names.push_back(value.first);
    return names;
  }
  IoResult<std::vector<std::string>> subkey_names(const RegLocation& location) override {
    if (unreadable_.contains(id(location))) return std::unexpected(access_denied());
    const auto [root, view, path] = id(location);
    const std::string prefix = path + "\\";
    std::vector<std::string> names;
    for (const auto& [key_id, key] : keys_) {
      const std::string& other = std::get<2>(key_id);
      // Keeps direct children of the same root and view. For "software" the prefix is "software\":
      // "software\a" stays, while "software\a\b" is dropped because another backslash follows the
      // prefix.
      if (std::get<0>(key_id) != root || std::get<1>(key_id) != view ||
          !other.starts_with(prefix) || other.find('\\', prefix.size()) != std::string::npos) {
        continue;
      }
      // Cuts the folded prefix's length off the path as first written, which fits because folding
      // keeps the length. The caller so gets "Google" and not "google".
      names.push_back(names_.at(key_id).substr(prefix.size()));
    }
    return names;
  }
  IoResult<bool> key_exists(const RegLocation& location) override {
    if (unreadable_.contains(id(location))) return std::unexpected(access_denied());
    return keys_.contains(id(location));
  }
  IoResult<bool> key_is_empty(const RegLocation& location) override {
    if (unreadable_.contains(id(location))) return std::unexpected(access_denied());
    const auto key = keys_.find(id(location));
    // A key that does not exist counts as empty, although key_exists says false for it.
    if (key == keys_.end()) return true;
    return key->second.values.empty() && !has_subkeys(location);
  }
  // Asks refused() alone, so a key marked unreadable still takes the write. Through set() it also
  // creates the key and those above it if they are missing.
  IoResult<void> write_string(const RegLocation& location, std::string_view name,
                              std::string_view value) override {
    if (refused(location.root)) return denied();
    set(location, name, sz(std::string(value)));
    return {};
  }
  // Removes one key with its values. As on Windows, a key with subkeys is refused, so a caller has
  // to delete from the leaves up. Deleting a key that is not there succeeds, and an unreadable
  // mark outlasts the key.
  IoResult<void> delete_key(const RegLocation& location) override {
    if (refused(location.root)) return denied();
    if (has_subkeys(location)) {
      return std::unexpected(IoError::custom(ErrorKind::PermissionDenied, "has subkeys"));
    }
    keys_.erase(id(location));
    names_.erase(id(location));
    return {};
  }
  IoResult<bool> may_write(RegRoot root) override {
    return root == RegRoot::current_user || machine_writable;
  }

 private:
  // Every lookup goes through here. HKCU locations get the 64-bit view whatever view was asked
  // for; without that, a value set through one view would not be found through the other.
  static Id id(const RegLocation& location) {
    const RegView view = location.root == RegRoot::current_user ? RegView::bits64 : location.view;
    return {location.root, view, lower(location.key)};
  }
  bool refused(RegRoot root) const {
    return fail_writes || (root == RegRoot::local_machine && !machine_writable);
  }
  static std::unexpected<IoError> denied() { return std::unexpected(access_denied()); }
  // Looks at any depth. The backslash that ends the prefix keeps "software\ab" from counting as a
  // subkey of "software\a".
  bool has_subkeys(const RegLocation& location) const {
    const auto [root, view, path] = id(location);
    const std::string prefix = path + "\\";
    return std::ranges::any_of(keys_, [&](const auto& entry) {
      return std::get<0>(entry.first) == root && std::get<1>(entry.first) == view &&
             std::get<2>(entry.first).starts_with(prefix);
    });
  }

  // Holds the same ids as names_: make_key adds to both, and delete_key erases from both.
  std::map<Id, Key> keys_;
  std::map<Id, std::string> names_;  // each key's path as first written
  // May hold ids of keys that do not exist; no method takes a mark off again.
  std::set<Id> unreadable_;
};

// A flat map of paths. Putting "C:\a\f" does not create "C:\a", so a test that needs the folder
// puts it too, and "C:/a" and "C:\a" are two different paths. The hidden and locked marks are kept
// apart from the entries, so they outlast erase() and put().
class FakeFiles final : public FileSystem {
 public:
  struct Entry {
    PathKind kind = PathKind::file;
    std::string bytes;
  };

  void put(std::string_view path, std::string bytes, PathKind kind = PathKind::file) {
    entries_[lower(path)] = {kind, std::move(bytes)};
  }
  void erase(std::string_view path) { entries_.erase(lower(path)); }
  // Looking at the path fails, as GetFileAttributesW fails in a folder this user may not list.
  void hide(std::string_view path) { hidden_.insert(lower(path)); }
  // The file is there, but reading it fails.
  void lock(std::string_view path) { locked_.insert(lower(path)); }
  // Lets a test see the content whatever the hidden and locked marks say.
  [[nodiscard]] std::optional<std::string> bytes(std::string_view path) const {
    const auto found = entries_.find(lower(path));
    if (found == entries_.end()) return std::nullopt;
    return found->second.bytes;
  }
  [[nodiscard]] const std::map<std::string, Entry>& entries() const { return entries_; }
  // What WinVerifyTrust says of the file: unsigned unless set.
  void sign(std::string_view path, IoResult<Signature> signature) {
    signatures_.insert_or_assign(lower(path), std::move(signature));
  }

  IoResult<PathKind> kind(std::string_view path) override {
    if (hidden_.contains(lower(path))) return std::unexpected(access_denied());
    const auto found = entries_.find(lower(path));
    return found == entries_.end() ? PathKind::missing : found->second.kind;
  }
  // The order of the checks picks the error. A hidden or locked path gives access denied even when
  // nothing is there; after that a missing file gives code 2, file not found, and a folder gives
  // access denied, as opening one like a file does on Windows.
  IoResult<std::string> read(std::string_view path) override {
    if (hidden_.contains(lower(path)) || locked_.contains(lower(path))) {
      return std::unexpected(access_denied());
    }
    const auto found = entries_.find(lower(path));
    if (found == entries_.end()) return std::unexpected(IoError::from_os(2));
    if (found->second.kind == PathKind::folder) return std::unexpected(access_denied());
    return found->second.bytes;
  }
  // Pays no heed to the marks, and through put() it turns whatever was at the path into a file.
  IoResult<void> write(std::string_view path, std::string_view bytes) override {
    put(path, std::string(bytes));
    return {};
  }
  // Removing a path that is not there succeeds.
  IoResult<void> remove(std::string_view path) override {
    erase(path);
    return {};
  }
  // A result given to sign() wins, whether or not the file exists. Otherwise the file is read
  // first, so that a missing or locked one fails with its own error instead of passing for
  // unsigned.
  IoResult<Signature> signature(std::string_view path) override {
    const auto set = signatures_.find(lower(path));
    if (set != signatures_.end()) return set->second;
    auto read = this->read(path);
    if (!read) return std::unexpected(std::move(read.error()));
    return Signature{SignatureState::none, 0x800B0100};  // TRUST_E_NOSIGNATURE
  }

 private:
  std::map<std::string, Entry> entries_;
  std::map<std::string, IoResult<Signature>> signatures_;
  std::set<std::string> hidden_;
  std::set<std::string> locked_;
};

// A host that answered at once with the reply of a host without an application, and ended by
// itself as soon as its input ended.
inline HostRun healthy_run() {
  HostRun run;
  run.answered = true;
  run.reply = R"({"code":"unavailable","t":"error"})";
  run.answer_ms = 300;
  run.ended = true;
  run.end_ms = 20;
  return run;
}

// Answers from public fields that a test changes directly. As they stand here, a host starts and
// answers, no pipe is served and the user is "tester".
class FakeProbes final : public Probes {
 public:
  IoResult<HostRun> host_run = healthy_run();
  // Runs by way of starting, where they differ from host_run.
  std::map<StartMode, IoResult<HostRun>> host_run_by_mode;
  // The check of the pipe the host opens, \\.\pipe\tarnwick-nmh-tester: not running.
  IoResult<void> app = std::unexpected(IoError::from_os(2));
  // Other pipes of ours that are served, and what checking each gives.
  std::map<std::string, IoResult<void>> other_pipes;
  // Holds the starts in order, failed ones included, because start_host records a start before it
  // picks the result.
  std::vector<HostStart> starts;
  // This process's environment; a variable set to an error fails its read.
  std::map<std::string, IoResult<std::string>> environment{{"USERNAME", std::string("tester")}};

  IoResult<HostRun> start_host(const HostStart& start) override {
    starts.push_back(start);
    const auto by_mode = host_run_by_mode.find(start.mode);
    return by_mode == host_run_by_mode.end() ? host_run : by_mode->second;
  }
  // As the host names it from this environment; the names of the tests need no sanitizing
  // beyond '-' and '\\'.
  std::string app_pipe_name() override {
    auto ipc_dir = environment_variable("TARNWICK_IPC_DIR");
    auto username = environment_variable("USERNAME");
    // Three layers are asked in turn: did the read succeed, is the variable set, is its text not
    // empty. Failing any of them falls back to USERNAME, which needs the first two alone, and then
    // to "user".
    std::string name = ipc_dir && *ipc_dir && !(*ipc_dir)->empty() ? **ipc_dir
                       : username && *username                     ? **username
                                                                   : "user";
    for (char& c : name) {
      // "C:\ipc\a" becomes "C__ipc_a". This works on bytes, so a letter of two bytes becomes two
      // underscores.
      const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!kept) c = '_';
    }
    return "\\\\.\\pipe\\tarnwick-nmh-" + name;
  }
  IoResult<void> check_pipe(std::string_view path) override {
    if (path == TESTER_PIPE) return app;
    const auto other = other_pipes.find(std::string(path));
    return other == other_pipes.end() ? std::unexpected(IoError::from_os(2)) : other->second;
  }
  IoResult<std::vector<std::string>> served_pipes() override {
    std::vector<std::string> served;
    // Code 2 means that there is no such pipe. Any other error, such as access denied, comes from
    // a pipe that exists, so the pipe is listed.
    if (app || app.error().os_code() != 2u) served.emplace_back(TESTER_PIPE);
    for (const auto& [path, result] : other_pipes) served.push_back(path);
    return served;
  }
  IoResult<std::optional<std::string>> environment_variable(std::string_view name) override {
    // Names compare case-blind, as Windows compares them.
    const auto found = std::ranges::find_if(
        environment, [&](const auto& variable) { return lower(variable.first) == lower(name); });
    // A variable that is not set is a successful read of nullopt, apart from one whose read fails.
    if (found == environment.end()) return std::nullopt;
    if (!found->second) return std::unexpected(found->second.error());
    return *found->second;
  }

  // Has to stay what app_pipe_name() makes of the USERNAME in `environment`: "tester" needs no
  // replacing and follows "tarnwick-nmh-". If the two differ, check_pipe no longer gives `app` for
  // the name the code asks about.
  static constexpr std::string_view TESTER_PIPE = "\\\\.\\pipe\\tarnwick-nmh-tester";
};

// The system's text names the code, so a test sees that the code came through.
class FakeMessages final : public SystemMessages {
 public:
  std::string os_message(std::uint32_t code) override {
    return "system text " + std::to_string(code);
  }
};

// Owners and access lists by path. A path nobody set is an administrator's folder that users
// may read, as under %ProgramFiles%.
class FakeSecurity final : public FileSecurity {
 public:
  static constexpr std::string_view ADMIN = "S-1-5-21-7-7-7-500";  // runs the command

  // Administrators own the object and have every file right (0x1f01ff); Users may read and execute
  // (0x1200a9), which includes no right to write, append or delete.
  static ObjectSecurity safe() {
    return {"S-1-5-32-544", std::vector<AccessEntry>{
                                {AccessEntry::Kind::allow, false, true, 0x1f01ff, "S-1-5-32-544"},
                                {AccessEntry::Kind::allow, false, true, 0x1200a9, "S-1-5-32-545"}}};
  }

  void set(std::string_view path, ObjectSecurity security) {
    objects_[lower(path)] = std::move(security);
  }
  // Reading the path fails with this error.
  void fail(std::string_view path, IoError error) { failing_.insert_or_assign(lower(path), error); }

  // What administrator() gives; a test can put an error here to make that question fail.
  IoResult<std::optional<std::string>> user = std::optional<std::string>(ADMIN);
  // The paths as they were asked for, failed reads included, so a test can check both the order
  // and that nothing is read twice.
  std::vector<std::string> reads;

  IoResult<ObjectSecurity> read(std::string_view path) override {
    reads.emplace_back(path);
    // An error set with fail() wins over an access list set for the same path.
    if (const auto failing = failing_.find(lower(path)); failing != failing_.end()) {
      return std::unexpected(failing->second);
    }
    const auto found = objects_.find(lower(path));
    return found == objects_.end() ? safe() : found->second;
  }
  IoResult<std::optional<std::string>> administrator() override { return user; }
  std::string account_name(std::string_view sid) override {
    // std::less<> lets find() take the string_view without building a string from it.
    static const std::map<std::string, std::string, std::less<>> NAMES{
        {"S-1-1-0", "Everyone"},
        {"S-1-5-32-545", "BUILTIN\\Users"},
        {"S-1-5-11", "NT AUTHORITY\\Authenticated Users"}};
    const auto found = NAMES.find(sid);
    return found == NAMES.end() ? "" : found->second;
  }

 private:
  std::map<std::string, ObjectSecurity> objects_;
  std::map<std::string, IoError> failing_;
};

// A whole machine behind the seams.
struct FakeMachine {
  FakeRegistry registry;
  FakeFiles files;
  FakeProbes probes;
  FakeMessages messages;
  FakeSecurity security;
  // Declared last because members are built in order of declaration, and this one is given the
  // five above.
  System system{registry, files, probes, messages, security};

  FakeMachine() = default;
  // The System works on the fakes it was given, so the one in a copy would read and change the
  // first machine's fakes.
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;
};

// Throws for an unknown name, so a misspelled one ends the test at the lookup. The result refers
// into the list that browsers() gives, which has to outlive its use.
inline const Browser& browser_named(std::string_view name) {
  for (const Browser& browser : browsers()) {
    if (browser.name == name) return browser;
  }
  throw std::logic_error("no browser " + std::string(name));
}

inline const ManifestFormat& format_named(std::string_view name) {
  for (const ManifestFormat& format : manifest_formats()) {
    if (format.name == name) return format;
  }
  throw std::logic_error("no manifest format " + std::string(name));
}

}  // namespace tarnwick::testing
