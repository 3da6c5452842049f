// The one place where qeltask installs the display of a running job's progress: the progress
// dialog with the Qt windows, the progress line on standard error on the console.
#include "client/kernel/base/console_ui.h"
#include "client/kernel/session/console_job_progress.h"
#include "client/qeltask/task_front_end.h"
#include "client/ui/frm_process_action.h"

namespace sarnol::qeltask {

bool InstallJobProgressDisplay(TaskFrontEnd& front_end) {
  if (front_end.Windowed()) {
    InstallQtJobProgressDialog();
    return true;
  }
  auto* console = dynamic_cast<ConsoleUserInterface*>(&front_end.Ui());
  if (console == nullptr) return false;
  InstallConsoleJobProgress(*console);
  return true;
}

}  // namespace sarnol::qeltask
