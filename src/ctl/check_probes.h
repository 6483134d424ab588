#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/check_context.h"
#include "ctl/step.h"
#include "ctl/system.h"

namespace tarnwick {

// A browser that starts the host in a probe's way, and why it takes that way.
struct StartReason {
  std::string_view browser;
  std::string why;   // "" when the browser knows one way only
  std::string note;  // the same for a person, "" when it is the browser's default way
};

// A start of the host and what it showed.
struct ProbedStart {
  Step step;
  bool answered = false;
  std::uint32_t answer_ms = 0;
};

// The host started as the given browsers start it: it must answer one message, and then, once
// its input has ended, end by itself with status 0. What cmd.exe writes on the standard error
// it shares with the host is no fault of the host's.
[[nodiscard]] ProbedStart probe_host_start(const CheckContext& context, const HostStart& start,
                                           const std::vector<StartReason>& browsers);

// Who serves the application's pipe: opened and checked as the host does, without a byte
// written, under the name the host takes when a browser starts it; and, when nothing serves
// that name, which of our pipes are served instead, and why the names differ.
[[nodiscard]] Step probe_application(const CheckContext& context);

}  // namespace tarnwick
