/*
 * Establishes which data a sweep was trained and validated on and which figure judges it, then
 * compares two sweeps on those points. The run records are tried first, in plan order, and the
 * first one that identifies its input settles both files. Only when none does are the files named
 * by the plan's first run identified from disk, so a sweep with a usable record can be compared
 * after its data has moved.
 */
#include "sweep/sweep_data.h"

#include <filesystem>

#include "formats/json_read.h"
#include "io/files.h"

namespace {

// Gives an identity only when both the hash and the size are there, as these two decide equality;
// a missing path becomes an empty string.
std::optional<FileIdentity> identity_in(const JsonNode& record, std::string_view name) {
  const JsonNode* file = record.member(name);
  if (file == nullptr || !file->is(JsonNode::Kind::object)) return std::nullopt;
  const auto sha256 = json_string(*file, "sha256");
  const auto bytes = json_number(*file, "bytes");
  // A negative size is refused before the cast, since converting a negative double to an unsigned
  // integer is undefined.
  if (!sha256 || !bytes || *bytes < 0) return std::nullopt;
  return FileIdentity{json_string(*file, "path").value_or(""), static_cast<std::uint64_t>(*bytes), *sha256};
}

// The plan names files relative to a run's folder, where train runs.
std::optional<FileIdentity> identity_of_file(const Plan& plan, const PlannedRun& run, const std::string& path,
                                             std::string& error) {
  const std::filesystem::path named(path);
  const std::string where =
      named.is_absolute() ? path : (std::filesystem::path(run_folder(plan, run)) / named).string();
  FileIdentity identity;
  if (!identify_file(where, identity)) {
    error = "cannot read '" + where + "', the data of sweep '" + plan.folder + "', and no run record names it";
    return std::nullopt;
  }
  return identity;
}

std::string file_text(const std::optional<FileIdentity>& file) {
  if (!file) return "the input's own validation records";
  return "'" + file->path + "' (" + std::to_string(file->bytes) + " bytes, SHA-256 " + file->sha256.substr(0, 12) +
         "...)";
}

// Two absent files are equal, as both sweeps then validate on their input's own records; one
// absent and one present differ.
bool same_bytes(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
  if (!a || !b) return !a && !b;
  return a->bytes == b->bytes && a->sha256 == b->sha256;
}

}  // namespace

std::optional<SweepData> sweep_data(const Plan& plan, const std::optional<HalvingRule>& halving, std::string& error) {
  if (plan.runs.empty()) {
    error = "the plan of sweep '" + plan.folder + "' has no run";
    return std::nullopt;
  }
  const PlannedRun& first = plan.runs.front();
  SweepData data;
  // A halving rule takes precedence over --monitor. Without one, an absent option or a value other
  // than "accuracy" gives "validation loss".
  data.monitor = halving                                                           ? halving_figure_name(*halving)
                 : run_argument(first, "--monitor").value_or("loss") == "accuracy" ? "accuracy"
                                                                                   : "validation loss";
  for (const PlannedRun& run : plan.runs) {
    std::string text, why;
    // A run with no readable or usable record is passed over without an error, since a later run
    // may still supply the identity.
    if (!read_whole_file(run_record_path(plan, run), text)) continue;
    const auto record = parse_run_record(text, why);
    if (!record) continue;
    const auto input = identity_in(*record, "input");
    if (!input) continue;
    data.input = *input;
    data.validation = identity_in(*record, "validation_data");
    return data;
  }
  const auto input = run_argument(first, "--input");
  if (!input) {
    error = "the plan of sweep '" + plan.folder + "' names no --input";
    return std::nullopt;
  }
  const auto read = identity_of_file(plan, first, *input, error);
  if (!read) return std::nullopt;
  data.input = *read;
  if (const auto validation = run_argument(first, "--validation-data")) {
    data.validation = identity_of_file(plan, first, *validation, error);
    // A validation file that is named but unreadable is an error; leaving it empty would claim the
    // input's own records were used.
    if (!data.validation) return std::nullopt;
  }
  return data;
}

std::optional<std::string> sweeps_differ(const SweepData& a, const SweepData& b) {
  // Only the first difference is reported, in the order input, validation data, figure.
  if (!same_bytes(a.input, b.input)) {
    return "trained on different data: " + file_text(a.input) + " and " + file_text(b.input);
  }
  if (!same_bytes(a.validation, b.validation)) {
    return "validated on different data: " + file_text(a.validation) + " and " + file_text(b.validation);
  }
  if (a.monitor != b.monitor) return "monitor different figures: " + a.monitor + " and " + b.monitor;
  return std::nullopt;
}
