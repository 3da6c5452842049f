#include "client/updater/6_update/server_update.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/base/variant.h"
#include "client/kernel/codecs/base64.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/2_description/release_folder.h"
#include "client/updater/2_description/release_verification.h"
#include "client/updater/2_description/resource_description.h"
#include "client/updater/3_inventory/file_inventory.h"
#include "client/updater/5_transaction/client_folder_guard.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "client/updater/6_update/prog_form.h"
#include "client/updater/6_update/update_cancel.h"

namespace sarnol {
namespace {

// The largest part asked of the server at once.
constexpr char kMaxPartSize[] = "100000";
constexpr std::int64_t kMaxPartBytes = 100000;
// The largest reply to get_file: the part in base64 (with line breaks, should the server wrap it),
// and room for the XML around it, warnings and hints.
constexpr std::uint64_t kMaxPartReply = (kMaxPartBytes + 2) / 3 * 4 * 78 / 76 + 64 * 1024;
// Parts without a byte that do not finish the file, one after another, before the download fails.
constexpr int kMaxEmptyParts = 10;
// The most bytes of a file whose size the server did not tell.
constexpr std::int64_t kMaxUnsizedFile = std::int64_t{4} << 30;

// The limits of the update's own requests, all of them reads (UpdateTimeout, tried again when no
// byte of the reply arrived), replies bounded by max_reply_size too when it is not 0.
RequestLimits UpdateRequestLimits(std::uint64_t max_reply_size = 0) {
  const TNServer* server = NServer();
  return server ? server->UpdateReadLimits(max_reply_size) : RequestLimits{0, max_reply_size};
}

// Calls f for every element named name below the element (not the element itself), in document
// order; f returns false to stop.
template <typename F>
void ForEachDescendant(const XmlElement& element, std::string_view name, F&& f) {
  const pugi::xml_node top = element.Node();
  for (pugi::xml_node node = top.first_child(); node;) {
    if (node.type() == pugi::node_element && name == node.name()) {
      if (!f(element.Wrap(node))) return;
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    if (node == top) return;
    node = node.next_sibling();
  }
}

// The text as the value of an attribute in double quotes.
std::string XmlAttributeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A staged file that could not be written for lack of room. The download only reports it: what the
// run staged is taken away on the user-interface thread (RaiseStagingFailure), once no download
// writes any more.
class StagingDiskFull : public std::exception {
 public:
  StagingDiskFull(std::string file_name, int error)
      : file_name_(std::move(file_name)), error_(error) {}
  const char* what() const noexcept override { return "disk full"; }
  const std::string& FileName() const { return file_name_; }
  int Error() const { return error_; }

 private:
  std::string file_name_;
  int error_;
};

// A download ended because an earlier failure stopped the update; its outcome is not used.
class DownloadStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "download stopped"; }
};

[[noreturn]] void RaiseWriteError(const std::string& file_name) {
  const int error = errno;
  if (IsDiskFull(error)) throw StagingDiskFull(file_name, error);
  fs::RaiseFileError<InOutError>("Не удалось записать файл", file_name, error);
}

// The error of a staged file without room: what the run staged goes, and the user reads why.
[[noreturn]] void RaiseStagingFailure(const StagingDiskFull& failure) {
  if (TUpdaterTransaction* transaction = TUpdaterTransaction::Instance()) {
    transaction->RaiseDiskFull();
  }
  fs::RaiseFileError<InOutError>("Не удалось записать файл", failure.FileName(), failure.Error());
}

// What a download leaves for the user-interface thread: lines for the boot log (failed tries, and
// last the line of a failure that is logged) and the server's warnings and hints of each reply.
struct DownloadNotes {
  std::vector<std::string> log_lines;
  std::vector<std::pair<std::string, std::string>> messages;
};

// Writes the lines to the boot log and shows the messages, in order.
void DeliverNotes(DownloadNotes& notes) {
  for (const std::string& line : notes.log_lines) WriteBootLog(line);
  for (const auto& [warnings, hints] : notes.messages) ShowTaskMessages(warnings, hints);
  notes = {};
}

[[noreturn]] void FailLogged(DownloadNotes& notes, const std::string& message) {
  const ENError error = ENError::Create(message, -1);
  notes.log_lines.push_back(LogErrorText(error));
  throw error;
}

// The last-write time (seconds of the system clock) that a file gets from a local date-time text:
// the system's file dates keep whole seconds of even number. A missing text is a conversion error.
std::int64_t FileDateSeconds(const std::optional<std::string>& text) {
  if (!text) throw ConvertError("Could not convert variant to type (String)");
  const TDateTime value = IsoTextToDateTime(*text);
  std::int64_t sec = 0, nsec = 0;
  LocalDateTimeToUnix(value, sec, nsec);
  return sec - DecodeTime(value).second % 2;
}

// Sends one get_file task and gives the reply's document element.
using PartExchange = std::function<XmlElement(const std::string& task, DownloadNotes& notes)>;

// One file to receive: the name as the server wrote it, its staged file and what the server told
// of it.
struct DownloadJob {
  std::string name;
  std::string staged;
  std::uint32_t expected_crc = 0;
  std::int64_t expected_size = -1;
};

// Creates the staged file anew, exclusively, whatever had its name removed first. The file
// layer's names (its listings and confinement) are the user-interface thread's: the workers only
// write to files created here.
void CreateStagedFile(const std::string& staged, fs::OutputFile& file) {
  if (!ClearStagedName(staged))
    fs::RaiseFileError<FileOpenError>("Не удалось создать файл", staged, errno);
  if (!file.OpenNew(staged, fs::OutputFile::Access::kAsNewFile)) {
    if (IsDiskFull(errno)) RaiseWriteError(staged);
    fs::RaiseFileError<FileOpenError>("Не удалось создать файл", staged, errno);
  }
}

// Receives the file part by part into its staged file, created and open, gives it the time of
// the last reply and closes it. The staged file stays as it is when something fails. received
// follows the bytes taken; after_part runs after each part; a stop that is set ends the download
// between parts (DownloadStopped). Touches neither the user interface nor the boot log nor the
// transaction nor any name of the file layer: failures to log are noted, and a full disk is
// raised as StagingDiskFull. With a hasher, every part is also hashed as it is written.
void Download(const DownloadJob& job, fs::OutputFile& file, const PartExchange& exchange,
              DownloadNotes& notes, std::atomic<std::int64_t>& received,
              const std::atomic<bool>& stop, const std::function<void()>& after_part,
              Sha256Hasher* hasher) {
  const ScopeExit close([&file] { file.Close(); });
  const std::string& name = job.name;
  const std::string& staged = job.staged;
  const std::int64_t max_size = job.expected_size >= 0 ? job.expected_size : kMaxUnsizedFile;
  std::int64_t offset = 0;
  std::uint32_t crc = 0;
  FilePart part;
  int empty_parts = 0;
  do {
    if (stop.load()) throw DownloadStopped();
    part = ReadFilePart(exchange(GetFileTask(name, offset), notes));
    const auto size = static_cast<std::int64_t>(part.data.size());
    // A server that sends more than asked, more than the file holds, or nothing again and again
    // would hold the update or fill the disk: the file is not taken.
    if (size > kMaxPartBytes) {
      FailLogged(notes, "Сервер прислал часть файла больше запрошенной (" + std::to_string(size) +
                            " байт при запрошенных " + kMaxPartSize + "): " + name);
    }
    if (size > max_size - offset) {
      FailLogged(notes, "Сервер прислал больше данных, чем размер файла (" +
                            std::to_string(max_size) + " байт): " + name);
    }
    empty_parts = size == 0 && !part.finished ? empty_parts + 1 : 0;
    if (empty_parts >= kMaxEmptyParts) {
      FailLogged(notes, "Сервер не передаёт файл: " + std::to_string(kMaxEmptyParts) +
                            " пустых частей подряд: " + name);
    }
    if (!part.data.empty() && !file.Write(part.data)) RaiseWriteError(staged);
    crc = Crc32Update(crc, part.data.data(), part.data.size());
    if (hasher) hasher->Update(part.data);
    offset += static_cast<std::int64_t>(part.data.size());
    received.store(offset);
    if (after_part) after_part();
  } while (!part.finished);
  if (!file.SetSize(offset)) RaiseWriteError(staged);
  // A file whose time cannot be set is still the right file.
  file.SetModificationTime(FileDateSeconds(part.time), 0);
  if (!file.Close()) RaiseWriteError(staged);
  // A known checksum that the received bytes miss means a damaged transfer or a changed release:
  // the file is not committed.
  if (job.expected_crc != 0 && crc != job.expected_crc) {
    FailLogged(notes, "Контрольная сумма файла не совпадает: " + name);
  }
}

// The status line of a file being fetched; one over a megabyte whose size is known shows the
// megabytes received of its size.
std::string CopyStatus(const std::string& name, std::int64_t received, std::int64_t size) {
  constexpr std::int64_t kMegabyte = 1024 * 1024;
  std::string status = "Копируется файл: " + name;
  if (size > kMegabyte) {
    status += " (" + std::to_string(received / kMegabyte) + " из " +
              std::to_string((size + kMegabyte - 1) / kMegabyte) + " МБ)";
  }
  return status;
}

// The name under which a file of the server is staged: the server's copy of the COM library goes
// beside the library in use, which this update never replaces.
std::string LocalName(const std::string& name) {
  return UpperCase(name) == "\\SERVINTF.DLL" ? "\\_SERVINTF.DLL" : name;
}

// Creates the folder of a file and its missing parents, noting the ones created in the
// transaction, so that a rollback takes away those it leaves empty.
void CreateFolderFor(const std::string& file) {
  const std::string folder = ParentFolder(file);
  if (folder.empty() || fs::DirectoryExists(folder)) return;
  std::vector<std::string> missing;
  for (std::string f = folder; !f.empty() && !fs::DirectoryExists(f); f = ParentFolder(f)) {
    missing.push_back(f);
  }
  fs::ForceDirectories(folder);
  TUpdaterTransaction* transaction = TUpdaterTransaction::Instance();
  if (!transaction) return;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (fs::DirectoryExists(*it)) transaction->AddCreatedFolder(*it);
  }
}

