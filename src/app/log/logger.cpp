/*
 * Writes log messages to the run's log files and prints steps and results on the console, while
 * remembering what the run should report. Get() builds the one logger on first use from the flags
 * set by NoLog, UiToStandardError and ReadOnlyRun, so these must be called before it. Methods that
 * change state take mutex_ and then call the Locked helpers, which expect it held. UiOpen starts a
 * step line and UiFinish draws its result over it or, without a terminal, on a line below.
 * LogLocked keeps the most severe message for UiLastError to print.
 */
#include "app/log/logger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

namespace kiv::log {
namespace {

bool gWriteLogs = true;
bool gUiToStandardError = false;
bool gReadOnlyRun = false;
std::unique_ptr<Logger> gLogger;
std::mutex gLoggerMutex;

const char *LevelName(Level level) {
  switch (level) {
  case Level::Debug:
    return "DEBUG";
  case Level::Info:
    return "INFO";
  case Level::Warn:
    return "WARN";
  case Level::Error:
    return "ERROR";
  }
  return "INFO";
}

// The per-run file sits in world-writable /tmp under a predictable name: never follow a
// link planted there and never append to a file someone else owns or that has a second name.
// The files carry the command line and saved values: only their owner reads them.
int OpenLogFile(const std::string &path, std::string *reason) {
  // Non-blocking: opening a planted FIFO must fail at once, not wait for a reader.
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    *reason = "cannot open log file " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file examined is the one written to.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    *reason = "refusing log file " + path + ": not a regular file owned by this user";
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

// Another user can take the per-run name first; the run then logs to a name no one can have
// taken, made next to it (same prefix and time, so it still sorts with the other runs).
int OpenUniqueLogFile(const std::string &taken, std::string *path, std::string *reason) {
  std::string stem = taken.ends_with(".log") ? taken.substr(0, taken.size() - 4) : taken;
  std::string name = stem + "-XXXXXX.log";
  // mkostemps creates the file exclusively, open to its owner only, and replaces the X's inside
  // `name`; 4 is the length of ".log".
  int fd = ::mkostemps(name.data(), 4, O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    *reason = "cannot create a log file like " + name + ": " + std::strerror(errno);
    return -1;
  }
  *path = name;
  return fd;
}

// The name of the real user id; empty when the lookup fails, which Get() treats as not root.
std::string CurrentUserName() {
  struct passwd pwd {};
  struct passwd *result = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr) {
    return "";
  }
  return pwd.pw_name;
}

} // namespace

std::string LogTimestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  char msbuf[8];
  std::snprintf(msbuf, sizeof msbuf, ".%03d", static_cast<int>(ms));
  out += msbuf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    return out + "Z";
  }
  char sign = off < 0 ? '-' : '+';
  // Made positive first, so the division gives plain digits: -12600 seconds become '-', 3 and 30,
  // printed as -0330.
  off = off < 0 ? -off : off;
  char zbuf[32];
  std::snprintf(zbuf, sizeof zbuf, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zbuf;
}

// The name is exact to the second: two runs started within one share a name, and for the same user
// both append to the one file.
std::string SingleRunFileName() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s/%s%d.%02d.%02d-%02d.%02d.%02d.log", kRunLogDirectory,
                kRunLogPrefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool ConsoleWantsColor() {
  if (!::isatty(STDOUT_FILENO)) {
    return false;
  }
  const char *term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") {
    return false;
  }
  const char *noColor = std::getenv("NO_COLOR");
  return noColor == nullptr || *noColor == '\0';
}

Logger::Logger(const LoggerOptions &options) : options_(options) {}

Logger::~Logger() {
  for (int fd : fds_) {
    ::close(fd);
  }
}

