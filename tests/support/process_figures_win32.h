#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

namespace tarnwick::testing {

// Handles open in the process, from the system handle table: GetProcessHandleCount gives 0
// for every process under Wine, the table gives the real count. nullopt when the table
// cannot be read.
[[nodiscard]] std::optional<long long> handle_count(DWORD process_id);

// The memory figures of a process, measured from outside it. Wine reports PrivateUsage as 0;
// the page-file usage and the working set are real there.
struct MemoryFigures {
  std::uint64_t pagefile_usage = 0;
  std::uint64_t working_set = 0;
  std::uint64_t peak_working_set = 0;
  std::uint64_t private_usage = 0;
};

// nullopt when the system gives no figures for the process.
[[nodiscard]] std::optional<MemoryFigures> memory_figures(HANDLE process);

}  // namespace tarnwick::testing
