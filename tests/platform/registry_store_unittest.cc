/*
 * Checks a registry kept in text files: the parser and writer of the export format, the store that
 * maps two roots to hive files, and the access object that puts a read or write mask on an open
 * key. The format tests stay in memory, turning strings into a RegistryKey tree and back. The
 * store tests change a hive through one call and look at the result through another or in the raw
 * bytes on disk, inside a temporary folder. The last test lets two child processes write one hive
 * file while this process reads it.
 */
#include "client/platform/os/registry_store.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "client/platform/runtime/text_encoding.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

// POSIX leaves the declaration of environ to the program; the last test hands it to the processes
// it starts.
extern char** environ;

namespace sarnol::platform {
namespace {

using sarnol::testing::ExpectError;

constexpr RegistryRoot kUser = RegistryRoot::kCurrentUser;
constexpr RegistryRoot kMachine = RegistryRoot::kLocalMachine;
constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

// Binary mode keeps CR LF as it is on disk. A missing file reads as an empty string, which the
// test with concurrent writers needs until the first hive is written.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts the byte-order mark first, then the low byte of each unit before the high one: "A" becomes
// 41 00 and "П", U+041F, becomes 1F 04.
std::string Utf16Le(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (char16_t u : Utf8ToUtf16(utf8)) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value. After a failed
// parse the test goes on with whatever the document holds.
RegistryKey Parsed(const std::string& text) {
  RegistryKey document;
  const RegistryParseResult result = ParseRegistryFile(text, document);
  EXPECT_TRUE(result) << result.Text();
  return document;
}

// The fixture does not create the "reg" folder: the store makes it on the first write, and tests
// that plant a file there first must create it themselves.
class RegistryStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path UserFile() const { return dir_ / "reg" / "user.reg"; }
  // Lists the whole folder so that a temporary file left behind by a rewrite shows up.
  // directory_iterator throws if the folder does not exist, so call this after something has
  // created it.
  std::set<std::string> FilesInFolder() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "reg"))
      names.insert(e.path().filename().string());
    return names;
  }

  // Must stay declared before store_, whose initializer builds its two paths from it.
  testing::TempDir dir_;
  RegistryFileStore store_{(dir_ / "reg" / "user.reg").string(),
                           (dir_ / "reg" / "machine.reg").string()};
};

