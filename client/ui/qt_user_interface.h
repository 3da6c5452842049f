// The Qt front end: standard message boxes with the icon and buttons of their flags, the system's
// message dialog TMsgDlg, the progress window, event pumping for long waits, descriptor watches
// served by the Qt event loop, and the activation and end of the application. Needs a
// QApplication; user-interface thread only. It owns the progress window it opens.
#pragma once

#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/kernel/base/user_interface.h"

class QObject;
class QSocketNotifier;
class QTimer;
class QWidget;

namespace sarnol {

class ProgFormWindow;

class QtUserInterface : public UserInterface {
 public:
  QtUserInterface();
  ~QtUserInterface() override;

  int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override;
  int MessageDialog(TMsgDlgType type, const std::string& message, const std::string& details,
                    TMsgDlgButtons buttons) override;
  void ProcessMessages() override;
  // Shows a new progress window; the one opened before, if any, is released.
  ProgressView* OpenProgress(const std::string& caption) override;

  // A socket notifier per descriptor: the handler runs from the Qt event loop, from modal loops
  // and from ProcessMessages alike.
  void WatchDescriptor(platform::NativeHandle fd, std::function<void()> on_ready) override;
  // A QTimer per timer: ticks run from the Qt event loop, from modal loops and from
  // ProcessMessages alike.
  int StartTimer(int interval_ms, std::function<void()> on_tick) override;
  void StopTimer(int timer_id) override;
  // TMsgDlg's error dialog; the silent SilentAbort is not shown.
  void ShowException(const std::exception& error) override;
  // Restores the application's minimised windows and brings the main window (or the modal window
  // over it) to the front.
  void ActivateMainWindow() override;
  // Ends every running Qt event loop once control gets back to it. A loop entered afterwards is
  // the caller's to skip (Terminated()).
  void Terminate() override;

  // The window ActivateMainWindow brings to the front; without one, the active window or the first
  // visible top-level window. Not owned; forgotten when it is destroyed.
  void SetMainWindow(QWidget* window) { main_window_ = window; }

 private:
  // Parent of the notifiers, so that those deleted later still go with the front end.
  std::unique_ptr<QObject> notifier_owner_;
  // The watched descriptors' notifiers; one that ends while its handler runs is deleted later.
  std::map<int, QSocketNotifier*> notifiers_;
  // The timers by id, owned by notifier_owner_; one that stops while its tick runs is deleted
  // later.
  std::map<int, QTimer*> timers_;
  int next_timer_id_ = 1;
  std::unique_ptr<ProgFormWindow> progress_;
  QPointer<QWidget> main_window_;
};

}  // namespace sarnol
