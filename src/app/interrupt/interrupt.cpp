#include "app/interrupt/interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace kiv::interrupt {
namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

std::atomic<int> gFirst{0};
int gWake[2] = {-1, -1};
std::function<void(int)> gOnFirst;
// The first signal is reported once: by the watching thread, or by the run itself when it ends
// before that thread was scheduled.
std::mutex gReportLock;
bool gReported = false;

// Slots the handler reads without locking: a pid, or 0 for a free slot.
std::array<std::atomic<pid_t>, 32> gChildren{};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

// Paths a second signal removes. A slot is free (0), being written (1) or held (2); the handler
// reads held slots only.
struct DoomedPath {
  std::atomic<int> state{0};
  char path[4096] = {};
};
std::array<DoomedPath, 8> gDoomed;

// Removes `name` below `dirfd` and everything under it, with system calls a handler may make;
// the depth is bounded, as the run's own scratch directories are shallow.
void RemoveTree(int dirfd, const char *name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || (errno != EISDIR && errno != EPERM) || depth > 16) {
    return;
  }
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  alignas(8) char buf[2048];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short len = 0;
      std::memcpy(&len, buf + at + 16, sizeof len);
      const char *entry = buf + at + 19;
      if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0) {
        RemoveTree(fd, entry, depth + 1);
      }
      at += len;
    }
  }
  ::close(fd);
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

void OnSignal(int signo) {
  int none = 0;
  if (!gFirst.compare_exchange_strong(none, signo)) {
    // The operator insists: no finishing steps, and no child left behind in its own group.
    for (auto &slot : gChildren) {
      if (pid_t pid = slot.load(); pid > 0) {
        ::kill(-pid, SIGKILL);
      }
    }
    for (auto &doomed : gDoomed) {
      if (doomed.state.load() == 2) {
        RemoveTree(AT_FDCWD, doomed.path, 0);
      }
    }
    ::_exit(128 + signo);
  }
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] ssize_t n = ::write(gWake[1], &byte, 1);
  errno = saved;
}

void ReportOnce(int signo) {
  std::lock_guard lock(gReportLock);
  if (!gReported && signo != 0 && gOnFirst) {
    gReported = true;
    gOnFirst(signo);
  }
}

// Reports the first signal outside the handler, where logging is allowed.
void Watch() {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(gWake[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) {
    ReportOnce(static_cast<unsigned char>(byte));
  }
}

} // namespace

bool Install(std::function<void(int)> onFirst) {
  if (gWake[0] >= 0) {
    return true;
  }
  if (::pipe2(gWake, O_CLOEXEC) != 0) {
    return false;
  }
  gOnFirst = std::move(onFirst);
  try {
    std::thread(Watch).detach();
  } catch (const std::system_error &) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // The steps go on after the first signal, so their system calls resume rather than fail.
  action.sa_flags = SA_RESTART;
  for (int signo : kSignals) {
    if (::sigaction(signo, &action, nullptr) != 0) {
      return false;
    }
  }
  return true;
}

int Received() {
  return gFirst.load();
}

void Report() {
  ReportOnce(gFirst.load());
}

std::string SignalName(int signo) {
  switch (signo) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  default:
    return "signal " + std::to_string(signo);
  }
}

void Track(pid_t child) {
  for (auto &slot : gChildren) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, child)) {
      return;
    }
  }
}

void Forget(pid_t child) {
  for (auto &slot : gChildren) {
    pid_t tracked = child;
    if (slot.compare_exchange_strong(tracked, 0)) {
      return;
    }
  }
}

bool RemoveOnHardExit(const std::string &path) {
  if (path.empty() || path.size() >= sizeof(DoomedPath::path)) {
    return false;
  }
  for (auto &doomed : gDoomed) {
    int free = 0;
    if (doomed.state.compare_exchange_strong(free, 1)) {
      std::memcpy(doomed.path, path.c_str(), path.size() + 1);
      doomed.state.store(2);
      return true;
    }
  }
  return false;
}

void Release(const std::string &path) {
  for (auto &doomed : gDoomed) {
    int held = 2;
    if (doomed.state.load() == 2 && path == doomed.path &&
        doomed.state.compare_exchange_strong(held, 1)) {
      doomed.path[0] = '\0';
      doomed.state.store(0);
      return;
    }
  }
}

void SimulateForTests(int signo) {
  gFirst = signo;
  if (signo == 0) {
    std::lock_guard lock(gReportLock);
    gReported = false;
  }
}

} // namespace kiv::interrupt
