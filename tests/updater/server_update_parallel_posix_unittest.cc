// The server update with several requests in flight: the same files, boot log and progress as one
// request after another, requests really overlapping, the first failure in list order raised after
// the others have stopped, a full disk, and a lost connection tried again as the user decides.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/hresult.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "client/updater/6_update/server_update.h"
#include "tests/support/expect_error.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol {
namespace {

using testing::Raised;
using testing::ScratchFolder;

constexpr std::int64_t kOld = 1600000000111000000;
constexpr char kDescription[] =
    "<RESOURCELIST><RESOURCE><RESOURCE NAME='CLIENT' REQUIRED='1'><ITEM><ITEM PATH='*.dll'/>"
    "<ITEM PATH='Reports\\*.fr3'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>";
constexpr std::size_t kPart = 100000;
// The longest a request waits for others to be in flight with it.
constexpr auto kGatherBound = std::chrono::seconds(20);

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string CrcText(std::string_view bytes) {
  return std::to_string(Crc32Update(0, bytes.data(), bytes.size()));
}

// A file of the release: its content, distinct for each name and size.
std::string Content(const std::string& name, std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    content[i] = static_cast<char>((i * 31 + name.size() * 7 + i / 977) % 251);
  }
  return content;
}

// A release answered by content, from any thread at once: compare_files gets the plan, get_file
// the part at its offset. It records every get_file as "name@offset" in arrival order, with the
// thread and the limits it came with, and how many were in flight at most. A get_file waits (at
// most kGatherBound) until `gather` have been in flight at once; `answer`, when set, may give a
// reply of its own or raise in place of the part.
class ReleaseTransport : public ComObject<IServIntf> {
 public:
  struct SentTask {
    std::string request;
    std::thread::id thread;
    RequestLimits limits;
  };

  std::string GetConnectionMode() override { return "CORBA"; }
  void Connect(const std::string&, bool) override {}
  void Disconnect() override {}
  void SetSessionID(std::int64_t) override {}
  void PrepareClose() override {}
  void ProcessJob(const std::string& task, bool, std::string& reply) override {
    const XmlElement element = ElementFromText(task, true);
    const std::string action = element.Attribute("action").value_or("");
    if (action != "get_file") {
      reply = action == "compare_files" ? compare_reply : "<SESSIONPROVIDER SESSION_ID=\"42\"/>";
      return;
    }
    const std::string name = element.Attribute("file_name").value_or("");
    const std::int64_t offset = std::stoll(element.Attribute("offset").value_or("-1"));
    {
      std::unique_lock<std::mutex> lock(mutex_);
      sent_.push_back(
          {name + "@" + std::to_string(offset), std::this_thread::get_id(), limits_.Get()});
      peak_ = std::max(peak_, ++in_flight_);
      gathered_.notify_all();
      gathered_.wait_for(lock, kGatherBound, [this] { return peak_ >= gather; });
    }
    struct Leave {
      ReleaseTransport* self;
      ~Leave() {
        const std::lock_guard<std::mutex> lock(self->mutex_);
        --self->in_flight_;
      }
    } leave{this};
    if (answer) {
      if (std::optional<std::string> own = answer(name, offset)) {
        reply = *own;
        return;
      }
    }
    const std::string& content = files.at(name);
    const std::string part = content.substr(static_cast<std::size_t>(offset), kPart);
    const bool finished = static_cast<std::size_t>(offset) + part.size() >= content.size();
    reply = "<CLIENTUPDATE part_size=\"" + std::to_string(part.size()) + "\" finished=\"" +
            (finished ? "1" : "0") + "\" time=\"2024-03-01T10:20:31.500\"><FILE>" + Base64(part) +
            "</FILE></CLIENTUPDATE>";
  }
  std::int32_t StartJob(const std::string&) override { return 0; }
  std::int16_t CancelJob(std::int32_t) override { return 0; }
  void GetJobStatus(std::int32_t, Variant&) override {}
  void FetchJob(std::int32_t, std::string&) override {}
  void GetMetadata(const std::string&, Variant&) override {}
  void SetRequestLimits(const RequestLimits& limits) override { limits_.Set(limits); }

  std::vector<SentTask> Sent() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> Requests() {
    std::vector<std::string> requests;
    for (const SentTask& sent : Sent()) requests.push_back(sent.request);
    return requests;
  }
  int Peak() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  void Clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
    peak_ = 0;
  }

  std::string compare_reply;
  std::map<std::string, std::string> files;
  int gather = 0;
  std::function<std::optional<std::string>(const std::string& name, std::int64_t offset)> answer;

 private:
  std::mutex mutex_;
  std::condition_variable gathered_;
  std::vector<SentTask> sent_;
  int in_flight_ = 0;
  int peak_ = 0;
  PerThreadRequestLimits limits_;
};

