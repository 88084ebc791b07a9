/*
 * Draws charts as SVG text, written piece by piece to an open FILE, so what is written later is
 * painted over what came earlier. A chart first scans its values to fix the axis ranges, then maps
 * values to coordinates through small lambdas or inline arithmetic, and prints grid, marks and
 * axis titles. The anonymous helpers do the escaping, number formatting and label shortening.
 * Charts keep no state between calls. Apart from the learning curve's bare SVG, they come wrapped
 * in a figure element with a caption.
 */
#include "pages/svg_charts.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "formats/xml_escape.h"

namespace {

// Indexed modulo its length, so with eight colours the ninth run or series gets the colour of the
// first.
constexpr const char* PALETTE[] = {"#1f6fb4", "#d9531e", "#2a9d4b", "#8e44ad",
                                   "#b8860b", "#17a2b8", "#c2185b", "#555555"};
constexpr const char* GRID = "#e4e6e9";
constexpr const char* INK = "#333333";

// Leaves both the figure and the svg element open, so figure_end must follow once the marks are
// written. The size goes only into the viewBox: the page decides how large the drawing appears,
// and coordinates stay in these units.
void figure_begin(std::FILE* out, double width, double height, std::string_view caption) {
  std::fprintf(out,
               "<figure>\n<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" "
               "font-family=\"system-ui, sans-serif\" font-size=\"12\">\n<title>%s</title>\n",
               width, height, escape_xml(caption).c_str());
}

void figure_end(std::FILE* out, std::string_view caption) {
  std::fprintf(out, "</svg>\n<figcaption>%s</figcaption>\n</figure>\n", escape_xml(caption).c_str());
}

// %g keeps six significant digits and drops trailing zeros, so an axis reads 0.5 and not 0.500000.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The smallest of 1, 2, 2.5, 5 times a power of ten that is at least `value`.
double nice_ceiling(double value) {
  // Callers divide by the result, so zero, negative, NaN and infinite input all give 1. The
  // negated comparison is what catches NaN.
  if (!(value > 0.0) || !std::isfinite(value)) return 1.0;
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  // For 0.34 the power is 0.1 and the steps give 0.1, 0.2, 0.25, then 0.5, which is returned. The
  // step of 10 serves values above five powers: 6 gives 10.
  for (double step : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (step * power >= value) return step * power;
  }
  // Reached only when rounding in log10 or pow leaves ten powers just short of the value.
  return 10.0 * power;
}

// Only the content is escaped. The anchor and the extra attributes go out as they are, so they
// must be valid markup, and extra must start with a space to stay apart from the attribute before
// it.
void text(std::FILE* out, double x, double y, const char* anchor, std::string_view content, const char* extra = "") {
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\"%s>%s</text>\n", x, y, anchor, extra,
               escape_xml(content).c_str());
}

// As in text, extra is raw markup with a leading space. Coordinates are rounded to a tenth of a
// unit.
void line(std::FILE* out, double x1, double y1, double x2, double y2, const char* stroke, const char* extra = "") {
  std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"%s/>\n", x1, y1, x2, y2, stroke,
               extra);
}

// A shortened label with its whole text as a tooltip.
void label(std::FILE* out, double x, double y, const char* anchor, const std::string& name, std::size_t limit) {
  // A name that comes back unchanged needs no tooltip and goes through the plain text path;
  // otherwise the full name is put in a title element inside the text.
  const std::string shown = shortened(name, limit);
  if (shown == name) {
    text(out, x, y, anchor, name);
    return;
  }
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\"><title>%s</title>%s</text>\n", x, y, anchor,
               escape_xml(name).c_str(), escape_xml(shown).c_str());
}

}  // namespace

// Wraps learning_curve_svg for use in a page. The empty title leaves out the heading inside the
// drawing, since the caption is shown below it; the same caption also serves as the drawing's
// accessible title.
void learning_curve_chart(std::FILE* out, std::span<const RunHistory> histories, std::span<const std::string> labels,
                          std::string_view caption, std::span<const CurveBand> bands) {
  std::fputs("<figure>\n", out);
  learning_curve_svg(out, histories, labels, "", caption, bands);
  std::fprintf(out, "<figcaption>%s</figcaption>\n</figure>\n", escape_xml(caption).c_str());
}

