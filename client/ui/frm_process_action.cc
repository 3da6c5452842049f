#include "client/ui/frm_process_action.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/base/visible_text.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/job_progress_text.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/ui/display_text.h"
#include "client/ui/window_design.h"

namespace sarnol {
namespace {

constexpr char kCannotCancel[] = "Не удалось отменить задание, так как оно уже завершилось.";
// The label of the overall caption: where it sits and how wide it is.
constexpr int kAllLeft = 8;
constexpr int kAllTop = 13;
constexpr int kAllWidth = 369;
// How long the window stays after its job finished, for the last state to be seen.
constexpr int kFinishedLingerMs = 50;
// The smallest font the time text shrinks to.
constexpr int kSmallestTimeTextPixels = 9;

std::string MessageOf(const std::exception& error) {
  return UserErrorText(error);
}

QWidget* NewPanel(QWidget* parent, const char* name) {
  auto* panel = new QWidget(parent);
  panel->setObjectName(name);
  return panel;
}

QProgressBar* NewBar(QWidget* parent, const char* name, int top) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setTextVisible(false);
  bar->setGeometry(8, top, 413, 20);
  bar->setRange(0, 100);
  bar->setValue(0);
  return bar;
}

// Qt draws a bar of 0 to 0 as busy; the window's bar of no steps is empty.
void ShowBar(QProgressBar* bar, int max, int position) {
  bar->setRange(0, std::max(max, 1));
  bar->setValue(std::clamp(position, 0, std::max(max, 1)));
}

}  // namespace

Tfrm_ProcessAction::Tfrm_ProcessAction(QWidget* owner, bool show_local_progress, bool async_job,
                                       bool cancellable)
    : QDialog(owner),
      FAssMode(async_job),
      FCancelable(cancellable),
      FLocalTaskProgress(show_local_progress) {
  setObjectName("frm_ProcessAction");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QString::fromUtf8("Выполняется задание ..."));
  setModal(true);
  setFont(MsSansSerif(13));

  PanelTop_ = NewPanel(this, "PanelTop");
  lbl_all_ = new QLabel(QString::fromUtf8("Общее выполнение"), PanelTop_);
  lbl_all_->setObjectName("lbl_all");
  lbl_all_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lbl_all_->setGeometry(kAllLeft, kAllTop, kAllWidth, QFontMetrics(font()).height());

  pnlExtendedProgressInfo_ = NewPanel(this, "pnlExtendedProgressInfo");
  lblExtProgInfo_ = new QLabel(pnlExtendedProgressInfo_);
  lblExtProgInfo_->setObjectName("lblExtProgInfo");
  lblExtProgInfo_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblExtProgInfo_->setGeometry(9, 4, kClientWidth - 9 - 9, kExtendedInfoHeight - 4 - 2);

  panelProgress_ = NewPanel(this, "panelProgress");
  bar_All_ = NewBar(panelProgress_, "bar_All", 5);

  panelLocal_ = NewPanel(this, "panelLocal");
  lbl_local_ = new QLabel(QString::fromUtf8("Подзадача"), panelLocal_);
  lbl_local_->setObjectName("lbl_local");
  lbl_local_->setGeometry(8, 5, 413, QFontMetrics(font()).height());
  bar_Local_ = NewBar(panelLocal_, "bar_Local", 33);

  panelCancelable_ = NewPanel(this, "panelCancelable");
  btn_Background_ = new QPushButton(QString::fromUtf8("Скрыть"), panelCancelable_);
  btn_Background_->setObjectName("btn_Background");
  btn_Background_->setGeometry(218, 7, 97, 25);
  btn_Cancel_ = new QPushButton(QString::fromUtf8("Отмена"), panelCancelable_);
  btn_Cancel_->setObjectName("btn_Cancel");
  btn_Cancel_->setGeometry(324, 7, 97, 25);
  // Enter presses neither: only a click, or Esc for Cancel.
  btn_Background_->setAutoDefault(false);
  btn_Cancel_->setAutoDefault(false);
  connect(btn_Background_, &QPushButton::clicked, this, [this] { done(mrOk); });
  connect(btn_Cancel_, &QPushButton::clicked, this, [this] { done(mrCancel); });

  PanelTop_->resize(kClientWidth, kTopHeight);
  all_max_ = 100;
  ApplyLayout();
}