TEST_F(RegistryStoreTest, WritesTheExportFormatExactly) {
  const std::string key = "Software\\Sarnol\\ClientUpdater\\Params";
  std::string blob;
  for (int i = 0; i < 30; ++i) blob += static_cast<char>(i);
  // Written first and again at the end with another number: the expected file shows the new number
  // in the old first place, so a rewrite does not move a value.
  store_.WriteValue(kUser, key, "UpdateKind", RegistryValue::Dword(12));
  store_.WriteValue(kUser, key, "Path", RegistryValue::Text("C:\\Data \"new\" Путь"));
  store_.WriteValue(kUser, key, "", RegistryValue::Text("x"));
  // Only plain strings have a quoted form, so this one becomes hex(2) data in UTF-16LE: eight
  // characters and the terminator make 18 bytes.
  store_.WriteValue(kUser, key, "Env", RegistryValue::Text("%TEMP%\\a", kRegExpandSz));
  // Thirty bytes are enough to force a line break. The name and "hex:" take 11 columns, 22 bytes
  // with their commas take 66 and the backslash one, 78 in all; the other 8 bytes go to an
  // indented line.
  store_.WriteValue(kUser, key, "Blob", RegistryValue::Binary(blob));
  // Four bytes under a type that normally has eight: the store writes type and bytes as given and
  // does not check the length.
  store_.WriteValue(kUser, key, "Wide", RegistryValue::Binary("\x01\x02\x03\x04", kRegQword));
  store_.WriteValue(kUser, key, "UpdateKind", RegistryValue::Dword(0xFFFFFFFF));

  // The keys above Params hold no values but get their own sections. Values stand in the order of
  // their first writing, and the unnamed one is written as @.
  EXPECT_EQ(
      ReadAll(UserFile()),
      std::string(kHeader) +
          "[HKEY_CURRENT_USER]\r\n\r\n"
          "[HKEY_CURRENT_USER\\Software]\r\n\r\n"
          "[HKEY_CURRENT_USER\\Software\\Sarnol]\r\n\r\n"
          "[HKEY_CURRENT_USER\\Software\\Sarnol\\ClientUpdater]\r\n\r\n"
          "[HKEY_CURRENT_USER\\Software\\Sarnol\\ClientUpdater\\Params]\r\n"
          "\"UpdateKind\"=dword:ffffffff\r\n"
          "\"Path\"=\"C:\\\\Data \\\"new\\\" Путь\"\r\n"
          "@=\"x\"\r\n"
          "\"Env\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,5c,00,61,00,00,00\r\n"
          "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
          "  16,17,18,19,1a,1b,1c,1d\r\n"
          "\"Wide\"=hex(b):01,02,03,04\r\n"
          "\r\n");
  // A hive the store creates itself is open to its owner alone, mode 0600.
  EXPECT_EQ(std::filesystem::status(UserFile()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The lock file stays beside the hive after the writes, but no temporary file does.
  EXPECT_EQ(FilesInFolder(), (std::set<std::string>{"user.reg", "user.reg.lock"}));
}

TEST(RegistryFormat, ReadsWhatWindowsExports) {
  // An export as the registry editor saves it: UTF-16LE with a byte-order mark, CR LF, long
  // hex data continued on indented lines.
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "; exported by hand\r\n"
      "[HKEY_CURRENT_USER\\Software\\Sarnol\\ClientUpdater\\7.11\\Updater]\r\n"
      "\"UpdateKind\"=dword:00000001\r\n"
      "\"Path\"=\"\\\\\\\\server\\\\share\\\\Клиент\"\r\n"
      "@=\"default\"\r\n"
      "\"Env\"=hex(2):25,00,55,00,53,00,45,00,52,00,50,00,52,00,4f,00,46,00,49,00,4c,\\\r\n"
      "  00,45,00,25,00,5c,00,41,00,00,00\r\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Empty\"=hex:\r\n"
      "\"Float\"=hex:00,00,00,00,00,00,f8,3f\r\n"
      "\r\n";
  // The same text is parsed as UTF-16LE with its mark and as plain UTF-8 without one, and both
  // must give the same tree.
  for (const std::string& bytes : {Utf16Le(text), text}) {
    const RegistryKey document = Parsed(bytes);
    const RegistryKey* key =
        document.FindPath("HKEY_CURRENT_USER\\Software\\Sarnol\\ClientUpdater\\7.11\\Updater");
    ASSERT_NE(key, nullptr);
    // Names come back in file order, with the unnamed @ value as an empty string.
    EXPECT_EQ(key->ValueNames(), (std::vector<std::string>{"UpdateKind", "Path", "", "Env", "Multi",
                                                           "Empty", "Float"}));
    EXPECT_EQ(*key->FindValue("UpdateKind"), RegistryValue::Dword(1));
    EXPECT_EQ(key->FindValue("Path")->AsText(), "\\\\server\\share\\Клиент");
    EXPECT_EQ(key->FindValue("")->AsText(), "default");
    // The variable is kept as text: reading a value does not expand it.
    EXPECT_EQ(*key->FindValue("Env"), RegistryValue::Text("%USERPROFILE%\\A", kRegExpandSz));
    // The length is given because the data holds zero bytes; without it the std::string would end
    // after the "a".
    EXPECT_EQ(*key->FindValue("Multi"),
              RegistryValue::Binary(std::string("a\0\0\0b\0\0\0\0\0", 10), kRegMultiSz));
    // "hex:" with nothing after it is a value that exists and is empty, which differs from a value
    // that is missing.
    EXPECT_EQ(*key->FindValue("Empty"), RegistryValue::Binary(""));
    EXPECT_EQ(key->FindValue("Float")->data, std::string("\0\0\0\0\0\0\xf8\x3f", 8));
  }
}

// A string value can be quoted only if its bytes are terminated text without line breaks or inner
// zeros. The cases break one of these rules each, or use a type or length without a short form,
// and must come back byte for byte. The tab case is the counterpart: a tab may stay inside quotes.
TEST(RegistryFormat, ValuesWithoutAQuotedFormRoundTripAsHex) {
  RegistryKey document;
  RegistryKey& key = document.CreatePath("HKEY_CURRENT_USER\\K");
  const std::vector<std::pair<RegistryValue, std::string>> cases = {
      {RegistryValue::Binary(std::string("a\0", 2), kRegSz), "hex(1):61,00"},  // no terminator
      {RegistryValue::Text("two\nlines"),
       "hex(1):74,00,77,00,6f,00,0a,00,6c,00,69,00,6e,00,65,"
       "00,73,00,00,00"},
      {RegistryValue::Binary(std::string("a\0\0\0b\0\0\0", 8), kRegSz),
       "hex(1):61,00,00,00,62,00,00,00"},
      {RegistryValue::Binary("\x01\x02\x03", kRegDword), "hex(4):01,02,03"},
      {RegistryValue::Binary("\xff", 0x12345), "hex(12345):ff"},
      {RegistryValue::Binary("", kRegNone), "hex(0):"},
      {RegistryValue::Text("tab\there"), "\"tab\there\""},
  };
  for (size_t i = 0; i < cases.size(); ++i) key.SetValue("v" + std::to_string(i), cases[i].first);
  const std::string text = WriteRegistryFile(document);
  const RegistryKey reread = Parsed(text);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].second);
    // The search includes the name before the data and the line end after it, so data that goes on
    // past the expected bytes does not match.
    EXPECT_NE(text.find("\"v" + std::to_string(i) + "\"=" + cases[i].second + "\r\n"),
              std::string::npos)
        << text;
    const RegistryValue* v =
        reread.FindPath("HKEY_CURRENT_USER\\K")->FindValue("v" + std::to_string(i));
    ASSERT_NE(v, nullptr);
    // Compares the type along with the bytes, so hex(1) data must come back as a string type and
    // not as plain binary.
    EXPECT_EQ(*v, cases[i].first);
  }
  // Writing the reread tree gives the same text, so repeated load and save cycles do not change a
  // file.
  EXPECT_EQ(WriteRegistryFile(reread), text);
}

