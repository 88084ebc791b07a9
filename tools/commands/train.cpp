// train: the trainer's run on the same engine, with the figures and the files
// that help find the best model (validation loss, a kept best model, early
// stopping, folds, metrics), and a clean save and an exact resume when the
// job is stopped by a signal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/file_handle.h"
#include "base/output_lock.h"
#include "commands.h"
#include "commands/args.h"
#include "commands/train_options.h"
#include "io/failure.h"
#include "io/input_files.h"
#include "io/progress.h"
#include "model/model.h"
#include "model/model_file.h"
#include "run/checks.h"
#include "run/column_names.h"
#include "run/label_base.h"
#include "run/label_runs.h"
#include "run/record.h"
#include "run/state.h"
#include "train/optimizer_file.h"
#include "train/training_pass.h"
#include "train/training_run.h"

namespace {

constexpr std::string_view COMMAND = "train";

// The signals that stop a run cleanly (SIGHUP too: a closed terminal or
// session sends it to the whole process group). They are blocked while it trains and
// taken between steps, so a step is never cut in half and no handler runs
// in the middle of a write.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (const int signal : STOP_SIGNALS) sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  // A stop signal still pending when the run has ended is taken here rather
  // than ending the process after its last save: the same signal sent again
  // (a scheduler and a runner may both send it), or one that came while the
  // last epoch was being saved, when the run had nothing left to stop.
  ~StopSignals() {
    const timespec now{0, 0};
    while (sigtimedwait(&set_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True once one of them has come; takes it.
  bool arrived() {
    if (taken_ != 0) return true;
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (const int signal : STOP_SIGNALS) {
      if (sigismember(&pending, signal) == 1) {
        const timespec now{0, 0};
        taken_ = sigtimedwait(&set_, nullptr, &now);
        if (taken_ <= 0) taken_ = signal;
        return true;
      }
    }
    return false;
  }
  const char* name() const {
    return taken_ == SIGINT ? "SIGINT" : taken_ == SIGUSR1 ? "SIGUSR1" : taken_ == SIGHUP ? "SIGHUP" : "SIGTERM";
  }

 private:
  static constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGUSR1, SIGHUP};
  sigset_t set_;
  sigset_t previous_;
  int taken_ = 0;
};

// The labels of the training records in the order an epoch in file order
// visits them (nothing when the file cannot be read: the run says why).
LabelRuns training_label_runs(const RunSetup& setup) {
  LabelRuns runs;
  const OpenedDataset dataset = open_dataset(setup.input_path);
  if (dataset.outcome != DatasetOpenOutcome::opened) return runs;
  SampleRecord record;
  for_each_valid_record(dataset.file.get(), setup.sample_limit, record,
                        [&](std::uint64_t index, const SampleRecord& sample) {
                          if (!is_held_out(index, setup.hold_out)) add_label(runs, sample.label);
                        });
  return runs;
}

const char* monitor_text(Monitor monitor) { return monitor == Monitor::loss ? "validation loss" : "accuracy"; }

// Everything one run of the command holds.
struct TrainRun {
  TrainCommand command;
  RunSetup setup;
  std::FILE* console = stdout;
  DatasetCensus census{};
  RunRecord record;
  ResumeState state;         // kept up to date, written at each save
  OptimizerState optimizer;  // the mini-batch step's, kept in M.optimizer at each save
  MetricsFile metrics;
  std::uint32_t start_ms = clock_milliseconds();
  double earlier_seconds = 0.0;                         // the wall time of the runs this one resumes
  std::uint32_t epoch_start_ms = clock_milliseconds();  // when this process began the epoch under way
  double earlier_epoch_seconds = 0.0;                   // the time spent in it before a resume
  std::optional<Progress> progress;
  std::int32_t progress_epoch = 0;
  RunPosition at_now;          // the last trained record's place
  bool stopped_after = false;  // stopped after the epoch --stop-after names

  double wall_seconds() const { return earlier_seconds + seconds_since(start_ms); }

  // `this` is argument 1 for the format check.
  [[gnu::format(printf, 2, 3)]] void say(const char* format, ...) {
    va_list values;
    va_start(values, format);
    std::vfprintf(console, format, values);
    va_end(values);
    std::fflush(console);
  }

  double epoch_seconds() const { return earlier_epoch_seconds + seconds_since(epoch_start_ms); }

  // Where the run stands with the model whose digest is `digest` and the
  // run going on at `at`.
  RunSnapshot snapshot(std::string digest, const RunPosition& at) const {
    RunSnapshot now;
    now.model_digest = std::move(digest);
    now.position = at;
    now.metrics_bytes = metrics.is_open() && command.metrics != "-" ? std::optional(metrics.bytes()) : std::nullopt;
    now.wall_seconds = wall_seconds();
    now.epoch_seconds = at.trained == 0 && !at.trained_whole ? 0.0 : epoch_seconds();
    now.best = record.best;
    now.epochs = record.epochs;
    return now;
  }

  bool write_state_file() {
    if (write_state(state_path(command.output), state)) return true;
    report_failure(COMMAND, "cannot write the state file '%s': %s", state_path(command.output).c_str(),
                   std::strerror(errno));
    return false;
  }

  // A save takes two steps on disk. Before the model is replaced, the state
  // names both the model standing and the one coming; after it, only the
  // new one. A crash at any instant leaves a model that one of them names.
  // A mini-batch run's optimizer state takes the same two steps: the state
  // that goes with the model coming waits in M.optimizer.pending until the
  // model and the state file name it, and then becomes M.optimizer; a resume
  // takes whichever of the two has made the steps of the model standing.
  bool before_model_commit(const TacticalModel& model, const RunPosition& at) {
    state.pending = snapshot(model_digest(model), at);
    return write_pending_optimizer() && write_state_file();
  }
  bool after_model_commit() {
    state.committed = std::move(*state.pending);
    state.pending.reset();
    record.wall_seconds = state.committed.wall_seconds;
    return write_state_file() && commit_optimizer() && write_record();
  }

  bool write_pending_optimizer() {
    if (!uses_batch_step(setup)) return true;
    const std::string path = pending_optimizer_path(command.output);
    if (write_optimizer_state(path, command.optimizer.kind, optimizer)) return true;
    report_failure(COMMAND, "cannot write the optimizer's state '%s': %s", path.c_str(), std::strerror(errno));
    return false;
  }

  bool commit_optimizer() {
    if (!uses_batch_step(setup)) return true;
    const std::string from = pending_optimizer_path(command.output), to = optimizer_state_path(command.output);
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    report_failure(COMMAND, "cannot replace the optimizer's state '%s': %s", to.c_str(), std::strerror(errno));
    return false;
  }

  bool write_record() {
    record.wall_seconds = wall_seconds();
    if (!write_run_record(run_record_path(command.output), record)) {
      report_failure(COMMAND, "cannot write the run record '%s': %s", run_record_path(command.output).c_str(),
                     std::strerror(errno));
      return false;
    }
    return true;
  }

  bool write_metrics(const std::string& line) {
    if (metrics.write(line)) {
      if (command.echo_metrics) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
      }
      return true;
    }
    report_failure(COMMAND, "cannot write the metrics file '%s': %s", command.metrics.c_str(), std::strerror(errno));
    return false;
  }

  void show_progress(const RunPosition& at) {
    if (command.progress == ProgressMode::quiet) return;
    if (at.epoch != progress_epoch) {
      progress.reset();
      progress.emplace("train: epoch " + std::to_string(at.epoch) + " of " + std::to_string(command.epochs),
                       command.progress, census.training_samples);
      progress_epoch = at.epoch;
    }
    progress->update(at.trained);
  }

  void end_progress() {
    if (progress) progress->finish(progress_epoch == 0 ? 0 : at_now.trained);
    progress.reset();
    progress_epoch = 0;
  }

  // Before an epoch's save: its figures, the best model with its record,
  // the metrics line, and the state that names the model to come.
  bool epoch_committing(const TacticalModel& model, const EpochFigures& figures, const RunPosition& next) {
    end_progress();
    EpochEntry entry{figures, std::nullopt};
    entry.figures.seconds = epoch_seconds();  // the time before a resume included
    if (figures.evaluated != 0) {
      const double value = monitored_value(figures, command.monitor);
      entry.best = improves(value, record.best, command.monitor);
      if (*entry.best) {
        record.best = BestEpoch{figures.epoch, value};
        if (!command.keep_best.empty() && !save_best(model, entry)) return false;
      }
    }
    record.epochs.push_back(entry);
    print_epoch(entry);
    if (!write_metrics(epoch_line(entry))) return false;
    return before_model_commit(model, next);
  }

  // The best model, and beside it its own record: the run as it stood at
  // that epoch, so that what reads the model knows its data's labels and
  // columns as it does for the output's.
  bool save_best(const TacticalModel& model, const EpochEntry& entry) {
    if (!save_checkpoint(command.keep_best.c_str(), model)) {
      report_failure(COMMAND, "cannot save the best model to '%s': %s", command.keep_best.c_str(),
                     std::strerror(errno));
      return false;
    }
    RunRecord best = record;
    best.output = command.keep_best;
    best.epochs.push_back(entry);
    best.status = "best";
    best.reason = "the best epoch so far, " + std::to_string(entry.figures.epoch);
    best.wall_seconds = wall_seconds();
    if (!write_run_record(run_record_path(command.keep_best), best)) {
      report_failure(COMMAND, "cannot write the run record '%s': %s", run_record_path(command.keep_best).c_str(),
                     std::strerror(errno));
      return false;
    }
    return true;
  }

  // After an epoch's save: the records; 1 when patience has run out or
  // the epoch is the one --stop-after names.
  int epoch_saved() {
    if (!after_model_commit()) return -1;
    epoch_start_ms = clock_milliseconds();
    earlier_epoch_seconds = 0.0;
    if (patience_ran_out()) return 1;
    const std::int32_t epoch = record.epochs.back().figures.epoch;
    stopped_after = command.stop_after == epoch && epoch < command.epochs;
    return stopped_after ? 1 : 0;
  }

  // The last epoch is --patience epochs after the best one.
  bool patience_ran_out() const {
    return command.patience && record.best && !record.epochs.empty() &&
           record.epochs.back().figures.epoch - record.best->epoch >= static_cast<std::int64_t>(*command.patience);
  }

  void print_epoch(const EpochEntry& entry) {
    const EpochFigures& f = entry.figures;
    say("Epoch %d: trained %llu, loss %.6f", f.epoch, static_cast<unsigned long long>(f.trained),
        f.trained == 0 ? 0.0 : f.loss_sum / static_cast<double>(f.trained));
    if (f.evaluated != 0) {
      const double evaluated = static_cast<double>(f.evaluated);
      say(", validation %llu/%llu (%.2f%%), validation loss %.6f%s", static_cast<unsigned long long>(f.correct),
          static_cast<unsigned long long>(f.evaluated), static_cast<double>(f.correct) * 100.0 / evaluated,
          f.validation_loss_sum / evaluated, entry.best && *entry.best ? ", best so far" : "");
    }
    say("\n");
  }

  int finish(const char* status, std::string reason) {
    record.status = status;
    record.reason = std::move(reason);
    if (!write_metrics(end_line(record, wall_seconds()))) return EXIT_FAILURE_RUNTIME;
    if (!write_record()) return EXIT_FAILURE_RUNTIME;
    std::remove(state_path(command.output).c_str());
    if (uses_batch_step(setup)) {
      std::remove(optimizer_state_path(command.output).c_str());
      std::remove(pending_optimizer_path(command.output).c_str());
    }
    return EXIT_OK;
  }

  int fail(std::string reason) {
    end_progress();
    record.status = "failed";
    record.reason = reason;
    report_failure(COMMAND, "%s", reason.c_str());
    write_record();
    return EXIT_FAILURE_RUNTIME;
  }
};

RunSetup setup_of(const TrainCommand& c) {
  RunSetup setup;
  setup.input_path = c.input.c_str();
  setup.output_path = c.output.c_str();
  setup.epoch_count = c.epochs;
  setup.learning_rate = c.learning_rate;
  setup.label_smoothing = c.label_smoothing;
  setup.sample_limit = c.max_samples;
  setup.hold_out = c.validation && c.validation_data.empty() ? HoldOut{c.folds, c.fold} : HoldOut{0, 0};
  setup.validation_path = c.validation_data.empty() ? nullptr : c.validation_data.c_str();
  if (c.shuffle) setup.shuffle = *c.shuffle;
  setup.checkpoint_every = c.checkpoint_every;
  setup.threads = c.threads;
  setup.batch_size = c.batch_size;
  setup.optimizer = c.optimizer;
  setup.plateau.enabled = c.plateau;
  setup.plateau.higher_is_better = c.monitor == Monitor::accuracy;
  setup.plateau.factor = c.plateau_factor;
  setup.plateau.patience = c.plateau_patience;
  return setup;
}

// Neither the model nor its state stands at `output`: a resume has nothing to go on from.
bool nothing_saved(const std::string& output) {
  struct stat status;
  return ::lstat(output.c_str(), &status) != 0 && errno == ENOENT &&
         ::lstat(state_path(output).c_str(), &status) != 0 && errno == ENOENT;
}

// Why --resume finds no model to go on from; empty when the model was adopted.
std::string adopt_model(const std::string& path, TacticalModel& model) {
  if (load_model_file(path.c_str(), model)) return "";
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) return "there is no model to resume at '" + path + "': " + std::strerror(errno);
  return "the file at '" + path + "' is not a whole model file of this network";
}

