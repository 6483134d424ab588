#include "ctl/check_manifest.h"

#include <algorithm>

#include "ctl/extension_id.h"
#include "ctl/json_fault.h"
#include "ctl/manifest.h"
#include "ctl/paste_command.h"
#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

// The first %NAME% of the text, with its percent signs, or "".
std::string first_variable(std::string_view text) {
  const auto open = text.find('%');
  if (open == std::string_view::npos) return "";
  const auto close = text.find('%', open + 1);
  if (close == std::string_view::npos || close == open + 1) return "";
  return std::string(text.substr(open, close - open + 1));
}

// What a folder that a registration names holds, as far as it can be seen.
struct FolderState {
  bool exists = false;
  bool has_host = false;
  bool has_ctl = false;
};

class Resolver {
 public:
  Resolver(const CheckContext& context, const Browser& browser)
      : context_(context), system_(context.system), browser_(browser) {}

  Resolution run(const RegistryHit& hit) {
    out_.root = hit.location.root;
    std::string found_value = in_quotes(hit.value.text);
    if (hit.value.type == RegType::expand_sz) {
      found_value += " (REG_EXPAND_SZ, here " + in_quotes(hit.value.expanded) + ")";
    }
    add(StepKind::registry, Verdict::ok, where(hit.location) + ": " + found_value, {},
        location_details(hit.location, &hit.value));

    const std::string manifest = browser_.values.slashes_are_backslashes
                                     ? with_backslashes(hit.value.expanded)
                                     : hit.value.expanded;
    if (!is_absolute_path(manifest)) {
      Step& step =
          fail(StepKind::manifest_path, in_quotes(manifest) + " is not a full path", repair());
      if (hit.value.type == RegType::expand_sz) {
        if (const std::string variable = first_variable(manifest); !variable.empty()) {
          step.cause = "the key's value names " + variable +
                       ", which is not set here, so the path it leaves is not a full one";
          step.fix.words =
              "set " + variable.substr(1, variable.size() - 2) + ", or write the key's value anew:";
        }
      }
      return std::move(out_);
    }
    if (utf16_length(manifest) >= MAX_PATH_UNITS) {
      add(StepKind::manifest_path, Verdict::warn,
          in_quotes(manifest) + " is 260 characters or longer",
          in_words("Windows opens it only where long paths are enabled; move the folder of "
                   "tarnwick_nmh.exe to a shorter path and run its repair there"));
    } else {
      add(StepKind::manifest_path, Verdict::ok, in_quotes(manifest) + " (a full path)");
    }
    manifest_ = manifest;
    out_.manifest_path = manifest;

    auto kind = look_at(StepKind::manifest_file, manifest);
    if (!kind) return std::move(out_);
    if (*kind == PathKind::missing) {
      Step& step = fail(StepKind::manifest_file, in_quotes(manifest) + " does not exist", repair());
      explain_missing(step, parent_folder(manifest), "the manifest");
      return std::move(out_);
    }
    if (*kind == PathKind::folder) {
      Fix fix = repair();
      fix.words = "remove the folder " + in_quotes(manifest) + ", then run:";
      fail(StepKind::manifest_file, in_quotes(manifest) + " is a folder", fix);
      return std::move(out_);
    }
    IoResult<std::string> text = system_.files.read(manifest);
    if (!text) {
      Fix fix = repair();
      fix.words = "make the file readable for this user, or write it anew:";
      fail(StepKind::manifest_file,
           in_quotes(manifest) + " cannot be read: " + system_.describe(text.error()), fix);
      return std::move(out_);
    }
    add(StepKind::manifest_file, Verdict::ok,
        in_quotes(manifest) + " exists, " + std::to_string(text->size()) + " bytes");

    IoResult<JsonValue> document = browser_.manifest.parse(*text);
    if (!document) {
      fail(StepKind::json,
           in_quotes(manifest) + " is not JSON as " + readers() + ": " +
               json_fault_words(*text, document.error()),
           repair());
      return std::move(out_);
    }
    add(StepKind::json, Verdict::ok, "JSON as " + readers());

    auto fields = check_manifest_fields(browser_.manifest, *document, HOST_NAME);
    if (!fields) {
      const std::vector<std::string> ids = ids_in_entries(*document);
      fail(StepKind::fields, fields.error().what,
           context_.install_fix(browser_.manifest, ids, out_.root),
           fields.error().forbidden ? browser_.answers.forbidden : browser_.answers.not_found);
      return std::move(out_);
    }
    if (!judge_callers(*document)) return std::move(out_);

    // A relative path is joined to the manifest's folder, by both families on Windows.
    const std::string written =
        browser_.values.slashes_are_backslashes ? with_backslashes(fields->path) : fields->path;
    const bool relative = !is_absolute_path(written);
    const std::string host = relative ? join_path(parent_folder(manifest), written) : written;
    const std::string shown =
        relative ? in_quotes(host) + " (" + in_quotes(written) + " joined to the manifest's folder)"
                 : in_quotes(host);
    auto host_kind = look_at(StepKind::host, host);
    if (!host_kind) return std::move(out_);
    if (*host_kind == PathKind::missing) {
      Step& step = fail(StepKind::host, shown + " does not exist", repair());
      explain_missing_host(step, fields->path, host);
      return std::move(out_);
    }
    if (*host_kind == PathKind::folder) {
      fail(StepKind::host, shown + " is a folder", repair(), browser_.answers.host_is_folder);
      return std::move(out_);
    }
    if (*host_kind == PathKind::reparse_point && browser_.host_path.refuses_reparse_point) {
      fail(StepKind::host,
           shown + " is a link (a reparse point), which " + std::string(browser_.name) +
               " refuses to start",
           in_words("keep tarnwick_nmh.exe in a folder of its own, not behind a link, "
                    "and run the repair of that copy"));
      return std::move(out_);
    }
    add(StepKind::host, Verdict::ok, shown + " exists");

    out_.host_path = host;
    const std::string& caller = out_.callers.front();
    out_.start = HostStart{browser_.launch.mode, host, browser_.launch.arguments(manifest, caller),
                           caller, browser_.launch.grace};
    out_.good = true;
    return std::move(out_);
  }