// Readies a copy on the user-interface thread: the target's folder is made, and a staged file of
// an earlier run is kept when this user made it and its size and checksum are the expected ones
// (true). A file to fetch is entered as written by this run before it is created, so that a full
// disk takes it away again.
bool PrepareCopy(const std::string& client_folder, DownloadJob& job) {
  CreateFolderFor(ClientFilePath(client_folder, job.name));
  // The old file stays in place until the commit.
  job.staged = ClientFilePath(client_folder, LocalName(job.name)) + ".~new";
  // A staged file of an earlier run saves the download only when this user made it: anyone who
  // may write the folder can choose content whose CRC-32 matches.
  if (job.expected_crc != 0) {
    if (const std::unique_ptr<fs::ReadOnlyFile> file = OpenOwnStagedFile(job.staged)) {
      if ((job.expected_size < 0 || static_cast<std::int64_t>(file->Size()) == job.expected_size) &&
          FileCrc32(*file) == job.expected_crc) {
        return true;
      }
    }
  }
  if (TUpdaterTransaction* transaction = TUpdaterTransaction::Instance())
    transaction->AddWrittenFile(job.staged);
  return false;
}

// Checks a staged file against the publisher's manifest on the user-interface thread, before it
// joins the transaction: one received is told by its size and the digest taken while it was
// written, one kept from an earlier run is read once.
void CheckStaged(ReleaseVerification* verification, const DownloadJob& job, bool kept,
                 std::int64_t received, Sha256Hasher* hasher) {
  if (!verification || !verification->Active()) return;
  std::uint64_t size = static_cast<std::uint64_t>(received);
  Sha256Digest digest{};
  if (kept) {
    const fs::ReadOnlyFile file(job.staged);  // closed before a refusal deletes it
    size = file.Size();
    digest = FileSha256(file);
  } else {
    digest = hasher ? hasher->Finish() : Sha256Digest{};
  }
  verification->CheckStagedFile(job.name, job.staged, size, digest);
}

