// The server's jobs over real HTTP, with the bytes the client's transport writes: a demonstration
// report run to its end with its progress and its packets (inline and part by part), cancels, error
// and ignorable-error jobs, the caps on jobs and transfers, and idle sessions ended with their
// jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/base/variant.h"
#include "client/kernel/codecs/base64.h"
#include "client/kernel/session/task_protocol.h"
#include "server/demo/demo_release.h"
#include "server/demo/demo_tasks.h"
#include "tests/server/app_server_fixture.h"
#include "tests/server/server_pressure.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;

// Posts form calls to the server and checks the text of the replies, so the protocol itself is
// tested without the client's session object. A test usually logs in, starts a job, polls it to
// its end, fetches the result, sorts its packets and draws the larger ones part by part. Helpers
// without a session argument use session_, and last_error_ keeps the message of the latest refused
// start. The derived fixtures apply the base limits first and then change single ones, so a limit
// changed in ServerJobsTest reaches them too.
constexpr char kNoSession[] = "Сессия не открыта или закрыта сервером. Войдите в систему заново.";

// The one test for the end of a job. Equal amounts count as finished, so 0 of 0 does as well.
bool Finished(const TNServerJobStatus& status) {
  return status.globalCompletionStatus >= status.globalWorkAmount;
}

// The common fixture of the job tests, with limits small enough to be reached by two or three
// jobs.
class ServerJobsTest : public AppServerTest {
 protected:
  // Two jobs per session and three in all let a second session reach the total with a single job.
  // The memory of 1 << 20 is the 1048576 bytes quoted by the refusal in JobsThatEndWithAnError. At
  // 80 ms a step, a report takes about 0.7 s.
  void Adjust(ServerSettings& settings) override {
    settings.jobs.demo.step = 80ms;
    settings.jobs.limits.max_jobs_per_session = 2;
    settings.jobs.limits.max_jobs = 3;
    settings.jobs.limits.max_job_memory = 1 << 20;
    settings.jobs.max_transfers_per_session = 2;
  }

  // `fields` goes into the body as it is, so callers pass task text through HttpEncode. This also
  // lets a test send malformed values such as job_id=x1.
  std::string Call(const std::string& method, const std::string& fields, std::int64_t session) {
    return ReplyText(
        PostForm("method=" + method + "&sessionid=" + std::to_string(session) + "&" + fields));
  }
  // Reads session_ at the time of the call, so a test that assigns session_ redirects all the
  // short forms.
  std::string Call(const std::string& method, const std::string& fields) {
    return Call(method, fields, session_);
  }
  // Takes only a number; tests of malformed job numbers use Call with their own field text.
  std::string JobCall(const std::string& method, std::int32_t job, std::int64_t session) {
    return Call(method, "job_id=" + std::to_string(job), session);
  }
  std::string JobCall(const std::string& method, std::int32_t job) {
    return JobCall(method, job, session_);
  }

  // job_start; the job number as the client's transport reads it (0 when refused).
  std::int32_t Start(const std::string& task, std::int64_t session) {
    // last_error_ is written only on a refusal and not cleared by a later success, so it is
    // meaningful only right after a start that returned 0.
    const std::string reply = Call("job_start", "task=" + HttpEncode(task), session);
    if (reply.rfind("error: ", 0) == 0) {
      last_error_ = ErrorMessage(reply);
      return 0;
    }
    return ExtractIntVal(reply, "job_id=\"", "\"");
  }
  std::int32_t Start(const std::string& task) { return Start(task, session_); }

  // The reply is parsed by the client's own ReadJobStatus, so the test sees the amounts and names
  // as the client would.
  TNServerJobStatus Status(std::int32_t job, std::int64_t session) {
    TNServerJobStatus status;
    ReadJobStatus(Variant(JobCall("job_get_status", job, session)), status);
    return status;
  }
  TNServerJobStatus Status(std::int32_t job) { return Status(job, session_); }

  // Polls the status until the job has finished (at most 30 s); every status seen, in order.
  std::vector<TNServerJobStatus> WaitFinished(std::int32_t job, std::int64_t session) {
    // Polling every 5 ms, far below the 80 ms step, lets the list show every named step. On a
    // timeout the failure is recorded but the statuses seen so far are returned, and the test goes
    // on.
    std::vector<TNServerJobStatus> seen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      seen.push_back(Status(job, session));
      if (Finished(seen.back())) return seen;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "job " << job << " did not finish";
    return seen;
  }
  std::vector<TNServerJobStatus> WaitFinished(std::int32_t job) {
    return WaitFinished(job, session_);
  }

  // Only for calls expected to be answered with an ok attribute; where a refusal is expected,
  // tests read the error text of JobCall instead.
  bool Cancel(std::int32_t job) {
    return ExtractIntVal(JobCall("job_cancel", job), "ok=\"", "\"") > 0;
  }

  // `from` counts bytes from 1, not from 0, and 0 is refused by the server.
  std::string PartTask(const std::string& id, std::int64_t from) {
    return "<STOREDATAONCLIENTINFILEPROCESSOR action=\"getPart\" length=\"16384\" "
           "file_transfer_id=\"" +
           id + "\" from=\"" + std::to_string(from) + "\" zip_result=\"1\"/>";
  }
  // Reading a transfer to its end does not close it: it keeps its place in the session's count and
  // its memory until this task is sent.
  std::string DropTask(const std::string& id) {
    return "<STOREDATAONCLIENTINFILEPROCESSOR action=\"dropPart\" file_transfer_id=\"" + id +
           "\"/>";
  }

