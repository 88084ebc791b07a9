#pragma once

// The report of one run as a self-contained HTML page: what report gathers
// (the run's history, the scores of a model on data, calibration, feature
// importance, the model's weights and dead units) and the page made of it.
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "formats/tensor_stats.h"
#include "run/history.h"
#include "scoring/permutation_importance.h"
#include "scoring/scoring.h"

inline constexpr int CALIBRATION_BINS = 10;
inline constexpr int TOP_PROBABILITY_BINS = 20;
inline constexpr int WEIGHT_BINS = 40;

// The predictions' top probabilities against how often they were right.
struct Calibration {
  std::uint64_t count[CALIBRATION_BINS] = {};
  double confidence_sum[CALIBRATION_BINS] = {};
  std::uint64_t correct[CALIBRATION_BINS] = {};
  std::uint64_t top_histogram[TOP_PROBABILITY_BINS] = {};  // 0 to 1
  std::uint64_t undefined = 0;                             // records whose scores give no probabilities
};

// Adds one prediction, in record order.
void add_to_calibration(Calibration& calibration, const Outcome& outcome);

// The expected calibration error: the bins' gaps between mean probability
// and observed frequency, weighted by their counts. NaN with no prediction.
double expected_calibration_error(const Calibration& calibration);

// A parameter view's figures and the histogram of its finite values from
// its min to its max.
struct LayerFigures {
  ViewStats stats;
  std::vector<std::uint64_t> histogram;
};

std::vector<LayerFigures> layer_figures(const TacticalModel& model);

struct ReportData {
  const ScoringSettings* settings = nullptr;
  std::string model_path;
  std::optional<RunHistory> history;
  std::string history_note;  // where the history came from, or why there is none
  bool scored = false;       // data was given
  Evaluation evaluation;
  Calibration calibration;
  std::vector<std::uint32_t> dead1, dead2;  // hidden units never active on the data
  std::optional<Importance> importance;
  std::uint64_t importance_top = 30;
  std::vector<std::string> feature_names;  // INPUT_SIZE
  std::vector<LayerFigures> layers;
};

void write_report_page(std::FILE* out, const ReportData& data);
