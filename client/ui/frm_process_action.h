// Tfrm_ProcessAction, the modal window that follows a server job: the overall task name and bar,
// the sub-task name and bar, the elapsed time and an estimate of the time left, with "Отмена"
// (cancels the job and waits for its end) and "Скрыть" (closes the window; the job goes on). It
// follows the job through the events of the process-wide job manager. The same window runs a local
// procedure modally with two bars the procedure advances (DoJobModal), and starts a job itself and
// waits for its result (StartXMLJob). User-interface thread only; the job manager's ticks arrive
// while the window is shown.
#pragma once

#include <QDialog>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/kernel/base/variant.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/session/job_manager.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace sarnol {

class Window;
class Tfrm_ProcessAction;

using TProcParams = std::vector<Variant>;
// A local procedure: gets the window and its parameters, returns the window's modal result.
using JobModalProc = std::function<int(Tfrm_ProcessAction& form, const TProcParams& params)>;

class Tfrm_ProcessAction : public QDialog {
 public:
  // The client width, and the heights of the panels from the top down.
  static constexpr int kClientWidth = 427;
  static constexpr int kTopHeight = 29;
  static constexpr int kExtendedInfoHeight = 58;
  static constexpr int kProgressHeight = 29;
  static constexpr int kLocalHeight = 59;
  static constexpr int kCancelableHeight = 40;

  // owner may be null; async_job follows a server job (and shows "Скрыть").
  Tfrm_ProcessAction(QWidget* owner, bool show_local_progress, bool async_job, bool cancellable);
  ~Tfrm_ProcessAction() override;
  Tfrm_ProcessAction(const Tfrm_ProcessAction&) = delete;
  Tfrm_ProcessAction& operator=(const Tfrm_ProcessAction&) = delete;

  // Follows the job of the job manager modally; true when the window closed with OK (the job
  // finished, or the user hid the window while it goes on).
  bool ShowJobProgress(std::int32_t job_id);
  // Starts the task as a job on the active session, follows it, and returns the root of its
  // result with its warnings and hints. Raises the silent SilentAbort when the window closes
  // otherwise than by the job's end with a result (an error of the job is shown by the job
  // manager).
  XmlElement StartXMLJob(const std::string& xml, std::string& warnings, std::string& hints);
  // Runs the procedure with a copy of the parameters once the window is up, with the overall bar
  // of task_amount steps; its return value closes the window and is returned. An error it raises
  // closes the window and passes on.
  int DoJobModal(JobModalProc proc, const TProcParams& params, bool local_task_progress,
                 int task_amount);
  // Advance the overall or the sub-task bar, then process pending window events.
  void incAll(int d);
  void incLocal(int d);

  // Shows the job's state: captions, bars, time text, layout.
  void UpdateDisplay();
  // Sizes the window to its visible panels and shows the buttons that apply.
  void ApplyLayout();

  // The job shown and whether a cancellation was asked for.
  std::int32_t JobID() const { return FJobID; }
  bool Cancelling() const { return cancelling_; }

  QWidget* PanelTop() const { return PanelTop_; }
  QWidget* pnlExtendedProgressInfo() const { return pnlExtendedProgressInfo_; }
  QWidget* panelProgress() const { return panelProgress_; }
  QWidget* panelLocal() const { return panelLocal_; }
  QWidget* panelCancelable() const { return panelCancelable_; }
  QLabel* lbl_all() const { return lbl_all_; }
  QLabel* lblExtProgInfo() const { return lblExtProgInfo_; }
  QLabel* lbl_local() const { return lbl_local_; }
  QProgressBar* bar_All() const { return bar_All_; }
  QProgressBar* bar_Local() const { return bar_Local_; }
  QPushButton* btn_Background() const { return btn_Background_; }
  QPushButton* btn_Cancel() const { return btn_Cancel_; }

  // Every close goes through the closing rules; Esc and the title bar close with Cancel.
  void done(int result) override;
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Subscribe();
  void Unsubscribe();
  void OnJobEvent(TJobEventCode code, TJobInfo* job);
  // Whether the window may close with the result (which the rules may change).
  bool CloseQuery(int& result);
  void PostLocalProcedure();
  void RunLocalProcedure();
  void SetAll(int max, int position);
  void SetLocal(int max, int position);
  // The time text in the label, in a font that lets its longest line fit.
  void ShowTimeText(const std::string& text);
  // Wraps the overall caption to the label and grows the top panel to it.
  void SetAllCaption(const std::string& caption);

  QWidget* PanelTop_;
  QWidget* pnlExtendedProgressInfo_;
  QWidget* panelProgress_;
  QWidget* panelLocal_;
  QWidget* panelCancelable_;
  QLabel* lbl_all_;
  QLabel* lblExtProgInfo_;
  QLabel* lbl_local_;
  QProgressBar* bar_All_;
  QProgressBar* bar_Local_;
  QPushButton* btn_Background_;
  QPushButton* btn_Cancel_;

  std::int32_t FJobID = 0;
  TJobManager* manager_ = nullptr;  // while subscribed
  JobEventHandle handle_ = nullptr;
  bool FAssMode;
  bool FCancelable;
  bool FLocalTaskProgress;
  bool FShowExtendedProgressInfo = true;
  bool cancelling_ = false;
  // The bars' positions and maxima as the window holds them (a position within 0..max).
  int all_max_ = 100, all_position_ = 0, local_max_ = 100, local_position_ = 0;
  JobModalProc FProc;
  TProcParams proc_params_;
  bool proc_started_ = false;
  std::exception_ptr proc_error_;
  // Closes the window whatever the closing rules say (the job manager has gone).
  bool force_close_ = false;
};

// The window's owner from the engine's opaque window and back; the Qt front end's windows are
// QWidgets.
QWidget* OwnerWidget(Window* window);
Window* EngineWindow(QWidget* widget);

// Installs Tfrm_ProcessAction as the progress display of started jobs (SetJobProgressDialog):
// asynchronous and cancellable, with the sub-task bar when the task asks for it.
void InstallQtJobProgressDialog();

}  // namespace sarnol