std::unique_ptr<Logger> Logger::Create(const LoggerOptions &options, std::string *reason) {
  std::unique_ptr<Logger> logger(new Logger(options));
  // Without logs nothing is opened or printed, and GetLogFileNames() has nothing to name; the
  // error and warning state is still kept.
  if (!options.writeLogs) {
    logger->options_.runFile.clear();
    logger->options_.sharedFile.clear();
    logger->options_.ui = nullptr;
    return logger;
  }
  std::string notice;
  for (const std::string *path : {&options.runFile, &options.sharedFile}) {
    if (path->empty()) {
      continue;
    }
    int fd = OpenLogFile(*path, reason);
    // Only the run file gets a substitute name; a shared file that cannot be opened fails the
    // creation, and the destructor closes what was opened before.
    if (fd < 0 && path == &options.runFile) {
      std::string unique;
      fd = OpenUniqueLogFile(*path, &unique, reason);
      if (fd >= 0) {
        // Stored so that GetLogFileNames() names the file really written. The first failure moves
        // into the notice and `reason` is emptied, as creation did not fail.
        logger->options_.runFile = unique;
        notice = *reason + "; this run's detailed log is " + unique;
        reason->clear();
      }
    }
    if (fd < 0) {
      return nullptr;
    }
    logger->fds_.push_back(fd);
    logger->fdLevels_.push_back(path == &options.sharedFile ? options.sharedFileLevel
                                                            : Level::Debug);
  }
  if (!notice.empty()) {
    logger->UiWarn("%s", notice);
  }
  return logger;
}

