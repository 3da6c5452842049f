/*
 * Sends tasks through ExecJob, RunJobEx and ExecuteTask against a scripted transport and a
 * scripted user, and checks which error, result or question comes out. Replies and failures are
 * queued before the call and used up in order. A plain reply reaches the result callback within
 * the call; a reply beginning "job started:" passes the callback on to a job manager or a progress
 * dialog. An error becomes an ENError or, if the user agrees, the task is sent again. Handlers of
 * started jobs outlive the call, hence the checks of LiveHandlerCount.
 */
#include "client/kernel/session/job_execution.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/kernel/session/error_handlers.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "tests/kernel/support/scripted_session.h"
#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::kReconnectQuestion;

// The digest covers the tag name and the attribute values joined without separators or attribute
// names. It is written to the element itself: task is const here, yet its TRUST_CODE changes,
// since XmlElement refers to a node and is no copy of it.
TEST(AppendTrustedCode, DigestOfTheTagAndTheIdentifyingAttributes) {
  struct Case {
    const char* task;
    const char* code;
  } cases[] = {
      // MD5 of the UTF-16LE text "a": the tag name alone.
      {"<a/>", "4144E195F46DE78A3623DA7364D04F11"},
      // "Xdo": the lower-case id is no identifying attribute; an earlier code is replaced.
      {"<X id=\"5\" action=\"do\" TRUST_CODE=\"old\"/>", "B0F50F2CD2AB1B6AC9C625355081DB81"},
      // "Xdo7": action comes before ref_name whatever their order in the element.
      {"<X ref_name=\"7\" action=\"do\"/>", "A69658BB8E8A84CADA1CC3F123CF5E33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const XmlElement task = ElementFromText(c.task, true);
    TJobResultHandler::AppendTrustedCode(task);
    EXPECT_EQ(task.Attribute("TRUST_CODE"), c.code);
  }
}

class JobExecutionTest : public testing::SessionTest {
 protected:
  // The hooks are process-wide and some capture locals of a test body by reference. Those locals
  // are gone once the body ends, so a hook left set would dangle in the next test.
  void TearDown() override {
    SetJobManagerEntry(nullptr);
    SetJobProgressDialog(nullptr);
    testing::SessionTest::TearDown();
  }

  // Runs a task with a result-object callback that keeps the result text and the error.
  int Run(const XmlElement& task, bool use_process_form = false) {
    return RunJobEx(task, nullptr, use_process_form, true,
                    [this](IExecXMLResult& result, std::unique_ptr<ENError>& ex) {
                      ++deliveries_;
                      result_ = result.getResultText();
                      // Overwrites the error of an earlier run even with an empty pointer, so a
                      // later successful Run leaves ex_ empty.
                      ex_ = std::move(ex);
                    });
  }

  int deliveries_ = 0;
  std::string result_;
  std::unique_ptr<ENError> ex_;
};

// Given an error argument, ExecJob turns what the transport throws into an ENError. The code is
// taken from the failure where it carries one: 3 from the ERROR document, 99 from the text
// QEL-0099, the HRESULT of a COM error; otherwise it is -1. "short<ALTERMSG>long" is split at the
// marker into Msg and AlterMsg.
TEST_F(JobExecutionTest, FailuresBecomeENErrors) {
  struct Case {
    const char* name;
    std::function<void()> answer;  // scripts the transport
    std::int32_t code;
    const char* msg;
    const char* alter_msg;
  } cases[] = {
      {"server error",
       [&] {
         transport_->Reply(
             "error: <ERROR code=\"3\"><MESSAGE><![CDATA[Нет данных]]></MESSAGE>"
             "<ALTERMSG><![CDATA[подробно]]></ALTERMSG></ERROR>");
       },
       3, "Нет данных", "подробно"},
      {"empty server error", [&] { transport_->Reply("error:"); }, -1,
       "Произошла серверная ошибка \r", ""},
      {"QEL- transport error",
       [&] { transport_->Fail([] { throw Exception("QEL-0099 нет связи с базой"); }); }, 99,
       "Произошла серверная ошибка \rQEL-0099 нет связи с базой", ""},
      {"COM error",
       [&] { transport_->Fail([] { throw OleSysError("Access denied", HRESULT(0x80070005u)); }); },
       HRESULT(0x80070005u), "Access denied", ""},
      {"ENError of the transport",
       [&] { transport_->Fail([] { throw ENError::Create("short<ALTERMSG>long", 12); }); }, 12,
       "short", "long"},
      {"other error", [&] { transport_->Fail([] { throw std::runtime_error("boom"); }); }, -1,
       "boom", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.answer();
    std::string reply;
    std::unique_ptr<ENError> ex;
    TJobResultHandler::ExecJob(NewRootNode("PUBLIC"), reply, ex);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->Code(), c.code);
    EXPECT_EQ(ex->Msg(), c.msg);
    EXPECT_EQ(ex->AlterMsg(), c.alter_msg);
    EXPECT_FALSE(ex->Ignorable());
    // The reply of a server error is kept whole.
    if (c.code == 3) {
      EXPECT_TRUE(reply.starts_with("error: <ERROR"));
    }
  }
  // A transport failure's own text for the boot log survives the conversion.
  transport_->Fail([] {
    OleSysError refused("Сервер отказал в соединении", HRESULT(0x8007274Du));
    refused.SetLogDetail("Connection refused");
    throw refused;
  });
  {
    std::string reply;
    std::unique_ptr<ENError> ex;
    TJobResultHandler::ExecJob(NewRootNode("PUBLIC"), reply, ex);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->Msg(), "Сервер отказал в соединении");
    EXPECT_EQ(ex->LogDetail(), "Connection refused");
  }
  // The raising form raises the same error; no question was asked without a session.
  transport_->Reply("error: QEL-0005 x");
  // Without an error argument ExecJob throws. Code 5 is read from QEL-0005 in a reply that has no
  // ERROR document.
  std::string reply;
  if (const auto e = ExpectError<ENError>(
          [&] { TJobResultHandler::ExecJob(NewRootNode("PUBLIC"), reply); }, ::testing::_)) {
    EXPECT_EQ(e->Code(), 5);
  }
  EXPECT_TRUE(ui_.shown.empty());
}

