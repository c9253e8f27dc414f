#include "app/interrupt/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>

namespace kiv::interrupt {
namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};

std::atomic<int> gFirst{0};
int gWake[2] = {-1, -1};
std::function<void(int)> gOnFirst;

// Slots the handler reads without locking: a pid, or 0 for a free slot.
std::array<std::atomic<pid_t>, 32> gChildren{};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void OnSignal(int signo) {
  int none = 0;
  if (!gFirst.compare_exchange_strong(none, signo)) {
    // The operator insists: no finishing steps, and no child left behind in its own group.
    for (auto &slot : gChildren) {
      if (pid_t pid = slot.load(); pid > 0) {
        ::kill(-pid, SIGKILL);
      }
    }
    ::_exit(128 + signo);
  }
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] ssize_t n = ::write(gWake[1], &byte, 1);
  errno = saved;
}

// Reports the first signal outside the handler, where logging is allowed.
void Watch() {
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(gWake[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && gOnFirst) {
    gOnFirst(static_cast<unsigned char>(byte));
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

void SimulateForTests(int signo) {
  gFirst = signo;
}

} // namespace kiv::interrupt
