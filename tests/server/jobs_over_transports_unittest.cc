// Server jobs through the process-wide session over both transports against the built appserver
// (a process of its own, so that the only ORB of this process is the client's COM library's):
// the demonstration report run to its end by the job manager with its data packets (one inside
// the reply, one fetched by parts) byte for byte as the server made them; a job cancelled; a job
// lost with its server; the demonstration provider's metadata and rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/exec_xml_result.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/job_manager.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/runtime/windows_path.h"
#include "server/demo/demo_data.h"
#include "server/demo/demo_tasks.h"
#include "tests/support/app_server_process.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kLibrary = std::string(CU_BINARY_DIR) + "/servintf.dll";

// What one finished job left: its result text, its packets by name, or its error.
struct Outcome {
  bool finished = false;
  std::string text;
  std::map<std::string, std::string> packets;
  std::string error;
};

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class JobsOverTransportsTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    ClearComRegistry();
    RegisterComLibrary(kLibrary);
  }

  void SetUp() override {
    ASSERT_TRUE(server_.Started()) << "appserver did not start";
    ResetProcessNames();
    PrepareBootLogFolder();
    const std::string ini = dir_.str() + "/Qel2Clnt.ini";
    std::ofstream file(ini, std::ios::binary);
    if (std::string(GetParam()) == "HTTP") {
      file << "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=" << server_.Url() << "\r\n";
    } else {
      file << "[CORBA]\r\nServer=127.0.0.1:" << server_.CorbaPort() << "\r\n";
    }
    file.close();
    IniFileName = ini;
    ResetClientIniParams();
    NServer()->Init(nullptr);
    NServer()->OpenNoBody();
    CreateJobManager(nullptr, [this] { return now_; });
  }
  void TearDown() override {
    DestroyJobManager();
    NServer()->Done();
    ResetClientIniParams();
    BootLogFolder.clear();
    ResetProcessNames();
  }

  // Starts the task as a job whose result (text and packets) or error lands in the outcome.
  void Start(const std::string& task_text, Outcome& outcome) {
    const XmlElement task = ElementFromText(task_text, true);
    RunJobEx(task, nullptr, false, false,
             [&outcome](IExecXMLResult& result, std::unique_ptr<ENError>& ex) {
               outcome.finished = true;
               if (ex) {
                 outcome.error = ex->Msg();
                 ex.reset();
                 return;
               }
               outcome.text = result.getResultText();
               for (const char* ident : {"report.txt", "data.bin"}) {
                 outcome.packets[ident] = FileBytes(fs::NativePath(result.getFileName(ident)));
               }
             });
  }

  // Ticks the job manager, its clock a poll interval ahead each time, until the outcome is in.
  void TickUntilFinished(const Outcome& outcome) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!outcome.finished && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      now_ += 30000;
      JobManager()->Tick();
    }
  }

  TempDir dir_;
  ScopedEnv data_{"XDG_DATA_HOME", dir_.str() + "/data"};
  // Short demonstration steps: the report takes about a second.
  AppServerProcess server_{dir_.str(), [](const std::string& release) {
                             std::ofstream(release + "/../appserver.ini", std::ios::app)
                                 << "[JOBS]\nDemoStepMilliseconds=100\n";
                           }};
  std::int64_t now_ = 0;
};

TEST_P(JobsOverTransportsTest, ReportRunsToItsEndWithItsPackets) {
  Outcome outcome;
  Start("<DEMO action=\"report\" size=\"300000\" timeout=\"600\" zip_result=\"1\"/>", outcome);
  TickUntilFinished(outcome);
  ASSERT_TRUE(outcome.finished);
  ASSERT_EQ(outcome.error, "");
  EXPECT_THAT(outcome.text, HasSubstr("<REPORT"));
  const auto expected = DemoReportFiles(300000);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(outcome.packets["report.txt"], expected[0].second);
  // data.bin travels by parts: nineteen of them.
  EXPECT_TRUE(outcome.packets["data.bin"] == expected[1].second)
      << outcome.packets["data.bin"].size();
  EXPECT_EQ(JobManager()->JobCount(), 0u);
  // The transfer was dropped and the job fetched: the server forgot both.
  EXPECT_THAT(server_.RequestLog(), HasSubstr("DEMO report ended: ok"));
}

TEST_P(JobsOverTransportsTest, CancelledJobAndALostOne) {
  TNServer& server = *NServer();
  const std::int32_t job = server.StartJob("<DEMO action=\"report\" size=\"1000\"/>");
  ASSERT_GT(job, 0);
  EXPECT_TRUE(server.CancelJob(job));
  TNServerJobStatus status;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    server.GetJobStatus(job, status);
    std::this_thread::sleep_for(20ms);
  } while (status.globalCompletionStatus < status.globalWorkAmount &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(server.CancelJob(job));
  std::string result;
  server.FetchJob(job, result);
  EXPECT_TRUE(result.starts_with("error: ")) << result;

  // A job whose server dies after its first poll is finished by the job manager with the lost
  // connection at the next.
  Outcome lost;
  Start("<DEMO action=\"report\" size=\"1000\" timeout=\"600\"/>", lost);
  now_ += 2000;
  JobManager()->Tick();
  server_.Kill();
  now_ += 4000;
  JobManager()->Tick();
  ASSERT_TRUE(lost.finished);
  EXPECT_EQ(lost.error,
            "Результат выполнения задания неизвестен, по причине потери соединения с сервером.");
}

TEST_P(JobsOverTransportsTest, MetadataAndRowsOfTheDemonstrationProvider) {
  TNServerMetadata metadata;
  NServer()->GetMetadata(kDemoProvider, metadata);
  ASSERT_EQ(metadata.Fields.size(), 4u);
  EXPECT_EQ(metadata.Fields[1].Name, "NAME");
  EXPECT_EQ(metadata.Fields[1].DataType, dtString);
  EXPECT_EQ(metadata.Fields[1].Length, 100);
  EXPECT_EQ(metadata.Fields[3].DataType, dtCurrency);
  ASSERT_EQ(metadata.Params.size(), 1u);
  EXPECT_EQ(metadata.Params[0].Name, "NAME_PREFIX");

  Variant header, deleted;
  bool finished = false;
  CurrencyValue version = 0;
  std::int32_t record_count = 0;
  const Variant data =
      NServer()->Fetch(kDemoProvider, Variant(std::vector<Variant>{"NAME_PREFIX"}),
                       Variant(std::vector<Variant>{"ООО"}), Variant(), Variant(), Variant(), 0,
                       Variant(), header, finished, version, record_count, deleted);
  EXPECT_TRUE(finished);
  EXPECT_EQ(record_count, 20);
  ASSERT_EQ(data.Items().size(), 4u);
  EXPECT_EQ(data.Items()[1].Items()[0].ToString(), "ООО \"Север; Юг\\Запад\" №10");
}

INSTANTIATE_TEST_SUITE_P(Transports, JobsOverTransportsTest, ::testing::Values("HTTP", "CORBA"),
                         [](const auto& test) { return std::string(test.param); });

}  // namespace
}  // namespace sarnol::testing
