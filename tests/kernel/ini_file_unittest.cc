/*
 * Checks how INI text becomes sections, keys and reported issues, and how edits and file encodings
 * are handled. The parsing checks feed literals to FromText and compare what Sections,
 * ReadSection, ReadString and Issues give back; FromFile adds the decoding of bytes and the case
 * of an absent file. Lookups ignore case, while parsed names are returned in the spelling of the
 * text.
 */
#include "client/kernel/base/ini_file.h"

#include <gtest/gtest.h>

#include "client/platform/runtime/text_encoding.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol {
namespace {

using Lines = std::vector<std::string>;
using Kind = IniIssue::Kind;

// The text mixes CRLF, LF and a lone CR, so splitting at one kind of break would merge lines.
// Blanks around section names, keys and values are dropped, but those inside quotes stay, as do
// the quotes. A line is split at its first equals sign: "Name With Blanks = a = b" gives the value
// "a = b".
TEST(IniFile, KeysAndSectionsIgnoreCaseAndValuesStayAsWritten) {
  const IniFile ini = IniFile::FromText(
      "; settings of the connection\r\n"
      "[Server]\r\n"
      "  ServerMode =  HTTP  \r\n"
      "Url=http://host:8080/app?a=b ; not a comment\r\n"
      "Quoted=\"  spaced  \"\r\n"
      "Empty=\r\n"
      "\r\n"
      "  ; indented comment\r\n"
      "SERVERMODE=second\r\n"
      "[ Http ]\n"
      "URL=x\r"
      "Name With Blanks = a = b\n");
  EXPECT_EQ(ini.Sections(), (Lines{"Server", "Http"}));
  EXPECT_TRUE(ini.HasSections());
  EXPECT_TRUE(ini.SectionExists("HTTP"));
  EXPECT_FALSE(ini.SectionExists("CORBA"));
  EXPECT_TRUE(ini.Issues().empty());

  // A key with nothing after its equals sign reads as an empty string; the default is for a
  // missing key or section.
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"SERVER", "servermode", "HTTP"},  // the first of two lines of one name
      {"server", "URL", "http://host:8080/app?a=b ; not a comment"},
      {"Server", "Quoted", "\"  spaced  \""},
      {"Server", "Empty", ""},
      {"Server", "Missing", "default"},
      {"Nowhere", "Url", "default"},
      {"http", "url", "x"},
      {"Http", "name with blanks", "a = b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.value);
  }
  // Both lines of a repeated key are kept in order, while blank lines and comments are left out.
  EXPECT_EQ(ini.ReadSection("SERVER"),
            (Lines{"ServerMode=HTTP", "Url=http://host:8080/app?a=b ; not a comment",
                   "Quoted=\"  spaced  \"", "Empty=", "SERVERMODE=second"}));
  EXPECT_EQ(ini.ReadSection("CORBA"), Lines{});
}

TEST(IniFile, MalformedLinesAreReportedWithTheirLineNumbers) {
  const IniFile ini = IniFile::FromText(
      "stray=1\n"  // 1: before any section
      "[A]\n"      // 2
      "novalue\n"  // 3: kept, but no key reads it
      "[broken\n"  // 4: kept as a line of A
      "[]\n"       // 5: a section with an empty name
      "k=v\n"      // 6
      "[a]\n"      // 7: continues A
      "x=1");      // 8: no final line break
  // Fatal, because the loop below indexes Issues() by the expected entries.
  ASSERT_EQ(ini.Issues().size(), 4u);
  const std::pair<int, Kind> expected[] = {{1, Kind::kOutsideSection},
                                           {3, Kind::kMissingEquals},
                                           {4, Kind::kUnclosedSection},
                                           {5, Kind::kEmptySectionName}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(ini.Issues()[i].description);
    EXPECT_EQ(ini.Issues()[i].line, expected[i].first);
    EXPECT_EQ(ini.Issues()[i].kind, expected[i].second);
  }
  EXPECT_EQ(ini.Issues()[0].description, "text before the first section is ignored");
  EXPECT_EQ(ini.Sections(), (Lines{"A", ""}));
  // The lines of [A] and [a] form one list, although the section with the empty name stands
  // between them.
  EXPECT_EQ(ini.ReadSection("a"), (Lines{"novalue", "[broken", "x=1"}));
  EXPECT_EQ(ini.ReadString("A", "novalue", "none"), "none");
  EXPECT_EQ(ini.ReadString("", "k", ""), "v");
  EXPECT_EQ(ini.ReadString("A", "stray", "none"), "none");
}

TEST(IniFile, TextWithoutSectionsHasNone) {
  const IniFile ini = IniFile::FromText("ServerMode=HTTP\nURL=http://host/\n");
  EXPECT_FALSE(ini.HasSections());
  EXPECT_EQ(ini.Issues().size(), 2u);
  EXPECT_FALSE(IniFile::FromText("").HasSections());
}

// A replaced line keeps its position but takes the key spelling of the call, so ServerMode becomes
// SERVERMODE; the section keeps its old spelling. An unknown key goes to the end of its section,
// an unknown section after the existing one.
TEST(IniFile, WriteStringReplacesInPlaceOrAppends) {
  IniFile ini = IniFile::FromText("[SERVER]\nServerMode=HTTP\nInteractive=TRUE\n");
  ini.WriteString("server", "SERVERMODE", "CORBA");
  ini.WriteString("SERVER", "ClientCompression", "FALSE");
  ini.WriteString("CORBA", "Server", "localhost:2001");
  EXPECT_EQ(ini.ReadSection("SERVER"),
            (Lines{"SERVERMODE=CORBA", "Interactive=TRUE", "ClientCompression=FALSE"}));
  EXPECT_EQ(ini.Sections(), (Lines{"SERVER", "CORBA"}));
  EXPECT_EQ(ini.ReadString("corba", "server", ""), "localhost:2001");
}

TEST(IniFile, FileBytesAreDecodedByTheirMarkOrContent) {
  const testing::TempDir dir;
  const std::string text = "[Сервер]\r\nИмя = Значение\r\n";
  std::string utf16 = "\xFF\xFE";
  // Low byte first, to match the little-endian mark FF FE: U+0421 is written as 21 04.
  for (const char16_t c : Utf8ToUtf16(text)) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  // The first two entries have no mark, so their content has to tell them apart.
  const std::pair<const char*, std::string> files[] = {
      {"windows-1251", Utf8ToCp1251(text)},
      {"utf-8", text},
      {"utf-8 with mark", "\xEF\xBB\xBF" + text},
      {"utf-16 with mark", utf16},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const IniFile ini = IniFile::FromFile(testing::WriteFile(dir / "conn.ini", bytes));
    EXPECT_EQ(ini.Sections(), Lines{"Сервер"});
    EXPECT_EQ(ini.ReadString("СЕРВЕР", "имя", ""), "Значение");
  }
}

TEST(IniFile, MissingFileGivesAnEmptyDocument) {
  const testing::TempDir dir;
  const IniFile ini = IniFile::FromFile((dir / "absent.ini").string());
  EXPECT_FALSE(ini.HasSections());
  EXPECT_EQ(ini.ReadString("SERVER", "ServerMode", "CORBA"), "CORBA");
}

}  // namespace
}  // namespace sarnol
