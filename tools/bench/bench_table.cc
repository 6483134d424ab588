/*
 * Turns raw benchmark samples into the text of a result table. ratio_row divides two series trial
 * by trial and condenses the ratios into a median and quartiles, while growth_row subtracts two
 * byte counts; both return a Row of finished strings with a verdict against an optional target.
 * render_table then lays out such rows by the length of their text alone. Nothing is kept between
 * calls.
 */
#include "bench/bench_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace tarnwick::bench {

namespace {

// Linear interpolation between the closest ranks.
double quantile(std::span<const double> sorted, double fraction) {
  if (sorted.empty()) return 0;
  // For 10, 20, 30, 40 and fraction 0.25 the position is 0.75, so the result is 10 * 0.25 + 20 *
  // 0.75 = 17.5. The input must be sorted already.
  const double position = fraction * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(position));
  // Clamped so that a single sample, or fraction 1, does not index past the end.
  const std::size_t above = std::min(below + 1, sorted.size() - 1);
  const double weight = position - static_cast<double>(below);
  return sorted[below] * (1 - weight) + sorted[above] * weight;
}

std::string printed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

std::string format_ratio(double value) {
  return printed("%.2f", value);
}

std::string format_target(Target target, bool as_bytes) {
  const std::string sign = target.goal == Goal::at_most ? "<= " : ">= ";
  if (as_bytes) return sign + "+" + format_value(target.bound, Unit::bytes);
  return sign + format_ratio(target.bound);
}

// The unrounded value is judged, so 1.252 against at most 1.25 reads `missed by 0.00 (0.2%)`. The
// percentage is relative to the bound, which must not be zero for a ratio target.
std::string verdict(double value, std::optional<Target> target, bool as_bytes) {
  if (!target) return "-";
  if (meets(value, *target)) return "met";
  const double by = std::abs(value - target->bound);
  if (as_bytes) return "missed by " + format_value(by, Unit::bytes);
  return "missed by " + format_ratio(by) + printed(" (%.1f%%)", 100.0 * by / target->bound);
}

}  // namespace

// Sorts a copy, so the caller's samples stay in trial order for ratios. No samples give three
// zeros.
Summary summarize(std::span<const double> samples) {
  std::vector<double> sorted(samples.begin(), samples.end());
  std::ranges::sort(sorted);
  return {quantile(sorted, 0.5), quantile(sorted, 0.25), quantile(sorted, 0.75)};
}

// Pairs by index and ignores the longer series' tail. Pairs whose denominator is not positive are
// skipped, so an index in the result need not be the trial's.
std::vector<double> ratios(std::span<const double> numerators,
                           std::span<const double> denominators) {
  std::vector<double> out;
  const std::size_t count = std::min(numerators.size(), denominators.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (denominators[i] > 0) out.push_back(numerators[i] / denominators[i]);
  }
  return out;
}

bool meets(double value, Target target) {
  return target.goal == Goal::at_most ? value <= target.bound : value >= target.bound;
}

std::string format_value(double value, Unit unit) {
  switch (unit) {
    case Unit::seconds:
      if (value < 1e-3) return printed("%.1f us", value * 1e6);
      if (value < 1) return printed("%.2f ms", value * 1e3);
      return printed("%.2f s", value);
    case Unit::mebibytes_per_second:
      return printed("%.0f MiB/s", value);
    case Unit::bytes:
      // The magnitude picks the unit, so a large negative growth is shown in MiB too.
      if (std::abs(value) < 1024 * 1024) return printed("%.0f KiB", value / 1024);
      return printed("%.2f MiB", value / MIB);
  }
  return {};
}

Row ratio_row(std::string measure, Unit unit, std::span<const double> measured,
              std::span<const double> against, std::optional<Target> target) {
  // The median of the ratios, not the ratio of the medians shown beside it: 1, 4, 10 against 1, 2,
  // 10 shows medians 4 and 2, yet a ratio of 1.00.
  const Summary ratio = summarize(ratios(measured, against));
  return {std::move(measure),
          format_value(summarize(measured).median, unit),
          format_value(summarize(against).median, unit),
          format_ratio(ratio.median) + " [" + format_ratio(ratio.low) + "-" +
              format_ratio(ratio.high) + "]",
          target ? format_target(*target, false) : "-",
          verdict(ratio.median, target, false)};
}

Row growth_row(std::string measure, double measured_bytes, double against_bytes,
               std::optional<Target> target) {
  // A shrinking figure brings its own minus sign from format_value, so only the plus is added
  // below.
  const double growth = measured_bytes - against_bytes;
  return {std::move(measure),
          format_value(measured_bytes, Unit::bytes),
          format_value(against_bytes, Unit::bytes),
          (growth >= 0 ? "+" : "") + format_value(growth, Unit::bytes),
          target ? format_target(*target, true) : "-",
          verdict(growth, target, true)};
}

std::string render_table(std::span<const Row> rows) {
  const Row heading{"measure", "measured", "against", "ratio [spread]", "target", "verdict"};
  // The heading goes through the same loops as the rows, so its words count towards the column
  // widths.
  std::vector<const Row*> all{&heading};
  for (const Row& row : rows) all.push_back(&row);
  std::size_t widths[6] = {};
  for (const Row* row : all) {
    const std::string* cells[] = {&row->measure, &row->measured, &row->against,
                                  &row->result,  &row->target,   &row->verdict};
    for (std::size_t i = 0; i < 6; ++i) widths[i] = std::max(widths[i], cells[i]->size());
  }
  std::string out;
  for (const Row* row : all) {
    const std::string* cells[] = {&row->measure, &row->measured, &row->against,
                                  &row->result,  &row->target,   &row->verdict};
    std::string line;
    for (std::size_t i = 0; i < 6; ++i) {
      std::string cell = *cells[i];
      // Figures are right-aligned, words left-aligned.
      const bool figure = i >= 1 && i <= 2;
      const std::string pad(widths[i] - cell.size(), ' ');
      // The last column gets no padding, so lines carry no trailing blanks from it.
      line += figure ? pad + cell : cell + (i + 1 < 6 ? pad : "");
      if (i + 1 < 6) line += "  ";
    }
    out += line + "\n";
    // As long as the heading line, so a longer verdict in a row reaches past the rule.
    if (row == &heading) out += std::string(line.size(), '-') + "\n";
  }
  return out;
}

}  // namespace tarnwick::bench