// Writes a complete svg element with its own size and background, so it can stand outside a page.
// Histories, labels and bands are matched by index: there must be a label for each history, while
// bands may be fewer or empty.
void learning_curve_svg(std::FILE* out, std::span<const RunHistory> histories, std::span<const std::string> labels,
                        std::string_view title, std::string_view description, std::span<const CurveBand> bands) {
  // The larger top margin makes room for the heading written at y = 26.
  const double TOP = title.empty() ? 20 : 50;
  constexpr double W = 720, LEFT = 62, RIGHT = 62, PLOT_H = 280;
  // The legend: one run a row, or three runs a row when there are many.
  const std::size_t legend_columns = histories.size() > 6 ? 3 : 1;
  // The division rounds up, and the extra row is for the line styles. Eight runs use three
  // columns, so (8 + 2) / 3 = 3 rows plus 1 makes 4, adding 72 units to the height.
  const double legend_rows = static_cast<double>((histories.size() + legend_columns - 1) / legend_columns) + 1;
  const double H = TOP + PLOT_H + 44 + 18 * legend_rows;
  const double plot_w = W - LEFT - RIGHT;
  // The ranges start inverted or at defaults that the first real value replaces. With no point at
  // all, the epochs stay 0 to 1 so that the scales below remain defined.
  long long first = 0, last = 1;
  double max_loss = 0.0, low_accuracy = 100.0, high_accuracy = 0.0;
  bool any_point = false, any_accuracy = false, any_validation_loss = false, any_training_loss = false;
  for (const RunHistory& history : histories) {
    for (const EpochPoint& p : history.points) {
      // The first point overwrites the default range; without this, a run starting at epoch 50
      // would have an axis reaching back to 0.
      if (!any_point) first = last = p.epoch;
      any_point = true;
      first = std::min(first, p.epoch);
      last = std::max(last, p.epoch);
      // One infinite or NaN loss would spoil the scale for the rest, so only finite ones count.
      for (double loss : {p.loss, p.validation_loss}) {
        if (std::isfinite(loss)) max_loss = std::max(max_loss, loss);
      }
      any_validation_loss = any_validation_loss || std::isfinite(p.validation_loss);
      any_training_loss = any_training_loss || std::isfinite(p.loss);
      if (p.validated && std::isfinite(p.accuracy)) {
        any_accuracy = true;
        low_accuracy = std::min(low_accuracy, p.accuracy);
        high_accuracy = std::max(high_accuracy, p.accuracy);
      }
    }
  }
  // A band reaches past its mean: the axes hold it too.
  for (const CurveBand& band : bands) {
    for (const BandPoint& p : band) {
      if (std::isfinite(p.loss_high)) max_loss = std::max(max_loss, p.loss_high);
      if (std::isfinite(p.accuracy_low) && std::isfinite(p.accuracy_high)) {
        low_accuracy = std::min(low_accuracy, p.accuracy_low);
        high_accuracy = std::max(high_accuracy, p.accuracy_high);
      }
    }
  }
  const double loss_top = nice_ceiling(max_loss);
  // The accuracy axis: five steps of a round size that hold every value.
  double accuracy_low = 0.0, accuracy_step = 20.0;
  // Takes the finest step whose five intervals reach the highest value. For accuracies from 97.3
  // to 99.1, step 0.25 covers 97.25 to 98.5 and fails, while 0.5 covers 97 to 99.5 and is taken.
  for (double step : {0.1, 0.2, 0.25, 0.5, 1.0, 2.0, 2.5, 5.0, 10.0, 20.0}) {
    double low = std::floor(low_accuracy / step) * step;
    // Slides the axis down so that it does not pass 100%. For 97.3 to 99.9, step 1 would give 97
    // to 102 and becomes 95 to 100.
    if (low + 5 * step > 100.0) low = std::max(0.0, 100.0 - 5 * step);
    if (low + 5 * step >= high_accuracy) {
      accuracy_low = low, accuracy_step = step;
      break;
    }
  }
  // At least 1, so that a single epoch does not divide by zero; x_of then puts that epoch in the
  // middle of the plot. Otherwise the points keep 18 units clear of both side edges.
  const double span = static_cast<double>(std::max(1LL, last - first));
  const auto x_of = [&](long long epoch) {
    constexpr double PAD = 18;
    return first == last ? LEFT + plot_w / 2
                         : LEFT + PAD + (plot_w - 2 * PAD) * static_cast<double>(epoch - first) / span;
  };
  // SVG's y grows downwards, hence the 1 minus. The clamp holds finite values inside the frame,
  // and loss_top cannot be zero because nice_ceiling returns 1 for an empty range.
  const auto loss_y = [&](double loss) { return TOP + PLOT_H * (1.0 - std::clamp(loss, 0.0, loss_top) / loss_top); };
  const auto accuracy_y = [&](double percent) {
    return TOP + PLOT_H * (1.0 - std::clamp((percent - accuracy_low) / (5 * accuracy_step), 0.0, 1.0));
  };

  std::fprintf(out,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %.0f %.0f\" width=\"%.0f\" height=\"%.0f\" "
               "role=\"img\" font-family=\"system-ui, sans-serif\" font-size=\"12\">\n<title>%s</title>\n",
               W, H, W, H, escape_xml(description).c_str());
  // Painted first as a white ground, because an SVG is otherwise transparent.
  std::fprintf(out, "<rect width=\"%.0f\" height=\"%.0f\" fill=\"#fff\"/>\n", W, H);
  if (!title.empty()) text(out, W / 2, 26, "middle", shortened(title, 90), " font-size=\"16\"");
  // Both axes share these six grid lines, which is why the accuracy axis was chosen as exactly
  // five steps. With a loss_top of 0.5 the left labels run 0.5, 0.4 and so on down to 0.
  for (int step = 0; step <= 5; ++step) {
    const double y = TOP + PLOT_H * step / 5.0;
    line(out, LEFT, y, LEFT + plot_w, y, GRID);
    text(out, LEFT - 6, y + 4, "end", number(loss_top * (5 - step) / 5.0));
    if (any_accuracy)
      text(out, LEFT + plot_w + 6, y + 4, "start", number(accuracy_low + accuracy_step * (5 - step)) + "%");
  }
  std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"%s\"/>\n", LEFT,
               TOP, plot_w, PLOT_H, INK);
  // Epoch ticks: at most about twelve labels.
  const long long every = std::max(1LL, (last - first + 11) / 12);
  // Without any_point, an empty chart would show ticks for the default epochs 0 and 1.
  for (long long e = first; any_point && e <= last; e += every) {
    line(out, x_of(e), TOP + PLOT_H, x_of(e), TOP + PLOT_H + 4, INK);
    text(out, x_of(e), TOP + PLOT_H + 17, "middle", std::to_string(e));
  }
  text(out, LEFT + plot_w / 2, TOP + PLOT_H + 34, "middle", "epoch");
  std::fprintf(out, "<text transform=\"translate(14 %.1f) rotate(-90)\" text-anchor=\"middle\">loss</text>\n",
               TOP + PLOT_H / 2);
  if (any_accuracy) {
    std::fprintf(out,
                 "<text transform=\"translate(%.1f %.1f) rotate(90)\" text-anchor=\"middle\">validation "
                 "accuracy</text>\n",
                 W - 12, TOP + PLOT_H / 2);
  }

  // The bands first, under every line: the high edge left to right, then
  // the low edge back; outlined, so that a band of one epoch still shows.
  for (std::size_t h = 0; h < bands.size() && h < histories.size(); ++h) {
    const CurveBand& band = bands[h];
    if (band.empty()) continue;
    const char* colour = PALETTE[h % std::size(PALETTE)];
    // Closes the outline by walking the band forwards along one edge and backwards along the
    // other. The band's points must therefore be in epoch order, or the shape crosses itself.
    const auto polygon = [&](const char* name, auto&& high_y, auto&& low_y) {
      std::fprintf(out,
                   "<polygon class=\"%s\" fill=\"%s\" fill-opacity=\"0.15\" stroke=\"%s\" "
                   "stroke-opacity=\"0.35\" points=\"",
                   name, colour, colour);
      const char* separator = "";
      for (const BandPoint& p : band) {
        std::fprintf(out, "%s%.1f,%.1f", separator, x_of(p.epoch), high_y(p));
        separator = " ";
      }
      for (auto p = band.rbegin(); p != band.rend(); ++p) std::fprintf(out, " %.1f,%.1f", x_of(p->epoch), low_y(*p));
      std::fprintf(out, "\"><title>%s</title></polygon>\n", escape_xml(labels[h]).c_str());
    };
    polygon(
        "validation-loss-band", [&](const BandPoint& p) { return loss_y(p.loss_high); },
        [&](const BandPoint& p) { return loss_y(p.loss_low); });
    // Without a finite measured accuracy there is no right axis to read the band against, so only
    // the loss band is drawn.
    if (any_accuracy) {
      polygon(
          "accuracy-band", [&](const BandPoint& p) { return accuracy_y(p.accuracy_high); },
          [&](const BandPoint& p) { return accuracy_y(p.accuracy_low); });
    }
  }

  for (std::size_t h = 0; h < histories.size(); ++h) {
    const RunHistory& history = histories[h];
    const char* colour = PALETTE[h % std::size(PALETTE)];
    // The series lambda captures colour by reference, so changing it before the accuracy call
    // recolours that series. This copy lets the run's own colour be restored for the ring around
    // the best epoch.
    const char* const run_colour = colour;
    const std::vector<EpochPoint>& points = history.points;
    // One line per run of the file and per series, none where the series
    // has no point; its tooltip names the run.
    const auto series = [&](const char* name, const char* dash, auto&& drawn, auto&& y_of) {
      // Splits the points into stretches with the same run value, so a line never joins the end of
      // one run to the start of the next. Points of one run must be adjacent for this to work.
      for (std::size_t begin = 0; begin < points.size();) {
        std::size_t end = begin;
        while (end < points.size() && points[end].run == points[begin].run) ++end;
        if (std::none_of(points.begin() + begin, points.begin() + end, drawn)) {
          begin = end;
          continue;
        }
        std::fprintf(out, "<polyline class=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\"%s points=\"", name,
                     colour, dash);
        const char* separator = "";
        for (std::size_t i = begin; i < end; ++i) {
          // A point without this value is left out of the line, which then goes straight from the
          // point before it to the one after.
          if (!drawn(points[i])) continue;
          std::fprintf(out, "%s%.1f,%.1f", separator, x_of(points[i].epoch), y_of(points[i]));
          separator = " ";
        }
        std::fprintf(out, "\"><title>%s</title></polyline>\n", escape_xml(labels[h]).c_str());
        begin = end;
      }
      // The dots keep a series of one point visible, since a polyline with a single coordinate
      // draws nothing.
      for (const EpochPoint& p : points) {
        if (!drawn(p)) continue;
        std::fprintf(out, "<circle class=\"%s-point\" cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"%s\"/>\n", name,
                     x_of(p.epoch), y_of(p), colour);
      }
    };
    series(
        "train-loss", "", [](const EpochPoint& p) { return std::isfinite(p.loss); },
        [&](const EpochPoint& p) { return loss_y(p.loss); });
    series(
        "validation-loss", " stroke-dasharray=\"6 4\"",
        [](const EpochPoint& p) { return std::isfinite(p.validation_loss); },
        [&](const EpochPoint& p) { return loss_y(p.validation_loss); });
    // One run alone: its accuracy in a colour of its own.
    if (histories.size() == 1) colour = PALETTE[1];
    series(
        "accuracy", " stroke-dasharray=\"2 3\"", [](const EpochPoint& p) { return p.validated; },
        [&](const EpochPoint& p) { return accuracy_y(p.accuracy); });
    for (const EpochPoint& p : points) {
      const double x = x_of(p.epoch);
      if (p.resumed) {
        line(out, x, TOP, x, TOP + PLOT_H, colour, " class=\"resume\" stroke-dasharray=\"3 3\"");
        text(out, x + 3, TOP + 12, "start", "resumed", " fill=\"#555\"");
      }
      // An epoch number can occur in more than one run of a file, so the mark also requires the
      // very last point. The address comparison works because the loop takes references.
      if (history.early_stop_epoch && p.epoch == *history.early_stop_epoch && &p == &points.back()) {
        line(out, x, TOP, x, TOP + PLOT_H, "#b00020", " class=\"early-stop\" stroke-dasharray=\"8 3\"");
        text(out, x - 3, TOP + 26, "end", "early stop", " fill=\"#b00020\"");
      }
    }
    colour = run_colour;
    // The best epoch: the one the run named, or the last marked best; a log
    // names none, so there it is the first of the highest accuracy.
    const EpochPoint* best = nullptr;
    // There is no break, so when the named epoch occurs more than once the latest record wins.
    for (const EpochPoint& p : points) {
      if (history.best_epoch ? p.epoch == *history.best_epoch : p.best) best = &p;
    }
    // Histories from other sources that name and mark no best epoch get no ring.
    if (!best && history.source == HistorySource::log) {
      for (const EpochPoint& p : points) {
        if (p.validated && (!best || p.accuracy > best->accuracy)) best = &p;
      }
    }
    if (best) {
      // Puts the ring on a point that is drawn: on the validation loss if there is one, else on
      // the accuracy, else on the training loss.
      const double y = std::isfinite(best->validation_loss) ? loss_y(best->validation_loss)
                       : best->validated                    ? accuracy_y(best->accuracy)
                                                            : loss_y(best->loss);
      // Several runs' rings would pile their words up: they name the run in
      // their tooltips instead.
      const std::string named = histories.size() == 1 ? std::string() : escape_xml(labels[h]) + ": ";
      std::fprintf(out,
                   "<circle class=\"best\" cx=\"%.1f\" cy=\"%.1f\" r=\"7\" fill=\"none\" stroke=\"%s\" "
                   "stroke-width=\"2\"><title>%sbest epoch %lld</title></circle>\n",
                   x_of(best->epoch), y, colour, named.c_str(), best->epoch);
      if (histories.size() == 1) text(out, x_of(best->epoch), y - 11, "middle", "best", " font-size=\"11\"");
    }
  }

  // Legend: the runs by colour, then what each line style stands for.
  const double legend_top = TOP + PLOT_H + 56;
  // The columns may run past the plot to the right edge of the drawing: with three columns each is
  // (720 - 62) / 3, about 219 units, hence the shorter label limit below.
  const double column_w = (W - LEFT) / static_cast<double>(legend_columns);
  for (std::size_t h = 0; h < histories.size(); ++h) {
    const char* colour = PALETTE[h % std::size(PALETTE)];
    const double x = LEFT + column_w * static_cast<double>(h % legend_columns);
    const double y = legend_top + 18 * static_cast<double>(h / legend_columns);
    std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"10\" fill=\"%s\"/>\n", x, y - 9, colour);
    label(out, x + 20, y, "start", labels[h], legend_columns > 1 ? 28 : 80);
  }
  const double y = legend_top + 18 * (legend_rows - 1);
  std::fprintf(out, "<g class=\"legend\">\n");
  double x = LEFT;
  // A line style is explained only if the chart has such values. x moves on only past entries that
  // were written, so a missing one leaves no gap.
  if (any_training_loss) {
    line(out, x, y - 4, x + 24, y - 4, INK, " stroke-width=\"2\"");
    text(out, x + 30, y, "start", "training loss");
    x += 140;
  }
  if (any_validation_loss) {
    line(out, x, y - 4, x + 24, y - 4, INK, " stroke-width=\"2\" stroke-dasharray=\"6 4\"");
    text(out, x + 30, y, "start", "validation loss");
    x += 150;
  }
  if (any_accuracy) {
    line(out, x, y - 4, x + 24, y - 4, INK, " stroke-width=\"2\" stroke-dasharray=\"2 3\"");
    text(out, x + 30, y, "start", "validation accuracy (right axis)");
  }
  std::fputs("</g>\n</svg>\n", out);
}

