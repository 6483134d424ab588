/*
 * Turns the collected samples into the text of the report. The rows are built first, each pairing
 * a figure of the host with its baseline and perhaps a target, and go through the table renderer;
 * the private bytes by frame and the harness's call counts follow. The plan decides which sizes
 * get rows, and a size without samples is handed on as an empty set. Nothing is measured or
 * printed here.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench/bench_table.h"

namespace tarnwick::bench {

namespace {

// Averages over the frames: 1200 frames with 1200 writes and 2400 reads give "1.00 w + 2.00 r".
// Without frames there is nothing to divide by, and a dash stands in.
std::string per_frame(const CallCounts& counts) {
  if (counts.frames == 0) return "-";
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f w + %.2f r",
                static_cast<double>(counts.writes) / static_cast<double>(counts.frames),
                static_cast<double>(counts.reads) / static_cast<double>(counts.frames));
  return text;
}

std::string calls_section(const Plan& plan, const RelayResults& relay) {
  std::string out =
      "Harness calls per frame: WriteFile (w) of each request, ReadFile (r) of each reply. A read\n"
      "asks for all that the frame may still hold, so r is the number of pieces in which the\n"
      "other side's writes arrived.\n";
  char line[256];
  std::snprintf(line, sizeof(line), "  %-8s  %-20s  %-20s  %s\n", "body", "host (std streams)",
                "bare relay (std)", "direct (app pipe)");
  out += line;
  for (const Plan::Size& size : plan.sizes) {
    auto counts_of = [&](Path path) {
      // Uses find because the results are const and must not gain entries; a missing pair becomes
      // zero counts, which print as a dash.
      auto found = relay.calls.find({path, size.body});
      return found == relay.calls.end() ? CallCounts{} : found->second;
    };
    std::snprintf(line, sizeof(line), "  %-8s  %-20s  %-20s  %s\n", size_name(size.body).c_str(),
                  per_frame(counts_of(Path::host)).c_str(),
                  per_frame(counts_of(Path::bare_relay)).c_str(),
                  per_frame(counts_of(Path::direct)).c_str());
    out += line;
  }
  out +=
      "The application's side is not counted: the serving library keeps no count. By its code it\n"
      "reads each request as one ReadFile of the length and one or more of a non-empty body, and\n"
      "writes each reply as one WriteFile of the length and one of a non-empty body.\n";
  return out;
}

// The order of the pushes is the order of the printed rows. Rows given std::nullopt have no target
// and are there for information.
std::vector<Row> rows_of(const Plan& plan, const RelayResults& relay,
                         const StartUpSamples& start_up, const MemoryResults& memory) {
  // Lives outside the lambda because the lambda returns a reference: a missing size must refer to
  // something that lasts as long as the rows are being built.
  const PathSamples none;
  auto round_trips = [&](std::size_t body) -> const PathSamples& {
    const auto found = relay.round_trip.find(body);
    return found == relay.round_trip.end() ? none : found->second;
  };
  std::vector<Row> rows;
  for (const Plan::Size& size : plan.sizes) {
    const PathSamples& samples = round_trips(size.body);
    rows.push_back(ratio_row("round trip " + size_name(size.body) + ", vs bare relay",
                             Unit::seconds, samples.host, samples.bare_relay,
                             Target{Goal::at_most, 1.10}));
  }
  // A second loop over the same sizes keeps the rows with a target together, ahead of those
  // against the direct path.
  for (const Plan::Size& size : plan.sizes) {
    const PathSamples& samples = round_trips(size.body);
    rows.push_back(ratio_row("round trip " + size_name(size.body) + ", vs direct to the app",
                             Unit::seconds, samples.host, samples.direct, std::nullopt));
  }
  // The goal turns round here: more throughput is better, so the ratio has a lower bound, while
  // times have an upper one.
  rows.push_back(ratio_row("throughput of 1 MiB frames, vs bare relay", Unit::mebibytes_per_second,
                           relay.throughput.host, relay.throughput.bare_relay,
                           Target{Goal::at_least, 0.90}));
  auto started = [&](Starter starter) -> const std::vector<double>& {
    // start_up is parallel to STARTERS, so a starter's position there is its index here. The
    // starter must be in that list, or the index would lie past its end.
    return start_up[static_cast<std::size_t>(std::ranges::find(STARTERS, starter) -
                                             STARTERS.begin())];
  };
  rows.push_back(ratio_row("start-up to first reply, vs trivial exe", Unit::seconds,
                           started(Starter::host), started(Starter::trivial),
                           Target{Goal::at_most, 1.20}));
  rows.push_back(ratio_row("start-up to first reply, vs bare relay cold", Unit::seconds,
                           started(Starter::host), started(Starter::bare_relay),
                           Target{Goal::at_most, 1.05}));
  // Compares the trivial program with itself, with and without the library, to show what loading
  // it adds to a start.
  rows.push_back(ratio_row("(not the host) trivial exe loading advapi32, vs not", Unit::seconds,
                           started(Starter::trivial_with_advapi32), started(Starter::trivial),
                           std::nullopt));
  // Only the count comes from the plan; the size in the label is fixed text and has to agree with
  // the largest frame.
  const std::string frames = std::to_string(plan.memory_frames) + " x 1 MiB";
  rows.push_back(growth_row("peak working set, " + frames + " vs 1 empty frame",
                            memory.after_all_frames.peak_working_set,
                            memory.after_one_empty_frame.peak_working_set, std::nullopt));
  // Compares the peaks of two different host processes, so the growth includes whatever large
  // frames need at all. The limit is 3 MiB.
  rows.push_back(growth_row("peak private bytes, " + frames + " vs 1 empty frame",
                            memory.after_all_frames.peak_private_bytes,
                            memory.after_one_empty_frame.peak_private_bytes,
                            Target{Goal::at_most, 3 * MIB}));
  // Finds the first sample at or after the given frame, which relies on the samples being in
  // ascending order. With checkpoints 1, 10, 100 and a start at 10, the sample of frame 1 is left
  // out as still growing.
  const auto flat_from = std::ranges::find_if(
      memory.private_bytes_at, [&](const auto& at) { return at.first >= plan.flat_from_frame; });
  // Without such a sample both figures are 0 and the row shows no growth.
  const double from_bytes = flat_from == memory.private_bytes_at.end() ? 0 : flat_from->second;
  // Starting from the base sample keeps the difference from going below zero. A base of 4 MiB with
  // a highest later sample of 4 MiB and 16 KiB gives 16 KiB, within the 64 KiB allowed.
  double most_bytes = from_bytes;
  for (auto at = flat_from; at != memory.private_bytes_at.end(); ++at) {
    most_bytes = std::max(most_bytes, at->second);
  }
  // Flat: once both bodies have their size, nothing more is kept, whatever the count.
  rows.push_back(growth_row(
      "private bytes, highest after frame " + std::to_string(plan.flat_from_frame) + " vs at it",
      most_bytes, from_bytes, Target{Goal::at_most, 64 * 1024}));
  return rows;
}

}  // namespace

// Whole units by integer division: 65536 gives "64 KiB" and 0 gives "0 B", but 1536 would give "1
// KiB". The sizes of the plan should therefore be whole multiples, or labels lose their remainder.
std::string size_name(std::size_t body) {
  if (body >= 1024 * 1024) return std::to_string(body / (1024 * 1024)) + " MiB";
  if (body >= 1024) return std::to_string(body / 1024) + " KiB";
  return std::to_string(body) + " B";
}

std::string render_report(const Plan& plan, const RelayResults& relay,
                          const StartUpSamples& start_up, const MemoryResults& memory) {
  std::string out = "\n" + render_table(rows_of(plan, relay, start_up, memory)) + "\n";
  // Lists each checkpoint's sample, so that a failed flatness row can be traced to the frame where
  // the growth began.
  out += "Private bytes after frame n:";
  for (const auto& [frame, bytes] : memory.private_bytes_at) {
    out += " " + std::to_string(frame) + ": " + format_value(bytes, Unit::bytes) + ";";
  }
  out += "\n";
  // Tells the reader that the private bytes above come from another counter, since memory_of fell
  // back to it.
  if (memory.private_usage_is_zero) {
    out +=
        "PrivateUsage reads 0 here (Wine); private bytes are PagefileUsage and their peak is "
        "PeakPagefileUsage.\n";
  }
  return out + "\n" + calls_section(plan, relay);
}

}  // namespace tarnwick::bench
