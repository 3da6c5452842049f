/*
 * Runs each job on its own thread and keeps its state in a Job shared by the session map and that
 * thread. Start checks the limits and registers the job, Run executes the task through a
 * JobContext and publishes the outcome, and Take hands it over once. One mutex guards the job
 * table, the thread table and the fields of each Job, while tasks themselves run without it.
 * Cancelling only sets a flag, which the task meets at its next context call. Threads are joined
 * outside the lock, because a job needs that lock to finish.
 */
#include "server/jobs/job_engine.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "client/kernel/base/en_error.h"
#include "client/platform/runtime/exceptions.h"
#include "server/base/server_error.h"

namespace sarnol {
namespace {

constexpr char kCancelled[] = "Задание отменено.";
constexpr char kInternalError[] = "Внутренняя ошибка сервера при выполнении задания.";

[[noreturn]] void RaiseNoResultMemory(std::uint64_t limit) {
  RaiseServerError(
      "Результат задания не помещается в память сервера: результаты заданий всех сессий вместе "
      "не могут занимать больше " +
      std::to_string(limit) + " байт. Повторите позже, когда прежние результаты будут получены.");
}

// Jobs running at once that satisfy the predicate.
template <typename Jobs, typename Predicate>
std::size_t RunningWhere(const Jobs& jobs, Predicate predicate) {
  // Ended jobs stay in the map until fetched, so they are filtered out here. The caller holds the
  // engine's lock.
  return static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(), [&](const auto& entry) {
    return !entry.second->ended && predicate(*entry.second);
  }));
}

}  // namespace

// One job; every field is guarded by the engine's lock.
struct JobContext::Job {
  std::int32_t id = 0;
  std::int64_t session = 0;
  std::string user;
  std::string address;
  std::string summary;
  bool compress = false;
  JobProgress progress;
  bool cancelled = false;
  bool ended = false;
  JobOutcome outcome;
  std::condition_variable wake;  // a pause ends early on a cancel
};

JobContext::JobContext(JobEngine& engine, std::shared_ptr<Job> job)
    : engine_(engine), job_(std::move(job)) {}

void JobContext::CheckCancelled() {
  std::lock_guard lock(engine_.mutex_);
  if (job_->cancelled) throw JobCancelled{};
}

void JobContext::SetStep(std::int32_t amount, std::int32_t position, const std::string& name) {
  std::lock_guard lock(engine_.mutex_);
  if (job_->cancelled) throw JobCancelled{};
  JobProgress& p = job_->progress;
  // An amount of at least 1 keeps Status from going below zero when it caps a running job at
  // amount - 1.
  p.global_work_amount = std::max(amount, 1);
  p.global_completion_status = position;
  p.global_task_name = name;
  p.local_work_amount = 0;
  p.local_completion_status = 0;
  p.local_task_name.clear();
}

void JobContext::SetSubTask(std::int32_t amount, std::int32_t position, const std::string& name) {
  std::lock_guard lock(engine_.mutex_);
  if (job_->cancelled) throw JobCancelled{};
  JobProgress& p = job_->progress;
  p.local_work_amount = amount;
  p.local_completion_status = position;
  p.local_task_name = name;
}

void JobContext::SetSubPosition(std::int32_t position) {
  std::lock_guard lock(engine_.mutex_);
  if (job_->cancelled) throw JobCancelled{};
  job_->progress.local_completion_status = position;
}

void JobContext::Pause(std::chrono::milliseconds time) {
  std::unique_lock lock(engine_.mutex_);
  // The wait gives up the lock while it sleeps, so Cancel can get in. It returns the predicate's
  // value: true means cancelled, including before the pause began, and false means the time ran
  // out.
  if (job_->wake.wait_for(lock, time, [&] { return job_->cancelled; })) throw JobCancelled{};
}

// Gives back what Need reserved and no result or packet used up, also when the task failed midway.
JobContext::~JobContext() {
  if (ahead_ > 0) engine_.memory_->Release(ahead_);
}