// Rows and columns share one set of labels, so the grid is square. Values and texts must have the
// same shape, with no more rows or columns than there are labels. top is the value that gets the
// darkest colour.
void heat_map(std::FILE* out, const std::vector<std::vector<double>>& values,
              const std::vector<std::vector<std::string>>& texts, const std::vector<std::string>& labels, double top,
              std::string_view row_title, std::string_view column_title, std::string_view caption) {
  const double n = static_cast<double>(labels.size());
  constexpr double CELL = 52, LEFT = 118, TOP = 62;
  const double W = LEFT + CELL * n + 12, H = TOP + CELL * n + 12;
  figure_begin(out, W, H, caption);
  text(out, LEFT + CELL * n / 2, 16, "middle", column_title, " font-weight=\"600\"");
  std::fprintf(
      out, "<text transform=\"translate(14 %.1f) rotate(-90)\" text-anchor=\"middle\" font-weight=\"600\">%s</text>\n",
      TOP + CELL * n / 2, escape_xml(row_title).c_str());
  for (std::size_t c = 0; c < labels.size(); ++c) {
    label(out, LEFT + CELL * (static_cast<double>(c) + 0.5), TOP - 10, "middle", labels[c], 7);
    label(out, LEFT - 8, TOP + CELL * (static_cast<double>(c) + 0.5) + 4, "end", labels[c], 12);
  }
  for (std::size_t r = 0; r < values.size(); ++r) {
    for (std::size_t c = 0; c < values[r].size(); ++c) {
      const double v = values[r][c];
      // A value that is not finite, or a top of zero or less, gives the palest cell instead of a
      // bad colour; the cell still shows its text.
      const double share = std::isfinite(v) && top > 0 ? std::clamp(v / top, 0.0, 1.0) : 0.0;
      // From near white to a deep blue; the text turns white on dark cells.
      const int red = static_cast<int>(std::lround(247 - share * (247 - 16)));
      const int green = static_cast<int>(std::lround(251 - share * (251 - 78)));
      const int blue = static_cast<int>(std::lround(255 - share * (255 - 139)));
      const double x = LEFT + CELL * static_cast<double>(c), y = TOP + CELL * static_cast<double>(r);
      std::fprintf(out,
                   "<rect class=\"cell\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"rgb(%d,%d,%d)\" "
                   "stroke=\"#fff\"><title>%s → %s: %s</title></rect>\n",
                   x, y, CELL, CELL, red, green, blue, escape_xml(labels[r]).c_str(), escape_xml(labels[c]).c_str(),
                   escape_xml(texts[r][c]).c_str());
      text(out, x + CELL / 2, y + CELL / 2 + 4, "middle", texts[r][c],
           share > 0.55 ? " fill=\"#fff\" font-size=\"11\"" : " font-size=\"11\"");
    }
  }
  figure_end(out, caption);
}

