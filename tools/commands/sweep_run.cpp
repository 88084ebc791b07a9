// sweep run: runs the plan's runs that are not finished, each as its own
// `morvane-tool train` process inside its folder, N at a time; or one run
// alone (--task, what a Slurm array task calls).
//
// Each run is guarded by an flock on DIR/runs/ID/sweep.lock, taken before the
// run starts and inherited by its train process, so the lock lasts as long as
// either lives: two runners, or an array task and its requeued copy, never
// train the same run at once. A run that has a state file is
// continued with --resume, which picks it up exactly where it saved. The runner
// never writes a run record: a run is finished only when train says so.
//
// SIGTERM, SIGINT, SIGUSR1 and SIGHUP are passed on to the runs, which save
// their state and stop (train exits 3); the runner then waits for them and
// exits 3. A runner killed outright takes its runs with it (they get SIGTERM
// when their parent dies), so they save as well.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base/cpus.h"
#include "commands/args.h"
#include "commands/options.h"
#include "commands/sweep_commands.h"
#include "io/failure.h"
#include "io/output.h"
#include "sweep/continuations.h"
#include "sweep/halving.h"
#include "sweep/layout_measure.h"
#include "sweep/plan_file.h"
#include "sweep/sbatch.h"
#include "sweep/status.h"

namespace {

constexpr std::string_view COMMAND = "sweep run";

void print_help() {
  std::printf(
      "Usage: morvane-tool sweep run DIR [--jobs N] [--threads T] [--task I]\n"
      "\n"
      "Runs the runs of DIR/plan.jsonl that are not finished, each as the\n"
      "'morvane-tool train' command of its line, inside its folder, with\n"
      "'--threads T' added (and '--resume' for a run with a state file, so it\n"
      "continues where it saved; a run without one starts again). Console lines go\n"
      "to the run's train.log.\n"
      "A run is finished when its run record says 'completed' or 'early_stop'.\n"
      "Running the command again runs only what is left; a run another runner holds\n"
      "is left alone.\n"
      "\n"
      "Without --jobs, --threads and MORVANE_THREADS the runner measures its layouts\n"
      "for a few seconds: the step of the first run left, on a prefix of its data,\n"
      "as N runs of T threads at once for each N x T that fits the CPUs this process\n"
      "may use (no more runs than are left); it takes the layout that trains the runs\n"
      "left soonest and prints what it chose and what it measured. One run left takes\n"
      "every CPU. The layout never changes a run's bytes.\n"
      "\n"
      "Options:\n"
      "  --jobs N      runs at a time (default: measured; beside --threads T or\n"
      "                MORVANE_THREADS, the CPUs this process may use divided by T)\n"
      "  --threads T   train threads per run, 1 to 256 or auto (default: measured;\n"
      "                beside --jobs, MORVANE_THREADS when set, else 1)\n"
      "  --status-every S  a line every S seconds with the runs done, each running\n"
      "                run's epoch and the time left (default: 10 on a terminal,\n"
      "                else 0: none)\n"
      "  --task I      only the run on line I+1 of the plan (I from 0), waiting for its\n"
      "                lock if another process holds it: one Slurm array task; for a\n"
      "                sweep halved at rungs, to its next rung, then the decisions\n"
      "  --array-task  with --task, for a sweep halved at rungs: then submit, as a new\n"
      "                array of DIR/sweep.sbatch, the runs the decisions let go on that\n"
      "                no array holds yet (DIR/slurm/submitted.jsonl); no task waits\n"
      "  -h, --help    this text\n"
      "\n"
      "SIGTERM, SIGINT, SIGUSR1 or SIGHUP: every run saves its state and stops, and\n"
      "the command exits 3; the next call continues them.\n"
      "\n"
      "A sweep planned with --rungs trains each configuration to its next rung\n"
      "(train --stop-after), decides at each rung which configurations go on\n"
      "(DIR/rungs.jsonl) and resumes those; the others are pruned. Synchronous\n"
      "rungs wait for every configuration, so the decisions are the same whatever\n"
      "the runners, their timing, or their stops.\n");
}

constexpr std::string_view EXIT_CODES =
    "Exit codes: 0 every run asked for is finished, 1 a run failed or was left to\n"
    "another runner (or the plan is unusable), 2 unusable command line,\n"
    "3 interrupted (the runs saved their state).";

constexpr KnownOption OPTIONS[] = {
    {"--jobs", true}, {"--threads", true}, {"--task", true}, {"--status-every", true}, {"--array-task", false}};
constexpr std::uint64_t DEFAULT_STATUS_SECONDS = 10;
constexpr double LAYOUT_SECONDS = 0.25;  // each layout's share of the measurement

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ActiveRun {
  pid_t pid = -1;
  std::size_t index = 0;
  Descriptor lock;
};

struct Tally {
  std::size_t finished_before = 0, finished_now = 0, failed = 0, interrupted = 0, left = 0;
};

std::string own_executable() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("morvane-tool") : path.string();
}

