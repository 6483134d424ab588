#include "ctl/report.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ctl/browsers.h"
#include "ctl/extension_id.h"

namespace tarnwick {

namespace {

// The text report shouts only a failure.
std::string_view verdict_label(Verdict verdict) {
  return verdict == Verdict::fail ? "FAIL" : verdict_name(verdict);
}

void render_step(std::string& out, const Step& s) {
  std::string label(verdict_label(s.verdict));
  label.resize(6, ' ');
  std::string name(step_name(s.kind));
  if (name.size() < 15) name.resize(15, ' ');
  out += "  " + label + name + s.found + "\n";
  if (!s.fix.empty()) out += "        fix: " + s.fix + "\n";
}

JsonValue step_json(const Step& s) {
  JsonValue j{
      {"step", step_name(s.kind)}, {"verdict", verdict_name(s.verdict)}, {"found", s.found}};
  j["fix"] = s.fix.empty() ? JsonValue(nullptr) : JsonValue(s.fix);
  if (!s.details.is_null()) j["details"] = s.details;
  return j;
}

}  // namespace

std::string render_text(const CheckReport& report) {
  std::string out =
      "tarnwick_nmh_ctl check: how each browser finds " + std::string(HOST_NAME) + "\n";
  for (const BrowserResult& result : report.browsers) {
    const std::string name(result.browser->name);
    out += "\n" + full_name(*result.browser) + "\n";
    for (const Step& s : result.steps) render_step(out, s);
    if (result.works) {
      std::string ways;
      for (const PlannedStart& planned : result.starts) {
        ways += (ways.empty() ? "" : " or ") + std::string(start_facts(planned.start.mode).how);
      }
      const std::string& why = result.starts.front().why;
      out += "  " + name + " would start the host " + ways + " for " +
             result.starts.front().start.caller + (why.empty() ? "" : " (" + why + ")") + ".\n";
    } else {
      out += "  " + name + " would answer: " + result.answer + "\n";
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
  } else if (std::ranges::all_of(report.browsers, [](const BrowserResult& r) {
               return (r.works && !has_failed_step(r)) || !r.registered;
             })) {
    out +=
        "Result: something could not be read, so what a browser does is not known; see warn "
        "above (exit status 1).\n";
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
    JsonValue entry{{"browser", result.browser->name},
                    {"also", result.browser->also},
                    {"family", result.browser->manifest.name},
                    {"registered", result.registered},
                    {"works", result.works},
                    {"known", result.known},
                    {"steps", std::move(steps)}};
    entry["answer"] = result.works ? JsonValue(nullptr) : JsonValue(result.answer);
    entry["caller"] =
        result.starts.empty() ? JsonValue(nullptr) : JsonValue(result.starts.front().start.caller);
    JsonValue starts = JsonValue::array();
    for (const PlannedStart& planned : result.starts) {
      starts.push_back({{"as", start_facts(planned.start.mode).name}, {"why", planned.why}});
    }
    entry["starts"] = std::move(starts);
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