// Values are indexed by series first, then category, and the axis is fixed at 0 to 1.
void grouped_bars(std::FILE* out, const std::vector<std::string>& categories, const std::vector<std::string>& series,
                  const std::vector<std::vector<double>>& values, std::string_view caption) {
  constexpr double LEFT = 44, TOP = 30, PLOT_H = 200, BAR = 13, GAP = 16;
  const double group = BAR * static_cast<double>(series.size()) + GAP;
  // The plot grows with the categories but is never narrower than 600. Three series make a group 3
  // * 13 + 16 = 55 wide, so 20 categories need 1100, while 8 would need 440 and are spread over
  // 600.
  const double plot_w = std::max(600.0, group * static_cast<double>(categories.size()));
  const double W = LEFT + plot_w + 12, H = TOP + PLOT_H + 40;
  figure_begin(out, W, H, caption);
  for (int step = 0; step <= 4; ++step) {
    const double y = TOP + PLOT_H * step / 4.0;
    line(out, LEFT, y, LEFT + plot_w, y, GRID);
    text(out, LEFT - 6, y + 4, "end", number(1.0 - step / 4.0));
  }
  const double group_w = plot_w / static_cast<double>(categories.size());
  for (std::size_t c = 0; c < categories.size(); ++c) {
    // Centres the bars in their slot: with a slot of 75 and three bars of 13, the first starts (75
    // - 39) / 2 = 18 units in.
    const double x0 =
        LEFT + group_w * static_cast<double>(c) + (group_w - BAR * static_cast<double>(series.size())) / 2;
    for (std::size_t s = 0; s < series.size(); ++s) {
      const double v = values[s][c];
      // NaN means no bar at all, whereas a zero still gets an element of no height with its
      // tooltip.
      if (std::isnan(v)) continue;
      // Only the height is clamped; the tooltip gives the value as passed.
      const double height = PLOT_H * std::clamp(v, 0.0, 1.0);
      std::fprintf(out,
                   "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"><title>%s, "
                   "%s: %.4f</title></rect>\n",
                   x0 + BAR * static_cast<double>(s), TOP + PLOT_H - height, BAR - 1, height,
                   PALETTE[s % std::size(PALETTE)], escape_xml(categories[c]).c_str(), escape_xml(series[s]).c_str(),
                   v);
    }
    // Allows about seven units a character: a slot of 75 gives a limit of 10, and a narrow one
    // never goes below 3.
    label(out, LEFT + group_w * (static_cast<double>(c) + 0.5), TOP + PLOT_H + 16, "middle", categories[c],
          static_cast<std::size_t>(std::max(3.0, group_w / 7)));
  }
  line(out, LEFT, TOP + PLOT_H, LEFT + plot_w, TOP + PLOT_H, INK);
  double x = LEFT;
  for (std::size_t s = 0; s < series.size(); ++s, x += 110) {
    std::fprintf(out, "<rect x=\"%.1f\" y=\"6\" width=\"12\" height=\"12\" fill=\"%s\"/>\n", x,
                 PALETTE[s % std::size(PALETTE)]);
    text(out, x + 17, 16, "start", series[s]);
  }
  figure_end(out, caption);
}

