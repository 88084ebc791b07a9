// curve: draws the learning curve of a trainer run as an SVG chart.
//
// Reads the console output of morvane-train (a file, or standard input for
// "-"), keeps its epoch lines
//   Epoch N complete: trained=T loss=L[, validation=C/E (P%)]
// and plots the mean training loss (left axis) and the validation accuracy
// (right axis) per epoch, in the order the lines appear, so the epochs of a
// log that holds several runs follow one another.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "common.h"
#include "line_reader.h"
#include "utf8.h"

namespace {

// Turns a log into a list of EpochPoint values and the list into one SVG text. run_curve feeds
// every log line to parse_epoch_line and keeps the points in a vector, because write_svg needs the
// largest loss and the number of points before it can place the first one. The output is opened
// only after the log was read to its end and gave at least one point, so a bad log leaves an
// existing chart as it was.
constexpr std::string_view COMMAND = "curve";

void print_help() {
  std::printf(
      "Usage: morvane-tool curve LOG --out FILE.svg [--title TEXT]\n"
      "\n"
      "Reads the console output of a morvane-train run (LOG, or - for standard\n"
      "input) and draws the mean training loss and the validation accuracy of\n"
      "every epoch line as an SVG chart with two axes and a legend.\n"
      "\n"
      "Options:\n"
      "  --out FILE.svg   the chart to write (replaced whole)\n"
      "  --title TEXT     the chart's title (default: the log's name)\n"
      "  -h, --help       this text\n");
}

// A point's place in the vector, not `epoch`, sets where it is drawn, so epoch numbers may repeat.
// `accuracy` has a meaning only while `validated` is true.
struct EpochPoint {
  int epoch;
  double loss;
  bool validated;
  double accuracy;  // percent
};

// One epoch line, or false for any other line.
bool parse_epoch_line(const std::string& line, EpochPoint& point) {
  unsigned long long trained = 0;
  int consumed = 0;
  // %n stores the number of characters matched and is not counted in the result, so a full match
  // gives 3. %lf also takes "nan" and "inf", so such a loss gets through and the drawing code has
  // to cope with it.
  if (std::sscanf(line.c_str(), "Epoch %d complete: trained=%llu loss=%lf%n", &point.epoch, &trained, &point.loss,
                  &consumed) != 3) {
    return false;
  }
  unsigned long long correct = 0, evaluated = 0;
  // A line without the validation part, or with an evaluated count of 0 that would divide by zero,
  // still yields a point, marked as not validated. The accuracy is worked out from the two counts,
  // not from the percentage in the log: 45/60 gives 75.
  point.validated =
      std::sscanf(line.c_str() + consumed, ", validation=%llu/%llu", &correct, &evaluated) == 2 && evaluated != 0;
  point.accuracy = point.validated ? static_cast<double>(correct) * 100.0 / static_cast<double>(evaluated) : 0.0;
  return true;
}

// The smallest of 1, 2, 2.5, 5 times a power of ten that is at least `value`.
double nice_ceiling(double value) {
  // The negated comparison sends NaN here along with zero and negative values. A series with no
  // finite positive loss thus gets a top of 1, which loss_y can divide by.
  if (!(value > 0.0)) return 1.0;
  // The power of ten at or below the value: 0.37 gives 0.1, and the first step that reaches it is
  // 5, for a top of 0.5; 230 gives 100, then 2.5, for 250.
  const double power = std::pow(10.0, std::floor(std::log10(value)));
  for (double step : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (step * power >= value) return step * power;
  }
  return 10.0 * power;
}

// Text for an SVG element: the markup characters escaped, bytes that are not
// well-formed UTF-8 replaced by U+FFFD, and the characters that XML does not
// allow in a document at all (control characters other than tab, new line
// and carriage return, U+FFFE and U+FFFF) left out.
std::string escape_xml(std::string_view text) {
  std::string escaped;
  for (std::size_t at = 0; at < text.size();) {
    // The loop has no step of its own: this call must move `at` forward, or the loop would not
    // end.
    const char32_t code = next_code_point(text, at);
    switch (code) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        const bool allowed =
            code >= 0x20 ? code != 0xFFFE && code != 0xFFFF : code == '\t' || code == '\n' || code == '\r';
        if (allowed) append_utf8(escaped, code);
    }
  }
  return escaped;
}

