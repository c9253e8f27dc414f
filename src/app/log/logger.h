#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/log/format.h"

namespace kiv::log {

enum class Level { Debug, Info, Warn, Error };

/// How a logger is set up; the process-wide one derives these from the run (see `Get`).
struct LoggerOptions {
  bool writeLogs = true;
  std::string runFile;    // per-run log file; empty writes none
  std::string sharedFile; // shared log file; empty writes none
  // The least level the shared file takes: a run that changes nothing (status every minute from
  // a monitoring job) leaves only what someone must read.
  Level sharedFileLevel = Level::Debug;
  std::ostream *ui = nullptr; // console; nullptr discards every console line
  bool color = false;
  // The console is a terminal: an open line is finished in place and progress is redrawn with
  // carriage returns. Elsewhere (a pipe, a CI log) every line is written whole, once.
  bool redraw = true;
  bool capture = false; // keep every detailed log line in memory (tests)
};

/// The detailed log files, the operator's console lines and the run's error state.
class Logger {
public:
  /// Opens the log files; returns nothing and sets the reason when a file cannot be opened.
  static std::unique_ptr<Logger> Create(const LoggerOptions &options, std::string *reason);
  ~Logger();
  Logger(const Logger &) = delete;
  Logger &operator=(const Logger &) = delete;

  /// Writes a debug line to the detailed log.
  template <typename... A> void Debug(std::string_view f, const A &...a) {
    Log(Level::Debug, Format(f, a...));
  }
  /// Writes an info line to the detailed log.
  template <typename... A> void Info(std::string_view f, const A &...a) {
    Log(Level::Info, Format(f, a...));
  }
  /// Writes a warning line and remembers it for the summary unless something is remembered.
  template <typename... A> void Warn(std::string_view f, const A &...a) {
    Log(Level::Warn, Format(f, a...));
  }
  /// Writes an error line, flags the run as failed and remembers the first error.
  template <typename... A> void Error(std::string_view f, const A &...a) {
    Log(Level::Error, Format(f, a...));
  }

  /// Writes an error line that becomes the summary line in place of whatever was remembered:
  /// the run's conclusion, which the operator must read last.
  template <typename... A> void Conclude(std::string_view f, const A &...a) {
    ConcludeWith(Format(f, a...));
  }

  /// Prints a header line between "==" marks.
  template <typename... A> void UiHeader(std::string_view f, const A &...a) {
    UiLine("\n== ", " ==\n\n", "== ", Level::Info, kBoldGreen, f, a...);
  }
  /// Prints a success line with a check mark.
  template <typename... A> void UiSuccess(std::string_view f, const A &...a) {
    UiLine(" \u2713 ", "\n", "\u2713 ", Level::Info, kGreen, f, a...);
  }
  /// Prints a warning line; it is not remembered for the summary.
  template <typename... A> void UiWarn(std::string_view f, const A &...a) {
    UiLine(" \u26a0\ufe0f ", "\n", "\u26a0\ufe0f ", Level::Info, kYellow, f, a...);
  }
  /// Prints an error line with a cross and flags the run as failed without remembering it.
  template <typename... A> void UiError(std::string_view f, const A &...a) {
    UiLine(" \u2718 ", "\n", "\u2718 ", Level::Error, kRed, f, a...);
  }
  /// Opens a step line with an arrow and no line end.
  template <typename... A> void UiStarting(std::string_view f, const A &...a) {
    UiOpen(false, Format(f, a...));
  }
  /// Rewrites the open step line in place.
  template <typename... A> void UiProgress(std::string_view f, const A &...a) {
    UiOpen(true, Format(f, a...));
  }
  /// Finishes the open step line with a check mark.
  void UiFinishedSuccess();
  /// Finishes the open step line with a cross; does not flag the run as failed.
  void UiFinishedError();
  /// Finishes the open step line after ok and returns ok.
  bool UiFinished(bool ok);
  /// Prints the summary line (first error, else first warning) and returns whether an error was
  /// flagged.
  bool UiLastError();

  /// Returns true while no error has been flagged.
  bool IsSuccess() const;
  /// Returns true once a warning has been recorded.
  bool IsWarning() const;
  /// Returns the per-run log file name, then the shared one when there is one.
  std::vector<std::string> GetLogFileNames() const;
  /// Returns the captured detailed log lines as "LEVEL\tmessage" (only with `capture`).
  std::vector<std::string> Captured() const;
  /// Forgets the captured lines (tests reuse one logger).
  void ClearCaptured();
  /// Returns the message remembered for the summary line.
  std::string RememberedMessage() const;

private:
  static constexpr const char *kBoldGreen = "\x1b[1;32m";
  static constexpr const char *kGreen = "\x1b[32m";
  static constexpr const char *kYellow = "\x1b[33m";
  static constexpr const char *kRed = "\x1b[31m";

  explicit Logger(const LoggerOptions &options);

  template <typename... A>
  void UiLine(std::string_view pre, std::string_view post, std::string_view logPre, Level level,
              const char *color, std::string_view f, const A &...a) {
    std::string console = pre.data();
    console.append(f).append(post);
    std::string logTemplate(logPre);
    logTemplate.append(f);
    UiWrite(Format(console, a...), Format(logTemplate, a...), level, color);
  }
  void Log(Level level, const std::string &message);
  void ConcludeWith(const std::string &message);
  void UiWrite(const std::string &console, const std::string &logLine, Level level,
               const char *color);
  void UiOpen(bool progress, const std::string &message);
  void UiFinish(bool ok);
  void LogLocked(Level level, const std::string &message, bool remember = true);
  void WriteConsoleLocked(const std::string &text, const char *color);
  void FinishUiStartedLocked();

  mutable std::mutex mutex_;
  LoggerOptions options_;
  std::vector<int> fds_;
  std::vector<Level> fdLevels_; // the least level each of fds_ takes
  std::string errorMessage_;
  int errorMessageLevel_ = 100;
  bool isError_ = false;
  bool isWarning_ = false;
  std::string uiLastMessage_;
  bool uiStarted_ = false;
  std::vector<std::string> captured_;
};

/// The shared detailed log of every run by root.
inline constexpr const char *kSharedLogFile = "/var/log/kiv-installer.log";
/// Where each run's own detailed log goes: this directory, names beginning with the prefix and
/// then the local start time, so that they sort by age.
inline constexpr const char *kRunLogDirectory = "/tmp";
inline constexpr const char *kRunLogPrefix = "kiv-installer-";

/// Switches detailed logs and console lines off for this run; call before the first `Get`.
void NoLog();

/// Sends the console lines to standard error, without colours, so that standard output carries
/// only a document; call before the first `Get`.
void UiToStandardError();

/// A run that changes nothing: no per-run file, and only warnings and errors in the shared file;
/// call before the first `Get`.
void ReadOnlyRun();

/// Returns the process-wide logger, starting it on first use (exits when a log file cannot be
/// opened).
Logger &Get();

/// Replaces the process-wide logger (tests install a capturing one).
void Install(std::unique_ptr<Logger> logger);

/// Returns the local time in the log's ISO 8601 form with milliseconds and zone.
std::string LogTimestamp();

/// Returns the per-run log file name for the current local time.
std::string SingleRunFileName();

/// Returns whether console colours should be used for standard output.
bool ConsoleWantsColor();

} // namespace kiv::log
