/*
 * Answers questions about the host: kernel, OS release, usable CPUs, host name and user. The
 * kernel name comes from a child process, the rest from system calls or a file read in this
 * process. Failures are logged here and turned into a fallback value, so callers get no error to
 * handle. Only the CPU count is kept; the other facts are looked up again on each call.
 */
#include "app/host/host_facts.h"

#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "app/host/process_runner.h"
#include "app/log/logger.h"
#include "app/text/text_util.h"

namespace kiv::host {
namespace {

int64_t CountCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only CPUs this process may run on, which can be fewer than are
  // online. The call fails when the kernel's mask is larger than cpu_set_t; the online count then
  // serves, and 1 is the floor.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return n;
    }
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// Taken while the process starts, before any thread could change the affinity.
const int64_t gCpusAtStart = CountCpus();

std::string OsReleaseValue(std::string_view value) {
  return std::string(text::Trim(value, " \"\n\r"));
}

} // namespace

std::string KernelName() {
  ProcessRequest request;
  request.argv = {"uname", "-sr"};
  auto result = GetProcessRunner().Run(request);
  if (!result.Ok()) {
    log::Get().Error("cannot read the OS kernel info: %s", result.error);
    return {};
  }
  std::string out = result.output;
  // "Linux 5.14.0" has its first blank at 5, so "Linux" is kept and lowered to "linux".
  size_t blank = out.find(' ');
  if (blank != std::string::npos && blank != 0) {
    out.resize(blank);
  }
  return text::ToLower(out);
}

std::string OsVersion(const std::string &osReleasePath) {
  std::ifstream in(osReleasePath);
  if (!in) {
    log::Get().Warn("cannot read OS version");
    return "N/A";
  }
  std::string name;
  std::string version;
  std::string line;
  while (std::getline(in, line)) {
    // An overlong line ends the scan, but values found before it are still used.
    if (line.size() > 64 * 1024) {
      break;
    }
    std::vector<std::string_view> parts;
    std::string_view rest = line;
    for (size_t eq; (eq = rest.find('=')) != std::string_view::npos;) {
      parts.push_back(rest.substr(0, eq));
      rest.remove_prefix(eq + 1);
    }
    parts.push_back(rest);
    if (parts.size() < 2) {
      continue;
    }
    // Keys must match exactly, so PRETTY_NAME is not taken for NAME; a repeated key overwrites the
    // earlier value.
    if (parts[0] == "NAME") {
      name = OsReleaseValue(parts[1]);
    } else if (parts[0] == "VERSION_ID") {
      version = OsReleaseValue(parts[1]);
    }
  }
  return std::string(text::Trim(name + " " + version, " "));
}

int64_t CpusAtStart() {
  return gCpusAtStart;
}

std::string HostName() {
  // The buffer is zeroed and its last byte withheld from the call, so the name is terminated even
  // if it was truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    log::Get().Error("cannot get the system host name: %s", std::strerror(errno));
    return {};
  }
  return buf;
}

std::string UserName() {
  uid_t uid = ::getuid();
  struct passwd pw {};
  struct passwd *found = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives rc 0 and a null `found`, so `found` decides and rc only picks
  // the message. The strings in `pw` point into `buf`, which must live until the name is copied
  // into the result.
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    std::string why = rc != 0 ? std::strerror(rc) : "user: unknown userid " + std::to_string(uid);
    log::Get().Error("cannot get the user name: %s", why);
    return {};
  }
  log::Get().Debug("running as user %s, UID %s", std::string(pw.pw_name), std::to_string(uid));
  return pw.pw_name;
}

} // namespace kiv::host