  // The bytes of a transfer as the client fetches them: parts of 16384 bytes from position + 1,
  // the position advanced by the length the server reports, until a part of 0 bytes; then
  // dropPart. The number of part requests goes to `parts`.
  std::string FetchByParts(const std::string& id, int* parts = nullptr) {
    // The end is recognised by a part of 0 bytes, so there is one request more than there are
    // parts with data. For 70000 bytes: four parts of 16384, one of 4464 and an empty one make six
    // requests, the last from position 70001.
    std::string bytes;
    int requests = 0;
    for (std::int64_t position = 0;;) {
      const XmlElement root = ReplyRoot(Process(PartTask(id, position + 1)));
      ++requests;
      // An error reply ends the loop, as does a missing length, read as -1. The bytes are then
      // incomplete and the caller's comparison fails.
      if (!root) break;
      const std::int64_t n = std::stoll(root.Attribute("file_body_part_length").value_or("-1"));
      if (n <= 0) break;
      const std::vector<std::uint8_t> part = Base64ToBytes(root.Text());
      // The position advances by the reported length, so a part of another size would shift
      // everything after it.
      EXPECT_EQ(part.size(), static_cast<std::size_t>(n));
      bytes.append(part.begin(), part.end());
      position += n;
    }
    // Sent even after an early break, so the transfer does not count against the later calls of
    // the test.
    EXPECT_EQ(ReplyRoot(Process(DropTask(id))).Name(), "STOREDATAONCLIENTINFILEPROCESSOR");
    if (parts) *parts = requests;
    return bytes;
  }

  // `bytes` is filled only for packets with transfer_type in_cdata. For the others it stays empty,
  // and transfer_id is what FetchByParts needs.
  struct Packet {
    std::string transfer_type;
    std::string transfer_id;
    std::string bytes;  // of an inline packet
  };
  // The packets of a result element by identifier.
  static std::map<std::string, Packet> Packets(const XmlElement& root) {
    // Looks only at the direct children of `root`, so for a compound task it is called on each
    // sub-task's result. A repeated identifier would replace the earlier packet.
    std::map<std::string, Packet> out;
    for (const XmlElement& list : root.ChildElements()) {
      if (list.Name() != "files_for_transfer") continue;
      for (const XmlElement& file : list.ChildElements()) {
        Packet p;
        p.transfer_type = file.Attribute("transfer_type").value_or("");
        p.transfer_id = file.Attribute("file_transfer_id").value_or("");
        if (p.transfer_type == "in_cdata") {
          const std::vector<std::uint8_t> bytes = Base64ToBytes(file.Text());
          p.bytes.assign(bytes.begin(), bytes.end());
        }
        out[file.Attribute("data_packet_ident").value_or("")] = p;
      }
    }
    return out;
  }

  // A view into the running server for counts that no reply reports, such as open transfers and
  // running jobs.
  TaskDispatcher& Dispatcher() { return server_->Dispatcher(); }

  std::string last_error_;
};

