// The updater among the processes of the user's session: its single-instance lock, the instance
// name that marks a running client, and the shutdown and activation hook that answers the
// end-of-session signal and the activation message on the user-interface thread.
#pragma once

#include <string>

namespace sarnol {

// The name of the updater's single-instance mutex.
inline constexpr char kUpdaterMutexName[] = "Sarnol Soft Mutex: updater";

// How taking the updater's single-instance mutex ended.
enum class UpdaterLock {
  kHeld,           // held by this process until ReleaseUpdaterMutex
  kHeldByAnother,  // another updater of this user runs: the caller ends silently
  kUnavailable,    // the lock file cannot be made, or is a link, not a regular file or another
                   // user's (errno says why): nothing is held, and no updater of ours runs
};

// Creates the updater's single-instance mutex.
UpdaterLock AcquireUpdaterMutex();
// The path of the single-instance mutex's lock file, for the message when it cannot be made.
std::string UpdaterMutexPath();
void ReleaseUpdaterMutex();

// "Sarnol Soft Mutex: " followed by AppName, "_" and NamePrefix, every backslash after the colon
// replaced by "_": the set one while the hook is installed, otherwise worked out from the names.
std::string InstanceName();

// True when some process holds a mutex with the instance name; false at once when /INSTANCE is
// given. The updater itself never creates that mutex.
bool ClientRunningProbe();

// Fixes the instance name, listens for its activation message and catches the end-of-session
// signal; both are served by the user interface's descriptor watches. On the activation message
// the main window is restored and brought to the front. On the signal the boot log gets "System
// shutdown signal received." and "<AppName> Client <own file version> successfully quitted.", and
// the application is asked to end its event loop.
void InstallShutdownHook();
// Undoes the hook, releases the updater's mutex and clears the instance name; at exit.
void RemoveShutdownHook();

}  // namespace sarnol
