/*
 * Runs the job manager on a clock moved by the tests and against a server made of ServerJob
 * records, so that polls, heartbeats, events and outcomes can be stated exactly. A test adds a
 * job, changes its record and ticks the manager; Serve answers from the records, and the server's
 * call list shows what was sent. When a poll finds a job complete, its result is fetched and goes
 * to the job's callback, which may take an error or leave it for the tick to raise.
 */
#include "client/kernel/session/job_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "client/platform/runtime/scope_exit.h"
#include "tests/kernel/support/task_server.h"
#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::EncodeBase64;
using testing::ExpectError;
using testing::TaskCall;
using testing::TaskReply;

// A job as the server sees it.
struct ServerJob {
  std::int32_t amount = 3;
  // A job counts as complete once position reaches amount; 0 of 3 makes a new one unfinished.
  std::int32_t position = 0;
  std::string name = "Отчёт";
  std::string local_name = "Лист 1";
  std::string result = "<R ok=\"1\"/>";
  bool status_fails = false;
  bool cancels = true;
};

// The manager on a clock of the test, against a server of jobs.
class JobManagerTest : public testing::TaskSessionTest {
 protected:
  static constexpr std::int64_t kStart = 500000;

  void SetUp() override {
    TaskSessionTest::SetUp();
    server_.SetHandler([this](const TaskCall& call) { return Serve(call); });
    manager_ = std::make_unique<TJobManager>(nullptr, [this] { return now_; });
  }
  void TearDown() override {
    // The manager goes first, while the session and server of the base class still exist.
    manager_.reset();
    TaskSessionTest::TearDown();
  }

  TaskReply Serve(const TaskCall& call) {
    if (call.method == "job_process") {
      const XmlElement task = call.Task();
      if (task.Name() == "HEART_BEAT" && heart_beat_warning_) {
        return {"<HEART_BEAT><WARNINGS><W>Сервер перегружен</W></WARNINGS></HEART_BEAT>"};
      }
      if (task.Name() == "HEART_BEAT")
        return heart_beat_fails_ ? TaskReply{"", 500} : TaskReply{"<HEART_BEAT/>"};
      if (task.Name() == "STOREDATAONCLIENTINFILEPROCESSOR") {
        if (task.Attribute("action") == "dropPart") return {"<STOREDATAONCLIENTINFILEPROCESSOR/>"};
        // The packet has a single part: from="1" gives its bytes, another start an empty part of
        // length 0.
        const std::string part = task.Attribute("from") == "1" ? "packet bytes" : "";
        return {"<P file_body_part_length=\"" + std::to_string(part.size()) + "\">" +
                EncodeBase64(part) + "</P>"};
      }
      return {process_reply_};
    }
    // An unknown id gets a 500. This is checked first because jobs_[id] would create the record.
    if (!jobs_.contains(call.job_id)) return {"", 500};
    const ServerJob& job = jobs_[call.job_id];
    if (call.method == "job_get_status") {
      if (job.status_fails) return {"", 500};
      return {"<JOB><status global_work_amount=\"" + std::to_string(job.amount) +
              "\" global_completion_status=\"" + std::to_string(job.position) +
              "\" global_task_name=\"" + job.name +
              "\" local_work_amount=\"10\" local_completion_status=\"4\" local_task_name=\"" +
              job.local_name + "\"/></JOB>"};
    }
    if (call.method == "job_fetch") return {job.result};
    if (call.method == "job_cancel")
      return {std::string("<R ok=\"") + (job.cancels ? "1" : "0") + "\"/>"};
    return {"", 500};
  }

  // Ticks once a second up to `until` milliseconds after the start; gives "+<ms> <call>" for each
  // call made to the server.
  std::vector<std::string> TickUntil(std::int64_t until) {
    std::vector<std::string> log;
    while (now_ < kStart + until) {
      // The clock moves before the tick, so the first tick comes at +1000 and the last at `until`,
      // unless a callback moves the clock further.
      now_ += 1000;
      const std::size_t before = server_.Calls().size();
      manager_->Tick();
      const std::vector<std::string> briefs = server_.Briefs();
      for (std::size_t i = before; i < briefs.size(); ++i) {
        log.push_back("+" + std::to_string(now_ - kStart) + " " + briefs[i]);
      }
    }
    return log;
  }

