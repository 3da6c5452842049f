// The progress dialog, shown offscreen: its layout by the options it is created with, the local
// procedure it runs, and real jobs of the reference server on 127.0.0.1 (the report of the demo
// release): followed to their end, cancelled, hidden, and cancelled too late.
// Every state is left as a picture beside the other windows'.
#include "client/ui/frm_process_action.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <fstream>
#include <memory>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/job_manager.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/runtime/exceptions.h"
#include "client/ui/msg_dlg.h"
#include "client/ui/qt_user_interface.h"
#include "tests/support/app_server_process.h"
#include "tests/support/expect_error.h"
#include "tests/support/report_job.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/ui_test_support.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::SaveShot;

TEST(FrmProcessAction, PanelsAndButtonsFollowTheOptions) {
  constexpr int kAll = 29 + 58 + 29 + 59 + 40;
  const struct {
    const char* shot;
    bool local, async, cancellable;
    int height;
  } cases[] = {
      {"frm_process_action_all_panels", true, true, true, kAll},
      {"frm_process_action_no_local", false, true, true, kAll - 59},
      {"frm_process_action_not_cancellable", true, true, false, kAll},
      {"frm_process_action_modal", false, false, true, kAll - 59},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shot);
    Tfrm_ProcessAction form(nullptr, c.local, c.async, c.cancellable);
    form.show();
    EXPECT_EQ(form.size(), QSize(427, c.height));
    EXPECT_EQ(form.windowTitle().toStdString(), "Выполняется задание ...");
    EXPECT_EQ(form.lbl_all()->text().toStdString(), "Общее выполнение");
    EXPECT_EQ(form.panelLocal()->isVisible(), c.local);
    EXPECT_EQ(form.btn_Cancel()->isVisible(), c.cancellable);
    EXPECT_EQ(form.btn_Cancel()->isEnabled(), c.cancellable);
    EXPECT_EQ(form.btn_Background()->isVisible(), c.async);
    EXPECT_EQ(form.panelCancelable()->geometry(), QRect(0, c.height - 40, 427, 40));
    SaveShot(&form, c.shot);
    form.hide();
  }
}

TEST(FrmProcessAction, DoJobModalRunsTheProcedureOnceAndPassesItsErrorOn) {
  Tfrm_ProcessAction form(nullptr, true, false, false);
  int runs = 0;
  const int result = form.DoJobModal(
      [&](Tfrm_ProcessAction& f, const TProcParams& params) {
        ++runs;
        EXPECT_EQ(params.size(), 2u);
        EXPECT_TRUE(f.isVisible());
        for (int i = 0; i < params[0].ToInt32(); ++i) f.incAll(1);
        f.incLocal(params[1].ToInt32());
        // A window that opens and closes over the form activates it again.
        QWidget other;
        other.show();
        other.activateWindow();
        QCoreApplication::processEvents();
        other.hide();
        f.activateWindow();
        QCoreApplication::processEvents();
        SaveShot(&f, "frm_process_action_local_procedure");
        EXPECT_EQ(f.bar_All()->value(), 3);
        EXPECT_EQ(f.bar_All()->maximum(), 4);
        EXPECT_EQ(f.bar_Local()->value(), 50);
        return int{mrYes};
      },
      {3, 50}, true, 4);
  EXPECT_EQ(result, mrYes);
  EXPECT_EQ(runs, 1);

  Tfrm_ProcessAction failing(nullptr, false, false, false);
  ExpectError<ENError>(
      [&] {
        failing.DoJobModal(
            [](Tfrm_ProcessAction&, const TProcParams&) -> int {
              throw ENError::Create("Процедура не выполнена", 7);
            },
            {}, false, 1);
      },
      ::testing::_);
  EXPECT_FALSE(failing.isVisible());
}