// The caller holds mutex_. With `remember` false the message is written but leaves the run's state
// alone. A lower errorMessageLevel_ is more severe and the test is strict, so the first message of
// a level stays: after a warning (2) an error replaces it (2 > 1), a second error does not (1 >
// 1).
void Logger::LogLocked(Level level, const std::string &message, bool remember) {
  if (!remember) {
  } else if (level == Level::Warn) {
    isWarning_ = true;
    if (errorMessageLevel_ > 2) {
      errorMessage_ = message;
      errorMessageLevel_ = 2;
    }
  } else if (level == Level::Error) {
    isError_ = true;
    if (errorMessageLevel_ > 1) {
      errorMessage_ = message;
      errorMessageLevel_ = 1;
    }
  }
  if (options_.capture) {
    captured_.push_back(std::string(LevelName(level)) + "\t" + message);
  }
  if (fds_.empty()) {
    return;
  }
  std::string line = LogTimestamp() + "\t" + LevelName(level) + "\t" + message + "\n";
  for (size_t i = 0; i < fds_.size(); ++i) {
    if (level < fdLevels_[i]) {
      continue;
    }
    int fd = fds_[i];
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      // A write may take part of the line or be interrupted, so the rest is sent again; any other
      // failure gives up on this file's copy and the run goes on.
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}

void Logger::Log(Level level, const std::string &message) {
  std::lock_guard lock(mutex_);
  LogLocked(level, message);
}

void Logger::WriteConsoleLocked(const std::string &text, const char *color) {
  if (options_.ui == nullptr) {
    return;
  }
  if (color != nullptr && options_.color) {
    *options_.ui << color << text << "\x1b[0m";
  } else {
    *options_.ui << text;
  }
  // A step line has no newline yet, so it could otherwise stay in the buffer.
  options_.ui->flush();
}

void Logger::FinishUiStartedLocked() {
  // Ends a step line still open, so the next text does not run into it. UiOpen sets the flag only
  // when it can redraw.
  if (uiStarted_) {
    WriteConsoleLocked("\n", nullptr);
  }
  uiStarted_ = false;
}

// Rank 0 lies below both tests in LogLocked, so no later warning or error replaces this message,
// though another ConcludeWith does.
void Logger::ConcludeWith(const std::string &message) {
  std::lock_guard lock(mutex_);
  LogLocked(Level::Error, message, false);
  isError_ = true;
  errorMessage_ = message;
  errorMessageLevel_ = 0;
}

void Logger::UiWrite(const std::string &console, const std::string &logLine, Level level,
                     const char *color) {
  std::lock_guard lock(mutex_);
  FinishUiStartedLocked();
  WriteConsoleLocked(console, color);
  // A console error flags the run but is not the message the summary repeats.
  LogLocked(level, logLine, level != Level::Error);
  if (level == Level::Error) {
    isError_ = true;
  }
}

namespace {

std::string TrimBlanks(std::string text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

} // namespace

void Logger::UiOpen(bool progress, const std::string &message) {
  std::lock_guard lock(mutex_);
  if (!options_.redraw) {
    // Nothing can be drawn over where no terminal is: each step and each change of its progress
    // is a line of its own, and a progress text that did not change is not repeated.
    std::string line = TrimBlanks(message);
    if (!progress || line != uiLastMessage_) {
      WriteConsoleLocked(" \u2794 " + line + "\n", nullptr);
      LogLocked(Level::Info, "\u2794 " + line);
    }
    uiLastMessage_ = line;
    return;
  }
  if (!progress) {
    FinishUiStartedLocked();
    WriteConsoleLocked(" \u2794 " + message, nullptr);
    LogLocked(Level::Info, "\u2794 " + message);
  } else {
    // The carriage return draws over the line but clears nothing, so blanks at the end of
    // `message` cover a longer text before it. The log gets it without them.
    WriteConsoleLocked("\r \u2794 " + message, nullptr);
    std::string trimmed = message;
    while (!trimmed.empty() && trimmed.back() == ' ') {
      trimmed.pop_back();
    }
    LogLocked(Level::Info, "\u2794 " + trimmed);
  }
  uiLastMessage_ = message;
  uiStarted_ = true;
}

void Logger::UiFinish(bool ok) {
  std::lock_guard lock(mutex_);
  const char *glyph = ok ? "\u2713 " : "\u2718 ";
  const char *start = options_.redraw ? "\r " : " ";
  WriteConsoleLocked(start + (glyph + uiLastMessage_) + "\n", ok ? kGreen : kRed);
  LogLocked(Level::Info, glyph + uiLastMessage_);
  // Forgotten, so the next progress text is printed even if it equals this one.
  uiLastMessage_.clear();
  uiStarted_ = false;
}

void Logger::UiFinishedSuccess() {
  UiFinish(true);
}

void Logger::UiFinishedError() {
  UiFinish(false);
}

bool Logger::UiFinished(bool ok) {
  UiFinish(ok);
  return ok;
}

// An error outranks a warning; true tells the caller that the run has failed.
bool Logger::UiLastError() {
  std::lock_guard lock(mutex_);
  FinishUiStartedLocked();
  if (isError_ && !errorMessage_.empty()) {
    WriteConsoleLocked("\n \u2718 " + errorMessage_ + "\n", kRed);
  } else if (isWarning_ && !errorMessage_.empty()) {
    WriteConsoleLocked("\n \u26a0\ufe0f " + errorMessage_ + "\n", kYellow);
  }
  return isError_;
}

bool Logger::IsSuccess() const {
  std::lock_guard lock(mutex_);
  return !isError_;
}

bool Logger::IsWarning() const {
  std::lock_guard lock(mutex_);
  return isWarning_;
}

std::vector<std::string> Logger::GetLogFileNames() const {
  std::vector<std::string> names;
  if (!options_.runFile.empty()) {
    names.push_back(options_.runFile);
  }
  if (!options_.sharedFile.empty()) {
    names.push_back(options_.sharedFile);
  }
  return names;
}

std::vector<std::string> Logger::Captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

void Logger::ClearCaptured() {
  std::lock_guard lock(mutex_);
  captured_.clear();
}

std::string Logger::RememberedMessage() const {
  std::lock_guard lock(mutex_);
  return errorMessage_;
}

void NoLog() {
  gWriteLogs = false;
}

void UiToStandardError() {
  gUiToStandardError = true;
}

void ReadOnlyRun() {
  gReadOnlyRun = true;
}

Logger &Get() {
  std::lock_guard lock(gLoggerMutex);
  if (!gLogger) {
    LoggerOptions options;
    options.writeLogs = gWriteLogs;
    options.runFile = gReadOnlyRun ? "" : SingleRunFileName();
    if (gWriteLogs) {
      if (CurrentUserName() == "root") {
        options.sharedFile = kSharedLogFile;
        // A read-only run has no file of its own and adds only warnings and errors to the shared
        // one.
        options.sharedFileLevel = gReadOnlyRun ? Level::Warn : Level::Debug;
      }
      options.ui = gUiToStandardError ? &std::cerr : &std::cout;
      options.color = !gUiToStandardError && ConsoleWantsColor();
      options.redraw = ::isatty(gUiToStandardError ? STDERR_FILENO : STDOUT_FILENO) != 0;
    }
    std::string reason;
    gLogger = Logger::Create(options, &reason);
    if (!gLogger) {
      std::cerr << "kiv-installer: " << reason << std::endl;
      // _Exit skips static destructors and exit handlers, which would run with gLoggerMutex still
      // held here.
      std::_Exit(2);
    }
  }
  return *gLogger;
}

// Destroys the logger held before and closes its files, so references from earlier Get() calls end
// here. After a null one the next Get() builds anew.
void Install(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(gLoggerMutex);
  gLogger = std::move(logger);
}

} // namespace kiv::log
