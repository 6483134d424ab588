#include "base/system_message_win32.h"
#include "host/run_host_win32.h"

int main() {
  auto outcome = tarnwick::run_host();
  if (!outcome) {
    tarnwick::report_error(outcome.error());
    return 1;
  }
  return 0;
}
