#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace fixtures {
namespace {

std::runtime_error failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// A file descriptor, closed with the object.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw failure("pipe");
  return {Descriptor(fds[0]), Descriptor(fds[1])};
}

Descriptor open_file(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw failure("cannot open " + path);
  return Descriptor(fd);
}

// Standard input holding `text`: an anonymous file, read from its start.
Descriptor input_holding(const std::string& text) {
  Descriptor file(::memfd_create("stdin", MFD_CLOEXEC));
  if (file.get() < 0) throw failure("memfd_create");
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(file.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw failure("cannot write standard input");
    done += static_cast<std::size_t>(wrote);
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) throw failure("lseek");
  return file;
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with the options' changes.
std::vector<std::string> environment_for(const ChildOptions& options) {
  auto named_in = [](const std::vector<std::string>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return name_of(entry) == name; });
  };
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string name = name_of(*e);
    if (!named_in(options.env, name) && !named_in(options.unset, name)) entries.emplace_back(*e);
  }
  for (const std::string& entry : options.env) {
    if (!named_in(options.unset, name_of(entry))) entries.push_back(entry);
  }
  if (options.peak_memory) {
    // LeakSanitizer cannot run in a traced process: a sanitized child that is
    // measured runs without it.
    const auto asan = std::find_if(entries.begin(), entries.end(),
                                   [](const std::string& entry) { return name_of(entry) == "ASAN_OPTIONS"; });
    if (asan != entries.end()) {
      *asan += ":detect_leaks=0";
    } else {
      entries.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    }
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child, where only async-signal-safe calls may be made: says which
// step failed on standard error and ends with `code`.
[[noreturn]] void give_up(const char* step, int code) {
  const char* reason = ::strerrordesc_np(errno);
  for (const char* part : {"child process: ", step, ": ", reason ? reason : "error", "\n"}) {
    if (::write(2, part, std::strlen(part)) < 0) break;
  }
  ::_exit(code);
}

// Starts the child on the given standard streams.
pid_t start(const ChildOptions& options, int in, int out, int err) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> argument_strings{options.program};
  argument_strings.insert(argument_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = pointers_to(argument_strings);
  std::vector<std::string> environment = environment_for(options);
  std::vector<char*> envp = pointers_to(environment);
  const rlimit address_space{options.address_space_limit.value_or(0), options.address_space_limit.value_or(0)};
  const rlimit file_size{options.file_size_limit.value_or(0), options.file_size_limit.value_or(0)};
  const uid_t user = options.user.value_or(0);
  const gid_t group = options.group.value_or(static_cast<gid_t>(user));

  const pid_t pid = ::fork();
  if (pid < 0) throw failure("fork");
  if (pid > 0) return pid;

  // As a shell starts a program, whatever this process does with signals.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGALRM, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);  // a write past a file-size limit kills, unless the program says otherwise
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(CHILD_SETUP_FAILED);
  if (options.address_space_limit && ::setrlimit(RLIMIT_AS, &address_space) != 0) {
    give_up("address-space limit", CHILD_SETUP_FAILED);
  }
  if (options.file_size_limit && ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
    give_up("file-size limit", CHILD_SETUP_FAILED);
  }
  if (options.user) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) {
      give_up("user", CHILD_SETUP_FAILED);
    }
  }
  if (options.timeout_seconds > 0) ::alarm(options.timeout_seconds);  // survives exec
  if (options.peak_memory && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) give_up("ptrace", CHILD_SETUP_FAILED);
  ::execve(argv[0], argv.data(), envp.data());
  give_up(argv[0], CHILD_EXEC_FAILED);
}

// Waits for the child to end, retried only when a signal interrupts the wait.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw failure("waitpid");
  }
  return status;
}

