// The console front end: takes the place of every window when CLIENTUPDATER_UI=console or when no
// display is available. Messages go to standard error as single lines prefixed by their kind;
// questions are asked on the terminal when standard input is one, and otherwise take their default
// button, except the reconnect question, which answers No.
#pragma once

#include <cstdio>
#include <string>

#include "client/kernel/user_interface.h"

namespace sarnol {

class ConsoleUserInterface : public IUserInterface {
 public:
  // Streams default to standard input and standard error; `interactive` says whether questions are
  // asked (by default: whether standard input is a terminal).
  ConsoleUserInterface();
  ConsoleUserInterface(std::FILE* in, std::FILE* out, bool interactive);

  int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override;
  void ProcessMessages() override {}
  IProgressView* OpenProgress(const std::string& caption) override;

  // "Error", "Warning", "Information", "Question" or "Message", by the icon of the flags.
  static std::string KindOf(unsigned flags);
  // The text on one line: line breaks become " ", trailing blanks go.
  static std::string OneLine(const std::string& text);

 private:
  class Progress;
  std::FILE* in_;
  std::FILE* out_;
  bool interactive_;
};

// True when the console front end is to be used: CLIENTUPDATER_UI=console, or no display
// (neither DISPLAY nor WAYLAND_DISPLAY set, and QT_QPA_PLATFORM unset).
bool ConsoleFrontEndWanted();

}  // namespace sarnol
