/*
 * Renders the browser table as two build products: a JSON view for the tests and a WiX include for
 * the installer packages. Both walk browsers() or manifest_formats() and build their registry
 * paths with host_key, so they name the same keys. The functions only return text; writing it
 * somewhere is left to the caller.
 */
#include "ctl/browser_facts.h"

#include <nlohmann/json.hpp>

#include "ctl/browsers.h"
#include "ctl/ids_record.h"

namespace tarnwick {

namespace {

// Goes through the input once and never looks at its own output, so the ampersand of an entity
// just written is not escaped again. Single quotes pass unchanged, which is enough because the
// attributes built here are all in double quotes.
std::string xml_attribute(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "ChromiumManifest"
std::string file_id(const ManifestFormat& format) {
  std::string id(format.name);
  if (!id.empty() && id.front() >= 'a' && id.front() <= 'z') id.front() -= 'a' - 'A';
  return id + "Manifest";
}

}  // namespace

std::string tests_view_json() {
  // The ordered type keeps members in the order they are added, where the default one would sort
  // them by name.
  nlohmann::ordered_json view;
  view["comment"] =
      "Made at build time from the browser table of tarnwick_nmh_ctl (src/ctl/browsers.cc). Keys "
      "are written as reg.exe takes them below HKCU or HKLM.";
  view["browsers"] = nlohmann::ordered_json::array();
  for (const Browser& browser : browsers()) {
    // Made an array from the start, since a default JSON value is null until something is put in
    // it.
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (std::string_view vendor : browser.vendor_keys) keys.push_back(host_key(vendor));
    // The braced pairs become one JSON object per browser. Its vendor_keys must not be empty,
    // because front() needs an element.
    view["browsers"].push_back({{"name", browser.name},
                                {"format", browser.manifest.name},
                                {"key", keys.front()},
                                {"keys", keys},
                                {"policies", browser.policies.key}});
  }
  nlohmann::ordered_json installed = nlohmann::ordered_json::object();
  for (const ManifestFormat& format : manifest_formats()) {
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (std::string_view vendor : install_vendor_keys(format)) keys.push_back(host_key(vendor));
    installed[std::string(format.name)] = keys;
  }
  view["installed_keys"] = installed;
  return view.dump(2) + "\n";
}

std::string msi_registration_wxi(const std::map<std::string_view, std::vector<std::string>>& ids) {
  std::string files;
  std::string values;
  for (const ManifestFormat& format : manifest_formats()) {
    // The same escaped name goes into the File element and the registry values, so the
    // registration points at the file that is installed.
    const std::string name = xml_attribute(manifest_file_name(format));
    files += "  <File Id=\"" + file_id(format) + "\" Name=\"" + name +
             "\" Source=\"$(var.Payload)/" + name + "\"/>\n";
    // Root and Payload are left as WiX variables for the including source to define. [INSTALLDIR]
    // is filled in at installation and, as a directory property, ends in a backslash, so the file
    // name follows it directly.
    for (std::string_view vendor : install_vendor_keys(format)) {
      const std::string key = xml_attribute(host_key(vendor));
      // The component's key path is the first value: the installer checks it to see whether
      // the component is installed.
      values += "  <RegistryValue Root=\"$(var.Root)\" Key=\"" + key +
                "\" Type=\"string\" Value=\"[INSTALLDIR]" + name + "\"" +
                (values.empty() ? " KeyPath=\"yes\"" : "") + "/>\n";
      // A format that is missing from ids, or has an empty list, gets no record, but its keys
      // still get the manifest path and the removal row.
      if (const auto found = ids.find(format.name); found != ids.end() && !found->second.empty()) {
        values += "  <RegistryValue Root=\"$(var.Root)\" Key=\"" + key + "\" Name=\"" +
                  std::string(IDS_RECORD_VALUE) + "\" Type=\"string\" Value=\"" +
                  xml_attribute(ids_record(found->second)) + "\"/>\n";
      }
      // A row named "*" deletes the key whole on removal, with any value that tarnwick_nmh_ctl
      // run by hand in the package's folder wrote there (install's records), so that removing
      // the package leaves nothing of ours.
      values += "  <RegistryValue Root=\"$(var.Root)\" Key=\"" + key +
                "\" Name=\"*\" Type=\"string\" Value=\"\"/>\n";
    }
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<!-- Made at build time from the browser table of tarnwick_nmh_ctl "
         "(src/ctl/browsers.cc). -->\n"
         "<Include>\n" +
         files + values + "</Include>\n";
}

}  // namespace tarnwick
