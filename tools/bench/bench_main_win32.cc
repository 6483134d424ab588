// Drives the real tarnwick_nmh.exe as a browser does, against the stand-in application's serving
// library, side by side with a bare relay, a trivial executable and a client that talks to the
// application's pipe directly, and prints one table of ratios measured in the same run.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/system_message_win32.h"
#include "bench/machine_win32.h"
#include "bench/memory_measure_win32.h"
#include "bench/plan.h"
#include "bench/relay_measure_win32.h"
#include "bench/report.h"
#include "bench/start_up_measure_win32.h"

namespace tarnwick::bench {

namespace {

int failed(std::string_view during, const IoError& error) {
  std::fprintf(stderr, "benchmark failed during %.*s: %s\n", static_cast<int>(during.size()),
               during.data(), describe_in_words(error).c_str());
  return 1;
}

int run(bool quick) {
  const Plan plan = plan_for(quick);
  const std::string version = wine_version();
  std::printf("tarnwick_nmh benchmark, %s, %s, %s%s\n", local_time().c_str(),
              pin_to_two_cpus().c_str(), version.empty() ? "Windows" : ("Wine " + version).c_str(),
              quick ? ", quick" : "");
  std::printf(
      "Round trips: %d trials. Start-up: %d trials. Figures are medians; a ratio is the median "
      "of per-trial ratios, [first-third quartile].\n",
      plan.trials, plan.start_up_trials);
  std::fflush(stdout);

  // Start-up first, while no process of the relay trials is still winding down.
  const auto start_up = measure_start_up(plan);
  if (!start_up) return failed("the start-up measure", start_up.error());
  RelayResults relay;
  for (int trial = 0; trial < plan.trials; ++trial) {
    if (auto done = relay_trial(plan, trial, relay); !done) {
      return failed("relay trial " + std::to_string(trial + 1), done.error());
    }
  }
  const auto memory = measure_memory(plan);
  if (!memory) return failed("the memory measure", memory.error());

  std::printf("%s", render_report(plan, relay, *start_up, *memory).c_str());
  std::printf("benchmark complete\n");
  return 0;
}

}  // namespace

}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  if (argc > 2 || (argc == 2 && !quick)) {
    std::fprintf(stderr, "usage: tarnwick_bench [--quick]\n");
    return 2;
  }
  return tarnwick::bench::run(quick);
}