// Runs pending events of the user interface between short waits.
constexpr auto kPumpInterval = std::chrono::milliseconds(50);

// Receives files on worker threads, as many at once as it has workers, for the user-interface
// thread, which queues them in list order and takes their outcomes in the same order. A worker
// runs Download with the exchange alone, which must be safe on any thread; the user-interface
// thread waits by pumping its events. Ending stops every download and waits for the workers,
// each request within its own time limit.
class ParallelFetch {
 public:
  enum class State { kPending, kQueued, kRunning, kDone };
  struct Slot {
    int index = 0;
    DownloadJob job;
    // Guarded by the fetch's lock from queueing on.
    State state = State::kPending;
    std::exception_ptr failure;
    DownloadNotes notes;
    std::atomic<std::int64_t> received{0};
    std::atomic<bool> stop{false};
    bool written = false;  // this run has handed the file to a worker (user-interface thread)
    fs::OutputFile file;   // the staged file, created before the slot is queued
    bool hash = false;     // the publisher's manifest wants the file's digest
    std::optional<Sha256Hasher> hasher;  // made with hash; the worker's until the slot is done
  };

  ParallelFetch(std::vector<DownloadJob> jobs, int workers, PartExchange exchange)
      : exchange_(std::move(exchange)), first_failure_(static_cast<int>(jobs.size())) {
    for (DownloadJob& job : jobs) {
      slots_.push_back(std::make_unique<Slot>());
      slots_.back()->index = static_cast<int>(slots_.size()) - 1;
      slots_.back()->job = std::move(job);
    }
    workers_ = workers;
    try {
      for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    } catch (...) {
      End();
      throw;
    }
  }
  ~ParallelFetch() { End(); }
  ParallelFetch(const ParallelFetch&) = delete;
  ParallelFetch& operator=(const ParallelFetch&) = delete;

