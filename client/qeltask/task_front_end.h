// The front end qeltask runs on: the user interface the session library talks to, and the wait that
// serves its events (the job manager's timer among them) until the task has ended.
#pragma once

#include <functional>
#include <memory>

#include "client/qeltask/task_options.h"

namespace sarnol {
class UserInterface;
}

namespace sarnol::qeltask {

class TaskFrontEnd {
 public:
  virtual ~TaskFrontEnd() = default;
  // The front end's user interface, installed as the process's own while the object lives.
  virtual UserInterface& Ui() = 0;
  // Serves events (descriptor watches and timers) until done() is true; done() is checked at least
  // every second.
  virtual void WaitUntil(const std::function<bool()>& done) = 0;
  // Whether this is the Qt front end.
  virtual bool Windowed() const = 0;
};

// The console front end, or the Qt one when it is chosen or (kAuto) a display is there.
std::unique_ptr<TaskFrontEnd> MakeTaskFrontEnd(FrontEndChoice choice);

// The one place where the display of a running job's progress is installed for the front end: the
// progress dialog with the Qt windows, the progress line on the console. True when a progress
// dialog was installed (the task's run then shows it while the job runs).
bool InstallJobProgressDisplay(TaskFrontEnd& front_end);

}  // namespace sarnol::qeltask
