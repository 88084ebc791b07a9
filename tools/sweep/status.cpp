/*
 * Works out where a run stands by combining two signs: whether its lock is held, and what its run
 * record says. The record decides when it shows a finished run; otherwise a held lock means
 * running, and only then do the record's status or the console log tell failed, stopped and
 * missing apart. Nothing is cached, so each call reads the files afresh.
 */
#include "sweep/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "formats/number_text.h"
#include "io/files.h"
#include "run/record.h"

namespace {

bool is_finished_status(const std::string& status) { return status == "completed" || status == "early_stop"; }

}  // namespace

const char* run_state_name(RunState state) {
  switch (state) {
    case RunState::missing:
      return "missing";
    case RunState::running:
      return "running";
    case RunState::stopped:
      return "stopped";
    case RunState::failed:
      return "failed";
    case RunState::finished:
      return "finished";
    case RunState::pruned:
      return "pruned";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new state lacks a name.
  return "?";
}

std::string last_log_line(const Plan& plan, const PlannedRun& run) {
  std::string text;
  if (!read_whole_file((std::filesystem::path(run_folder(plan, run)) / "train.log").string(), text)) return {};
  std::string last;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a final newline find gives npos, which min turns into the text's size; start then
    // passes the end and the loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    // The hint after a usage error says nothing about the run.
    if (!line.empty() && !line.starts_with("Try '")) last = line;
    start = end + 1;
  }
  return last;
}

std::string run_lock_path(const Plan& plan, const PlannedRun& run) {
  return (std::filesystem::path(run_folder(plan, run)) / "sweep.lock").string();
}

bool run_lock_held(const Plan& plan, const PlannedRun& run) {
  const int fd = ::open(run_lock_path(plan, run).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared request conflicts only with an exclusive lock, so two probes at once do not take each
  // other for a runner. LOCK_NB makes it return at once, and closing the descriptor drops a lock
  // the probe did get.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

RunStatus read_run_status(const Plan& plan, const PlannedRun& run) {
  RunStatus status;
  // Taken before the record is read: a run that finishes in between is then seen with its final
  // record, not as an old "running" record without a lock.
  const bool locked = run_lock_held(plan, run);
  std::string text;
  const std::string path = run_record_path(plan, run);
  if (!read_whole_file(path, text)) {
    if (locked) {
      status.state = RunState::running;
    } else if (const std::string last = last_log_line(plan, run); !last.empty()) {
      status.state = RunState::failed;
      status.reason = "stopped before writing its run record: " + last;
    } else {
      status.state = RunState::missing;
      status.reason = "no run record '" + path + "'";
    }
    return status;
  }
  std::string why;
  const auto record = parse_run_record(text, why);
  if (!record || !json_string(*record, "status")) {
    status.state = locked ? RunState::running : RunState::stopped;
    status.reason = "run record '" + path + "' is not usable" + (why.empty() ? "" : " (" + why + ")");
    return status;
  }
  status.status = *json_string(*record, "status");
  status.reason = json_string(*record, "reason").value_or("");
  if (const JsonNode* epochs = record->member("epochs"); epochs != nullptr && epochs->is(JsonNode::Kind::array)) {
    for (const JsonNode& epoch : epochs->items) {
      RecordedEpoch figures;
      const JsonNode* number = epoch.member("epoch");
      // An entry without a numeric epoch is skipped; one without a loss or accuracy is kept with
      // that figure empty.
      if (number == nullptr || !number->is(JsonNode::Kind::number)) continue;
      figures.epoch = to_count(number->text).value_or(0);
      figures.validation_loss = json_number(epoch, "validation_loss");
      figures.accuracy = json_number(epoch, "accuracy");
      status.epochs.push_back(figures);
    }
  }
  // Tested before the lock, so a completed run counts as finished even while its runner still
  // holds it.
  if (is_finished_status(status.status)) {
    status.state = RunState::finished;
  } else if (locked) {
    status.state = RunState::running;
  } else if (status.status == "failed") {
    status.state = RunState::failed;
  } else {
    status.state = RunState::stopped;
    if (status.reason.empty()) status.reason = "left '" + status.status + "' by a run that is no longer running";
  }
  return status;
}

// Does not look at the lock; a record that is absent or cannot be parsed counts as not finished.
bool run_finished(const Plan& plan, const PlannedRun& run) {
  std::string text;
  if (!read_whole_file(run_record_path(plan, run), text)) return false;
  std::string why;
  const auto record = parse_run_record(text, why);
  return record && is_finished_status(json_string(*record, "status").value_or(""));
}
