/*
 * Turns the trace of a training run, read from a file or standard input, into one RunHistory: the
 * epochs as points, the settings as labelled facts, and how the run ended. `read_run_history`
 * loads the text, tells the form by its content and hands it to the reader for a run record, for
 * metrics lines or for a console log. The two JSON readers share `read_epoch`, `add_run_facts` and
 * `add_point`, while the log goes through EpochSeries, which works out runs and resumes from the
 * order of the lines. Values that a source lacks stay at a default or become NaN.
 */
#include "run/history.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/file_handle.h"
#include "formats/json_read.h"
#include "io/failure.h"
#include "io/line_reader.h"
#include "run/record.h"

// Reads a log line such as "Epoch 3 complete: trained=900 loss=0.5, validation=80/100", which
// gives an accuracy of 80 percent. On false, `point` may already hold some of the numbers, so it
// must be dropped.
bool parse_epoch_line(const std::string& line, EpochPoint& point) {
  int consumed = 0;
  // %n stores how many characters were read and does not add to sscanf's result, hence 3 for four
  // arguments. The second scan goes on from there, so the validation part can be absent.
  if (std::sscanf(line.c_str(), "Epoch %d complete: trained=%llu loss=%lf%n", &point.log_epoch, &point.trained,
                  &point.loss, &consumed) != 3) {
    return false;
  }
  // An evaluated count of zero makes the epoch unvalidated, which also keeps the division below
  // from dividing by zero.
  point.validated =
      std::sscanf(line.c_str() + consumed, ", validation=%llu/%llu", &point.correct, &point.evaluated) == 2 &&
      point.evaluated != 0;
  point.accuracy =
      point.validated ? static_cast<double>(point.correct) * 100.0 / static_cast<double>(point.evaluated) : 0.0;
  // The log line carries neither figure, and NaN marks them as absent; `rates_fact` passes over
  // such epochs.
  point.validation_loss = std::nan("");
  point.learning_rate = std::nan("");
  return true;
}

// Takes the log one line at a time, in order. The start messages set flags that wait for the next
// epoch line, which uses them to choose its run and the offset added to its number, and then
// clears them.
void EpochSeries::read(const std::string& line) {
  if (line.find("starting from deterministic bootstrap weights.") != std::string::npos ||
      line.starts_with("Starting from deterministic bootstrap weights.")) {
    // The first run keeps the initial run number: a fresh start counts as a new run once there are
    // points before it.
    fresh_ = !points.empty();
    resumed_ = false;
    return;
  }
  if (line.starts_with("Resuming from existing trained weights.")) {
    resumed_ = true;
    return;
  }
  EpochPoint point;
  if (!parse_epoch_line(line, point)) return;
  if (fresh_) {
    ++run_;
    // A resumed trainer may count from 1 again, so the offset carries the numbering on. After
    // epochs 1 to 5, a logged epoch 1 becomes 6; the next, logged as 2, is greater than 1, keeps
    // the offset of 5 and becomes 7. A number that does not rise is taken as a resume even without
    // the message.
    offset_ = 0;
  } else if (!points.empty() && (resumed_ || point.log_epoch <= points.back().log_epoch)) {
    offset_ = points.back().epoch;
    point.resumed = true;
  }
  fresh_ = resumed_ = false;
  point.run = run_;
  point.epoch = offset_ + point.log_epoch;
  points.push_back(point);
}

std::string history_label(const std::string& path) {
  if (path == "-") return "standard input";
  const std::string name = std::filesystem::path(path).filename().string();
  // A path that ends in a slash has an empty file name, so the whole path serves as the label.
  return name.empty() ? path : name;
}

namespace {

// The files are read whole: a run record or metrics file is small, and a log
// of millions of lines is still a few hundred megabytes at most.
constexpr std::size_t MAX_HISTORY_BYTES = std::size_t{1} << 30;

// "2 min 05 s", "1 h 02 min", "12.3 s".
std::string seconds_text(double seconds) {
  char text[48];
  // Written as a negation so that NaN gives "?" as well as a negative time.
  if (!(seconds >= 0.0)) return "?";
  if (seconds < 60.0) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 3600.0) {
    // Both parts are cut down, not rounded: 119.6 seconds gives "1 min 59 s", where rounding the
    // remainder of 59.6 would print 60 seconds.
    std::snprintf(text, sizeof text, "%.0f min %02.0f s", std::floor(seconds / 60.0),
                  std::fmod(std::floor(seconds), 60.0));
  } else {
    std::snprintf(text, sizeof text, "%.0f h %02.0f min", std::floor(seconds / 3600.0),
                  std::fmod(std::floor(seconds / 60.0), 60.0));
  }
  return text;
}

