// The server's background jobs: each job runs its task on a thread of its own, advances its
// progress (an overall step and a sub-task, each an amount, a position and a name), may be
// cancelled, and ends with a result (the XML of a result element and its data packets) or an error
// reply. Jobs belong to the session that started them; a session holds at most so many jobs at once
// (running or finished and not yet fetched), the server runs at most so many in all, one user and
// one client address run at most their share of them, and a job's result and packets together are
// bounded in size, as are the results of all jobs together (server/base/memory_budget.h). Every
// operation is safe from many threads at once; a session's end cancels and forgets its jobs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/base/memory_budget.h"

namespace sarnol {

struct JobLimits {
  std::size_t max_jobs = 16;                // jobs running at once, in all sessions
  std::size_t max_jobs_per_session = 4;     // jobs one session holds: running or not yet fetched
  std::uint64_t max_job_memory = 64 << 20;  // bytes of a job's result and packets together
  std::size_t max_jobs_per_user = 8;        // jobs of one user running at once, in all sessions
  std::size_t max_jobs_per_address = 8;     // jobs started from one client address running at once
  // Bytes of the results and packets of all jobs together, until they are fetched and their
  // transfers dropped; 0: no bound.
  std::uint64_t max_result_memory = std::uint64_t{256} << 20;
};

// Who starts a job: the session, its user and the client's address (empty when the front does not
// know it: no share per address then).
struct JobOwner {
  std::int64_t session = 0;
  std::string user;
  std::string address;
};

// The progress a job reports: the six values of a status reply.
struct JobProgress {
  std::int32_t global_work_amount = 1;
  std::int32_t global_completion_status = 0;
  std::string global_task_name = "Обработка задания";
  std::int32_t local_work_amount = 0;
  std::int32_t local_completion_status = 0;
  std::string local_task_name;
};

// A file that a job hands to the client.
struct JobPacket {
  std::string ident;
  std::shared_ptr<const std::string> bytes;
};

// How a job ended: with a result (the XML of its result element and its packets) or with the text
// of an error reply ("error: " and an error document).
struct JobOutcome {
  bool failed = false;
  std::string error_reply;
  std::string result;
  std::vector<JobPacket> packets;
  bool compress = false;  // the task asked for its reply compressed
  // The result's bytes in the budget of all results, given back when the outcome goes (the
  // packets carry their own).
  std::shared_ptr<BudgetCharge> result_charge;
};

// What a running task sees of its job. Its calls raise JobCancelled once the job is cancelled
// (the task lets it pass), and ENError when the job would exceed its memory or the results of all
// jobs together would exceed theirs.
class JobContext {
 public:
  struct JobCancelled {};

  // The overall step: its amount (at least 1), position and name; the sub-task starts empty.
  void SetStep(std::int32_t amount, std::int32_t position, const std::string& name);
  // The sub-task: its amount, position and name.
  void SetSubTask(std::int32_t amount, std::int32_t position, const std::string& name);
  void SetSubPosition(std::int32_t position);
  // Waits for the time, or raises JobCancelled at once when the job is cancelled meanwhile.
  void Pause(std::chrono::milliseconds time);
  void CheckCancelled();
  // The result element's XML text, and the packets; both count against the job's memory.
  void SetResult(std::string xml);
  void AddPacket(const std::string& ident, std::string bytes);
  // Raises the memory error now when that many more bytes would exceed the job's memory or the
  // memory of all results: called before making them. They are then held in the memory of all
  // results for the job (so that jobs making theirs at the same time cannot all pass), and the
  // result and packets that follow use them up first.
  void Need(std::uint64_t bytes);

 private:
  friend class JobEngine;
  struct Job;
  JobContext(class JobEngine& engine, std::shared_ptr<Job> job);
  ~JobContext();
  JobContext(const JobContext&) = delete;
  JobContext& operator=(const JobContext&) = delete;
  // Raises the job's memory error when that many more bytes would exceed the job's memory.
  void CheckJobMemory(std::uint64_t bytes) const;
  // Counts the bytes against the job's memory and reserves them in the memory of all results.
  BudgetCharge Charge(std::uint64_t bytes);

  JobEngine& engine_;
  std::shared_ptr<Job> job_;
  std::uint64_t used_ = 0;
  std::uint64_t ahead_ = 0;  // held in the memory of all results by Need, not yet used
  std::string result_;
  BudgetCharge result_charge_;
  std::vector<JobPacket> packets_;
};

class JobEngine {
 public:
  // The task of a job; an ENError it raises is the job's error, any other failure an internal one.
  using Task = std::function<void(JobContext&)>;
  using Notice = std::function<void(const std::string& line)>;

  explicit JobEngine(JobLimits limits);
  // Stop.
  ~JobEngine();
  JobEngine(const JobEngine&) = delete;
  JobEngine& operator=(const JobEngine&) = delete;

  // A line for the request log when a job ends ("job 7 ended: ok"). Set before the first job.
  void SetNotice(Notice notice);

  // Starts the task as a job of the owner's session and returns its number (positive). Raises
  // ENError when the session holds its most jobs, the server runs its most, or the owner's user or
  // address runs its share.
  std::int32_t Start(const JobOwner& owner, const std::string& summary, bool compress, Task task);
  // The job's progress; a finished job reports its overall position equal to its amount, and
  // only once its outcome can be fetched. Raises ENError for a job the session does not hold.
  JobProgress Status(std::int64_t session, std::int32_t job);
  // Asks a running job to end; true when it was running (it then ends as cancelled), false when
  // it had already ended. Raises ENError for a job the session does not hold.
  bool Cancel(std::int64_t session, std::int32_t job);
  // Waits until the job has ended.
  void Wait(std::int64_t session, std::int32_t job);
  // Takes the outcome of an ended job, which the session then no longer holds. Raises ENError
  // for a job still running or one the session does not hold.
  JobOutcome Take(std::int64_t session, std::int32_t job);
  // Gives an outcome taken back to the session (its reply could not be made).
  void Restore(std::int64_t session, std::int32_t job, JobOutcome outcome);
  // Cancels and forgets every job of the session.
  void DropSession(std::int64_t session);

  std::size_t Running();
  // The memory of all results, for tests and benchmarks that look at what it holds.
  const MemoryBudget& ResultMemory() const { return *memory_; }
  // Cancels every job, waits for their threads and refuses new jobs from now on.
  void Stop();

 private:
  friend class JobContext;
  using Job = JobContext::Job;

  void Run(std::shared_ptr<Job> job, Task task);
  std::shared_ptr<Job> Find(std::int64_t session, std::int32_t job);
  // Joins the threads of jobs that have ended; called without the lock.
  void Reap();

  const JobLimits limits_;
  // Shared with every charge, which may outlive the engine in a transfer or a reply.
  const std::shared_ptr<MemoryBudget> memory_;
  Notice notice_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::int32_t, std::shared_ptr<Job>> jobs_;  // held by their sessions
  std::map<std::int32_t, std::thread> threads_;        // every job's thread until joined
  std::vector<std::int32_t> ended_threads_;            // threads that have returned or will soon
  std::size_t running_ = 0;
  std::int32_t last_id_ = 0;
  bool stopping_ = false;
};

}  // namespace sarnol