  int Count() const { return static_cast<int>(slots_.size()); }
  Slot& At(int index) { return *slots_[static_cast<std::size_t>(index)]; }

  // Hands a pending slot to the workers, or marks it done when there is nothing to fetch or its
  // preparation failed (failure), which then counts as its download's.
  void Queue(Slot& slot, bool nothing_to_fetch, std::exception_ptr failure = nullptr) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (nothing_to_fetch || failure) {
        slot.state = State::kDone;
        slot.failure = failure;
        if (failure && slot.index < first_failure_) first_failure_ = slot.index;
        return;
      }
      slot.state = State::kQueued;
      queue_.push_back(&slot);
    }
    work_.notify_one();
  }
  // Whether a worker would take a slot queued now without waiting for another.
  bool HasRoom() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(queue_.size()) + running_ < workers_;
  }
  // The index of the first slot in list order that has failed, or Count() while none has.
  int FirstFailure() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return first_failure_;
  }
  // Takes the queued slots after index back (pending again) and stops their downloads; those up
  // to it run on.
  void StopAfter(int index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(queue_, [index](Slot* slot) {
      if (slot->index <= index) return false;
      slot->state = State::kPending;
      slot->file.Close();
      return true;
    });
    for (std::size_t i = static_cast<std::size_t>(index + 1); i < slots_.size(); ++i) {
      slots_[i]->stop.store(true);
    }
  }
  bool Done(const Slot& slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return slot.state == State::kDone;
  }
  // A slot not received yet (failed, stopped or never queued) is pending again, with nothing
  // asking it to stop. Only while no worker runs.
  void Reset(Slot& slot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (slot.state == State::kDone && !slot.failure) return;
    slot.state = State::kPending;
    slot.failure = nullptr;
    slot.notes = {};
    slot.received.store(0);
    slot.stop.store(false);
    if (slot.hash) slot.hasher.emplace();
    first_failure_ = Count();
  }
  // Waits until done() holds (asked under the lock), running while_waiting between short waits.
  template <class Done, class WhileWaiting>
  void WaitUntil(Done done, WhileWaiting while_waiting) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (progress_.wait_for(lock, kPumpInterval, done)) return;
      }
      CurrentUserInterface().ProcessMessages();
      while_waiting();
    }
  }
  // Stops everything and waits until no worker runs a download.
  void StopAndWait() {
    StopAfter(-1);
    WaitUntil([this] { return running_ == 0; }, [] {});
  }

 private:
  void Work() {
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        if (ending_) return;
        slot = queue_.front();
        queue_.pop_front();
        slot->state = State::kRunning;
        ++running_;
      }
      DownloadNotes notes;
      std::exception_ptr failure;
      try {
        Download(slot->job, slot->file, exchange_, notes, slot->received, slot->stop, {},
                 slot->hasher ? &*slot->hasher : nullptr);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        slot->notes = std::move(notes);
        slot->failure = failure;
        slot->state = State::kDone;
        --running_;
        if (failure && slot->index < first_failure_) first_failure_ = slot->index;
      }
      progress_.notify_all();
    }
  }

  void End() {
    StopAfter(-1);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  PartExchange exchange_;
  std::vector<std::unique_ptr<Slot>> slots_;
  int workers_ = 0;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable progress_;
  std::deque<Slot*> queue_;
  int running_ = 0;
  int first_failure_;
  bool ending_ = false;
  std::vector<std::thread> threads_;  // last: they start once the rest is ready
};

