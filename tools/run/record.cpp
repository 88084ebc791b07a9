/*
 * Turns one RunRecord into JSON for two outputs: single lines appended to a metrics stream, and a
 * whole document that replaces the one before. Both use the same helpers for data files and
 * epochs, so a field changed there changes in both. MetricsFile has to be opened before its writes
 * do anything, and the byte count it keeps is the length that a later open can cut the file back
 * to. Reading goes the other way through parse_run_record, which refuses an object that repeats a
 * member name.
 */
#include "run/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.h"
#include "base/sha256.h"
#include "base/version.h"
#include "formats/json.h"

namespace {

void file_value(JsonWriter& json, const FileIdentity& file) {
  json.begin_object().field("path", file.path).field("bytes", file.bytes).field("sha256", file.sha256).end_object();
}

void optional_file_field(JsonWriter& json, const std::optional<FileIdentity>& file) {
  // The key is written in either case, with null for no file, so a reader finds the same members
  // in each record.
  json.key("validation_data");
  if (file) {
    file_value(json, *file);
  } else {
    json.null();
  }
}

// The epoch's fields, shared by the metrics line and the run record.
void epoch_fields(JsonWriter& json, const EpochEntry& entry) {
  const EpochFigures& f = entry.figures;
  const double trained = static_cast<double>(f.trained);
  json.field("epoch", f.epoch).field("trained", f.trained);
  // The sum is divided only here: a loss sum of 12.0 over 48 trained records is written as 0.25.
  // An epoch that trained nothing gives 0.0 instead of a division by zero.
  json.field("train_loss", f.trained == 0 ? 0.0 : f.loss_sum / trained);
  json.field("validation_records", f.evaluated).field("correct", f.correct);
  // Without evaluated records the two ratios have no value. Null keeps that apart from a real
  // accuracy of 0.
  if (f.evaluated == 0) {
    json.null_field("accuracy").null_field("validation_loss");
  } else {
    const double evaluated = static_cast<double>(f.evaluated);
    json.field("accuracy", static_cast<double>(f.correct) / evaluated);
    json.field("validation_loss", f.validation_loss_sum / evaluated);
  }
  // Three states are kept apart: true, false, and null when it was not set for this epoch.
  if (entry.best) {
    json.field("best", *entry.best);
  } else {
    json.null_field("best");
  }
  json.field("seconds", f.seconds);
  json.field("samples_per_second", f.seconds > 0.0 ? trained / f.seconds : 0.0);
  json.field("learning_rate", f.learning_rate);
}

}  // namespace

bool identify_file(const std::string& path, FileIdentity& identity) {
  identity.path = path;
  // The hash call also fills in the size. An empty hash is the sign of failure, and by then the
  // path in `identity` has already been replaced.
  identity.sha256 = sha256_file_hex(path.c_str(), &identity.bytes);
  return !identity.sha256.empty();
}

std::string options_json(const TrainCommand& c) {
  JsonWriter json;
  json.begin_object();
  json.field("epochs", c.epochs).field("learning_rate", c.learning_rate).field("label_smoothing", c.label_smoothing);
  json.field("max_samples", c.max_samples).field("validation", c.validation).field("resume", c.resume);
  json.field("threads", c.threads).field("seed", static_cast<std::uint64_t>(c.seed));
  // The fold count matters only when validation records are held out of the input itself. With
  // folds at 10 and a separate validation file, or with validation off, 0 is written.
  json.field("folds", c.validation && c.validation_data.empty() ? c.folds : 0);
  json.field("fold", c.fold);
  if (c.shuffle) {
    json.field("shuffle", static_cast<std::uint64_t>(*c.shuffle));
  } else {
    json.null_field("shuffle");
  }
  if (c.patience) {
    json.field("patience", *c.patience);
  } else {
    json.null_field("patience");
  }
  json.field("monitor", c.monitor == Monitor::loss ? "loss" : "accuracy");
  if (c.keep_best.empty()) {
    json.null_field("keep_best");
  } else {
    json.field("keep_best", c.keep_best);
  }
  json.field("checkpoint_every", c.checkpoint_every);
  json.field("batch_size", c.batch_size).field("optimizer", optimizer_name(c.optimizer.kind));
  json.field("momentum", c.optimizer.momentum).field("beta1", c.optimizer.beta1).field("beta2", c.optimizer.beta2);
  json.field("epsilon", c.optimizer.epsilon).field("weight_decay", c.optimizer.weight_decay);
  json.field("schedule", schedule_name(c)).field("warmup_epochs", c.schedule.warmup_epochs);
  json.field("final_rate", c.schedule.final_factor).field("decay_every", c.schedule.decay_every_epochs);
  json.field("decay_factor", c.schedule.decay_factor);
  json.field("plateau_patience", static_cast<std::uint64_t>(c.plateau_patience));
  json.end_object();
  return json.text();
}