void JobContext::CheckJobMemory(std::uint64_t bytes) const {
  // Compares with the room left rather than adding, so a huge byte count cannot wrap around. With
  // a limit of 100 and 70 used, 31 bytes raise and 30 pass; the min keeps the subtraction from
  // going below zero.
  if (bytes > engine_.limits_.max_job_memory - std::min(used_, engine_.limits_.max_job_memory)) {
    RaiseServerError("Результат задания больше допустимого: больше " +
                     std::to_string(engine_.limits_.max_job_memory) + " байт.");
  }
}

// Raises the hold up to the given size instead of adding to it: with 10 bytes held, Need(25)
// reserves 15 more, and a following Need(20) reserves nothing.
void JobContext::Need(std::uint64_t bytes) {
  CheckJobMemory(bytes);
  if (bytes <= ahead_) return;
  if (!engine_.memory_->TryReserve(bytes - ahead_)) RaiseNoResultMemory(engine_.memory_->Limit());
  ahead_ = bytes;
}

BudgetCharge JobContext::Charge(std::uint64_t bytes) {
  CheckJobMemory(bytes);
  // Bytes held by Need are used first. With 40 held and 100 charged, 60 are newly reserved, the
  // hold drops to 0 and the returned charge covers all 100. The counters change only after the
  // reservation succeeds, so an error leaves them as they were.
  const std::uint64_t held = std::min(ahead_, bytes);
  if (bytes > held && !engine_.memory_->TryReserve(bytes - held)) {
    RaiseNoResultMemory(engine_.memory_->Limit());
  }
  ahead_ -= held;
  used_ += bytes;
  return BudgetCharge(engine_.memory_, bytes);
}

void JobContext::SetResult(std::string xml) {
  CheckCancelled();
  // The former result is uncounted and its charge reset before the new one is charged, so
  // replacing a result never needs room for both. If the new charge fails, the job is left with an
  // empty result.
  used_ -= std::min<std::uint64_t>(used_, result_.size());
  result_.clear();
  result_charge_.Reset();
  result_charge_ = Charge(xml.size());
  result_ = std::move(xml);
}

void JobContext::AddPacket(const std::string& ident, std::string bytes) {
  CheckCancelled();
  // The charge comes first, so a packet over the limits raises before it joins the list. It then
  // travels with the bytes and can outlive this context.
  BudgetCharge charge = Charge(bytes.size());
  packets_.push_back({ident, ChargedBytes(std::move(bytes), std::move(charge))});
}

JobEngine::JobEngine(JobLimits limits)
    : limits_(limits), memory_(std::make_shared<MemoryBudget>(limits.max_result_memory)) {}

JobEngine::~JobEngine() {
  Stop();
}

// Sets the flag and takes the thread table under one lock, so a concurrent Start either has its
// thread joined here or is refused. A second call finds no threads left. It must not be called
// from a task, since a thread cannot join itself.
void JobEngine::Stop() {
  std::map<std::int32_t, std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, job] : jobs_) {
      job->cancelled = true;
      job->wake.notify_all();
    }
    threads.swap(threads_);
  }
  // Wakes callers of Wait, who return on stopping_ even if their job has not ended.
  ended_.notify_all();
  for (auto& [id, thread] : threads) thread.join();
}

void JobEngine::SetNotice(Notice notice) {
  notice_ = std::move(notice);
}

void JobEngine::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    for (const std::int32_t id : ended_threads_) {
      const auto it = threads_.find(id);
      // Stop may already have taken this thread to join it itself.
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_threads_.clear();
  }
  for (std::thread& thread : done) thread.join();
}

