// A scripted transport and a scripted front end for tests of the server session: the transport
// records every call and answers tasks from a queue of replies and failures; the front end
// records every message and question and answers questions from a queue. SessionTest installs
// both around the process-wide session, with the boot log in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/session/error_handlers.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/runtime/hresult.h"
#include "tests/support/boot_log_folder.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {

class ScriptedTransport : public ComObject<IServIntf> {
 public:
  // The answer to one ProcessJob: a reply, or a failure raised by the function.
  struct Answer {
    std::string reply;
    std::function<void()> raise;
  };

  void Reply(std::string reply) { answers.push_back({std::move(reply), nullptr}); }
  void Fail(std::function<void()> raise) { answers.push_back({{}, std::move(raise)}); }
  // A lost connection, as the transports report it.
  void FailConnectionLost() {
    Fail([] { throw OleSysError("Connection lost", E_ABORT); });
  }

  std::string GetConnectionMode() override { return mode; }
  void Connect(const std::string& user_name, bool cert_login) override {
    calls.push_back("Connect " + user_name + (cert_login ? " cert" : ""));
  }
  void Disconnect() override {
    calls.push_back("Disconnect");
    if (fail_disconnect) throw Exception("Disconnect failed");
  }
  void SetSessionID(std::int64_t session_id) override {
    calls.push_back("SetSessionID " + std::to_string(session_id));
  }
  void PrepareClose() override { calls.push_back("PrepareClose"); }
  void ProcessJob(const std::string& task, bool compress, std::string& reply) override {
    calls.push_back(std::string(compress ? "ProcessJob+ " : "ProcessJob ") + task);
    task_limits.push_back(limits);
    if (answers.empty()) throw Exception("No reply scripted");
    Answer answer = std::move(answers.front());
    answers.pop_front();
    if (answer.raise) answer.raise();
    reply = answer.reply;
  }
  std::int32_t StartJob(const std::string& task) override {
    calls.push_back("StartJob " + task);
    return 7;
  }
  std::int16_t CancelJob(std::int32_t job_id) override {
    calls.push_back("CancelJob " + std::to_string(job_id));
    return cancel_answer;
  }
  void GetJobStatus(std::int32_t job_id, Variant& status) override {
    calls.push_back("GetJobStatus " + std::to_string(job_id));
    status = job_status;
  }
  void FetchJob(std::int32_t job_id, std::string& result) override {
    calls.push_back("FetchJob " + std::to_string(job_id));
    result = "<R/>";
  }
  void GetMetadata(const std::string& provider_name, Variant& data) override {
    calls.push_back("GetMetadata " + provider_name);
    data = metadata;
  }

  void SetRequestLimits(const RequestLimits& value) override { limits = value; }

  // The tasks sent, in order.
  std::vector<std::string> Tasks() const {
    std::vector<std::string> tasks;
    for (const std::string& call : calls) {
      if (call.starts_with("ProcessJob")) tasks.push_back(call.substr(call.find(' ') + 1));
    }
    return tasks;
  }

  std::string mode = "CORBA";
  std::vector<std::string> calls;
  // The limits set last, and those in force for each task sent.
  RequestLimits limits;
  std::vector<RequestLimits> task_limits;
  std::deque<Answer> answers;
  bool fail_disconnect = false;
  std::int16_t cancel_answer = 0;
  Variant job_status;
  Variant metadata;
};

class ScriptedUserInterface : public UserInterface {
 public:
  int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override {
    if (on_message) on_message();
    shown.push_back("MessageBox " + std::to_string(flags) + " [" + caption + "] " + text);
    return Answer(flags & MB_TYPEMASK ? -1 : IDOK);
  }
  int MessageDialog(TMsgDlgType type, const std::string& message, const std::string& details,
                    TMsgDlgButtons buttons) override {
    if (on_message) on_message();
    shown.push_back("Dialog " + std::to_string(type) + " " + std::to_string(buttons) + " " +
                    message + (details.empty() ? "" : " | " + details));
    return Answer(buttons == MsgDlgButtons({mbOK}) ? mrOk : -1);
  }
  void ProcessMessages() override {}
  ProgressView* OpenProgress(const std::string&) override {
    ADD_FAILURE() << "no progress window expected";
    return nullptr;
  }

  std::vector<std::string> shown;
  // Answers to questions (not to messages with a single button), in order.
  std::deque<int> answers;
  // Runs inside the next question, before it is answered (a nested event of the modal loop).
  std::function<void()> during_question;
  // Runs inside every message and question as it opens (events of their modal loops).
  std::function<void()> on_message;

 private:
  int Answer(int fixed) {
    if (fixed >= 0) return fixed;
    if (std::function<void()> nested = std::exchange(during_question, nullptr)) nested();
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected question: " << shown.back();
      return IDCANCEL;
    }
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// The reconnect question as the session asks it.
inline const std::string kReconnectQuestion =
    "MessageBox " + std::to_string(MB_ICONERROR | MB_YESNO | MB_TASKMODAL) +
    " [Обновление клиентской части] Нет соединения с сервером приложений.\r\r"
    "Попробовать восстановить?";

// The process-wide session on a scripted transport (initialised from an empty parameter object:
// all flags on), a scripted front end and the boot log in a temporary folder.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessNames();
    PrepareTestBootLogFolder(home_ / "data");
    SetUserInterface(&ui_);
    transport_ = MakeComObject<ScriptedTransport>();
    RegisterTransport("CORBA", [this](const IniFile*) { return ComPtr<IServIntf>(transport_); });
    const IniFile empty;
    NServer()->Init(&empty);
  }
  void TearDown() override {
    transport_->answers.clear();
    NServer()->Done();
    RegisterDefaultTransports();
    DestroyErrorHandlers();
    SetUserInterface(nullptr);
    BootLogFolder.clear();
    ResetProcessNames();
    EXPECT_EQ(LiveHandlerCount(), 0u);
  }

  // Opens the anonymous session with session number 42.
  void OpenAnonymous() {
    transport_->Reply("<SESSIONPROVIDER/>");
    transport_->Reply("<SESSIONPROVIDER SESSION_ID=\"42\"/>");
    NServer()->OpenNoBody();
    transport_->calls.clear();
  }

  std::string BootLog() const {
    std::ifstream in(home_ / "data" / "ClientUpdater" / "ClientLog" / "QelBoot.log",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir home_;
  ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").string()};
  ScriptedUserInterface ui_;
  ComPtr<ScriptedTransport> transport_;
};

}  // namespace sarnol::testing