// A session with the reference server and the job manager on the Qt front end's timer.
class FrmProcessActionJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempDir;
    // The report of the demo release takes 4.5 s (nine steps of 500 ms): the job manager's first
    // poll, 2 to 3 s after the start, finds it running, its second, 4 s later, ended.
    server_ = new testing::AppServerProcess(folder_->str() + "/server");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }

  void SetUp() override {
    ASSERT_TRUE(server_->Started());
    ResetProcessNames();
    PrepareBootLogFolder();
    const std::string ini = folder_->str() + "/Qel2Clnt.ini";
    std::ofstream(ini, std::ios::binary)
        << "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=" << server_->Url() << "\r\n";
    IniFileName = ini;
    ResetClientIniParams();
    SetUserInterface(&ui_);
    NServer()->Init(nullptr);
    NServer()->OpenNoBody();
    CreateJobManager(&ui_);
    InstallQtJobProgressDialog();
  }
  void TearDown() override {
    DestroyJobManager();
    SetJobProgressDialog(nullptr);
    NServer()->Done();
    SetUserInterface(nullptr);
    ResetClientIniParams();
    ResetProcessNames();
  }

  // Runs the action once on the progress dialog when it is up and `ready` says so.
  static void WhenDialog(std::function<bool(Tfrm_ProcessAction&)> ready,
                         std::function<void(Tfrm_ProcessAction&)> action) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, ready, action] {
      auto* form = dynamic_cast<Tfrm_ProcessAction*>(QApplication::activeModalWidget());
      if (!form || !form->isVisible() || !ready(*form)) return;
      timer->stop();
      timer->deleteLater();
      action(*form);
    });
    timer->start();
  }
  // Once the job manager has shown the server's first state of the job.
  static bool Refreshed(Tfrm_ProcessAction& form) {
    return form.lbl_all()->text() != QString::fromUtf8("Общее выполнение") &&
           form.lbl_all()->text() != QString::fromUtf8("Обработка задания");
  }

  // Serves events until the condition holds, at most 20 seconds.
  static void ServeUntil(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < 20000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
  }

  // Starts the report as a job with the progress form through the job execution; the outcome goes
  // to delivered_ and error_.
  int RunReport() { return testing::RunReportWithProgressForm(delivered_, error_); }

  // A job of the report on the session, in the job manager with a callback of the test.
  std::int32_t AddReportJob() {
    const std::int32_t job_id = NServer()->StartJob("<DEMO action=\"report\"/>");
    JobManager()->AddJob(
        job_id, TJobFinishedEvent([this](const std::string&, std::unique_ptr<ENError>& ex) {
          delivered_ = true;
          if (ex) error_ = ex->Msg();
          ex.reset();
        }));
    return job_id;
  }

  static testing::TempDir* folder_;
  static testing::AppServerProcess* server_;
  QtUserInterface ui_;
  bool delivered_ = false;
  std::string error_;
};

testing::TempDir* FrmProcessActionJobTest::folder_ = nullptr;
testing::AppServerProcess* FrmProcessActionJobTest::server_ = nullptr;

TEST_F(FrmProcessActionJobTest, CancelCancelsTheJobAndTheWindowStaysUntilItEnds) {
  bool seen_cancelling = false;
  WhenDialog(Refreshed, [&](Tfrm_ProcessAction& form) {
    // The server's step, the bars, and the time text of a running job.
    const QFontMetrics metrics(form.lbl_all()->font());
    EXPECT_EQ(form.PanelTop()->height(), 13 + metrics.height() + 10);
    EXPECT_EQ(form.bar_All()->maximum(), 3);
    EXPECT_TRUE(form.lblExtProgInfo()->text().startsWith(QString::fromUtf8("Обработано: ")))
        << form.lblExtProgInfo()->text().toStdString();
    EXPECT_TRUE(
        form.lblExtProgInfo()->text().contains(QString::fromUtf8("Время в обработке: 00:00:0")));
    // Every line of it fits in the label, whatever font stands in for the design's.
    const QFontMetrics time_metrics(form.lblExtProgInfo()->font());
    for (const QString& line : form.lblExtProgInfo()->text().split('\n')) {
      EXPECT_LE(time_metrics.horizontalAdvance(line), form.lblExtProgInfo()->width())
          << line.toStdString();
    }
    EXPECT_FALSE(form.panelLocal()->isVisible());
    SaveShot(&form, "frm_process_action_running");
    form.btn_Cancel()->click();
    // Taken by the server: the window waits for the job's end with Cancel disabled.
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.Cancelling());
    EXPECT_FALSE(form.btn_Cancel()->isEnabled());
    seen_cancelling = true;
    SaveShot(&form, "frm_process_action_cancelling");
  });
  EXPECT_EQ(RunReport(), -1);
  EXPECT_TRUE(seen_cancelling);
  EXPECT_TRUE(delivered_);
  EXPECT_EQ(error_, "Задание отменено.");
  EXPECT_EQ(JobManager()->JobCount(), 0u);
  EXPECT_NE(server_->RequestLog().find("DEMO report ended: cancelled"), std::string::npos);
}

TEST_F(FrmProcessActionJobTest, HideReturnsTrueWhileTheJobGoesOn) {
  const std::int32_t job_id = AddReportJob();
  Tfrm_ProcessAction form(nullptr, true, true, true);
  WhenDialog(Refreshed, [&](Tfrm_ProcessAction& f) {
    EXPECT_TRUE(f.panelLocal()->isVisible());
    EXPECT_FALSE(f.lbl_local()->text().isEmpty());
    SaveShot(&f, "frm_process_action_with_sub_task");
    f.btn_Background()->click();
  });
  EXPECT_TRUE(form.ShowJobProgress(job_id));
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.Cancelling());
  // Still open in the job manager, and followed there to its end.
  ASSERT_NE(JobManager()->GetJobByJobID(job_id), nullptr);
  EXPECT_FALSE(delivered_);
  ServeUntil([&] { return delivered_; });
  EXPECT_TRUE(delivered_);
  EXPECT_EQ(error_, "");
}