std::int32_t JobEngine::Start(const JobOwner& owner, const std::string& summary, bool compress,
                              Task task) {
  const std::int64_t session = owner.session;
  // Reap takes the lock itself, so it has to run before the lock below.
  Reap();
  std::shared_ptr<Job> job = std::make_shared<Job>();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) RaiseServerError("Сервер останавливается: задание не запущено.");
    const auto held =
        static_cast<std::size_t>(std::count_if(jobs_.begin(), jobs_.end(), [&](const auto& entry) {
          return entry.second->session == session;
        }));
    if (held >= limits_.max_jobs_per_session) {
      RaiseServerError("Задание не запущено: у сессии уже " + std::to_string(held) +
                       " заданий (выполняемых или с невыбранным результатом), больше " +
                       std::to_string(limits_.max_jobs_per_session) + " нельзя.");
    }
    // running_ also counts cancelled jobs of dropped sessions until their threads finish, though
    // jobs_ no longer lists them.
    if (running_ >= limits_.max_jobs) {
      RaiseServerError("Задание не запущено: сервер уже выполняет " + std::to_string(running_) +
                       " заданий, больше нельзя. Повторите позже.");
    }
    // Neither one user (every updater is the anonymous one) nor one address takes every slot.
    if (const std::size_t of_user =
            RunningWhere(jobs_, [&](const Job& j) { return j.user == owner.user; });
        of_user >= limits_.max_jobs_per_user) {
      RaiseServerError("Задание не запущено: у пользователя " + owner.user + " уже выполняется " +
                       std::to_string(of_user) + " заданий, больше " +
                       std::to_string(limits_.max_jobs_per_user) + " нельзя. Повторите позже.");
    }
    if (!owner.address.empty()) {
      if (const std::size_t of_address =
              RunningWhere(jobs_, [&](const Job& j) { return j.address == owner.address; });
          of_address >= limits_.max_jobs_per_address) {
        RaiseServerError("Задание не запущено: с адреса " + owner.address + " уже выполняется " +
                         std::to_string(of_address) + " заданий, больше " +
                         std::to_string(limits_.max_jobs_per_address) +
                         " нельзя. Повторите позже.");
      }
    }
    // After 2147483647 numbering starts again at 1. Numbers still in threads_ are skipped too:
    // assigning over a thread that has not been joined would terminate the process.
    do {
      last_id_ = last_id_ == std::numeric_limits<std::int32_t>::max() ? 1 : last_id_ + 1;
    } while (jobs_.count(last_id_) || threads_.count(last_id_));
    job->id = last_id_;
    job->session = session;
    job->user = owner.user;
    job->address = owner.address;
    job->summary = summary;
    job->compress = compress;
    std::thread thread;
    try {
      // Started under the lock, so Run cannot publish the outcome or lower running_ before the job
      // is registered below. If the thread cannot be created, nothing has been registered.
      thread = std::thread([this, job, task = std::move(task)] { Run(job, task); });
    } catch (const std::system_error&) {
      RaiseServerError("Задание не запущено: серверу не хватает ресурсов. Повторите позже.");
    }
    jobs_[job->id] = job;
    ++running_;
    threads_[job->id] = std::move(thread);
  }
  return job->id;
}

// Moves the results out of the context only when the task returns normally. An ENError goes into
// the reply as it is; other exceptions give the fixed internal error, and their details appear
// only in the notice line.
void JobEngine::Run(std::shared_ptr<Job> job, Task task) {
  JobContext context(*this, job);
  JobOutcome outcome;
  std::string how = "ok";
  try {
    task(context);
    outcome.result = std::move(context.result_);
    outcome.result_charge = std::make_shared<BudgetCharge>(std::move(context.result_charge_));
    outcome.packets = std::move(context.packets_);
  } catch (const JobContext::JobCancelled&) {
    // No reply text is needed here: JobCancelled is thrown only with the flag set, and the block
    // below then fills in the reply.
    outcome.failed = true;
  } catch (const ENError& e) {
    outcome.failed = true;
    outcome.error_reply = ErrorReply(e);
    how = "error \"" + e.Msg() + "\"";
  } catch (const Exception& e) {
    outcome.failed = true;
    outcome.error_reply = ErrorReply(kInternalError, std::string(), -1);
    how = "error \"" + e.ClassName() + ": " + e.Message() + "\"";
  } catch (const std::exception& e) {
    outcome.failed = true;
    outcome.error_reply = ErrorReply(kInternalError, std::string(), -1);
    how = std::string("error \"") + e.what() + "\"";
  }
  {
    std::lock_guard lock(mutex_);
    // A cancel that was answered true wins over whatever the task did afterwards.
    if (job->cancelled) {
      // The fresh outcome drops any finished result and packets together with their charges.
      outcome = JobOutcome();
      outcome.failed = true;
      outcome.error_reply = ErrorReply(kCancelled, std::string(), -1);
      how = "cancelled";
    }
    // Set after the possible reset above, which would otherwise clear it.
    outcome.compress = job->compress;
    job->outcome = std::move(outcome);
    JobProgress& p = job->progress;
    p.global_work_amount = std::max(p.global_work_amount, 1);
    p.global_completion_status = p.global_work_amount;
    job->ended = true;
    --running_;
    ended_threads_.push_back(job->id);
  }
  ended_.notify_all();
  // The notice runs on the job's own thread, which is already listed for joining. It must not call
  // Start, Take or DropSession, whose Reap could make the thread join itself.
  if (notice_) notice_("job " + std::to_string(job->id) + " " + job->summary + " ended: " + how);
}