TEST(RegistryFormat, ParseFaultsNameTheirLine) {
  const std::string h = "Windows Registry Editor Version 5.00\r\n\r\n";
  const std::string k = h + "[HKEY_CURRENT_USER\\Software]\r\n";  // values start at line 4
  struct Case {
    std::string text;
    RegistryParseStatus status;
    int line;
    const char* description;
  } cases[] = {
      {"REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n", RegistryParseStatus::kBadHeader, 1,
       "the first line must be \"Windows Registry Editor Version 5.00\""},
      {h + "\"a\"=dword:1\r\n", RegistryParseStatus::kValueOutsideKey, 3, "a value outside a key"},
      {h + "[-HKEY_CURRENT_USER\\A]\r\n\"a\"=dword:1\r\n", RegistryParseStatus::kValueOutsideKey, 4,
       "a value outside a key"},
      {h + "[HKEY_CURRENT_USER\\Software\r\n", RegistryParseStatus::kBadKey, 3,
       "a key line must end with \"]\""},
      {h + "[HKEY_CURRENT_USER\\\\Software]\r\n", RegistryParseStatus::kBadKey, 3,
       "the key name \"\" is invalid: it is empty"},
      {k + "\"a\"=dword:123456789\r\n", RegistryParseStatus::kBadValue, 4,
       "dword: must be followed by 1 to 8 hex digits"},
      {k + "\"a\"=dword:\r\n", RegistryParseStatus::kBadValue, 4,
       "dword: must be followed by 1 to 8 hex digits"},
      {k + "\"a\"=\"C:\\temp\"\r\n", RegistryParseStatus::kBadValue, 4,
       "a backslash in a quoted text must be written \\\\ or start \\\""},
      {k + "\"a\"=\"open\r\n", RegistryParseStatus::kBadValue, 4, "a quoted text is not closed"},
      {k + "\"a\"=\"x\" y\r\n", RegistryParseStatus::kBadValue, 4, "text after the value"},
      {k + "a=dword:1\r\n", RegistryParseStatus::kBadValue, 4,
       "a value line must start with @ or a quoted name"},
      {k + "\"a\"\r\n", RegistryParseStatus::kBadValue, 4, "\"=\" must follow the value name"},
      {k + "\"a\"=word:1\r\n", RegistryParseStatus::kBadValue, 4,
       "the value must be a quoted text, dword:, hex: or hex(type):"},
      {k + "\"a\"=hex(2:00\r\n", RegistryParseStatus::kBadValue, 4,
       "hex( must be followed by a hex type and \")\""},
      {k + "\"a\"=hex 01\r\n", RegistryParseStatus::kBadValue, 4,
       "\":\" must follow hex or hex(type)"},
      {k + "\"a\"=hex:01,zz\r\n", RegistryParseStatus::kBadValue, 4, "\"z\" in hex data"},
      {k + "\"a\"=hex:012\r\n", RegistryParseStatus::kBadValue, 4,
       "hex bytes must be separated by commas"},
      {k + "\"a\"=hex:01,\r\n", RegistryParseStatus::kBadValue, 4, "a hex byte is missing"},
      {k + "\"a\"=hex:01,,02\r\n", RegistryParseStatus::kBadValue, 4, "a hex byte is missing"},
      {k + "\"a\"=hex:01,\\\r\n  02,\\\r\n  0g\r\n", RegistryParseStatus::kBadValue, 6,
       "\"g\" in hex data"},
      {k + "\"a\"=hex:01,\\", RegistryParseStatus::kBadValue, 4,
       "the value continues past the end of the file"},
      {k + "\"a\x01\"=dword:1\r\n", RegistryParseStatus::kBadValue, 4,
       "a control character in a quoted text"},
      {k + "\"a\"=\"\xcf\xf3\xf2\xfc\"\r\n", RegistryParseStatus::kBadEncoding, 4,
       "the text is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh document for each case, so nothing parsed before an earlier fault can affect the
    // next one.
    RegistryKey document;
    const RegistryParseResult result = ParseRegistryFile(c.text, document);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.line, c.line);
    EXPECT_EQ(result.description, c.description);
    EXPECT_EQ(result.Text(), "line " + std::to_string(c.line) + ": " + c.description);
  }
}