// The exchange of the workers: the task sent with the update's limits from the worker's thread,
// its warnings and hints and the lines of failed tries kept for the user-interface thread.
PartExchange ConcurrentExchange(const RequestLimits& limits, bool server_compression) {
  return [limits, server_compression](const std::string& task, DownloadNotes& notes) {
    ConcurrentTaskReply reply;
    const auto keep_notes = [&] {
      for (std::string& line : reply.try_notes) notes.log_lines.push_back(std::move(line));
      reply.try_notes.clear();
    };
    try {
      ExecuteTaskConcurrently(task, limits, server_compression, reply);
    } catch (...) {
      keep_notes();
      throw;
    }
    keep_notes();
    if (!reply.warnings.empty() || !reply.hints.empty()) {
      notes.messages.emplace_back(std::move(reply.warnings), std::move(reply.hints));
    }
    return reply.document;
  };
}

// Fetches one file on the user-interface thread, as the only request in flight: the boot-log
// line, the reuse of a staged file, the download through the task protocol (with its reconnect
// question and messages), the check against the publisher's manifest, and the change of the
// transaction. on_part is told the bytes received after each part.
void FetchFileInline(const std::string& name, const std::string& client_folder,
                     std::uint32_t expected_crc, std::int64_t expected_size,
                     const std::function<void(std::int64_t)>& on_part,
                     ReleaseVerification* verification) {
  WriteBootLog("Копируется файл: " + JoinPath(client_folder, name));
  DownloadJob job{name, {}, expected_crc, expected_size};
  Sha256Hasher hasher;
  std::atomic<std::int64_t> received{0};
  const bool kept = PrepareCopy(client_folder, job);
  if (!kept) {
    const RequestLimitScope limits(UpdateRequestLimits(kMaxPartReply));
    DownloadNotes notes;
    const std::atomic<bool> stop{false};
    const PartExchange exchange = [](const std::string& task, DownloadNotes&) {
      return ExecuteTaskDocument(task);
    };
    fs::OutputFile file;
    try {
      CreateStagedFile(job.staged, file);
      const bool hash = verification && verification->Active();
      Download(
          job, file, exchange, notes, received, stop,
          [&] {
            CurrentUserInterface().ProcessMessages();
            RaiseIfUpdateCancelled();
            if (on_part) on_part(received.load());
          },
          hash ? &hasher : nullptr);
    } catch (const StagingDiskFull& failure) {
      DeliverNotes(notes);
      RaiseStagingFailure(failure);
    } catch (...) {
      DeliverNotes(notes);
      throw;
    }
    DeliverNotes(notes);
  }
  CheckStaged(verification, job, kept, received.load(), &hasher);
  TUpdaterTransaction::GlobalAddChange(job.staged, actCopy);
}

}  // namespace