TEST_F(FrmProcessActionJobTest, CancelAfterTheJobEndedSaysSoAndClosesWithOk) {
  const std::int32_t job_id = AddReportJob();
  Tfrm_ProcessAction form(nullptr, false, true, true);
  std::string message;
  // Pressed once the server has ended the job, before the job manager asks again (at 6 s).
  WhenDialog(
      [&](Tfrm_ProcessAction&) {
        TNServerJobStatus status;
        NServer()->GetJobStatus(job_id, status);
        return status.globalCompletionStatus >= status.globalWorkAmount;
      },
      [&](Tfrm_ProcessAction& f) {
        testing::OnModal([&](QWidget* w) {
          auto* box = dynamic_cast<QMessageBox*>(w);
          ASSERT_NE(box, nullptr);
          message = box->text().toStdString();
          EXPECT_EQ(box->icon(), QMessageBox::Information);
          SaveShot(box, "frm_process_action_cannot_cancel");
          box->button(QMessageBox::Ok)->click();
        });
        f.btn_Cancel()->click();
      });
  EXPECT_TRUE(form.ShowJobProgress(job_id));
  EXPECT_EQ(message, "Не удалось отменить задание, так как оно уже завершилось.");
  EXPECT_TRUE(form.Cancelling());
  EXPECT_FALSE(delivered_);
}

TEST_F(FrmProcessActionJobTest, StartXmlJobGivesTheResultOfTheJob) {
  Tfrm_ProcessAction form(nullptr, true, false, false);
  std::string warnings, hints;
  const XmlElement result =
      form.StartXMLJob("<DEMO action=\"report\" size=\"100\" title=\"Итоги\"/>", warnings, hints);
  EXPECT_EQ(result.Name(), "REPORT");
  EXPECT_EQ(result.Attribute("title").value_or(""), "Итоги");
  EXPECT_FALSE(hints.empty());
  SaveShot(&form, "frm_process_action_finished");
}

TEST_F(FrmProcessActionJobTest, AnotherJobsEndLeavesTheWindowOpen) {
  const std::int32_t report = AddReportJob();
  const std::int32_t failing = NServer()->StartJob("<DEMO action=\"fail\"/>");
  std::string other_error;
  JobManager()->AddJob(failing,
                       TJobFinishedEvent([&](const std::string&, std::unique_ptr<ENError>& ex) {
                         if (ex) other_error = ex->Msg();
                         ex.reset();
                       }));
  Tfrm_ProcessAction form(nullptr, false, true, true);
  bool open_after_other = false;
  WhenDialog([&](Tfrm_ProcessAction&) { return !other_error.empty(); },
             [&](Tfrm_ProcessAction& f) {
               open_after_other = f.isVisible();
               f.btn_Background()->click();
             });
  EXPECT_TRUE(form.ShowJobProgress(report));
  EXPECT_TRUE(open_after_other);
  EXPECT_NE(other_error.find("Демонстрационная ошибка сервера"), std::string::npos);
  EXPECT_NE(JobManager()->GetJobByJobID(report), nullptr);
}

TEST_F(FrmProcessActionJobTest, StartXmlJobOfAFailingJobEndsSilentlyAfterTheErrorIsShown) {
  std::string shown;
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, &shown] {
    auto* dialog = dynamic_cast<TMsgDlg*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    shown = dialog->DlgMessage();
    dialog->accept();
  });
  timer->start();
  Tfrm_ProcessAction form(nullptr, false, false, false);
  std::string warnings, hints;
  ExpectError<SilentAbort>([&] { form.StartXMLJob("<DEMO action=\"fail\"/>", warnings, hints); },
                           ::testing::_);
  EXPECT_NE(shown.find("Демонстрационная ошибка сервера"), std::string::npos) << shown;
}

TEST_F(FrmProcessActionJobTest, TheJobManagersEndClosesTheWindowWithCancel) {
  const std::int32_t job_id = AddReportJob();
  Tfrm_ProcessAction form(nullptr, false, true, true);
  // Any message box the window opened would be a question nobody can answer at the end.
  std::string boxes;
  auto* answer = new QTimer(&form);
  answer->setInterval(20);
  QObject::connect(answer, &QTimer::timeout, [&boxes] {
    if (auto* box = dynamic_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      boxes += box->text().toStdString();
      box->accept();
    }
  });
  answer->start();
  QTimer::singleShot(300, [] { DestroyJobManager(); });
  EXPECT_FALSE(form.ShowJobProgress(job_id));
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(boxes, "");
}

}  // namespace
}  // namespace sarnol