// Answers the reconnect question with Yes and counts it.
class ReconnectingUserInterface : public testing::RecordingUserInterface {
 public:
  int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override {
    RecordingUserInterface::MessageBox(text, caption, flags);
    return (flags & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
  }
};

// The release of these tests: files of one part, of several, an empty one, the server's copy of
// the library in use, a removal and an entry that asks nothing, in that order.
struct Release {
  std::vector<std::pair<std::string, std::size_t>> copies = {
      {"\\a.dll", 5},          {"\\b.dll", 250000},          {"\\c.dll", 0},
      {"\\d.dll", 100000},     {"\\Reports\\e.fr3", 180001}, {"\\f.dll", 42},
      {"\\g.dll", 300000},     {"\\servintf.dll", 777},      {"\\h.dll", 99999},
      {"\\Reports\\i.fr3", 3}, {"\\Новая\\j.dll", 1234}};
};

class ParallelServerUpdateTest : public testing::UpdaterTest {
 protected:
  ParallelServerUpdateTest() {
    SetAsideFileWait([](int) {});
    transport_ = MakeComObject<ReleaseTransport>();
    RegisterTransport("CORBA", [this](const IniFile*) { return ComPtr<IServIntf>(transport_); });
    std::string plan = "<CLIENTUPDATE>";
    for (const auto& [name, size] : Release().copies) {
      transport_->files[name] = Content(name, size);
      plan += "<FILE action='copy' NAME='" + name + "' SIZE='" + std::to_string(size) + "' CRC='" +
              CrcText(transport_->files[name]) + "'/>";
      if (name == "\\c.dll") plan += "<FILE action='delete' NAME='\\gone.dll'/><FILE NAME='x'/>";
    }
    transport_->compare_reply = plan + "</CLIENTUPDATE>";
  }
  ~ParallelServerUpdateTest() override {
    fs::SetFaultHook({});
    NServer()->Done();
    RegisterDefaultTransports();
    SetAsideFileWait({});
    TUpdaterTransaction::GlobalFreeInstance();
    SetUserInterface(nullptr);
  }

  // Opens the session with ParallelRequests=n (and further lines of section SERVER).
  void Open(int n, const std::string& more = "Interactive=0\n") {
    NServer()->Done();
    const IniFile ini =
        IniFile::FromText("[SERVER]\nParallelRequests=" + std::to_string(n) + "\n" + more);
    NServer()->Init(&ini);
    NServer()->OpenNoBody();
    transport_->gather = n;
    transport_->Clear();
  }

  static void FillClient(ScratchFolder& client) {
    client.Write("servintf.dll", "library in use", kOld);
    client.Write("a.dll", "old a", kOld);
    client.Write("gone.dll", "old gone", kOld);
    client.Write("Reports/r.fr3", "old report", kOld);
  }

  void Update(const ScratchFolder& client) {
    ServerUpdate({"CLIENT"}, ElementFromText(kDescription, true), client.Win());
  }

  // The boot log's lines with the client folder written as <client>, and the log emptied.
  std::vector<std::string> TakeBootLog(const ScratchFolder& client) {
    std::vector<std::string> lines = BootLogLines();
    for (std::string& line : lines) {
      if (const std::size_t at = line.find(client.Win()); at != std::string::npos) {
        line.replace(at, client.Win().size(), "<client>");
      }
    }
    fs::DeleteFile(BootLogFolder + BootLogFileName());
    return lines;
  }

  // Every file of the folder but the staged copies.
  static std::map<std::string, ScratchFolder::FileState> Committed(const ScratchFolder& client) {
    std::map<std::string, ScratchFolder::FileState> files = client.Snapshot();
    std::erase_if(files, [](const auto& file) { return file.first.ends_with(".~new"); });
    return files;
  }

