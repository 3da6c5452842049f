// A demo release served in process on a free loopback port, and a plain cpp-httplib client that
// writes the client transport's requests byte for byte: form requests (method, sessionid and the
// percent-encoded task) and data requests (headers method and sessionid, the task as the body).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/compression.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/transports/http/http_request.h"
#include "server/demo/demo_release.h"
#include "server/dispatch/task_dispatcher.h"
#include "server/http/app_server.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {

inline constexpr char kFormType[] = "application/x-www-form-urlencoded;charset=utf-8";

// The reply text as the client's transport reads it: unpacked when it is a container.
inline std::string ReplyText(const std::string& body) {
  return BytesToText(body.data(), body.size());
}

// The short message of an "error: " reply; fails the test for any other reply.
inline std::string ErrorMessage(const std::string& reply) {
  if (reply.rfind("error: ", 0) != 0) {
    ADD_FAILURE() << "not an error reply: " << reply.substr(0, 200);
    return {};
  }
  return ENError::CreateFromServerResult(reply.substr(7)).Msg();
}

// The root element of a reply that must be XML.
inline XmlElement ReplyRoot(const std::string& reply) {
  EXPECT_EQ(reply.rfind("error: ", 0), std::string::npos) << reply.substr(0, 300);
  return ElementFromText(reply, true);
}

class AppServerTest : public ::testing::Test {
 protected:
  // Settings of the demo release to change before the server starts.
  virtual void Adjust(ServerSettings& /*settings*/) {}

  void SetUp() override {
    demo_ = MakeDemoRelease(dir_.str());
    log_file_ = (dir_ / "requests.log").string();
    ServerSettings settings = ServerSettings::Load(demo_.settings_file);
    settings.log_file = log_file_;
    Adjust(settings);
    server_ = std::make_unique<AppServer>(std::move(settings));
    port_ = server_->Bind();
    thread_ = std::thread([this] { server_->Run(); });
    client_ = NewClient();
  }

  void TearDown() override {
    client_.reset();
    server_->Stop();
    thread_.join();
  }

  // Opens the client's process-wide anonymous session with this server over HTTP, from a
  // connection file in the test's folder, with the boot log in the test's home.
  void OpenClientSession() {
    ResetProcessNames();
    PrepareBootLogFolder();
    const auto ini = dir_ / "Qel2Clnt.ini";
    std::ofstream(ini, std::ios::binary)
        << "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=http://127.0.0.1:" << port_ << "/\r\n";
    IniFileName = ini.string();
    ResetClientIniParams();
    NServer()->Init(nullptr);
    NServer()->OpenNoBody();
  }
  void CloseClientSession() {
    NServer()->Done();
    ResetClientIniParams();
    BootLogFolder.clear();
    ResetProcessNames();
  }

  std::unique_ptr<httplib::Client> NewClient() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_keep_alive(true);
    client->set_read_timeout(30, 0);
    return client;
  }

  // Posts a form body and returns the reply body; the status must be 200.
  std::string PostForm(const std::string& body, httplib::Client* client = nullptr) {
    const auto result = (client ? client : client_.get())->Post("/", body, kFormType);
    if (!result) {
      ADD_FAILURE() << "no reply: " << httplib::to_string(result.error());
      return {};
    }
    EXPECT_EQ(result->status, 200);
    return result->body;
  }

  // The form request of job_process with the task in the field "task".
  std::string Process(const std::string& task, std::int64_t session,
                      httplib::Client* client = nullptr) {
    return ReplyText(PostForm(
        "method=job_process&sessionid=" + std::to_string(session) + "&task=" + HttpEncode(task),
        client));
  }
  std::string Process(const std::string& task) { return Process(task, session_); }

  // The data request of job_process: the body as given (plain or a container).
  std::string PostData(const std::string& body, std::int64_t session,
                       const std::string& method = "job_process") {
    const httplib::Headers headers = {{"method", method}, {"sessionid", std::to_string(session)}};
    const auto result = client_->Post("/", headers, body, "application/octet-stream");
    if (!result) {
      ADD_FAILURE() << "no reply: " << httplib::to_string(result.error());
      return {};
    }
    EXPECT_EQ(result->status, 200);
    return ReplyText(result->body);
  }

  // Logs in as the client does (session check, then login) and returns the session number.
  std::int64_t Login(const std::string& user, const std::string& password,
                     httplib::Client* client = nullptr) {
    Process("<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"" + user + "\" CertSN=\"\"/>",
            0, client);
    const std::string reply =
        Process("<SESSIONPROVIDER action=\"login\" LOGIN=\"" + user + "\" PASSWORD=\"" +
                    PasswordDigest(password) + "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>",
                0, client);
    const XmlElement root = ReplyRoot(reply);
    return root ? std::stoll(root.Attribute("SESSION_ID").value_or("0")) : 0;
  }
  void LoginNobody() { session_ = Login("nobody", ""); }

  std::string ReleasePath(const std::string& relative) const {
    std::string path = demo_.folder + "/" + relative;
    for (char& c : path)
      if (c == '\\') c = '/';
    return path;
  }

  TempDir dir_;
  DemoRelease demo_;
  std::string log_file_;
  std::unique_ptr<AppServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
  std::int64_t session_ = 0;
};

}  // namespace sarnol::testing