constexpr const char* OUT_OF_MEMORY = "out of memory: cannot allocate the optimizer's state";

// The rate of each finished epoch's first step and the plateau's state after
// them, from their figures: what the run had when it stopped.
PlateauState replay_epochs(const RunSetup& setup, std::vector<EpochEntry>& epochs) {
  PlateauState plateau;
  RunSetup at_epoch = setup;
  for (EpochEntry& entry : epochs) {
    at_epoch.plateau_scale = plateau.scale;
    RunPosition first_step;
    first_step.epoch = entry.figures.epoch;
    entry.figures.learning_rate = step_rate(at_epoch, first_step);
    if (setup.plateau.enabled)
      plateau_after_epoch(setup.plateau, plateau, plateau_figure(setup.plateau, entry.figures));
  }
  return plateau;
}

// The steps a mini-batch run has taken when it stands at `at`.
std::uint64_t steps_taken(const RunSetup& setup, const RunPosition& at) {
  const std::uint64_t batch = static_cast<std::uint64_t>(std::max(1, setup.batch_size));
  const std::uint64_t epochs_before = at.epoch > 1 ? static_cast<std::uint64_t>(at.epoch - 1) : 0;
  const std::uint64_t in_epoch = at.trained_whole ? setup.steps_per_epoch : (at.trained + batch - 1) / batch;
  return epochs_before * setup.steps_per_epoch + in_epoch;
}

