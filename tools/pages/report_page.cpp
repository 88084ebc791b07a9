/*
 * Computes the calibration bins and weight histograms of a run report and writes the report as one
 * HTML page. add_to_calibration takes the outcomes one at a time, and layer_figures works from the
 * model alone. write_report_page then hands one ReportData to the section functions in page order;
 * they only read it, and each opens and closes its own section. Where scores, history or
 * importance were not gathered, a note stands in for the figures. `settings` is dereferenced only
 * behind a check of `scored`, so a scored report must have it set.
 */
#include "pages/report_page.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/version.h"
#include "formats/model_tensors.h"
#include "pages/html_page.h"
#include "pages/svg_charts.h"

// Adds one outcome to the running sums. An outcome without a loss or a usable top probability is
// counted as undefined and enters neither the bins nor the histogram.
void add_to_calibration(Calibration& calibration, const Outcome& outcome) {
  const float p = outcome.top_probability;
  // The range test is negated so that NaN fails it too: every comparison with NaN is false.
  // Converting NaN to an int below would be undefined behaviour.
  if (!outcome.has_loss || !(p >= 0.0f && p <= 1.0f)) {
    ++calibration.undefined;
    return;
  }
  // With 10 bins, 0.87 lands in bin 8. Exactly 1.0 would give index 10, one past the end, so it is
  // put into the last bin.
  const int bin = std::min(static_cast<int>(p * CALIBRATION_BINS), CALIBRATION_BINS - 1);
  ++calibration.count[bin];
  // The sum of probabilities gives the bin's mean confidence later, once divided by its count.
  calibration.confidence_sum[bin] += static_cast<double>(p);
  calibration.correct[bin] += outcome.predicted == outcome.label ? 1 : 0;
  ++calibration.top_histogram[std::min(static_cast<int>(p * TOP_PROBABILITY_BINS), TOP_PROBABILITY_BINS - 1)];
}

double expected_calibration_error(const Calibration& calibration) {
  std::uint64_t total = 0;
  for (std::uint64_t c : calibration.count) total += c;
  // With nothing binned the error is undefined, and the page shows the NaN as "-".
  if (total == 0) return std::nan("");
  double error = 0.0;
  for (int b = 0; b < CALIBRATION_BINS; ++b) {
    // An empty bin has no accuracy, and its 0/0 would turn the whole sum into NaN.
    if (calibration.count[b] == 0) continue;
    const double n = static_cast<double>(calibration.count[b]);
    const double gap = static_cast<double>(calibration.correct[b]) / n - calibration.confidence_sum[b] / n;
    error += n / static_cast<double>(total) * std::fabs(gap);
  }
  return error;
}

// Copies all parameters into one flat array, where each tensor is the run of count() floats from
// its offset, then summarises and bins each run in turn.
std::vector<LayerFigures> layer_figures(const TacticalModel& model) {
  std::vector<float> params(PARAMETER_COUNT);
  copy_parameters_out(model, params);
  std::vector<LayerFigures> layers;
  for (const TensorSpec& tensor : MODEL_TENSORS) {
    LayerFigures layer;
    layer.stats = ViewStats{tensor.name, tensor.offset, tensor.count()};
    // Must run before the histogram is filled, as the bin range is taken from the min and max in
    // these stats.
    summarise_view(params.data(), layer.stats);
    layer.histogram.assign(WEIGHT_BINS, 0);
    const double low = layer.stats.min, high = layer.stats.max;
    // Without a finite value there is no range to divide, so the loop does not run and the
    // histogram stays all zero.
    for (std::size_t n = 0; n < tensor.count() && layer.stats.finite > 0; ++n) {
      const float value = params[tensor.offset + n];
      if (!std::isfinite(value)) continue;
      // The value's place between min and max, from 0 to 1: with -1 and 1, a weight of 0.5 has
      // share 0.75. If all values are equal the share is 0, which avoids 0/0 and puts them in the
      // first bin.
      const double share = high > low ? (static_cast<double>(value) - low) / (high - low) : 0.0;
      // The maximum itself has share 1.0 and would fall one past the end, hence the clamp.
      ++layer.histogram[std::min(static_cast<int>(share * WEIGHT_BINS), WEIGHT_BINS - 1)];
    }
    layers.push_back(std::move(layer));
  }
  return layers;
}

