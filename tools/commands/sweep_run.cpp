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

#include <cerrno>
#include <cstdio>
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
#include "sweep/plan_file.h"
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
      "Options:\n"
      "  --jobs N      runs at a time (default: the CPUs this process may use, divided\n"
      "                by T: one-thread runs give the most samples per second in all)\n"
      "  --threads T   train threads per run, 1 to 256 or auto (default:\n"
      "                MORVANE_THREADS when set, else 1)\n"
      "  --task I      only the run on line I+1 of the plan (I from 0), waiting for its\n"
      "                lock if another process holds it: one Slurm array task\n"
      "  -h, --help    this text\n"
      "\n"
      "SIGTERM, SIGINT, SIGUSR1 or SIGHUP: every run saves its state and stops, and\n"
      "the command exits 3; the next call continues them.\n");
}

constexpr std::string_view EXIT_CODES =
    "Exit codes: 0 every run asked for is finished, 1 a run failed or was left to\n"
    "another runner (or the plan is unusable), 2 unusable command line,\n"
    "3 interrupted (the runs saved their state).";

constexpr KnownOption OPTIONS[] = {{"--jobs", true}, {"--threads", true}, {"--task", true}};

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
                int lock, const sigset_t& saved_mask) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), run.args.begin(), run.args.end());
  words.insert(words.end(), {"--threads", std::to_string(threads)});
  if (resume) words.emplace_back("--resume");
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

}  // namespace

int run_sweep_run(std::span<char* const> args) {
  ParsedArgs parsed;
  if (auto code = parse_command(COMMAND, args, OPTIONS, 1, print_help, parsed, EXIT_CODES)) return *code;
  if (parsed.positionals.empty()) return usage_error(COMMAND, "name the sweep's folder");
  bool ok = true;
  const auto threads = static_cast<std::uint64_t>(threads_option(COMMAND, parsed, 1, ok));
  const std::uint64_t jobs = count_option(
      COMMAND, parsed, "--jobs",
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(available_cpus()) / std::max<std::uint64_t>(threads, 1)),
      ok);
  const auto task_text = parsed.value("--task");
  const std::uint64_t task = count_option(COMMAND, parsed, "--task", 0, ok);
  if (!ok) return EXIT_USAGE;
  if (jobs < 1) return usage_error(COMMAND, "--jobs needs a whole number from 1");

  std::string error;
  const auto plan = read_plan(std::string(parsed.positionals[0]), error);
  if (!plan) return report_failure(COMMAND, "%s", error.c_str());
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

  const std::string program = own_executable();
  std::deque<std::size_t> pending;
  if (task_text) {
    pending.push_back(task);
  } else {
    for (std::size_t n = 0; n < plan->runs.size(); ++n) pending.push_back(n);
  }
  std::vector<ActiveRun> active;
  Tally tally;
  int caught = 0;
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
      const pid_t pid = start_run(*plan, run, program, threads, resume, lock.get(), saved_mask);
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
    const int signal = sigwaitinfo(&signals, &info);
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
  std::printf(
      "sweep run: %zu of %zu runs finished (%zu now), %zu failed, %zu interrupted, %zu left to another runner\n",
      tally.finished_before + tally.finished_now, asked, tally.finished_now, tally.failed, tally.interrupted,
      tally.left);
  if (!finish_standard_output(COMMAND)) return EXIT_FAILURE_RUNTIME;
  if (caught != 0 || tally.interrupted > 0) return EXIT_UNFINISHED;
  return tally.failed > 0 || tally.left > 0 || tally.finished_before + tally.finished_now < asked ? EXIT_FAILURE_RUNTIME
                                                                                                  : EXIT_OK;
}