Tfrm_ProcessAction::~Tfrm_ProcessAction() {
  // The registered handler captures this, so it must not outlive the window.
  Unsubscribe();
}

void Tfrm_ProcessAction::Subscribe() {
  // A repeated call keeps the existing subscription, so no event is handled twice. The manager is
  // remembered with the handle, because Unsubscribe must return the handle to the manager that
  // gave it.
  if (handle_) return;
  manager_ = JobManager();
  if (!manager_) return;
  handle_ =
      manager_->AddEvent([this](TJobEventCode code, TJobInfo* job) { OnJobEvent(code, job); });
}

void Tfrm_ProcessAction::Unsubscribe() {
  if (manager_ && handle_) manager_->DeleteEvent(handle_);
  handle_ = nullptr;
  manager_ = nullptr;
}

void Tfrm_ProcessAction::OnJobEvent(TJobEventCode code, TJobInfo* job) {
  switch (code) {
    case evJobsRefreshed:
      if (manager_ && manager_->GetJobByJobID(FJobID)) UpdateDisplay();
      break;
    case evJobFinished: {
      // Only the job shown here closes the window: another job's end says nothing of this one.
      if (!job || job->JobID() != FJobID) break;
      Unsubscribe();
      QElapsedTimer linger;
      linger.start();
      while (linger.elapsed() < kFinishedLingerMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, kFinishedLingerMs);
      }
      done(mrOk);
      break;
    }
    case evDestroyed:
      Unsubscribe();
      // With the manager gone nothing would ever end the job's window: it closes, whatever the
      // closing rules say.
      force_close_ = true;
      done(mrCancel);
      break;
    case evJobAdded:
      break;
  }
}

