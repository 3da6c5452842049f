// The console front end: takes the place of every window when CLIENTUPDATER_UI=console or when no
// display is available. Messages go to standard error as single lines prefixed by their kind, their
// control characters shown as codes;
// questions are asked on the terminal when standard input is one, and otherwise take their default
// button, except the reconnect question, which answers No.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "client/kernel/base/user_interface.h"
#include "client/platform/os/process.h"

namespace sarnol {

class ConsoleUserInterface : public UserInterface {
 public:
  // One choice of a question: the result, the word shown and typed, and its English alias, which
  // is understood as well; the user may type either, or its first letter, in any letter case.
  struct Button {
    int id;
    const char* word;
    const char* alias;
  };

  // Streams default to standard input and standard error; `interactive` says whether questions are
  // asked (by default: whether standard input is a terminal).
  ConsoleUserInterface();
  ConsoleUserInterface(std::FILE* in, std::FILE* out, bool interactive);

  int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override;
  // The message on one line prefixed by the kind of its type, the details (when any) on a line
  // "Подробности: ..."; the buttons are asked for like those of a message box.
  int MessageDialog(TMsgDlgType type, const std::string& message, const std::string& details,
                    TMsgDlgButtons buttons) override;
  // Runs the handlers of the watched descriptors that are ready and the timers that are due.
  void ProcessMessages() override;

  // One step of the console's event loop: waits at most max_wait_ms (0: not at all) until a watched
  // descriptor or extra_fd (when not kNoNativeHandle) can be read or a timer is due, then serves
  // the ready descriptors and the due timers. True when extra_fd can be read; extra_fd itself is
  // not read.
  bool WaitAndServe(int max_wait_ms, platform::NativeHandle extra_fd = platform::kNoNativeHandle);
  // The console's event loop: serves watched descriptors and timers until done() is true or the
  // loop is asked to end (Terminate). done() is checked before each wait.
  void RunUntil(const std::function<bool()>& done);
  ProgressView* OpenProgress(const std::string& caption) override;
  // Ctrl+C asks to cancel the work: the first press is noted, and the interrupt gets back what it
  // had before, so that a second press ends the process as it does outside the work. When another
  // part of the program holds the interrupt, the work cannot be cancelled.
  void BeginCancellableWork() override;
  void EndCancellableWork() override;
  bool CancelRequested() const override { return cancel_requested_; }

  // "Ошибка", "Предупреждение", "Информация", "Вопрос" or "Сообщение", by the icon of the flags.
  static std::string KindOf(unsigned flags);
  // The text on one line: line breaks become " ", trailing blanks go.
  static std::string OneLine(const std::string& text);
  // What the console prints of a text: OneLine, with every control character that a peer may have
  // put in it shown as its code (VisibleText).
  static std::string ShownLine(const std::string& text);

 private:
  class Progress;
  // Prints the choices and reads answers until one names a button; at the end of the input
  // gives on_eof.
  int Ask(const Button* buttons, size_t count, size_t default_index, int on_eof);
  // Ends the watch of the interrupt and gives the signal back.
  void ReleaseInterrupt();

  std::FILE* in_;
  std::FILE* out_;
  bool interactive_;
  platform::InterruptSignal interrupt_;
  bool cancel_requested_ = false;
};

// The front end a program starts with, and why the console takes the place of the windows.
enum class FrontEndReason {
  kWindows,           // a display opens, or QT_QPA_PLATFORM tells the window library where to draw
  kConsoleChosen,     // CLIENTUPDATER_UI=console
  kNoDisplay,         // neither DISPLAY nor WAYLAND_DISPLAY set
  kDisplayNotOpened,  // the display named cannot be opened (a terminal session's leftover)
};
// Decided before any window library starts, so that the console never needs a display.
FrontEndReason ChooseFrontEnd();
// True when the console front end is to be used: any reason of ChooseFrontEnd but kWindows.
bool ConsoleFrontEndWanted();

}  // namespace sarnol