UpdatePlan ReadCompareReply(const XmlElement& root, int* entries) {
  UpdatePlan plan;
  int entry = 0;
  ForEachDescendant(root, "FILE", [&](const XmlElement& file) {
    const std::string kind = file.Attribute("action").value_or("");
    if (kind != "copy" && kind != "delete") {
      ++entry;
      return true;
    }
    UpdatePlan::PlanStep step;
    step.entry = entry++;
    step.action = kind == "copy" ? actCopy : actDelete;
    step.name = file.Attribute("NAME").value_or("");
    if (step.action == actCopy) {
      long long crc = 0;
      if (TryStrToInt64(file.Attribute("CRC").value_or(""), crc)) {
        step.crc = static_cast<std::uint32_t>(static_cast<unsigned long long>(crc));
      }
      long long size = -1;
      if (TryStrToInt64(file.Attribute("SIZE").value_or(""), size) && size >= 0) step.size = size;
    }
    plan.Add(std::move(step));
    return true;
  });
  if (entries) *entries = entry;
  return plan;
}

FilePart ReadFilePart(const XmlElement& root) {
  XmlElement file;
  if (root) {
    ForEachDescendant(root, "FILE", [&](const XmlElement& found) {
      file = found;
      return false;
    });
  }
  if (!file) throw Exception("XML format error: child node with name \"FILE\" not found");
  FilePart part;
  const std::vector<std::uint8_t> bytes = Base64ToBytes(file.Text());
  part.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!part.data.empty()) {
    long long part_size = -1;
    if (!TryStrToInt64(root.Attribute("part_size").value_or(""), part_size) ||
        part_size != static_cast<long long>(part.data.size())) {
      throw AssertionFailure("Assertion failure", "ClientUpdateUtils", 378);
    }
  }
  const std::optional<std::string> finished = root.Attribute("finished");
  part.finished = (finished ? Variant(*finished) : Variant::Null()).ToBool();
  part.time = root.Attribute("time");
  return part;
}

std::string GetFileTask(const std::string& name, std::int64_t offset) {
  return "<CLIENTUPDATE action=\"get_file\" file_name=\"" + XmlAttributeText(name) +
         "\" max_size=\"" + kMaxPartSize + "\" offset = \"" + std::to_string(offset) + "\"/>";
}

void AddFileEntries(const std::vector<std::string>& masks, const std::string& client_folder,
                    const XmlElement& container) {
  if (!fs::DirectoryExists(client_folder)) {
    RaiseLogged("Указанный путь: " + fs::DisplayPath(client_folder) + " не доступен. ");
  }
  TFilesList list;
  if (!list.BuildFileList(masks, client_folder)) return;
  for (int i = 0; i < list.Count(); ++i) {
    if (IsStagingName(list.Strings(i))) continue;
    TFileInfo& info = *list.GetData(i);
    const XmlElement entry = container.AppendChild("FILE");
    entry.SetAttribute("NAME", list.Strings(i));
    entry.SetAttribute("SIZE", std::to_string(info.Size()));
    entry.SetAttribute("TIME", DateTimeToIsoText(info.FileTime()));
    entry.SetAttribute("CRC", std::to_string(info.CRC32()));
  }
}

XmlElement CompareFiles(const std::vector<std::string>& resource_names,
                        const XmlElement& description, const std::string& client_folder) {
  const XmlElement root = ElementFromText("<CLIENTUPDATE action=\"compare_files\"/>", true);
  AddFileEntries(CollectResourceMasks(resource_names, description), client_folder,
                 root.AppendChild("FILE"));
  const XmlElement resources = root.AppendChild("RESOURCE");
  for (const std::string& name : resource_names) {
    resources.AppendChild("RESOURCE").SetAttribute("NAME", name);
  }
  const RequestLimitScope limits(UpdateRequestLimits());
  const XmlElement reply = LoadReplyDocument(ExecuteTask(root.Xml()));
  if (!reply) throw Exception("XML format error: root not found!");
  return reply;
}

void FetchFile(const std::string& name, const std::string& client_folder,
               std::uint32_t expected_crc, std::int64_t expected_size,
               ReleaseVerification* verification) {
  FetchFileInline(name, client_folder, expected_crc, expected_size, {}, verification);
}

