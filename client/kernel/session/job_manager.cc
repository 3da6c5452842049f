#include "client/kernel/session/job_manager.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "client/kernel/base/user_interface.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

constexpr std::size_t kPollSteps = std::size(kJobPollIntervalsMs);

// The text after the first `count` characters (UTF-16 units, as the server counts them).
std::string SkipCharacters(const std::string& text, std::size_t count) {
  const std::u16string units = Utf8ToUtf16(text);
  if (units.size() <= count) return {};
  return Utf16ToUtf8(std::u16string_view(units).substr(count));
}

}  // namespace

std::int64_t SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- TJobInfo

TJobInfo::TJobInfo(TNServer* server, std::int32_t job_id, JobClock clock)
    : FServer(server), FJobID(job_id), clock_(std::move(clock)) {
  status_.globalTaskName = "Обработка задания";
  status_.globalWorkAmount = 1;
  status_.globalCompletionStatus = 0;
  FCreateTime = clock_();
  FLastRefreshTime = FCreateTime;
}

TJobInfo::TJobInfo(TNServer* server, std::int32_t job_id, TJobFinishedEvent on_job_finished,
                   JobClock clock)
    : TJobInfo(server, job_id, std::move(clock)) {
  FOnJobFinished = std::move(on_job_finished);
}

TJobInfo::TJobInfo(TNServer* server, std::int32_t job_id, TJobFinishedEventEx on_job_finished,
                   JobClock clock)
    : TJobInfo(server, job_id, std::move(clock)) {
  FOnJobFinishedEx = std::move(on_job_finished);
}

bool TJobInfo::Finished() const {
  return lost_ || AllPosition() >= AllMax();
}

bool TJobInfo::IsError() const {
  return results_.starts_with("error");
}

std::string TJobInfo::Caption() const {
  return "Задание #" + std::to_string(FJobID) + ". " + AllCaption() + ":" + LocalCaption();
}

void TJobInfo::RefreshStatus() {
  if (!lost_ && clock_() - FLastRefreshTime >= kJobPollIntervalsMs[FRefreshCount]) {
    try {
      status_ = TNServerJobStatus();
      if (!FServer) throw Exception("Server connection is not initialized");
      FServer->GetJobStatus(FJobID, status_);
      FLastRefreshTime = clock_();
      if (FRefreshCount + 1u < kPollSteps) ++FRefreshCount;
    } catch (...) {
      // The job's outcome can no longer be known; its callback gets the lost-connection error.
      lost_ = true;
    }
  }
  if (Finished()) FetchResult();
}

void TJobInfo::FetchResult() {
  if (lost_) return;
  try {
    if (!FServer) throw Exception("Server connection is not initialized");
    FServer->FetchJob(FJobID, results_);
  } catch (...) {
    lost_ = true;
  }
}

void TJobInfo::Finish() {
  std::unique_ptr<ENError> ex;
  if (lost_) {
    ex = std::make_unique<ENError>(ENError::Create(kJobLostMessage, -1));
  } else if (IsError()) {
    // "error:" precedes the server's error document.
    ex = std::make_unique<ENError>(ENError::CreateFromServerResult(SkipCharacters(results_, 6)));
  }
  if (FOnJobFinished) {
    FOnJobFinished(results_, ex);
  } else if (FOnJobFinishedEx) {
    DeliverResult(results_, ex, true, FOnJobFinishedEx);
  }
  if (ex) throw ENError(*ex);
}

bool TJobInfo::CancelJob() {
  if (!FServer) throw Exception("Server connection is not initialized");
  return FServer->CancelJob(FJobID);
}

// ---- TJobManager

TJobManager::TJobManager(UserInterface* timer_ui, JobClock clock)
    : clock_(std::move(clock)), timer_ui_(timer_ui) {
  if (timer_ui_) timer_id_ = timer_ui_->StartTimer(kJobTimerIntervalMs, [this] { Tick(); });
}

TJobManager::~TJobManager() {
  if (timer_ui_) timer_ui_->StopTimer(timer_id_);
  try {
    PostEvent(evDestroyed, nullptr);
  } catch (...) {
    // A subscriber's failure does not keep the manager from ending.
  }
  FEvents.clear();
  ClearJobs();
}

TJobInfo* TJobManager::Append(std::unique_ptr<TJobInfo> job) {
  TJobInfo* added = job.get();
  FJobs.push_back(std::move(job));
  PostEvent(evJobAdded, added);
  return added;
}

TJobInfo* TJobManager::AddJob(std::int32_t job_id, TJobFinishedEvent on_job_finished) {
  return Append(std::make_unique<TJobInfo>(NServer(), job_id, std::move(on_job_finished), clock_));
}

TJobInfo* TJobManager::AddJob(std::int32_t job_id, TJobFinishedEventEx on_job_finished) {
  return Append(std::make_unique<TJobInfo>(NServer(), job_id, std::move(on_job_finished), clock_));
}

JobEventHandle TJobManager::AddEvent(TJobManagerEvent event) {
  FEvents.push_back(std::make_unique<TJobManagerEvent>(std::move(event)));
  return FEvents.back().get();
}

