#include "host/run_host_win32.h"

#include <windows.h>

#include <string>

#include "app_link/app_connection_win32.h"
#include "base/command_line_win32.h"
#include "host/caller_origin.h"
#include "host/relay.h"
#include "wire/buffered_sink.h"
#include "wire/win32_streams.h"

namespace tarnwick {

IoResult<void> run_host() {
  const std::string origin = caller_origin(process_arguments());
  StdinSource input;
  StdoutSink raw_output;
  BufferedSink output(raw_output);
  PipeAppLink link;
  return relay_frames(input, output, origin, link);
}

}  // namespace tarnwick
