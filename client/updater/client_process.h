// The updater's coordination with the client process: waiting for the client that asked for the
// update to end, and starting it again afterwards. User-interface thread only.
#pragma once

namespace sarnol {

// Waits for the process named by /ROOTPROCESS (absent: "0", no wait) to end, showing the progress
// window, in slices of one second with the user interface kept alive. Raises EConvertError for a
// value that is no integer and Exception "Не дождались завершения родительского процесса" when the
// process has not ended after a hundred slices or the wait fails. A process that cannot be opened
// (it has ended already) is not waited for.
void WaitForRootProcess();

// Starts the client again with the switch list less /UPDATEMODE, plus /AFTERUPDATE. It comes with
// the program; until then it raises Exception "Restarting the client is not built yet".
void RestartClient();

}  // namespace sarnol
