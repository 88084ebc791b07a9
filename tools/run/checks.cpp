/*
 * Compares what a training command asks for with what is on disk and reports the outcome as text.
 * For the checks made before a run, an empty string means that nothing stands in the way; for
 * `finished_run` it means that no matching finished run was recognised. The functions share no
 * state, and `lock_outputs` alone leaves something behind, in the caller's array. A file that
 * cannot be examined mostly gives an empty string, except in `metrics_problem`, because a resume
 * depends on the bytes already written there.
 */
#include "run/checks.h"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "data/dataset.h"
#include "formats/json_read.h"
#include "io/files.h"
#include "model/model_file.h"
#include "run/column_names.h"

namespace {

// One file of a run record: {"path", "bytes", "sha256"}, or null.
bool same_identity(const JsonNode* recorded, const std::optional<FileIdentity>& now) {
  if (recorded == nullptr) return false;
  // No file now matches a recorded null, so two runs without validation data agree; a record that
  // names a file does not match.
  if (!now) return recorded->is(JsonNode::Kind::null);
  const JsonNode* bytes = recorded->member("bytes");
  const JsonNode* sha256 = recorded->member("sha256");
  // The size is compared as the digits of the JSON number, so it does not pass through a double.
  return bytes != nullptr && sha256 != nullptr && bytes->text == std::to_string(now->bytes) &&
         sha256->text == now->sha256;
}

// The options objects agree but for what does not change the result.
bool same_options(const JsonNode* recorded, const JsonNode& now) {
  if (recorded == nullptr || !recorded->is(JsonNode::Kind::object)) return false;
  // The walk follows the current options: one that the record lacks is a difference, while a name
  // found in the record alone is not.
  for (std::size_t n = 0; n < now.names.size(); ++n) {
    const std::string& name = now.names[n];
    if (name == "threads" || name == "resume" || name == "checkpoint_every") continue;
    const JsonNode* value = recorded->member(name);
    // The kind counts as well as the text, so the string "5" does not pass for the number 5.
    if (value == nullptr || value->kind != now.items[n].kind || value->text != now.items[n].text) return false;
  }
  return true;
}

}  // namespace

std::string lock_outputs(const TrainCommand& command, RunLocks& locks) {
  // The order is that of RunLocks. Metrics sent to "-" become an empty name, which the loop skips,
  // as it does an unset option, leaving that lock untaken.
  const std::string outputs[] = {command.output, command.keep_best,
                                 command.metrics == "-" ? std::string() : command.metrics};
  for (std::size_t n = 0; n < locks.size(); ++n) {
    if (outputs[n].empty()) continue;
    if (!lock_output(command.input.c_str(), outputs[n].c_str(), locks[n])) {
      return "another run is writing '" + outputs[n] + "' (it holds '" + locks[n].path + "')";
    }
  }
  return "";
}

std::string data_file_problem(const std::string& what, const std::string& path) {
  struct stat status;
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) return "";
  if (S_ISFIFO(status.st_mode)) return "cannot open " + what + " '" + path + "': " + PIPE_REASON;
  return "cannot open " + what + " '" + path +
         "': it is not a regular file, and every pass reads the file from its start";
}

std::string validation_problem(const TrainCommand& command, std::uint64_t validation_records) {
  if (validation_records != 0 || !command.validation) return "";
  // When both options are given, --keep-best is the one named; with neither, an empty validation
  // set is no obstacle.
  const char* option = !command.keep_best.empty() ? "--keep-best" : command.patience ? "--patience" : nullptr;
  if (option == nullptr) return "";
  const std::string where = command.validation_data.empty()
                                ? "fold " + std::to_string(command.fold) + " of " + std::to_string(command.folds) +
                                      " of '" + command.input + "' holds no valid record"
                                : "'" + command.validation_data + "' holds no valid record";
  return std::string(option) + " needs a validation, and " + where;
}

std::string validation_columns_problem(const TrainCommand& command) {
  if (command.validation_data.empty()) return "";
  const std::optional<ColumnNames> training = read_column_names("train", command.input);
  const std::optional<ColumnNames> validation = read_column_names("train", command.validation_data);
  if (!training || !validation) return "";
  // Both lists hold INPUT_SIZE names, so one index serves both. The first difference ends the
  // search, and the label's name is not compared.
  for (std::size_t f = 0; f < training->features.size(); ++f) {
    if (training->features[f] == validation->features[f]) continue;
    return "the columns of '" + command.validation_data + "' are not those of the training data: column " +
           std::to_string(f + 1) + " is '" + validation->features[f] + "' in " +
           column_names_path(command.validation_data) + " but '" + training->features[f] + "' in " +
           column_names_path(command.input);
  }
  return "";
}

std::string metrics_problem(const TrainCommand& command, const std::optional<std::uint64_t>& bytes) {
  if (!bytes || command.metrics.empty() || command.metrics == "-") return "";
  const std::string& path = command.metrics;
  const std::string advice = "; restore it, or remove the state file to resume from the model alone";
  struct stat status;
  // lstat does not follow a symbolic link, so a link in the file's place is refused below as not
  // regular.
  if (::lstat(path.c_str(), &status) != 0) {
    return "the metrics file '" + path + "' is gone since the run was stopped" + advice;
  }
  if (!S_ISREG(status.st_mode)) return "the metrics file '" + path + "' is not a regular file" + advice;
  std::string whole;
  if (!read_whole_file(path, whole)) return "the metrics file '" + path + "' cannot be read" + advice;
  const std::string* text = &whole;
  const std::size_t first_line = text->find('\n');
  // A longer file is accepted. This test comes before the next one, which indexes the text at
  // `*bytes - 1`.
  if (text->size() < *bytes) {
    return "the metrics file '" + path + "' holds " + std::to_string(text->size()) + " bytes, fewer than the " +
           std::to_string(*bytes) + " the interrupted run had written" + advice;
  }
  // The kept part must hold the whole first line and end with a new line. For "ab\ncd\n", where
  // `first_line` is 2, lengths 3 and 6 pass, 2 cuts the first line and 5 ends on 'd'. Zero is
  // tested first, so the index cannot wrap.
  if (*bytes == 0 || first_line == std::string::npos || *bytes <= first_line || (*text)[*bytes - 1] != '\n') {
    return "the metrics file '" + path + "' has no line ending at byte " + std::to_string(*bytes) +
           " after its first, where the interrupted run had got" + advice;
  }
  return "";
}

std::string finished_run(const TrainCommand& command, const RunRecord& now) {
  std::string text;
  if (!read_whole_file(run_record_path(command.output), text)) return "";
  std::string error;
  const std::optional<JsonNode> record = parse_run_record(text, error);
  if (!record) return "";
  const JsonNode* status = record->member("status");
  if (status == nullptr || (status->text != "completed" && status->text != "early_stop")) return "";
  const std::optional<JsonNode> options = parse_json(options_json(command), error);
  if (!options || !same_options(record->member("options"), *options)) return "";
  if (!same_identity(record->member("input"), now.input) ||
      !same_identity(record->member("validation_data"), now.validation_data)) {
    return "";
  }
  struct stat model;
  // The model is recognised by its exact size; its contents are not read.
  if (::stat(command.output.c_str(), &model) != 0 || !S_ISREG(model.st_mode) ||
      static_cast<std::uint64_t>(model.st_size) != MODEL_FILE_BYTES) {
    return "";
  }
  return status->text == "completed" ? "completed" : "stopped early";
}