void Tfrm_ProcessAction::SetAllCaption(const std::string& caption) {
  const QFontMetrics metrics(lbl_all_->font());
  const int width = kAllWidth - metrics.horizontalAdvance(QLatin1Char('X'));
  // The caption is the server's: its controls are shown as codes before it is wrapped.
  const std::vector<std::string> lines =
      WrapCaption(VisibleText(caption), width, [&](std::string_view text) {
        return metrics.horizontalAdvance(
            QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
      });
  QStringList shown;
  for (const std::string& line : lines) shown << QString::fromStdString(line);
  lbl_all_->setText(shown.join('\n'));
  const int height = static_cast<int>(lines.size()) * metrics.height();
  lbl_all_->setGeometry(kAllLeft, kAllTop, kAllWidth, height);
  PanelTop_->resize(kClientWidth, kAllTop + height + 10);
}

void Tfrm_ProcessAction::ShowTimeText(const std::string& text) {
  const QString shown = DisplayText(text);
  // The panel is laid out for the design's font; where a wider font stands in for it, the label's
  // font shrinks until the longest line fits, so that no time is cut off.
  QFont label_font = font();
  // Each call starts again from the window's font, so a shorter text gets its full size back. From
  // 13 pixels, the sizes 13 down to 10 are measured in turn; if none fits, 9 is used without
  // measuring.
  for (int pixels = label_font.pixelSize(); pixels > kSmallestTimeTextPixels; --pixels) {
    const QFontMetrics metrics(label_font);
    int widest = 0;
    for (const QString& line : shown.split('\n')) {
      widest = std::max(widest, metrics.horizontalAdvance(line));
    }
    if (widest <= lblExtProgInfo_->width()) break;
    label_font.setPixelSize(pixels - 1);
  }
  lblExtProgInfo_->setFont(label_font);
  lblExtProgInfo_->setText(shown);
}

void Tfrm_ProcessAction::SetAll(int max, int position) {
  all_max_ = max;
  // The inner max keeps the clamp's bounds in order when the maximum is negative. With a maximum
  // of 10 and position 9, a step of 3 stops at 10.
  all_position_ = std::clamp(position, 0, std::max(max, 0));
  ShowBar(bar_All_, all_max_, all_position_);
}

void Tfrm_ProcessAction::SetLocal(int max, int position) {
  local_max_ = max;
  local_position_ = std::clamp(position, 0, std::max(max, 0));
  ShowBar(bar_Local_, local_max_, local_position_);
}

void Tfrm_ProcessAction::UpdateDisplay() {
  const TJobInfo* job = manager_ ? manager_->GetJobByJobID(FJobID) : nullptr;
  if (job) {
    SetAllCaption(job->AllCaption());
    lbl_local_->setText(DisplayText(job->LocalCaption()));
    SetAll(job->AllMax(), job->AllPosition());
    SetLocal(job->LocalMax(), job->LocalPosition());
  }
  std::string time_text;
  if (FShowExtendedProgressInfo && job) {
    time_text = JobProgressTimeText(all_position_, all_max_, job->CreateTime(), manager_->Now());
  }
  ShowTimeText(time_text);
  ApplyLayout();
}

void Tfrm_ProcessAction::ApplyLayout() {
  lbl_local_->setVisible(FLocalTaskProgress);
  bar_Local_->setVisible(FLocalTaskProgress);
  panelLocal_->setVisible(FLocalTaskProgress);
  pnlExtendedProgressInfo_->setVisible(FShowExtendedProgressInfo);
  btn_Cancel_->setEnabled(FCancelable && btn_Cancel_->isEnabled());
  btn_Cancel_->setVisible(FCancelable);
  btn_Background_->setVisible(FAssMode);

  // The panels stacked from the top, each as wide as the window; the hidden ones take no room.
  const struct {
    QWidget* panel;
    bool shown;
    int height;
  } panels[] = {
      {PanelTop_, true, PanelTop_->height()},
      {pnlExtendedProgressInfo_, FShowExtendedProgressInfo, kExtendedInfoHeight},
      {panelProgress_, true, kProgressHeight},
      {panelLocal_, FLocalTaskProgress, kLocalHeight},
      {panelCancelable_, true, kCancelableHeight},
  };
  int top = 0;
  for (const auto& p : panels) {
    if (!p.shown) continue;
    p.panel->setGeometry(0, top, kClientWidth, p.height);
    top += p.height;
  }
  if (size() != QSize(kClientWidth, top)) setFixedSize(kClientWidth, top);
}

void Tfrm_ProcessAction::showEvent(QShowEvent* event) {
  // The final size must be known before centring: a window of 400 by 200 over a centre of (500,
  // 400) goes to (300, 300).
  ApplyLayout();
  if (QWidget* owner = parentWidget()) {
    const QRect frame = owner->window()->frameGeometry();
    move(frame.center() - QPoint(width() / 2, height() / 2));
  } else {
    CentreOnScreen(this, size());
  }
  QDialog::showEvent(event);
  PostLocalProcedure();
}

void Tfrm_ProcessAction::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) PostLocalProcedure();
}

void Tfrm_ProcessAction::PostLocalProcedure() {
  if (!FProc || proc_started_) return;
  QTimer::singleShot(0, this, [this] { RunLocalProcedure(); });
}

void Tfrm_ProcessAction::RunLocalProcedure() {
  // Activation comes again whenever a window the procedure opens closes: it runs only once.
  if (!FProc || proc_started_) return;
  proc_started_ = true;
  int result = mrCancel;
  try {
    result = FProc(*this, proc_params_);
  } catch (...) {
    // The error leaves DoJobModal once the window is closed: it cannot cross the event loop.
    proc_error_ = std::current_exception();
    result = mrCancel;
  }
  done(result);
}

