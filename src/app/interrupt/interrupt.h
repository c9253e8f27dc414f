#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

namespace kiv::interrupt {

/// Catches SIGINT, SIGTERM and SIGHUP for the rest of the process, so that a run that changes
/// the station ends its current step and finishes instead of dying half-way. The first signal
/// is remembered and handed to `onFirst` on a thread of its own (a handler may not log); a second
/// one kills the children being waited for and ends the process at once with 128 + its number.
/// Returns false, having caught nothing, when the handlers cannot be set up.
bool Install(std::function<void(int signo)> onFirst);

/// Returns the first signal caught, 0 while none was.
int Received();

/// Hands the first signal to `onFirst` now, unless that has happened already: a run that ends
/// because of the signal calls it first, so that the report is never lost with the watching
/// thread at exit. Nothing while no signal was caught.
void Report();

/// Returns the signal's name as operators know it, e.g. "SIGINT".
std::string SignalName(int signo);

/// Counts a child process (the leader of its own process group) among those a second signal
/// kills with their whole group; `Forget` takes it off again once it has been reaped.
void Track(pid_t child);
void Forget(pid_t child);

/// Names a file or a directory of this run's own (a part file, a scratch directory) that a second
/// signal removes, with everything below it, before it ends the process: the first signal's
/// cleanup may not have come that far. `Release` takes it off again once it is published or
/// removed. Holds a few paths at once; false, and nothing held, when they are all taken or the
/// path is too long.
bool RemoveOnHardExit(const std::string &path);
void Release(const std::string &path);

/// Tests only: records a signal as if it had been caught, or forgets the one recorded.
void SimulateForTests(int signo);

} // namespace kiv::interrupt
