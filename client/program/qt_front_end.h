// The start-up's Qt front end: the application created when the start-up asks for it, the Qt user
// interface, and the settings dialog TPropertyForm as the main window whose closing ends the loop.
#pragma once

#include <memory>

#include "client/startup/startup_front_end.h"

class QApplication;

namespace sarnol {

class QtUserInterface;
class TPropertyForm;

class QtFrontEnd : public StartupFrontEnd {
 public:
  QtFrontEnd();
  ~QtFrontEnd() override;

  void InitApplication() override;
  void ShowSettings() override;
  int RunMessageLoop() override;

 private:
  // The application's arguments: the program name alone; the switches are the start-up's.
  int argc_ = 1;
  char* argv_[2];
  std::unique_ptr<QApplication> application_;
  std::unique_ptr<QtUserInterface> ui_;
  std::unique_ptr<TPropertyForm> form_;
};

}  // namespace sarnol
