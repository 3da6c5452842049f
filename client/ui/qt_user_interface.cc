#include "client/ui/qt_user_interface.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <vector>

#include "client/platform/runtime/exceptions.h"
#include "client/ui/display_text.h"
#include "client/ui/msg_dlg.h"
#include "client/ui/prog_form_window.h"

namespace sarnol {
namespace {

struct BoxButton {
  QMessageBox::StandardButton button;
  int id;
};

// The buttons of a message box type, left to right, with the results they give.
std::vector<BoxButton> ButtonsOf(unsigned flags) {
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
      return {{QMessageBox::Abort, IDABORT},
              {QMessageBox::Retry, IDRETRY},
              {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL:
      return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO:
      return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL:
      return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    default:
      return {{QMessageBox::Ok, IDOK}};
  }
}

QMessageBox::Icon IconOf(unsigned flags) {
  switch (flags & MB_ICONMASK) {
    case MB_ICONERROR:
      return QMessageBox::Critical;
    case MB_ICONQUESTION:
      return QMessageBox::Question;
    case MB_ICONWARNING:
      return QMessageBox::Warning;
    case MB_ICONINFORMATION:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

// The captions of the standard buttons in the user's language.
const char* CaptionOf(QMessageBox::StandardButton button) {
  switch (button) {
    case QMessageBox::Ok:
      return "ОК";
    case QMessageBox::Cancel:
      return "Отмена";
    case QMessageBox::Abort:
      return "Прервать";
    case QMessageBox::Retry:
      return "Повторить";
    case QMessageBox::Ignore:
      return "Пропустить";
    case QMessageBox::Yes:
      return "Да";
    case QMessageBox::No:
      return "Нет";
    default:
      return "";
  }
}

}  // namespace

QtUserInterface::QtUserInterface() : notifier_owner_(std::make_unique<QObject>()) {}
QtUserInterface::~QtUserInterface() = default;

int QtUserInterface::MessageBox(const std::string& text, const std::string& caption,
                                unsigned flags) {
  QMessageBox box(IconOf(flags), DisplayText(caption), DisplayText(text));
  box.setObjectName("MessageBox");
  const std::vector<BoxButton> buttons = ButtonsOf(flags);
  QMessageBox::StandardButtons set;
  for (const BoxButton& b : buttons) set |= b.button;
  box.setStandardButtons(set);
  for (const BoxButton& b : buttons) {
    box.button(b.button)->setText(QString::fromUtf8(CaptionOf(b.button)));
  }
  size_t default_index = (flags & MB_DEFMASK) >> 8;
  if (default_index >= buttons.size()) default_index = 0;
  box.setDefaultButton(buttons[default_index].button);
  // A task-modal box stays in front of every window of the program, as an application-modal one
  // does here.
  box.setWindowModality(Qt::ApplicationModal);
  const auto pressed = static_cast<QMessageBox::StandardButton>(box.exec());
  for (const BoxButton& b : buttons) {
    if (b.button == pressed) return b.id;
  }
  // Esc and the title bar answer with the box's escape button, so every close names a button.
  return IDCANCEL;
}

int QtUserInterface::MessageDialog(TMsgDlgType type, const std::string& message,
                                   const std::string& details, TMsgDlgButtons buttons) {
  return TMsgDlg::ShowDlg(type, nullptr, message, details, buttons);
}

void QtUserInterface::ProcessMessages() {
  QCoreApplication::processEvents();
}

ProgressView* QtUserInterface::OpenProgress(const std::string& caption) {
  progress_ = std::make_unique<ProgFormWindow>(caption);
  progress_->show();
  progress_->raise();
  return progress_.get();
}

void QtUserInterface::WatchDescriptor(platform::NativeHandle fd, std::function<void()> on_ready) {
  if (const auto it = notifiers_.find(fd); it != notifiers_.end()) {
    // The handler may be the one running now: the notifier goes once control is back in a loop.
    it->second->setEnabled(false);
    it->second->deleteLater();
    notifiers_.erase(it);
  }
  if (!on_ready) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, notifier_owner_.get());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                   [handler = std::move(on_ready)] { handler(); });
  notifiers_[fd] = notifier;
}

int QtUserInterface::StartTimer(int interval_ms, std::function<void()> on_tick) {
  const int id = next_timer_id_++;
  auto* timer = new QTimer(notifier_owner_.get());
  timer->setInterval(interval_ms < 1 ? 1 : interval_ms);
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, handler = std::move(on_tick)] {
    RunTimerTick(*this, handler, [this, id](bool held) {
      const auto found = timers_.find(id);
      if (found == timers_.end()) return;
      if (held) {
        found->second->stop();
      } else {
        found->second->start();
      }
    });
  });
  timers_[id] = timer;
  timer->start();
  return id;
}

void QtUserInterface::StopTimer(int timer_id) {
  const auto it = timers_.find(timer_id);
  if (it == timers_.end()) return;
  // The tick may be the one running now: the timer goes once control is back in a loop.
  it->second->stop();
  it->second->deleteLater();
  timers_.erase(it);
}

void QtUserInterface::ShowException(const std::exception& error) {
  if (dynamic_cast<const SilentAbort*>(&error)) return;
  TMsgDlg::ShowException(nullptr, error);
}

void QtUserInterface::ActivateMainWindow() {
  QWidget* front = QApplication::activeModalWidget();
  if (!front) front = main_window_;
  if (!front) front = QApplication::activeWindow();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = window->windowType();
    if (!window->isVisible() || (type != Qt::Window && type != Qt::Dialog)) continue;
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    if (!front) front = window;
  }
  if (!front) return;
  front->raise();
  front->activateWindow();
}

void QtUserInterface::Terminate() {
  UserInterface::Terminate();
  // Asking for an end with no loop running would make the next modal window close at once; the
  // start-up skips its loop by Terminated() instead.
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

}  // namespace sarnol