std::string FetchManifest(const ReleaseVerification& verification) {
  const RequestLimitScope limits(UpdateRequestLimits(kMaxPartReply));
  std::string text;
  FilePart part;
  int empty_parts = 0;
  do {
    try {
      part = ReadFilePart(ExecuteTaskDocument(
          GetFileTask(kManifestReleaseName, static_cast<std::int64_t>(text.size()))));
    } catch (const ENError& error) {
      if (error.IsServerConnectionInvalid()) throw;
      verification.RefuseMissingManifest(kManifestReleaseName, GetErrorText(error));
    }
    if (part.data.size() > static_cast<std::size_t>(kMaxPartBytes)) {
      RaiseLogged("Сервер прислал часть файла больше запрошенной (" +
                  std::to_string(part.data.size()) + " байт при запрошенных " + kMaxPartSize +
                  "): " + kManifestReleaseName);
    }
    if (part.data.size() > kMaxManifestSize - text.size()) {
      RaiseLogged("Сервер прислал манифест выпуска больше " +
                  std::to_string(kMaxManifestSize >> 20) + " МБ: " + kManifestReleaseName);
    }
    empty_parts = part.data.empty() && !part.finished ? empty_parts + 1 : 0;
    if (empty_parts >= kMaxEmptyParts) {
      RaiseLogged("Сервер не передаёт файл: " + std::to_string(kMaxEmptyParts) +
                  " пустых частей подряд: " + kManifestReleaseName);
    }
    text += part.data;
    CurrentUserInterface().ProcessMessages();
    RaiseIfUpdateCancelled();
  } while (!part.finished);
  return text;
}