// The high-water mark of resident memory of a process held at its exit, in kB.
long peak_rss_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Waits for a traced child to end: it stops first at its exec, then at each
// signal sent to it (passed on as it came) and at its exit, where its peak
// memory is read. Gives its wait status.
int wait_traced(pid_t pid, long& peak_rss_kb) {
  for (bool exec_seen = false;;) {
    const int status = wait_for(pid);
    if (!WIFSTOPPED(status)) return status;
    long signal = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak_rss_kb = peak_rss_of(pid);
    } else if (!exec_seen && WSTOPSIG(status) == SIGTRAP) {
      exec_seen = true;
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACEEXIT)));
    } else {
      signal = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal));
  }
}

Descriptor standard_input(const ChildOptions& options) {
  return options.stdin_text ? input_holding(*options.stdin_text) : open_file(options.stdin_path, O_RDONLY);
}

// Reads both pipes to their ends, whichever the child writes first.
void drain(Descriptor& out, Descriptor& err, RunResult& result) {
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  for (;;) {
    int open_pipes = 0;
    for (const pollfd& fd : fds) open_pipes += fd.fd >= 0 ? 1 : 0;
    if (open_pipes == 0) break;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw failure("poll");
    }
    for (int n = 0; n < 2; ++n) {
      if (fds[n].fd < 0 || fds[n].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[n].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        texts[n]->append(buffer, static_cast<std::size_t>(got));
      } else {
        fds[n].fd = -1;
      }
    }
  }
  out.close();
  err.close();
}

}  // namespace

RunResult run(const ChildOptions& options) {
  const Descriptor in = standard_input(options);
  Pipe out_pipe;
  Pipe err_pipe;
  Descriptor out_file;
  if (!options.stdout_path.empty()) {
    out_file = open_file(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
  } else if (options.stdout_reader_gone) {
    Pipe gone = make_pipe();
    out_file = std::move(gone.write);  // its reader closes here
  } else {
    out_pipe = make_pipe();
  }
  if (!options.stderr_to_stdout) err_pipe = make_pipe();
  const int out = out_file.get() >= 0 ? out_file.get() : out_pipe.write.get();
  const int err = options.stderr_to_stdout ? out : err_pipe.write.get();

  const pid_t pid = start(options, in.get(), out, err);
  out_pipe.write.close();  // the pipes end when the child's copies close
  err_pipe.write.close();
  out_file.close();
  RunResult result;
  int status = 0;
  if (options.peak_memory) {
    // The tracer (this thread) lets the child on at each stop while another
    // thread reads its output.
    std::exception_ptr failed;
    std::jthread reader([&] {
      try {
        drain(out_pipe.read, err_pipe.read, result);
      } catch (...) {
        failed = std::current_exception();
      }
    });
    status = wait_traced(pid, result.peak_rss_kb);
    reader.join();
    if (failed) std::rethrow_exception(failed);
  } else {
    drain(out_pipe.read, err_pipe.read, result);
    status = wait_for(pid);
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

RunResult run_trainer(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return run({.args = args, .env = env});
}

BackgroundChild::BackgroundChild(const ChildOptions& options) {
  const Descriptor in = standard_input(options);
  const Descriptor out = open_file(options.stdout_path.empty() ? "/dev/null" : options.stdout_path,
                                   O_WRONLY | O_CREAT | (options.stdout_path.empty() ? 0 : O_TRUNC));
  const Descriptor err =
      options.stderr_to_stdout ? Descriptor(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0)) : open_file("/dev/null", O_WRONLY);
  pid_ = start(options, in.get(), out.get(), err.get());
}

BackgroundChild::~BackgroundChild() {
  if (pid_ < 0) return;
  try {
    kill_and_wait();
  } catch (const std::exception&) {
    // Already reaped elsewhere: nothing is left to end.
  }
}

int BackgroundChild::kill_and_wait(int signal) {
  ::kill(pid_, signal);
  return wait();
}

int BackgroundChild::wait() {
  const pid_t pid = std::exchange(pid_, -1);
  if (pid < 0) throw std::logic_error("the background child was already waited for");
  return wait_for(pid);
}

}  // namespace fixtures
