// What the start-up needs of a front end: the application and its user interface, the settings
// dialog as the main window, and the message loop. The Qt windows and the console each provide one;
// the start-up itself never sees a window library.
#pragma once

#include <string>

namespace sarnol {

// The exit status when the settings would have been asked for and could not be shown.
inline constexpr int kSettingsNotShownStatus = 2;

class StartupFrontEnd {
 public:
  virtual ~StartupFrontEnd() = default;
  // Creates the application and installs its user interface; a second call does nothing.
  virtual void InitApplication() = 0;
  // Creates the settings dialog as the main window and shows it, not modally.
  virtual void ShowSettings() = 0;
  // Runs the message loop until the main window closes, at once when none was created; returns
  // kSettingsNotShownStatus when the settings could not be shown, otherwise 0.
  virtual int RunMessageLoop() = 0;
  // A boot-log line on why this front end runs where another was meant to (the console in place
  // of windows whose display cannot be opened); empty when there is nothing to say.
  virtual std::string ChoiceNote() const { return {}; }
};

}  // namespace sarnol
