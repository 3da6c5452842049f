// The client's own session over HTTP against the reference server in process: the session
// initialised from a connection file in HTTP mode, the anonymous login, tasks plain and packed, and
// the logout, over both back ends.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/kernel/transports/http/http_connection.h"
#include "tests/server/app_server_fixture.h"
#include "tests/support/expect_error.h"
#include "tests/support/http_back_ends.h"

namespace sarnol::testing {
namespace {

// A compare_files task of the resource CLIENT padded with entries outside every mask to at least
// the given length, so that the session sends it packed.
std::string LongCompareTask(std::size_t length) {
  std::string task = "<CLIENTUPDATE action=\"compare_files\"><FILE>";
  for (int i = 0; task.size() < length; ++i) {
    task += "<FILE NAME=\"Прочее\\Файл " + std::to_string(i) +
            ".txt\" SIZE=\"1\" TIME=\"2024-03-01\" CRC=\"1\"/>";
  }
  return task + "</FILE><RESOURCE><RESOURCE NAME=\"CLIENT\"/></RESOURCE></CLIENTUPDATE>";
}

class HttpSessionTest : public AppServerTest, public ::testing::WithParamInterface<HttpBackEnd> {
 protected:
  void SetUp() override {
    AppServerTest::SetUp();
    ResetProcessNames();
    PrepareBootLogFolder();
    const auto ini = dir_ / "Qel2Clnt.ini";
    std::ofstream(ini, std::ios::binary) << "[SERVER]\r\nServerMode=Http\r\n[HTTP]\r\nHttpLib="
                                         << (GetParam() == HttpBackEnd::kIndy ? "INDY" : "WINHTTP")
                                         << "\r\nURL=http://127.0.0.1:" << port_ << "/\r\n";
    IniFileName = ini.string();
    ResetClientIniParams();
  }
  void TearDown() override {
    NServer()->Done();
    ResetClientIniParams();
    BootLogFolder.clear();
    ResetProcessNames();
    AppServerTest::TearDown();
  }

  std::string RequestLog() const {
    std::ifstream in(log_file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, HttpSessionTest, kBothHttpBackEnds, HttpBackEndName);

TEST_P(HttpSessionTest, AnonymousSessionTasksAndLogout) {
  TNServer& server = *NServer();
  server.Init(nullptr);
  ASSERT_EQ(server.ConnectionMode(), "HTTP");
  EXPECT_TRUE(server.ClientCompression());

  server.OpenNoBody();
  ASSERT_TRUE(server.Active());
  EXPECT_EQ(server.UserName(), "nobody");
  const std::int64_t session = server.SessionID();
  EXPECT_GT(session, 0);

  // A short task goes as it is, a long one packed; both are answered in the open session.
  const XmlElement description =
      ElementFromText(ExecuteTask("<CLIENTUPDATE action='get_resource_description' />"), true);
  EXPECT_EQ(description.Attribute("client_update_type_default"), "2");
  const std::string long_task = LongCompareTask(3 * kCompressThreshold);
  // The padding lies outside every mask: the answer is a copy of every release file.
  const XmlElement compared = ElementFromText(ExecuteTask(long_task), true);
  const std::vector<XmlElement> files = compared.ChildElements();
  EXPECT_FALSE(files.empty());
  for (const XmlElement& file : files) EXPECT_EQ(file.Attribute("action"), "copy");

  server.Close(true);
  EXPECT_FALSE(server.Active());
  // The server closed the session: its number opens nothing any more.
  EXPECT_EQ(ErrorMessage(Process("<CLIENTUPDATE action='get_resource_description' />", session)),
            "Сессия не открыта или закрыта сервером. Войдите в систему заново.");
  const std::string log = RequestLog();
  EXPECT_NE(log.find("SESSIONPROVIDER login ok"), std::string::npos) << log;
  EXPECT_NE(log.find("SESSIONPROVIDER logout ok"), std::string::npos) << log;
}

TEST_P(HttpSessionTest, StoppedServerIsALostConnection) {
  TNServer& server = *NServer();
  server.Init(nullptr);
  server.OpenNoBody();
  ASSERT_TRUE(server.Active());
  server_->Stop();
  thread_.join();
  thread_ = std::thread([] {});
  std::string reply;
  if (const auto e = ExpectError<ENError>(
          [&] { server.ProcessJob("<CLIENTUPDATE action='get_resource_description' />", reply); },
          ::testing::StartsWith("Нет соединения с сервером приложений.\r\r"))) {
    EXPECT_TRUE(e->IsServerConnectionInvalid());
  }
  // The logout fails the same way; Close(false) still leaves the session closed.
  server.Close(false);
  EXPECT_FALSE(server.Active());
}

}  // namespace
}  // namespace sarnol::testing
