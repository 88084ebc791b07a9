// inspect: describes a training-data file or a model file, told apart by the
// magic number at the start of the file.
//
// A training-data file is streamed through the core's record stream with the
// trainer's sample limit and split, so its counts are the ones a run prints;
// memory stays at one record and a few 302-element arrays. A model file is
// loaded through the core's loader and summarised per parameter view.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "commands.h"
#include "commands/args.h"
#include "commands/options.h"
#include "data/dataset.h"
#include "formats/json.h"
#include "formats/tensor_stats.h"
#include "io/failure.h"
#include "io/input_files.h"
#include "io/output.h"
#include "model/model_file.h"
#include "run/column_names.h"
#include "run/history.h"
#include "run/label_base.h"
#include "run/label_runs.h"
#include "run/options.h"
#include "train/optimizer_file.h"

namespace {

constexpr std::string_view COMMAND = "inspect";

// Passed to parse_command as a callback, so the text is printed from there and not by run_inspect
// itself.
void print_help() {
  std::printf(
      "Usage: morvane-tool inspect FILE [options]\n"
      "\n"
      "Describes a training-data file or a model file, recognised by its header.\n"
      "Data: header fields, whole records and trailing bytes, valid and invalid\n"
      "labels, records per class, the trainer's training and validation counts,\n"
      "NaN and infinite features, and per-feature minimum, maximum and mean (over\n"
      "the valid records read, finite values only), named as FILE.names names them\n"
      "(from-csv keeps the CSV's column names there), else f1 to f302.\n"
      "Model: header fields and, per view (w1 b1 w2 b2 w3 b3), minimum, maximum,\n"
      "mean, standard deviation and NaN/inf counts; with the run record that\n"
      "train wrote beside it (MODEL.json), the optimizer, batch size, schedule\n"
      "and each epoch's learning rate.\n"
      "Optimizer's state (M.optimizer, of a mini-batch run under way): the\n"
      "optimizer, its steps and the same per-view figures of each of its slots.\n"
      "\n"
      "Options:\n"
      "  --max-samples N   read at most N records, as the trainer does (0 = all)\n"
      "  --no-validation   no validation split, as the trainer's option\n"
      "  --features        data: print the table of all 302 features\n"
      "  --json            machine-readable output\n"
      "  --label-base 0|1  data: the number of the first class as shown (default: as\n"
      "                    recorded beside the data by from-csv, else 1)\n"
      "  -h, --help        this text\n");
}

// What the command line asked for, filled in by run_inspect and only read by the functions that
// describe a file.
struct InspectSettings {
  // Borrowed from the argument strings, which outlive the command; nothing here frees it.
  const char* path = nullptr;
  // 0 stands for no limit, so tests of this field have to treat 0 apart from a real count.
  std::uint64_t sample_limit = 0;
  // 0 turns the split off; --no-validation sets it so, and the text report tests for it.
  std::uint64_t validation_interval = VALIDATION_INTERVAL;
  bool features = false;
  bool json = false;
  int label_base = 1;  // the number of the first class as shown
};

// The error_code overload keeps a file-system error from being thrown; a size that cannot be read
// comes back as 0.
std::uint64_t file_bytes(const char* path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : static_cast<std::uint64_t>(size);
}

// Copies the four bytes in memory order. The header is read raw from the file, so the letters come
// out in the order in which they stand there.
std::string magic_text(std::uint32_t magic) {
  std::string text(4, ' ');
  std::memcpy(text.data(), &magic, 4);
  for (char& c : text) {
    // Keeps printable ASCII only. A byte of 0x80 or above is caught whether char is signed (it is
    // negative, so below 0x20) or unsigned (it is above 0x7e).
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return text;
}

// ---- training-data files ----

struct FeatureStats {
  // Per-feature running figures. Each value read adds to exactly one of finite, nan and inf, so
  // for a feature the three add up to the number of valid records read.
  double sum[INPUT_SIZE] = {};
  float min[INPUT_SIZE];
  float max[INPUT_SIZE];
  std::uint64_t finite[INPUT_SIZE] = {};
  std::uint64_t nan[INPUT_SIZE] = {};
  std::uint64_t inf[INPUT_SIZE] = {};
  // The extremes start at the opposite infinities so that the first finite value replaces both. A
  // feature without a finite value keeps them, which is why readers must look at finite[f] before
  // they use min[f] or max[f].
  FeatureStats() {
    for (int f = 0; f < INPUT_SIZE; ++f) {
      min[f] = std::numeric_limits<float>::infinity();
      max[f] = -std::numeric_limits<float>::infinity();
    }
  }
  // NaN marks a feature without finite values and avoids a division by zero. The finite values 3
  // and 5 give sum 8, finite 2 and mean 4.
  double mean(int f) const { return finite[f] == 0 ? std::nan("") : sum[f] / static_cast<double>(finite[f]); }
};

// Filled in stages by inspect_data: the header first, then the sizes and records_read worked out
// from the file's length, and last the census, label runs and feature figures from summarise_data.
// The two printers only read it.
struct DataSummary {
  DatasetHeader header;
  std::uint64_t bytes = 0;
  std::uint64_t whole_records = 0;
  std::uint64_t trailing_bytes = 0;
  // Valid and invalid records together; the invalid count is this less census.valid_samples and is
  // not stored.
  std::uint64_t records_read = 0;
  DatasetCensus census{};
  std::uint64_t records_with_nonfinite = 0;
  LabelRuns label_runs;  // over the valid records read, in file order
  FeatureStats stats;
};

// Makes one pass over the file and adds to the summary, which must therefore start out empty. The
// callback sees valid records only, so a record with an invalid label adds nothing to the class
// counts, label runs or feature figures.
void summarise_data(std::FILE* file, const InspectSettings& settings, DataSummary& summary) {
  SampleRecord record;
  for_each_valid_record(file, settings.sample_limit, record, [&](std::uint64_t index, const SampleRecord& valid) {
    // The index comes from the record stream and is passed on unchanged together with the
    // interval; the split is decided in add_to_census, not here.
    add_to_census(summary.census, index, valid.label, settings.validation_interval);
    add_label(summary.label_runs, valid.label);
    bool nonfinite = false;
    FeatureStats& stats = summary.stats;
    for (int f = 0; f < INPUT_SIZE; ++f) {
      const float value = valid.features[f];
      // NaN and infinity are taken out before the sums, since a single one would spoil the
      // feature's sum and with it the mean.
      if (std::isnan(value)) {
        ++stats.nan[f];
        nonfinite = true;
      } else if (std::isinf(value)) {
        ++stats.inf[f];
        nonfinite = true;
      } else {
        ++stats.finite[f];
        // Summed in double, because a float sum over many records would lose the small values once
        // it had grown large.
        stats.sum[f] += static_cast<double>(value);
        // Two separate tests, not an else: the first finite value has to become both the minimum
        // and the maximum.
        if (value < stats.min[f]) stats.min[f] = value;
        if (value > stats.max[f]) stats.max[f] = value;
      }
    }
    // Counted once a record, however many of its features are affected: a record with three NaN
    // features adds 3 to the NaN counts and 1 here.
    if (nonfinite) ++summary.records_with_nonfinite;
  });
}

// Takes the array by reference with its size in the type, so the range loop works and an array of
// another length does not compile.
std::uint64_t total(const std::uint64_t (&counts)[INPUT_SIZE]) {
  std::uint64_t sum = 0;
  for (std::uint64_t count : counts) sum += count;
  return sum;
}

// Prints the report for a reader. Without kept names the default ones are used, so each feature
// has a name to print either way.
void print_data_text(const InspectSettings& settings, const DataSummary& s, const std::optional<ColumnNames>& kept) {
  const ColumnNames names = kept.value_or(default_column_names());
  // The pointer leads into the local copy of the names, which lives until the function returns.
  const auto name = [&](int f) { return names.features[f].c_str(); };
  const DatasetHeader& h = s.header;
  std::printf("Training-data file: %s\n", settings.path);
  std::printf("Header: magic %s, version %u, features %u, classes %u, record bytes %u, reserved %u %u %u\n",
              magic_text(h.magic).c_str(), h.version, h.feature_count, h.class_count, h.record_bytes, h.reserved[0],
              h.reserved[1], h.reserved[2]);
  std::printf("Size: %llu bytes = 32-byte header + %llu whole records + %llu trailing bytes\n",
              static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.whole_records),
              static_cast<unsigned long long>(s.trailing_bytes));
  std::printf("Records read: %llu", static_cast<unsigned long long>(s.records_read));
  if (settings.sample_limit != 0)
    std::printf(" (--max-samples %llu)", static_cast<unsigned long long>(settings.sample_limit));
  std::printf("\nLabels: %llu valid, %llu invalid\n", static_cast<unsigned long long>(s.census.valid_samples),
              static_cast<unsigned long long>(s.records_read - s.census.valid_samples));
  std::printf("Per class:");
  for (int k = 0; k < CLASS_COUNT; ++k) {
    // A file without valid records shows 0.0% for each class instead of dividing by zero. With 200
    // valid records, a class of 50 shows 25.0%.
    const double share = s.census.valid_samples == 0 ? 0.0
                                                     : 100.0 * static_cast<double>(s.census.class_samples[k]) /
                                                           static_cast<double>(s.census.valid_samples);
    // Classes are counted from 0 inside and shifted only for display: index 0 is shown as 1 with
    // label base 1 and as 0 with label base 0.
    std::printf("  %d: %llu (%.1f%%)", k + settings.label_base,
                static_cast<unsigned long long>(s.census.class_samples[k]), share);
  }
  std::printf("\n");
  if (settings.validation_interval == 0) {
    std::printf("Split (no validation): training %llu, validation 0\n",
                static_cast<unsigned long long>(s.census.training_samples));
  } else {
    std::printf("Split (every %lluth record held out): training %llu, validation %llu\n",
                static_cast<unsigned long long>(settings.validation_interval),
                static_cast<unsigned long long>(s.census.training_samples),
                static_cast<unsigned long long>(s.census.validation_samples));
  }
  std::printf("Non-finite features: %llu NaN, %llu infinite, in %llu records\n",
              static_cast<unsigned long long>(total(s.stats.nan)), static_cast<unsigned long long>(total(s.stats.inf)),
              static_cast<unsigned long long>(s.records_with_nonfinite));

  // The compact summary: the extremes over all features and the spread of their means.
  int low = -1, high = -1, low_mean = -1, high_mean = -1, constant = 0;
  // The indices start at -1, meaning no feature chosen yet. The comparisons are strict, so on a
  // tie the lowest-numbered feature is the one named.
  for (int f = 0; f < INPUT_SIZE; ++f) {
    // Skipping these features keeps their starting infinities and NaN means out of the comparisons
    // below.
    if (s.stats.finite[f] == 0) continue;
    if (low < 0 || s.stats.min[f] < s.stats.min[low]) low = f;
    if (high < 0 || s.stats.max[f] > s.stats.max[high]) high = f;
    if (low_mean < 0 || s.stats.mean(f) < s.stats.mean(low_mean)) low_mean = f;
    if (high_mean < 0 || s.stats.mean(f) > s.stats.mean(high_mean)) high_mean = f;
    // Only finite values are compared, so a feature that holds one value besides NaNs counts as
    // constant, and so does one with a single finite value.
    if (s.stats.min[f] == s.stats.max[f]) ++constant;
  }
  // The four indices are set together at the first feature with a finite value, so testing one of
  // them is enough.
  if (low < 0) {
    std::printf("Features: no finite values\n");
  } else {
    std::printf("Features: min %.6g (%s), max %.6g (%s), means from %.6g (%s) to %.6g (%s), %d constant\n",
                static_cast<double>(s.stats.min[low]), name(low), static_cast<double>(s.stats.max[high]), name(high),
                s.stats.mean(low_mean), name(low_mean), s.stats.mean(high_mean), name(high_mean), constant);
  }
  if (kept) {
    std::printf("Column names: from %s (label: %s)\n", column_names_path(settings.path).c_str(), names.label.c_str());
  }
  if (settings.features) {
    // 7 is the length of the heading "feature". The column grows to the longest name and gets one
    // more space: a longest name of 12 characters gives a column of 13.
    int width = 7;
    for (const std::string& feature : names.features) width = std::max(width, static_cast<int>(feature.size()));
    std::printf("%-*s %14s %14s %14s %8s %8s\n", width + 1, "feature", "min", "max", "mean", "nan", "inf");
    for (int f = 0; f < INPUT_SIZE; ++f) {
      // Without finite values the stored extremes are still the starting infinities, so NaN is
      // printed in their place, as mean() does for itself.
      const bool any = s.stats.finite[f] != 0;
      std::printf("%-*s %14.6g %14.6g %14.6g %8llu %8llu\n", width + 1, name(f),
                  any ? static_cast<double>(s.stats.min[f]) : std::nan(""),
                  any ? static_cast<double>(s.stats.max[f]) : std::nan(""), s.stats.mean(f),
                  static_cast<unsigned long long>(s.stats.nan[f]), static_cast<unsigned long long>(s.stats.inf[f]));
    }
  }
}

// Writes one array of counts under the given name; size must not exceed the length of the array
// behind counts, which a bare pointer cannot tell.
void json_counts(JsonWriter& json, std::string_view name, const std::uint64_t* counts, int size) {
  json.key(name).begin_array(true);
  for (int n = 0; n < size; ++n) json.value(counts[n]);
  json.end_array();
}

// Carries the figures of the text report, adds the label-order ones, and includes the per-feature
// arrays whether or not --features was given.
void print_data_json(const InspectSettings& settings, const DataSummary& s, const std::optional<ColumnNames>& kept) {
  JsonWriter json(stdout);
  const DatasetHeader& h = s.header;
  json.begin_object().field("kind", "data").field("path", settings.path);
  json.key("header").begin_object();
  json.field("magic", magic_text(h.magic)).field("version", h.version).field("feature_count", h.feature_count);
  json.field("class_count", h.class_count).field("record_bytes", h.record_bytes);
  json.key("reserved").begin_array(true).value(h.reserved[0]).value(h.reserved[1]).value(h.reserved[2]).end_array();
  json.end_object();
  json.field("file_bytes", s.bytes).field("whole_records", s.whole_records).field("trailing_bytes", s.trailing_bytes);
  // Both are written as stored, so a 0 in the output means no limit and no validation split
  // respectively.
  json.field("sample_limit", settings.sample_limit).field("validation_interval", settings.validation_interval);
  json.field("records_read", s.records_read).field("valid", s.census.valid_samples);
  json.field("invalid", s.records_read - s.census.valid_samples);
  // class_counts below is always in index order; this number tells the reader what to call its
  // first entry.
  json.field("label_base", settings.label_base);
  json_counts(json, "class_counts", s.census.class_samples, CLASS_COUNT);
  json.field("training", s.census.training_samples).field("validation", s.census.validation_samples);
  json.field("nan_features", total(s.stats.nan)).field("inf_features", total(s.stats.inf));
  json.field("records_with_nonfinite", s.records_with_nonfinite);
  json.field("label_changes", s.label_runs.changes);
  json.field("label_changes_random_order", random_order_changes(s.label_runs));
  json.field("labels_in_long_runs", labels_in_long_runs(s.label_runs));
  json.key("features").begin_object();
  // Names appear only when they were kept beside the data, so their absence tells a reader that
  // the default names apply.
  if (kept) {
    json.key("names").begin_array(true);
    for (const std::string& feature : kept->features) json.value(feature);
    json.end_array().field("label_name", kept->label);
  }
  json.key("min").begin_array(true);
  // A feature without finite values gets null, since its minimum is still the starting infinity,
  // which JSON cannot express.
  for (int f = 0; f < INPUT_SIZE; ++f) s.stats.finite[f] ? json.value(s.stats.min[f]) : json.null();
  json.end_array().key("max").begin_array(true);
  for (int f = 0; f < INPUT_SIZE; ++f) s.stats.finite[f] ? json.value(s.stats.max[f]) : json.null();
  json.end_array().key("mean").begin_array(true);
  for (int f = 0; f < INPUT_SIZE; ++f) json.value(s.stats.mean(f));
  json.end_array();
  json_counts(json, "nan", s.stats.nan, INPUT_SIZE);
  json_counts(json, "inf", s.stats.inf, INPUT_SIZE);
  // Closes the "features" object and then the outermost one before the writer is finished.
  json.end_object().end_object().finish();
}

// Checks the header, works out the sizes, streams the records once and prints. The header comes
// first because the size arithmetic and the record layout rest on it.
int inspect_data(const InspectSettings& settings) {
  // Static storage keeps these arrays off the stack. The figures are added up and not reset, so
  // the function counts on being called once in a process.
  static DataSummary summary;  // about 10 KB of per-feature figures
  {
    // This handle serves the header alone and is closed at the end of the block, before the file
    // is opened again for the records.
    FileHandle file(std::fopen(settings.path, "rb"));
    if (!file || std::fread(&summary.header, sizeof summary.header, 1, file.get()) != 1) {
      return report_failure(COMMAND, "'%s' is cut short inside its 32-byte header", settings.path);
    }
  }
  const DatasetHeader& h = summary.header;
  // Tested before the dataset is opened so that the message can show the fields found beside those
  // expected. The expected sizes agree: 302 four-byte features take 1208 of the 1212 bytes, which
  // leaves 4 for the rest of the record.
  if (!is_valid_dataset_header(h)) {
    return report_failure(COMMAND,
                          "'%s' has a training-data header this trainer does not read: version %u, features %u, "
                          "classes %u, record bytes %u (expected 1, 302, 7, 1212)",
                          settings.path, h.version, h.feature_count, h.class_count, h.record_bytes);
  }
  OpenedDataset dataset;
  if (!open_dataset_reporting(COMMAND, settings.path, dataset)) return EXIT_FAILURE_RUNTIME;
  summary.bytes = file_bytes(settings.path);
  // What follows the header is split into whole records and a remainder. With a 32-byte header and
  // 1212-byte records, a file of 12252 bytes holds 10 whole records and 100 trailing bytes.
  summary.whole_records = (summary.bytes - sizeof(DatasetHeader)) / RECORD_BYTES;
  summary.trailing_bytes = (summary.bytes - sizeof(DatasetHeader)) % RECORD_BYTES;
  // The smaller of the limit and the whole records, with 0 as no limit: a limit of 500 on a file
  // of 200 records reads 200.
  summary.records_read = settings.sample_limit != 0 && settings.sample_limit < summary.whole_records
                             ? settings.sample_limit
                             : summary.whole_records;
  summarise_data(dataset.file.get(), settings, summary);
  const std::optional<ColumnNames> names = read_column_names(COMMAND, settings.path);
  if (settings.json) {
    print_data_json(settings, summary, names);
  } else {
    print_data_text(settings, summary, names);
  }
  // Output is completed before the warning, so a report that could not be written ends in a
  // failure code and not in EXIT_OK.
  if (!finish_standard_output(COMMAND)) return EXIT_FAILURE_RUNTIME;
  // The warning goes to standard error, which leaves --json output parseable, and it does not
  // change the exit code.
  if (labels_in_long_runs(summary.label_runs)) {
    std::fprintf(stderr, "morvane-tool inspect: warning: %s\n",
                 long_runs_warning(settings.path, summary.label_runs).c_str());
  }
  return EXIT_OK;
}

// ---- model files ----

// The six views (w1 b1 w2 b2 w3 b3) of PARAMETER_COUNT floats in file order.
std::array<ViewStats, 6> view_stats(const float* params) {
  // Each view's length is the next view's offset less its own, and the last one ends at
  // PARAMETER_COUNT, so the views join without gaps or overlap as long as the offsets rise in this
  // order.
  std::array<ViewStats, 6> views{{
      {"w1", W1_OFFSET, B1_OFFSET - W1_OFFSET},
      {"b1", B1_OFFSET, W2_OFFSET - B1_OFFSET},
      {"w2", W2_OFFSET, B2_OFFSET - W2_OFFSET},
      {"b2", B2_OFFSET, W3_OFFSET - B2_OFFSET},
      {"w3", W3_OFFSET, B3_OFFSET - W3_OFFSET},
      {"b3", B3_OFFSET, PARAMETER_COUNT - B3_OFFSET},
  }};
  // Taken by reference because summarise_view writes its figures into the element; a copy would
  // lose them.
  for (ViewStats& view : views) summarise_view(params, view);
  return views;
}

// Shared by the model report and the optimizer's slots, which are both brought into file order
// before they are summarised.
void print_view_table(const std::array<ViewStats, 6>& views) {
  std::printf("%-4s %9s %14s %14s %14s %14s %6s %6s\n", "view", "count", "min", "max", "mean", "std", "nan", "inf");
  for (const ViewStats& view : views) {
    std::printf("%-4s %9zu %14.6g %14.6g %14.6g %14.6g %6llu %6llu\n", view.name, view.count, view.min, view.max,
                view.mean, view.deviation(), static_cast<unsigned long long>(view.nan),
                static_cast<unsigned long long>(view.inf));
  }
}

// How the model was trained, from the run record morvane-tool train left
// beside it ("<model>.json"): the optimizer, batch and schedule, and the rate
// of each epoch. A damaged record is named on standard error and skipped.
void print_run_settings(const char* model_path) {
  const std::string record = run_record_path(model_path);
  std::error_code ignored;
  // A model without a run record is an ordinary case and prints nothing. The error_code overload
  // makes an unreadable path count as no record instead of throwing.
  if (!std::filesystem::is_regular_file(record, ignored)) return;
  RunHistory history;
  if (!read_run_history(COMMAND, record, history)) return;
  std::printf("Run record: %s\n", record.c_str());
  for (const auto& [label, text] : history.facts) {
    // The other facts in the record are passed over; these two come out in the order in which the
    // record holds them.
    if (label == "Training" || label == "Rate per epoch") std::printf("%s: %s\n", label.c_str(), text.c_str());
  }
}

// The same in --json: "training", the record's path, how each step learned
// (the learning options as the record holds them) and each epoch's rate;
// null without a record (or with a damaged one, named on standard error).
void json_run_settings(JsonWriter& json, const char* model_path) {
  // The key is written before anything is checked, so each way out below has to write exactly one
  // value after it, null or an object.
  json.key("training");
  const std::string record = run_record_path(model_path);
  std::error_code ignored;
  RunHistory history;
  // The order matters: the file is looked for first, so a missing record is not reported as an
  // unreadable one, and options is looked at only after a successful read.
  if (!std::filesystem::is_regular_file(record, ignored) || !read_run_history(COMMAND, record, history) ||
      !history.options) {
    json.null();
    return;
  }
  json.begin_object().field("run_record", record);
  for (const char* name :
       {"batch_size", "optimizer", "momentum", "beta1", "beta2", "epsilon", "weight_decay", "learning_rate", "schedule",
        "warmup_epochs", "final_rate", "decay_every", "decay_factor", "plateau_patience"}) {
    const JsonNode* value = history.options->last_member(name);
    // A setting the record lacks is written as null, so the same names appear in each "training"
    // object that is written.
    if (value == nullptr) {
      json.null_field(name);
    } else if (value->is(JsonNode::Kind::string)) {
      json.field(name, value->text);
    } else {
      // Values that are not strings go out as JSON text, so numbers need no conversion to a C++
      // type here.
      json.key(name).raw(json_text(*value));
    }
  }
  json.key("rates").begin_array();
  for (const EpochPoint& point : history.points) {
    json.begin_object().field("epoch", static_cast<std::int64_t>(point.epoch));
    // A NaN rate becomes null because JSON has no NaN.
    std::isnan(point.learning_rate) ? json.null_field("learning_rate")
                                    : json.field("learning_rate", point.learning_rate);
    json.end_object();
  }
  json.end_array().end_object();
}

// Loads the model through the core's loader, so a file it refuses ends here before any output,
// then copies the parameters out in order to summarise them.
int inspect_model(const InspectSettings& settings) {
  ModelOwner owner;
  if (!load_model_reporting(COMMAND, settings.path, owner)) return EXIT_FAILURE_RUNTIME;
  const ModelFileHeader header = make_model_file_header();  // an adopted file's header is this one

  std::vector<float> params(PARAMETER_COUNT);
  // view_stats cuts the array up by file offsets, so the parameters have to be laid out in file
  // order first.
  copy_parameters_out(owner.model, params);
  const std::array<ViewStats, 6> views = view_stats(params.data());
  const std::uint64_t bytes = file_bytes(settings.path);

  if (settings.json) {
    JsonWriter json(stdout);
    json.begin_object().field("kind", "model").field("path", settings.path);
    json.key("header").begin_object();
    json.field("magic", magic_text(header.magic)).field("version", header.version);
    json.field("input_size", header.input_size).field("hidden1_size", header.hidden1_size);
    json.field("hidden2_size", header.hidden2_size).field("class_count", header.class_count);
    json.field("parameter_count", header.parameter_count).end_object();
    json.field("file_bytes", bytes);
    json.key("views").begin_object();
    for (const ViewStats& view : views) {
      json.key(view.name).begin_object();
      json.field("offset", static_cast<std::uint64_t>(view.offset))
          .field("count", static_cast<std::uint64_t>(view.count));
      // The parameters are floats, so their extremes are written as floats; mean and deviation are
      // computed figures and go out unnarrowed.
      json.field("min", static_cast<float>(view.min))
          .field("max", static_cast<float>(view.max))
          .field("mean", view.mean)
          .field("std", view.deviation());
      json.field("nan", view.nan).field("inf", view.inf).end_object();
    }
    json.end_object();
    // Has to stay between the end of "views" and the end of the outermost object, since it adds a
    // member to the latter.
    json_run_settings(json, settings.path);
    json.end_object().finish();
    return finish_standard_output(COMMAND) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
  }
  std::printf("Model file: %s\n", settings.path);
  std::printf("Header: magic %s, version %u, topology %u -> %u -> %u -> %u, %u parameters\n",
              magic_text(header.magic).c_str(), header.version, header.input_size, header.hidden1_size,
              header.hidden2_size, header.class_count, header.parameter_count);
  // Extra bytes do not stop a model from loading, so they are pointed out here; a file of exactly
  // MODEL_FILE_BYTES gets no remark.
  std::printf("Size: %llu bytes%s\n", static_cast<unsigned long long>(bytes),
              bytes > MODEL_FILE_BYTES ? " (bytes after the parameters are ignored)" : "");
  print_view_table(views);
  print_run_settings(settings.path);
  return finish_standard_output(COMMAND) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
}

// ---- an optimizer's state (M.optimizer) ----

int inspect_optimizer(const InspectSettings& settings) {
  // Only a starting value: read_any_optimizer_state sets the kind from the file, and it is used
  // only after that read succeeds.
  OptimizerKind kind = OptimizerKind::sgd;
  OptimizerState state;
  if (!read_any_optimizer_state(settings.path, kind, state)) {
    return report_failure(COMMAND, "'%s' is not a whole optimizer's state file (damaged or cut short)", settings.path);
  }
  const int slots = optimizer_state_slots(kind);
  // The first slot's name depends on the kind of optimizer; the second name is used only when
  // there is a second slot. An optimizer with a third slot would need another name here and
  // another branch in the loop below.
  const char* slot_names[] = {
      kind == OptimizerKind::momentum || kind == OptimizerKind::nesterov ? "velocity" : "first moment",
      "second moment"};
  std::vector<float> values(PARAMETER_COUNT);
  std::printf("Optimizer's state: %s\n", settings.path);
  // 17 significant digits are enough to tell any two doubles apart, so the powers are shown
  // without loss.
  std::printf("Optimizer: %s, steps taken %llu, beta1^t %.17g, beta2^t %.17g\n", optimizer_name(kind),
              static_cast<unsigned long long>(state.steps), state.beta1_power, state.beta2_power);
  for (int slot = 0; slot < slots; ++slot) {
    // One buffer is reused for each slot. It is refilled in file order, which lets view_stats
    // apply the model's offsets to optimizer values.
    optimizer_slot_in_file_order(slot == 0 ? state.first.get() : state.second.get(), values.data());
    std::printf("%s:\n", slot_names[slot]);
    print_view_table(view_stats(values.data()));
  }
  return finish_standard_output(COMMAND) ? EXIT_OK : EXIT_FAILURE_RUNTIME;
}

}  // namespace

