/*
 * Pins down how an ENError is built from marker text, format strings, an inner error or a server
 * reply, and which of its texts reach the user and the boot log. Show() flattens an error into a
 * Shown, so that one comparison covers its codes and texts together. The table tests trace the
 * current row, so a failure names its input. The boot log tests share process-wide state, so their
 * fixture points the data folder at a temporary one, resets that state on both sides of a test and
 * reads the written file back.
 */
#include "client/kernel/base/en_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/process_names.h"
#include "client/platform/runtime/hresult.h"
#include "tests/support/boot_log_folder.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

using testing::ExpectError;

// What an error shows: code, base error code, the three texts and the base message.
struct Shown {
  std::int32_t code;
  // Usually the negated code: code 5 gives -5, and the default -1 gives 1.
  HRESULT error_code;
  // message is the whole source text with its markers, while msg is only the part in front of
  // them.
  std::string msg, alter_msg, params, message;
  friend bool operator==(const Shown&, const Shown&) = default;
  // gtest prints both sides of a failed comparison through this operator.
  friend std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "code " << s.code << ", error code " << s.error_code << ", msg [" << s.msg
               << "], alter [" << s.alter_msg << "], params [" << s.params << "], message ["
               << s.message << "]";
  }
};

// The values are matched to the fields by position, and four of them are strings, so a swap here
// would still compile.
Shown Show(const ENError& e) {
  return {e.Code(), e.ErrorCode(), e.Msg(), e.AlterMsg(), e.Params(), e.Message()};
}

TEST(ENError, CreateSplitsTheMarkerForm) {
  // The first ALTERMSG marker ends msg, and EXINFO is then searched for only behind it. That is
  // why an EXINFO standing before ALTERMSG stays in msg as plain text, and why a repeated marker
  // stays in the part that the first one opened.
  const struct {
    std::string text;
    std::string msg, alter_msg, params;
  } cases[] = {
      {"plain text", "plain text", "", ""},
      {"<ALTERMSG>details", "", "details", ""},
      {"a<ALTERMSG>b<EXINFO>c", "a", "b", "c"},
      {"a<EXINFO>c", "a", "", "c"},
      {"a<EXINFO>c<ALTERMSG>b", "a<EXINFO>c", "b", ""},
      {"a<ALTERMSG>b<ALTERMSG>x<EXINFO>c<EXINFO>d", "a", "b<ALTERMSG>x", "c<EXINFO>d"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Show(ENError::Create(c.text, 5)),
              (Shown{5, -5, c.msg, c.alter_msg, c.params, c.text}));
  }
}

TEST(ENError, ConstructorsSetCodesAndTexts) {
  // Without a code given, the code is -1. The long text is kept beside the message and does not
  // become part of it.
  EXPECT_EQ(Show(ENError::CreateAlter("short", "long")),
            (Shown{-1, 1, "short", "long", "", "short"}));
  EXPECT_EQ(Show(ENError::CreateFmt("Файл %s: %d", {"a.dll", 3})),
            (Shown{0, 0, "Файл a.dll: 3", "", "", "Файл a.dll: 3"}));
  // The two codes are not each other's negation here: the code is 0 and the base error code 1.
  EXPECT_EQ(Show(ENError::CreateResFmt("%.3d%%", {7})), (Shown{0, 1, "007%", "", "", "007%"}));
  // A string given for %d fails in the formatting itself, so the caller gets a ConvertError and no
  // ENError.
  testing::ExpectError<ConvertError>([] { ENError::CreateFmt("%d", {"x"}); },
                                     "Format '%d' invalid or incompatible with argument");
  // The lowest code negates by wrapping, as the HRESULT does.
  EXPECT_EQ(ENError::Create("x", INT32_MIN).ErrorCode(), INT32_MIN);

  // The message becomes an XML document holding both texts. The code 7 is not written into it,
  // which matters when the document is read back.
  const ENError e = ENError::CreateWithDescription("m", "a", 7);
  EXPECT_EQ(Show(e), (Shown{7, -7, "m", "a", "",
                            "<ERROR><MESSAGE><![CDATA[m]]></MESSAGE>"
                            "<ALTERMSG><![CDATA[a]]></ALTERMSG></ERROR>"}));
  EXPECT_EQ(e.ClassName(), "ENError");
  EXPECT_FALSE(e.Ignorable());
  EXPECT_TRUE(e.IgnoreParams().empty());
  EXPECT_EQ(e.HelpContext(), 0);
}