  // A job with a text-result callback that records the outcome (and takes the error).
  TJobInfo* AddRecordedJob(std::int32_t id) {
    // Creates the server's record with its defaults; without it the status request would get a 500
    // and the job would end as lost.
    jobs_[id];
    return manager_->AddJob(
        id, [this, id](const std::string& result, std::unique_ptr<ENError>& ex) {
          outcomes_.push_back(std::to_string(id) + " " + result +
                              (ex ? " | " + std::to_string(ex->Code()) + " " + ex->Msg() : ""));
          // An error still set here would be raised by the tick that delivers it.
          ex.reset();
        });
  }

  std::int64_t now_ = kStart;
  std::map<std::int32_t, ServerJob> jobs_;
  std::string process_reply_;
  bool heart_beat_fails_ = false;
  bool heart_beat_warning_ = false;
  std::vector<std::string> outcomes_;
  std::unique_ptr<TJobManager> manager_;
};

// The waits before the polls are 2, 4, 8 and 16 seconds and then 30, which gives +2, +6, +14, +30,
// +60, +90 and +120. The refresh count stays at 4 although six polls were made by +90. A heartbeat
// needs more than 60 seconds since the last one: after +1000 it is not yet due at +61000, but goes
// out at +62000.
TEST_F(JobManagerTest, PollsWithBackOffAndBeatsTheHeartOnlyWhileJobsAreOpen) {
  std::vector<TJobEventCode> events;
  const JobEventHandle handle =
      manager_->AddEvent([&](TJobEventCode code, TJobInfo*) { events.push_back(code); });
  // Off before the body's locals end: the manager's end (TearDown) posts evDestroyed.
  const ScopeExit unsubscribe([&] { manager_->DeleteEvent(handle); });
  // Without jobs a tick only announces the refresh.
  EXPECT_EQ(TickUntil(3000), std::vector<std::string>{});
  EXPECT_EQ(events,
            (std::vector<TJobEventCode>{evJobsRefreshed, evJobsRefreshed, evJobsRefreshed}));

  // Set back so that the times below count from the creation of the job.
  now_ = kStart;
  TJobInfo* job = AddRecordedJob(7);
  EXPECT_EQ(job->Caption(), "Задание #7. Обработка задания:");
  EXPECT_FALSE(job->Finished());
  EXPECT_EQ(TickUntil(100000),
            (std::vector<std::string>{"+1000 HEART_BEAT touch", "+2000 job_get_status 7",
                                      "+6000 job_get_status 7", "+14000 job_get_status 7",
                                      "+30000 job_get_status 7", "+60000 job_get_status 7",
                                      "+62000 HEART_BEAT touch", "+90000 job_get_status 7"}));
  EXPECT_EQ(job->RefreshCount(), 4);
  EXPECT_EQ(job->Caption(), "Задание #7. Отчёт:Лист 1");
  EXPECT_EQ(job->LocalPosition(), 4);
  EXPECT_EQ(job->CreateTime(), kStart);

  // The job completes on the server; the next poll fetches and finishes it, and the heartbeat
  // stops with it.
  jobs_[7].position = 3;
  // The next heartbeat would be due at +123000. The job is gone by then, so the ticks up to
  // +300000 send nothing more.
  EXPECT_EQ(TickUntil(300000),
            (std::vector<std::string>{"+120000 job_get_status 7", "+120000 job_fetch 7"}));
  EXPECT_EQ(outcomes_, std::vector<std::string>{"7 <R ok=\"1\"/>"});
  EXPECT_EQ(manager_->JobCount(), 0u);
}

// The heartbeat's error is held until the polls are done and then thrown. The failed heartbeat
// does not start a new interval, so the tick one second later tries again, while the job's next
// poll waits until +6000.
TEST_F(JobManagerTest, HeartbeatFailureLeavesTheTickAfterThePollsAndIsTriedAgain) {
  AddRecordedJob(3);
  heart_beat_fails_ = true;
  now_ += 2000;
  ExpectError<ENError>([&] { manager_->Tick(); }, ::testing::_);
  // The job was polled all the same.
  EXPECT_EQ(server_.Briefs(), (std::vector<std::string>{"HEART_BEAT touch", "job_get_status 3"}));
  heart_beat_fails_ = false;
  now_ += 1000;
  manager_->Tick();
  EXPECT_EQ(server_.Briefs(),
            (std::vector<std::string>{"HEART_BEAT touch", "job_get_status 3", "HEART_BEAT touch"}));
  EXPECT_TRUE(outcomes_.empty());
}

