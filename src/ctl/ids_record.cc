#include "ctl/ids_record.h"

#include <algorithm>

namespace tarnwick {

std::string ids_record(std::span<const std::string> ids) {
  std::string record;
  for (const std::string& id : ids) record += (record.empty() ? "" : " ") + id;
  return record;
}

std::vector<std::string> ids_of_record(const ManifestFormat& format, std::string_view record) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start <= record.size()) {
    const auto end = std::min(record.find(' ', start), record.size());
    const std::string id(record.substr(start, end - start));
    if (format.valid_id(id) && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    start = end + 1;
  }
  return ids;
}

}  // namespace tarnwick
