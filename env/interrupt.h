// Interruption by the sysop (Ctrl-C) or the system (SIGTERM, SIGHUP): the signal only
// sets a flag. The step in progress notices it at its next write or staging and is
// abandoned cleanly; a commit whose journal is written completes first. SIGPIPE is
// ignored: a closed output (`virelo-upgrade | head`) is no reason to stop an upgrade.
#pragma once

namespace virelo {

// Installs the handlers; called once by the program, not by tests.
void CatchInterrupts();
// The number of the first signal that asked the run to stop, or 0.
int InterruptSignal();
inline bool Interrupted() { return InterruptSignal() != 0; }
// Records a request to stop as the handler would (tests, and the handler itself).
void RequestInterrupt(int signal);
// Forgets a request (tests that run several upgrades in one process).
void ClearInterrupt();

}  // namespace virelo