// The size is chosen so that both ways of delivery occur in one result: report.txt goes inline and
// data.bin is large enough to become a transfer.
TEST_F(ServerJobsTest, ReportRunsToItsEndWithItsStepsAndItsPacketsByteForByte) {
  LoginNobody();
  const std::int32_t job = Start("<DEMO action=\"report\" size=\"150000\" zip_result=\"1\"/>");
  ASSERT_GT(job, 0) << last_error_;

  // The three named steps in order, each with its sub-tasks; finished only at the very end.
  const std::vector<TNServerJobStatus> seen = WaitFinished(job);
  ASSERT_FALSE(seen.empty());
  // Consecutive statuses with the same name collapse into one entry, so the list does not depend
  // on how often a step was polled.
  std::vector<std::string> steps;
  for (const TNServerJobStatus& s : seen) {
    if (!Finished(s)) {
      EXPECT_LT(s.globalCompletionStatus, s.globalWorkAmount);
      // This is the name shown before the first named step, when the total of three is not set
      // yet.
      if (s.globalTaskName != "Обработка задания") {
        EXPECT_EQ(s.globalWorkAmount, 3);
      }
    }
    if (steps.empty() || steps.back() != s.globalTaskName) steps.push_back(s.globalTaskName);
    // Skips a status taken after the step began but before its sub-tasks were announced.
    if (s.globalTaskName == "Сбор данных" && s.localWorkAmount > 0) {
      EXPECT_EQ(s.localWorkAmount, 4);
      // The name tells the section being read, one ahead of those completed: 0 completed gives
      // section 1, and 4 completed stays at section 4 through the minimum.
      EXPECT_EQ(
          s.localTaskName,
          "Чтение раздела " + std::to_string(std::min(s.localCompletionStatus + 1, 4)) + " из 4");
    }
  }
  // Whether the starting name is seen at all depends on the moment of the first poll, so it is
  // removed before the comparison.
  if (steps.front() == "Обработка задания") steps.erase(steps.begin());
  EXPECT_EQ(steps,
            (std::vector<std::string>{"Сбор данных", "Расчёт итогов", "Формирование файлов"}));
  EXPECT_EQ(seen.back().globalWorkAmount, 3);
  EXPECT_EQ(seen.back().globalCompletionStatus, 3);

  const std::string reply = JobCall("job_fetch", job);
  const XmlElement root = ReplyRoot(reply);
  ASSERT_TRUE(root);
  EXPECT_EQ(root.Name(), "REPORT");
  std::string warnings, hints;
  XmlElement document;
  // The client's own reader must find the hint in the same reply, with the line end it adds up.
  ReadTaskReply(reply, warnings, hints, document);
  EXPECT_EQ(hints, "Отчёт построен: 2 файла.\r\n");

  // The expected content comes from the server's own generator: entry 0 is report.txt and entry 1
  // is data.bin.
  const auto expected = DemoReportFiles(150000);
  const std::map<std::string, Packet> packets = Packets(root);
  ASSERT_EQ(packets.size(), 2u);
  const Packet& report = packets.at("report.txt");
  EXPECT_EQ(report.transfer_type, "in_cdata");
  EXPECT_EQ(report.bytes, expected[0].second);
  const Packet& data = packets.at("data.bin");
  EXPECT_EQ(data.transfer_type, "by_file_transfer_id");
  ASSERT_FALSE(data.transfer_id.empty());
  // The fetch itself opened this transfer.
  EXPECT_EQ(Dispatcher().Transfers().Count(session_), 1u);
  int parts = 0;
  const std::string bytes = FetchByParts(data.transfer_id, &parts);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of 150000 raw bytes.
  EXPECT_TRUE(bytes == expected[1].second) << bytes.size();
  EXPECT_EQ(parts, 11);  // nine whole parts, one of 2544 bytes, one of none

  // Dropped: the transfer and the fetched job are gone.
  EXPECT_EQ(Dispatcher().Transfers().Count(session_), 0u);
  const std::string gone = "Передача данных \"" + data.transfer_id + "\" не найдена.";
  EXPECT_EQ(ErrorMessage(Process(PartTask(data.transfer_id, 1))), gone);
  EXPECT_EQ(ErrorMessage(Process(DropTask(data.transfer_id))), gone);
  EXPECT_EQ(ErrorMessage(JobCall("job_get_status", job)),
            "Задание " + std::to_string(job) + " не найдено.");
}

// The timeout attribute alone decides how the same task is answered: with the result itself, or
// with the number of a job to poll and fetch.
TEST_F(ServerJobsTest, TheSameReportRunsSynchronouslyOrAsAJobStartedByItsTimeout) {
  LoginNobody();
  const auto expected = DemoReportFiles(1000);
  // Without timeout the request waits for the end; both packets are small enough to go inline.
  const XmlElement sync = ReplyRoot(Process("<DEMO action=\"report\" size=\"1000\"/>"));
  ASSERT_TRUE(sync);
  const auto packets = Packets(sync);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets.at("data.bin").transfer_type, "in_cdata");
  EXPECT_EQ(packets.at("data.bin").bytes, expected[1].second);

  const std::string started = Process("<DEMO action=\"report\" size=\"1000\" timeout=\"600\"/>");
  ASSERT_TRUE(started.starts_with("job started:")) << started;
  // The number follows the 12 characters of "job started:".
  const std::int32_t job = std::stoi(started.substr(12));
  WaitFinished(job);
  EXPECT_EQ(Packets(ReplyRoot(JobCall("job_fetch", job))).at("report.txt").bytes,
            expected[0].second);
}

// Five sub-tasks are sent and the fourth fails. The third one's timeout starts no job here: its
// result, packets included, stands in the compound reply like the others.
TEST_F(ServerJobsTest, CompoundTaskAnswersItsSubTasksUpToTheFirstFailure) {
  LoginNobody();
  const XmlElement reply = ReplyRoot(
      Process("<TASK><HEART_BEAT action=\"touch\"/><DEMO action=\"report\" size=\"70000\"/>"
              "<DEMO action=\"report\" size=\"10\" timeout=\"60\"/><DEMO action=\"ignorable\"/>"
              "<HEART_BEAT action=\"touch\"/></TASK>"));
  ASSERT_TRUE(reply);
  const std::vector<XmlElement> results = reply.ChildElements();
  ASSERT_EQ(results.size(), 4u);  // the last sub-task is not run after the failure
  EXPECT_EQ(results[0].Name(), "HEART_BEAT");
  // The three results before the failure; the failed one is checked on its own below.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i].Attribute("completed"), "true") << i;
  // Each result carries its own packets, the same identifiers in both.
  const auto first = Packets(results[1]);
  const auto second = Packets(results[2]);
  // 70000 bytes go out as a transfer and 10 bytes inline, so one reply mixes both kinds under the
  // same identifiers.
  EXPECT_EQ(first.at("data.bin").transfer_type, "by_file_transfer_id");
  EXPECT_EQ(FetchByParts(first.at("data.bin").transfer_id), DemoReportFiles(70000)[1].second);
  EXPECT_EQ(second.at("data.bin").bytes, DemoReportFiles(10)[1].second);
  EXPECT_EQ(results[3].Name(), "DEMO");
  EXPECT_EQ(results[3].Attribute("completed"), "false");
  // Here the error document stands in a child element without the "error: " prefix, so nothing is
  // cut off before reading it.
  const ENError error = ENError::CreateFromServerResult(GetChildCData(results[3], "errStr"));
  EXPECT_TRUE(error.Ignorable());
  EXPECT_EQ(error.Code(), kDemoIgnorableCode);

  // Sent again as the client does: the completed sub-tasks removed, the error ignored.
  const XmlElement again =
      ReplyRoot(Process("<TASK><DEMO action=\"ignorable\"/><HEART_BEAT action=\"touch\"/>"
                        "<ignore_exception id=\"2001\"/></TASK>"));
  ASSERT_TRUE(again);
  // With the error ignored, the sub-task behind it runs as well, and both are answered.
  ASSERT_EQ(again.ChildElements().size(), 2u);
  EXPECT_EQ(again.ChildElements()[0].Attribute("ignored"), "1");
  EXPECT_EQ(again.ChildElements()[1].Attribute("completed"), "true");
}