// One line of the runner's account: "run ID: what happened".
void say(const PlannedRun& run, const std::string& what) {
  std::printf("run %s: %s\n", run.id.c_str(), what.c_str());
  std::fflush(stdout);
}

// Takes the run's lock: an flock on a descriptor that its train process will
// inherit. Gives an invalid descriptor with errno EWOULDBLOCK when another
// process holds it.
Descriptor take_lock(const Plan& plan, const PlannedRun& run, bool wait, const sigset_t& signals, int& caught) {
  std::error_code error;
  std::filesystem::create_directories(run_folder(plan, run), error);
  Descriptor lock(::open(run_lock_path(plan, run).c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
  if (lock.get() < 0) return lock;
  bool told = false;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || !wait) return Descriptor();
    if (!told) say(run, "waiting, another runner holds its lock");
    told = true;
    // Waits in small steps, answering a signal meanwhile.
    const timespec step{0, 200'000'000};
    siginfo_t info;
    const int signal = sigtimedwait(&signals, &info, &step);
    if (signal > 0 && signal != SIGCHLD) {
      caught = signal;
      errno = EINTR;
      return Descriptor();
    }
  }
  return lock;
}

// Starts the run's train process in its folder, its output appended to
// train.log, holding `lock`.
pid_t start_run(const Plan& plan, const PlannedRun& run, const std::string& program, std::uint64_t threads, bool resume,
                std::optional<std::int32_t> stop_after, int lock, const sigset_t& saved_mask) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), run.args.begin(), run.args.end());
  words.insert(words.end(), {"--threads", std::to_string(threads)});
  if (resume) words.emplace_back("--resume");
  if (stop_after) words.insert(words.end(), {"--stop-after", std::to_string(*stop_after)});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string folder = run_folder(plan, run);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here to exec.
  ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(EXIT_UNFINISHED);
  ::fcntl(lock, F_SETFD, 0);  // the lock lives as long as the train process
  if (::chdir(folder.c_str()) != 0) ::_exit(127);
  // Never waiting on a pipe at the log's name: only a regular file is the log.
  const int log = ::open("train.log", O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  struct stat log_status;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || ::fstat(log, &log_status) != 0 || !S_ISREG(log_status.st_mode) || null < 0 || ::dup2(null, 0) < 0 ||
      ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0)
    ::_exit(127);
  ::execv(argv[0], argv.data());
  static constexpr char message[] = "morvane-tool sweep run: cannot start the train command\n";
  [[maybe_unused]] const auto written = ::write(2, message, sizeof message - 1);
  ::_exit(127);
}

// Says how a run's train process ended and counts it.
void settle(const Plan& plan, const PlannedRun& run, int status, Tally& tally) {
  const RunStatus record = read_run_status(plan, run);
  if (record.state == RunState::finished) {
    ++tally.finished_now;
    say(run, record.status);
    return;
  }
  if (record.status == "paused" && WIFEXITED(status) && WEXITSTATUS(status) == EXIT_UNFINISHED) {
    say(run, "stopped at its rung, epoch " + std::to_string(record.epochs.empty() ? 0 : record.epochs.back().epoch));
    return;
  }
  // A stop signal that came again after train had saved (under Slurm it gets
  // one from Slurm and one from this runner) can end it by that signal; the
  // record and the state file then say it saved.
  const bool stopped_by_signal =
      WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGUSR1);
  std::error_code unused;
  const bool saved =
      record.status == "interrupted" && std::filesystem::exists(run_model_path(plan, run) + ".state", unused);
  if ((WIFEXITED(status) && WEXITSTATUS(status) == EXIT_UNFINISHED) || (stopped_by_signal && saved)) {
    ++tally.interrupted;
    say(run, "interrupted, its state saved");
    return;
  }
  ++tally.failed;
  std::string why =
      !record.reason.empty() && record.state == RunState::failed ? record.reason : last_log_line(plan, run);
  if (WIFSIGNALED(status)) {
    why = std::string("killed by ") + sigabbrev_np(WTERMSIG(status)) + (why.empty() ? "" : "; " + why);
  } else if (WEXITSTATUS(status) == 0) {
    why = "train exited 0, but its run record says '" + record.status + "'";
  } else {
    why = "train exited " + std::to_string(WEXITSTATUS(status)) + (why.empty() ? "" : ": " + why);
  }
  say(run, "failed (" + why + ")");
}