namespace {

std::string with_commas(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t n = 0; n < digits.size(); ++n) {
    // A comma goes before a digit when the number of digits left is a multiple of three: 1234567
    // gets one with 6 left and one with 3 left, giving 1,234,567. The test on n keeps 123 from
    // starting with a comma.
    if (n > 0 && (digits.size() - n) % 3 == 0) text += ',';
    text += digits[n];
  }
  return text;
}

std::string source_name(HistorySource source) {
  // There is no default case, so a compiler that warns about switches can point out a new
  // enumerator that has no name here.
  switch (source) {
    case HistorySource::log:
      return "trainer log";
    case HistorySource::metrics:
      return "metrics file";
    case HistorySource::run_record:
      return "run record";
  }
  return "";
}

void run_section(std::FILE* out, const ReportData& data) {
  section_begin(out, "run", "Run");
  Facts facts;
  facts.emplace_back("Model file", data.model_path);
  if (data.scored) {
    const ScoringSettings& s = *data.settings;
    // The test split is described as every record; other splits are named as they are, followed by
    // "records".
    std::string scored = std::string(s.input) + " (" +
                         (std::string_view(s.split_name) == "test" ? std::string("test data: every record")
                                                                   : std::string(s.split_name) + " records") +
                         ", " + with_commas(data.evaluation.evaluated) + " scored)";
    facts.emplace_back("Scored on", scored);
  }
  if (data.history) {
    facts.emplace_back("History", data.history->path + " (" + source_name(data.history->source) + ")");
    for (const auto& fact : data.history->facts) facts.push_back(fact);
    if (!data.history->ended.empty()) {
      // The history's own facts were copied just above and may already include "Ended". The row is
      // added only if they do not, so that it cannot appear twice.
      const bool stated = std::any_of(data.history->facts.begin(), data.history->facts.end(),
                                      [](const auto& fact) { return fact.first == "Ended"; });
      if (!stated) facts.emplace_back("Ended", data.history->ended);
    }
    facts.emplace_back("Epochs", std::to_string(data.history->points.size()));
    if (data.history->best_epoch) facts.emplace_back("Best epoch", std::to_string(*data.history->best_epoch));
  }
  fact_list(out, facts);
  if (!data.history_note.empty()) note(out, data.history_note);
  section_end(out);
}

void curves_section(std::FILE* out, const ReportData& data) {
  section_begin(out, "curves", "Learning curves");
  // Two different gaps: no history at all, or a history whose run has not finished an epoch.
  if (!data.history || data.history->points.empty()) {
    note(out, data.history ? "The run's history holds no epoch yet." : "No metrics file, run record or log given.");
  } else {
    const std::vector<std::string> labels{history_label(data.history->path)};
    // The chart takes a span of histories, so the single one is viewed in place as a span of
    // length 1, with one label to match.
    learning_curve_chart(out, std::span(&*data.history, 1), labels,
                         "Loss and validation accuracy per epoch; the best epoch ringed");
    bool validated = false;
    // One validated epoch is enough to leave the note out.
    for (const EpochPoint& p : data.history->points) validated = validated || p.validated;
    if (!validated) note(out, "No epoch was validated: the run had no validation records.");
  }
  section_end(out);
}

// Dereferences `settings`, so callers must have checked `scored` first.
std::vector<std::string> class_labels(const ReportData& data) {
  std::vector<std::string> labels;
  for (int k = 0; k < CLASS_COUNT; ++k) labels.push_back(class_label(*data.settings, k));
  return labels;
}

void no_data(std::FILE* out) { note(out, "No data given: score a model with --input or --test."); }

