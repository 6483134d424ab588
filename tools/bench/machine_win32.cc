/*
 * Prepares and describes the machine for a run: it narrows the CPU affinity of this process and
 * gives texts for the Wine version and the local time. A failure to pin is told in the returned
 * text and not as an error.
 */
#include "bench/machine_win32.h"

#include <windows.h>

#include <bit>
#include <cstdio>

#include "base/handle_io_win32.h"
#include "base/system_message_win32.h"

namespace tarnwick::bench {

std::string pin_to_two_cpus() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
    return "not pinned (GetProcessAffinityMask: " + describe_in_words(last_os_error()) + ")";
  }
  DWORD_PTR pinned = 0;
  std::string cpus;
  // Walks down from the highest bit and stops at two CPUs. A process mask of 0xFF takes bit 7,
  // then bit 6, and putting each in front gives "6,7". With one CPU allowed, that one alone is
  // pinned.
  for (int bit = 63; bit >= 0 && std::popcount(pinned) < 2; --bit) {
    const DWORD_PTR cpu = DWORD_PTR{1} << bit;
    if (process_mask & cpu) {
      pinned |= cpu;
      cpus = std::to_string(bit) + (cpus.empty() ? "" : ",") + cpus;
    }
  }
  if (!::SetProcessAffinityMask(::GetCurrentProcess(), pinned)) {
    return "not pinned (SetProcessAffinityMask: " + describe_in_words(last_os_error()) + ")";
  }
  // The total counts the CPUs of the system mask, which may be more than this process may use.
  return "pinned to CPUs " + cpus + " of " + std::to_string(std::popcount(system_mask));
}

std::string wine_version() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const FARPROC found = ntdll ? ::GetProcAddress(ntdll, "wine_get_version") : nullptr;
  // Only Wine's ntdll exports this function, so its absence means Windows.
  if (!found) return {};
  // Through void(*)(): the one function type that converts to any other without a warning.
  const auto get_version = reinterpret_cast<const char* (*)()>(reinterpret_cast<void (*)()>(found));
  return get_version();
}

std::string local_time() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute);
  return text;
}

}  // namespace tarnwick::bench