// Parses the options, reads the first four bytes of the file and hands over to the function for
// that kind of file. Usage errors in the options give EXIT_USAGE, while a file that cannot be
// described is reported as a failure.
int run_inspect(std::span<char* const> args) {
  // The flag says whether the option takes a value.
  static constexpr KnownOption KNOWN_OPTIONS[] = {{"--max-samples", true},
                                                  {"--no-validation", false},
                                                  {"--features", false},
                                                  {"--json", false},
                                                  {"--label-base", true}};
  ParsedArgs parsed;
  // A result here means the command is already finished, for instance after --help or a usage
  // error, and is the exit code to return.
  if (const auto done = parse_command(COMMAND, args, KNOWN_OPTIONS, 1, print_help, parsed)) return *done;
  if (parsed.positionals.empty()) return usage_error(COMMAND, "which file? (morvane-tool inspect FILE)");
  bool ok = true;
  InspectSettings settings;
  settings.path = parsed.positionals[0].data();  // an argument string, zero-terminated
  settings.sample_limit = count_option(COMMAND, parsed, "--max-samples", 0, ok);
  if (!ok) return EXIT_USAGE;
  // Kept for later, because the option can be judged only once the magic number has told what kind
  // of file this is.
  const bool base_given = parsed.value("--label-base").has_value();
  settings.validation_interval = parsed.has("--no-validation") ? 0 : VALIDATION_INTERVAL;
  settings.features = parsed.has("--features");
  settings.json = parsed.has("--json");

  std::uint32_t magic = 0;
  {
    // inspect reads the file more than once: a pipe or a device is refused
    // at once rather than waited on.
    bool not_regular = false;
    FileHandle file = open_regular_file(settings.path, not_regular);
    if (not_regular) return report_failure(COMMAND, "'%s' is not a regular file", settings.path);
    if (!file) return report_failure(COMMAND, "cannot open '%s': %s", settings.path, std::strerror(errno));
    // A file of fewer than four bytes has no magic number; the reset to 0 drops whatever a partial
    // read left in the variable.
    if (std::fread(&magic, sizeof magic, 1, file.get()) != 1) magic = 0;
  }
  if (magic == DATASET_MAGIC) {
    // Without the option the base comes from what is recorded beside the data, so this runs only
    // for a file known to be training data.
    settings.label_base = label_base_option(COMMAND, parsed, settings.path, ok);
    return ok ? inspect_data(settings) : EXIT_USAGE;
  }
  if (base_given) {
    label_base_option(COMMAND, parsed, settings.path, ok);  // checked; a model has no labels
    if (!ok) return EXIT_USAGE;
  }
  if (magic == MODEL_FILE_MAGIC) return inspect_model(settings);
  // The optimizer report exists only as text, so with --json such a file falls through to the
  // refusal below.
  if (magic == OPTIMIZER_FILE_MAGIC && !settings.json) return inspect_optimizer(settings);
  return report_failure(COMMAND,
                        "'%s' is neither a training-data file nor a model file (it starts with neither "
                        "DTVM nor DMV5)",
                        settings.path);
}