void confusion_section(std::FILE* out, const ReportData& data) {
  section_begin(out, "confusion", "Confusion matrix");
  if (!data.scored) {
    no_data(out);
    section_end(out);
    return;
  }
  const Evaluation& e = data.evaluation;
  // Numbers and their printed texts are built side by side in the same [true class][predicted
  // class] layout, so that each text belongs to its cell.
  std::vector<std::vector<double>> counts(CLASS_COUNT), shares(CLASS_COUNT);
  std::vector<std::vector<std::string>> count_texts(CLASS_COUNT), share_texts(CLASS_COUNT);
  std::uint64_t most = 0;
  for (int r = 0; r < CLASS_COUNT; ++r) {
    const std::uint64_t support = figures_of(e, r).support;
    for (int c = 0; c < CLASS_COUNT; ++c) {
      const std::uint64_t n = e.confusion[r][c];
      most = std::max(most, n);
      counts[r].push_back(static_cast<double>(n));
      count_texts[r].push_back(std::to_string(n));
      // A class with no records has no shares. NaN marks the whole row as undefined, and fixed
      // turns it into "-"; 30 of 40 records would give 0.750.
      const double share = support == 0 ? std::nan("") : static_cast<double>(n) / static_cast<double>(support);
      shares[r].push_back(share);
      share_texts[r].push_back(fixed(share, 3));
    }
  }
  charts_begin(out);
  // Counts are passed with their largest cell and shares with 1.0, so the two maps do not have the
  // same full scale.
  heat_map(out, counts, count_texts, class_labels(data), static_cast<double>(most), "true class", "predicted class",
           "Counts: rows are the true class, columns the predicted class");
  heat_map(out, shares, share_texts, class_labels(data), 1.0, "true class", "predicted class",
           "Each row divided by its support (a class never present shows -)");
  charts_end(out);
  section_end(out);
}

void classes_section(std::FILE* out, const ReportData& data) {
  section_begin(out, "classes", "Precision, recall and F1 by class");
  if (!data.scored) {
    no_data(out);
    section_end(out);
    return;
  }
  const Evaluation& e = data.evaluation;
  Facts facts;
  // The division is done in double: with no record evaluated, 0/0 becomes NaN and shows as "-"
  // where an integer division would be undefined.
  facts.emplace_back("Accuracy", fixed(static_cast<double>(e.correct) / static_cast<double>(e.evaluated), 4) + " (" +
                                     with_commas(e.correct) + " of " + with_commas(e.evaluated) + ")");
  facts.emplace_back("Mean loss", fixed(e.loss_sum / static_cast<double>(e.evaluated), 6));
  fact_list(out, facts);
  // One list per measure, in the order of the names given to grouped_bars below. Changing one
  // order means changing the other.
  std::vector<std::vector<double>> values(3);
  std::vector<std::vector<std::string>> rows{{"class", "precision", "recall", "F1", "support", "predicted"}};
  for (int k = 0; k < CLASS_COUNT; ++k) {
    const ClassFigures f = figures_of(e, k);
    values[0].push_back(f.precision());
    values[1].push_back(f.recall());
    values[2].push_back(f.f1());
    rows.push_back({class_label(*data.settings, k), fixed(f.precision(), 4), fixed(f.recall(), 4), fixed(f.f1(), 4),
                    std::to_string(f.support), std::to_string(f.predicted)});
  }
  Averages macro, weighted;
  averages_of(e, macro, weighted);
  // The averages cover all classes, so their support is the number of evaluated records. The empty
  // last cell keeps these rows as long as the header.
  for (const auto& [name, a] : {std::pair{"macro avg", macro}, std::pair{"weighted avg", weighted}}) {
    rows.push_back({name, fixed(a.precision, 4), fixed(a.recall, 4), fixed(a.f1, 4), std::to_string(e.evaluated), ""});
  }
  charts_begin(out);
  grouped_bars(out, class_labels(data), {"precision", "recall", "F1"}, values,
               "Per class; a figure that is undefined (nothing predicted, or a class never present) has no bar");
  // Written before charts_end on purpose: the table becomes a cell of the grid and sits beside the
  // chart where there is room.
  table(out, rows);
  charts_end(out);
  section_end(out);
}