  ComPtr<ReleaseTransport> transport_;
};

TEST_F(ParallelServerUpdateTest, EightInFlightGiveWhatOneAfterAnotherGives) {
  // One request after another: the list's order, and the window names each file as it is fetched.
  ScratchFolder one;
  FillClient(one);
  Open(1);
  std::vector<std::string> labels;
  transport_->answer = [&](const std::string&, std::int64_t offset) -> std::optional<std::string> {
    if (offset == 0) labels.push_back(ui_.progresses.back()->texts.back());
    return std::nullopt;
  };
  Update(one);
  transport_->answer = nullptr;
  std::vector<std::string> in_order;
  std::vector<std::string> named;
  for (const auto& [name, size] : Release().copies) {
    for (std::size_t offset = 0; offset == 0 || offset < size; offset += kPart) {
      in_order.push_back(name + "@" + std::to_string(offset));
    }
    named.push_back("Копируется файл: " + name);
  }
  EXPECT_EQ(transport_->Requests(), in_order);
  EXPECT_EQ(labels, named);
  const std::vector<std::string> log_one = TakeBootLog(one);

  ScratchFolder eight;
  FillClient(eight);
  Open(8);
  Update(eight);
  // Eight were in flight at once, each file's parts in order, every part asked for once.
  EXPECT_EQ(transport_->Peak(), 8);
  std::vector<std::string> requests = transport_->Requests();
  for (const auto& [name, size] : Release().copies) {
    std::vector<std::string> own;
    for (const std::string& request : requests) {
      if (request.starts_with(name + "@")) own.push_back(request);
    }
    std::vector<std::string> expected;
    for (const std::string& request : in_order) {
      if (request.starts_with(name + "@")) expected.push_back(request);
    }
    EXPECT_EQ(own, expected) << name;
  }
  std::sort(requests.begin(), requests.end());
  std::sort(in_order.begin(), in_order.end());
  EXPECT_EQ(requests, in_order);
  // Sent from the workers, each with the update's limits for a part.
  const RequestLimits part_limits = transport_->Sent().front().limits;
  EXPECT_EQ(part_limits.tries, 3);
  EXPECT_EQ(part_limits.idle_timeout_sec, 120);
  EXPECT_LT(part_limits.max_reply_size, 256u * 1024);
  for (const auto& sent : transport_->Sent()) {
    EXPECT_NE(sent.thread, std::this_thread::get_id());
    EXPECT_EQ(sent.limits, part_limits);
  }

  // The same files, times, boot log and progress as one after another.
  EXPECT_EQ(Committed(eight), Committed(one));
  EXPECT_EQ(eight.Read("_SERVINTF.DLL"), transport_->files["\\servintf.dll"]);
  EXPECT_EQ(eight.Read("servintf.dll"), "library in use");
  EXPECT_FALSE(eight.Exists("gone.dll"));
  EXPECT_EQ(TakeBootLog(eight), log_one);
  ASSERT_EQ(ui_.progresses.size(), 2u);
  EXPECT_EQ(ui_.progresses[1]->texts, ui_.progresses[0]->texts);
  EXPECT_EQ(ui_.progresses[1]->position, ui_.progresses[0]->position);
  EXPECT_TRUE(ui_.progresses[1]->closed);
  EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);
}

// A server error on one file: the files after it stop, those before it end, and the first failure
// in the list's order is raised whatever the number in flight, with the old files in place.
TEST_F(ParallelServerUpdateTest, AFailureStopsTheOthersAndTheFirstInListOrderIsRaised) {
  const std::string slow = "\\g.dll";
  for (const int n : {1, 8}) {
    SCOPED_TRACE(n);
    ScratchFolder client;
    FillClient(client);
    const auto before = client.Snapshot();
    // g.dll, after the failing file, comes slowly in many parts; f.dll fails in another way.
    transport_->files[slow] = Content(slow, 60 * kPart);
    Open(n);
    transport_->gather = 0;
    transport_->answer = [&](const std::string& name,
                             std::int64_t offset) -> std::optional<std::string> {
      if (name == "\\d.dll") {
        return "error: <ERROR code='5'><MESSAGE><![CDATA[Файл занят]]></MESSAGE></ERROR>";
      }
      if (name == "\\f.dll") throw Exception("another failure");
      if (name == slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      static_cast<void>(offset);
      return std::nullopt;
    };
    EXPECT_EQ(Raised([&] { Update(client); }), "ENError: Файл занят");
    EXPECT_EQ(Committed(client), before);
    EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);
    const std::vector<std::string> requests = transport_->Requests();
    const auto asked = [&](const std::string& name) {
      return std::count_if(requests.begin(), requests.end(),
                           [&](const std::string& r) { return r.starts_with(name + "@"); });
    };
    // The files before the failing one were received whole.
    EXPECT_EQ(asked("\\b.dll"), 3);
    EXPECT_EQ(asked("\\d.dll"), 1);
    // One after another asks for nothing after it; in flight, the slow file stops half-way.
    if (n == 1) {
      EXPECT_EQ(requests.back(), "\\d.dll@0");
    } else {
      EXPECT_LT(asked(slow), 60);
    }
    // Nothing is left of the files after the failing one: no staged file, no folder made for one.
    for (const char* later : {"e.fr3.~new", "f.dll.~new", "g.dll.~new", "h.dll.~new"}) {
      EXPECT_FALSE(client.Exists(later) || client.Exists(std::string("Reports/") + later)) << later;
    }
    EXPECT_FALSE(std::filesystem::exists(client.Native() + "/Новая"));
    // The boot log names the files up to the failing one, in order, and nothing after it.
    const std::vector<std::string> log = TakeBootLog(client);
    EXPECT_EQ(log,
              (std::vector<std::string>{
                  "Копируется файл: <client>\\\\a.dll", "Копируется файл: <client>\\\\b.dll",
                  "Копируется файл: <client>\\\\c.dll", "Копируется файл: <client>\\\\d.dll"}));
  }
}