void reliability_diagram(std::FILE* out, std::span<const ReliabilityBin> bins, double ece, std::string_view caption) {
  constexpr double LEFT = 52, TOP = 28, SIZE = 300, W = LEFT + SIZE + 20, H = TOP + SIZE + 44;
  figure_begin(out, W, H, caption);
  for (int step = 0; step <= 5; ++step) {
    const double at = SIZE * step / 5.0;
    line(out, LEFT, TOP + at, LEFT + SIZE, TOP + at, GRID);
    text(out, LEFT - 6, TOP + at + 4, "end", number(1.0 - step / 5.0));
    text(out, LEFT + at, TOP + SIZE + 16, "middle", number(step / 5.0));
  }
  for (const ReliabilityBin& bin : bins) {
    // An empty bin has no observed frequency, and a bar of height zero would read as always wrong.
    if (bin.count == 0) continue;
    // Position and width come from the bin's own bounds, so bins need not be equally wide, but the
    // bounds must lie within 0 to 1.
    const double x = LEFT + SIZE * bin.low, width = SIZE * (bin.high - bin.low);
    const double height = SIZE * std::clamp(bin.accuracy, 0.0, 1.0);
    std::fprintf(out,
                 "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#1f6fb4\" "
                 "fill-opacity=\"0.8\" stroke=\"#fff\"><title>predicted %.2f to %.2f: %llu records, mean %.4f, "
                 "observed %.4f</title></rect>\n",
                 x, TOP + SIZE - height, width, height, bin.low, bin.high, static_cast<unsigned long long>(bin.count),
                 bin.confidence, bin.accuracy);
    // The dot sits at the bin's mean confidence, at the height of the bar. Below the diagonal the
    // predictions were more confident than they were right; above it, less.
    std::fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"#d9531e\"/>\n", LEFT + SIZE * bin.confidence,
                 TOP + SIZE - height);
  }
  // Drawn after the bars, so that they do not hide it.
  line(out, LEFT, TOP + SIZE, LEFT + SIZE, TOP, "#888", " stroke-dasharray=\"5 4\" class=\"diagonal\"");
  std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"%s\"/>\n", LEFT,
               TOP, SIZE, SIZE, INK);
  // Rounds to four decimals before printing: 0.023456 shows as 0.0235. NaN shows as a dash.
  text(out, LEFT + 8, TOP + 18, "start",
       "ECE " + (std::isnan(ece) ? std::string("-") : number(std::round(ece * 1e4) / 1e4)), " font-weight=\"600\"");
  text(out, LEFT + SIZE / 2, TOP + SIZE + 34, "middle", "predicted probability of the predicted class");
  text(out, LEFT, 16, "start", "observed frequency of a right prediction");
  figure_end(out, caption);
}