// A file's "input" object: "d.mvd (123 bytes, SHA-256 ab12...)".
std::string file_fact(const JsonNode& file) {
  // A value that is not an object is shown as it stands. In an object, a size that is not a number
  // or a hash that is not a string is left out.
  if (!file.is(JsonNode::Kind::object)) return json_text(file);
  std::string text;
  if (const JsonNode* path = file.last_member("path")) text = json_text(*path);
  std::string details;
  if (const JsonNode* bytes = file.last_member("bytes"); bytes && bytes->is(JsonNode::Kind::number))
    details = json_text(*bytes) + " bytes";
  if (const JsonNode* hash = file.last_member("sha256"); hash && hash->is(JsonNode::Kind::string))
    details += (details.empty() ? "" : ", ") + std::string("SHA-256 ") + hash->text;
  return details.empty() ? text : text + " (" + details + ")";
}

// How each step learned, from a run's options: "batch 64, momentum
// (momentum 0.9), cosine schedule (warm-up 0.5 epochs, final rate x0)";
// empty for options that predate the mini-batch step.
std::string training_fact(const JsonNode& options) {
  // Numbers to six figures: the options hold single-precision values
  // widened to double (0.1 is 0.10000000149011612).
  const auto text_of = [&](const char* name) {
    const JsonNode* value = options.last_member(name);
    // Missing and null both give an empty text, which the code below reads as "not set".
    if (!value || value->is(JsonNode::Kind::null)) return std::string();
    if (!value->is(JsonNode::Kind::number)) return json_text(*value);
    char figures[32];
    std::snprintf(figures, sizeof figures, "%.6g", value->number());
    return std::string(figures);
  };
  const auto number_of = [&](const char* name) {
    const JsonNode* value = options.last_member(name);
    // A missing setting counts as 0, so the tests against 0.0 below leave it out of the text.
    return value && value->is(JsonNode::Kind::number) ? value->number() : 0.0;
  };
  const std::string batch = text_of("batch_size"), optimizer = text_of("optimizer"), schedule = text_of("schedule");
  if (batch.empty() && optimizer.empty() && schedule.empty()) return {};
  std::string text = batch.empty() ? "" : "batch " + batch;
  const auto part = [&](const std::string& item) {
    if (!text.empty()) text += ", ";
    text += item;
  };
  if (!optimizer.empty()) {
    part(optimizer);
    std::string settings;
    const auto add = [&](const char* name) {
      if (!settings.empty()) settings += ", ";
      settings.append(name).append(" ").append(text_of(name));
    };
    // The settings listed are those tied to the optimizer's name; one with another name shows just
    // its name, and the weight decay when that is not zero.
    if (optimizer == "momentum" || optimizer == "nesterov") add("momentum");
    if (optimizer == "adam" || optimizer == "adamw") {
      add("beta1");
      add("beta2");
      add("epsilon");
    }
    if (number_of("weight_decay") != 0.0) add("weight_decay");
    if (!settings.empty()) text += " (" + settings + ")";
  }
  if (!schedule.empty()) {
    part(schedule + " schedule");
    std::string settings;
    if (number_of("warmup_epochs") != 0.0) settings = "warm-up " + text_of("warmup_epochs") + " epochs";
    const auto add = [&](const std::string& item) {
      if (!settings.empty()) settings += ", ";
      settings += item;
    };
    // For instance, a "step" schedule with a factor of 0.5 and an interval of 10 adds "x0.5 every
    // 10 epochs". A schedule not named here shows its name and any warm-up.
    if (schedule == "cosine" || schedule == "linear") add("final rate x" + text_of("final_rate"));
    if (schedule == "step") add("x" + text_of("decay_factor") + " every " + text_of("decay_every") + " epochs");
    if (schedule == "plateau") add("patience " + text_of("plateau_patience"));
    if (!settings.empty()) text += " (" + settings + ")";
  }
  return text;
}