// Yes sends the identical task once more and returns the second reply; No raises the
// lost-connection error after a single sending.
TEST_F(JobExecutionTest, LostConnectionIsOfferedForRetry) {
  for (int answer : {IDYES, IDNO}) {
    SCOPED_TRACE(answer);
    OpenAnonymous();
    ui_.shown.clear();
    transport_->FailConnectionLost();
    // With IDNO this reply is left over, so the queue is emptied below before the answer for
    // closing the session is added.
    transport_->Reply("<R ok=\"1\"/>");
    ui_.answers.push_back(answer);
    if (answer == IDYES) {
      EXPECT_EQ(ExecuteTask("<PUBLIC action=\"x\"/>"), "<R ok=\"1\"/>");
      ASSERT_EQ(transport_->Tasks().size(), 2u);
      EXPECT_EQ(transport_->Tasks()[0], transport_->Tasks()[1]);
    } else {
      if (const auto e =
              ExpectError<ENError>([&] { ExecuteTask("<PUBLIC action=\"x\"/>"); }, ::testing::_)) {
        EXPECT_TRUE(e->IsServerConnectionInvalid());
        EXPECT_EQ(e->Msg(), "Connection lost");
      }
      EXPECT_EQ(transport_->Tasks().size(), 1u);
    }
    EXPECT_EQ(ui_.shown, std::vector<std::string>{kReconnectQuestion});
    transport_->answers.clear();
    transport_->Reply("<SESSIONPROVIDER/>");
    NServer()->Close(true);
  }
}

// Answers are used in the order of sending: the outer task fails, the nested one fails while the
// question is open, and Yes then sends the outer task again, which makes three. The nested failure
// becomes E_ABORT, since a second question would open on top of the first.
TEST_F(JobExecutionTest, NoReconnectQuestionWhileOneIsOpen) {
  OpenAnonymous();
  transport_->FailConnectionLost();  // the task
  transport_->FailConnectionLost();  // a task sent while the question is open
  transport_->Reply("<R/>");         // the task sent again
  std::int32_t nested_code = 0;
  ui_.during_question = [&] {
    if (const auto e = ExpectError<ENError>([] { ExecuteTask("<HEART_BEAT action=\"touch\"/>"); },
                                            ::testing::_)) {
      nested_code = e->Code();
    }
  };
  ui_.answers.push_back(IDYES);
  EXPECT_EQ(ExecuteTask("<PUBLIC action=\"x\"/>"), "<R/>");
  EXPECT_EQ(nested_code, E_ABORT);
  EXPECT_EQ(ui_.shown, std::vector<std::string>{kReconnectQuestion});
  EXPECT_EQ(transport_->Tasks().size(), 3u);
}