// A read that got no reply is sent again from the worker; its boot-log line comes in the file's
// turn, as one request after another writes it.
TEST_F(ParallelServerUpdateTest, AReadWithoutReplyIsSentAgainAndLoggedInItsFilesTurn) {
  std::vector<std::vector<std::string>> logs;
  for (const int n : {1, 8}) {
    SCOPED_TRACE(n);
    ScratchFolder client;
    FillClient(client);
    Open(n);
    transport_->gather = 0;
    std::atomic<int> refused{0};
    transport_->answer = [&](const std::string& name,
                             std::int64_t offset) -> std::optional<std::string> {
      if (name == "\\d.dll" && offset == 0 && refused++ == 0) {
        throw NoReplyError<OleSysError>(OleSysError("Connection refused", E_ABORT));
      }
      return std::nullopt;
    };
    Update(client);
    EXPECT_EQ(client.Read("d.dll"), transport_->files["\\d.dll"]);
    logs.push_back(TakeBootLog(client));
  }
  EXPECT_EQ(logs[1], logs[0]);
  const auto d = std::find(logs[1].begin(), logs[1].end(), "Копируется файл: <client>\\\\d.dll");
  ASSERT_NE(d, logs[1].end());
  ASSERT_NE(d + 1, logs[1].end());
  EXPECT_TRUE(d[1].starts_with("No reply to the request (try 1 of 3), sending it again: ")) << d[1];
}

// A file over a megabyte shows in the window how much of it has come.
TEST_F(ParallelServerUpdateTest, TheWindowShowsTheMegabytesOfALargeFile) {
  ScratchFolder client;
  FillClient(client);
  const std::string big = Content("\\big.dll", 1572864);
  transport_->files["\\big.dll"] = big;
  transport_->compare_reply =
      "<R><FILE action='copy' NAME='\\big.dll' SIZE='1572864' CRC='" + CrcText(big) + "'/></R>";
  Open(1);
  Update(client);
  EXPECT_EQ(client.Read("big.dll"), big);
  EXPECT_EQ(ui_.progresses.at(0)->texts,
            (std::vector<std::string>{
                "Процесс обновления..", "Копируется файл: \\big.dll (0 из 2 МБ)",
                "Копируется файл: \\big.dll (1 из 2 МБ)", "Копируется файл: \\big.dll"}));
}

// A disk that fills up while files are received at once: the downloads stop, and what the run
// staged goes.
TEST_F(ParallelServerUpdateTest, AFullDiskTakesAwayEveryStagedFileOfTheRun) {
  ScratchFolder client;
  FillClient(client);
  Open(8);
  transport_->gather = 0;
  const std::string full = client.Win("g.dll.~new");
  fs::SetFaultHook([&](const fs::FsCall& call) {
    return call.operation == fs::FsOperation::kWrite && std::string(call.path) == full ? ENOSPC : 0;
  });
  EXPECT_EQ(Raised([&] { Update(client); }),
            "ENError: Недостаточно места на диске для обновления.");
  for (const auto& [name, state] : client.Snapshot()) {
    EXPECT_FALSE(name.ends_with(".~new")) << name;
  }
  EXPECT_EQ(client.Read("a.dll"), "old a");
  EXPECT_EQ(TUpdaterTransaction::Instance(), nullptr);
}

// A lost connection in flight: the user is asked once whether to go on, and on Yes the file is
// fetched again from its start and the update ends as if nothing had happened.
TEST_F(ParallelServerUpdateTest, ALostConnectionIsTriedAgainWhenTheUserSaysSo) {
  ReconnectingUserInterface ui;
  SetUserInterface(&ui);
  ScratchFolder client;
  FillClient(client);
  Open(4, "");
  transport_->gather = 0;
  int lost = 0;
  transport_->answer = [&](const std::string& name,
                           std::int64_t offset) -> std::optional<std::string> {
    if (name == "\\b.dll" && offset == kPart && lost++ == 0) {
      throw OleSysError("Connection lost", E_ABORT);
    }
    return std::nullopt;
  };
  Update(client);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Нет соединения с сервером приложений.\r\rПопробовать восстановить?");
  for (const auto& [name, size] : Release().copies) {
    const std::string local = name == "\\servintf.dll" ? "_SERVINTF.DLL" : name.substr(1);
    std::string native = local;
    std::replace(native.begin(), native.end(), '\\', '/');
    EXPECT_EQ(client.Read(native), transport_->files[name]) << name;
  }
  const std::vector<std::string> requests = transport_->Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "\\b.dll@0"), 2);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "\\b.dll@100000"), 2);
}

}  // namespace
}  // namespace sarnol
