#pragma once

// Statistics and the printed table of the benchmark. Portable: no system header.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::bench {

inline constexpr double MIB = 1024.0 * 1024.0;

// The median of repeated trials and their spread, as the first and third quartile.
struct Summary {
  double median = 0;
  double low = 0;
  double high = 0;
};

[[nodiscard]] Summary summarize(std::span<const double> samples);

// Element by element: numerators[i] / denominators[i]. Both come from the same trial, measured
// side by side, so that drift of the machine cancels.
[[nodiscard]] std::vector<double> ratios(std::span<const double> numerators,
                                         std::span<const double> denominators);

enum class Goal { at_most, at_least };

struct Target {
  Goal goal;
  double bound;
};

[[nodiscard]] bool meets(double value, Target target);

enum class Unit { seconds, mebibytes_per_second, bytes };

[[nodiscard]] std::string format_value(double value, Unit unit);

struct Row {
  std::string measure;
  std::string measured;  // the host's figure, but for rows that explain one
  std::string against;
  std::string result;
  std::string target;
  std::string verdict;
};

// A figure against a baseline, as the median ratio of per-trial ratios with its spread.
[[nodiscard]] Row ratio_row(std::string measure, Unit unit, std::span<const double> measured,
                            std::span<const double> against, std::optional<Target> target);

// A figure against the same figure in a reference state, as a difference in bytes.
[[nodiscard]] Row growth_row(std::string measure, double measured_bytes, double against_bytes,
                             std::optional<Target> target);

[[nodiscard]] std::string render_table(std::span<const Row> rows);

}  // namespace tarnwick::bench
