// The client's own session reads what the server's job calls, metadata and data fetches answer:
// job start, status, cancel and fetch through TNServer, the job number of a task sent with its
// timeout, the demonstration provider's metadata, and its rows fetched in pages with the
// characters that the packet text escapes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "server/demo/demo_data.h"
#include "tests/server/app_server_fixture.h"
#include "tests/support/http_back_ends.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;

// Runs the client's TNServer, reached through NServer(), against the server the base fixture
// provides, so both ends of the job and data protocol are checked together. SetUp opens the client
// session every test relies on, and TearDown closes it before the server goes. Job tests start a
// job, poll it with WaitFinished and then fetch its result; data tests call GetMetadata and Fetch
// and compare with the demonstration provider's fixed rows.
class JobSessionTest : public AppServerTest {
 protected:
  // The demonstration report takes about nine such steps, so it runs for roughly half a second:
  // long enough to be cancelled, short enough to wait for.
  void Adjust(ServerSettings& settings) override { settings.jobs.demo.step = 50ms; }

  // The base goes first because the client session logs in to the server it sets up.
  void SetUp() override {
    AppServerTest::SetUp();
    OpenClientSession();
  }
  // Reverse order of SetUp, so that the server can still answer while the session closes.
  void TearDown() override {
    CloseClientSession();
    AppServerTest::TearDown();
  }

  // Reads the status at least once, then every 10 ms. After 30 s it returns the last status
  // without a failure of its own, so a job that never ends shows up in the caller's expectations.
  TNServerJobStatus WaitFinished(std::int32_t job) {
    TNServerJobStatus status;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      NServer()->GetJobStatus(job, status);
      if (status.globalCompletionStatus >= status.globalWorkAmount) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return status;
  }

  // Initialised from dir_, which the base class has already constructed, and therefore in place
  // before SetUp opens the session.
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
};

TEST_F(JobSessionTest, JobCallsThroughTheClientsSession) {
  TNServer& server = *NServer();
  const std::int32_t job = server.StartJob("<DEMO action=\"report\" size=\"100\"/>");
  EXPECT_GT(job, 0);
  const TNServerJobStatus status = WaitFinished(job);
  EXPECT_EQ(status.globalWorkAmount, 3);
  EXPECT_EQ(status.globalCompletionStatus, 3);
  EXPECT_EQ(status.globalTaskName, "Формирование файлов");
  EXPECT_EQ(status.localTaskName, "data.bin");
  // The job has ended but is not fetched yet: there is nothing left to cancel, and its result must
  // stay whole for the fetch below.
  EXPECT_FALSE(server.CancelJob(job));
  std::string result;
  server.FetchJob(job, result);
  EXPECT_EQ(ElementFromText(result, true).Name(), "REPORT");

  const std::int32_t cancelled = server.StartJob("<DEMO action=\"report\"/>");
  EXPECT_TRUE(server.CancelJob(cancelled));
  WaitFinished(cancelled);
  // A cancelled job is still fetched normally; the error arrives as the result's text and is not
  // thrown.
  server.FetchJob(cancelled, result);
  EXPECT_TRUE(result.starts_with("error: ")) << result;

  // A task with a timeout sent as any other is answered with its job's number.
  std::string reply;
  server.ProcessJob("<DEMO action=\"fail\" timeout=\"60\"/>", reply);
  ASSERT_TRUE(reply.starts_with("job started:")) << reply;
  // 12 is the length of "job started:", and the rest of the reply is the number.
  const std::int32_t failing = std::stoi(reply.substr(12));
  WaitFinished(failing);
  server.FetchJob(failing, result);
  // Skips the 7 characters of "error: ", since the reader expects the bare error document.
  EXPECT_EQ(ENError::CreateFromServerResult(result.substr(7)).Code(), 1001);
}