// The settings of a run, from a metrics file's "run" line or a run record.
void add_run_facts(const JsonNode& run, RunHistory& history) {
  // Facts are added in the order in which they are looked up here, whatever their order in the
  // JSON. Each is skipped when its member is missing.
  auto& facts = history.facts;
  if (const JsonNode* version = run.last_member("version")) facts.emplace_back("Version", json_text(*version));
  if (const JsonNode* input = run.last_member("input")) facts.emplace_back("Data", file_fact(*input));
  if (const JsonNode* validation = run.last_member("validation_data");
      validation && !validation->is(JsonNode::Kind::null))
    facts.emplace_back("Validation data", file_fact(*validation));
  if (const JsonNode* output = run.last_member("output")) facts.emplace_back("Model", json_text(*output));
  if (const JsonNode* options = run.last_member("options"); options && options->is(JsonNode::Kind::object)) {
    // The whole object is kept beside the text made from it, so later code can look up single
    // options.
    history.options = *options;
    if (const JsonNode* threads = options->last_member("threads")) facts.emplace_back("Threads", json_text(*threads));
    std::string text;
    for (std::size_t n = 0; n < options->names.size(); ++n) {
      // The thread count has a fact of its own above.
      if (options->names[n] == "threads") continue;
      text += (text.empty() ? "" : ", ") + options->names[n] + "=" + json_text(options->items[n]);
    }
    facts.emplace_back("Options", text);
    if (std::string training = training_fact(*options); !training.empty()) facts.emplace_back("Training", training);
  }
}

// Each epoch's rate, "1: 0.1, 2: 0.0976, ..."; empty when no epoch has one.
std::string rates_fact(const std::vector<EpochPoint>& points) {
  std::string text;
  for (const EpochPoint& p : points) {
    // Epochs without a rate leave no gap in the list; the others keep their own numbers.
    if (std::isnan(p.learning_rate)) continue;
    char rate[64];
    std::snprintf(rate, sizeof rate, "%s%lld: %.6g", text.empty() ? "" : ", ", p.epoch, p.learning_rate);
    text += rate;
  }
  return text;
}

// A JSON number that is a count: whole, not negative and exactly held by a
// double (2^53); false otherwise, so a forged value never reaches a cast.
bool read_count(const JsonNode* value, unsigned long long& out) {
  constexpr double largest_exact = 9007199254740992.0;
  // `!(number >= 0)` also refuses NaN. On false `out` is left as it was, which lets callers ignore
  // the result and keep their default.
  if (!value || !value->is(JsonNode::Kind::number) || !(value->number() >= 0) || value->number() > largest_exact ||
      value->number() != std::floor(value->number()))
    return false;
  out = static_cast<unsigned long long>(value->number());
  return true;
}

// The fields of one epoch object (a metrics line or an item of a run
// record's "epochs"); false, with the reason, when it lacks one.
bool read_epoch(const JsonNode& epoch, EpochPoint& point, std::string& why) {
  // Reads a field the epoch must have; when it is missing or not a number, the reason goes to
  // `why` for the caller's message.
  const auto number = [&](const char* name, double& out) {
    const JsonNode* value = epoch.last_member(name);
    if (!value || !value->is(JsonNode::Kind::number)) {
      why = std::string("an epoch without a number '") + name + "'";
      return false;
    }
    out = value->number();
    return true;
  };
  double epoch_number = 0;
  if (!number("epoch", epoch_number) || !number("train_loss", point.loss)) return false;
  // The bound of 1e9 keeps the cast to int below in range, and a fraction such as 2.5 is refused.
  if (epoch_number < 0 || epoch_number > 1e9 || epoch_number != std::floor(epoch_number)) {
    why = "an epoch number that is not a whole number";
    return false;
  }
  point.log_epoch = static_cast<int>(epoch_number);
  point.epoch = point.log_epoch;
  // The count is optional: when it is missing or not a whole number, the point keeps the value it
  // came with.
  read_count(epoch.last_member("trained"), point.trained);
  const JsonNode* accuracy = epoch.last_member("accuracy");
  // The accuracy alone decides whether the epoch counts as validated, unlike in a log line, where
  // the two counts do.
  point.validated = accuracy && accuracy->is(JsonNode::Kind::number);
  if (point.validated) {
    // JSON holds a fraction and the point a percentage, as in a log: 0.8 becomes 80.
    point.accuracy = accuracy->number() * 100.0;
    read_count(epoch.last_member("correct"), point.correct);
    read_count(epoch.last_member("validation_records"), point.evaluated);
  }
  const JsonNode* loss = epoch.last_member("validation_loss");
  point.validation_loss = loss && loss->is(JsonNode::Kind::number) ? loss->number() : std::nan("");
  const JsonNode* rate = epoch.last_member("learning_rate");
  point.learning_rate = rate && rate->is(JsonNode::Kind::number) ? rate->number() : std::nan("");
  const JsonNode* best = epoch.last_member("best");
  point.best = best && best->kind == JsonNode::Kind::boolean && best->text == "true";
  return true;
}

