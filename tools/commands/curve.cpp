// curve: draws the learning curve of a training run as an SVG chart, or
// the curves of several runs overlaid.
//
// Reads the console output of morvane-train (or standard input for "-"),
// the metrics file or the run record of morvane-tool train (run_history.h),
// and plots the mean training loss (left axis) and the validation accuracy
// (right axis, fitted to the values; left out when no epoch was validated)
// per epoch. A resumed run continues the epoch count and is marked; a fresh
// start begins a new run, marked on the chart. Several files are drawn on
// one chart, each under its label. The series can also be written as CSV or
// JSON.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "commands/args.h"
#include "formats/json.h"
#include "formats/xml_escape.h"
#include "io/failure.h"
#include "io/line_reader.h"
#include "io/output.h"
#include "pages/svg_charts.h"
#include "run/column_names.h"
#include "run/history.h"

namespace {

constexpr std::string_view COMMAND = "curve";

// The text is itself the printf format, so a percent sign added to it must be doubled.
void print_help() {
  std::printf(
      "Usage: morvane-tool curve FILE... [--out FILE.svg] [--csv FILE.csv] [--json FILE.json]\n"
      "\n"
      "Reads the console output of a morvane-train run (or - for standard input),\n"
      "or the metrics file or run record of morvane-tool train, and draws the mean\n"
      "training loss and the validation accuracy of every epoch as an SVG chart\n"
      "with two axes and a legend. The accuracy axis spans the values drawn;\n"
      "without validated epochs it is left out. Epochs of a resumed run continue\n"
      "the count of the run before it (1 2 3, resumed, 4 5) and the resume is\n"
      "marked; a run that starts afresh begins again at 1 and is marked 'new run'.\n"
      "To draw a run whose log is split over several files, give them as one\n"
      "(cat a.log b.log | morvane-tool curve - ...).\n"
      "\n"
      "Several FILEs are compared: their curves are overlaid on one chart, one\n"
      "colour each (training loss solid, validation loss dashed, accuracy dotted),\n"
      "labelled with the file's name or --label; the CSV gains a first column\n"
      "'label' and the JSON holds one object per file under \"series\".\n"
      "\n"
      "Options (at least one of --out, --csv and --json):\n"
      "  --out FILE.svg   the chart to write (replaced whole)\n"
      "  --csv FILE.csv   the series as CSV: run,epoch,log_epoch,trained,loss,\n"
      "                   correct,evaluated,accuracy (the last three empty for an\n"
      "                   epoch without validation; accuracy in percent)\n"
      "  --json FILE      the same series as JSON\n"
      "  --title TEXT     the chart's title (default: the log's name)\n"
      "  --label TEXT     the name of a file's curves, one per file in order\n"
      "                   (default: the file's name)\n"
      "  -h, --help       this text\n");
}

// The accuracy axis: five steps of a round size that hold every validated
// value, within 0 to 100%.
struct AccuracyAxis {
  // The defaults span 0 to 100%, the axis used when there is nothing to fit.
  double low = 0.0, step = 20.0;
};

// Tries the steps from fine to coarse and takes the first whose five steps reach the highest
// value. For accuracies from 91.3 to 94.8, step 0.5 starts at 91 and ends at 93.5, too low; step 1
// also starts at 91 and ends at 96, so the axis is 91 to 96.
AccuracyAxis fit_accuracy_axis(const std::vector<EpochPoint>& points) {
  // The bounds start crossed, so if no point is validated `least` stays above `most` and the
  // default axis is returned below.
  double least = 100.0, most = 0.0;
  for (const EpochPoint& p : points) {
    if (!p.validated) continue;
    least = std::min(least, p.accuracy);
    most = std::max(most, p.accuracy);
  }
  AccuracyAxis axis;
  if (least > most) return axis;
  for (double step : {0.1, 0.2, 0.25, 0.5, 1.0, 2.0, 2.5, 5.0, 10.0, 20.0}) {
    double low = std::floor(least / step) * step;
    // Slides the axis down so that it ends at 100%. For 98.7 to 99.9 with step 0.5, the start of
    // 98.5 would end at 101, so it becomes 97.5. The start only moves down here, so the least
    // value stays on the axis.
    if (low + 5 * step > 100.0) low = std::max(0.0, 100.0 - 5 * step);
    if (low + 5 * step >= most) return {low, step};
  }
  // Step 20 covers 0 to 100 in full, so values within that range have returned before this point.
  return axis;
}

// A number in the shortest form that reads back the same.
std::string shortest(double value) {
  char text[32];
  // to_chars writes no terminating zero, so the string is built from the start and the returned
  // end. The longest double in this form takes 24 characters, which fits the buffer.
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// The series as CSV: one row per epoch; with several histories, a first
// column 'label' tells them apart.
void write_csv(std::FILE* out, const std::vector<RunHistory>& histories, const std::vector<std::string>& labels) {
  // With one history the labels are not written at all; with several, `labels` must hold an entry
  // for each history, in the same order. run_curve sees to that before it calls.
  const bool labelled = histories.size() > 1;
  std::fprintf(out, "%srun,epoch,log_epoch,trained,loss,correct,evaluated,accuracy\n", labelled ? "label," : "");
  for (std::size_t h = 0; h < histories.size(); ++h) {
    for (const EpochPoint& p : histories[h].points) {
      if (labelled) std::fprintf(out, "%s,", csv_field(labels[h], ',').c_str());
      std::fprintf(out, "%d,%lld,%d,%llu,%s,", p.run, p.epoch, p.log_epoch, p.trained, shortest(p.loss).c_str());
      if (p.validated) {
        std::fprintf(out, "%llu,%llu,%s\n", p.correct, p.evaluated, shortest(p.accuracy).c_str());
      } else {
        // The row so far ends in a comma after the loss, so two more commas make the three empty
        // fields and keep the column count equal to the header's.
        std::fprintf(out, ",,\n");
      }
    }
  }
}

// The series as JSON: {"epochs": [...]} of one history, or with several
// {"series": [...]}, one object each with its label, its file and its epochs.
void write_json(std::FILE* out, const std::vector<RunHistory>& histories, const std::vector<std::string>& labels) {
  // Decides the shape of the document, and every begin that depends on it needs its matching end
  // under the same condition further down. The "epochs" key is written by the same line in both
  // shapes: it lands in the root object for one history and in the series entry for several.
  const bool labelled = histories.size() > 1;
  JsonWriter json(out);
  json.begin_object();
  if (labelled) json.key("series").begin_array();
  for (std::size_t h = 0; h < histories.size(); ++h) {
    if (labelled) json.begin_object().field("label", labels[h]).field("file", histories[h].path);
    json.key("epochs").begin_array();
    for (const EpochPoint& p : histories[h].points) {
      json.begin_object().field("run", p.run).field("epoch", static_cast<std::int64_t>(p.epoch));
      json.field("log_epoch", p.log_epoch)
          .field("trained", static_cast<std::uint64_t>(p.trained))
          .field("loss", p.loss);
      if (p.validated) {
        json.field("correct", static_cast<std::uint64_t>(p.correct));
        json.field("evaluated", static_cast<std::uint64_t>(p.evaluated)).field("accuracy", p.accuracy);
      } else {
        // Explicit nulls give every epoch object the same keys, whether or not it was validated.
        json.key("correct").null().key("evaluated").null().key("accuracy").null();
      }
      json.end_object();
    }
    json.end_array();
    if (labelled) json.end_object();
  }
  if (labelled) json.end_array();
  json.end_object().finish();
}

// The smallest of 1, 2, 2.5, 5 times a power of ten that is at least `value`.
double nice_ceiling(double value) {
  // Written as a negated comparison so that NaN is caught along with zero and negative values,
  // none of which has a usable logarithm. The 1.0 also keeps the loss axis from having zero
  // height, by which loss_y would divide.
  if (!(value > 0.0)) return 1.0;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double step : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (step * power >= value) return step * power;
  }
  // Ten times the power is normally above the value already; this line only matters if rounding in
  // log10 or pow made the power too small.
  return 10.0 * power;
}

// Sizes are in SVG user units, with y growing downwards. The margins leave a plot of 640 by 330
// and hold the title, legend, axis names and tick labels, whose offsets below are set against
// them.
constexpr double WIDTH = 800, HEIGHT = 460;
constexpr double LEFT = 80, RIGHT = 80, TOP = 70, BOTTOM = 60;
constexpr double PLOT_W = WIDTH - LEFT - RIGHT, PLOT_H = HEIGHT - TOP - BOTTOM;
constexpr const char* LOSS_COLOUR = "#1f6fb4";
constexpr const char* ACCURACY_COLOUR = "#d9531e";

// Draws one history; run_curve hands several to learning_curve_svg instead. SVG paints in document
// order, so the grid comes first, then the frame and run marks, and the curves and their points
// last, on top. Both value axes are cut into the same five steps, which lets one set of grid lines
// serve the two scales.
void write_svg(std::FILE* out, const std::vector<EpochPoint>& points, const std::string& title) {
  const std::size_t n = points.size();
  double max_loss = 0.0;
  for (const EpochPoint& p : points) {
    // An infinite or NaN loss is left out of the scale, as one such epoch would otherwise make the
    // whole axis meaningless. If no finite loss is above zero, nice_ceiling makes the top 1.
    if (std::isfinite(p.loss) && p.loss > max_loss) max_loss = p.loss;
  }
  const double loss_top = nice_ceiling(max_loss);
  auto x_of = [&](std::size_t i) {
    // The points keep a margin from the plot's edges.
    constexpr double PAD = 24;
    // Points are spaced by position in the list, not by epoch number, since a new run counts from
    // 1 again. Five points land at 104, 252, 400, 548 and 696. A single point is centred, which
    // also avoids dividing by zero.
    return n == 1 ? LEFT + PLOT_W / 2
                  : LEFT + PAD + (PLOT_W - 2 * PAD) * static_cast<double>(i) / static_cast<double>(n - 1);
  };
  auto loss_y = [&](double loss) {
    // Clamps to the plot, so an infinite loss sits on the top edge. fmax returns its other
    // argument for NaN, so a NaN loss sits on the bottom edge and the SVG never gets a coordinate
    // that is not a number. With a top of 0.5, a loss of 0.25 is drawn at y = 235, the middle.
    return TOP + PLOT_H * (1.0 - std::fmin(std::fmax(loss, 0.0), loss_top) / loss_top);
  };
  bool any_validated = false;
  for (const EpochPoint& p : points) any_validated = any_validated || p.validated;
  const AccuracyAxis axis = fit_accuracy_axis(points);
  auto accuracy_y = [&](double percent) {
    // The share of the axis height, from 0 at `low` to 1 five steps above it. On an axis from 91
    // to 96, 93.5 gives 0.5.
    const double share = (percent - axis.low) / (5 * axis.step);
    return TOP + PLOT_H * (1.0 - std::fmin(std::fmax(share, 0.0), 1.0));
  };

  std::fprintf(out,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
               "font-family=\"sans-serif\" font-size=\"12\">\n",
               WIDTH, HEIGHT, WIDTH, HEIGHT);
  std::fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  std::fprintf(out, "<text x=\"%.1f\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">%s</text>\n", WIDTH / 2,
               escape_xml(title).c_str());

  // Grid and axes: five steps on both value axes.
  for (int step = 0; step <= 5; ++step) {
    // Step 0 is the top line, so the labels count down with 5 - step: a loss top of 0.5 is
    // labelled 0.5, 0.4 and so on to 0.
    const double y = TOP + PLOT_H * step / 5.0;
    std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n", LEFT, y,
                 LEFT + PLOT_W, y);
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"%s\">%g</text>\n", LEFT - 8, y + 4,
                 LOSS_COLOUR, loss_top * (5 - step) / 5.0);
    if (any_validated) {
      std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%s%%</text>\n", LEFT + PLOT_W + 8, y + 4,
                   ACCURACY_COLOUR, shortest(axis.low + axis.step * (5 - step)).c_str());
    }
  }
  std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#333\"/>\n",
               LEFT, TOP, PLOT_W, PLOT_H);
  // Rounds n / 20 up so that at most 20 epoch numbers are written. With 45 epochs every third is
  // labelled, 15 in all; the tick marks are still drawn for each epoch.
  const std::size_t label_every = n <= 20 ? 1 : (n + 19) / 20;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = x_of(i);
    std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n", x, TOP + PLOT_H, x,
                 TOP + PLOT_H + 5);
    if (i % label_every == 0) {
      std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%lld</text>\n", x, TOP + PLOT_H + 20,
                   points[i].epoch);
    }
    // A resume: a dotted line at the first epoch of the resumed run.
    if (points[i].resumed) {
      std::fprintf(out,
                   "<line class=\"resume\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\" "
                   "stroke-dasharray=\"2 3\"/>\n",
                   x, TOP, x, TOP + PLOT_H);
      // Placed 14 units lower than the "new run" text, so the two stay apart when a resume and a
      // new run lie close together.
      std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" fill=\"#666\">resumed</text>\n", x + 4, TOP + 28);
    }
    // A fresh start: a dashed line between the runs.
    if (i > 0 && points[i].run != points[i - 1].run) {
      // Halfway between the last point of one run and the first of the next, so the mark touches
      // neither. The check on `i` above keeps the first point from looking back past the start of
      // the list.
      const double between = (x_of(i - 1) + x) / 2;
      std::fprintf(out,
                   "<line class=\"new-run\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\" "
                   "stroke-dasharray=\"4 3\"/>\n",
                   between, TOP, between, TOP + PLOT_H);
      std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" fill=\"#666\">new run</text>\n", between + 4, TOP + 14);
    }
  }
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">Epoch</text>\n", LEFT + PLOT_W / 2,
               HEIGHT - 14);
  std::fprintf(out,
               "<text transform=\"translate(22 %.1f) rotate(-90)\" text-anchor=\"middle\" fill=\"%s\">Mean training "
               "loss</text>\n",
               TOP + PLOT_H / 2, LOSS_COLOUR);
  if (any_validated) {
    std::fprintf(out,
                 "<text transform=\"translate(%.1f %.1f) rotate(90)\" text-anchor=\"middle\" fill=\"%s\">Validation "
                 "accuracy</text>\n",
                 WIDTH - 22, TOP + PLOT_H / 2, ACCURACY_COLOUR);
  }

  // The two series: a line through the points of each run, and a marker at each.
  const auto polyline = [&](const char* name, const char* colour, auto&& drawn, auto&& y_of) {
    // Writes one polyline for each stretch of equal run numbers, so no line joins the end of one
    // run to the start of the next. The points of a run must therefore be adjacent in the list.
    // The inner loop passes at least the point at `first`, so each round moves on.
    for (std::size_t first = 0; first < n;) {
      std::size_t end = first;
      while (end < n && points[end].run == points[first].run) ++end;
      std::fprintf(out, "<polyline class=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"", name,
                   colour);
      const char* separator = "";
      for (std::size_t i = first; i < end; ++i) {
        // Skipped points leave no gap: the line goes straight from the last drawn epoch to the
        // next one. If epochs 1 and 3 are validated and 2 is not, the accuracy line joins 1 to 3.
        if (!drawn(points[i])) continue;
        std::fprintf(out, "%s%.1f,%.1f", separator, x_of(i), y_of(points[i]));
        separator = " ";
      }
      std::fprintf(out, "\"/>\n");
      first = end;
    }
  };
  polyline(
      "loss", LOSS_COLOUR, [](const EpochPoint&) { return true; }, [&](const EpochPoint& p) { return loss_y(p.loss); });
  // The title inside each circle is what browsers show on hover. It carries the loss as recorded,
  // even where the marker itself was clamped to the edge of the plot.
  for (std::size_t i = 0; i < n; ++i) {
    std::fprintf(out,
                 "<circle class=\"loss-point\" cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"%s\"><title>epoch %lld: loss "
                 "%.6f</title></circle>\n",
                 x_of(i), loss_y(points[i].loss), LOSS_COLOUR, points[i].epoch, points[i].loss);
  }
  if (any_validated) {
    polyline(
        "accuracy", ACCURACY_COLOUR, [](const EpochPoint& p) { return p.validated; },
        [&](const EpochPoint& p) { return accuracy_y(p.accuracy); });
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Accuracy markers appear only at validated epochs, so they show which parts of the accuracy
    // line are measured and which merely connect.
    if (!points[i].validated) continue;
    std::fprintf(out,
                 "<circle class=\"accuracy-point\" cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"%s\"><title>epoch %lld: "
                 "validation %.2f%%</title></circle>\n",
                 x_of(i), accuracy_y(points[i].accuracy), ACCURACY_COLOUR, points[i].epoch, points[i].accuracy);
  }

  // Legend, above the plot.
  const double legend_y = TOP - 18;
  // The legend sits in the top margin, between title and frame. The accuracy entry is left out
  // under the same condition as its axis and curve.
  std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>\n", LEFT,
               legend_y, LEFT + 24, legend_y, LOSS_COLOUR);
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">mean training loss</text>\n", LEFT + 30, legend_y + 4);
  if (any_validated) {
    std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>\n",
                 LEFT + 180, legend_y, LEFT + 204, legend_y, ACCURACY_COLOUR);
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">validation accuracy</text>\n", LEFT + 210, legend_y + 4);
  }
  std::fprintf(out, "</svg>\n");
}

}  // namespace