// The margins leave a plot of 640 by 330, from x 80 to 720 and y 70 to 400. Title, legend and axis
// labels sit in the margins at fixed offsets, so a smaller margin can push them into one another.
constexpr double WIDTH = 800, HEIGHT = 460;
constexpr double LEFT = 80, RIGHT = 80, TOP = 70, BOTTOM = 60;
constexpr double PLOT_W = WIDTH - LEFT - RIGHT, PLOT_H = HEIGHT - TOP - BOTTOM;
constexpr const char* LOSS_COLOUR = "#1f6fb4";
constexpr const char* ACCURACY_COLOUR = "#d9531e";

void write_svg(std::FILE* out, const std::vector<EpochPoint>& points, const std::string& title) {
  const std::size_t n = points.size();
  double max_loss = 0.0;
  for (const EpochPoint& p : points) {
    // Non-finite losses stay out of the scale; a single infinite one would flatten all the other
    // epochs.
    if (std::isfinite(p.loss) && p.loss > max_loss) max_loss = p.loss;
  }
  const double loss_top = nice_ceiling(max_loss);
  auto x_of = [&](std::size_t i) {
    // The points keep a margin from the plot's edges.
    constexpr double PAD = 24;
    // A single point goes to the middle, x = 400, as the general formula would divide by n - 1 =
    // 0. Otherwise the points spread evenly from 104 to 696, whatever their epoch numbers are.
    return n == 1 ? LEFT + PLOT_W / 2
                  : LEFT + PAD + (PLOT_W - 2 * PAD) * static_cast<double>(i) / static_cast<double>(n - 1);
  };
  auto loss_y = [&](double loss) {
    // SVG's y grows downwards, hence the 1.0 minus. The clamp keeps every marker inside the plot:
    // infinity lands on the top edge, and NaN on the bottom one, since fmax returns its other
    // argument when one is NaN.
    return TOP + PLOT_H * (1.0 - std::fmin(std::fmax(loss, 0.0), loss_top) / loss_top);
  };
  auto accuracy_y = [&](double percent) { return TOP + PLOT_H * (1.0 - percent / 100.0); };

  std::fprintf(out,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
               "font-family=\"sans-serif\" font-size=\"12\">\n",
               WIDTH, HEIGHT, WIDTH, HEIGHT);
  std::fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  std::fprintf(out, "<text x=\"%.1f\" y=\"24\" text-anchor=\"middle\" font-size=\"16\">%s</text>\n", WIDTH / 2,
               escape_xml(title).c_str());

  // Grid and axes: five steps on both value axes.
  for (int step = 0; step <= 5; ++step) {
    // Step 0 is the top line, so the labels fall from loss_top and 100% to 0. Both axes share the
    // lines: with a loss_top of 2.5, step 2 reads 1.5 on the left and 60% on the right.
    const double y = TOP + PLOT_H * step / 5.0;
    std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n", LEFT, y,
                 LEFT + PLOT_W, y);
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\" fill=\"%s\">%g</text>\n", LEFT - 8, y + 4,
                 LOSS_COLOUR, loss_top * (5 - step) / 5.0);
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%d%%</text>\n", LEFT + PLOT_W + 8, y + 4,
                 ACCURACY_COLOUR, 20 * (5 - step));
  }
  std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#333\"/>\n",
               LEFT, TOP, PLOT_W, PLOT_H);
  // n / 20 rounded up, which gives at most 20 labels: 21 epochs label every 2nd one, 45 every 3rd.
  // The tick marks are still drawn for each epoch.
  const std::size_t label_every = n <= 20 ? 1 : (n + 19) / 20;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = x_of(i);
    std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n", x, TOP + PLOT_H, x,
                 TOP + PLOT_H + 5);
    if (i % label_every == 0) {
      std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%d</text>\n", x, TOP + PLOT_H + 20,
                   points[i].epoch);
    }
  }
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">Epoch</text>\n", LEFT + PLOT_W / 2,
               HEIGHT - 14);
  std::fprintf(out,
               "<text transform=\"translate(22 %.1f) rotate(-90)\" text-anchor=\"middle\" fill=\"%s\">Mean training "
               "loss</text>\n",
               TOP + PLOT_H / 2, LOSS_COLOUR);
  std::fprintf(out,
               "<text transform=\"translate(%.1f %.1f) rotate(90)\" text-anchor=\"middle\" fill=\"%s\">Validation "
               "accuracy</text>\n",
               WIDTH - 22, TOP + PLOT_H / 2, ACCURACY_COLOUR);

  // The two series: a line through the points, and a marker at each.
  std::fprintf(out, "<polyline class=\"loss\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"", LOSS_COLOUR);
  for (std::size_t i = 0; i < n; ++i) std::fprintf(out, "%s%.1f,%.1f", i ? " " : "", x_of(i), loss_y(points[i].loss));
  std::fprintf(out, "\"/>\n");
  for (std::size_t i = 0; i < n; ++i) {
    std::fprintf(out,
                 "<circle class=\"loss-point\" cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"%s\"><title>epoch %d: loss "
                 "%.6f</title></circle>\n",
                 x_of(i), loss_y(points[i].loss), LOSS_COLOUR, points[i].epoch, points[i].loss);
  }
  std::fprintf(out, "<polyline class=\"accuracy\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"",
               ACCURACY_COLOUR);
  // The index cannot decide on the separator as it does for the loss, since the first epochs may
  // have no validation. Skipped epochs leave no gap: the line joins the validated points on either
  // side.
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (!points[i].validated) continue;
    std::fprintf(out, "%s%.1f,%.1f", first ? "" : " ", x_of(i), accuracy_y(points[i].accuracy));
    first = false;
  }
  std::fprintf(out, "\"/>\n");
  for (std::size_t i = 0; i < n; ++i) {
    if (!points[i].validated) continue;
    std::fprintf(out,
                 "<circle class=\"accuracy-point\" cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"%s\"><title>epoch %d: "
                 "validation %.2f%%</title></circle>\n",
                 x_of(i), accuracy_y(points[i].accuracy), ACCURACY_COLOUR, points[i].epoch, points[i].accuracy);
  }

  // Legend, above the plot.
  const double legend_y = TOP - 18;
  std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>\n", LEFT,
               legend_y, LEFT + 24, legend_y, LOSS_COLOUR);
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">mean training loss</text>\n", LEFT + 30, legend_y + 4);
  std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>\n",
               LEFT + 180, legend_y, LEFT + 204, legend_y, ACCURACY_COLOUR);
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">validation accuracy</text>\n", LEFT + 210, legend_y + 4);
  std::fprintf(out, "</svg>\n");
}

}  // namespace