bool Tfrm_ProcessAction::CloseQuery(int& result) {
  if (force_close_) return true;
  // The button panel is always there.
  if (!FAssMode || result != mrCancel) return true;
  if (!btn_Cancel_->isEnabled() && !cancelling_) return false;
  cancelling_ = true;
  try {
    TJobManager* manager = JobManager();
    if (!manager) throw Exception("Job cancel error.\rNo job manager");
    if (manager->CancelJob(FJobID)) {
      // The window stays until the job manager reports the job finished.
      btn_Cancel_->setEnabled(false);
      return false;
    }
    ShowMessageBox(kCannotCancel, MB_OK | MB_ICONINFORMATION);
    result = mrOk;
    return true;
  } catch (const std::exception& error) {
    ShowMessageBox(MessageOf(error), MB_OK | MB_ICONERROR);
    return true;
  }
}

void Tfrm_ProcessAction::done(int result) {
  if (!CloseQuery(result)) return;
  QDialog::done(result);
}

void Tfrm_ProcessAction::reject() {
  // Esc and the title bar's close button arrive here and so follow the same rules as the Cancel
  // button.
  done(mrCancel);
}

bool Tfrm_ProcessAction::ShowJobProgress(std::int32_t job_id) {
  FJobID = job_id;
  Subscribe();
  UpdateDisplay();
  return exec() == mrOk;
}

XmlElement Tfrm_ProcessAction::StartXMLJob(const std::string& xml, std::string& warnings,
                                           std::string& hints) {
  if (!IsServerActive()) throw Exception("Server connection not active");
  TJobManager* manager = JobManager();
  if (!manager) throw Exception("The job cannot be started: no job manager");
  // The job's outcome outlives the window when it is hidden: it goes to a state of its own.
  struct Outcome {
    bool delivered = false;
    bool failed = false;
    std::string warnings, hints;
    XmlElement result;
  };
  auto outcome = std::make_shared<Outcome>();
  const std::int32_t job_id = NServer()->StartJob(xml);
  manager->AddJob(
      job_id, TJobFinishedEvent([outcome](const std::string& result, std::unique_ptr<ENError>& ex) {
        outcome->delivered = true;
        outcome->failed = true;
        // The error stays with the job manager, which raises it.
        if (ex) return;
        ReadTaskReply(result, outcome->warnings, outcome->hints, outcome->result);
        outcome->failed = false;
      }));
  FJobID = job_id;
  Subscribe();
  UpdateDisplay();
  const int result = exec();
  // A window hidden while the job goes on, or a job that failed, has no result to give.
  if (result != mrOk || !outcome->delivered || outcome->failed) throw SilentAbort();
  QCoreApplication::processEvents();
  warnings = outcome->warnings;
  hints = outcome->hints;
  return outcome->result;
}

int Tfrm_ProcessAction::DoJobModal(JobModalProc proc, const TProcParams& params,
                                   bool local_task_progress, int task_amount) {
  const ScopeExit clear([this] {
    FProc = nullptr;
    proc_params_.clear();
    proc_error_ = nullptr;
  });
  FProc = std::move(proc);
  proc_params_ = params;
  proc_started_ = false;
  proc_error_ = nullptr;
  FLocalTaskProgress = local_task_progress;
  SetAll(task_amount, all_position_);
  const int result = exec();
  if (proc_error_) std::rethrow_exception(proc_error_);
  return result;
}

void Tfrm_ProcessAction::incAll(int d) {
  SetAll(all_max_, all_position_ + d);
  // The procedure occupies the user-interface thread, so repainting and clicks are served here;
  // other handlers can therefore run inside this call.
  QCoreApplication::processEvents();
}

void Tfrm_ProcessAction::incLocal(int d) {
  SetLocal(local_max_, local_position_ + d);
  QCoreApplication::processEvents();
}

QWidget* OwnerWidget(Window* window) {
  return reinterpret_cast<QWidget*>(window);
}

Window* EngineWindow(QWidget* widget) {
  return reinterpret_cast<Window*>(widget);
}

void InstallQtJobProgressDialog() {
  SetJobProgressDialog([](Window* parent_form, std::int32_t job_id, bool show_local_progress) {
    Tfrm_ProcessAction form(OwnerWidget(parent_form), show_local_progress, true, true);
    return form.ShowJobProgress(job_id) ? int{mrOk} : int{mrCancel};
  });
}

}  // namespace sarnol
