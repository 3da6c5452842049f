// A loopback HTTP server of the tests that speaks the task protocol of the HTTP transport: each
// POST names its call in the field (or header) "method" and carries the task or the job number;
// a handler of the test answers each call. It records the calls in order. TaskSessionTest
// initialises the process-wide session over HTTP against such a server, with a scripted front end
// and the data packets in a folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/compression.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/user_folders.h"
#include "tests/kernel/support/scripted_session.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {

// One call as the server received it.
struct TaskCall {
  std::string method;  // job_process, job_start, job_get_status, job_fetch, job_cancel, ...
  std::string task;    // the task text of job_process and job_start
  std::int32_t job_id = 0;

  // The task's element (absent for calls without a task).
  XmlElement Task() const { return task.empty() ? XmlElement() : ElementFromText(task, true); }
  // The tag of the task and its action, or the method with the job number: "TAG action" or
  // "job_get_status 7".
  std::string Brief() const {
    if (const XmlElement element = Task()) {
      return element.Name() + " " + element.Attribute("action").value_or("");
    }
    return method + " " + std::to_string(job_id);
  }
};

// The answer to a call: the body with status 200, or another status.
struct TaskReply {
  std::string body;
  int status = 200;
};

class TaskServer {
 public:
  using Handler = std::function<TaskReply(const TaskCall& call)>;

  explicit TaskServer(Handler handler = nullptr) : handler_(std::move(handler)) {
    server_.set_tcp_nodelay(true);
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Serve(request, response);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the task server cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TaskServer() {
    server_.stop();
    thread_.join();
  }
  TaskServer(const TaskServer&) = delete;
  TaskServer& operator=(const TaskServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The handler runs on the server's thread while the client waits for its reply.
  void SetHandler(Handler handler) {
    const std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<TaskCall> Calls() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Brief() of every call, in order.
  std::vector<std::string> Briefs() const {
    std::vector<std::string> briefs;
    for (const TaskCall& call : Calls()) briefs.push_back(call.Brief());
    return briefs;
  }
  void ClearCalls() {
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  // The value of a form field, percent-decoded; empty when absent.
  static std::string FormField(const std::string& body, const std::string& name) {
    std::size_t start = 0;
    while (start <= body.size()) {
      std::size_t end = body.find('&', start);
      if (end == std::string::npos) end = body.size();
      const std::string pair = body.substr(start, end - start);
      const std::size_t equals = pair.find('=');
      if (equals != std::string::npos && pair.substr(0, equals) == name) {
        return PercentDecoded(pair.substr(equals + 1));
      }
      start = end + 1;
    }
    return {};
  }

 private:
  static std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  void Serve(const httplib::Request& request, httplib::Response& response) {
    TaskCall call;
    if (request.has_header("method")) {
      // A data request: the task is the body, in the compressed container when it is long.
      call.method = request.get_header_value("method");
      const std::vector<std::uint8_t> body = ReadResponseData(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()));
      call.task.assign(body.begin(), body.end());
    } else {
      call.method = FormField(request.body, "method");
      call.task = FormField(request.body, "task");
      const std::string job_id = FormField(request.body, "job_id");
      if (!job_id.empty()) call.job_id = std::stoi(job_id);
    }
    Handler handler;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      handler = handler_;
    }
    TaskReply reply;
    if (handler) {
      reply = handler(call);
    } else {
      reply.status = 500;
    }
    response.status = reply.status;
    response.set_content(reply.body, "text/plain; charset=utf-8");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<TaskCall> calls_;
};

// Standard base64 with padding, for the packets the tests' servers send.
inline std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The process-wide session over HTTP against a TaskServer (requests as form fields), a scripted
// front end, and the data packets' folder (<application data>\<AppName>\temp) of the test's own.
// On POSIX the application data lie in a temporary folder (XDG_DATA_HOME). The application-data
// folder of Windows cannot be moved for one process, and the tests of a run share it: there the
// test's AppName is one of its own, and its folder goes at the end.
class TaskSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessNames();
#ifdef _WIN32
    AppName += " " + home_.path().filename().string();  // the temporary folder's random name
    app_folder_ = fs::NativePath(platform::AppDataFolder() + "\\" + AppName);
#else
    app_folder_ = home_ / "data" / AppName;
#endif
    SetUserInterface(&ui_);
    const IniFile ini = IniFile::FromText(
        "[SERVER]\nServerMode=HTTP\nClientCompression=FALSE\n[HTTP]\nURL=" + server_.Url() + "\n");
    NServer()->Init(&ini);
  }
  void TearDown() override {
    NServer()->Done();
    SetUserInterface(nullptr);
    ResetProcessNames();
#ifdef _WIN32
    std::error_code ec;
    std::filesystem::remove_all(app_folder_, ec);
#endif
    EXPECT_EQ(LiveHandlerCount(), 0u);
  }

  // The folder of received data packets.
  std::filesystem::path PacketFolder() const {
    return app_folder_ / "temp";
  }
  // The names of the files in it.
  std::vector<std::string> PacketFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(PacketFolder(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir home_;
  ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").string()};
  std::filesystem::path app_folder_;
  ScriptedUserInterface ui_;
  TaskServer server_;
};

}  // namespace sarnol::testing