// Covers three moments of a cancel: while the job runs, after it ended but before its fetch, and
// after the fetch, when the number is unknown.
TEST_F(ServerJobsTest, CancelIsTrueWhileRunningAndFalseOnceEnded) {
  LoginNobody();
  const std::int32_t job = Start("<DEMO action=\"report\"/>");
  ASSERT_GT(job, 0) << last_error_;
  EXPECT_TRUE(Cancel(job));
  // The cancel only asks the job to stop, and it ends at its next step, so the test waits before
  // fetching.
  const std::vector<TNServerJobStatus> seen = WaitFinished(job);
  EXPECT_FALSE(Cancel(job));  // ended, not yet fetched
  const std::string reply = JobCall("job_fetch", job);
  // This fetch delivers the cancellation as the job's result and also forgets the job, which is
  // why the next cancel finds nothing.
  EXPECT_EQ(ErrorMessage(reply), "Задание отменено.");
  EXPECT_EQ(ErrorMessage(JobCall("job_cancel", job)),
            "Задание " + std::to_string(job) + " не найдено.");

  // A job that ended by itself: false, and its result is whole.
  const std::int32_t done = Start("<DEMO action=\"report\" size=\"10\"/>");
  ASSERT_GT(done, 0) << last_error_;
  WaitFinished(done);
  EXPECT_FALSE(Cancel(done));
  EXPECT_EQ(Packets(ReplyRoot(JobCall("job_fetch", done))).at("data.bin").bytes,
            DemoReportFiles(10)[1].second);
  // Counts jobs still being executed, not those held with an unfetched result.
  EXPECT_EQ(Dispatcher().Jobs().Running(), 0u);
}

// Both jobs are accepted and get a number; the error is kept as their result and comes out only
// with the fetch.
TEST_F(ServerJobsTest, JobsThatEndWithAnError) {
  LoginNobody();
  const struct {
    const char* task;
    std::int32_t code;
    std::string message;
  } cases[] = {
      {"<DEMO action=\"fail\"/>", kDemoFailCode,
       "Демонстрационная ошибка сервера: данные отчёта не сходятся."},
      // Larger than the job's memory: refused before it is made.
      {"<DEMO action=\"report\" size=\"2000000\"/>", -1,
       "Результат задания больше допустимого: больше 1048576 байт."},
  };
  // The reply must carry the prefix, whose 7 characters are cut off before the error document is
  // read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    const std::int32_t job = Start(c.task);
    ASSERT_GT(job, 0) << last_error_;
    WaitFinished(job);
    const std::string reply = JobCall("job_fetch", job);
    ASSERT_TRUE(reply.starts_with("error: ")) << reply;
    const ENError error = ENError::CreateFromServerResult(reply.substr(7));
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(error.Msg(), c.message);
    EXPECT_FALSE(error.Ignorable());
  }
  const ENError fail = ENError::CreateFromServerResult(
      Process("<DEMO action=\"fail\"/>").substr(7));  // the same synchronously
  EXPECT_EQ(fail.Code(), kDemoFailCode);
  EXPECT_EQ(fail.AlterMsg(), "Задание DEMO fail всегда завершается этой ошибкой.");
}

