#include "app/host/process_runner.h"

#include "app/interrupt/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char **environ;

namespace kiv::host {
namespace {

class SystemRunner : public ProcessRunner {
public:
  ProcessResult Run(const ProcessRequest &request) override;
  std::vector<ProcessResult> RunAll(const std::vector<ProcessRequest> &requests) override;
};

ProcessRunner *gRunner = nullptr;

void CloseBoth(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) {
      ::close(fds[i]);
      fds[i] = -1;
    }
  }
}

using Clock = std::chrono::steady_clock;

// The child's standard output and error, each a pipe: [0] the installer reads, [1] the child
// writes.
struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  Pipes() = default;
  Pipes(const Pipes &) = delete;
  Pipes &operator=(const Pipes &) = delete;
  ~Pipes() {
    CloseBoth(out);
    CloseBoth(err);
  }
  bool Open() { return ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0; }
  // Once the child has them, the installer must not keep the write ends open: the reads would
  // never see the end of the output.
  void CloseWriteEnds() {
    ::close(out[1]);
    ::close(err[1]);
    out[1] = err[1] = -1;
  }
};

// Starts the program without a shell, its input /dev/null and its output into the pipes, in a
// process group of its own so that killing the group ends whatever it started too. Returns the
// error number of posix_spawnp (0 when started).
int Spawn(const ProcessRequest &request, const Pipes &pipes, pid_t *pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes.err[1], STDERR_FILENO);
  if (!request.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<char *> argv;
  for (const auto &a : request.argv) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// How long the next poll may wait: -1 without limit. False, with the result marked, when the
// run must stop now because of an interrupt or the deadline.
bool NextWait(const ProcessRequest &request, Clock::time_point end, ProcessResult &result,
              int *timeout) {
  // How often a child that an interrupt ends looks for one; the handler cannot wake the poll.
  constexpr int kInterruptCheckMs = 100;
  *timeout = -1;
  if (request.endsOnInterrupt) {
    if (interrupt::Received() != 0) {
      result.interrupted = true;
      return false;
    }
    *timeout = kInterruptCheckMs;
  }
  if (request.deadline.count() > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      return false;
    }
    *timeout = *timeout < 0 ? static_cast<int>(left.count())
                            : std::min(*timeout, static_cast<int>(left.count()));
  }
  return true;
}

// Reads the child's output and error until both end, the deadline passes or an interrupt ends
// the run.
void Collect(const ProcessRequest &request, Pipes &pipes, ProcessResult &result) {
  const auto end = Clock::now() + request.deadline;
  struct pollfd fds[2] = {{pipes.out[0], POLLIN, 0}, {pipes.err[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.output, &result.errorOutput};
  int *ends[2] = {&pipes.out[0], &pipes.err[0]};
  int open = 2;
  char buf[8192];
  int timeout = -1;
  while (open > 0 && NextWait(request, end, result, &timeout)) {
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(*ends[i]);
        *ends[i] = fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Ends a child the deadline or an interrupt stopped, waits for it and says how it ended.
void Reap(pid_t pid, ProcessResult &result) {
  if (result.timedOut || result.interrupted) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  interrupt::Forget(pid);
  if (result.interrupted) {
    result.error = "interrupted";
  } else if (result.timedOut) {
    result.error = "deadline exceeded";
  } else if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
    if (result.exitStatus != 0) {
      result.error = "exit status " + std::to_string(result.exitStatus);
    }
  } else if (WIFSIGNALED(status)) {
    result.error = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
}

ProcessResult SystemRunner::Run(const ProcessRequest &request) {
  ProcessResult result;
  if (request.argv.empty()) {
    result.error = "no program given";
    return result;
  }
  if (request.endsOnInterrupt && interrupt::Received() != 0) {
    result.interrupted = true;
    result.error = "interrupted";
    return result;
  }
  Pipes pipes;
  if (!pipes.Open()) {
    result.error = std::strerror(errno);
    return result;
  }
  pid_t pid = -1;
  int rc = Spawn(request, pipes, &pid);
  pipes.CloseWriteEnds();
  if (rc != 0) {
    result.error = "exec: \"" + request.argv[0] + "\": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  interrupt::Track(pid);
  Collect(request, pipes, result);
  // The read ends close before the wait: a child still writing then ends on SIGPIPE instead of
  // blocking on a full pipe that no one reads.
  CloseBoth(pipes.out);
  CloseBoth(pipes.err);
  Reap(pid, result);
  return result;
}

// Run keeps no state of its own, so each request after the first gets a thread that waits for
// its child while the calling thread waits for the first one.
std::vector<ProcessResult> SystemRunner::RunAll(const std::vector<ProcessRequest> &requests) {
  std::vector<ProcessResult> results(requests.size());
  std::vector<std::thread> others;
  std::vector<size_t> waiting; // requests no thread could be made for
  for (size_t i = 1; i < requests.size(); ++i) {
    try {
      others.emplace_back([this, &requests, &results, i] { results[i] = Run(requests[i]); });
    } catch (const std::system_error &) {
      waiting.push_back(i);
    }
  }
  if (!requests.empty()) {
    results[0] = Run(requests[0]);
  }
  for (size_t i : waiting) {
    results[i] = Run(requests[i]);
  }
  for (auto &t : others) {
    t.join();
  }
  return results;
}

} // namespace

std::vector<ProcessResult> ProcessRunner::RunAll(const std::vector<ProcessRequest> &requests) {
  std::vector<ProcessResult> results;
  results.reserve(requests.size());
  for (const auto &request : requests) {
    results.push_back(Run(request));
  }
  return results;
}

ProcessRunner &SystemProcessRunner() {
  static SystemRunner runner;
  return runner;
}

ProcessRunner &GetProcessRunner() {
  return gRunner ? *gRunner : SystemProcessRunner();
}

void SetProcessRunner(ProcessRunner *runner) {
  gRunner = runner;
}

} // namespace kiv::host
