// The window of the progress form TProgForm: a picture, the status line StatusLabel and the bar
// ProgressBar, in a caption-only dialog frame that stays on top, centred on the screen. It is the
// progress view the engine drives through ProgressView. User-interface thread only.
#pragma once

#include <QDialog>
#include <string>

#include "client/kernel/base/user_interface.h"
#include "client/ui/anchors.h"

class QLabel;
class QProgressBar;

namespace sarnol {

class ProgFormWindow : public QDialog, public ProgressView {
 public:
  explicit ProgFormWindow(const std::string& caption);

  void SetText(const std::string& text) override;
  // The bar runs from 0 to max; a range without steps shows an empty bar.
  void SetRange(int max) override;
  void SetPosition(int position) override;
  void Close() override;

  QLabel* StatusLabel() const { return StatusLabel_; }
  QProgressBar* ProgressBar() const { return ProgressBar_; }
  QLabel* Picture() const { return Picture_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The user cannot close the window; its owner does.
  void reject() override {}

 private:
  QLabel* Picture_;
  QLabel* StatusLabel_;
  QProgressBar* ProgressBar_;
  Anchors anchors_;
};

}  // namespace sarnol