// An ignorable error names a code and a parameter. The task is accepted when sent again with an
// ignore_exception child that matches both, or the code alone.
TEST_F(ServerJobsTest, IgnorableErrorAndTheTaskSentAgainWithItIgnored) {
  LoginNobody();
  const std::string reply = Process("<DEMO action=\"ignorable\"/>");
  ASSERT_TRUE(reply.starts_with("error: ")) << reply;
  const ENError error = ENError::CreateFromServerResult(reply.substr(7));
  EXPECT_TRUE(error.Ignorable());
  EXPECT_EQ(error.Code(), kDemoIgnorableCode);
  EXPECT_EQ(error.Msg(), "Остатки на складе меньше нуля.");
  // The pair the client needs to build its ignore_exception: the code as text and the parameter.
  EXPECT_EQ(error.IgnoreParams(), (std::vector<TIgnoreParams>{{"2001", kDemoIgnorableParam}}));

  // As the client sends it again: "Yes" names the parameter, "Yes to All" only the code.
  for (const char* ignore : {"<ignore_exception id=\"2001\" param=\"DEMO_CHECK\"/>",
                             "<ignore_exception id=\"2001\"/>"}) {
    SCOPED_TRACE(ignore);
    const std::string again =
        Process(std::string("<DEMO action=\"ignorable\">") + ignore + "</DEMO>");
    EXPECT_EQ(ReplyRoot(again).Attribute("ignored"), "1");
    std::string warnings, hints;
    XmlElement document;
    ReadTaskReply(again, warnings, hints, document);
    // Ignoring the check leaves a trace: the result carries a warning for the user.
    EXPECT_EQ(warnings, "Проверка остатков пропущена по указанию пользователя.\r\n");
  }
  // Another parameter or code ignores nothing.
  for (const char* ignore :
       {"<ignore_exception id=\"2001\" param=\"OTHER\"/>", "<ignore_exception id=\"2002\"/>"}) {
    EXPECT_TRUE(Process(std::string("<DEMO action=\"ignorable\">") + ignore + "</DEMO>")
                    .starts_with("error: "));
  }
  // As a job, the same error comes with the fetch.
  const std::int32_t job = Start("<DEMO action=\"ignorable\"/>");
  ASSERT_GT(job, 0) << last_error_;
  WaitFinished(job);
  const std::string fetched = JobCall("job_fetch", job);
  ASSERT_TRUE(fetched.starts_with("error: ")) << fetched;
  // The ignore parameters survive being stored as a job's result.
  EXPECT_TRUE(ENError::CreateFromServerResult(fetched.substr(7)).Ignorable());
}

// Reports of some seconds, so that the first ones still run while the caps are tried.
class JobCapsTest : public ServerJobsTest {
 protected:
  // Nine steps of 300 ms give about 2.7 s, in which all the starts up to the first wait must
  // happen.
  void Adjust(ServerSettings& settings) override {
    ServerJobsTest::Adjust(settings);
    settings.jobs.demo.step = 300ms;
  }
};

// The order of the starts matters: two jobs fill the first session, and one of the second session
// then fills the server, so each cap is reached separately.
TEST_F(JobCapsTest, CapsOnJobsAndTransfersRefuseWithAClearError) {
  LoginNobody();
  const std::int64_t other = Login("nobody", "");
  const std::string report = "<DEMO action=\"report\" size=\"70000\"/>";
  // Per session: two held, running or ended and not fetched.
  const std::int32_t first = Start(report);
  const std::int32_t second = Start(report);
  ASSERT_GT(first, 0) << last_error_;
  ASSERT_GT(second, 0) << last_error_;
  const std::string per_session =
      "Задание не запущено: у сессии уже 2 заданий (выполняемых или с невыбранным результатом), "
      "больше 2 нельзя.";
  // The server still has room for a third job here, so only the session's cap can refuse it.
  EXPECT_EQ(Start(report), 0);
  EXPECT_EQ(last_error_, per_session);
  // In all: three running.
  ASSERT_GT(Start(report, other), 0) << last_error_;
  // This session holds one job of its two, so the refusal comes from the total of three running.
  EXPECT_EQ(Start(report, other), 0);
  EXPECT_EQ(last_error_,
            "Задание не запущено: сервер уже выполняет 3 заданий, больше нельзя. Повторите "
            "позже.");
  // Synchronous runs count too.
  EXPECT_EQ(ErrorMessage(Process(report)), per_session);

  WaitFinished(first);
  WaitFinished(second);
  // A held job gives its place back with the fetch, not with its end.
  EXPECT_EQ(Start(report), 0);  // ended but not fetched: still held
  EXPECT_EQ(last_error_, per_session);

  // Transfers: each report leaves one open; the session may hold two.
  const std::string first_id =
      Packets(ReplyRoot(JobCall("job_fetch", first))).at("data.bin").transfer_id;
  // Fetched only for its effect: it frees the job's place and leaves a second transfer open.
  Packets(ReplyRoot(JobCall("job_fetch", second)));
  EXPECT_EQ(Dispatcher().Transfers().Count(session_), 2u);
  // Both earlier jobs have been fetched, so a third can start although their transfers are still
  // open.
  const std::int32_t third = Start(report);
  ASSERT_GT(third, 0) << last_error_;
  WaitFinished(third);
  EXPECT_EQ(ErrorMessage(JobCall("job_fetch", third)),
            "Слишком много незавершённых передач данных: у сессии их 2, ответу нужно ещё 1, а "
            "больше 2 нельзя. Завершите прежние передачи (dropPart).");
  // The result is kept: once a transfer is dropped the fetch succeeds.
  EXPECT_EQ(FetchByParts(first_id), DemoReportFiles(70000)[1].second);
  // The same job is fetched a second time, which works only because the refused fetch did not use
  // up its result.
  const auto packets = Packets(ReplyRoot(JobCall("job_fetch", third)));
  EXPECT_EQ(FetchByParts(packets.at("data.bin").transfer_id), DemoReportFiles(70000)[1].second);
}