void histogram(std::FILE* out, std::span<const std::uint64_t> counts, double low, double high, std::string_view x_title,
               std::string_view caption) {
  constexpr double LEFT = 58, TOP = 16, PLOT_W = 300, PLOT_H = 150, W = LEFT + PLOT_W + 20, H = TOP + PLOT_H + 44;
  std::uint64_t most = 0;
  for (std::uint64_t c : counts) most = std::max(most, c);
  // If all counts are zero this is 1, so the bar heights below do not divide by zero.
  const double top = nice_ceiling(static_cast<double>(most));
  figure_begin(out, W, H, caption);
  for (int step = 0; step <= 4; ++step) {
    const double y = TOP + PLOT_H * step / 4.0;
    line(out, LEFT, y, LEFT + PLOT_W, y, GRID);
    text(out, LEFT - 6, y + 4, "end", number(top * (4 - step) / 4.0));
  }
  const double width = PLOT_W / static_cast<double>(counts.size());
  for (std::size_t n = 0; n < counts.size(); ++n) {
    const double height = PLOT_H * static_cast<double>(counts[n]) / top;
    // The counts are taken as equal slices of low to high: with 20 counts over 0 to 1, index 3
    // covers 0.15 to 0.2.
    const double from = low + (high - low) * static_cast<double>(n) / static_cast<double>(counts.size());
    const double to = low + (high - low) * static_cast<double>(n + 1) / static_cast<double>(counts.size());
    std::fprintf(out,
                 "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#2a9d4b\">"
                 "<title>%.4g to %.4g: %llu</title></rect>\n",
                 LEFT + width * static_cast<double>(n), TOP + PLOT_H - height, std::max(width - 1, 0.5), height, from,
                 to, static_cast<unsigned long long>(counts[n]));
  }
  line(out, LEFT, TOP + PLOT_H, LEFT + PLOT_W, TOP + PLOT_H, INK);
  text(out, LEFT, TOP + PLOT_H + 16, "middle", number(low));
  text(out, LEFT + PLOT_W, TOP + PLOT_H + 16, "middle", number(high));
  text(out, LEFT + PLOT_W / 2, TOP + PLOT_H + 34, "middle", x_title);
  figure_end(out, caption);
}

