/*
 * Works out which runs of a halved sweep still have a part to train and submits them as one Slurm
 * array. submit_parts takes the lock, reads the rung decisions and the record of past submissions,
 * drops the parts already recorded, calls sbatch and writes the record back with the new ones.
 * record_parts adds parts to the same record, under the same lock, for a job that already exists.
 * Holding the lock from the read to the write keeps two tasks that end together from submitting
 * the same part.
 */
#include "sweep/continuations.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/file_handle.h"
#include "formats/json.h"
#include "formats/json_read.h"
#include "io/files.h"
#include "sweep/sbatch.h"
#include "sweep/status.h"

namespace {

std::string slurm_folder(const std::string& folder) { return (std::filesystem::path(folder) / "slurm").string(); }
std::string submitted_path(const std::string& folder) { return slurm_folder(folder) + "/submitted.jsonl"; }
std::string script_path(const std::string& folder) { return (std::filesystem::path(folder) / "sweep.sbatch").string(); }

// A part handed to a job. A run can have several entries, one for each `to` it was submitted with.
struct Recorded {
  RunPart part;
  std::string job;
};

// A missing file is an empty record. One malformed line refuses the whole file, since skipping it
// would make a submitted part look new.
std::optional<std::vector<Recorded>> read_recorded(const std::string& folder, std::string& error) {
  std::vector<Recorded> recorded;
  std::string text;
  const std::string path = submitted_path(folder);
  std::error_code unused;
  if (!std::filesystem::exists(path, unused)) return recorded;
  if (!read_whole_file(path, text)) {
    error = "cannot read '" + path + "': " + std::strerror(errno);
    return std::nullopt;
  }
  std::size_t line = 0;
  for (std::size_t from = 0; from < text.size();) {
    // A last line without a newline gives npos, cut here to the text's size; `from` then passes
    // the end and the loop stops.
    const std::size_t end = std::min(text.find('\n', from), text.size());
    ++line;
    std::string why;
    const auto node = parse_json(std::string_view(text).substr(from, end - from), why);
    const auto run = node ? json_number(*node, "run") : std::nullopt;
    const JsonNode* to = node ? node->member("to") : nullptr;
    const auto job = node ? json_string(*node, "job") : std::nullopt;
    // "to" must be present even when null: null means the run's end, while a missing member is an
    // error.
    const bool to_ok = to != nullptr && (to->is(JsonNode::Kind::null) || json_number(*node, "to").has_value());
    if (!run || *run < 0 || !to_ok || !job) {
      error = path + ":" + std::to_string(line) + ": not a line this tool wrote (" +
              (why.empty() ? "it needs \"run\", \"to\" and \"job\"" : why) + ")";
      return std::nullopt;
    }
    Recorded entry;
    entry.part.run = static_cast<std::size_t>(*run);
    if (!to->is(JsonNode::Kind::null)) entry.part.to = static_cast<std::int32_t>(*json_number(*node, "to"));
    entry.job = *job;
    recorded.push_back(entry);
    from = end + 1;
  }
  return recorded;
}

bool write_recorded(const std::string& folder, const std::vector<Recorded>& recorded, std::string& error) {
  std::string text;
  for (const Recorded& entry : recorded) {
    JsonWriter json;
    json.begin_object().field("run", static_cast<std::uint64_t>(entry.part.run));
    entry.part.to ? json.field("to", static_cast<std::int64_t>(*entry.part.to)) : json.null_field("to");
    json.field("job", std::string_view(entry.job)).end_object();
    text += json.text() + "\n";
  }
  AtomicFile file;
  const std::string path = submitted_path(folder);
  // A fixed temporary name is enough because both callers hold the submission lock.
  if (file.open(path, TemporaryName::fixed) != AtomicOpenOutcome::opened ||
      std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size() || !file.commit()) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

// DIR/slurm/submit.lock, held while the record is read, added to and written.
FileHandle lock_submissions(const std::string& folder, std::string& error) {
  // A failure here is not looked at, since the fopen below then fails and is reported.
  std::error_code unused;
  std::filesystem::create_directories(slurm_folder(folder), unused);
  const std::string path = slurm_folder(folder) + "/submit.lock";
  // Append mode creates the file if needed, and "e" closes it on exec, so a child process cannot
  // inherit the lock and hold it after this one is finished.
  FileHandle lock(std::fopen(path.c_str(), "ae"));
  // Blocks until another holder lets go. The lock lasts as long as the returned handle stays open,
  // so callers keep it in a local to the end of their work.
  if (!lock || ::flock(::fileno(lock.get()), LOCK_EX) != 0) {
    error = "cannot lock '" + path + "': " + std::strerror(errno);
    return nullptr;
  }
  return lock;
}

// The %M of the script's "#SBATCH --array=...%M" line, 0 when it has none.
std::uint64_t script_max_parallel(const std::string& folder) {
  std::string text;
  if (!read_whole_file(script_path(folder), text)) return 0;
  const std::size_t at = text.find("#SBATCH --array=");
  if (at == std::string::npos) return 0;
  // Without a closing newline the length is huge, and substr cuts it to what is there. "#SBATCH
  // --array=0-7%4" gives 4.
  const std::string line = text.substr(at, text.find('\n', at) - at);
  const std::size_t percent = line.find('%');
  return percent == std::string::npos ? 0 : std::strtoull(line.c_str() + percent + 1, nullptr, 10);
}

}  // namespace

// The decisions are asked first, so a pruned run's status is never read. With a stop after epoch
// 4, a run whose last epoch is 3 has work and one at 4 has none; with no stop, any run not
// finished has work. `stop_after` is set even when the answer is false.
bool run_has_work(const Plan& plan, const HalvingRule& rule, const std::vector<RungDecision>& decisions,
                  const PlannedRun& run, std::optional<std::int32_t>& stop_after) {
  bool pruned = false;
  stop_after = next_rung(rule, decisions, run.config, pruned);
  if (pruned) return false;
  const RunStatus status = read_run_status(plan, run);
  if (status.state == RunState::finished) return false;
  return !stop_after || status.epochs.empty() || status.epochs.back().epoch < static_cast<std::uint64_t>(*stop_after);
}

std::vector<RunPart> parts_to_train(const Plan& plan, const HalvingRule& rule,
                                    const std::vector<RungDecision>& decisions) {
  std::vector<RunPart> parts;
  for (std::size_t n = 0; n < plan.runs.size(); ++n) {
    std::optional<std::int32_t> to;
    if (run_has_work(plan, rule, decisions, plan.runs[n], to)) parts.push_back({n, to});
  }
  return parts;
}

// Parts of runs 0, 3 and 5 with a limit of 2 give "0,3,5%2". The epochs are not in the value, only
// the run indices.
std::string array_value(const std::vector<RunPart>& parts, std::uint64_t max_parallel) {
  std::string value;
  for (const RunPart& part : parts) {
    if (!value.empty()) value += ',';
    value += std::to_string(part.run);
  }
  if (max_parallel > 0) value.append("%").append(std::to_string(max_parallel));
  return value;
}

// Parts are appended as given, without a search for ones already recorded.
bool record_parts(const std::string& folder, const std::vector<RunPart>& parts, const std::string& job,
                  std::string& error) {
  const FileHandle lock = lock_submissions(folder, error);
  if (!lock) return false;
  auto recorded = read_recorded(folder, error);
  if (!recorded) return false;
  for (const RunPart& part : parts) recorded->push_back({part, job});
  return write_recorded(folder, *recorded, error);
}

std::optional<Submission> submit_parts(const Plan& plan, const HalvingRule& rule, const std::string& sbatch,
                                       std::string& error) {
  // Taken before anything is read, so the decisions and the record are both at least as new as the
  // last holder's work.
  const FileHandle lock = lock_submissions(plan.folder, error);
  if (!lock) return std::nullopt;
  // One entry per run, so a configuration with several runs is repeated; read_decisions only
  // searches the list.
  std::vector<std::uint64_t> configs;
  for (const PlannedRun& run : plan.runs) configs.push_back(run.config);
  const auto decisions = read_decisions(plan.folder, rule, configs, error);
  if (!decisions) return std::nullopt;
  auto recorded = read_recorded(plan.folder, error);
  if (!recorded) return std::nullopt;
  Submission submission;
  for (const RunPart& part : parts_to_train(plan, rule, *decisions)) {
    // Both the run and its `to` must match: run 3 recorded up to epoch 2 is still submitted for
    // epoch 4, or for its end.
    if (std::ranges::none_of(*recorded, [&part](const Recorded& entry) { return entry.part == part; })) {
      submission.parts.push_back(part);
    }
  }
  // Success with an empty job: sbatch is not called and the record is left as it was.
  if (submission.parts.empty()) return submission;
  const std::string array = "--array=" + array_value(submission.parts, script_max_parallel(plan.folder));
  const auto job = submit_script(sbatch, {array}, script_path(plan.folder), error);
  if (!job) return std::nullopt;
  submission.job = *job;
  for (const RunPart& part : submission.parts) recorded->push_back({part, *job});
  if (!write_recorded(plan.folder, *recorded, error)) return std::nullopt;
  return submission;
}