// A failed heartbeat must not keep the jobs from being polled, or a job whose server is gone would
// stay open. The callback takes the loss of the job, and the tick still throws the heartbeat's
// error.
TEST_F(JobManagerTest, JobsOfAServerThatIsGoneEndAsLostThoughTheHeartbeatFails) {
  AddRecordedJob(4);
  heart_beat_fails_ = true;
  jobs_[4].status_fails = true;
  now_ += 2000;
  ExpectError<ENError>([&] { manager_->Tick(); }, ::testing::_);
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"4  | -1 " + std::string(kJobLostMessage)}));
  EXPECT_EQ(manager_->JobCount(), 0u);
  // Without open jobs no heartbeat follows.
  now_ += 1000;
  manager_->Tick();
  EXPECT_EQ(server_.Briefs(), (std::vector<std::string>{"HEART_BEAT touch", "job_get_status 4"}));
}

// The message opens during the heartbeat of +1000 and moves the clock to +2000, when job 8 is due.
// A second heartbeat at that point would bring a second warning on top of the first; the poll is
// made once.
TEST_F(JobManagerTest, ATickNestedInTheHeartbeatSendsNoOther) {
  // The heartbeat's reply carries a warning; while it is shown, the next tick comes.
  heart_beat_warning_ = true;
  int nested = 0;
  ui_.on_message = [&] {
    if (nested++ == 0) {
      now_ += 1000;
      manager_->Tick();
    }
  };
  AddRecordedJob(8);
  TickUntil(2000);
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(server_.Briefs(), (std::vector<std::string>{"HEART_BEAT touch", "job_get_status 8"}));
}

// Both jobs fail in one tick. The first callback takes its error, the second leaves it, and the
// exception comes out after both were delivered. No job_fetch follows a failed poll.
TEST_F(JobManagerTest, FailingPollFinishesTheJobAsLostWithoutAFetch) {
  AddRecordedJob(1);
  jobs_[1].status_fails = true;
  // A result-object callback that leaves the error: the tick raises it.
  jobs_[2];
  int delivered = 0;
  manager_->AddJob(2, [&](IExecXMLResult& result, std::unique_ptr<ENError>& ex) {
    ++delivered;
    // A lost job still gets a result object; its document is empty.
    EXPECT_FALSE(result.getResultDocument());
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->Code(), -1);
  });
  jobs_[2].status_fails = true;
  EXPECT_EQ(TickUntil(1000), std::vector<std::string>{"+1000 HEART_BEAT touch"});
  now_ += 1000;
  if (const auto e = ExpectError<ENError>([&] { manager_->Tick(); }, kJobLostMessage)) {
    EXPECT_EQ(e->Code(), -1);
  }
  EXPECT_EQ(outcomes_, std::vector<std::string>{std::string("1  | -1 ") + kJobLostMessage});
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(server_.Briefs(),
            (std::vector<std::string>{"HEART_BEAT touch", "job_get_status 1", "job_get_status 2"}));
  EXPECT_EQ(manager_->JobCount(), 0u);
}

// The cut is made by characters, not bytes: the letter in the third case takes two bytes in UTF-8,
// so cutting after six bytes would split it. A warning is shown and taken out of the result text,
// and the job still succeeds.
TEST_F(JobManagerTest, ErrorResultsBecomeTheServersErrors) {
  const struct {
    const char* result;
    const char* outcome;
  } cases[] = {
      {"error:<ERROR code=\"12\"><MESSAGE><![CDATA[Сбой отчёта]]></MESSAGE></ERROR>",
       "12 Сбой отчёта"},
      // Any text beginning "error" is an error; the document starts at the seventh character.
      {"error <ERROR code=\"13\"><MESSAGE><![CDATA[Иначе]]></MESSAGE></ERROR>", "13 Иначе"},
      {"errorЖ<ERROR code=\"14\"><MESSAGE><![CDATA[Ж]]></MESSAGE></ERROR>", "14 Ж"},
      {"<R ok=\"1\"><WARNINGS><W>осторожно</W></WARNINGS></R>", "<R ok=\"1\"/>"},
  };
  std::int32_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ++id;
    jobs_[id].result = c.result;
    jobs_[id].position = 3;
    std::string outcome;
    manager_->AddJob(id, [&](IExecXMLResult& result, std::unique_ptr<ENError>& ex) {
      outcome = ex ? std::to_string(ex->Code()) + " " + ex->Msg() : result.getResultText();
      ex.reset();
    });
    // The bound counts from kStart while the clock runs on from case to case, so it is built from
    // the current time.
    TickUntil(now_ - kStart + 2000);
    EXPECT_EQ(outcome, c.outcome);
  }
  // The result's warning was shown to the user.
  EXPECT_EQ(ui_.shown.size(), 1u);
}