void ServerUpdate(const std::vector<std::string>& resource_names, const XmlElement& description,
                  const std::string& client_folder) {
  const std::string folder = NormalizePath(client_folder);
  const ClientFolderGuard guard(folder);
  // The publisher's manifest is taken before the server says what to change.
  ReleaseVerification verification(folder);
  if (verification.Active())
    verification.AcceptManifest(FetchManifest(verification), kManifestReleaseName);
  // The manifest describes the release; it is no file of the client.
  const auto passed_over = [&verification](const UpdatePlan::PlanStep& step) {
    return verification.Active() && ReleaseVerification::IsManifest(step.name);
  };
  int entries = 0;
  const UpdatePlan plan =
      ReadCompareReply(CompareFiles(resource_names, description, folder), &entries);
  // The names come from the server; one that would lead outside the client folder is refused
  // before anything is staged.
  for (const UpdatePlan::PlanStep& step : plan.steps) ClientFilePath(folder, step.name);

  // The bar moves once per entry of the reply, also for those that ask nothing.
  std::unique_ptr<TProgForm> progress;
  if (entries > 0) {
    progress = std::make_unique<TProgForm>();
    progress->SetCaption("Обновление файлов программы");
    progress->SetMax(entries);
    progress->SetStatusText("Процесс обновления..");
    progress->Show();
  }
  const auto show = [&progress](const std::string& text) {
    if (progress) progress->SetStatusText(text);
  };
  TransactionScope transaction(folder);

  // With more than one request in flight the files are received on worker threads, while this
  // thread takes each file's turn in list order for the boot log, the progress window and the
  // transaction, as if they had come one after another.
  std::vector<DownloadJob> jobs;
  for (const UpdatePlan::PlanStep& step : plan.steps) {
    if (step.action == actCopy && !passed_over(step))
      jobs.push_back({step.name, {}, step.crc, step.size});
  }
  const TNServer* server = NServer();
  const int parallel =
      server ? std::min<int>(server->ParallelRequests(), static_cast<int>(jobs.size())) : 1;
  std::optional<ParallelFetch> fetch;
  if (parallel > 1) {
    fetch.emplace(
        std::move(jobs), parallel,
        ConcurrentExchange(UpdateRequestLimits(kMaxPartReply), server->ServerCompression()));
  }
  int next_queued = 0;
  // Keeps every worker busy with the next files of the list, until a file has failed.
  const auto queue_more = [&] {
    while (next_queued < fetch->Count() && fetch->FirstFailure() == fetch->Count() &&
           fetch->HasRoom()) {
      ParallelFetch::Slot& slot = fetch->At(next_queued++);
      if (fetch->Done(slot)) continue;
      // A failure to ready the file is its own, raised in its turn.
      bool keep = false;
      std::exception_ptr failure;
      try {
        keep = PrepareCopy(folder, slot.job);
        if (!keep) {
          slot.written = true;
          slot.hash = verification.Active();
          if (slot.hash) slot.hasher.emplace();
          CreateStagedFile(slot.job.staged, slot.file);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      fetch->Queue(slot, keep, failure);
    }
  };
  // Receives the file of the slot, whose turn it is; the first failure in list order is the one
  // raised, after every download has ended.
  const auto take_turn = [&](ParallelFetch::Slot& slot) {
    WriteBootLog("Копируется файл: " + JoinPath(folder, slot.job.name));
    for (;;) {
      queue_more();
      show(CopyStatus(slot.job.name, slot.received.load(), slot.job.expected_size));
      fetch->WaitUntil(
          [&] { return slot.state == ParallelFetch::State::kDone; },
          [&] {
            // A cancellation stops every download in the rollback below.
            RaiseIfUpdateCancelled();
            if (const int failed = fetch->FirstFailure(); failed < fetch->Count()) {
              fetch->StopAfter(failed);
            } else {
              queue_more();
            }
            show(CopyStatus(slot.job.name, slot.received.load(), slot.job.expected_size));
          });
      if (!slot.failure) break;
      fetch->StopAndWait();
      DeliverNotes(slot.notes);
      try {
        std::rethrow_exception(slot.failure);
      } catch (const StagingDiskFull& failure) {
        RaiseStagingFailure(failure);
      } catch (const std::exception& error) {
        // A lost connection may be tried again from this file on, as the user decides.
        if (!AskReconnect(error)) throw;
      }
      for (int i = slot.index; i < fetch->Count(); ++i) fetch->Reset(fetch->At(i));
      next_queued = slot.index;
    }
    DeliverNotes(slot.notes);
    CheckStaged(&verification, slot.job, !slot.written, slot.received.load(),
                slot.hasher ? &*slot.hasher : nullptr);
    TUpdaterTransaction::GlobalAddChange(slot.job.staged, actCopy);
  };

  std::string status;
  int entry = 0;
  int copy = 0;
  const auto advance_to = [&](int next) {
    for (; progress && entry < next; ++entry) progress->SetStatus(status);
  };
  try {
    for (const UpdatePlan::PlanStep& step : plan.steps) {
      advance_to(step.entry);
      RaiseIfUpdateCancelled();
      if (passed_over(step)) {
        // Neither fetched nor removed.
      } else if (step.action == actDelete) {
        verification.CheckRemoval(step.name);
        // Set aside by the commit.
        TUpdaterTransaction::Instance()->AddRemoval(ClientFilePath(folder, step.name));
        status = "Удаляется файл: " + step.name;
      } else {
        // The window names the file being fetched.
        if (fetch) {
          take_turn(fetch->At(copy++));
        } else {
          show(CopyStatus(step.name, 0, step.size));
          FetchFileInline(
              step.name, folder, step.crc, step.size,
              [&](std::int64_t received) { show(CopyStatus(step.name, received, step.size)); },
              &verification);
        }
        status = "Копируется файл: " + step.name;
      }
      advance_to(step.entry + 1);
    }
    advance_to(entries);
    // The last chance to cancel: the commit that follows runs to its end.
    CurrentUserInterface().ProcessMessages();
    RaiseIfUpdateCancelled();
  } catch (...) {
    // No download runs on while the transaction rolls back, and the files after the failing one,
    // which one request after another would not have asked for, go again.
    if (fetch) {
      fetch->StopAndWait();
      for (int i = copy; i < fetch->Count(); ++i) {
        const ParallelFetch::Slot& slot = fetch->At(i);
        if (slot.written && fs::FileExists(slot.job.staged)) fs::DeleteFile(slot.job.staged);
      }
    }
    throw;
  }
  fetch.reset();
  // A server that leaves a listed file out of its reply cannot keep it from the check.
  verification.CheckCoverage(CollectResourceMasks(resource_names, description));
  transaction.Commit();
  verification.Committed();
}

}  // namespace sarnol