// A sweep halved at rungs, as the runner holds it.
struct Halving {
  HalvingRule rule;
  std::vector<std::uint64_t> configs;  // the plan's configuration numbers, in order of first appearance
  std::vector<RungDecision> decisions;
};

// Each configuration's figure at each rung: the mean over its runs, in the
// plan's order, of the monitored figure of that epoch in their records.
std::vector<ConfigProgress> progress_of(const Plan& plan, const Halving& halving) {
  std::vector<ConfigProgress> progress;
  for (const std::uint64_t config : halving.configs) {
    ConfigProgress entry{config, std::vector<std::optional<double>>(halving.rule.rungs.size())};
    std::vector<double> sums(halving.rule.rungs.size(), 0.0);
    std::vector<std::size_t> counts(halving.rule.rungs.size(), 0);
    std::size_t runs = 0;
    for (const PlannedRun& run : plan.runs) {
      if (run.config != config) continue;
      ++runs;
      const RunStatus status = read_run_status(plan, run);
      for (std::size_t k = 0; k < halving.rule.rungs.size(); ++k) {
        for (const RecordedEpoch& epoch : status.epochs) {
          const auto figure = halving.rule.by_accuracy ? epoch.accuracy : epoch.validation_loss;
          if (epoch.epoch != static_cast<std::uint64_t>(halving.rule.rungs[k]) || !figure) continue;
          sums[k] += *figure;
          ++counts[k];
        }
      }
    }
    for (std::size_t k = 0; k < sums.size(); ++k) {
      if (runs > 0 && counts[k] == runs) entry.figures[k] = sums[k] / static_cast<double>(runs);
    }
    progress.push_back(std::move(entry));
  }
  return progress;
}

