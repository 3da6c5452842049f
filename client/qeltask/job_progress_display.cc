// The one place where qeltask installs the display of a running job's progress.
#include "client/qeltask/task_front_end.h"

namespace sarnol::qeltask {

bool InstallJobProgressDisplay(ITaskFrontEnd& front_end) {
  // Neither the progress dialog of the Qt windows nor the console's progress line is in the
  // program yet: until they are, a job runs without a display of its progress, polled by the job
  // manager to its end, and its result is handed over as that of a task run at once.
  (void)front_end;
  return false;
}

}  // namespace sarnol::qeltask
