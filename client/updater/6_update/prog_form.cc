/*
 * Caption, text, range and position live in the object and are copied to the view once Show has
 * obtained one, so every setter also works without a window.
 */
#include "client/updater/6_update/prog_form.h"

namespace sarnol {

TProgForm::~TProgForm() {
  if (view_) view_->Close();
}

void TProgForm::SetStatusText(std::string text) {
  if (text == status_) return;
  status_ = std::move(text);
  if (view_) view_->SetText(status_);
}

void TProgForm::SetMax(int max) {
  max_ = max;
  // Shrinking the range to 5 at position 7 restarts the bar at 0.
  if (position_ > max_) position_ = 0;
  if (view_) {
    view_->SetRange(max_);
    view_->SetPosition(position_);
  }
}

void TProgForm::Show() {
  if (!view_) view_ = CurrentUserInterface().OpenProgress(caption_);
  if (view_) {  // a front end without windows may offer none
    view_->SetRange(max_);
    view_->SetPosition(position_);
    view_->SetText(status_);
  }
  CurrentUserInterface().ProcessMessages();
}

void TProgForm::SetStatus(const std::string& value) {
  // With max_ 3 the positions run 1, 2, 3, 0.
  position_ = position_ + 1 > max_ ? 0 : position_ + 1;
  const bool changed = value != status_;
  status_ = value;
  if (view_) {
    view_->SetPosition(position_);
    if (changed) view_->SetText(status_);
  }
  CurrentUserInterface().ProcessMessages();
}

}  // namespace sarnol