// Takes how the run ended, its best epoch and its duration from an "end" line. A field that is
// missing or of the wrong kind leaves the history as it was.
void read_end(const JsonNode& end, RunHistory& history) {
  if (const JsonNode* reason = end.last_member("reason"); reason && reason->is(JsonNode::Kind::string))
    history.ended = reason->text;
  if (unsigned long long best = 0; read_count(end.last_member("best_epoch"), best))
    history.best_epoch = static_cast<long long>(best);
  if (const JsonNode* seconds = end.last_member("seconds"); seconds && seconds->is(JsonNode::Kind::number))
    history.facts.emplace_back("Wall time", seconds_text(seconds->number()));
}

// The line of byte `offset` in `text`, from 1.
std::size_t line_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t n = 0; n < offset && n < text.size(); ++n) line += text[n] == '\n' ? 1 : 0;
  return line;
}

// Where a fresh run begins or a resumed one continues, and the epoch's number.
struct Numbering {
  int run = 1;
  bool fresh = false, resumed = false;
};

// Gives the point its run number and resume mark. The flags describe the first epoch after a
// start, so they are cleared here; before any point exists they change nothing. The epoch number
// is not shifted, unlike in EpochSeries.
void add_point(RunHistory& history, Numbering& numbering, EpochPoint point) {
  if (numbering.fresh && !history.points.empty()) ++numbering.run;
  point.resumed = numbering.resumed && !history.points.empty();
  numbering.fresh = numbering.resumed = false;
  point.run = numbering.run;
  history.points.push_back(point);
}

// Why a metrics line or a run record is not JSON, in the words curve and
// report have always used ("unexpected 'x'", "nesting too deep"), and where:
// the offending byte itself, where the reader names the byte after it.
std::string history_reason(std::string_view text, const JsonError& error, std::size_t* where = nullptr) {
  using Fault = JsonError::Fault;
  std::size_t at = error.at;
  std::string reason;
  switch (error.fault) {
    case Fault::unexpected_end:
    case Fault::unexpected_character:
    case Fault::unknown_literal:
    case Fault::bad_number:
    case Fault::expected_string:
    case Fault::expected_colon:
    case Fault::expected_comma_or_brace:
    case Fault::expected_comma_or_bracket:
      // These faults share one wording, chosen by what stands at the position: nothing left, a
      // byte outside printable ASCII, or a character that can be quoted.
      if (at >= text.size()) {
        reason = "unexpected end";
      } else if (const unsigned char c = static_cast<unsigned char>(text[at]); c < 0x20 || c >= 0x7f) {
        reason = "unexpected byte";
      } else {
        reason = std::string("unexpected '") + text[at] + "'";
      }
      break;
    case Fault::text_after_value:
      reason = "text after the value";
      break;
    case Fault::nested_too_deeply:
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
      reason = "nesting too deep";
      break;
    case Fault::too_many_values:  // the history reads without a bound
      reason = "too many values";
      break;
    case Fault::control_character:
      // The reader's position is one past the offending byte here, and also for a bad escape.
      --at;
      reason = "control character in a string";
      break;
    case Fault::bad_escape:
      --at;
      reason = "bad escape";
      break;
    case Fault::short_unicode_escape:
      reason = "short \\u escape";
      break;
    case Fault::bad_unicode_escape:
      for (--at; at > 0 && std::isxdigit(static_cast<unsigned char>(text[at - 1])); --at) {
      }  // back to the escape's first digit
      reason = "bad \\u escape";
      break;
    case Fault::unterminated_string:
      reason = "string without its closing quote";
      break;
  }
  if (where != nullptr) *where = at;
  return reason;
}

