/*
 * Follows one registry value to the host executable: the manifest's path, the file, its JSON, its
 * fields, then the host. Every stage appends a step to one shared Resolution, and the first
 * failure ends the walk with the answer the extension would see. What differs between browsers,
 * such as slash handling, parsing rules and answers, is read from the Browser entry. Only a walk
 * that reaches the end fills in how the host is started.
 */
#include "ctl/check_manifest.h"

#include "ctl/extension_id.h"
#include "ctl/manifest.h"
#include "ctl/windows_path.h"

namespace tarnwick {

namespace {

// Good for one run only: each return moves out_ away, so a second run would build on a moved-from
// result. resolve() makes a new object for each hit.
class Resolver {
 public:
  Resolver(const System& system, const Browser& browser) : system_(system), browser_(browser) {}

  Resolution run(const RegistryHit& hit) {
    // The step shows the raw text as well as its expansion, because the expansion uses the
    // environment of this check, and the browser's may differ.
    std::string found_value = type_name(hit.value) + " " + in_quotes(hit.value.text);
    if (hit.value.type == RegType::expand_sz) {
      found_value += ", expanded here to " + in_quotes(hit.value.expanded);
    }
    add(StepKind::registry, Verdict::ok, where(hit.location) + ": default value " + found_value, "",
        location_details(hit.location, &hit.value));

    // Converted once, before the test for an absolute path, and used in this form from here on: to
    // open the file, to find its folder and in the host's arguments.
    const std::string manifest = browser_.values.slashes_are_backslashes
                                     ? with_backslashes(hit.value.expanded)
                                     : hit.value.expanded;
    if (!is_absolute_path(manifest)) {
      std::string fix = "the value must be the manifest's full path, such as C:\\...\\" +
                        manifest_file_name(browser_.manifest) + "; " +
                        install_fix(browser_.manifest);
      // A variable that is not set can leave its %NAME% in the text, which is then not absolute,
      // so setting it is offered before installing again.
      if (hit.value.type == RegType::expand_sz) fix = "set the variables it names, or " + fix;
      return fail(StepKind::manifest_path, in_quotes(manifest) + " is not an absolute path", fix);
    }
    // Counted in UTF-16 units, as Windows counts path lengths, not in the bytes of the string.
    // This only warns: the walk goes on, and the result can still be good.
    if (utf16_length(manifest) >= MAX_PATH_UNITS) {
      add(StepKind::manifest_path, Verdict::warn,
          in_quotes(manifest) + " is absolute but 260 characters or longer",
          "Windows opens it only where long paths are enabled; move the folder of "
          "tarnwick_nmh.exe to a shorter path and install again");
    } else {
      add(StepKind::manifest_path, Verdict::ok, in_quotes(manifest) + " (absolute)");
    }

    const std::string reinstall = install_fix(browser_.manifest);
    auto kind = look_at(StepKind::manifest_file, manifest);
    // look_at has already recorded the failed step and the answer, so calling fail() here would
    // report it twice.
    if (!kind) return std::move(out_);
    // Only a missing path and a folder stop here. A reparse point goes on and is read like a file;
    // refusing links is a matter for the host alone.
    if (*kind == PathKind::missing) {
      return fail(StepKind::manifest_file, in_quotes(manifest) + " does not exist",
                  reinstall + ", or delete the key " + key_text(hit.location));
    }
    if (*kind == PathKind::folder) {
      return fail(StepKind::manifest_file, in_quotes(manifest) + " is a folder", reinstall);
    }
    IoResult<std::string> text = system_.files.read(manifest);
    if (!text) {
      return fail(StepKind::manifest_file,
                  in_quotes(manifest) + " cannot be read: " + system_.describe(text.error()),
                  "make the file readable for this user, or " + reinstall);
    }
    add(StepKind::manifest_file, Verdict::ok,
        in_quotes(manifest) + " exists, " + std::to_string(text->size()) + " bytes");

    const std::string name(browser_.name);
    // The parser belongs to the browser's manifest format, so the same bytes can pass for one
    // browser and fail for another.
    IoResult<JsonValue> document = browser_.manifest.parse(*text);
    if (!document) {
      return fail(
          StepKind::json,
          "does not parse by " + name + "'s rules: " + std::string(document.error().message()),
          "correct the file, or run tarnwick_nmh_ctl install again: it rewrites it");
    }
    add(StepKind::json, Verdict::ok, "parses by " + name + "'s rules");

    // A field error carries its own text and fix. Its forbidden flag picks between the two
    // answers: the browser either refuses the extension or reports no host.
    auto fields = check_manifest_fields(browser_.manifest, *document, HOST_NAME);
    if (!fields) {
      return fail(
          StepKind::fields, fields.error().what, fields.error().fix,
          fields.error().forbidden ? browser_.answers.forbidden : browser_.answers.not_found);
    }
    std::string callers;
    for (const std::string& caller : fields->callers) {
      callers += (callers.empty() ? "" : ", ") + caller;
    }
    add(StepKind::fields, Verdict::ok,
        "name, description, type, path; " + std::string(browser_.manifest.allowed_member) + ": " +
            callers,
        "", JsonValue{{"callers", fields->callers}});

    // A relative path is joined to the manifest's folder, by both families on Windows.
    const std::string written =
        browser_.values.slashes_are_backslashes ? with_backslashes(fields->path) : fields->path;
    const bool relative = !is_absolute_path(written);
    // With the manifest at C:\T\m.json, a path of host.exe becomes C:\T\host.exe. The step then
    // shows both the joined path and the written one, so that the user can find the text to
    // correct.
    const std::string host = relative ? join_path(parent_folder(manifest), written) : written;
    const std::string shown = relative ? in_quotes(host) + " (" + in_quotes(written) +
                                             " resolved against the manifest's folder)"
                                       : in_quotes(host);
    const std::string host_fix =
        "put tarnwick_nmh.exe back, or run tarnwick_nmh_ctl install again from the folder where "
        "it is now";
    auto host_kind = look_at(StepKind::host, host);
    if (!host_kind) return std::move(out_);
    if (*host_kind == PathKind::missing)
      return fail(StepKind::host, shown + " does not exist", host_fix);
    if (*host_kind == PathKind::folder) {
      // A folder gets an answer of its own; where the browser's entry leaves that empty,
      // record_failure falls back to not_found.
      return fail(StepKind::host, shown + " is a folder", host_fix,
                  browser_.answers.host_is_folder);
    }
    // Both conditions must hold. For a browser that does not refuse links, the reparse point falls
    // through to the ok step.
    if (*host_kind == PathKind::reparse_point && browser_.host_path.refuses_reparse_point) {
      return fail(StepKind::host,
                  shown + " is a link (a reparse point), which " + name + " refuses to start",
                  "point \"path\" at the executable itself, or run tarnwick_nmh_ctl install again");
    }
    add(StepKind::host, Verdict::ok, shown + " exists");

    // The planned start speaks for the first caller only, however many are listed. front() needs a
    // non-empty list, so check_manifest_fields must not return success without a caller.
    const std::string& caller = fields->callers.front();
    out_.start = HostStart{browser_.launch.mode, host, browser_.launch.arguments(manifest, caller),
                           caller, browser_.launch.grace};
    out_.manifest = manifest;
    // Set nowhere else, and only after start and manifest are filled, so a reader may rely on both
    // whenever good is true.
    out_.good = true;
    return std::move(out_);
  }

