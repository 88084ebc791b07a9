#pragma once

// Running the trainer in a child whose limits or user the test chooses,
// with its output read back through pipes (which no file-size limit touches).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace reliability {

struct ChildSetup {
  // A limit on the size of every file the child writes; SIGXFSZ is then
  // ignored, so that a write past the limit fails with EFBIG.
  std::optional<rlim_t> file_size_limit;
  // Run as this user and group (needs root), e.g. to meet file permissions.
  std::optional<uid_t> user;
  // Ends the child with SIGALRM after this many seconds, so that a run that
  // hangs fails the test instead of stalling it.
  unsigned timeout_seconds = 120;
  // The program to run: the trainer of this build unless a copy is named.
  std::string program = MORVANE_TRAIN_PATH;
  // Standard output is a pipe whose reader has gone: every write to it fails
  // (EPIPE, with SIGPIPE unless ignored), and nothing of it is captured.
  bool output_reader_gone = false;
};

inline fixtures::RunResult run_trainer_as(const std::vector<std::string>& args, const ChildSetup& setup) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> strings{setup.program};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int gone_pipe[2] = {-1, -1};
  if (setup.output_reader_gone) {
    if (::pipe2(gone_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::close(gone_pipe[0]);
  }

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts a program, whatever this process does
    if (setup.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit bound{*setup.file_size_limit, *setup.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(126);
    }
    if (setup.user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*setup.user) != 0 || ::setuid(*setup.user) != 0) ::_exit(126);
    }
    ::alarm(setup.timeout_seconds);  // survives exec
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(setup.output_reader_gone ? gone_pipe[1] : out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (setup.output_reader_gone) ::close(gone_pipe[1]);

  fixtures::RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int n = 0; n < 2; ++n) {
      if (fds[n].fd < 0 || fds[n].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[n].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[n]->append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[n].fd);
        fds[n].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) result.err += "[ended by signal " + std::to_string(WTERMSIG(status)) + "]";
  return result;
}

}  // namespace reliability