// Reads one JSON event a line. "run" lines set the flags that the next epoch uses, "epoch" lines
// add points and "end" lines close the run; other types are passed over. The first damaged line
// ends the reading with its number, and `history` then holds what came before it.
bool read_metrics(std::string_view command, const std::string& path, std::string_view text, RunHistory& history) {
  history.source = HistorySource::metrics;
  Numbering numbering;
  bool have_run = false;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For a last line without a new line this steps past the size, which ends the loop.
    start = end + 1;
    // Counted before blank lines are skipped, so messages name the line as an editor shows it.
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    JsonError error;
    const std::optional<JsonNode> event = parse_json(line, error);
    std::string why;
    // Reports and returns false, so that a caller can return its result directly.
    const auto damaged = [&](const std::string& reason) {
      report_failure(command, "%s:%zu: %s", path.c_str(), line_number, reason.c_str());
      return false;
    };
    if (!event) return damaged("not a JSON line: " + history_reason(line, error));
    const JsonNode* type = event->is(JsonNode::Kind::object) ? event->last_member("type") : nullptr;
    if (!type || !type->is(JsonNode::Kind::string)) return damaged("not a metrics line (no \"type\")");
    if (type->text == "run") {
      const JsonNode* resumed_at = event->last_member("resumed_at");
      // A missing `resumed_at` counts as null: the run is then a fresh one.
      if (resumed_at && !resumed_at->is(JsonNode::Kind::null)) {
        numbering.resumed = true;
      } else {
        numbering.fresh = true;
      }
      // A file that was resumed holds several "run" lines; the settings shown are those of the
      // first.
      if (!have_run) add_run_facts(*event, history);
      have_run = true;
    } else if (type->text == "epoch") {
      EpochPoint point;
      if (!read_epoch(*event, point, why)) return damaged(why);
      add_point(history, numbering, point);
    } else if (type->text == "end") {
      read_end(*event, history);
      // The last point read so far is the epoch at which the run stopped.
      if (history.ended == "early_stop" && !history.points.empty())
        history.early_stop_epoch = history.points.back().epoch;
    }
  }
  if (!have_run) {
    report_failure(command, "%s:1: a metrics file starts with its \"run\" line", path.c_str());
    return false;
  }
  if (history.ended.empty()) history.ended = "not finished (no \"end\" line)";
  return true;
}

// Fills the history from a run record that has already been parsed. `text` is the same document
// and serves to find a line number for messages.
bool read_run_record(std::string_view command, const std::string& path, std::string_view text, const JsonNode& record,
                     RunHistory& history) {
  history.source = HistorySource::run_record;
  add_run_facts(record, history);
  const JsonNode* epochs = record.last_member("epochs");
  if (!epochs || epochs->kind != JsonNode::Kind::array) {
    report_failure(command, "%s:1: a run record without its \"epochs\" list", path.c_str());
    return false;
  }
  Numbering numbering;
  for (const JsonNode& epoch : epochs->items) {
    EpochPoint point;
    std::string why;
    if (!epoch.is(JsonNode::Kind::object) || !read_epoch(epoch, point, why)) {
      // The record is one document: name the line of its "epochs" list.
      const std::size_t line = line_of(text, text.find("\"epochs\""));
      report_failure(command, "%s:%zu: %s", path.c_str(), line,
                     why.empty() ? "an epoch that is not an object" : why.c_str());
      return false;
    }
    // A record has no line that marks a resume, so an epoch number that does not rise stands for
    // one. The run number stays 1, since `fresh` is not set here.
    if (!history.points.empty() && point.epoch <= history.points.back().epoch) numbering.resumed = true;
    add_point(history, numbering, point);
  }
  if (const JsonNode* status = record.last_member("status"); status && status->is(JsonNode::Kind::string))
    history.ended = status->text;
  // Uses `history.ended`, so the status has to be read before this.
  if (const JsonNode* reason = record.last_member("reason");
      reason && reason->is(JsonNode::Kind::string) && !reason->text.empty())
    history.facts.emplace_back("Ended", history.ended + ": " + reason->text);
  if (const JsonNode* best = record.last_member("best"); best && best->is(JsonNode::Kind::object)) {
    if (unsigned long long epoch = 0; read_count(best->last_member("epoch"), epoch))
      history.best_epoch = static_cast<long long>(epoch);
  }
  if (const JsonNode* seconds = record.last_member("wall_seconds"); seconds && seconds->is(JsonNode::Kind::number))
    history.facts.emplace_back("Wall time", seconds_text(seconds->number()));
  if (const JsonNode* names = record.last_member("names"); names && names->kind == JsonNode::Kind::array) {
    for (const JsonNode& name : names->items) history.feature_names.push_back(json_text(name));
  }
  if (history.ended == "early_stop" && !history.points.empty()) history.early_stop_epoch = history.points.back().epoch;
  return true;
}