// Removing a subscriber while an event is being sent must not make the next one miss its turn:
// second still sees evJobFinished, and first hears nothing afterwards, not even the end of the
// manager.
TEST_F(JobManagerTest, SubscriberRemovingItselfDuringJobFinishedDoesNotHideItFromTheNext) {
  std::vector<std::string> seen;
  JobEventHandle first = nullptr;
  first = manager_->AddEvent([&](TJobEventCode code, TJobInfo* job) {
    seen.push_back("first " + std::to_string(code) +
                   (job ? " " + std::to_string(job->JobID()) : ""));
    if (code == evJobFinished) manager_->DeleteEvent(first);
  });
  for (const char* name : {"second", "third"}) {
    manager_->AddEvent([&seen, name](TJobEventCode code, TJobInfo* job) {
      if (code != evJobsRefreshed) {
        seen.push_back(std::string(name) + " " + std::to_string(code) +
                       (job ? " " + std::to_string(job->JobID()) : ""));
      }
    });
  }
  AddRecordedJob(5);
  jobs_[5].position = 3;
  TickUntil(2000);
  // Ended here and not in TearDown, because evDestroyed is part of the expected list and the
  // subscribers write to the local seen.
  manager_.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"first 2 5", "second 2 5", "third 2 5",  // added
                                            "first 0",                               // refreshed
                                            "first 0",                               // refreshed
                                            "first 1 5", "second 1 5", "third 1 5",  // finished
                                            "second 3", "third 3"}));                // destroyed
  EXPECT_EQ(outcomes_, std::vector<std::string>{"5 <R ok=\"1\"/>"});
}

