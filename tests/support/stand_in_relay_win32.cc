/*
 * Pairs a host process with a stub application on a pipe of their own, so that a test can send a
 * request through the host and see what reached the application.
 */
#include "support/stand_in_relay_win32.h"

#include <windows.h>

#include <atomic>

namespace tarnwick::testing {

namespace {

app_stub::Options on_pipe(app_stub::Options options, const std::wstring& component) {
  options.pipe_path = app_pipe_path(component);
  return options;
}

}  // namespace

std::wstring unique_pipe_component(std::wstring_view prefix) {
  // Process id and counter keep names apart between test processes and within one: prefix "a" in
  // process 12 gives a_12_1, then a_12_2.
  static std::atomic<int> counter{0};
  return std::wstring(prefix) + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
         std::to_wstring(++counter);
}

StandInRelay::StandInRelay(HostProcess::Options host_options, app_stub::Options options,
                           std::wstring_view component_prefix)
    : component_(unique_pipe_component(component_prefix)),
      app_(on_pipe(std::move(options), component_)) {
  // The application starts before the host, so its pipe can be there when the host looks for it.
  app_started_ = app_.start().has_value();
  host_options.environment[L"TARNWICK_IPC_DIR"] = component_;
  host_.emplace(std::move(host_options));
}

std::string StandInRelay::exchange(std::string_view request, std::chrono::milliseconds limit) {
  host_->write_frame(request);
  return host_->read_frame(limit).value_or("<no reply>");
}

std::vector<std::string> StandInRelay::requests_seen() const {
  std::vector<std::string> all;
  for (const auto& connection : app_.connections()) {
    all.insert(all.end(), connection.requests.begin(), connection.requests.end());
  }
  return all;
}

}  // namespace tarnwick::testing
