// The engine's one way to reach the user: message boxes, questions, progress and the pumping of
// pending events during long waits. The Qt windows and the console front end implement it; the
// engine never includes a window header. Used from the user-interface thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "client/platform/os/native_handle.h"

// The system's header of Windows, when included before, names its message box function through
// a macro that would rename the interface's own MessageBox in that file alone; a file of ours that
// shows the system's box calls MessageBoxW.
#ifdef MessageBox
#undef MessageBox
#endif

namespace sarnol {

// Message box flags and results, with their Windows values; the system's header of Windows, when
// included before, defines them as macros of the same values.
#ifndef MB_OK
enum : unsigned {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_ABORTRETRYIGNORE = 0x2,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_RETRYCANCEL = 0x5,
  MB_TYPEMASK = 0xF,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_ICONMASK = 0xF0,
  MB_DEFBUTTON1 = 0x000,
  MB_DEFBUTTON2 = 0x100,
  MB_DEFBUTTON3 = 0x200,
  MB_DEFMASK = 0xF00,
  MB_APPLMODAL = 0x0000,
  MB_TASKMODAL = 0x2000,
};
#endif
#ifndef IDOK
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };
#endif

// The kinds and buttons of the system's own message dialog, in the platform's member order.
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn {
  mbYes,
  mbNo,
  mbOK,
  mbCancel,
  mbAbort,
  mbRetry,
  mbIgnore,
  mbAll,
  mbNoToAll,
  mbYesToAll,
  mbHelp,
  mbClose
};
// A set of buttons: bit n for the member at position n.
using TMsgDlgButtons = unsigned;
constexpr TMsgDlgButtons MsgDlgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
  TMsgDlgButtons set = 0;
  for (TMsgDlgBtn b : buttons) set |= 1u << b;
  return set;
}
// Modal results of the message dialog. "No" and "Cancel" both give mrCancel.
enum : int {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrClose = 8,
  mrAll = 12,
  mrNoToAll = 13,
  mrYesToAll = 14
};

// A small progress window: a caption line and a bar.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void SetText(const std::string& text) = 0;
  virtual void SetRange(int max) = 0;
  virtual void SetPosition(int position) = 0;
  virtual void Close() = 0;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;
  // A standard message box captioned with the caption; returns the button pressed (IDOK, ...).
  virtual int MessageBox(const std::string& text, const std::string& caption, unsigned flags) = 0;
  // The system's message dialog: the message with the icon of its type and the buttons of the
  // set, and details the user can unfold. An error dialog has OK and the details button instead of
  // the set. Returns the modal result (mrCancel when closed without a button).
  virtual int MessageDialog(TMsgDlgType type, const std::string& message,
                            const std::string& details, TMsgDlgButtons buttons) = 0;
  // Runs pending window events, so that a long wait keeps the interface alive.
  virtual void ProcessMessages() = 0;
  // Opens a progress window; the view stays valid until Close() or destruction.
  virtual ProgressView* OpenProgress(const std::string& caption) = 0;

  // Has on_ready called on the user-interface thread whenever the descriptor is readable: from
  // ProcessMessages and from the front end's event loop. An empty function ends the watch. The
  // default keeps the watches for DispatchWatchedDescriptors.
  virtual void WatchDescriptor(platform::NativeHandle fd, std::function<void()> on_ready);
  // Has on_tick called on the user-interface thread every interval_ms (at least 1), from the front
  // end's event loop, from its modal loops and from ProcessMessages, until StopTimer; returns the
  // timer's id (never 0). A tick is not repeated to catch up after a long wait; ticks nest when a
  // tick waits in a modal loop longer than the interval. An error that leaves on_tick is shown by
  // ShowException. The default keeps the timers for DispatchDueTimers.
  virtual int StartTimer(int interval_ms, std::function<void()> on_tick);
  // Ends a timer; its tick running now runs to its end. An unknown id is passed over.
  virtual void StopTimer(int timer_id);
  // The application's general error display: an error dialog with the error's texts (the Msg and
  // AlterMsg of an ENError). The silent SilentAbort is not shown.
  virtual void ShowException(const std::exception& error);
  // Restores the main window when it is minimised and brings it to the front.
  virtual void ActivateMainWindow() {}
  // Work the user may cancel (an update), from BeginCancellableWork to EndCancellableWork: the
  // front end notes a request to cancel, served like any event by ProcessMessages, and
  // CancelRequested tells it from then until the work ends. The default never cancels.
  virtual void BeginCancellableWork() {}
  virtual void EndCancellableWork() {}
  virtual bool CancelRequested() const { return false; }
  // Asks the event loop to end; it ends once control gets back to it. Work under way goes on.
  virtual void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }

 protected:
  // Calls the handler of every watched descriptor that is readable now, without waiting.
  void DispatchWatchedDescriptors();
  // The watched descriptors, for a front end that waits on them itself.
  std::vector<platform::NativeHandle> WatchedDescriptors() const;
  // Calls every timer of StartTimer that is due now (each once), showing what they raise.
  void DispatchDueTimers();
  // Milliseconds until the next timer is due: 0 when one is due now, -1 without timers.
  int MillisecondsToNextTimer() const;

 private:
  struct Timer {
    int interval_ms;
    std::int64_t due_ms;  // of the steady clock
    std::function<void()> on_tick;
    bool held = false;  // while the error of its tick is shown
  };
  std::map<platform::NativeHandle, std::function<void()>> watches_;
  std::map<int, Timer> timers_;
  int next_timer_id_ = 1;
  bool terminated_ = false;
};

// Runs a timer's tick. An error that leaves it is shown with ShowException of the front end while
// hold(true) keeps the timer from ticking, so that a tick failing again and again does not open
// one error window inside another; hold(false) releases it afterwards.
void RunTimerTick(UserInterface& ui, const std::function<void()>& on_tick,
                  const std::function<void(bool held)>& hold);

// The process-wide front end; the console front end until another one is installed.
UserInterface& CurrentUserInterface();
// Installs a front end (not owned); nullptr restores the console front end.
void SetUserInterface(UserInterface* ui);

}  // namespace sarnol
