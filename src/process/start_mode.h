#pragma once

#include <cstdint>

namespace tarnwick {

// A way of starting the host: each is one launcher of process/browser_launch_win32.h. Which
// browser takes which way, and why, is in the registration program's browser table.
enum class StartMode : std::uint8_t {
  // %COMSPEC% /d /s /c with both standard streams redirected by cmd.exe to two overlapped
  // named pipes that the browser serves; cmd.exe runs in a hidden console of its own. Chrome's
  // and Edge's default.
  chrome_cmd,
  // The host itself, as Chrome and Edge start an .exe host by policy (or Edge by its own
  // choice): the client ends of the same two pipes as its standard input and output, opened
  // with only the right each needs, passed in a handle list; no standard error; a hidden
  // console of its own.
  chrome_direct,
  // The host itself, suspended in a job object, with synchronous byte pipes: standard input a
  // pipe server end, standard output and error client ends; CREATE_NO_WINDOW.
  firefox,
  // The host itself with overlapped pipe ends for its three standard streams, as other
  // launchers hand them over.
  overlapped,
};

}  // namespace tarnwick
