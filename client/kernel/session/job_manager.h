// The job manager: the server jobs started by tasks, each polled for its progress with a back-off
// (2, 4, 8 and 16 seconds, then every 30), its result fetched once it is complete and handed to
// its callback, a heartbeat sent to the server every minute while jobs are open, and events for the
// windows that show progress. One per process, on the user-interface thread, driven by a one-second
// timer of the front end; the clock is injected, so that the schedule can be run without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/kernel/session/exec_xml_result.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/task_protocol.h"

namespace sarnol {

class UserInterface;
class TNServer;

// Milliseconds of a clock that never goes back.
using JobClock = std::function<std::int64_t()>;
// The steady clock of the machine.
std::int64_t SteadyClockMs();

// The poll intervals by the number of polls so far, and the heartbeat's interval.
inline constexpr std::int64_t kJobPollIntervalsMs[] = {2000, 4000, 8000, 16000, 30000};
inline constexpr std::int64_t kHeartBeatIntervalMs = 60000;
inline constexpr int kJobTimerIntervalMs = 1000;

// The error a job's callback gets when contact with the job was lost.
inline constexpr const char* kJobLostMessage =
    "Результат выполнения задания неизвестен, по причине потери соединения с сервером.";

enum TJobEventCode { evJobsRefreshed, evJobFinished, evJobAdded, evDestroyed };

// One open job.
class TJobInfo {
 public:
  // The status starts as overall task "Обработка задания", amount 1, position 0; the job is created
  // now by the clock.
  TJobInfo(TNServer* server, std::int32_t job_id, JobClock clock);
  TJobInfo(TNServer* server, std::int32_t job_id, TJobFinishedEvent on_job_finished,
           JobClock clock);
  TJobInfo(TNServer* server, std::int32_t job_id, TJobFinishedEventEx on_job_finished,
           JobClock clock);
  TJobInfo(const TJobInfo&) = delete;
  TJobInfo& operator=(const TJobInfo&) = delete;

  std::int32_t AllMax() const { return status_.globalWorkAmount; }
  std::int32_t AllPosition() const { return status_.globalCompletionStatus; }
  std::int32_t LocalMax() const { return status_.localWorkAmount; }
  std::int32_t LocalPosition() const { return status_.localCompletionStatus; }
  const std::string& AllCaption() const { return status_.globalTaskName; }
  const std::string& LocalCaption() const { return status_.localTaskName; }
  std::int32_t JobID() const { return FJobID; }
  // When the job object was created, in the clock's milliseconds.
  std::int64_t CreateTime() const { return FCreateTime; }
  const std::string& Results() const { return results_; }
  // The job is lost, or its overall position has reached its amount.
  bool Finished() const;
  // The result text begins with "error".
  bool IsError() const;
  bool Lost() const { return lost_; }
  std::uint16_t RefreshCount() const { return FRefreshCount; }
  // "Задание #<id>. <AllCaption>:<LocalCaption>".
  std::string Caption() const;

  const TJobFinishedEvent& OnJobFinished() const { return FOnJobFinished; }
  void SetOnJobFinished(TJobFinishedEvent value) { FOnJobFinished = std::move(value); }
  const TJobFinishedEventEx& OnJobFinishedEx() const { return FOnJobFinishedEx; }
  void SetOnJobFinishedEx(TJobFinishedEventEx value) { FOnJobFinishedEx = std::move(value); }

  // Polls the status when its interval has passed, then fetches the result of a finished job.
  // Never raises: a failure marks the job lost.
  void RefreshStatus();
  // Fetches the result text unless the job is lost; a failure marks it lost.
  void FetchResult();
  // Hands the outcome to the callback: the lost-connection error, the server's error of an
  // "error" result, or none. Raises the error when the callback leaves it.
  void Finish();
  // Asks the server to cancel the job; true when it did.
  bool CancelJob();

 private:
  TNServer* FServer;
  std::int32_t FJobID;
  JobClock clock_;
  TNServerJobStatus status_;
  std::string results_;
  bool lost_ = false;
  TJobFinishedEvent FOnJobFinished;
  TJobFinishedEventEx FOnJobFinishedEx;
  std::uint16_t FRefreshCount = 0;
  std::int64_t FLastRefreshTime;
  std::int64_t FCreateTime;
};

// A subscriber of the job manager's events; job is null for evJobsRefreshed and evDestroyed.
using TJobManagerEvent = std::function<void(TJobEventCode ev_code, TJobInfo* job)>;
// Names a subscription.
using JobEventHandle = const void*;

class TJobManager {
 public:
  // Driven by a timer of kJobTimerIntervalMs on timer_ui; without one the owner calls Tick.
  explicit TJobManager(UserInterface* timer_ui, JobClock clock = SteadyClockMs);
  // Posts evDestroyed, forgets the subscribers and ends every job without its callback.
  virtual ~TJobManager();
  TJobManager(const TJobManager&) = delete;
  TJobManager& operator=(const TJobManager&) = delete;

  // A new job on the process-wide session; posts evJobAdded.
  TJobInfo* AddJob(std::int32_t job_id, TJobFinishedEvent on_job_finished);
  TJobInfo* AddJob(std::int32_t job_id, TJobFinishedEventEx on_job_finished);

  JobEventHandle AddEvent(TJobManagerEvent event);
  // Removes a subscription; a subscriber may remove its own while it handles an event.
  void DeleteEvent(JobEventHandle handle);
  // Calls every subscriber in order; one that removes subscriptions (its own or others) during
  // the call makes no remaining subscriber miss the event or get it twice. A subscription added
  // during the event hears the next one.
  void PostEvent(TJobEventCode ev_code, TJobInfo* job);

  // Polls every job that is not finished, then JobsRefreshed.
  void RefreshList();
  // Cancels a job; raises Exception "Job cancel error.\rInvalid job ID (<id>)" for an unknown one.
  bool CancelJob(std::int32_t job_id);
  // Ends every job without its callback.
  void ClearJobs();
  std::size_t JobCount() const { return FJobs.size(); }
  TJobInfo* GetJob(std::size_t index) const { return FJobs.at(index).get(); }
  TJobInfo* GetJobByJobID(std::int32_t job_id) const;

  // The timer's tick: the heartbeat while jobs are open (a tick nested in it sends none), the
  // status refresh unless a tick further up the stack is refreshing, then each finished job taken
  // out of the list, announced with evJobFinished and finished (an error its callback leaves,
  // leaves the tick). A failed heartbeat's error leaves the tick after these steps, so that the
  // jobs of a server that is gone still end as lost; the next tick tries the heartbeat again.
  void Tick();
  // The manager's clock.
  std::int64_t Now() const { return clock_(); }

 protected:
  // Posts evJobsRefreshed.
  virtual void JobsRefreshed();

 private:
  TJobInfo* Append(std::unique_ptr<TJobInfo> job);

  JobClock clock_;
  UserInterface* timer_ui_;
  int timer_id_ = 0;
  std::vector<std::unique_ptr<TJobInfo>> FJobs;
  std::vector<std::unique_ptr<TJobManagerEvent>> FEvents;
  std::optional<std::int64_t> FLastHeartBeatTime;  // none before the first heartbeat
  bool heart_beat_running_ = false;
  int busy_ = 0;
};

// The process-wide job manager, or null. CreateJobManager makes it (driven by the timer of
// timer_ui) and hands it the jobs that tasks start; DestroyJobManager ends it (program end).
TJobManager* JobManager();
void CreateJobManager(UserInterface* timer_ui, JobClock clock = SteadyClockMs);
void DestroyJobManager();

}  // namespace sarnol
