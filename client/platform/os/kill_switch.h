// A test switch of the real program: the environment variable CLIENTUPDATER_KILL_AT makes the
// process kill itself (SIGKILL, as a power loss or a crash would end it) just before its N-th
// change of the file system of one kind, so that crash tests can stop it at chosen points.
#pragma once

namespace sarnol::fs {

// Reads CLIENTUPDATER_KILL_AT ("rename:N", "write:N" or "any:N", N counted from 1) and installs
// the file system's fault hook that counts those operations; does nothing when it is unset or
// malformed. "rename" counts the renames and exchanges that take or give an update's staged,
// set-aside or journal name (spelled with ".~"); "write" the copies and writes of staged files
// (names ending in ".~new": downloads, copies from a folder and the journal's draft), not those of
// the boot log or of the private copy of the COM library; "any" every change of the file system.
void InstallKillSwitchFromEnvironment();

// Ends this process at once, as a kill signal (SIGKILL; TerminateProcess on Windows) ends it:
// nothing more runs in it, no buffer is flushed.
[[noreturn]] void KillThisProcess();

}  // namespace sarnol::fs