int run_curve(std::span<char* const> args) {
  static constexpr KnownOption KNOWN_OPTIONS[] = {{"--out", true}, {"--title", true}};
  ParsedArgs parsed;
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 1, print_help, parsed)) return *done;
  if (parsed.positionals.empty()) return usage_error(COMMAND, "which log? (morvane-tool curve LOG --out FILE.svg)");
  bool ok = true;
  const std::string_view out_path = required_option(COMMAND, parsed, "--out", ok);
  if (!ok) return EXIT_USAGE;
  const std::string log_path(parsed.positionals[0]);
  if (const auto refused = check_output_path(COMMAND, out_path, {log_path})) return *refused;

  FileHandle file;
  std::FILE* in = stdin;
  if (log_path != "-") {
    file.reset(std::fopen(log_path.c_str(), "rb"));
    if (!file) return report_failure(COMMAND, "cannot open '%s': %s", log_path.c_str(), std::strerror(errno));
    in = file.get();
  }
  std::vector<EpochPoint> points;
  std::string line;
  std::size_t line_number = 0;
  for (LineRead read; (read = read_line(in, line)) != LineRead::end;) {
    ++line_number;
    if (read == LineRead::too_long) {
      return report_failure(COMMAND, "%s:%zu: line is longer than %zu bytes", log_path.c_str(), line_number,
                            MAX_LINE_BYTES);
    }
    if (read == LineRead::read_error) {
      return report_failure(COMMAND, "cannot read '%s': %s", log_path.c_str(), std::strerror(errno));
    }
    // A line that fails to match may have filled part of the point, so it may be used only when
    // parse_epoch_line gives true.
    EpochPoint point;
    if (parse_epoch_line(line, point)) points.push_back(point);
  }
  if (points.empty()) {
    return report_failure(COMMAND, "no epoch lines ('Epoch N complete: ...') in '%s'", log_path.c_str());
  }

  Output output;
  if (!output.open(COMMAND, out_path)) return EXIT_FAILURE_RUNTIME;
  const std::string title(parsed.value("--title").value_or("Training curve: " + log_path));
  write_svg(output.get(), points, title);
  if (!output.commit()) return EXIT_FAILURE_RUNTIME;
  std::size_t validated = 0;
  for (const EpochPoint& p : points) validated += p.validated ? 1 : 0;
  // Printed only after commit() succeeded, so the line means that the chart is in place.
  std::printf("Drew %zu epochs (%zu with validation accuracy) to %.*s\n", points.size(), validated,
              static_cast<int>(out_path.size()), out_path.data());
  return EXIT_OK;
}
