// The demonstration tasks run as real jobs: the report hands over its files as the packets that
// DemoReportFiles names, the failing task ends with its server error, the ignorable one with an
// error the client may ignore unless the task ignores it already; tasks that cannot be run are
// refused before they start.
#include "server/demo/demo_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/xml.h"
#include "tests/support/expect_error.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;

// The outcome of the task run as a job to its end.
JobOutcome RunToItsEnd(JobEngine& jobs, const std::string& text) {
  const XmlElement task = ElementFromText(text, true);
  const std::int32_t id = jobs.Start({1, "demo", ""}, text, false, MakeDemoTask(task, {0ms}));
  jobs.Wait(1, id);
  return jobs.Take(1, id);
}

TEST(DemoTasksTest, TheReportHandsOverItsFilesAndTheOthersEndWithTheirErrors) {
  JobEngine jobs({});
  const JobOutcome report =
      RunToItsEnd(jobs, "<DEMO action=\"report\" size=\"1000\" title=\"Т\"/>");
  ASSERT_FALSE(report.failed) << report.error_reply;
  const std::vector<std::pair<std::string, std::string>> files = DemoReportFiles(1000);
  ASSERT_EQ(report.packets.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(report.packets[i].ident, files[i].first);
    EXPECT_EQ(*report.packets[i].bytes, files[i].second);
  }
  EXPECT_EQ(ElementFromText(report.result, true).Attribute("title"), "Т");
  EXPECT_EQ(DemoReportFiles(1000), files);  // the same bytes for the same size

  const struct {
    std::string task;
    std::int32_t code;  // 0: succeeds
    bool ignorable;
  } cases[] = {
      {"<DEMO action=\"fail\"/>", kDemoFailCode, false},
      {"<DEMO action=\"ignorable\"/>", kDemoIgnorableCode, true},
      {"<DEMO action=\"ignorable\"><ignore_exception id=\"2001\"/></DEMO>", 0, false},
      {"<DEMO action=\"ignorable\"><ignore_exception id=\"2001\" param=\"DEMO_CHECK\"/></DEMO>", 0,
       false},
      // Ignoring another parameter of the error does not ignore it.
      {"<DEMO action=\"ignorable\"><ignore_exception id=\"2001\" param=\"OTHER\"/></DEMO>",
       kDemoIgnorableCode, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    const JobOutcome outcome = RunToItsEnd(jobs, c.task);
    ASSERT_EQ(outcome.failed, c.code != 0) << outcome.error_reply << outcome.result;
    if (c.code == 0) continue;
    const ENError error = ENError::CreateFromServerResult(outcome.error_reply.substr(7));
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_EQ(error.Ignorable(), c.ignorable);
    if (c.ignorable) {
      EXPECT_EQ(error.IgnoreParams(), (std::vector<TIgnoreParams>{{"2001", kDemoIgnorableParam}}));
    }
  }
}

TEST(DemoTasksTest, TasksThatCannotRunAreRefusedBeforeTheyStart) {
  const struct {
    std::string task;
    std::string error;
  } cases[] = {
      {"<DEMO action=\"dance\"/>", "Задание не поддерживается сервером: DEMO action=\"dance\"."},
      {"<DEMO action=\"report\" size=\"-1\"/>", "Неверное значение атрибута size: \"-1\""},
      {"<DEMO action=\"report\" size=\"1099511627777\"/>",
       "Неверное значение атрибута size: \"1099511627777\""},
      {"<DEMO action=\"report\" size=\"many\"/>", "Неверное значение атрибута size: \"many\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    ExpectError<ENError>([&] { MakeDemoTask(ElementFromText(c.task, true), {}); }, c.error);
  }
}

}  // namespace
}  // namespace sarnol::testing