int run_curve(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {
      {"--out", true}, {"--title", true}, {"--csv", true}, {"--json", true}, {"--label", true}};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 256, print_help, parsed)) return *done;
  if (parsed.positionals.empty()) return usage_error(COMMAND, "which log? (morvane-tool curve LOG --out FILE.svg)");
  // An option that is missing and one given as "--out=" both end up as an empty path, and from
  // here on an empty path means that this output is not wanted.
  const std::string_view out_path = parsed.value("--out").value_or("");
  const std::string_view csv_path = parsed.value("--csv").value_or("");
  const std::string_view json_path = parsed.value("--json").value_or("");
  if (out_path.empty() && csv_path.empty() && json_path.empty())
    return usage_error(COMMAND, "--out (or --csv, --json) is required");
  // Owned copies, because the messages below need terminated strings through c_str() and the file
  // names are also joined into the title.
  std::vector<std::string> logs(parsed.positionals.begin(), parsed.positionals.end());
  std::vector<std::string> labels;
  // Walks all the values in order, since parsed.value() would return only the last --label.
  for (const auto& [name, value] : parsed.values) {
    if (name == "--label") labels.emplace_back(value);
  }
  // Fewer labels than files is fine; the rest are filled in as the files are read.
  if (labels.size() > logs.size()) {
    return usage_error(COMMAND, std::to_string(labels.size()) + " labels for " + std::to_string(logs.size()) +
                                    " files: give at most one --label per file, in the files' order");
  }
  for (const std::string_view path : {out_path, csv_path, json_path}) {
    for (const std::string& log : logs) {
      // Each output path is checked against every input, and a refusal ends the command before any
      // input is read or any output is opened.
      if (const auto refused = check_output_path(COMMAND, path, {log})) return *refused;
    }
  }

  // Each file is a series of its own: a log, a metrics file or a run record.
  std::vector<RunHistory> histories(logs.size());
  for (std::size_t n = 0; n < logs.size(); ++n) {
    if (!read_run_history(COMMAND, logs[n], histories[n])) return EXIT_FAILURE_RUNTIME;
    // A file without epochs ends the whole command, even if the others have some. This also
    // ensures that the writers get at least one point per history. The message names the expected
    // line only for a log, as the other sources have no such lines.
    if (histories[n].points.empty()) {
      return histories[n].source == HistorySource::log
                 ? report_failure(COMMAND, "no epoch lines ('Epoch N complete: ...') in '%s'", logs[n].c_str())
                 : report_failure(COMMAND, "no epochs in '%s'", logs[n].c_str());
    }
    // Labels given by the user cover the first files. Past them the list holds exactly `n`
    // entries, so the new one lands at index `n` and labels[n] belongs to histories[n]. With three
    // files and one --label, the second and third get their label here.
    if (n >= labels.size()) labels.push_back(history_label(logs[n]));
  }
  const bool overlaid = histories.size() > 1;
  // Only used when there is a single history; the overlaid chart takes the whole list.
  const std::vector<EpochPoint>& points = histories[0].points;

  // Every output is written whole before any is put in place.
  Output chart, csv, json;
  if (!out_path.empty()) {
    if (!chart.open(COMMAND, out_path)) return EXIT_FAILURE_RUNTIME;
    // The default title lists every input, as in "Training curves: a.log, b.log"; --title replaces
    // all of it, prefix included.
    std::string title = (overlaid ? "Training curves: " : "Training curve: ") + logs[0];
    for (std::size_t n = 1; n < logs.size(); ++n) title += ", " + logs[n];
    title = std::string(parsed.value("--title").value_or(title));
    if (overlaid) {
      learning_curve_svg(chart.get(), histories, labels, title, title);
    } else {
      write_svg(chart.get(), points, title);
    }
  }
  if (!csv_path.empty()) {
    if (!csv.open(COMMAND, csv_path)) return EXIT_FAILURE_RUNTIME;
    write_csv(csv.get(), histories, labels);
  }
  if (!json_path.empty()) {
    if (!json.open(COMMAND, json_path)) return EXIT_FAILURE_RUNTIME;
    write_json(json.get(), histories, labels);
  }
  // Outputs that were not asked for are passed over, as they were never opened. The commits run in
  // the order chart, CSV, JSON, and the first failure skips the rest and the summary below.
  if ((!out_path.empty() && !chart.commit()) || (!csv_path.empty() && !csv.commit()) ||
      (!json_path.empty() && !json.commit())) {
    return EXIT_FAILURE_RUNTIME;
  }
  std::size_t epochs = 0, validated = 0;
  for (const RunHistory& history : histories) {
    for (const EpochPoint& p : history.points) {
      ++epochs;
      validated += p.validated ? 1 : 0;
    }
  }
  std::string targets;
  for (const std::string_view path : {out_path, csv_path, json_path}) {
    // Lists the files written in the fixed order chart, CSV, JSON, whatever the order of the
    // options on the command line.
    if (!path.empty()) targets += (targets.empty() ? "" : ", ") + std::string(path);
  }
  if (overlaid) {
    std::printf("Drew %zu runs, %zu epochs (%zu with validation accuracy) to %s\n", histories.size(), epochs, validated,
                targets.c_str());
  } else {
    std::printf("Drew %zu epochs (%zu with validation accuracy) to %s\n", epochs, validated, targets.c_str());
  }
  return EXIT_OK;
}