 private:
  void add(StepKind kind, Verdict verdict, std::string found, std::string fix = "",
           JsonValue details = nullptr) {
    out_.steps.push_back(
        make_step(kind, verdict, std::move(found), std::move(fix), std::move(details)));
  }

  // Called at most once in a run, since each caller returns right after it. An empty answer stands
  // for the browser's usual not_found.
  void record_failure(StepKind kind, std::string found, std::string fix, std::string_view answer) {
    add(kind, Verdict::fail, std::move(found), std::move(fix));
    out_.answer = std::string(answer.empty() ? browser_.answers.not_found : answer);
  }

  Resolution fail(StepKind kind, std::string found, std::string fix, std::string_view answer = {}) {
    record_failure(kind, std::move(found), std::move(fix), answer);
    // out_ is a member, so a plain return would copy all its steps.
    return std::move(out_);
  }

  // What is at the path; nullopt when that cannot be seen here, which is then a failure whose
  // meaning for the browser is not known.
  std::optional<PathKind> look_at(StepKind kind, const std::string& path) {
    auto found = system_.files.kind(path);
    if (found) return *found;
    // The failure may concern only the user who runs the check. The step and the answer are still
    // recorded, so known has to be read before the answer is taken as what the browser does.
    out_.known = false;
    record_failure(kind,
                   in_quotes(path) + " cannot be looked at: " + system_.describe(found.error()),
                   "run the check as the user who runs " + std::string(browser_.name) +
                       ", who may be able to see it; or make it readable for this user",
                   {});
    return std::nullopt;
  }

  const System& system_;
  const Browser& browser_;
  Resolution out_;
};

}  // namespace

Resolution resolve(const System& system, const Browser& browser, const RegistryHit& hit) {
  return Resolver(system, browser).run(hit);
}

}  // namespace tarnwick