// The caller holds the lock. A job of another session gives the same error as a number that does
// not exist.
std::shared_ptr<JobContext::Job> JobEngine::Find(std::int64_t session, std::int32_t id) {
  const auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second->session != session) {
    RaiseServerError("Задание " + std::to_string(id) + " не найдено.");
  }
  return it->second;
}

JobProgress JobEngine::Status(std::int64_t session, std::int32_t id) {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<Job> job = Find(session, id);
  JobProgress progress = job->progress;
  // Reported as finished only once the outcome is there to fetch.
  if (!job->ended) {
    // A running job that reports 5 of 5 is shown as 4 of 5, so a full position always means that
    // Take can succeed.
    progress.global_completion_status =
        std::min(progress.global_completion_status, progress.global_work_amount - 1);
  }
  return progress;
}

bool JobEngine::Cancel(std::int64_t session, std::int32_t id) {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<Job> job = Find(session, id);
  if (job->ended) return false;
  job->cancelled = true;
  job->wake.notify_all();
  return true;
}

// The local pointer keeps the job alive if its session is dropped during the wait; Run still marks
// it ended and wakes the waiter.
void JobEngine::Wait(std::int64_t session, std::int32_t id) {
  std::unique_lock lock(mutex_);
  const std::shared_ptr<Job> job = Find(session, id);
  ended_.wait(lock, [&] { return job->ended || stopping_; });
}

JobOutcome JobEngine::Take(std::int64_t session, std::int32_t id) {
  JobOutcome outcome;
  {
    std::lock_guard lock(mutex_);
    const std::shared_ptr<Job> job = Find(session, id);
    if (!job->ended) RaiseServerError("Задание " + std::to_string(id) + " ещё выполняется.");
    outcome = std::move(job->outcome);
    // Erased under the same lock as the move, so of two concurrent calls one gets the outcome and
    // the other "not found".
    jobs_.erase(id);
  }
  Reap();
  return outcome;
}

void JobEngine::Restore(std::int64_t session, std::int32_t id, JobOutcome outcome) {
  std::lock_guard lock(mutex_);
  // A number already in use wins, and the given outcome is discarded.
  if (jobs_.count(id)) return;
  auto job = std::make_shared<Job>();
  job->id = id;
  job->session = session;
  job->ended = true;
  job->progress.global_completion_status = job->progress.global_work_amount;
  job->outcome = std::move(outcome);
  jobs_[id] = std::move(job);
}

void JobEngine::DropSession(std::int64_t session) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second->session != session) {
        ++it;
        continue;
      }
      // Run holds its own pointer to the job, so erasing it here is harmless to a running task.
      // Its thread stays in threads_ until a Reap after its end, or Stop, joins it.
      it->second->cancelled = true;
      it->second->wake.notify_all();
      it = jobs_.erase(it);
    }
  }
  Reap();
}

std::size_t JobEngine::Running() {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace sarnol