TEST(ENError, CreateNestedSharesTheInnerError) {
  // Keeps the thrown object alive after the catch block ends, so that it can be compared and
  // rethrown below.
  std::exception_ptr inner;
  try {
    throw FileOpenError("Cannot open file \"a.dll\"");
  } catch (...) {
    inner = std::current_exception();
  }
  // The inner error's text takes the place of the one behind ALTERMSG, while msg and params still
  // come from the split.
  const ENError e = ENError::CreateNested("Copy failed<ALTERMSG>ignored<EXINFO>p", inner);
  EXPECT_EQ(Show(e), (Shown{-1, 1, "Copy failed", "Cannot open file \"a.dll\"", "p",
                            "Copy failed<ALTERMSG>ignored<EXINFO>p"}));
  // Equality of exception_ptr means the same exception object, not an equal copy.
  EXPECT_EQ(e.InnerError(), inner);
  ExpectError<FileOpenError>([&] { std::rethrow_exception(e.InnerError()); },
                             "Cannot open file \"a.dll\"");
  EXPECT_EQ(
      ENError::CreateNested("x", std::make_exception_ptr(std::runtime_error("rt"))).AlterMsg(),
      "rt");
  EXPECT_EQ(ENError::CreateNested("x", nullptr).AlterMsg(), "");
}

TEST(ENError, ReadsServerErrorDocuments) {
  // The document is indented on purpose: blanks between the elements must not leak into the texts,
  // while the line break inside CDATA must survive. The entries also carry the same name as the
  // element that contains them.
  const std::string document =
      "<ERROR code=\"1205\">\r\n"
      "  <MESSAGE><![CDATA[Документ заблокирован]]></MESSAGE>\r\n"
      "  <ALTERMSG><![CDATA[line 1\r\nline 2]]></ALTERMSG>\r\n"
      "  <PARAMS><![CDATA[doc=17]]></PARAMS>\r\n"
      "  <IGNORE_PARAMS>\r\n"
      "    <IGNORE_PARAMS CODE=\"LOCK\" PARAM=\"17\"/>\r\n"
      "    <OTHER CODE=\"x\" PARAM=\"y\"/>\r\n"
      "    <IGNORE_PARAMS CODE=\"WARN\" PARAM=\"\"/>\r\n"
      "  </IGNORE_PARAMS>\r\n"
      "</ERROR>";
  const ENError e = ENError::CreateFromServerResult(document);
  EXPECT_EQ(Show(e),
            (Shown{1205, -1205, "Документ заблокирован", "line 1\r\nline 2", "doc=17", document}));
  EXPECT_TRUE(e.Ignorable());
  // Entries keep document order and OTHER is skipped. An empty PARAM is accepted because the
  // attribute is present.
  EXPECT_EQ(e.IgnoreParams(), (std::vector<TIgnoreParams>{{"LOCK", "17"}, {"WARN", ""}}));
  EXPECT_FALSE(e.IsServerConnectionInvalid());
}

