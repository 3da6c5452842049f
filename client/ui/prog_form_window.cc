#include "client/ui/prog_form_window.h"

#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <algorithm>

#include "client/ui/display_text.h"
#include "client/ui/window_design.h"

namespace sarnol {
namespace {

constexpr QSize kClientSize(490, 58);

}  // namespace

ProgFormWindow::ProgFormWindow(const std::string& caption) {
  setObjectName("ProgForm");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowStaysOnTopHint);
  setWindowTitle(DisplayText(caption));
  setFont(MsSansSerif(14));
  setFixedSize(kClientSize);

  Picture_ = new QLabel(this);
  Picture_->setObjectName("Picture");
  Picture_->setGeometry(10, 10, 40, 40);
  Picture_->setPixmap(
      style()->standardIcon(QStyle::SP_BrowserReload, nullptr, this).pixmap(40, 40));
  StatusLabel_ = new QLabel(this);
  StatusLabel_->setObjectName("StatusLabel");
  StatusLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  anchors_.Add(StatusLabel_, QRect(60, 6, 424, 20), akLeft | akTop | akRight, kClientSize);
  ProgressBar_ = new QProgressBar(this);
  ProgressBar_->setObjectName("ProgressBar");
  ProgressBar_->setTextVisible(false);
  ProgressBar_->setRange(0, 100);
  anchors_.Add(ProgressBar_, QRect(59, 34, 425, 16), akLeft | akTop | akRight | akBottom,
               kClientSize);

  CentreOnScreen(this, size());
}

void ProgFormWindow::SetText(const std::string& text) {
  StatusLabel_->setText(DisplayText(text));
}

void ProgFormWindow::SetRange(int max) {
  // Qt draws a range of 0 to 0 as a busy bar; an empty bar is what a run without files shows.
  ProgressBar_->setRange(0, std::max(max, 1));
}

void ProgFormWindow::SetPosition(int position) {
  ProgressBar_->setValue(std::clamp(position, 0, ProgressBar_->maximum()));
}

void ProgFormWindow::Close() {
  hide();
}

void ProgFormWindow::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  anchors_.Apply();
}

}  // namespace sarnol
