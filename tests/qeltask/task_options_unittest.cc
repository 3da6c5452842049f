// qeltask's command line and the names it gives the packets it saves.
#include "client/qeltask/task_options.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/qeltask/task_client.h"
#include "tests/support/expect_error.h"

namespace sarnol::qeltask {
namespace {

using sarnol::testing::ExpectError;

// Passes argument lists to ParseTaskOptions and compares the resulting fields, then checks which
// lists it refuses by throwing. The last test puts candidate names to IsSafePacketFileName, which
// answers with a bool instead of an exception. The tests share no state and can run in any order.
TEST(TaskOptions, ReadsLongShortAndInlineForms) {
  const TaskOptions options = ParseTaskOptions(
      {"-c", "my.ini", "--user=ivanov", "--password-file", "pw", "-j", "--out=o", "--timeout", "30",
       "--max-time=600", "--budget", "7", "--console", "t.xml"});
  EXPECT_EQ(options.connection_file, "my.ini");
  EXPECT_EQ(options.user, "ivanov");
  EXPECT_EQ(options.password_file, "pw");
  EXPECT_TRUE(options.as_job);
  EXPECT_EQ(options.out_folder, "o");
  EXPECT_EQ(options.request_timeout_sec, 30);
  EXPECT_EQ(options.max_time_sec, 600);
  EXPECT_EQ(options.budget_id, 7);
  EXPECT_EQ(options.front_end, FrontEndChoice::kConsole);
  EXPECT_EQ(options.task_file, "t.xml");

  // With no arguments, user and request_timeout_sec stay unset, so a caller can tell an absent
  // option from a given one.
  const TaskOptions defaults = ParseTaskOptions({});
  EXPECT_EQ(defaults.connection_file, "Qel2Clnt.ini");
  EXPECT_EQ(defaults.task_file, "-");
  EXPECT_FALSE(defaults.user);
  EXPECT_FALSE(defaults.as_job);
  EXPECT_FALSE(defaults.request_timeout_sec);
}

TEST(TaskOptions, RefusesWhatItCannotUse) {
  // The password file passes in the test above, where a user comes with it, but is refused alone.
  // The budget number has twenty nines, more than 64 bits hold.
  const std::vector<std::vector<std::string>> cases = {
      {"--password", "secret"},
      {"-p", "secret"},
      {"--password=secret"},
      {"--timeout", "0"},
      {"--timeout", "12x"},
      {"--max-time", "-1"},
      {"--budget", "99999999999999999999"},
      {"--user"},
      {"--user="},
      {"--job=1"},
      {"a.xml", "b.xml"},
      {"--task", "a", "b"},
      {"--password-file", "pw"},
      {"--frobnicate"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments[0]);
    ExpectError<std::invalid_argument>([&] { ParseTaskOptions(arguments); }, ::testing::_);
  }
}

TEST(PacketFileNames, OnlyPlainNamesAreTaken) {
  for (const char* name : {"report.txt", "data.bin", "Отчёт за март.xlsx", ".hidden", "a b"}) {
    EXPECT_TRUE(IsSafePacketFileName(name)) << name;
  }
  // Backslashes and a drive-style colon are refused as well as slashes, whatever the host system's
  // own rules.
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("../etc/passwd"),
        std::string("a/b"), std::string("..\\..\\x"), std::string("C:autoexec.bat"),
        std::string("line\nfeed"), std::string("tab\tname"), std::string(256, 'a')}) {
    EXPECT_FALSE(IsSafePacketFileName(name)) << name;
  }
  // Pins the length limit from both sides: 255 letters pass, while the 256 above do not.
  EXPECT_TRUE(IsSafePacketFileName(std::string(255, 'a')));
}

}  // namespace
}  // namespace sarnol::qeltask
