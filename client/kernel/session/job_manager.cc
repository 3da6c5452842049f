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

TJobInfo::TJobInfo(TNServer* server, std::int32_t job_id, TJobClock clock)
    : server_(server), job_id_(job_id), clock_(std::move(clock)) {
  status_.globalTaskName = "Обработка задания";
  status_.globalWorkAmount = 1;
  status_.globalCompletionStatus = 0;
  create_time_ = clock_();
  last_refresh_time_ = create_time_;
}

TJobInfo::TJobInfo(TNServer* server, std::int32_t job_id, TJobFinishedEvent on_job_finished,
                   TJobClock clock)
    : TJobInfo(server, job_id, std::move(clock)) {
  on_job_finished_ = std::move(on_job_finished);
}

TJobInfo::TJobInfo(TNServer* server, std::int32_t job_id, TJobFinishedEventEx on_job_finished,
                   TJobClock clock)
    : TJobInfo(server, job_id, std::move(clock)) {
  on_job_finished_ex_ = std::move(on_job_finished);
}

bool TJobInfo::Finished() const {
  return lost_ || AllPosition() >= AllMax();
}

bool TJobInfo::IsError() const {
  return results_.starts_with("error");
}

std::string TJobInfo::Caption() const {
  return "Задание #" + std::to_string(job_id_) + ". " + AllCaption() + ":" + LocalCaption();
}

void TJobInfo::RefreshStatus() {
  if (!lost_ && clock_() - last_refresh_time_ >= kJobPollIntervalsMs[refresh_count_]) {
    try {
      status_ = TNServerJobStatus();
      if (!server_) throw Exception("Server connection is not initialized");
      server_->GetJobStatus(job_id_, status_);
      last_refresh_time_ = clock_();
      if (refresh_count_ + 1u < kPollSteps) ++refresh_count_;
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
    if (!server_) throw Exception("Server connection is not initialized");
    server_->FetchJob(job_id_, results_);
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
  if (on_job_finished_) {
    on_job_finished_(results_, ex);
  } else if (on_job_finished_ex_) {
    DeliverResult(results_, ex, true, on_job_finished_ex_);
  }
  if (ex) throw ENError(*ex);
}

bool TJobInfo::CancelJob() {
  if (!server_) throw Exception("Server connection is not initialized");
  return server_->CancelJob(job_id_);
}

// ---- TJobManager

TJobManager::TJobManager(IUserInterface* timer_ui, TJobClock clock)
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
  events_.clear();
  ClearJobs();
}

TJobInfo* TJobManager::Append(std::unique_ptr<TJobInfo> job) {
  TJobInfo* added = job.get();
  jobs_.push_back(std::move(job));
  PostEvent(evJobAdded, added);
  return added;
}

TJobInfo* TJobManager::AddJob(std::int32_t job_id, TJobFinishedEvent on_job_finished) {
  return Append(std::make_unique<TJobInfo>(NServer(), job_id, std::move(on_job_finished), clock_));
}

TJobInfo* TJobManager::AddJob(std::int32_t job_id, TJobFinishedEventEx on_job_finished) {
  return Append(std::make_unique<TJobInfo>(NServer(), job_id, std::move(on_job_finished), clock_));
}

TJobEventHandle TJobManager::AddEvent(TJobManagerEvent event) {
  events_.push_back(std::make_unique<TJobManagerEvent>(std::move(event)));
  return events_.back().get();
}

void TJobManager::DeleteEvent(TJobEventHandle handle) {
  const auto found = std::find_if(events_.begin(), events_.end(),
                                  [&](const auto& event) { return event.get() == handle; });
  if (found != events_.end()) events_.erase(found);
}

void TJobManager::PostEvent(TJobEventCode ev_code, TJobInfo* job) {
  // The subscribers as the event starts: each is called unless it was removed before its turn,
  // so that one removing itself (or others) makes none of the rest miss the event or get it
  // twice. One added during the event first hears the next one.
  std::vector<const TJobManagerEvent*> subscribers;
  subscribers.reserve(events_.size());
  for (const auto& event : events_) subscribers.push_back(event.get());
  for (const TJobManagerEvent* subscriber : subscribers) {
    const bool present = std::any_of(events_.begin(), events_.end(),
                                     [&](const auto& event) { return event.get() == subscriber; });
    if (!present) continue;
    // A copy is called: the subscriber may end its own subscription during the call.
    const TJobManagerEvent event = *subscriber;
    event(ev_code, job);
  }
}

void TJobManager::RefreshList() {
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    TJobInfo* job = jobs_[i].get();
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
  std::vector<std::unique_ptr<TJobInfo>> jobs = std::move(jobs_);
  jobs_.clear();
}

TJobInfo* TJobManager::GetJobByJobID(std::int32_t job_id) const {
  for (const auto& job : jobs_) {
    if (job->JobID() == job_id) return job.get();
  }
  return nullptr;
}

void TJobManager::Tick() {
  const std::int64_t now = clock_();
  std::exception_ptr heart_beat_error;
  if (!heart_beat_running_ && !jobs_.empty() &&
      (!last_heart_beat_time_ || now - *last_heart_beat_time_ > kHeartBeatIntervalMs)) {
    const XmlElement heart_beat = NewRootNode("HEART_BEAT");
    heart_beat.SetAttribute("action", "touch");
    // A tick nested in the heartbeat's own wait (a question whether to reconnect, a message)
    // does not send another one.
    heart_beat_running_ = true;
    try {
      ExecuteTask(heart_beat.Xml());
      last_heart_beat_time_ = now;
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
  while (i < jobs_.size()) {
    if (!jobs_[i]->Finished()) {
      ++i;
      continue;
    }
    // Out of the list before anything is called, so that a nested tick cannot finish it again.
    const std::unique_ptr<TJobInfo> job = std::move(jobs_[i]);
    jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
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

void CreateJobManager(IUserInterface* timer_ui, TJobClock clock) {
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
