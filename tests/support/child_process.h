#pragma once

// Running a program in a child process, the one way the tests do it: its
// arguments, changes to its environment, resource limits, another user, its
// standard streams and a bound on its time are fields of one record. A run in
// the foreground captures both output streams through pipes (which no
// file-size limit touches); a run in the background is killed and waited for
// when the caller says so, or at the latest when its handle goes. Nothing
// here depends on a test framework: the benchmark runs its children the same
// way.
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace fixtures {

struct ChildOptions {
  // The program to run, as argv[0]; the trainer of this build unless named.
  std::string program = MORVANE_TRAIN_PATH;
  std::vector<std::string> args{};  // after argv[0]
  // "NAME=value" entries added to the inherited environment, each replacing
  // the variable of that name; then the variables named in `unset` removed.
  std::vector<std::string> env{};
  std::vector<std::string> unset{};
  // RLIMIT_AS, in bytes.
  std::optional<rlim_t> address_space_limit{};
  // RLIMIT_FSIZE, in bytes. SIGXFSZ keeps its default action, as a shell
  // leaves it after ulimit -f: a write past the limit kills the child unless
  // the program itself ignores the signal.
  std::optional<rlim_t> file_size_limit{};
  // Run as this user, and as `group` (by default the user's number), with no
  // supplementary groups; needs root.
  std::optional<uid_t> user{};
  std::optional<gid_t> group{};
  // Standard input: these bytes when given, else the file at `stdin_path`.
  std::optional<std::string> stdin_text{};
  std::string stdin_path = "/dev/null";
  // Standard output: captured, unless it is sent to a file (such as
  // /dev/full) or to a pipe whose reader has gone, where every write fails
  // (EPIPE, with SIGPIPE unless the child ignores it).
  std::string stdout_path{};
  bool stdout_reader_gone = false;
  // Standard error goes where standard output goes, as "2>&1" makes it.
  bool stderr_to_stdout = false;
  // When not 0, the child gets SIGALRM after this many seconds, so that a
  // run that hangs fails the test instead of stalling it.
  unsigned timeout_seconds = 0;
  // Report the child's peak resident memory (RunResult::peak_rss_kb), read
  // from /proc while it is held at its exit under ptrace. The rusage of a
  // child would not do: Linux folds into it the high-water mark of this
  // process's memory, which the child shares from the fork to the exec.
  // A traced child cannot run LeakSanitizer: it runs with detect_leaks=0.
  bool peak_memory = false;
};

struct RunResult {
  int exit_code = -1;  // -1 when the process did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  std::string out;
  std::string err;
  long peak_rss_kb = 0;  // with ChildOptions::peak_memory: the high-water mark of resident memory, in kB
};

// Exit codes of a child that never reached the program: a step of the setup
// (limits, user) failed, or the program could not be started. Standard error
// then says which.
constexpr int CHILD_SETUP_FAILED = 126;
constexpr int CHILD_EXEC_FAILED = 127;

// Runs the child to its end.
RunResult run(const ChildOptions& options);

// Runs the trainer of this build with `args`, `env` added to its environment.
RunResult run_trainer(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// A child running in the background. Output that is not sent to a file is
// thrown away. The child is killed and waited for when the object goes.
class BackgroundChild {
 public:
  explicit BackgroundChild(const ChildOptions& options);
  ~BackgroundChild();
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  // Sends `signal` and waits for the child to end; gives its wait status.
  int kill_and_wait(int signal = SIGKILL);
  // Waits for the child to end on its own; gives its wait status.
  int wait();
  // The child's process id (-1 once waited for), to signal it or read /proc.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace fixtures
