/*
 * Measures a process from outside with two independent queries. One copies the system-wide handle
 * table and counts the entries that carry a given process id; the other asks psapi for the memory
 * counters behind an open process handle. Neither keeps state between calls, and both turn a
 * failed query into nullopt, so a failure cannot be mistaken for a count of 0.
 */
#include "support/process_figures_win32.h"

#include <psapi.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tarnwick::testing {

namespace {

// SystemExtendedHandleInformation, which winternl.h does not name.
constexpr auto SYSTEM_EXTENDED_HANDLE_INFORMATION = static_cast<SYSTEM_INFORMATION_CLASS>(64);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH_CODE = static_cast<NTSTATUS>(0xC0000004);

struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG handle_attributes;
  ULONG reserved;
};

// The system writes this layout straight into the buffer, so field order and widths must stay as
// they are. The single array element only marks where the entries begin; count gives their real
// number.
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

}  // namespace

std::optional<long long> handle_count(DWORD process_id) {
  std::vector<std::byte> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status =
        ::NtQuerySystemInformation(SYSTEM_EXTENDED_HANDLE_INFORMATION, buffer.data(),
                                   static_cast<ULONG>(buffer.size()), &needed);
    if (status == STATUS_INFO_LENGTH_MISMATCH_CODE) {
      // The table can grow between two calls, so the reported size gets 4096 bytes of slack and
      // the buffer at least doubles: from 65536 bytes with 200000 needed it becomes 204096.
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status < 0) return std::nullopt;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    long long count = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i) {
      if (table->entries[i].process_id == process_id) ++count;
    }
    return count;
  }
}

std::optional<MemoryFigures> memory_figures(HANDLE process) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters))) {
    return std::nullopt;
  }
  return MemoryFigures{counters.PagefileUsage, counters.WorkingSetSize, counters.PeakWorkingSetSize,
                       counters.PrivateUsage};
}

}  // namespace tarnwick::testing