class JobShareTest : public ServerJobsTest {
 protected:
  // The total of five stays above the four jobs this test runs at once, so each refusal comes from
  // the share of the user or of the address. At nine seconds a report, no slot should come free by
  // itself meanwhile.
  void Adjust(ServerSettings& settings) override {
    ServerJobsTest::Adjust(settings);
    settings.jobs.demo.step = 1000ms;  // the report runs nine seconds
    settings.jobs.limits.max_jobs = 5;
    settings.jobs.limits.max_jobs_per_user = 2;
    settings.jobs.limits.max_jobs_per_address = 3;
  }

  // job_start sent from the source address; the job number (0 when refused).
  std::int32_t StartFrom(const std::string& source, const std::string& task, std::int64_t session) {
    // RawPost returns the head as well, so the number is looked for only behind the blank line. A
    // missing reply and a refusal both give 0, and last_error_ is left untouched.
    const std::string reply = RawPost(
        source, port_, "Content-Type: " + std::string(kFormType) + "\r\n",
        "method=job_start&sessionid=" + std::to_string(session) + "&task=" + HttpEncode(task), 10s);
    const std::size_t body = reply.find("\r\n\r\n");
    if (body == std::string::npos || reply.find("job_id=", body) == std::string::npos) return 0;
    return ExtractIntVal(reply.substr(body + 4), "job_id=\"", "\"");
  }
};

// The caps are tried in turn: two jobs for the user nobody, then a third from this address by
// another user, then a fourth from a different address.
TEST_F(JobShareTest, NeitherOneUserNorOneAddressTakesEverySlot) {
  const std::string report = "<DEMO action=\"report\"/>";
  std::vector<std::int64_t> anonymous;
  // Four sessions of the same user. Two start one job each, and the other two are refused without
  // holding any, so the share is counted by user and not by session.
  for (int i = 0; i < 4; ++i) anonymous.push_back(Login("nobody", ""));
  const std::int32_t first = Start(report, anonymous[0]);
  ASSERT_GT(first, 0) << last_error_;
  ASSERT_GT(Start(report, anonymous[1]), 0) << last_error_;
  const std::string user_share =
      "Задание не запущено: у пользователя nobody уже выполняется 2 заданий, больше 2 нельзя. "
      "Повторите позже.";
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(Start(report, anonymous[i]), 0);
    EXPECT_EQ(last_error_, user_share);
  }
  EXPECT_EQ(ErrorMessage(Process(report, anonymous[2])), user_share);  // run at once: the same
  // Another user still starts a job, up to the share of this address.
  const std::int64_t demo = Login(kDemoUser, kDemoPassword);
  ASSERT_GT(Start(report, demo), 0) << last_error_;
  // The named user has only one job running and could have a second, but this address already has
  // three.
  EXPECT_EQ(Start(report, demo), 0);
  EXPECT_EQ(last_error_,
            "Задание не запущено: с адреса 127.0.0.1 уже выполняется 3 заданий, больше 3 нельзя. "
            "Повторите позже.");
  // The same session and user get their second job from another address, where nothing is running
  // yet.
  EXPECT_GT(StartFrom("127.0.0.41", report, demo), 0);
  EXPECT_EQ(Dispatcher().Jobs().Running(), 4u);
  // A slot given back is taken again.
  EXPECT_EQ(ExtractIntVal(JobCall("job_cancel", first, anonymous[0]), "ok=\"", "\""), 1);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A cancelled job keeps its slot until its thread reaches the next step, up to a second later.
  while (Dispatcher().Jobs().Running() > 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // After the cancel, the user is down to one job and the address to two, so both shares have
  // room.
  EXPECT_GT(Start(report, anonymous[2]), 0) << last_error_;
  std::ifstream in(log_file_, std::ios::binary);
  const std::string log(std::istreambuf_iterator<char>(in), {});
  // Refused starts are logged under the call and the task, with the text the user got.
  EXPECT_NE(log.find("job_start DEMO report error"), std::string::npos) << log;
  EXPECT_NE(log.find("\"" + user_share + "\""), std::string::npos) << log;
}

class ResultMemoryTest : public ServerJobsTest {
 protected:
  // Jobs without delays, since only their results matter here. The budget holds three results of
  // some 300000 bytes each but not a fourth.
  void Adjust(ServerSettings& settings) override {
    ServerJobsTest::Adjust(settings);
    settings.jobs.demo.step = 0ms;
    settings.jobs.limits.max_result_memory = 1000000;
  }
};

