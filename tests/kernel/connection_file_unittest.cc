/*
 * Checks how a connection file becomes one sorted list of key=value lines and how
 * GetClientIniParam looks values up in it. The lines of COMMON and SERVER are merged with those of
 * one mode section, chosen by ServerMode, and a lookup ignores letter case. Tests of the merging
 * read a ConnectionFile directly; the others set the global IniFileName and go through the list
 * kept for the process, which stays until ResetClientIniParams drops it.
 */
#include "client/kernel/config/connection_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/kernel/base/process_names.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol {
namespace {

using testing::ExpectError;

using Lines = std::vector<std::string>;

class ConnectionFileTest : public ::testing::Test {
 protected:
  // The list is process-wide, so it is dropped before and after each test; otherwise a lookup
  // could be answered from another test's file.
  void SetUp() override { ResetClientIniParams(); }
  void TearDown() override {
    ResetClientIniParams();
    ResetProcessNames();
  }
  // Makes bytes the connection file of the process.
  void UseFile(std::string_view bytes) {
    // This writes the file and sets its name but does not drop a list already built, so a test
    // that has looked something up must reset before new content counts.
    IniFileName = testing::WriteFile(dir_ / "Qel2Clnt.ini", bytes);
  }

  testing::TempDir dir_;
};

TEST_F(ConnectionFileTest, HttpModeMergesTheHttpSectionOnly) {
  UseFile(
      "[COMMON]\r\nLibPath=*.ocx\r\n"
      "[SERVER]\r\nServerMode=http\r\nClientCompression=FALSE\r\n"
      "[CORBA]\r\nServer=corbahost:2001\r\n"
      "[HTTP]\r\nURL=http://server/app\r\nProxyEnable=0\r\n");
  // The value stays as written; the mode section is chosen by its upper-cased name.
  EXPECT_EQ(GetClientIniParam("SERVERMODE"), "http");
  EXPECT_EQ(GetClientIniParam("url"), "http://server/app");
  EXPECT_EQ(GetClientIniParam("ProxyEnable"), "0");
  EXPECT_EQ(GetClientIniParam("LibPath"), "*.ocx");
  EXPECT_EQ(GetClientIniParam("ClientCompression"), "FALSE");
  // The CORBA section is present in the file but not merged, so its key looks the same as one that
  // does not exist: both give an empty string.
  EXPECT_EQ(GetClientIniParam("Server"), "");
  EXPECT_EQ(GetClientIniParam("Missing"), "");
}

TEST_F(ConnectionFileTest, CorbaSectionIsTheFallbackMode) {
  const std::pair<const char*, std::string> files[] = {
      {"no ServerMode", "[SERVER]\nInteractive=TRUE\n[CORBA]\nServer=h:2001\n[HTTP]\nURL=u\n"},
      {"empty ServerMode", "[SERVER]\nServerMode=\n[CORBA]\nServer=h:2001\n[HTTP]\nURL=u\n"},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    const ConnectionFile params = ConnectionFile::FromBytes(text);
    EXPECT_EQ(params.Value("ServerMode"), "CORBA");
    EXPECT_EQ(params.Value("Server"), "h:2001");
    EXPECT_EQ(params.Value("URL"), "");
    // The empty ServerMode= line must be gone from the list: it would sort before ServerMode=CORBA
    // and win the lookup.
    EXPECT_EQ(std::count(params.Lines().begin(), params.Lines().end(), "ServerMode="), 0);
  }
  UseFile(files[0].second);
  EXPECT_EQ(GetClientIniParam("ServerMode"), "CORBA");
}

TEST_F(ConnectionFileTest, NeitherModeNorCorbaSectionMergesNoModeSection) {
  const ConnectionFile params = ConnectionFile::FromBytes(
      "[COMMON]\nLibPath=a.ocx\n[SERVER]\nInteractive=FALSE\n[HTTP]\nURL=http://server/\n");
  EXPECT_EQ(params.Value("ServerMode"), "");
  EXPECT_EQ(params.Value("URL"), "");
  EXPECT_EQ(params.Lines(), (Lines{"Interactive=FALSE", "LibPath=a.ocx"}));
}

TEST_F(ConnectionFileTest, ListIsSortedWithoutCaseAndTheLineThatSortsFirstWins) {
  const ConnectionFile params = ConnectionFile::FromBytes(
      "[COMMON]\nKey=beta\nzeta=1\nSame=x\nInteractive=TRUE\n"
      "[SERVER]\nKEY=Alpha\nSAME=X\nInteractive=FALSE\nServerMode=Http\n"
      "[http]\nAlpha=1\nkey=aaa\n");
  // Whole lines are compared, so the value decides between equal keys: aaa comes before Alpha and
  // beta. In the same way Interactive=FALSE beats Interactive=TRUE because F sorts before T,
  // whichever section it is in.
  EXPECT_EQ(params.Value("key"), "aaa");  // HTTP's line sorts before COMMON's and SERVER's
  EXPECT_EQ(params.Value("Interactive"), "FALSE");
  // Ten lines go in and nine come out: Same=x and SAME=X are equal without case, and the one read
  // first stays.
  EXPECT_EQ(params.Lines(),
            (Lines{"Alpha=1", "Interactive=FALSE", "Interactive=TRUE", "key=aaa", "KEY=Alpha",
                   "Key=beta", "Same=x", "ServerMode=Http", "zeta=1"}));
}

TEST_F(ConnectionFileTest, FileWithoutSectionsGivesEveryLineAsIs) {
  UseFile("ServerMode=HTTP\r\nURL=http://server/app\r\n  Padded = v\r\n\r\n; note=1\r\n");
  EXPECT_EQ(GetClientIniParam("ServerMode"), "HTTP");
  EXPECT_EQ(GetClientIniParam("URL"), "http://server/app");
  EXPECT_EQ(GetClientIniParam("; note"), "1");
  // Without sections nothing is filtered or trimmed: the empty line, the leading blanks and the
  // line with a semicolon all stay as entries.
  EXPECT_EQ(ConnectionFile::FromFile(IniFileName).Lines(),
            (Lines{"", "  Padded = v", "; note=1", "ServerMode=HTTP", "URL=http://server/app"}));
}

TEST_F(ConnectionFileTest, FileIsDecodedByItsMarkOrContent) {
  const std::string text = "[COMMON]\r\nОрганизация=Сарнол\r\n";
  for (const std::string& bytes : {Utf8ToCp1251(text), "\xEF\xBB\xBF" + text}) {
    // Without this reset the second pass would be answered from the first file's list and prove
    // nothing about the second encoding.
    ResetClientIniParams();
    UseFile(bytes);
    EXPECT_EQ(GetClientIniParam("ОРГАНИЗАЦИЯ"), "Сарнол");
  }
  ResetClientIniParams();
  // A mark left in the text would become part of the first key, and ServerMode would not be found.
  UseFile("\xEF\xBB\xBFServerMode=HTTP\r\n");
  EXPECT_EQ(GetClientIniParam("ServerMode"), "HTTP");
}

TEST_F(ConnectionFileTest, ListIsBuiltOnceFromTheFirstLookup) {
  UseFile("[SERVER]\nServerMode=HTTP\n");
  EXPECT_EQ(GetClientIniParam("ServerMode"), "HTTP");
  UseFile("[SERVER]\nServerMode=CORBA\n");
  EXPECT_EQ(GetClientIniParam("ServerMode"), "HTTP");
  ResetClientIniParams();
  EXPECT_EQ(GetClientIniParam("ServerMode"), "CORBA");
}

TEST_F(ConnectionFileTest, MissingFileRaisesOnEveryLookupUntilItCanBeRead) {
  IniFileName = (dir_ / "absent.ini").string();
  // The second attempt shows that a failure is not remembered as an empty list.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (const auto e = ExpectError<FileOpenError>(
            [&] { GetClientIniParam("ServerMode"); },
            "Не удалось открыть файл \"" + IniFileName + "\". Файл или папка не найдены")) {
#ifdef _WIN32
      // The system's own text, which each version of Windows words its own way.
      EXPECT_FALSE(e->LogDetail().empty());
#else
      EXPECT_EQ(e->LogDetail(), "No such file or directory");
#endif
    }
  }
  // No reset is needed here, because the failed lookups stored nothing.
  UseFile("[SERVER]\nServerMode=HTTP\n");
  EXPECT_EQ(GetClientIniParam("ServerMode"), "HTTP");

  ResetClientIniParams();
  // An empty file name, unlike a missing file, raises no error and gives empty values.
  IniFileName.clear();
  EXPECT_EQ(GetClientIniParam("ServerMode"), "");
}

}  // namespace
}  // namespace sarnol