TEST_F(JobSessionTest, MetadataOfTheDemonstrationProvider) {
  TNServerMetadata metadata;
  NServer()->GetMetadata(kDemoProvider, metadata);
  ASSERT_EQ(metadata.Fields.size(), 4u);
  EXPECT_EQ(metadata.Fields[0].Name, "ID");
  EXPECT_EQ(metadata.Fields[0].DataType, dtLong);
  EXPECT_EQ(metadata.Fields[1].Name, "NAME");
  EXPECT_EQ(metadata.Fields[1].DataType, dtString);
  EXPECT_EQ(metadata.Fields[1].Length, 100);
  EXPECT_EQ(metadata.Fields[2].DataType, dtDateTime);
  EXPECT_EQ(metadata.Fields[3].DataType, dtCurrency);
  EXPECT_EQ(metadata.Fields[3].Scale, 2);
  ASSERT_EQ(metadata.Header.size(), 2u);
  EXPECT_EQ(metadata.Header[1].Name, "TOTAL_BALANCE");
  ASSERT_EQ(metadata.Params.size(), 1u);
  // The one parameter, which the paging test uses to narrow its rows.
  EXPECT_EQ(metadata.Params[0].Name, "NAME_PREFIX");
}

TEST_F(JobSessionTest, RowsFetchedInPagesWithEscapedCharactersReadBack) {
  TNServer& server = *NServer();
  const Variant fields(std::vector<Variant>{"ID", "NAME"});
  const Variant head(std::vector<Variant>{"ROW_COUNT", "TOTAL_BALANCE"});
  std::vector<std::pair<std::string, std::string>> rows;
  Variant index_values;
  // With 100 rows asked for per call, the 250 rows need three calls; 20 only bounds the loop in
  // case finished never comes.
  for (int page = 0; page < 20; ++page) {
    Variant header, deleted;
    bool finished = false;
    CurrencyValue version = 0;
    std::int32_t record_count = 0;
    // The first call passes empty index fields and values and starts at the beginning. Later calls
    // name ID and the last one received, and the server continues behind it.
    const Variant data =
        server.Fetch(kDemoProvider, Variant(), Variant(), fields,
                     index_values.IsEmpty() ? Variant() : Variant(std::vector<Variant>{"ID"}),
                     index_values, 100, head, header, finished, version, record_count, deleted);
    EXPECT_EQ(record_count, 250);
    EXPECT_EQ(version, 10000);  // 1 as a currency amount
    ASSERT_EQ(header.Items().size(), 2u);
    EXPECT_EQ(header.Items()[0].ToString(), "250");
    // The data is laid out by column, in the order of `fields`: item 0 holds all IDs and item 1
    // all names.
    const auto& ids = data.Items()[0].Items();
    const auto& names = data.Items()[1].Items();
    for (std::size_t i = 0; i < ids.size(); ++i)
      rows.emplace_back(ids[i].ToString(), names[i].ToString());
    if (finished) break;
    index_values = Variant(std::vector<Variant>{Variant(rows.back().first)});
  }
  ASSERT_EQ(rows.size(), 250u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"1", "Клиент 1"}));
  // Quotes, a semicolon and a backslash in one value must survive the packet text.
  EXPECT_EQ(rows[9].second, "ООО \"Север; Юг\\Запад\" №10");
  // A line break, a tag and "]]>", which would end a CDATA section if it were written as is.
  EXPECT_EQ(rows[24].second, "Филиал 25\nвторая строка <a>]]>");
  EXPECT_EQ(rows[249].first, "250");

  // A parameter narrows the rows; the header counts only them.
  Variant header, deleted;
  bool finished = false;
  CurrencyValue version = 0;
  std::int32_t record_count = 0;
  const Variant data =
      server.Fetch(kDemoProvider, Variant(std::vector<Variant>{"NAME_PREFIX"}),
                   Variant(std::vector<Variant>{"ООО"}), Variant(), Variant(), Variant(), 0,
                   Variant(), header, finished, version, record_count, deleted);
  EXPECT_TRUE(finished);
  // Of 250 clients, 25 are tenth ones and 5 of these are fiftieth ones, which leaves 20.
  EXPECT_EQ(record_count, 20);  // every tenth client, less every fiftieth (a branch)
  // No field list was passed, so all four fields of the provider come back.
  EXPECT_EQ(data.Items().size(), 4u);
}

}  // namespace
}  // namespace sarnol::testing
