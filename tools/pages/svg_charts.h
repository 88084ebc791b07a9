#pragma once

// The charts of the tool's HTML pages, each an inline SVG in a <figure> that
// scales to the width of its box: learning curves, a heat map, grouped and
// ranked bars, a reliability diagram and a histogram. Labels are plain text
// (escaped here); long ones are shortened on the chart, whole in a tooltip.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/history.h"

// The curves of one or more runs on one chart: mean training loss (solid)
// and validation loss (dashed) on the left axis, validation accuracy
// (dotted) on the right, one colour per run with its label in the legend.
// The best epoch is ringed, an early stop and a resume are marked by
// vertical lines, and a fresh start in the same file begins a new line.
// With `bands`, one per history (an empty one draws none), the spread of
// the runs a curve is the mean of, drawn under it in its colour.
struct BandPoint {
  long long epoch = 0;
  double loss_low = 0.0, loss_high = 0.0;          // validation loss
  double accuracy_low = 0.0, accuracy_high = 0.0;  // percent
};
using CurveBand = std::vector<BandPoint>;

void learning_curve_chart(std::FILE* out, std::span<const RunHistory> histories, std::span<const std::string> labels,
                          std::string_view caption, std::span<const CurveBand> bands = {});

// The same chart as a standalone SVG element (an SVG file's whole content),
// with `title` above the plot when it is not empty and `description` as its
// accessible title.
void learning_curve_svg(std::FILE* out, std::span<const RunHistory> histories, std::span<const std::string> labels,
                        std::string_view title, std::string_view description, std::span<const CurveBand> bands = {});

// A square matrix as coloured cells, darker for larger values (0 to `top`),
// each cell showing its text; rows and columns share `labels`.
void heat_map(std::FILE* out, const std::vector<std::vector<double>>& values,
              const std::vector<std::vector<std::string>>& texts, const std::vector<std::string>& labels, double top,
              std::string_view row_title, std::string_view column_title, std::string_view caption);

// Values from 0 to 1 as bars grouped by category, one colour per series; a
// NaN leaves its bar out.
void grouped_bars(std::FILE* out, const std::vector<std::string>& categories, const std::vector<std::string>& series,
                  const std::vector<std::vector<double>>& values, std::string_view caption);

struct ReliabilityBin {
  double low = 0.0, high = 0.0;  // the range of predicted probability
  std::uint64_t count = 0;
  double confidence = 0.0;  // mean predicted probability in the bin
  double accuracy = 0.0;    // share of the bin's predictions that were right
};

// Observed frequency against predicted probability, each bin a bar against
// the diagonal of perfect calibration, with the expected calibration error.
void reliability_diagram(std::FILE* out, std::span<const ReliabilityBin> bins, double ece, std::string_view caption);

// Counts of equal-width bins from `low` to `high`.
void histogram(std::FILE* out, std::span<const std::uint64_t> counts, double low, double high, std::string_view x_title,
               std::string_view caption);

// Horizontal bars, one row a name, in the order given; negative values go
// left of the zero line.
void ranked_bars(std::FILE* out, const std::vector<std::string>& names, const std::vector<double>& values,
                 std::string_view value_title, std::string_view caption);

// One point a configuration: a setting's value (x) against its result (y).
struct SettingPoint {
  double x = 0.0, y = 0.0;
  std::string label;  // its tooltip
  bool best = false;  // drawn larger, in another colour
};

// The points of one setting, on a log x axis when `log_x` (every x above 0),
// joined in the order given when `joined`.
void setting_chart(std::FILE* out, std::span<const SettingPoint> points, bool log_x, bool joined,
                   std::string_view x_title, std::string_view y_title, std::string_view caption);