// The optimizer's state a mini-batch run starts from: fresh, or on an exact
// resume the one saved beside the model, which must have taken the steps
// the run's place says. Why not, or empty.
std::string take_optimizer_state(TrainRun& run, bool exact_resume, const RunPosition& start) {
  const OptimizerKind kind = run.command.optimizer.kind;
  const std::uint64_t steps = steps_taken(run.setup, start);
  if (!exact_resume || steps == 0) return optimizer_state_create(run.optimizer, kind) ? "" : OUT_OF_MEMORY;
  // The committed state, or the one a save left pending when the model it
  // goes with is the one standing.
  std::string why;
  for (const std::string& path :
       {optimizer_state_path(run.command.output), pending_optimizer_path(run.command.output)}) {
    OptimizerState read;
    switch (read_optimizer_state(path, kind, read)) {
      case OptimizerRead::read:
        if (read.steps == steps) {
          run.optimizer = std::move(read);
          return "";
        }
        if (why.empty()) {
          why = "the optimizer's state '" + path + "' has taken " + std::to_string(read.steps) +
                " steps, and the run stands after " + std::to_string(steps);
        }
        break;
      case OptimizerRead::missing:
        if (why.empty()) {
          why = "the optimizer's state '" + path + "' is missing; remove '" + state_path(run.command.output) +
                "' to resume from the model alone with a fresh optimizer";
        }
        break;
      case OptimizerRead::other_kind:
        if (why.empty()) why = "the optimizer's state '" + path + "' is another optimizer's";
        break;
      case OptimizerRead::damaged:
        if (why.empty()) why = "the optimizer's state '" + path + "' is damaged or cut short";
        break;
    }
  }
  return why;
}

}  // namespace