TEST(RegistryFormat, KeysNestNoDeeperThanWindowsAllows) {
  std::string path = "HKEY_CURRENT_USER";
  // The root name is not counted as a level: the root with kMaxKeyDepth keys below it still
  // parses, and one more "\k" is refused.
  for (int i = 0; i < kMaxKeyDepth; ++i) path += "\\k";
  RegistryKey document;
  EXPECT_TRUE(ParseRegistryFile(std::string(kHeader) + "[" + path + "]\r\n", document));
  const RegistryParseResult deeper =
      ParseRegistryFile(std::string(kHeader) + "[" + path + "\\k]\r\n", document);
  EXPECT_EQ(deeper.status, RegistryParseStatus::kBadKey);
  EXPECT_EQ(deeper.description, "keys nest deeper than 512 levels");
  // The limit holds for keys made in code as well, but there it is an exception instead of a parse
  // status.
  ExpectError<RegistryException>([&] { document.CreatePath(path + "\\k"); }, ::testing::_);
}

// The lines take effect in file order, as in an import. The section with the minus removes A
// together with B, and "Y"=- removes y; both match although their case differs. The second "z"
// replaces "2" with "3".
TEST(RegistryFormat, ImportLinesDeleteKeysAndValues) {
  const RegistryKey document = Parsed(std::string(kHeader) +
                                      "[HKEY_CURRENT_USER\\A\\B]\r\n\"x\"=dword:1\r\n"
                                      "[HKEY_CURRENT_USER\\C]\r\n\"y\"=\"1\"\r\n\"z\"=\"2\"\r\n"
                                      "[-HKEY_CURRENT_USER\\a]\r\n"
                                      "[HKEY_CURRENT_USER\\c]\r\n\"Y\"=-\r\n\"z\"=\"3\"\r\n");
  EXPECT_EQ(document.FindPath("HKEY_CURRENT_USER\\A"), nullptr);
  const RegistryKey* c = document.FindPath("HKEY_CURRENT_USER\\C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ValueNames(), std::vector<std::string>{"z"});
  EXPECT_EQ(c->FindValue("Z")->AsText(), "3");
}

// A text with nothing but white space or a byte-order mark needs no header. A file that has
// content but the wrong first line is still refused, as the REGEDIT4 case above shows.
TEST(RegistryFormat, EmptyTextIsAnEmptyRegistry) {
  for (const std::string text : {"", "\r\n  \r\n", "\xEF\xBB\xBF"}) {
    RegistryKey document;
    EXPECT_TRUE(ParseRegistryFile(text, document));
    EXPECT_TRUE(document.SubKeyNames().empty());
  }
}

// Paths given to the store may have a leading, trailing or doubled backslash and still mean the
// same key. The file parser is stricter: there a doubled backslash is an empty key name and a
// fault.
TEST_F(RegistryStoreTest, NamesCompareWithoutCaseAndKeepTheirFirstCase) {
  store_.WriteValue(kUser, "Software\\Ключ", "Name", RegistryValue::Text("one"));
  store_.WriteValue(kUser, "SOFTWARE\\КЛЮЧ\\", "NAME", RegistryValue::Text("two"));
  store_.CreateKey(kUser, "\\software\\ключ\\beta");
  store_.CreateKey(kUser, "Software\\Ключ\\Alpha");
  store_.CreateKey(kUser, "Software\\\\Ключ\\gamma");

  EXPECT_TRUE(store_.KeyExists(kUser, "software\\ключ"));
  EXPECT_EQ(store_.ReadValue(kUser, "Software\\Ключ", "name")->AsText(), "two");
  // The second write used "NAME" and changed the text to "two", but it made no second value and
  // did not rename the first.
  EXPECT_EQ(store_.ValueNames(kUser, "Software\\Ключ"), std::vector<std::string>{"Name"});
  // Subkeys are listed by name, not by creation: beta was made before Alpha. Values, in contrast,
  // keep the order in which they were added.
  EXPECT_EQ(store_.SubKeyNames(kUser, "Software\\Ключ"),
            (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_FALSE(store_.KeyExists(kMachine, "Software\\Ключ"));
}

TEST_F(RegistryStoreTest, DeletesKeysWithSubkeysAndValues) {
  store_.WriteValue(kUser, "Software\\A\\B\\C", "v", RegistryValue::Dword(1));
  store_.WriteValue(kUser, "Software\\A", "w", RegistryValue::Dword(2));
  store_.WriteValue(kUser, "Software\\A", "keep", RegistryValue::Dword(3));

  EXPECT_TRUE(store_.DeleteValue(kUser, "software\\a", "W"));
  // Deleting what is already gone, or looking under a key that does not exist, returns false and
  // does not throw.
  EXPECT_FALSE(store_.DeleteValue(kUser, "Software\\A", "w"));
  EXPECT_FALSE(store_.DeleteValue(kUser, "Software\\Missing", "w"));
  // One call removes B and the key C below it with its value; no subkey has to be deleted first.
  EXPECT_TRUE(store_.DeleteKey(kUser, "Software\\A\\b"));
  EXPECT_FALSE(store_.KeyExists(kUser, "Software\\A\\B\\C"));
  EXPECT_FALSE(store_.DeleteKey(kUser, "Software\\A\\B"));
  // An empty path means the root itself, which cannot be deleted.
  EXPECT_FALSE(store_.DeleteKey(kUser, ""));
  EXPECT_EQ(store_.ValueNames(kUser, "Software\\A"), std::vector<std::string>{"keep"});
}

TEST_F(RegistryStoreTest, CopiesAKeyRecursivelyIntoANewKeyOnly) {
  const std::string from = "Software\\Sarnol\\ClientUpdater\\7.11";
  const std::string to = "Software\\Sarnol\\ClientUpdater\\7.12";
  store_.WriteValue(kUser, from + "\\Updater", "UpdateKind", RegistryValue::Dword(1));
  store_.WriteValue(kUser, from + "\\Updater\\Deep", "Path", RegistryValue::Text("\\\\srv\\x"));
  store_.WriteValue(kUser, from, "", RegistryValue::Text("top"));

  // Without a source the copy returns false; the copy to the same target right after succeeds, so
  // the failed call has not created it.
  EXPECT_FALSE(store_.CopyKeyToNew(kUser, "Software\\Missing", to));
  EXPECT_TRUE(store_.CopyKeyToNew(kUser, from, to));
  EXPECT_EQ(*store_.ReadValue(kUser, to + "\\Updater", "UpdateKind"), RegistryValue::Dword(1));
  EXPECT_EQ(store_.ReadValue(kUser, to + "\\Updater\\Deep", "Path")->AsText(), "\\\\srv\\x");
  EXPECT_EQ(store_.ReadValue(kUser, to, "")->AsText(), "top");
  // The source is still there, so this is a copy and not a move.
  EXPECT_TRUE(store_.KeyExists(kUser, from + "\\Updater\\Deep"));

  // An existing target is left as it is.
  store_.WriteValue(kUser, from + "\\Updater", "UpdateKind", RegistryValue::Dword(4));
  // The source now holds 4 and the target still 1, so a refused copy does not merge or update
  // anything.
  EXPECT_FALSE(store_.CopyKeyToNew(kUser, from, to));
  EXPECT_EQ(*store_.ReadValue(kUser, to + "\\Updater", "UpdateKind"), RegistryValue::Dword(1));

  // A target inside the source gets the source as it was before the copy.
  EXPECT_TRUE(store_.CopyKeyToNew(kUser, from, from + "\\Backup"));
  EXPECT_TRUE(store_.KeyExists(kUser, from + "\\Backup\\Updater\\Deep"));
  // Copying into a tree while walking it would meet the new Backup key and copy it into itself;
  // its absence here shows that the walk did not include the target.
  EXPECT_FALSE(store_.KeyExists(kUser, from + "\\Backup\\Backup"));
}

TEST_F(RegistryStoreTest, ADamagedHiveIsReportedWithItsLineAndNeverOverwritten) {
  std::filesystem::create_directories(dir_ / "reg");
  const std::string damaged = std::string(kHeader) +
                              "[HKEY_CURRENT_USER\\Software\\Sarnol]\r\n"
                              "\"Kept\"=dword:00000001\r\n"
                              "\"Broken\"=hex:0q\r\n";
  testing::WriteFile(UserFile(), damaged);
  const std::string message = "Файл реестра \"" + UserFile().string() +
                              "\" повреждён в строке 5; он оставлен без изменений";

  // Runs one operation and checks both texts of the exception: the message for the user, with file
  // and line, and the log detail with the parser's own wording. The details are checked only if
  // the expected exception came.
  const auto expect_damaged = [&](const std::function<void()>& operation) {
    if (const auto e = ExpectError<RegistryFileDamaged>([&] { operation(); }, message)) {
      EXPECT_EQ(e->ClassName(), "ERegistryException");
      EXPECT_EQ(e->Result().line, 5);
      EXPECT_EQ(e->LogDetail(), "line 5: \"q\" in hex data");
    }
  };
  // Reading fails as well, although the key asked for stands before the damaged line: a hive is
  // accepted whole or not at all.
  expect_damaged([&] { store_.KeyExists(kUser, "Software"); });
  expect_damaged(
      [&] { store_.WriteValue(kUser, "Software\\Sarnol", "New", RegistryValue::Dword(2)); });
  expect_damaged([&] { store_.DeleteKey(kUser, "Software"); });
  expect_damaged([&] { store_.CreateKey(kUser, "Software\\Other"); });
  // The file must be the same byte for byte. Writing back just the readable part would lose the
  // line that someone could still repair by hand.
  EXPECT_EQ(ReadAll(UserFile()), damaged);
  EXPECT_EQ(FilesInFolder(), (std::set<std::string>{"user.reg", "user.reg.lock"}));
}

TEST_F(RegistryStoreTest, KeepsOtherRootsAndTheFileModeOnRewrite) {
  std::filesystem::create_directories(dir_ / "reg");
  testing::WriteFile(UserFile(),
                     std::string(kHeader) + "[HKEY_CLASSES_ROOT\\.reg]\r\n@=\"regfile\"\r\n\r\n");
  // A mode other than the 0600 of a new hive, so that the last check can tell a kept mode from the
  // default one.
  std::filesystem::permissions(UserFile(), std::filesystem::perms(0640));
  store_.WriteValue(kUser, "Software", "v", RegistryValue::Dword(1));

  const std::string text = ReadAll(UserFile());
  // The store has no root for this section, yet rewriting the file for a change elsewhere must
  // carry it over with its value.
  EXPECT_NE(text.find("[HKEY_CLASSES_ROOT\\.reg]\r\n@=\"regfile\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software]\r\n\"v\"=dword:00000001\r\n"),
            std::string::npos);
  EXPECT_EQ(std::filesystem::status(UserFile()).permissions(), std::filesystem::perms(0640));
}

// Control characters, here a line feed and a carriage return, would break the line-based file
// format. The first call has a bad key name, the second a good key with a bad value name.
TEST_F(RegistryStoreTest, InvalidNamesAreRefusedBeforeAnythingIsWritten) {
  ExpectError<RegistryException>([&] { store_.CreateKey(kUser, "Software\\Bad\nName"); },
                                 ::testing::_);
  ExpectError<RegistryException>(
      [&] { store_.WriteValue(kUser, "Software", "Bad\rName", RegistryValue::Dword(1)); },
      ::testing::_);
  // The valid key "Software" of the second call has not been written either, so the names are
  // checked before the hive is created.
  EXPECT_FALSE(std::filesystem::exists(UserFile()));
}

TEST(RegistryFileStoreFiles, FollowTheEnvironment) {
  testing::TempDir dir;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  // Unset, so that a value from the tester's own environment cannot redirect the machine hive and
  // spoil the defaults checked next.
  testing::ScopedEnv machine("SARNOL_HKLM_FILE", std::nullopt);
  RegistryFileStore store;
  EXPECT_EQ(store.HiveFile(kUser), (dir / "config" / "sarnol" / "user.reg").string());
  EXPECT_EQ(store.HiveFile(kMachine), (dir / "config" / "sarnol" / "machine.reg").string());

  testing::ScopedEnv shared("SARNOL_HKLM_FILE", (dir / "config" / "sarnol" / "user.reg").string());
  // The same store object now answers with another path, so the environment is read when the file
  // is asked for and not when the store is built.
  EXPECT_EQ(store.HiveFile(kMachine), (dir / "config" / "sarnol" / "user.reg").string());
  // Both roots in one file live side by side.
  DefaultRegistryStore().WriteValue(kUser, "Software\\X", "u", RegistryValue::Dword(1));
  DefaultRegistryStore().WriteValue(kMachine, "Software\\X", "m", RegistryValue::Dword(2));
  // The two keys share a path and a file and differ only by their root, so neither listing may
  // show the other's value.
  EXPECT_EQ(DefaultRegistryStore().ValueNames(kUser, "Software\\X"), std::vector<std::string>{"u"});
  EXPECT_EQ(DefaultRegistryStore().ValueNames(kMachine, "Software\\X"),
            std::vector<std::string>{"m"});
}

// The mask is checked when an operation runs, not just when the key is opened: SetAccess(kWrite)
// below takes effect on the key that is already open.
TEST(RegistryAccessMask, ReadOnlyRefusesWritesAndWriteOnlySeesNoValues) {
  testing::TempDir dir;
  RegistryFileStore store((dir / "user.reg").string(), (dir / "machine.reg").string());
  store.WriteValue(kUser, "Software\\K", "v", RegistryValue::Dword(5));
  RegistryAccess access(store);

  access.SetAccess(RegistryAccessMask::kRead);
  // With false, a key that does not exist is not created and the call returns false.
  ASSERT_TRUE(access.OpenKey("Software\\K", false));
  EXPECT_EQ(*access.ReadValue("v"), RegistryValue::Dword(5));
  // The two refusals differ: deleting under a read-only mask returns false, while writing throws,
  // so a lost write cannot pass unnoticed.
  EXPECT_FALSE(access.DeleteValue("v"));
  ExpectError<RegistryException>(
      [&] { access.WriteValue("v", RegistryValue::Dword(6)); },
      "The registry key HKEY_CURRENT_USER\\Software\\K is open for reading; \"v\" is "
      "not written");

  access.SetAccess(RegistryAccessMask::kWrite);
  // The value exists, but a write-only mask hides it, so false here does not mean that it is
  // missing.
  EXPECT_FALSE(access.ValueExists("v"));
  access.WriteValue("v", RegistryValue::Dword(7));
  // Read through the store itself, as the access object may not read values under its present
  // mask.
  EXPECT_EQ(*store.ReadValue(kUser, "Software\\K", "v"), RegistryValue::Dword(7));

  EXPECT_FALSE(access.OpenKey("Software\\Missing", false));
  // A failed OpenKey also lets go of the key that was open before, so a later write cannot land in
  // Software\K by mistake.
  EXPECT_FALSE(access.HasOpenKey());
  // A name with a control character makes OpenKey return false even when it may create the key;
  // CreateKey on the store throws for such a name.
  EXPECT_FALSE(access.OpenKey("Software\\Bad\x01", true));
  ExpectError<RegistryException>([&] { access.WriteValue("v", RegistryValue::Dword(1)); },
                                 ::testing::_);
}

// Two processes write into one key at once while this one reads: every write survives, and
// every read of the file, locked or not, finds a whole hive.
TEST_F(RegistryStoreTest, ConcurrentWritersLoseNothing) {
  constexpr int kRounds = 40;
  // The writers are separate programs, so the test covers locking between processes, which threads
  // inside this one would not prove.
  const std::string writer = std::string(CU_BINARY_DIR) + "/tests/registry_writer";
  const std::string file = UserFile().string();
  const std::string rounds = std::to_string(kRounds);
  std::vector<pid_t> pids;
  for (const char* prefix : {"A", "B"}) {
    // posix_spawn takes an array of char* that ends with a null pointer, hence the casts. The
    // strings must outlive the call, and they do: they belong to the test function.
    std::vector<char*> argv = {const_cast<char*>(writer.c_str()), const_cast<char*>(file.c_str()),
                               const_cast<char*>(prefix), const_cast<char*>(rounds.c_str()),
                               nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, 0 for success, and does not report through
    // errno.
    ASSERT_EQ(posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    pids.push_back(pid);
  }

  int reads = 0;
  std::vector<std::optional<int>> statuses(pids.size());
  // Reads again and again until both writers have been collected, so the reads fall between and
  // during their writes. The loop has no pause, to meet as many states of the file as possible.
  for (size_t done = 0; done < pids.size();) {
    RegistryKey document;
    // This read takes no lock. It succeeds only if a new hive replaces the old one in a single
    // step; a file rewritten in place could be seen cut off in the middle of a value.
    const RegistryParseResult raw = ParseRegistryFile(ReadAll(UserFile()), document);
    ASSERT_TRUE(raw) << raw.Text();
    // The same moment seen through the store. The key may not exist yet, and that must not throw
    // either.
    ASSERT_NO_THROW(store_.ValueNames(kUser, "Software\\Race"));
    ++reads;
    for (size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      // WNOHANG returns 0 while the child runs, so the loop goes on reading. A child can be
      // collected once, so one whose status is already stored is not asked for again.
      if (!statuses[i] && ::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        statuses[i] = status;
        ++done;
      }
    }
  }
  for (const auto& status : statuses) {
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
    // anything. The status is set for both children, because the loop ends only then.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  // With a single pass both writers would have been finished at the first poll, and hardly
  // anything would have been read during their writes.
  EXPECT_GT(reads, 1);

  const std::vector<std::string> names = store_.ValueNames(kUser, "Software\\Race");
  // Each writer adds 40 values under its own prefix, and both write "Shared": 2 * 40 + 1 = 81. A
  // writer that saved an outdated copy of the hive would drop values of the other and lower the
  // count.
  EXPECT_EQ(names.size(), 2u * kRounds + 1);
  for (const char* prefix : {"A", "B"}) {
    for (int i = 0; i < kRounds; ++i) {
      const auto v = store_.ReadValue(kUser, "Software\\Race", prefix + std::to_string(i));
      ASSERT_TRUE(v) << prefix << i;
      EXPECT_EQ(*v, RegistryValue::Dword(static_cast<std::uint32_t>(i)));
    }
  }
  const std::string shared = store_.ReadValue(kUser, "Software\\Race", "Shared")->AsText();
  // Which process writes last is open, but each ends with its round 39, so the value left is A39
  // or B39. An earlier number would mean that an old state had overwritten a newer one.
  EXPECT_TRUE(shared == "A" + std::to_string(kRounds - 1) ||
              shared == "B" + std::to_string(kRounds - 1))
      << shared;
}

}  // namespace
}  // namespace sarnol::platform