std::string run_line(const RunRecord& record, const std::optional<RunPosition>& resumed_at) {
  JsonWriter json;
  json.begin_object().field("type", "run").field("version", MORVANE_VERSION);
  json.key("input");
  file_value(json, record.input);
  optional_file_field(json, record.validation_data);
  json.field("output", record.output);
  // The options are already JSON text and go in unquoted, so anything else stored in that string
  // would break the whole line.
  json.key("options").raw(record.options);
  json.key("resumed_at");
  if (resumed_at) {
    json.begin_object().field("epoch", resumed_at->epoch).field("record", resumed_at->next).end_object();
  } else {
    json.null();
  }
  json.end_object();
  return json.text();
}

std::string epoch_line(const EpochEntry& entry) {
  JsonWriter json;
  json.begin_object().field("type", "epoch");
  epoch_fields(json, entry);
  json.end_object();
  return json.text();
}

std::string end_line(const RunRecord& record, double seconds) {
  JsonWriter json;
  // The "reason" of this line carries the record's status word, such as "completed"; the record's
  // own reason text goes only into the run record.
  json.begin_object().field("type", "end").field("reason", record.status);
  json.field("epochs", static_cast<std::uint64_t>(record.epochs.size()));
  if (record.best) {
    json.field("best_epoch", record.best->epoch).field("best_value", record.best->value);
  } else {
    json.null_field("best_epoch").null_field("best_value");
  }
  json.field("seconds", seconds).end_object();
  return json.text();
}

std::string run_record_json(const RunRecord& record) {
  JsonWriter json;
  json.begin_object().field("version", MORVANE_VERSION).field("status", record.status);
  json.field("reason", record.reason);
  json.key("input");
  file_value(json, record.input);
  optional_file_field(json, record.validation_data);
  json.field("output", record.output);
  json.key("options").raw(record.options);
  json.key("names");
  // Null says that no names are known, which a reader can tell from an empty list.
  if (record.names) {
    json.begin_array();
    for (const std::string& name : *record.names) json.value(name);
    json.end_array();
  } else {
    json.null();
  }
  json.field("label_base", record.label_base);
  json.field("epochs_trained", static_cast<std::uint64_t>(record.epochs.size()));
  json.key("epochs").begin_array();
  for (const EpochEntry& entry : record.epochs) {
    json.begin_object();
    epoch_fields(json, entry);
    json.end_object();
  }
  json.end_array();
  json.key("best");
  if (record.best) {
    json.begin_object()
        .field("epoch", record.best->epoch)
        .field("monitor", record.monitor == Monitor::loss ? "loss" : "accuracy")
        .field("value", record.best->value)
        .end_object();
  } else {
    json.null();
  }
  json.field("wall_seconds", record.wall_seconds).end_object();
  return json.text();
}

bool write_run_record(const std::string& path, const RunRecord& record) {
  // The whole document is built in memory before the file is touched.
  const std::string text = run_record_json(record) + "\n";
  return replace_file(path, text.data(), text.size());
}

