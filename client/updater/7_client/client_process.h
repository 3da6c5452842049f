// The updater's coordination with the client process: waiting for the client that asked for the
// update to end, and starting it again afterwards. User-interface thread only.
#pragma once

#include <functional>
#include <string>

namespace sarnol {

// Waits for the process named by /ROOTPROCESS (absent: "0", no wait) to end, showing the progress
// window, in slices of one second with the user interface kept alive. Raises ConvertError for a
// value that is no integer and Exception "Не дождались завершения родительского процесса" when the
// process has not ended after a hundred slices or the wait fails. A process that cannot be opened
// (it has ended already) is not waited for.
void WaitForRootProcess();

// What RestartClientWith takes from its surroundings; an unset entry takes the program's own.
struct ClientRestartEnvironment {
  std::string client_folder;          // the folder of ClientExeName: the executable's
  std::function<void(int ms)> sleep;  // blocks the user-interface thread
};

// Starts the client again: first waits, in up to ten rounds of one second with the user interface
// pumped in between, while ClientRunningProbe says a client still runs (after the tenth round it
// goes on regardless); then removes the bare /UPDATEMODE from the switch list and opens the file
// ClientExeName of the executable's folder through the shell with SwitchesText, a blank and
// "/AFTERUPDATE". False when the client cannot be started (missing, not executable): the boot log
// then has "The client could not be started: <path>: <system message>".
bool RestartClient();
bool RestartClientWith(const ClientRestartEnvironment& environment);

// What became of the restart that ends a run in update mode.
enum class ClientRestartOutcome { kNotDone, kStarted, kFailed };

// The restart that ends a run in update mode, however it ended: writes "Restarting the client: "
// and the reason to the boot log, then RestartClientWith. It happens once per process, later calls
// doing nothing, and never while an update transaction is open (the update run's own end restarts
// the client then).
void RestartClientOnce(const std::string& reason, const ClientRestartEnvironment& environment = {});
ClientRestartOutcome CurrentClientRestartOutcome();
// Forgets the restart done, so that a test may restart once more.
void ForgetClientRestart();

}  // namespace sarnol