// Replies are matched to sub-tasks by position. A is removed as completed; from the failed B
// onwards the rest stays, so C is kept although its own reply says completed. Sending the element
// again would therefore repeat C too.
TEST_F(JobExecutionTest, CompoundTaskKeepsTheFailedAndLaterSubTasks) {
  const XmlElement task =
      ElementFromText("<TASK><A action=\"1\"/><B action=\"2\"/><C action=\"3\"/></TASK>", true);
  // The errStr attribute carries an escaped ERROR document; unescaped, it gives code 4 and the
  // message.
  transport_->Reply(
      "<TASK><R completed=\"true\"/>"
      "<R completed=\"false\" errStr=\"&lt;ERROR code=&quot;4&quot;&gt;&lt;MESSAGE&gt;"
      "&lt;![CDATA[Ошибка B]]&gt;&lt;/MESSAGE&gt;&lt;/ERROR&gt;\"/>"
      "<R completed=\"true\"/></TASK>");
  // No job is left running, so -1 comes back in place of a job number.
  EXPECT_EQ(Run(task), -1);
  EXPECT_EQ(deliveries_, 1);
  ASSERT_TRUE(ex_);
  EXPECT_EQ(ex_->Code(), 4);
  EXPECT_EQ(ex_->Msg(), "Ошибка B");
  // Run works on the caller's element: besides losing A, it has gained zip_result and TRUST_CODE.
  EXPECT_EQ(task.Xml(),
            "<TASK zip_result=\"1\" TRUST_CODE=\"A8136FB85D5620090A59554BABEF65CE\">"
            "<B action=\"2\"/><C action=\"3\"/></TASK>");
}

// Here errStr is a child element holding plain text, and QEL-0031 in it gives code 31. When the
// replies are all completed, the task ends up without children and no error is delivered.
TEST_F(JobExecutionTest, CompoundErrorFromAnErrStrChildAndAllCompleted) {
  const XmlElement task = ElementFromText("<TASK><A/><B/></TASK>", true);
  transport_->Reply(
      "<TASK><R completed=\"true\"/><R completed=\"false\"><errStr><![CDATA[QEL-0031 x]]>"
      "</errStr></R></TASK>");
  Run(task);
  ASSERT_TRUE(ex_);
  EXPECT_EQ(ex_->Code(), 31);
  EXPECT_EQ(task.ChildElements().size(), 1u);

  const XmlElement done = ElementFromText("<TASK><A/><B/></TASK>", true);
  transport_->Reply("<TASK><R completed=\"true\"/><R completed=\"true\"/></TASK>");
  Run(done);
  EXPECT_FALSE(ex_);
  EXPECT_TRUE(done.ChildElements().empty());
  EXPECT_EQ(result_, "<TASK><R completed=\"true\"/><R completed=\"true\"/></TASK>");
}

// The text between A and B is a child node that is not an element, which ends in an IntfCastError.
// It leaves Run directly, without a call to the result callback.
TEST_F(JobExecutionTest, CompoundTaskWithTextBetweenSubTasksFails) {
  const XmlElement task = ElementFromText("<TASK><A/>text<B/></TASK>", true);
  transport_->Reply("<TASK><R completed=\"true\"/><R completed=\"true\"/></TASK>");
  ExpectError<IntfCastError>([&] { Run(task); }, ::testing::_);
  EXPECT_EQ(deliveries_, 0);
}