// A trainer's console log: its epoch lines, and the settings of its first lines.
void read_log(std::string_view text, RunHistory& history) {
  history.source = HistorySource::log;
  EpochSeries series;
  std::string line;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    line.assign(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The setting lines are known by their label and colon at the start of the line. "Input" is
    // shown as "Data", the name the JSON sources use for the same fact.
    for (const char* label : {"Input", "Output", "Samples", "Learning rate", "CPU mode"}) {
      const std::string prefix = std::string(label) + ":";
      if (line.starts_with(prefix)) {
        std::string value = line.substr(prefix.size());
        // When the value is all spaces the search gives npos, and the erase then empties it.
        value.erase(0, value.find_first_not_of(' '));
        history.facts.emplace_back(std::string_view(label) == "Input" ? "Data" : label, value);
      }
    }
    if (line.starts_with("Training complete.")) history.ended = "completed";
    series.read(line);
  }
  history.points = std::move(series.points);
  // A text without any epoch line keeps an empty `ended`, so it is not presented as an interrupted
  // run.
  if (history.ended.empty() && !history.points.empty()) history.ended = "not finished (no \"Training complete.\" line)";
}

}  // namespace

// Reads `path`, or standard input for "-", into a cleared history. False means that a message was
// reported, and the history may then be partly filled. True does not promise points: text that
// does not begin with '{' is read as a log, even when it holds no epoch line.
bool read_run_history(std::string_view command, const std::string& path, RunHistory& history) {
  history = RunHistory{};
  history.path = path;
  FileHandle file;
  // `file` owns just what is opened here, so standard input is not closed on return.
  std::FILE* in = stdin;
  if (path != "-") {
    file.reset(std::fopen(path.c_str(), "rb"));
    if (!file) return report_failure(command, "cannot open '%s': %s", path.c_str(), std::strerror(errno)), false;
    in = file.get();
  }
  // Line by line, so that a line too long to be a log's or a metrics file's
  // is refused where it is.
  std::string text, line;
  std::size_t line_number = 0;
  for (LineRead read; (read = read_line(in, line)) != LineRead::end;) {
    ++line_number;
    if (read == LineRead::too_long) {
      report_failure(command, "%s:%zu: line is longer than %zu bytes", path.c_str(), line_number, MAX_LINE_BYTES);
      return false;
    }
    if (read == LineRead::read_error) {
      report_failure(command, "cannot read '%s': %s", path.c_str(), std::strerror(errno));
      return false;
    }
    // The log reader passes lines to sscanf as C strings, which would end at a NUL byte.
    if (line.find('\0') != std::string::npos) {
      report_failure(command, "%s:%zu: a NUL byte: not a text file", path.c_str(), line_number);
      return false;
    }
    // The 1 is for the new line added below, which a last line without one receives too; the
    // search for the end of the first line relies on it.
    if (text.size() + line.size() + 1 > MAX_HISTORY_BYTES) {
      report_failure(command, "%s:%zu: the file is larger than %zu bytes", path.c_str(), line_number,
                     MAX_HISTORY_BYTES);
      return false;
    }
    text += line;
    text += '\n';
  }
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') {
    read_log(text, history);
    return true;
  }
  // One JSON document without "type" is a run record; a file whose first
  // line is an event is read as JSON Lines, line by line.
  JsonError error;
  // A metrics file of several events fails this parse, as text follows the first value, while one
  // with a single event passes; "type" then tells it from a run record.
  const std::optional<JsonNode> whole = parse_json(text, error);
  const std::string_view first_line = std::string_view(text).substr(first, text.find('\n', first) - first);
  const bool record = whole && whole->is(JsonNode::Kind::object) && !whole->last_member("type");
  if (std::string why; record && !parse_run_record(text, why)) {
    report_failure(command, "%s: not a run record of morvane-tool train: %s", path.c_str(), why.c_str());
    return false;
  }
  // Text that is not one whole document still goes to `read_metrics` when its first line mentions
  // "type", so a damaged event is reported with its own line. Anything else falls through to the
  // general message.
  if (record || whole || first_line.find("\"type\"") != std::string_view::npos) {
    if (!(record ? read_run_record(command, path, text, *whole, history) : read_metrics(command, path, text, history)))
      return false;
    if (std::string rates = rates_fact(history.points); !rates.empty())
      history.facts.emplace_back("Rate per epoch", rates);
    return true;
  }
  std::size_t at = 0;
  const std::string why = history_reason(text, error, &at);
  report_failure(command, "%s:%zu: not JSON: %s", path.c_str(), line_of(text, at), why.c_str());
  return false;
}