TEST_F(ResultMemoryTest, TheResultsOfAllSessionsShareOneBudgetUntilFetchedAndDropped) {
  const std::string report = "<DEMO action=\"report\" size=\"300000\"/>";
  // A reference to the live budget, so each Used() below reads its current state.
  const MemoryBudget& memory = Dispatcher().Jobs().ResultMemory();
  // Three sessions leave a result each unfetched: some 900 KB of the 1,000,000 bytes.
  std::vector<std::int64_t> sessions;
  std::vector<std::int32_t> jobs;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(Login("nobody", ""));
    jobs.push_back(Start(report, sessions[i]));
    ASSERT_GT(jobs[i], 0) << last_error_;
    // Waiting for each job keeps the running ones below the cap on jobs and makes sure that its
    // result is counted.
    WaitFinished(jobs[i], sessions[i]);
  }
  EXPECT_GT(memory.Used(), 900000u);
  EXPECT_LE(memory.Used(), 1000000u);
  const std::string no_room =
      "Результат задания не помещается в память сервера: результаты заданий всех сессий вместе "
      "не могут занимать больше 1000000 байт. Повторите позже, когда прежние результаты будут "
      "получены.";
  // The job starts normally and fails only when its result has to be stored. sessions[2] already
  // holds one unfetched job of its two, so the fetch at the end is needed to make room for the
  // next call.
  const auto refused = [&] {
    const std::int32_t job = Start(report, sessions[2]);
    EXPECT_GT(job, 0) << last_error_;
    WaitFinished(job, sessions[2]);
    return ErrorMessage(JobCall("job_fetch", job, sessions[2]));
  };
  EXPECT_EQ(refused(), no_room);
  // Fetched, the first result's data still waits in its transfer, and still counts.
  session_ = sessions[0];
  // Uses the session set just above, because FetchByParts later asks for the parts with session_.
  const std::string id =
      Packets(ReplyRoot(JobCall("job_fetch", jobs[0]))).at("data.bin").transfer_id;
  EXPECT_EQ(refused(), no_room);
  // Read and dropped, it has made room.
  EXPECT_EQ(FetchByParts(id), DemoReportFiles(300000)[1].second);
  // Two results of about 300000 bytes are left, so a third fits under 1000000 again.
  const std::int32_t fits = Start(report, sessions[2]);
  ASSERT_GT(fits, 0) << last_error_;
  WaitFinished(fits, sessions[2]);
  EXPECT_EQ(Packets(ReplyRoot(JobCall("job_fetch", fits, sessions[2]))).count("data.bin"), 1u);

  std::ifstream in(log_file_, std::ios::binary);
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("ended: error \"" + no_room + "\""), std::string::npos) << log;
  // The sessions' ends give back what their results and transfers held.
  for (const std::int64_t session : sessions) {
    EXPECT_EQ(ReplyRoot(Process("<SESSIONPROVIDER action=\"logout\" SESSION_ID=\"" +
                                    std::to_string(session) + "\"/>",
                                session))
                  .Name(),
              "SESSIONPROVIDER");
  }
  // At the logouts, two results were still unfetched and the last fetch had left a transfer open,
  // so this covers the release of both kinds.
  EXPECT_EQ(memory.Used(), 0u);
}

// Each row is one bad call and the exact text it must get. A job is running meanwhile and is
// fetched at the end, to show that other sessions' calls had no effect on it.
TEST_F(ServerJobsTest, CallsThatAreRefused) {
  LoginNobody();
  const std::int32_t job = Start("<DEMO action=\"report\" size=\"10\"/>");
  ASSERT_GT(job, 0) << last_error_;
  const std::int64_t other = Login("nobody", "");
  // Another session's job is answered in the same words as a number that does not exist.
  const std::string not_found = "Задание " + std::to_string(job) + " не найдено.";
  // 300 levels exceed the limit of 256. The elements are never closed, yet the expected answer is
  // the one about depth.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<DEMO>";
  const struct {
    const char* name;
    std::string method;
    std::string fields;
    std::int64_t session;
    std::string message;
  } cases[] = {
      {"no session", "job_get_status", "job_id=1", 0, kNoSession},
      {"start without session", "job_start", "task=" + HttpEncode("<DEMO action=\"fail\"/>"), 0,
       kNoSession},
      {"another session's job", "job_get_status", "job_id=" + std::to_string(job), other,
       not_found},
      {"another session's cancel", "job_cancel", "job_id=" + std::to_string(job), other, not_found},
      {"another session's fetch", "job_fetch", "job_id=" + std::to_string(job), other, not_found},
      {"no number", "job_fetch", "job_id=x1", session_, "Неверный номер задания: \"x1\"."},
      {"hexadecimal", "job_fetch", "job_id=0x10", session_, "Неверный номер задания: \"0x10\"."},
      {"negative", "job_cancel", "job_id=-3", session_, "Неверный номер задания: \"-3\"."},
      {"not a job task", "job_start",
       "task=" + HttpEncode("<CLIENTUPDATE action=\"get_resource_description\"/>"), session_,
       "Задание не выполняется сервером в фоне: CLIENTUPDATE action=\"get_resource_description\"."},
      {"unknown demo", "job_start", "task=" + HttpEncode("<DEMO action=\"x\"/>"), session_,
       "Задание не поддерживается сервером: DEMO action=\"x\"."},
      {"bad size", "job_start", "task=" + HttpEncode("<DEMO action=\"report\" size=\"-1\"/>"),
       session_, "Неверное значение атрибута size: \"-1\""},
      {"wrong stamp", "job_start",
       "task=" + HttpEncode("<DEMO action=\"fail\" TRUST_CODE=\"00\"/>"), session_,
       "Неверный код подтверждения задания DEMO."},
      {"not XML", "job_start", "task=%3CDEMO", session_, "Неверное XML задание."},
      {"too deep", "job_start", "task=" + HttpEncode(deep), session_,
       "Задание вложено слишком глубоко: больше 256 уровней элементов."},
      {"unknown provider", "get_metadata", "provider_name=NONE", session_,
       "Поставщик данных \"NONE\" не найден."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorMessage(Call(c.method, c.fields, c.session)), c.message);
  }
  // The refused calls left the job as it was.
  WaitFinished(job);
  EXPECT_EQ(ReplyRoot(JobCall("job_fetch", job)).Name(), "REPORT");

  // The attributes are checked before the transfer is looked up: id 1 is unknown in the first
  // three rows, but only the row with valid `from` and `length` says so.
  const struct {
    std::string task;
    std::string message;
  } parts[] = {
      {"<STOREDATAONCLIENTINFILEPROCESSOR action=\"getPart\" file_transfer_id=\"1\" from=\"0\" "
       "length=\"10\"/>",
       "Неверное значение атрибута from: \"0\""},
      {"<STOREDATAONCLIENTINFILEPROCESSOR action=\"getPart\" file_transfer_id=\"1\" from=\"1\" "
       "length=\"x\"/>",
       "Неверное значение атрибута length: \"x\""},
      {"<STOREDATAONCLIENTINFILEPROCESSOR action=\"getPart\" file_transfer_id=\"1\" from=\"1\" "
       "length=\"10\"/>",
       "Передача данных \"1\" не найдена."},
      {"<STOREDATAONCLIENTINFILEPROCESSOR action=\"putPart\"/>",
       "Задание не поддерживается сервером: STOREDATAONCLIENTINFILEPROCESSOR "
       "action=\"putPart\"."},
  };
  for (const auto& c : parts) {
    SCOPED_TRACE(c.task);
    EXPECT_EQ(ErrorMessage(Process(c.task)), c.message);
  }
}