void ranked_bars(std::FILE* out, const std::vector<std::string>& names, const std::vector<double>& values,
                 std::string_view value_title, std::string_view caption) {
  constexpr double LEFT = 170, ROW = 17, TOP = 26, PLOT_W = 300, W = LEFT + PLOT_W + 70;
  const double H = TOP + ROW * static_cast<double>(names.size()) + 10;
  // Starting both ends at zero keeps zero on the axis, so bars have a base even when the values
  // all share one sign.
  double low = 0.0, high = 0.0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  // With no finite value other than zero, the range is widened to avoid dividing by zero in x_of.
  if (high - low <= 0.0) high = low + 1.0;
  const auto x_of = [&](double v) { return LEFT + PLOT_W * (std::clamp(v, low, high) - low) / (high - low); };
  figure_begin(out, W, H, caption);
  text(out, LEFT + PLOT_W / 2, 14, "middle", value_title, " font-weight=\"600\"");
  // Rows follow the order given; nothing is sorted here. There must be a value for each name.
  for (std::size_t n = 0; n < names.size(); ++n) {
    const double y = TOP + ROW * static_cast<double>(n);
    label(out, LEFT - 6, y + 12, "end", names[n], 26);
    const double v = values[n];
    if (!std::isfinite(v)) {
      text(out, LEFT + 4, y + 12, "start", "-");
      continue;
    }
    // Bars run from zero in either direction. With a range of -0.01 to 0.03, zero lies at 170 +
    // 300 * 0.25 = 245, and negative bars extend left of it. A zero value still shows as a sliver
    // half a unit wide.
    const double a = x_of(0.0), b = x_of(v);
    std::fprintf(out, "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n",
                 std::min(a, b), y + 2, std::max(std::fabs(b - a), 0.5), ROW - 4, v < 0 ? "#d9531e" : "#1f6fb4");
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.4f", v);
    // The figure stands right of the bar's right end, which for a negative value is the zero line.
    text(out, std::max(a, b) + 4, y + 12, "start", figure, " font-size=\"11\"");
  }
  line(out, x_of(0.0), TOP - 4, x_of(0.0), H - 6, INK);
  figure_end(out, caption);
}