int run_train(std::span<char* const> args) {
  TrainRun run;
  TrainCommand& command = run.command;
  if (const auto done = parse_train_command(args, command)) return *done;
  run.console = command.metrics == "-" || command.echo_metrics ? stderr : stdout;
  run.setup = setup_of(command);
  const RunSetup& setup = run.setup;

  // Every file the run writes is locked, so that no two runs share one.
  RunLocks locks;  // held until the run ends
  if (const std::string holder = lock_outputs(command, locks); !holder.empty()) {
    return refusal(COMMAND, holder);
  }

  // Everything that may refuse the run comes before anything is written.
  // Nothing here waits: a file that is not a regular one is refused before
  // it is opened, so the stop signals keep their default action until the
  // run starts writing.
  RunRecord& record = run.record;
  if (const std::string problem = data_file_problem("training data", command.input); !problem.empty()) {
    return report_failure(COMMAND, "%s", problem.c_str());
  }
  if (!identify_file(command.input, record.input)) {
    return report_failure(COMMAND, "cannot read training data '%s': %s", command.input.c_str(), std::strerror(errno));
  }
  if (!command.validation_data.empty()) {
    if (const std::string problem = data_file_problem("validation data", command.validation_data); !problem.empty()) {
      return report_failure(COMMAND, "%s", problem.c_str());
    }
    record.validation_data.emplace();
    if (!identify_file(command.validation_data, *record.validation_data)) {
      return report_failure(COMMAND, "cannot read validation data '%s': %s", command.validation_data.c_str(),
                            std::strerror(errno));
    }
  }
  ResumeState saved;
  const StateRead got = command.resume ? read_state(state_path(command.output), saved) : StateRead::missing;
  if (got == StateRead::damaged) {
    return refusal(COMMAND, "--resume: the state file '" + state_path(command.output) +
                                "' is damaged or of another version; remove it to resume from the model alone");
  }
  run.state.input_bytes = record.input.bytes;
  run.state.input_sha256 = record.input.sha256;
  run.state.settings = settings_text(command, record.validation_data);
  if (got == StateRead::read) {
    if (saved.input_bytes != record.input.bytes || saved.input_sha256 != record.input.sha256) {
      return refusal(COMMAND, "--resume: '" + command.input + "' is not the training data of the interrupted run (" +
                                  std::to_string(saved.input_bytes) + " bytes then, " +
                                  std::to_string(record.input.bytes) + " now, or another SHA-256)");
    }
    if (const std::string difference = settings_difference(saved.settings, run.state.settings); !difference.empty()) {
      return refusal(COMMAND, "--resume: " + difference + "; resume with the options of the interrupted run");
    }
  } else if (command.resume && !command.continue_finished) {
    // A job run again after its run had finished (a scheduler's requeue)
    // finds nothing left to do.
    if (const std::string ended = finished_run(command, record); !ended.empty()) {
      std::fprintf(run.console, "Nothing to resume: the run of '%s' %s with these options and data.\n",
                   command.output.c_str(), ended.c_str());
      return EXIT_OK;
    }
  }

  int error_number = 0;
  if (const DatasetOpenOutcome outcome = count_run_records(setup, run.census, error_number);
      outcome != DatasetOpenOutcome::opened) {
    return report_failure(COMMAND, "%s", dataset_problem(setup.input_path, outcome, error_number).c_str());
  }
  if (run.census.training_samples == 0) {
    return report_failure(COMMAND, "'%s' has no valid record to train on (%llu valid, all held out)",
                          command.input.c_str(), static_cast<unsigned long long>(run.census.valid_samples));
  }
  // The schedule's steps: one a record, or one a batch.
  run.setup.steps_per_epoch = steps_per_epoch(setup, run.census.training_samples);
  run.setup.schedule = schedule_in_steps(command.schedule, setup.steps_per_epoch, command.epochs);
  std::uint64_t validation_records = run.census.validation_samples;
  if (setup.validation_path != nullptr) {
    // Every valid record of the validation file is a validation record.
    RunSetup validation;
    validation.input_path = setup.validation_path;
    validation.hold_out = {0, 0};
    DatasetCensus counted;
    if (const DatasetOpenOutcome outcome = count_run_records(validation, counted, error_number);
        outcome != DatasetOpenOutcome::opened) {
      return report_failure(COMMAND, "%s", dataset_problem(setup.validation_path, outcome, error_number).c_str());
    }
    validation_records = counted.valid_samples;
  }
  if (const std::string problem = validation_problem(command, validation_records); !problem.empty()) {
    return usage_error(COMMAND, problem);
  }
  if (const std::string problem = validation_columns_problem(command); !problem.empty()) {
    return usage_error(COMMAND, problem);
  }

  ModelOwner owner;
  if (!model_create(owner.model)) return report_failure(COMMAND, "out of memory: cannot allocate the model");
  TacticalModel& model = owner.model;
  if (command.seed != BOOTSTRAP_SEED) bootstrap_fill(model, command.seed);
  RunPosition start;
  enum class ResumedFrom { none, state, model, nothing } resumed_from = ResumedFrom::none;
  std::string start_digest;  // the model the run starts from; empty for the seed's weights
  if (got == StateRead::read) {
    // The state names the model of its last save and, when a save was under
    // way, the one being committed: the model file is one of them, or a
    // first save never got as far as replacing it.
    const std::string problem = adopt_model(command.output, model);
    const std::string found = problem.empty() ? model_digest(model) : "";
    const RunSnapshot* chosen = nullptr;
    if (saved.pending && !found.empty() && found == saved.pending->model_digest) {
      chosen = &*saved.pending;
    } else if (!found.empty() && found == saved.committed.model_digest) {
      chosen = &saved.committed;
    } else if (saved.committed.model_digest.empty()) {
      chosen = &saved.committed;
      bootstrap_fill(model, command.seed);
    } else if (!problem.empty()) {
      return refusal(COMMAND, "--resume: " + problem);
    } else {
      return refusal(COMMAND, "--resume: the model '" + command.output + "' is not the one '" +
                                  state_path(command.output) +
                                  "' was saved with; remove the state file to resume from the model alone");
    }
    const std::uint64_t record_count =
        record.input.bytes < sizeof(DatasetHeader) ? 0 : (record.input.bytes - sizeof(DatasetHeader)) / RECORD_BYTES;
    if (const std::string misfit = snapshot_problem(*chosen, command, run.census, record_count); !misfit.empty()) {
      return refusal(COMMAND, "--resume: the state file '" + state_path(command.output) + "' does not fit this run (" +
                                  misfit + "); remove it to resume from the model alone");
    }
    if (const std::string problem = metrics_problem(command, chosen->metrics_bytes); !problem.empty()) {
      return refusal(COMMAND, "--resume: " + problem);
    }
    start = chosen->position;
    start_digest = chosen->model_digest;
    run.earlier_seconds = chosen->wall_seconds;
    run.earlier_epoch_seconds = chosen->epoch_seconds;
    record.epochs = chosen->epochs;
    record.best = chosen->best;
    run.setup.plateau_state = replay_epochs(setup, record.epochs);
    run.state.committed = *chosen;
    resumed_from = ResumedFrom::state;
  } else if (command.resume && nothing_saved(command.output)) {
    // Killed before its first commit: a run that saved nothing starts anew.
    resumed_from = ResumedFrom::nothing;
  } else if (command.resume) {
    if (const std::string problem = adopt_model(command.output, model); !problem.empty()) {
      return refusal(COMMAND, "--resume: " + problem);
    }
    start_digest = model_digest(model);
    resumed_from = ResumedFrom::model;
  }
  if (uses_batch_step(setup)) {
    if (const std::string problem = take_optimizer_state(run, resumed_from == ResumedFrom::state, start);
        !problem.empty()) {
      return problem == OUT_OF_MEMORY ? report_failure(COMMAND, "%s", problem.c_str())
                                      : usage_error(COMMAND, "--resume: " + problem);
    }
    run.setup.optimizer_state = &run.optimizer;
  }
  if (!checkpoint_path_usable(command.output.c_str())) {
    return report_failure(COMMAND, "cannot save the model to '%s'", command.output.c_str());
  }

  // From here on a stop request waits for the first step, which saves it.
  StopSignals signals;
  record.output = command.output;
  {
    TrainCommand as_run = command;  // a run that saved nothing is a fresh run, not a resumed one
    as_run.resume = as_run.resume && resumed_from != ResumedFrom::nothing;
    record.options = options_json(as_run);
  }
  record.monitor = command.monitor;
  if (const auto names = read_column_names(COMMAND, command.input)) record.names = names->features;
  record.label_base = recorded_label_base(COMMAND, command.input);
  if (!command.metrics.empty()) {
    // A resumed run goes on with the metrics file where its state left it,
    // so that it ends as the file of a run never stopped.
    const bool continued = got == StateRead::read && run.state.committed.metrics_bytes && command.metrics != "-";
    if (continued ? !run.metrics.open(command.metrics, run.state.committed.metrics_bytes)
                  : !run.metrics.open(command.metrics)) {
      return report_failure(COMMAND, "cannot write the metrics file '%s': %s", command.metrics.c_str(),
                            std::strerror(errno));
    }
    if (!continued) {
      const std::optional<RunPosition> resumed_at = got == StateRead::read ? std::optional(start) : std::nullopt;
      if (!run.write_metrics(run_line(record, resumed_at))) return EXIT_FAILURE_RUNTIME;
    }
  }
  // The state of the start: a crash before the first save resumes from here.
  run.state.committed = run.snapshot(start_digest, start);
  run.state.committed.epoch_seconds = run.earlier_epoch_seconds;
  run.state.pending.reset();
  if (!run.write_state_file() || !run.write_record()) return EXIT_FAILURE_RUNTIME;

  run.say("Training on %s: %llu records, validating on %llu", command.input.c_str(),
          static_cast<unsigned long long>(run.census.training_samples),
          static_cast<unsigned long long>(validation_records));
  if (setup.validation_path != nullptr) {
    run.say(" of %s", setup.validation_path);
  } else if (command.validation) {
    run.say(" (fold %llu of %llu)", static_cast<unsigned long long>(command.fold),
            static_cast<unsigned long long>(command.folds));
  }
  run.say(", %d thread%s\n", command.threads, command.threads == 1 ? "" : "s");
  if (got == StateRead::read) {
    run.say("Resuming at epoch %d, record %llu\n", start.epoch, static_cast<unsigned long long>(start.next));
  } else if (resumed_from == ResumedFrom::model) {
    run.say("Resuming from the model in %s\n", command.output.c_str());
  } else if (resumed_from == ResumedFrom::nothing) {
    run.say("Nothing was saved at %s: the run starts from its first epoch\n", command.output.c_str());
  }
  // Sorted or grouped labels, trained in file order, give a model that
  // predicts the classes seen last.
  if (!setup.shuffle) {
    if (const LabelRuns runs = training_label_runs(setup); labels_in_long_runs(runs)) {
      std::fprintf(stderr, "morvane-tool train: warning: %s\n", long_runs_warning(command.input, runs).c_str());
    }
  }

  RunHooks hooks;
  hooks.trained = [&](const RunPosition& at, std::uint32_t) {
    run.at_now = at;
    run.show_progress(at);
  };
  hooks.stop_requested = [&] { return signals.arrived(); };
  hooks.committing_inside = [&](const RunPosition& at) { return run.before_model_commit(model, at); };
  hooks.saved_inside = [&](const RunPosition&) { return run.after_model_commit(); };
  hooks.committing = [&](const EpochFigures& figures, const RunPosition& next) {
    return run.epoch_committing(model, figures, next);
  };
  hooks.saved = [&](const EpochFigures&, const RunPosition&) { return run.epoch_saved(); };
  run.epoch_start_ms = clock_milliseconds();
  // A run stopped by patience whose state outlived it (killed before it
  // could remove it) ends as it would have.
  const RunResult result =
      run.patience_ran_out() ? RunResult{RunEnd::stopped, start} : run_training(setup, run.census, model, start, hooks);
  const int save_error = errno;  // why a failed save failed, before anything else sets it
  run.end_progress();

  const std::string where = "epoch " + std::to_string(result.at.epoch);
  switch (result.end) {
    case RunEnd::stopped:
      if (run.stopped_after) {
        // As an interruption: the state file was written with the epoch.
        record.status = "paused";
        record.reason = "stopped after epoch " + std::to_string(result.at.epoch) + " (--stop-after)";
        if (!run.write_record()) return EXIT_FAILURE_RUNTIME;
        run.say("Stopped after epoch %d: saved %s and %s; resume with the same command and --resume.\n",
                result.at.epoch, command.output.c_str(), state_path(command.output).c_str());
        return EXIT_UNFINISHED;
      }
      [[fallthrough]];
    case RunEnd::completed: {
      const bool early = result.end == RunEnd::stopped;
      std::string reason = early
                               ? "no improvement in " + std::string(monitor_text(command.monitor)) + " for " +
                                     std::to_string(*command.patience) + (*command.patience == 1 ? " epoch" : " epochs")
                               : "trained every epoch";
      if (early) {
        run.say("Stopping early after epoch %d: %s (best: epoch %d)\n", record.epochs.back().figures.epoch,
                reason.c_str(), record.best->epoch);
      }
      if (const int code = run.finish(early ? "early_stop" : "completed", reason); code != EXIT_OK) return code;
      run.say("Model saved to %s\n", command.output.c_str());
      if (record.best) {
        run.say("Best: epoch %d, %s %.6f", record.best->epoch, monitor_text(command.monitor), record.best->value);
        if (!command.keep_best.empty()) run.say(", kept in %s", command.keep_best.c_str());
        run.say("\n");
      }
      return EXIT_OK;
    }
    case RunEnd::interrupted:
      record.status = "interrupted";
      record.reason = std::string("stopped by ") + signals.name();
      run.write_record();
      run.say("Interrupted by %s in epoch %d: saved %s and %s; resume with the same command and --resume.\n",
              signals.name(), result.at.epoch, command.output.c_str(), state_path(command.output).c_str());
      return EXIT_UNFINISHED;
    case RunEnd::training_failed:
      return run.fail("training failed in " + where + ": '" + command.input + "' could not be read");
    case RunEnd::validation_failed:
      return run.fail("validation failed in " + where + ": '" +
                      (setup.validation_path ? command.validation_data : command.input) + "' could not be read");
    case RunEnd::diverged:
      return run.fail("the parameters are not finite in " + where + " (training diverged); '" + command.output +
                      "' keeps the last good checkpoint");
    case RunEnd::checkpoint_failed:
      return run.fail("cannot save the model to '" + command.output + "' in " + where + ": " +
                      std::strerror(save_error));
    case RunEnd::hook_failed:
      record.status = "failed";
      run.write_record();
      return EXIT_FAILURE_RUNTIME;
  }
  return EXIT_FAILURE_RUNTIME;
}