// The logout meets one open transfer and one running job, so both kinds of leftovers are covered.
TEST_F(ServerJobsTest, ASessionsEndForgetsItsJobsAndTransfers) {
  LoginNobody();
  const std::int32_t ended = Start("<DEMO action=\"report\" size=\"70000\"/>");
  ASSERT_GT(ended, 0) << last_error_;
  WaitFinished(ended);
  const std::string id = Packets(ReplyRoot(JobCall("job_fetch", ended))).at("data.bin").transfer_id;
  EXPECT_EQ(Dispatcher().Transfers().Count(session_), 1u);
  ASSERT_GT(Start("<DEMO action=\"report\"/>"), 0) << last_error_;
  EXPECT_EQ(Dispatcher().Jobs().Running(), 1u);

  EXPECT_EQ(ReplyRoot(Process("<SESSIONPROVIDER action=\"logout\" SESSION_ID=\"" +
                              std::to_string(session_) + "\"/>"))
                .Name(),
            "SESSIONPROVIDER");
  // The transfers are gone by the time the logout is answered; the job may need a moment more.
  EXPECT_EQ(Dispatcher().Transfers().Count(session_), 0u);
  // The running job was cancelled: its thread ends at its next step.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Dispatcher().Jobs().Running() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Dispatcher().Jobs().Running(), 0u);
  // The session is checked before the transfer, so the reply is about the closed session and not
  // about an unknown id.
  EXPECT_EQ(ErrorMessage(Process(PartTask(id, 1))), kNoSession);
}

class IdleSessionTest : public ServerJobsTest {
 protected:
  // The report outlasts both the two-second timeout and the eight seconds that the test waits, so
  // a count of zero running jobs cannot come from the job ending by itself.
  void Adjust(ServerSettings& settings) override {
    ServerJobsTest::Adjust(settings);
    settings.session_timeout = std::chrono::seconds(2);
    settings.jobs.demo.step = 1000ms;  // the report runs nine seconds
  }
};

TEST_F(IdleSessionTest, ASessionWithoutHeartbeatEndsWithItsJobAndOneWithItStays) {
  const std::int64_t kept = Login("nobody", "");
  const std::int64_t idle = Login("nobody", "");
  const std::int32_t job = Start("<DEMO action=\"report\"/>", idle);
  ASSERT_GT(job, 0) << last_error_;
  EXPECT_EQ(Dispatcher().Jobs().Running(), 1u);
  // The idle session sends nothing more; the kept one its heartbeat every half second. The idle
  // one ends by the server's own sweep, its running job with it.
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  // Watches the job count instead of asking for the job's status, because the idle session must
  // send nothing for its timeout to pass.
  while (Dispatcher().Jobs().Running() > 0 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(ReplyRoot(Process("<HEART_BEAT action=\"touch\"/>", kept)).Name(), "HEART_BEAT");
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(Dispatcher().Jobs().Running(), 0u);
  // The first call with the idle session's number since its job was started.
  EXPECT_EQ(ErrorMessage(JobCall("job_get_status", job, idle)), kNoSession);
  EXPECT_EQ(ReplyRoot(Process("<HEART_BEAT action=\"touch\"/>", kept)).Name(), "HEART_BEAT");
  // Three more seconds of heartbeats keep it: longer than the timeout in all.
  for (int i = 0; i < 6; ++i) {
    // Each pause is a quarter of the timeout, which leaves room for a slow request.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ReplyRoot(Process("<HEART_BEAT action=\"touch\"/>", kept)).Name(), "HEART_BEAT");
  }
}

}  // namespace
}  // namespace sarnol::testing