// Consent sends the task again with ignore_exception children. Yes names each code with its
// parameter, A1 with p1 and A2 with p2; Yes to all names the codes alone, so the consent is not
// bound to a parameter. With an empty IGNORE_PARAMS the error's own code 9 becomes the id, and the
// dialog has no button for Yes to all.
TEST_F(JobExecutionTest, IgnorableErrors) {
  const std::string two_params =
      "error: <ERROR code=\"9\"><MESSAGE><![CDATA[Остаток отрицательный]]></MESSAGE>"
      "<IGNORE_PARAMS><IGNORE_PARAMS CODE=\"A1\" PARAM=\"p1\"/>"
      "<IGNORE_PARAMS CODE=\"A2\" PARAM=\"p2\"/></IGNORE_PARAMS></ERROR>";
  const std::string no_params =
      "error: <ERROR code=\"9\"><MESSAGE><![CDATA[Остаток отрицательный]]></MESSAGE>"
      "<IGNORE_PARAMS/></ERROR>";
  // Left without its closing bracket so that a case can append its children. TRUST_CODE is the
  // same in the cases sent again, since the children are not part of the digest.
  const std::string kTask =
      "<PUBLIC action=\"x\" zip_result=\"1\" TRUST_CODE=\"9BEB5A3335F907F631FB7F29B508FA15\"";
  const unsigned kAllButtons = MsgDlgButtons({mbYes, mbCancel, mbYesToAll});
  struct Case {
    const std::string& reply;
    int answer;
    unsigned buttons;
    const char* resent;  // children of the task sent again; nullptr: not sent again
  } cases[] = {
      {two_params, mrYes, kAllButtons,
       "<ignore_exception id=\"A1\" param=\"p1\"/><ignore_exception id=\"A2\" param=\"p2\"/>"},
      {two_params, mrYesToAll, kAllButtons,
       "<ignore_exception id=\"A1\"/><ignore_exception id=\"A2\"/>"},
      {two_params, mrCancel, kAllButtons, nullptr},
      {no_params, mrYes, MsgDlgButtons({mbYes, mbCancel}), "<ignore_exception id=\"9\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    transport_->calls.clear();
    ui_.shown.clear();
    transport_->Reply(c.reply);
    transport_->Reply("<R/>");
    ui_.answers.push_back(c.answer);
    if (c.resent) {
      EXPECT_EQ(ExecuteTask("<PUBLIC action=\"x\"/>"), "<R/>");
      ASSERT_EQ(transport_->Tasks().size(), 2u);
      EXPECT_EQ(transport_->Tasks()[1], kTask + ">" + c.resent + "</PUBLIC>");
    } else {
      if (const auto e =
              ExpectError<ENError>([&] { ExecuteTask("<PUBLIC action=\"x\"/>"); }, ::testing::_)) {
        EXPECT_EQ(e->Code(), 9);
        EXPECT_TRUE(e->Ignorable());
      }
      EXPECT_EQ(transport_->Tasks().size(), 1u);
      // The second reply was not asked for; left in the queue, it would answer the next case's
      // first task.
      transport_->answers.clear();
    }
    EXPECT_EQ(ui_.shown, std::vector<std::string>{"Dialog " + std::to_string(mtConfirmation) + " " +
                                                  std::to_string(c.buttons) +
                                                  " Остаток отрицательный\r\nИгнорировать ?"});
  }
}

class Checker : public ComObject<IErrorHandlerChecker> {
 public:
  explicit Checker(std::int32_t code) : code_(code) {}
  bool HandlesError(std::int32_t code) override {
    ++asked;
    return code == code_;
  }
  int asked = 0;

 private:
  std::int32_t code_;
};

// The checker claims code 9, so the error goes straight to the callback: nothing is shown and the
// task is sent once, although the reply is ignorable. The test keeps its own pointer to read the
// count afterwards.
TEST_F(JobExecutionTest, RegisteredCheckerSuppressesTheIgnoreQuestion) {
  const auto checker = MakeComObject<Checker>(9);
  RegisterErrorHandlerManager(ComPtr<IErrorHandlerChecker>(checker));
  transport_->Reply(
      "error: <ERROR code=\"9\"><MESSAGE><![CDATA[m]]></MESSAGE><IGNORE_PARAMS/></ERROR>");
  Run(NewRootNode("PUBLIC"));
  ASSERT_TRUE(ex_);
  EXPECT_EQ(ex_->Code(), 9);
  EXPECT_EQ(checker->asked, 1);
  EXPECT_TRUE(ui_.shown.empty());
  EXPECT_EQ(transport_->Tasks().size(), 1u);
}

// A handler lives from the start of its job to the delivery of the outcome. The steps build on
// each other: the manager is set before job 43, which shows that it does not stand in for a
// missing progress dialog.
TEST_F(JobExecutionTest, StartedJobGoesToTheJobManager) {
  // Without a job manager a started job is a clear error, and no handler is left behind.
  transport_->Reply("job started:42");
  testing::ExpectError<Exception>(
      [&] { Run(NewRootNode("PUBLIC")); },
      "Job 42 was started, but asynchronous jobs cannot be run: no job manager");
  EXPECT_EQ(LiveHandlerCount(), 0u);

  std::int32_t registered = 0;
  TJobFinishedEventEx finish;
  // Holds the callback as a job manager would, so that the outcome can be delivered by hand.
  SetJobManagerEntry([&](std::int32_t job_id, TJobFinishedEventEx on_job_finished) {
    registered = job_id;
    finish = std::move(on_job_finished);
  });
  transport_->Reply("job started:42");
  EXPECT_EQ(Run(NewRootNode("PUBLIC")), 42);
  EXPECT_EQ(registered, 42);
  EXPECT_EQ(LiveHandlerCount(), 1u);
  EXPECT_EQ(deliveries_, 0);
  // The job manager delivers the outcome later.
  std::unique_ptr<ENError> none;
  DeliverResult("<R done=\"1\"/>", none, true, finish);
  EXPECT_EQ(deliveries_, 1);
  EXPECT_EQ(result_, "<R done=\"1\"/>");
  EXPECT_EQ(LiveHandlerCount(), 0u);

  // The progress dialog closing with OK ends the observation.
  transport_->Reply("job started:43");
  testing::ExpectError<Exception>(
      [&] { Run(NewRootNode("PUBLIC"), true); },
      "Job 43 was started, but its progress cannot be shown: no progress dialog");
  bool dialog_local = true;
  SetJobProgressDialog([&](Window*, std::int32_t job_id, bool show_local_progress) {
    dialog_local = show_local_progress;
    // OK for job 44 makes Run return -1; Cancel, as for job 45, makes it return the job number.
    return job_id == 44 ? mrOk : mrCancel;
  });
  transport_->Reply("job started:44");
  EXPECT_EQ(Run(NewRootNode("PUBLIC"), true), -1);
  EXPECT_FALSE(dialog_local);
  const XmlElement local = NewRootNode("PUBLIC");
  // The dialog's flag follows this attribute: without it, job 44 got false.
  local.SetAttribute("show_local_progress", "1");
  transport_->Reply("job started:45");
  EXPECT_EQ(Run(local, true), 45);
  EXPECT_TRUE(dialog_local);
  // Job 45 gets no outcome here, so its handler would otherwise outlive the test.
  DestroyLiveHandlers();
}

TEST_F(JobExecutionTest, StartedJobWithoutANumberFails) {
  transport_->Reply("job started:abc");
  testing::ExpectError<ConvertError>([&] { Run(NewRootNode("PUBLIC")); },
                                     "\"abc\" не является целым числом");
  EXPECT_EQ(deliveries_, 0);
}

// ExecuteTask has to return a result text, so a started job is refused. The job is registered
// before the refusal, which is why finish can be called after the throw.
TEST_F(JobExecutionTest, ExecuteTaskRefusesAJobTheServerStartedAnyway) {
  TJobFinishedEventEx finish;
  SetJobManagerEntry(
      [&](std::int32_t, TJobFinishedEventEx on_job_finished) { finish = on_job_finished; });
  transport_->Reply("job started:8");
  testing::ExpectError<AssertionFailure>(
      [] { ExecuteTask("<PUBLIC action=\"x\"/>"); },
      "Данный метод не поддерживает асинхронный запуск (ServIntf)");
  // A late outcome leaves the error to the job manager, which raises it.
  std::unique_ptr<ENError> ex = std::make_unique<ENError>(ENError::Create("late", 2));
  DeliverResult("", ex, true, finish);
  // The pointer is passed by reference; finding it still set tells the job manager that the error
  // was not taken.
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Msg(), "late");
}

// A reply that cannot be read is thrown out of Run and not handed to the callback as an ENError.
// The handler has to be gone too, as no later delivery would release it.
TEST_F(JobExecutionTest, ResultReadingErrorsPassOutOfRun) {
  struct Case {
    const char* reply;
    const char* message;
  } cases[] = {
      {"", "Ошибка загрузки результатов работы серверного процессора."},
      {"<R><files_for_transfer><file data_packet_ident=\"a\" transfer_type=\"x\"/>"
       "</files_for_transfer></R>",
       "Неизвестный тип передачи данных."},
  };
  for (const Case& c : cases) {
    transport_->Reply(c.reply);
    testing::ExpectError<Exception>([&] { Run(NewRootNode("PUBLIC")); }, c.message);
    EXPECT_EQ(deliveries_, 0);
    EXPECT_EQ(LiveHandlerCount(), 0u);
  }
}

}  // namespace
}  // namespace sarnol
