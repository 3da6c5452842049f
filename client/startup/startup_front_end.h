// What the start-up needs of a front end: the application and its user interface, the settings
// dialog as the main window, and the message loop. The Qt windows and the console each provide one;
// the start-up itself never sees a window library.
#pragma once

namespace sarnol {

class IStartupFrontEnd {
 public:
  virtual ~IStartupFrontEnd() = default;
  // Creates the application and installs its user interface; a second call does nothing.
  virtual void InitApplication() = 0;
  // Creates the settings dialog as the main window and shows it, not modally.
  virtual void ShowSettings() = 0;
  // Runs the message loop until the main window closes, at once when none was created; returns
  // the process's exit status.
  virtual int RunMessageLoop() = 0;
};

}  // namespace sarnol