void setting_chart(std::FILE* out, std::span<const SettingPoint> points, bool log_x, bool joined,
                   std::string_view x_title, std::string_view y_title, std::string_view caption) {
  constexpr double LEFT = 64, TOP = 16, PLOT_W = 300, PLOT_H = 150, W = LEFT + PLOT_W + 20, H = TOP + PLOT_H + 44;
  // On a log scale zero gives minus infinity and a negative x gives NaN, so the finite checks
  // below leave such points out of both the ranges and the drawing.
  const auto x_value = [log_x](double x) { return log_x ? std::log10(x) : x; };
  double x_low = 0.0, x_high = 0.0, y_low = 0.0, y_high = 0.0;
  bool any = false;
  for (const SettingPoint& p : points) {
    if (!std::isfinite(x_value(p.x)) || !std::isfinite(p.y)) continue;
    // The first usable point sets all four limits; otherwise the initial zeros would stretch the
    // axes down to zero.
    x_low = any ? std::min(x_low, x_value(p.x)) : x_value(p.x);
    x_high = any ? std::max(x_high, x_value(p.x)) : x_value(p.x);
    y_low = any ? std::min(y_low, p.y) : p.y;
    y_high = any ? std::max(y_high, p.y) : p.y;
    any = true;
  }
  // With one distinct x the range is widened upwards, so the points stand at the left edge. On a
  // log scale a lone x of 0.01 gives an axis from 0.01 to 0.1. The y range is widened likewise.
  if (x_high - x_low <= 0.0) x_high = x_low + 1.0;
  if (y_high - y_low <= 0.0) y_high = y_low + 1.0;
  const auto x_of = [&](double x) { return LEFT + PLOT_W * (x_value(x) - x_low) / (x_high - x_low); };
  const auto y_of = [&](double y) { return TOP + PLOT_H * (y_high - y) / (y_high - y_low); };
  figure_begin(out, W, H, caption);
  for (int step = 0; step <= 4; ++step) {
    const double y = TOP + PLOT_H * step / 4.0;
    line(out, LEFT, y, LEFT + PLOT_W, y, GRID);
    text(out, LEFT - 6, y + 4, "end", number(y_high - (y_high - y_low) * step / 4.0));
  }
  std::string path;
  for (const SettingPoint& p : points) {
    if (!std::isfinite(x_value(p.x)) || !std::isfinite(p.y)) continue;
    // The path visits points in the order given, so for a joined line they should come sorted by
    // x. Skipped points leave no gap: the line continues to the next usable one.
    path += (path.empty() ? "M" : " L") + number(x_of(p.x)) + " " + number(y_of(p.y));
    std::fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%s\" fill=\"%s\"><title>", x_of(p.x), y_of(p.y),
                 p.best ? "5" : "3.5", p.best ? "#d1495b" : "#2a6fdb");
    std::fputs(escape_xml(p.label).c_str(), out);
    std::fputs("</title></circle>\n", out);
  }
  if (joined && !path.empty()) std::fprintf(out, "<path d=\"%s\" fill=\"none\" stroke=\"#2a6fdb\"/>\n", path.c_str());
  line(out, LEFT, TOP + PLOT_H, LEFT + PLOT_W, TOP + PLOT_H, INK);
  // The limits are stored as logarithms on a log scale, so they are turned back for the labels: -3
  // is shown as 0.001.
  const auto axis_end = [log_x](double v) { return log_x ? number(std::pow(10.0, v)) : number(v); };
  text(out, LEFT, TOP + PLOT_H + 16, "middle", axis_end(x_low));
  text(out, LEFT + PLOT_W, TOP + PLOT_H + 16, "middle", axis_end(x_high));
  text(out, LEFT + PLOT_W / 2, TOP + PLOT_H + 34, "middle",
       std::string(x_title) + (log_x ? " (log scale)" : "") + "; up: " + std::string(y_title));
  figure_end(out, caption);
}