void calibration_section(std::FILE* out, const ReportData& data) {
  section_begin(out, "calibration", "Calibration");
  if (!data.scored) {
    no_data(out);
    section_end(out);
    return;
  }
  const Calibration& c = data.calibration;
  std::vector<ReliabilityBin> bins;
  for (int b = 0; b < CALIBRATION_BINS; ++b) {
    ReliabilityBin bin;
    // The same equal steps that add_to_calibration sorts into: with 10 bins, bin 8 runs from 0.8
    // to 0.9.
    bin.low = static_cast<double>(b) / CALIBRATION_BINS;
    bin.high = static_cast<double>(b + 1) / CALIBRATION_BINS;
    bin.count = c.count[b];
    // An empty bin keeps the defaults of ReliabilityBin, which avoids 0/0; its count of 0 tells it
    // apart.
    if (bin.count != 0) {
      bin.confidence = c.confidence_sum[b] / static_cast<double>(bin.count);
      bin.accuracy = static_cast<double>(c.correct[b]) / static_cast<double>(bin.count);
    }
    bins.push_back(bin);
  }
  const double ece = expected_calibration_error(c);
  // The number of bins is written out in this text, so it has to follow any change of
  // CALIBRATION_BINS.
  Facts facts{{"Expected calibration error", fixed(ece, 4) + " (10 bins of the top probability)"}};
  if (c.undefined != 0)
    facts.emplace_back("Without probabilities", with_commas(c.undefined) + " records (scores not finite)");
  fact_list(out, facts);
  charts_begin(out);
  reliability_diagram(out, bins, ece,
                      "Reliability: bars show how often the prediction was right, dots the mean predicted probability; "
                      "the dashed diagonal is perfect calibration");
  // The range 0 to 1 matches the way add_to_calibration spreads the top probability over these
  // bins.
  histogram(out, c.top_histogram, 0.0, 1.0, "top probability", "Distribution of the predicted class's probability");
  charts_end(out);
  section_end(out);
}

void importance_section(std::FILE* out, const ReportData& data) {
  section_begin(out, "importance", "Permutation feature importance");
  if (!data.importance) {
    // Scores without importance mean that the step was skipped; without scores it could not run at
    // all.
    note(out, data.scored ? "Left out (--no-importance)." : "No data given: score a model with --input or --test.");
    section_end(out);
    return;
  }
  const Importance& imp = *data.importance;
  // The "Top" figure is capped at INPUT_SIZE, so asking for more columns than exist does not
  // announce more than there are.
  note(out, "Each column shuffled in turn among " + with_commas(imp.records) + " sampled records (seed " +
                std::to_string(imp.seed) + "); baseline accuracy " + fixed(imp.accuracy, 4) + ", mean loss " +
                fixed(imp.mean_loss, 6) + ". Top " +
                std::to_string(std::min<std::uint64_t>(data.importance_top, INPUT_SIZE)) +
                " by accuracy drop, then loss rise.");
  const std::vector<ColumnImportance> order = ranked(imp);
  // The cap also keeps the loop below inside `order`.
  const std::size_t shown = std::min<std::size_t>(data.importance_top, order.size());
  std::vector<std::string> names;
  std::vector<double> drops, rises;
  std::vector<std::vector<std::string>> rows{{"column", "number", "accuracy drop", "loss rise"}};
  // Entry n of names, drops and rises is the same column throughout. Both charts share the one
  // ranking, so the loss rises are handed over in that order and not sorted by their own size.
  for (std::size_t n = 0; n < shown; ++n) {
    const ColumnImportance& c = order[n];
    names.push_back(data.feature_names[c.column]);
    drops.push_back(c.accuracy_drop);
    rises.push_back(c.loss_rise);
    // Columns count from 0 in the data but from 1 on the page: column 0 is shown as number 1.
    rows.push_back(
        {data.feature_names[c.column], std::to_string(c.column + 1), fixed(c.accuracy_drop, 4), fixed(c.loss_rise, 6)});
  }
  charts_begin(out);
  ranked_bars(out, names, drops, "accuracy drop", "Drop in accuracy when the column is shuffled");
  ranked_bars(out, names, rises, "loss rise", "Rise in mean loss when the column is shuffled");
  charts_end(out);
  table(out, rows);
  section_end(out);
}