void TJobManager::DeleteEvent(JobEventHandle handle) {
  const auto found = std::find_if(FEvents.begin(), FEvents.end(),
                                  [&](const auto& event) { return event.get() == handle; });
  if (found != FEvents.end()) FEvents.erase(found);
}

void TJobManager::PostEvent(TJobEventCode ev_code, TJobInfo* job) {
  // The subscribers as the event starts: each is called unless it was removed before its turn,
  // so that one removing itself (or others) makes none of the rest miss the event or get it
  // twice. One added during the event first hears the next one.
  std::vector<const TJobManagerEvent*> subscribers;
  subscribers.reserve(FEvents.size());
  for (const auto& event : FEvents) subscribers.push_back(event.get());
  for (const TJobManagerEvent* subscriber : subscribers) {
    const bool present = std::any_of(FEvents.begin(), FEvents.end(),
                                     [&](const auto& event) { return event.get() == subscriber; });
    if (!present) continue;
    // A copy is called: the subscriber may end its own subscription during the call.
    const TJobManagerEvent event = *subscriber;
    event(ev_code, job);
  }
}

void TJobManager::RefreshList() {
  for (std::size_t i = 0; i < FJobs.size(); ++i) {
    TJobInfo* job = FJobs[i].get();
    if (!job->Finished()) job->RefreshStatus();
  }
  JobsRefreshed();
}

void TJobManager::JobsRefreshed() {
  PostEvent(evJobsRefreshed, nullptr);
}

bool TJobManager::CancelJob(std::int32_t job_id) {
  TJobInfo* job = GetJobByJobID(job_id);
  if (!job) {
    throw Exception("Job cancel error.\rInvalid job ID (" + std::to_string(job_id) + ")");
  }
  return job->CancelJob();
}

void TJobManager::ClearJobs() {
  // Out of the list first, so that what a job's end may call sees an empty list.
  std::vector<std::unique_ptr<TJobInfo>> jobs = std::move(FJobs);
  FJobs.clear();
}

TJobInfo* TJobManager::GetJobByJobID(std::int32_t job_id) const {
  for (const auto& job : FJobs) {
    if (job->JobID() == job_id) return job.get();
  }
  return nullptr;
}

void TJobManager::Tick() {
  const std::int64_t now = clock_();
  std::exception_ptr heart_beat_error;
  if (!heart_beat_running_ && !FJobs.empty() &&
      (!FLastHeartBeatTime || now - *FLastHeartBeatTime > kHeartBeatIntervalMs)) {
    const XmlElement heart_beat = NewRootNode("HEART_BEAT");
    heart_beat.SetAttribute("action", "touch");
    // A tick nested in the heartbeat's own wait (a question whether to reconnect, a message)
    // does not send another one.
    heart_beat_running_ = true;
    try {
      ExecuteTask(heart_beat.Xml());
      FLastHeartBeatTime = now;
    } catch (...) {
      // Raised once the jobs have been polled: with a server that is gone, a failing heartbeat
      // would otherwise hold back the polls that end its jobs as lost, tick after tick.
      heart_beat_error = std::current_exception();
    }
    heart_beat_running_ = false;
  }
  if (busy_ == 0) {
    busy_ = 1;
    const ScopeExit not_busy([this] { busy_ = 0; });
    RefreshList();
  }
  std::size_t i = 0;
  while (i < FJobs.size()) {
    if (!FJobs[i]->Finished()) {
      ++i;
      continue;
    }
    // Out of the list before anything is called, so that a nested tick cannot finish it again.
    const std::unique_ptr<TJobInfo> job = std::move(FJobs[i]);
    FJobs.erase(FJobs.begin() + static_cast<std::ptrdiff_t>(i));
    PostEvent(evJobFinished, job.get());
    i = 0;
    job->Finish();
  }
  if (heart_beat_error) std::rethrow_exception(heart_beat_error);
}

// ---- The process-wide job manager

namespace {
std::unique_ptr<TJobManager>& ProcessJobManager() {
  static std::unique_ptr<TJobManager> manager;
  return manager;
}
}  // namespace

TJobManager* JobManager() {
  return ProcessJobManager().get();
}

void CreateJobManager(UserInterface* timer_ui, JobClock clock) {
  DestroyJobManager();
  ProcessJobManager() = std::make_unique<TJobManager>(timer_ui, std::move(clock));
  SetJobManagerEntry([](std::int32_t job_id, TJobFinishedEventEx on_job_finished) {
    TJobManager* manager = JobManager();
    if (!manager)
      throw Exception("Job " + std::to_string(job_id) +
                      " was started, but the job manager has ended");
    manager->AddJob(job_id, std::move(on_job_finished));
  });
}

void DestroyJobManager() {
  SetJobManagerEntry(nullptr);
  // Out of its place first, so that what its end calls sees no manager.
  std::unique_ptr<TJobManager> manager = std::move(ProcessJobManager());
  manager.reset();
}

}  // namespace sarnol
