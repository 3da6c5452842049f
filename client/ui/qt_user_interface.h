// The Qt front end: standard message boxes with the icon and buttons of their flags, the system's
// message dialog TMsgDlg, the progress window, and event pumping for long waits. Needs a
// QApplication; user-interface thread only. It owns the progress window it opens.
#pragma once

#include <memory>
#include <string>

#include "client/kernel/user_interface.h"

namespace sarnol {

class TProgFormWindow;

class QtUserInterface : public IUserInterface {
 public:
  QtUserInterface();
  ~QtUserInterface() override;

  int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override;
  int MessageDialog(TMsgDlgType type, const std::string& message, const std::string& details,
                    TMsgDlgButtons buttons) override;
  void ProcessMessages() override;
  // Shows a new progress window; the one opened before, if any, is released.
  IProgressView* OpenProgress(const std::string& caption) override;

 private:
  std::unique_ptr<TProgFormWindow> progress_;
};

}  // namespace sarnol