// Lists at most 40 units so that a largely dead layer cannot flood the page. With 43 units, 40
// numbers are followed by ", ... (3 more)".
std::string unit_list(const std::vector<std::uint32_t>& units) {
  constexpr std::size_t SHOWN = 40;
  std::string text;
  for (std::size_t n = 0; n < units.size() && n < SHOWN; ++n) text += (n ? ", " : "") + std::to_string(units[n]);
  if (units.size() > SHOWN) text += ", ... (" + std::to_string(units.size() - SHOWN) + " more)";
  return text;
}

// The table and histograms describe the weights and need only the model file. The dead units come
// from activations, so they appear only for a scored model.
void model_section(std::FILE* out, const ReportData& data) {
  section_begin(out, "model", "Model");
  std::vector<std::vector<std::string>> rows{{"view", "count", "min", "max", "mean", "std", "NaN", "inf"}};
  for (const LayerFigures& layer : data.layers) {
    const ViewStats& s = layer.stats;
    rows.push_back({s.name, with_commas(s.count), fixed(s.min, 5), fixed(s.max, 5), fixed(s.mean, 6),
                    fixed(s.deviation(), 6), std::to_string(s.nan), std::to_string(s.inf)});
  }
  table(out, rows);
  charts_begin(out);
  for (const LayerFigures& layer : data.layers) {
    const ViewStats& s = layer.stats;
    // Without finite values there is no min or max to draw an axis from. The layer still has its
    // row in the table, with its NaN and inf counts.
    if (s.finite == 0) continue;
    histogram(out, layer.histogram, s.min, s.max, std::string(s.name) + " values",
              std::string("Values of ") + s.name + " (" + with_commas(s.count) + ")");
  }
  charts_end(out);
  if (!data.scored) {
    note(out, "Dead units need data: score a model with --input or --test.");
  } else {
    Facts facts;
    // The list of units follows only when there is one. Numbers are printed as stored, so dead1
    // and dead2 must already count from 1, as the note below tells the reader.
    facts.emplace_back("Layer 1 units never active", std::to_string(data.dead1.size()) + " of " +
                                                         std::to_string(HIDDEN1_SIZE) +
                                                         (data.dead1.empty() ? "" : ": " + unit_list(data.dead1)));
    facts.emplace_back("Layer 2 units never active", std::to_string(data.dead2.size()) + " of " +
                                                         std::to_string(HIDDEN2_SIZE) +
                                                         (data.dead2.empty() ? "" : ": " + unit_list(data.dead2)));
    fact_list(out, facts);
    note(out, "A unit is never active when its rectified output is 0 on every scored record (units numbered from 1).");
  }
  section_end(out);
}

}  // namespace

// The sections run in the order in which the page shows them. `out` stays open for the caller to
// close.
void write_report_page(std::FILE* out, const ReportData& data) {
  const std::string name = std::filesystem::path(data.model_path).filename().string();
  std::string subtitle = "Model " + data.model_path;
  if (data.scored) subtitle += ", scored on " + std::string(data.settings->input);
  // A path that ends in a slash has no file name, and the title then uses the whole path. For
  // "runs/a/model.bin" it is "model.bin".
  page_begin(out, "Run report: " + (name.empty() ? data.model_path : name), subtitle);
  run_section(out, data);
  curves_section(out, data);
  confusion_section(out, data);
  classes_section(out, data);
  calibration_section(out, data);
  importance_section(out, data);
  model_section(out, data);
  // Nothing on the page depends on the clock: the same inputs give the same page.
  page_end(out, std::string("Made by morvane-tool ") + MORVANE_VERSION + " report.");
}