 private:
  Step& add(StepKind kind, Verdict verdict, std::string found, Fix fix = {},
            JsonValue details = nullptr) {
    out_.steps.push_back(
        make_step(kind, verdict, std::move(found), std::move(fix), std::move(details)));
    return out_.steps.back();
  }

  Step& fail(StepKind kind, std::string found, Fix fix, std::string_view answer = {}) {
    out_.answer = std::string(answer.empty() ? browser_.answers.not_found : answer);
    return add(kind, Verdict::fail, std::move(found), std::move(fix));
  }

  Fix repair() const { return context_.repair_fix(out_.root); }

  // "Chrome, Chromium, Edge and Brave read it", "Firefox reads it"
  std::string readers() const {
    const std::string names = browsers_reading(browser_.manifest);
    return names + (names.find(" and ") == std::string::npos ? " reads it" : " read it");
  }

  // What is at the path; nullopt when that cannot be seen here, which is then a failure whose
  // meaning for the browser is not known.
  std::optional<PathKind> look_at(StepKind kind, const std::string& path) {
    auto found = system_.files.kind(path);
    if (found) return *found;
    out_.known = false;
    fail(kind, in_quotes(path) + " cannot be looked at: " + system_.describe(found.error()),
         Fix{"run the check as the user who runs the browser, who may be able to see it, or make "
             "it readable for this user:",
             context_.commands.check()});
    return std::nullopt;
  }

  std::optional<FolderState> folder_state(std::string_view folder) {
    FolderState state;
    auto kind = system_.files.kind(folder);
    if (!kind) return std::nullopt;
    state.exists = *kind == PathKind::folder || *kind == PathKind::reparse_point;
    if (!state.exists) return state;
    auto host = system_.files.kind(join_path(folder, HOST_EXE_NAME));
    auto ctl = system_.files.kind(join_path(folder, CTL_EXE_NAME));
    if (!host || !ctl) return std::nullopt;
    state.has_host = *host != PathKind::missing;
    state.has_ctl = *ctl != PathKind::missing;
    return state;
  }

  // A file the registration names is missing: when its folder is not this copy's, say what
  // that folder holds, and which repair makes the registration right.
  void explain_missing(Step& step, std::string_view folder, std::string_view what) {
    const std::string& here = context_.commands.folder();
    if (same_path(folder, here)) return;
    const auto state = folder_state(folder);
    if (!state) return;
    if (!state->exists) {
      step.cause = "the registration points to " + in_quotes(folder) +
                   ", which no longer exists: the folder was moved, renamed or deleted; this copy "
                   "is in " +
                   in_quotes(here);
      return;
    }
    if (!state->has_host) {
      step.cause = "the registration points to " + in_quotes(folder) + ", which holds neither " +
                   std::string(what) + " nor " + std::string(HOST_EXE_NAME) +
                   ": the program was moved or deleted; this copy is in " + in_quotes(here);
      return;
    }
    // Another copy, which lost its files: its own repair keeps the registration its own.
    step.cause = "the registration belongs to the copy in " + in_quotes(folder) +
                 ", which has lost " + std::string(what);
    if (state->has_ctl) step.fix.command = context_.commands.in_folder(folder).repair(out_.root);
  }

