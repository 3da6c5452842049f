// The request log: a line per call, stamped with the local time and kept on one line; reopened
// under its name after the file was moved away, without losing a line; a file that cannot be
// opened is an error at once and one that cannot be reopened a line in the log still in use.
#include "server/base/request_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;

// The texts of the file's lines, each checked for its stamp; a line without one is kept whole.
std::vector<std::string> Texts(const stdfs::path& file) {
  static const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} (.*))");
  std::vector<std::string> texts;
  std::istringstream lines(ReadAll(file));
  std::smatch match;
  for (std::string line; std::getline(lines, line);)
    texts.push_back(std::regex_match(line, match, stamped) ? match[1].str() : "unstamped " + line);
  return texts;
}

TEST(RequestLogTest, LinesAreStampedAndStayOneLineEachAcrossAReopen) {
  TempDir dir;
  const stdfs::path file = dir / "requests.log";
  RequestLog log(file.string());
  log.Write("first\r\nsplit\nline");
  stdfs::rename(file, dir / "requests.log.1");  // as logrotate moves it
  log.Write("second");
  ASSERT_TRUE(log.Reopen());
  log.Write("third");

  EXPECT_EQ(Texts(dir / "requests.log.1"),
            (std::vector<std::string>{"first  split line", "second"}));
  EXPECT_EQ(Texts(file), std::vector<std::string>{"third"});
}

TEST(RequestLogTest, FilesThatCannotBeOpenedOrReopened) {
  TempDir dir;
  const std::string missing = (dir / "none" / "requests.log").string();
  ExpectError<FileOpenError>([&] { RequestLog log(missing); },
                             ::testing::StartsWith("Cannot open file \"" + missing + "\". "));

  stdfs::create_directory(dir / "logs");
  const stdfs::path file = dir / "logs" / "requests.log";
  RequestLog log(file.string());
  stdfs::rename(dir / "logs", dir / "moved");
  EXPECT_FALSE(log.Reopen());
  const std::string text = ReadAll(dir / "moved" / "requests.log");
  EXPECT_NE(text.find(" cannot reopen the log file " + file.string() + ": "), std::string::npos)
      << text;
}

}  // namespace
}  // namespace sarnol::testing