TEST_F(JobManagerTest, NestedTicksNeitherRefreshNorFinishTwice) {
  // A tick inside the refresh's event (a window waiting in a modal loop), half a minute later:
  // the refresh further up the stack keeps it from polling.
  AddRecordedJob(1);
  bool nested = false;
  const JobEventHandle handle = manager_->AddEvent([&](TJobEventCode code, TJobInfo*) {
    // Acts once, at +2000, when the job's first poll is due; without nested, a refresh event of
    // the inner tick could start yet another one.
    if (code != evJobsRefreshed || nested || now_ < kStart + 2000) return;
    nested = true;
    now_ += 30000;
    manager_->Tick();
  });
  TickUntil(2000);
  EXPECT_TRUE(nested);
  EXPECT_EQ(server_.Briefs(), (std::vector<std::string>{"HEART_BEAT touch", "job_get_status 1"}));
  manager_->DeleteEvent(handle);

  // A tick inside a job's callback (a question asked there), once the other job is due, finishes
  // that one, and neither is finished again.
  server_.ClearCalls();
  jobs_[1].position = 3;
  AddRecordedJob(2);
  jobs_[2].position = 3;
  std::vector<std::string> calls;
  manager_->GetJobByJobID(1)->SetOnJobFinished([&](const std::string&, std::unique_ptr<ENError>&) {
    calls.push_back("1");
    // Job 2 falls due two seconds after it was added, so this step makes it due inside job 1's
    // callback. The callback records itself first, hence 1 before 2; finishing either job twice
    // would add another entry.
    now_ += 2000;
    manager_->Tick();
  });
  manager_->GetJobByJobID(2)->SetOnJobFinished(
      [&](const std::string&, std::unique_ptr<ENError>&) { calls.push_back("2"); });
  TickUntil(now_ - kStart + 40000);
  EXPECT_EQ(calls, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(manager_->JobCount(), 0u);
}

// CancelJob returns the ok flag of the server's reply. For an id the manager does not hold it
// throws without a request: job 9 is missing from the calls.
TEST_F(JobManagerTest, CancelJobAsksTheServer) {
  AddRecordedJob(4);
  AddRecordedJob(6);
  jobs_[6].cancels = false;
  EXPECT_TRUE(manager_->CancelJob(4));
  EXPECT_FALSE(manager_->CancelJob(6));
  ExpectError<Exception>([&] { manager_->CancelJob(9); }, "Job cancel error.\rInvalid job ID (9)");
  EXPECT_EQ(server_.Briefs(), (std::vector<std::string>{"job_cancel 4", "job_cancel 6"}));
  // Jobs that never finish end with the manager, without their callbacks.
  manager_->ClearJobs();
  EXPECT_EQ(manager_->JobCount(), 0u);
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(JobManagerTest, StartedTaskRunsToItsEndThroughTheProcessWideManager) {
  // RunJobEx hands a started job to this process-wide manager and not to the fixture's manager_,
  // so this is the one to tick below.
  CreateJobManager(nullptr, [this] { return now_; });
  const ScopeExit end_jobs([] { DestroyJobManager(); });
  jobs_[31].position = 0;
  jobs_[31].result =
      "<REPORT><files_for_transfer><file data_packet_ident=\"out\" "
      "transfer_type=\"by_file_transfer_id\" file_transfer_id=\"F\"/></files_for_transfer>"
      "</REPORT>";
  process_reply_ = "job started:31";
  std::string packet;
  std::string text;
  const XmlElement task = NewRootNode("REPORT");
  task.SetAttribute("timeout", "600");
  EXPECT_EQ(RunJobEx(task, nullptr, false, true,
                     [&](IExecXMLResult& result, std::unique_ptr<ENError>& ex) {
                       EXPECT_FALSE(ex);
                       text = result.getResultText();
                       // The packet has to be read inside the callback, as its file is gone once
                       // the job has finished.
                       std::ifstream in(fs::NativePath(result.getFileName("out")),
                                        std::ios::binary);
                       std::stringstream bytes;
                       bytes << in.rdbuf();
                       packet = bytes.str();
                     }),
            31);
  ASSERT_EQ(JobManager()->JobCount(), 1u);
  EXPECT_EQ(LiveHandlerCount(), 1u);
  jobs_[31].position = 3;
  // The first tick is due for the heartbeat, the second for the poll and the fetch.
  for (int i = 0; i < 2; ++i) {
    now_ += 1000;
    JobManager()->Tick();
  }
  EXPECT_EQ(text, "<REPORT/>");
  EXPECT_EQ(packet, "packet bytes");
  EXPECT_EQ(PacketFiles(), std::vector<std::string>{});
  EXPECT_EQ(JobManager()->JobCount(), 0u);
}

// A front end that records the timers asked of it.
class TimerRecordingUserInterface : public testing::ScriptedUserInterface {
 public:
  // Keeps the callback instead of running a timer, so the test can tick by calling it. The fixed
  // id is what StopTimer must get back.
  int StartTimer(int interval_ms, std::function<void()> on_tick) override {
    intervals.push_back(interval_ms);
    tick = std::move(on_tick);
    return 77;
  }
  void StopTimer(int timer_id) override { stopped.push_back(timer_id); }

  std::vector<int> intervals;
  std::function<void()> tick;
  std::vector<int> stopped;
};

// The manager asks for one timer of 1000 ms and, when the inner block ends it, stops that timer by
// the id it was given. No jobs are open, so the ticks need no server.
TEST(JobManagerTimer, TheFrontEndsTimerDrivesTheManagerUntilItEnds) {
  TimerRecordingUserInterface ui;
  // Declared outside the block, because the manager still sends an event to its subscriber while
  // it is being destroyed.
  int refreshed = 0;
  {
    TJobManager manager(&ui);
    manager.AddEvent([&](TJobEventCode code, TJobInfo*) { refreshed += code == evJobsRefreshed; });
    EXPECT_EQ(ui.intervals, std::vector<int>{1000});
    ui.tick();
    ui.tick();
    EXPECT_EQ(refreshed, 2);
    EXPECT_TRUE(ui.stopped.empty());
  }
  EXPECT_EQ(ui.stopped, std::vector<int>{77});
}

}  // namespace
}  // namespace sarnol