  void explain_missing_host(Step& step, std::string_view written, std::string_view host) {
    if (const std::string variable = first_variable(written); !variable.empty()) {
      step.cause = "the manifest's \"path\" holds " + variable +
                   ", which browsers do not expand: they look for a folder named " +
                   in_quotes(variable);
      return;
    }
    if (written.starts_with('"') || written.ends_with('"')) {
      step.cause =
          "the manifest's \"path\" is in quotation marks, which browsers take for part "
          "of the name";
      return;
    }
    const std::string_view folder = parent_folder(host);
    if (same_path(folder, context_.commands.folder())) {
      step.fix =
          in_words("put tarnwick_nmh.exe from the release package back in " + in_quotes(folder));
      return;
    }
    explain_missing(step, folder, "tarnwick_nmh.exe");
    if (!step.cause.empty() && same_path(folder, parent_folder(manifest_))) {
      step.cause = "the manifest names " + in_quotes(host) + " beside itself, but " +
                   in_quotes(folder) + " holds no " + std::string(HOST_EXE_NAME) +
                   ": the program was moved or deleted; this copy is in " +
                   in_quotes(context_.commands.folder());
    }
  }

  // The reader's refusal in words: where and what, never the reader's own text.
  std::string json_fault_words(std::string_view text, const IoError& refusal) const {
    if (auto fault = find_json_fault(text, dialect_of(browser_.manifest.parse))) {
      return json_fault_text(*fault);
    }
    const std::string_view message = refusal.message();
    if (!message.empty() && message.find("json.exception") == std::string_view::npos) {
      return std::string(message);
    }
    return "the reader refuses it";
  }

  // The IDs the entries of the allowed list hold, whatever else is wrong with them, for the
  // fix that writes the manifest anew with them.
  std::vector<std::string> ids_in_entries(const JsonValue& document) const {
    const ManifestFormat& format = browser_.manifest;
    std::vector<std::string> callers;
    const auto list =
        document.is_object() ? document.find(std::string(format.allowed_member)) : document.end();
    if (!document.is_object() || list == document.end() || !list->is_array()) return {};
    for (const JsonValue& entry : *list) {
      if (!entry.is_string()) continue;
      const std::string& text = entry.get_ref<const std::string&>();
      callers.push_back(text);
      callers.push_back(text + "/");
    }
    return ids_of_callers(format, callers);
  }

  // The callers that an extension can be: an entry naming an ID that none can have lets no
  // one in. False when none is left.
  bool judge_callers(const JsonValue& document) {
    const ManifestFormat& format = browser_.manifest;
    const std::string member(format.allowed_member);
    std::vector<std::string> faults;
    // The field rules passed: every entry is a string the browser takes.
    for (const JsonValue& entry : document[member]) {
      const std::string& text = entry.get_ref<const std::string&>();
      const std::string caller = format.caller_of_entry(text);
      const std::string id = caller.empty() ? "" : format.id_of_caller(caller);
      if (caller.empty()) {
        faults.push_back(in_quotes(text) + " matches no extension");
      } else if (!format.valid_id(id)) {
        faults.push_back(in_quotes(text) + " names an ID that no extension can have (an " +
                         std::string(format.id_kind) + " is " + std::string(format.id_rule) +
                         "; this one has " + std::to_string(utf16_length(id)) + " characters)");
      } else if (std::ranges::find(out_.callers, caller) == out_.callers.end()) {
        out_.callers.push_back(caller);
      }
    }
    std::string listed;
    for (const std::string& fault : faults) listed += (listed.empty() ? "" : "; ") + fault;
    const std::vector<std::string> kept = ids_of_callers(format, out_.callers);
    if (out_.callers.empty()) {
      fail(StepKind::fields, member + ": " + listed + ", so no extension may use the host",
           context_.install_fix(format, kept, out_.root), browser_.answers.forbidden);
      return false;
    }
    std::string allowed;
    for (const std::string& caller : out_.callers) {
      allowed += (allowed.empty() ? "" : ", ") + caller;
    }
    if (!faults.empty()) {
      Fix fix = context_.install_fix(format, kept, out_.root);
      if (!kept.empty()) {
        fix.words =
            "write the extension's real ID there (its browser's extensions page shows "
            "it), or keep only the others" +
            (fix.words.empty() ? std::string(":") : ", " + fix.words);
      }
      add(StepKind::fields, Verdict::warn,
          member + ": " + listed + "; an extension it was meant for gets \"" +
              std::string(browser_.answers.forbidden) + "\"",
          fix, JsonValue{{"callers", out_.callers}});
      return true;
    }
    add(StepKind::fields, Verdict::ok,
        "name, description, type and path as they must be; " + member + ": " + allowed, {},
        JsonValue{{"callers", out_.callers}});
    return true;
  }

  const CheckContext& context_;
  const System& system_;
  const Browser& browser_;
  std::string manifest_;
  Resolution out_;
};

}  // namespace

Resolution resolve(const CheckContext& context, const Browser& browser, const RegistryHit& hit) {
  return Resolver(context, browser).run(hit);
}

}  // namespace tarnwick