// Reads the decisions, checks them against the runs, and adds what the rule
// decides now, under DIR/rungs.lock so that runners side by side take each
// decision once. False with `error` when the decisions cannot be used.
bool update_decisions(const Plan& plan, Halving& halving, bool first_look, std::string& error) {
  Descriptor lock(
      ::open((std::filesystem::path(plan.folder) / "rungs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) {
    error =
        "cannot lock '" + (std::filesystem::path(plan.folder) / "rungs.lock").string() + "': " + std::strerror(errno);
    return false;
  }
  auto decisions = read_decisions(plan.folder, halving.rule, halving.configs, error);
  if (!decisions) return false;
  const std::vector<ConfigProgress> progress = progress_of(plan, halving);
  if (const auto disagreement = decisions_disagree(halving.rule, progress, *decisions)) {
    error = rungs_path(plan.folder) + ":" + *disagreement;
    return false;
  }
  const std::size_t known = decisions->size();
  if (decide_rungs(halving.rule, progress, *decisions)) {
    if (!write_decisions(plan.folder, halving.rule, *decisions)) {
      error = "cannot write '" + rungs_path(plan.folder) + "': " + std::strerror(errno);
      return false;
    }
  }
  // Decisions taken here, or by another runner since the last look.
  for (std::size_t n = first_look ? known : std::min(known, halving.decisions.size()); n < decisions->size(); ++n) {
    const RungDecision& decision = (*decisions)[n];
    std::printf("config %llu: %s at rung %zu (epoch %d, %s %.6f)\n", static_cast<unsigned long long>(decision.config),
                decision.promoted ? "goes on" : "pruned", decision.rung, halving.rule.rungs[decision.rung],
                halving_figure_name(halving.rule), decision.figure);
  }
  std::fflush(stdout);
  halving.decisions = std::move(*decisions);
  return true;
}

bool run_pruned(const Halving& halving, const PlannedRun& run) {
  bool pruned = false;
  next_rung(halving.rule, halving.decisions, run.config, pruned);
  return pruned;
}

std::int64_t planned_epochs(const PlannedRun& run) {
  const auto epochs = run_argument(run, "--epochs");
  return epochs ? static_cast<std::int64_t>(to_count(*epochs).value_or(0)) : 10;
}

// The epochs the runs have in their records, and the epochs still to train
// (at most, for a halved sweep: pruning may spare some).
void count_epochs(const Plan& plan, const std::optional<Halving>& halving, std::int64_t& done, std::int64_t& left,
                  std::size_t& finished) {
  done = left = 0;
  finished = 0;
  for (const PlannedRun& run : plan.runs) {
    const RunStatus status = read_run_status(plan, run);
    const auto trained = static_cast<std::int64_t>(status.epochs.size());
    done += trained;
    if (status.state == RunState::finished || (halving && run_pruned(*halving, run))) {
      ++finished;
      continue;
    }
    left += std::max<std::int64_t>(0, planned_epochs(run) - trained);
  }
}

// "sweep run: 3 of 12 runs done; running 0004 (epoch 2 of 3); about 40 s left".
void say_status(const Plan& plan, const std::optional<Halving>& halving, const std::vector<ActiveRun>& active,
                std::int64_t epochs_at_start, double seconds) {
  std::int64_t done = 0, left = 0;
  std::size_t finished = 0;
  count_epochs(plan, halving, done, left, finished);
  std::string line =
      "sweep run: " + std::to_string(finished) + " of " + std::to_string(plan.runs.size()) + " runs done; running";
  for (std::size_t n = 0; n < active.size(); ++n) {
    const PlannedRun& run = plan.runs[active[n].index];
    const RunStatus status = read_run_status(plan, run);
    // The epoch under way; a run past its last one is writing its last save
    // and its record, still in its last epoch until its process ends.
    const auto epoch = std::min<std::int64_t>(static_cast<std::int64_t>(status.epochs.size()) + 1, planned_epochs(run));
    line += (n > 0 ? ", " : " ") + run.id + " (epoch " + std::to_string(epoch) + " of " +
            std::to_string(planned_epochs(run)) + ")";
  }
  if (active.empty()) line += " none";
  const std::int64_t trained_here = done - epochs_at_start;
  if (trained_here > 0 && seconds > 0) {
    const double each = seconds / static_cast<double>(trained_here);
    line += "; about " + std::to_string(static_cast<long long>(each * static_cast<double>(left) + 0.5)) + " s left" +
            (halving ? " at most" : "");
  } else {
    line += "; the time left is known after the first epoch";
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The end of one task of a halved sweep that set out to train `part` (none:
// its run had nothing to train): for an array task that ended well, the runs
// the decisions now let go on submitted, then where its run stands. Gives
// the exit code.
int finish_halved_task(const Plan& plan, const Halving& halving, std::size_t task, const std::optional<RunPart>& part,
                       bool array_task, int code) {
  const PlannedRun& run = plan.runs[task];
  std::optional<std::int32_t> stop_after;
  const bool work_left = run_has_work(plan, halving.rule, halving.decisions, run, stop_after);
  // Its part is done unless the same part is still to train.
  if (code == EXIT_OK && work_left && part && part->to == stop_after) code = EXIT_FAILURE_RUNTIME;
  if (code == EXIT_OK && array_task) {
    std::string error;
    const auto sbatch = find_on_path("sbatch");
    const auto submission = sbatch ? submit_parts(plan, halving.rule, *sbatch, error) : std::nullopt;
    if (!sbatch) error = "sbatch is not on the PATH";
    if (!submission) {
      report_failure(COMMAND, "%s, so the runs that go on are not submitted; 'sweep slurm %s --submit' submits them",
                     error.c_str(), plan.folder.c_str());
      code = EXIT_FAILURE_RUNTIME;
    } else if (submission->job.empty()) {
      std::printf("sweep run: nothing more to submit\n");
    } else {
      std::string runs;
      for (const RunPart& part : submission->parts) {
        runs += (runs.empty() ? "" : ", ") + plan.runs[part.run].id +
                (part.to ? " to epoch " + std::to_string(*part.to) : std::string(" to its end"));
      }
      std::printf("sweep run: submitted job %s: %s\n", submission->job.c_str(), runs.c_str());
    }
  }
  if (code != EXIT_OK) return finish_standard_output(COMMAND) ? code : EXIT_FAILURE_RUNTIME;
  const std::string where = run_finished(plan, run)    ? "finished"
                            : run_pruned(halving, run) ? "pruned"
                            : !work_left               ? "at its rung, waiting for the decision"
                            : stop_after               ? "goes on, to epoch " + std::to_string(*stop_after)
                                                       : "goes on, to its end";
  std::printf("sweep run: run %s %s\n", run.id.c_str(), where.c_str());
  if (!finish_standard_output(COMMAND)) return EXIT_FAILURE_RUNTIME;
  return code;
}

// The layout when the command line gives none, chosen from a short
// measurement of the runs left (MORVANE_SWEEP_RATES gives the figures
// instead: the tests' hook), and said. Nothing when no run is left.
std::optional<Layout> measured_layout(const Plan& plan, const std::optional<Halving>& halving) {
  std::vector<std::size_t> left;
  for (std::size_t n = 0; n < plan.runs.size(); ++n) {
    std::optional<std::int32_t> unused;
    if (halving ? run_has_work(plan, halving->rule, halving->decisions, plan.runs[n], unused)
                : !run_finished(plan, plan.runs[n])) {
      left.push_back(n);
    }
  }
  if (left.empty()) return std::nullopt;
  const LayoutChoice choice =
      choose_measured_layout(plan.runs[left.front()], static_cast<std::uint64_t>(usable_cpus()), left.size(),
                             LAYOUT_SECONDS, false, std::getenv("MORVANE_SWEEP_RATES"));
  std::printf("sweep run: %s\n", choice.text.c_str());
  std::fflush(stdout);
  return choice.layout;
}

}  // namespace

int run_sweep_run(std::span<char* const> args) {
  ParsedArgs parsed;
  if (auto code = parse_command(COMMAND, args, OPTIONS, 1, print_help, parsed, EXIT_CODES)) return *code;
  if (parsed.positionals.empty()) return usage_error(COMMAND, "name the sweep's folder");
  bool ok = true;
  auto threads = static_cast<std::uint64_t>(threads_option(COMMAND, parsed, 1, ok));
  std::uint64_t jobs = count_option(
      COMMAND, parsed, "--jobs",
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(usable_cpus()) / std::max<std::uint64_t>(threads, 1)), ok);
  const auto task_text = parsed.value("--task");
  const std::uint64_t task = count_option(COMMAND, parsed, "--task", 0, ok);
  const std::uint64_t status_seconds =
      count_option(COMMAND, parsed, "--status-every", ::isatty(1) ? DEFAULT_STATUS_SECONDS : 0, ok);
  if (!ok) return EXIT_USAGE;
  if (jobs < 1) return usage_error(COMMAND, "--jobs needs a whole number from 1");

  std::string error;
  const auto plan = read_plan(std::string(parsed.positionals[0]), error);
  if (!plan) return report_failure(COMMAND, "%s", error.c_str());
  const auto rule = read_halving(plan->folder, error);
  if (!rule && !error.empty()) return report_failure(COMMAND, "%s", error.c_str());
  std::optional<Halving> halving;
  if (rule) {
    halving.emplace();
    halving->rule = *rule;
    for (const PlannedRun& run : plan->runs) {
      if (std::ranges::find(halving->configs, run.config) == halving->configs.end()) {
        halving->configs.push_back(run.config);
      }
    }
    if (!update_decisions(*plan, *halving, true, error)) return report_failure(COMMAND, "%s", error.c_str());
  }
  if (parsed.has("--array-task") && (!task_text || !halving)) {
    return usage_error(COMMAND, "--array-task is for one --task of a sweep halved at rungs");
  }
  if (task_text && task >= plan->runs.size()) {
    return usage_error(COMMAND, "--task " + std::string(*task_text) + " is past the plan's last run (the plan has " +
                                    std::to_string(plan->runs.size()) + " runs, tasks 0 to " +
                                    std::to_string(plan->runs.size() - 1) + ")");
  }

  // The signals are taken synchronously, in the loop below.
  sigset_t signals, saved_mask;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGHUP, SIGCHLD}) sigaddset(&signals, signal);
  sigprocmask(SIG_BLOCK, &signals, &saved_mask);
  int caught = 0;
  if (!task_text && !parsed.has("--jobs") && !parsed.has("--threads") && std::getenv("MORVANE_THREADS") == nullptr) {
    if (const auto layout = measured_layout(*plan, halving)) {
      jobs = layout->jobs;
      threads = layout->threads;
    }
    // A stop signal during the measurement: nothing starts.
    const timespec now{};
    siginfo_t info;
    for (int signal = 0; (signal = sigtimedwait(&signals, &info, &now)) > 0;) {
      if (signal != SIGCHLD) caught = signal;
    }
  }

  std::int64_t epochs_at_start = 0, epochs_left = 0;
  std::size_t done_at_start = 0;
  if (status_seconds > 0) count_epochs(*plan, halving, epochs_at_start, epochs_left, done_at_start);
  const auto started = std::chrono::steady_clock::now();
  auto next_status = started + std::chrono::seconds(status_seconds);
  const std::string program = own_executable();
  std::deque<std::size_t> pending;
  std::vector<std::optional<std::int32_t>> stop_after(plan->runs.size());
  std::vector<ActiveRun> active;
  Tally tally;
  bool decisions_failed = false;
  // The runs of a halved sweep with epochs to train now.
  auto refill = [&] {
    for (std::size_t n = 0; n < plan->runs.size(); ++n) {
      if (std::ranges::find(pending, n) != pending.end() ||
          std::ranges::any_of(active, [n](const ActiveRun& run) { return run.index == n; })) {
        continue;
      }
      if (run_has_work(*plan, halving->rule, halving->decisions, plan->runs[n], stop_after[n])) pending.push_back(n);
    }
  };
  std::size_t finished_at_start = 0;
  std::optional<RunPart> task_part;  // what one task of a halved sweep trains
  if (halving) {
    for (const PlannedRun& run : plan->runs) finished_at_start += run_finished(*plan, run);
    if (!task_text) {
      refill();
    } else if (run_has_work(*plan, halving->rule, halving->decisions, plan->runs[task], stop_after[task])) {
      pending.push_back(task);
      task_part = RunPart{task, stop_after[task]};
    }
  } else if (task_text) {
    pending.push_back(task);
  } else {
    for (std::size_t n = 0; n < plan->runs.size(); ++n) pending.push_back(n);
  }
  while (!pending.empty() || !active.empty()) {
    while (caught == 0 && active.size() < jobs && !pending.empty()) {
      const PlannedRun& run = plan->runs[pending.front()];
      const std::size_t index = pending.front();
      pending.pop_front();
      if (run_finished(*plan, run)) {
        ++tally.finished_before;
        if (task_text) say(run, "already finished");
        continue;
      }
      Descriptor lock = take_lock(*plan, run, task_text.has_value(), signals, caught);
      // A run of a halved sweep is started again right after its last part
      // ended; a sibling just forked holds a copy of its lock until it execs.
      for (int tries = 0; halving && lock.get() < 0 && errno == EWOULDBLOCK && tries < 100; ++tries) {
        ::usleep(10'000);
        lock = take_lock(*plan, run, false, signals, caught);
      }
      if (lock.get() < 0) {
        if (caught != 0) break;
        if (errno == EWOULDBLOCK) {
          ++tally.left;
          say(run, "left alone, another runner holds its lock");
        } else {
          ++tally.failed;
          say(run, "failed (cannot lock '" + run_lock_path(*plan, run) + "': " + std::strerror(errno) + ")");
        }
        continue;
      }
      // It may have finished while another process held the lock.
      if (run_finished(*plan, run)) {
        ++tally.finished_before;
        if (task_text) say(run, "already finished");
        continue;
      }
      // Only a state file says where to go on. A run record alone (train
      // writes one as it starts) with --resume would train new epochs on top
      // of whatever model is there; such a run starts again from the beginning.
      std::error_code unused;
      const bool resume = std::filesystem::exists(run_model_path(*plan, run) + ".state", unused);
      const pid_t pid = start_run(*plan, run, program, threads, resume, stop_after[index], lock.get(), saved_mask);
      if (pid < 0) {
        ++tally.failed;
        say(run, std::string("failed (cannot start a process: ") + std::strerror(errno) + ")");
        continue;
      }
      say(run, resume ? "resumed" : "started");
      active.push_back({.pid = pid, .index = index, .lock = std::move(lock)});
    }
    if (active.empty()) {
      if (caught != 0) break;
      continue;
    }
    siginfo_t info;
    int signal = 0;
    if (status_seconds == 0) {
      signal = sigwaitinfo(&signals, &info);
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_status) {
        say_status(*plan, halving, active, epochs_at_start, std::chrono::duration<double>(now - started).count());
        next_status = now + std::chrono::seconds(status_seconds);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next_status - now);
      const timespec step{static_cast<time_t>(wait.count() / 1'000'000'000),
                          static_cast<long>(wait.count() % 1'000'000'000)};
      signal = sigtimedwait(&signals, &info, &step);
      if (signal < 0) continue;  // the time for a status line
    }
    if (signal == SIGCHLD) {
      int status = 0;
      pid_t pid = 0;
      while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        for (std::size_t n = 0; n < active.size(); ++n) {
          if (active[n].pid != pid) continue;
          settle(*plan, plan->runs[active[n].index], status, tally);
          active.erase(active.begin() + static_cast<std::ptrdiff_t>(n));
          break;
        }
      }
      if (halving && caught == 0 && !decisions_failed) {
        if (!update_decisions(*plan, *halving, false, error)) {
          report_failure(COMMAND, "%s", error.c_str());
          decisions_failed = true;
          pending.clear();
        } else if (!task_text) {
          refill();
        }
      }
    } else if (signal > 0) {
      if (caught == 0) {
        std::printf("sweep run: %s: the runs save their state and stop\n", sigabbrev_np(signal));
        std::fflush(stdout);
      }
      caught = signal;
      for (const ActiveRun& run : active) ::kill(run.pid, signal);
    }
  }
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);

  const std::size_t asked = task_text ? 1 : plan->runs.size();
  if (halving && task_text) {
    return finish_halved_task(*plan, *halving, task, task_part, parsed.has("--array-task"),
                              caught != 0 || tally.interrupted > 0   ? EXIT_UNFINISHED
                              : decisions_failed || tally.failed > 0 ? EXIT_FAILURE_RUNTIME
                                                                     : EXIT_OK);
  }
  if (halving) {
    std::size_t finished = 0, pruned = 0;
    for (const PlannedRun& run : plan->runs) {
      finished += run_finished(*plan, run);
      pruned += run_pruned(*halving, run);
    }
    std::printf(
        "sweep run: %zu of %zu runs finished (%zu now), %zu pruned, %zu failed, %zu interrupted, %zu left to another "
        "runner\n",
        finished, asked, finished - std::min(finished, finished_at_start), pruned, tally.failed, tally.interrupted,
        tally.left);
    if (!finish_standard_output(COMMAND)) return EXIT_FAILURE_RUNTIME;
    if (caught != 0 || tally.interrupted > 0) return EXIT_UNFINISHED;
    return decisions_failed || tally.failed > 0 || tally.left > 0 || finished + pruned < asked ? EXIT_FAILURE_RUNTIME
                                                                                               : EXIT_OK;
  }
  std::printf(
      "sweep run: %zu of %zu runs finished (%zu now), %zu failed, %zu interrupted, %zu left to another runner\n",
      tally.finished_before + tally.finished_now, asked, tally.finished_now, tally.failed, tally.interrupted,
      tally.left);
  if (!finish_standard_output(COMMAND)) return EXIT_FAILURE_RUNTIME;
  if (caught != 0 || tally.interrupted > 0) return EXIT_UNFINISHED;
  return tally.failed > 0 || tally.left > 0 || tally.finished_before + tally.finished_now < asked ? EXIT_FAILURE_RUNTIME
                                                                                                  : EXIT_OK;
}