TEST(ENError, ServerDocumentEdgeCases) {
  // Only a non-zero decimal number that fits 32 bits counts as a code; the rest falls back to -1.
  // MESSAGE is read from CDATA only, and the first one in document order wins at any depth.
  // IGNORE_PARAMS counts only as a direct child of the root and in upper case.
  const struct {
    const char* text;
    std::int32_t code;
    const char* msg;
    bool ignorable;
  } cases[] = {
      {"<ERROR><MESSAGE><![CDATA[m]]></MESSAGE></ERROR>", -1, "m", false},
      {"<E code=\"\"/>", -1, "", false},
      {"<E code=\"0\"/>", -1, "", false},
      {"<E code=\"12x\"/>", -1, "", false},
      {"<E code=\"-3\"/>", -3, "", false},
      {"<E code=\" 10\"/>", 10, "", false},
      {"<E code=\"$10\"/>", -1, "", false},
      {"<E code=\"0x1A\"/>", -1, "", false},
      {"<E code=\"99999999999\"/>", -1, "", false},
      {"<E code=\"-2147467260\"/>", E_ABORT, "", false},
      {"<E><MESSAGE>plain text</MESSAGE></E>", -1, "", false},
      {"<E><X><MESSAGE><![CDATA[deep]]></MESSAGE></X><MESSAGE><![CDATA[top]]></MESSAGE></E>", -1,
       "deep", false},
      {"<E><IGNORE_PARAMS/></E>", -1, "", true},
      {"<E><X><IGNORE_PARAMS/></X></E>", -1, "", false},
      {"<E><ignore_params/></E>", -1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ENError e = ENError::CreateFromServerResult(c.text);
    EXPECT_EQ(e.Code(), c.code);
    // Subtracting as unsigned wraps by definition, where negating the lowest signed value would
    // overflow. E_ABORT, 0x80004004, becomes 0x7FFFBFFC.
    EXPECT_EQ(e.ErrorCode(), static_cast<HRESULT>(0u - static_cast<std::uint32_t>(c.code)));
    EXPECT_EQ(e.Msg(), c.msg);
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_EQ(e.Ignorable(), c.ignorable);
    EXPECT_TRUE(e.IgnoreParams().empty());
    EXPECT_EQ(e.IsServerConnectionInvalid(), c.code == E_ABORT);
  }
}

TEST(ENError, ServerPlainTextBecomesAServerErrorMessage) {
  // Text that is not a well-formed document takes its code from the digits right after the dash,
  // read as decimal: 0042 gives 42. The letters before the dash do not matter, but letters after
  // it, or mark-up in front, leave -1.
  const struct {
    std::string text;
    std::int32_t code;
  } cases[] = {
      {"QEL-0042 Нет доступа к объекту", 42},
      {"", -1},
      {"QEL-", -1},
      {"QEL-12", 12},
      {"QEL-ab12 words", -1},
      {"ЖЖЖ-0777 non-ASCII prefix", 777},
      {"<broken xml", -1},
      {"<a/>QEL-0042", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ENError e = ENError::CreateFromServerResult(c.text);
    // The heading ends in a lone carriage return, and it is part of both msg and the base message.
    const std::string shown = "Произошла серверная ошибка \r" + c.text;
    EXPECT_EQ(Show(e), (Shown{c.code, -c.code, shown, "", "", shown}));
    EXPECT_FALSE(e.Ignorable());
  }
  // The marker form applies to the text.
  const ENError marked = ENError::CreateFromServerResult("QEL-0001 a<ALTERMSG>b<EXINFO>c");
  EXPECT_EQ(Show(marked), (Shown{1, -1, "Произошла серверная ошибка \rQEL-0001 a", "b", "c",
                                 "Произошла серверная ошибка \rQEL-0001 a<ALTERMSG>b<EXINFO>c"}));
}

TEST(ENError, IgnoreEntryWithoutCodeOrParamFails) {
  // A missing attribute reads as Null, which does not convert to a string; an empty one would
  // pass.
  for (const char* text : {"<E><IGNORE_PARAMS><IGNORE_PARAMS PARAM=\"p\"/></IGNORE_PARAMS></E>",
                           "<E><IGNORE_PARAMS><IGNORE_PARAMS CODE=\"c\"/></IGNORE_PARAMS></E>"}) {
    SCOPED_TRACE(text);
    testing::ExpectError<ConvertError>(
        [&] { ENError::CreateFromServerResult(text); },
        "Could not convert variant of type (Null) into type (String)");
  }
}

TEST(ENError, DescriptionRoundTrip) {
  // Texts that XML handling tends to damage: the CDATA end mark inside a text or half of it at the
  // end, carriage returns that a parser may normalise, outer blanks, and a control character that
  // XML 1.0 forbids.
  const struct {
    std::string msg, alter_msg;
  } cases[] = {
      {"m", "a"},
      {"", ""},
      {"Сбой ]]> в ]]]]>тексте", "<ERROR code=\"5\"/> & &amp; \"q\""},
      {"line\r\nbreaks\rand\nmore\r\n", "  padded  "},
      {"\t\x01 control", "]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const ENError written = ENError::CreateWithDescription(c.msg, c.alter_msg, 7);
    const ENError read = ENError::CreateFromServerResult(written.Message());
    // The code 7 is lost on the way, so the error read back has the default -1.
    EXPECT_EQ(Show(read), (Shown{-1, 1, c.msg, c.alter_msg, "", written.Message()}));
  }
}

TEST(ENError, ConnectionLossIsTheAbortCode) {
  EXPECT_TRUE(ENError::Create("Связь с сервером потеряна", E_ABORT).IsServerConnectionInvalid());
  EXPECT_EQ(ENError::Create("x", E_ABORT).ErrorCode(), static_cast<HRESULT>(0x7FFFBFFC));
  EXPECT_FALSE(ENError::Create("x", -1).IsServerConnectionInvalid());
  // 0x4004 is only the low half of E_ABORT; the whole value has to match.
  EXPECT_FALSE(ENError::Create("x", 0x4004).IsServerConnectionInvalid());
}

TEST(ENError, GetErrorText) {
  EXPECT_EQ(GetErrorText(ENError::Create("short<ALTERMSG>long", -1)), "short");
  EXPECT_EQ(GetErrorText(FileOpenError("Cannot open")), "Cannot open");
  EXPECT_EQ(GetErrorText(std::runtime_error("std")), "std");
}

// What the user reads of an error, and what the boot log writes of it.
TEST(ENError, UserAndLogTextsOfAnError) {
  const std::string document =
      ENError::CreateWithDescription("Неверный пароль", "Пользователь nobody", 7).Message();
  ENError from_com = ENError::Create(document, 5);  // as the job execution wraps a COM error
  // The leading blank must not hide the document from the user's texts, yet the log keeps it,
  // hence the two blanks after the class name below.
  OleSysError com_error(" " + document, E_FAIL);
  FileOpenError system_error("Не удалось открыть файл \"/a\". Доступ запрещён");
  // The detail appears in the logged text only, never in what the user is shown.
  system_error.SetLogDetail("Permission denied");
  struct Case {
    const char* what;
    // A reference keeps the dynamic type, which the logged class name depends on. Some rows bind
    // it to a temporary, which lives as long as the array because the aggregate is initialised
    // with braces.
    const std::exception& error;
    UserErrorTexts shown;
    std::string logged;
  } cases[] = {
      {"an ENError",
       ENError::Create("Кратко<ALTERMSG>Подробно", -1),
       {"Кратко", "Подробно"},
       "ENError: Кратко<ALTERMSG>Подробно"},
      // The document's texts, not its mark-up, wherever it is the text to show.
      {"an ENError holding a document",
       from_com,
       {"Неверный пароль", "Пользователь nobody"},
       "ENError: " + document},
      {"a COM error holding a document",
       com_error,
       {"Неверный пароль", "Пользователь nobody"},
       "EOleSysError:  " + document},
      {"a text that only looks like mark-up",
       ConvertError("<5 не число"),
       {"<5 не число", ""},
       "EConvertError: <5 не число"},
      {"a system failure",
       system_error,
       {system_error.Message(), ""},
       "EFOpenError: " + system_error.Message() + " (Permission denied)"},
      {"a library's error",
       std::runtime_error("bad_alloc"),
       {"bad_alloc", ""},
       "Exception: bad_alloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UserErrorTexts shown = UserErrorTextsOf(c.error);
    EXPECT_EQ(shown.message, c.shown.message);
    EXPECT_EQ(shown.details, c.shown.details);
    EXPECT_EQ(UserErrorText(c.error), c.shown.message);
    EXPECT_EQ(LogErrorText(c.error), c.logged);
  }
  // As a boot-log event the text keeps to one line: each run of line breaks is one blank.
  const ENError lost =
      ENError::Create("Нет соединения с сервером приложений.\r\rСервер не ответил", -1);
  EXPECT_EQ(LogErrorLine(lost), "ENError: Нет соединения с сервером приложений. Сервер не ответил");
}

class ENErrorBootLogTest : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so the environment variable already points into home_
  // here.
  void SetUp() override {
    ResetProcessNames();
    testing::PrepareTestBootLogFolder(home_ / "data");
  }
  // Runs before the members are destroyed, so the global folder name is cleared while the
  // temporary folder still exists.
  void TearDown() override {
    ResetProcessNames();
    BootLogFolder.clear();
  }
  // Binary mode keeps the line ends as written. A log that was never created reads as an empty
  // string.
  std::string Log() const {
    std::ifstream in(home_ / "data" / "ClientUpdater" / "ClientLog" / "QelBoot.log",
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Must stay declared before data_, whose initialiser uses it.
  testing::TempDir home_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").string()};
};

TEST_F(ENErrorBootLogTest, WritesClassNameAndBaseMessage) {
  ENError::Create("Нет файла<ALTERMSG>подробно", 3).WriteToBootLog();
  // regex_match has to cover the whole file, so this also proves that exactly one line was
  // written. The time after the date may be absent.
  const std::regex line(
      R"(\d\d\.\d\d\.\d{4}( \d\d:\d\d:\d\d)? ENError: Нет файла<ALTERMSG>подробно\r\n)");
  EXPECT_TRUE(std::regex_match(Log(), line)) << Log();
}

TEST_F(ENErrorBootLogTest, TheSystemsOwnTextFollowsInBrackets) {
  ENError error = ENError::Create("Нет доступа к папке", -1);
  error.SetLogDetail("Permission denied");
  error.WriteToBootLog();
  EXPECT_NE(Log().find(" ENError: Нет доступа к папке (Permission denied)\r\n"), std::string::npos)
      << Log();
}

TEST_F(ENErrorBootLogTest, RaiseLoggedLogsThenRaises) {
  // The condition guards the dereference below when the expected error was not raised.
  if (const auto e = ExpectError<ENError>([] { RaiseLogged("Не найден файл описания ресурсов"); },
                                          "Не найден файл описания ресурсов")) {
    EXPECT_EQ(Show(*e), (Shown{-1, 1, "Не найден файл описания ресурсов", "", "",
                               "Не найден файл описания ресурсов"}));
  }
  // The matcher accepts any message, as the check here is that the raised error still has its
  // alter text.
  if (const auto e = ExpectError<ENError>(
          [&] { RaiseLogged(ENError::CreateAlter("short", "long")); }, ::testing::_)) {
    EXPECT_EQ(e->AlterMsg(), "long");
  }
  // Read once after both raises: the second line must be added to the log without replacing the
  // first.
  const std::string log = Log();
  EXPECT_NE(log.find(" ENError: Не найден файл описания ресурсов\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" ENError: short\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace sarnol
