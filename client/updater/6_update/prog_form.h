// TProgForm, the small progress window of waits and updates: a caption, a status line and a bar of
// range 0 to Max advanced one step per status. It shows through the user-interface interface and is
// closed when destroyed. User-interface thread only.
#pragma once

#include <string>

#include "client/kernel/base/user_interface.h"

namespace sarnol {

class TProgForm {
 public:
  TProgForm() = default;
  ~TProgForm();
  TProgForm(const TProgForm&) = delete;
  TProgForm& operator=(const TProgForm&) = delete;

  // The caption takes effect when the window is shown.
  void SetCaption(std::string caption) { caption_ = std::move(caption); }
  // Sets the status line without moving the bar. The window's line changes only when the text
  // does.
  void SetStatusText(std::string text);
  void SetMax(int max);

  // Opens the window with the caption, status line and bar set so far, and paints it at once.
  void Show();
  // Advances the bar by one step (past Max it starts again from 0), shows the value as status
  // line, and lets the user interface process its pending events.
  void SetStatus(const std::string& value);

  const std::string& StatusText() const { return status_; }
  int Position() const { return position_; }
  int Max() const { return max_; }
  bool Visible() const { return view_ != nullptr; }

 private:
  std::string caption_;
  std::string status_;
  int max_ = 100;
  int position_ = 0;
  ProgressView* view_ = nullptr;
};

}  // namespace sarnol