MetricsFile::~MetricsFile() {
  // Standard output is only borrowed, so it is left open for the rest of the program.
  if (owned_ && stream_ != nullptr) std::fclose(stream_);
}

bool MetricsFile::open(const std::string& path, std::optional<std::uint64_t> keep) {
  // For standard output `keep` has no effect and the byte count starts at 0, as nothing already
  // printed can be cut back.
  if (path == "-") {
    stream_ = stdout;
    return true;
  }
  // A new file is made anew, as every other output is replaced: a link or
  // a hard link standing at the path is removed, never written through. A
  // resumed run goes on in the file it made itself, never through a link.
  if (!keep) {
    struct stat status;
    // lstat looks at a link itself, not at its target. Something of another kind, such as a
    // directory or a pipe, is not removed and makes the exclusive open below fail.
    if (::lstat(path.c_str(), &status) == 0 && (S_ISLNK(status.st_mode) || S_ISREG(status.st_mode)) &&
        ::unlink(path.c_str()) != 0) {
      return false;
    }
  }
  // O_EXCL refuses whatever appears at the path after the unlink. With `keep` there is no O_CREAT,
  // so a file that has gone is an error and not a fresh start.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (keep ? 0 : O_CREAT | O_EXCL), 0666);
  if (fd < 0) return false;
  if (keep) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // The length is tested before the cut, because ftruncate would fill a short file up with
    // zeros. With `keep` at 500, a file of 620 bytes loses its last 120 and one of 480 is refused.
    // The last seek moves back from the old end, or the next write would leave a gap.
    if (end < 0 || static_cast<std::uint64_t>(end) < *keep || ::ftruncate(fd, static_cast<off_t>(*keep)) != 0 ||
        ::lseek(fd, static_cast<off_t>(*keep), SEEK_SET) < 0) {
      // A file that is too short sets no errno itself, so one is set here; a failed first seek
      // keeps its own.
      if (end >= 0) errno = EINVAL;
      ::close(fd);
      return false;
    }
    bytes_ = *keep;
  }
  stream_ = ::fdopen(fd, "w");
  if (stream_ == nullptr) {
    ::close(fd);
    return false;
  }
  // Set only once the stream has taken over the descriptor; until then each failure path closes it
  // by hand.
  owned_ = true;
  return true;
}

bool MetricsFile::write(const std::string& line) {
  // Without an open stream a write counts as done, so a run without metrics needs no test before
  // each call.
  if (stream_ == nullptr) return true;
  if (std::fputs(line.c_str(), stream_) == EOF || std::fputc('\n', stream_) == EOF || std::fflush(stream_) != 0) {
    return false;
  }
  // Counted only after the flush succeeded, newline included: a line of 80 characters adds 81.
  // After a failure the file may hold part of a line beyond this count.
  bytes_ += line.size() + 1;
  return true;
}

namespace {

// The first member name given twice in an object of `node`, searched
// depth first; nothing when there is none.
std::optional<std::string> repeated_name(const JsonNode& node) {
  if (node.is(JsonNode::Kind::object)) {
    // Sorting views brings equal names side by side without copying the strings. Of several
    // repeated names in one object, the first in sorted order is reported.
    std::vector<std::string_view> names(node.names.begin(), node.names.end());
    std::sort(names.begin(), names.end());
    if (const auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end()) {
      return std::string(*twice);
    }
  }
  for (const JsonNode& item : node.items) {
    if (auto name = repeated_name(item)) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<JsonNode> parse_run_record(std::string_view text, std::string& why) {
  std::optional<JsonNode> record = parse_json(text, why);
  if (!record) return std::nullopt;
  if (!record->is(JsonNode::Kind::object)) {
    why = "not a JSON object";
    return std::nullopt;
  }
  // Nested objects are searched too, but one name in two separate objects is no repeat: each entry
  // of "epochs" has its own "epoch".
  if (const auto name = repeated_name(*record)) {
    why = "the member \"" + *name + "\" is given twice";
    return std::nullopt;
  }
  return record;
}
