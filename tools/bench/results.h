#pragma once

// What the measures find, as the report reads it. Portable: no system header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace tarnwick::bench {

// Every ReadFile and WriteFile that the harness makes on one exchange path.
struct CallCounts {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t frames = 0;
};

// The ways a frame goes to the application and back: through the host, through the bare relay,
// and straight to the application's pipe.
enum class Path : std::uint8_t { host, bare_relay, direct };
inline constexpr std::array<Path, 3> PATHS = {Path::host, Path::bare_relay, Path::direct};

struct PathSamples {
  std::vector<double> host;
  std::vector<double> bare_relay;
  std::vector<double> direct;
  std::vector<double>& of(Path path) {
    return path == Path::host ? host : path == Path::bare_relay ? bare_relay : direct;
  }
};

struct RelayResults {
  std::map<std::size_t, PathSamples> round_trip;  // seconds per frame, by body size
  PathSamples throughput;                         // MiB/s; no direct path
  std::map<std::pair<Path, std::size_t>, CallCounts> calls;
};

// What is started for a one-off message. The trivial executable also runs once more loading
// advapi32, the DLL of the host's peer check, to show what that load alone costs a start.
enum class Starter : std::uint8_t { host, trivial, trivial_with_advapi32, bare_relay };
inline constexpr std::array<Starter, 4> STARTERS = {
    Starter::host, Starter::trivial, Starter::trivial_with_advapi32, Starter::bare_relay};

// Seconds by starter, in the order of STARTERS: one figure per trial.
using StartUpSamples = std::array<std::vector<double>, STARTERS.size()>;

struct MemoryFigures {
  double peak_working_set = 0;
  double private_bytes = 0;
  double peak_private_bytes = 0;
};

struct MemoryResults {
  MemoryFigures after_one_empty_frame;
  MemoryFigures after_all_frames;
  std::vector<std::pair<int, double>> private_bytes_at;  // after frame n
  bool private_usage_is_zero = false;
};

}  // namespace tarnwick::bench
