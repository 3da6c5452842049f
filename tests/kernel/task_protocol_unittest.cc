#include "client/kernel/session/task_protocol.h"

#include <gtest/gtest.h>

#include "client/kernel/session/n_server.h"
#include "tests/kernel/support/scripted_session.h"
#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::ExpectError;

// Turns one array level into text so that a whole column compares at once; a difference of variant
// type between elements does not show here.
std::vector<std::string> Texts(const Variant& array) {
  std::vector<std::string> texts;
  for (const Variant& value : array.Items()) texts.push_back(value.ToString());
  return texts;
}

// Messages come out as lines ending in CR LF, numbered only when there is more than one of the
// kind, and their elements are taken out of the document. The tags match in any case, and a
// message may also be the direct text of its element, as with the single "h".
TEST(ReadTaskReply, SeparatesWarningsAndHints) {
  struct Case {
    const char* reply;
    const char* warnings;
    const char* hints;
    // Xml() of what is left after the messages are removed; empty text stands for an absent
    // document.
    const char* document;
  } cases[] = {
      {"<R><WARNINGS><W>Low disk</W></WARNINGS><DATA a=\"1\"/><HINTS><H>a</H><H>b</H></HINTS></R>",
       "Low disk\r\n", "1. a\r\n2. b\r\n", "<R><DATA a=\"1\"/></R>"},
      // Numbering continues across the results of a compound reply.
      {"<TASK><R1><WARNINGS><W>w1</W><W>w2</W></WARNINGS></R1>"
       "<R2><warnings><W>w3</W><W>w4</W></warnings><Hints>h</Hints></R2></TASK>",
       "1. w1\r\n2. w2\r\n3. w3\r\n4. w4\r\n", "h\r\n", "<TASK><R1/><R2/></TASK>"},
      {"<task><R1><WARNINGS><W>x</W></WARNINGS></R1></task>", "x\r\n", "", "<task><R1/></task>"},
      // A single result is not searched below its own children.
      {"<R><SUB><WARNINGS><W>deep</W></WARNINGS></SUB></R>", "", "",
       "<R><SUB><WARNINGS><W>deep</W></WARNINGS></SUB></R>"},
      {"<TASK/>", "", "", "<TASK/>"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Stale starting values show that all three outputs are overwritten, even by an empty reply.
    std::string warnings = "stale";
    std::string hints = "stale";
    XmlElement document = NewRootNode("stale");
    ReadTaskReply(c.reply, warnings, hints, document);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(hints, c.hints);
    EXPECT_EQ(document.Xml(), c.document);
  }
}

TEST(ReadTaskReply, MalformedReplies) {
  std::string warnings;
  std::string hints;
  XmlElement document;
  ExpectError<IntfCastError>(
      [&] { ReadTaskReply("<TASK><A/>text<B/></TASK>", warnings, hints, document); }, ::testing::_);
  ExpectError<Exception>([&] { ReadTaskReply("<R>", warnings, hints, document); },
                         ::testing::StartsWith("Error loading XML:\r\n"));
}

// The ";" separates values and does not follow the last one; a backslash goes before ";", LF and
// "\", while CR stays bare. An array of one empty string gives empty text, whereas an array
// without values, an unassigned variant and Null give "emptyArray", so the two cases remain
// distinguishable.
TEST(VariantArrayToText, EscapesAndSeparates) {
  struct Case {
    Variant values;
    const char* text;
  } cases[] = {
      {Variant(std::vector<Variant>{"a;b", "c", "\\"}), "a\\;b;c;\\\\"},
      {Variant(std::vector<Variant>{"line\nnext\r", 5, ""}), "line\\\nnext\r;5;"},
      {Variant(std::vector<Variant>{""}), ""},
      {Variant(std::vector<Variant>{}), "emptyArray"},
      {Variant(), "emptyArray"},
      {Variant::Null(), "emptyArray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VariantArrayToText(c.values), c.text);
  }
}

// The bounds are the field count, then the row count, and the result is indexed by field first. In
// "1;x\n2;y\n" a LF moves on to the next row, so Items()[0] collects the first fields, 1 and 2,
// and Items()[1] collects x and y.
TEST(TextToVariantArray, TwoDimensionalRows) {
  const Variant rows = TextToVariantArray("1;x\n2;y\n", 2, 2);
  EXPECT_EQ(Texts(rows.Items()[0]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Texts(rows.Items()[1]), (std::vector<std::string>{"x", "y"}));
  // Text after the last terminator is ignored.
  const Variant partial = TextToVariantArray("1;x\n2;y", 2, 2);
  // No ";" or LF closes the y, so its cell keeps its empty start value.
  EXPECT_EQ(Texts(partial.Items()[1]), (std::vector<std::string>{"x", ""}));
  // Carriage returns go everywhere, escaped ones too; escapes keep ";", LF and "\".
  const Variant escaped = TextToVariantArray("a\\;b;c\\\nd\r\n\\\\;\\\re\n", 2, 2);
  // The first row ends at the unescaped LF after d. In the second row "\\" gives one backslash,
  // and the escaped CR vanishes together with its escape, leaving e.
  EXPECT_EQ(Texts(escaped.Items()[0]), (std::vector<std::string>{"a;b", "\\"}));
  EXPECT_EQ(Texts(escaped.Items()[1]), (std::vector<std::string>{"c\nd", "e"}));
  EXPECT_EQ(TextToVariantArray("", 0, 0).Items().size(), 0u);
  // The field dimension exists even without rows: two fields give two empty columns.
  EXPECT_EQ(TextToVariantArray("", 2, 0).Items().size(), 2u);
}

// With a single bound, LF closes a value as ";" does but also sets the position back to the first
// element.
TEST(TextToVariantArray, OneDimensionalStartsAgainAtEachLineFeed) {
  EXPECT_EQ(Texts(TextToVariantArray("a;b;c;", 3)), (std::vector<std::string>{"a", "b", "c"}));
  // The a goes to element 0 and b to 1, then the LF returns to 0, where c replaces a; element 2 is
  // never reached and stays empty.
  EXPECT_EQ(Texts(TextToVariantArray("a;b\nc\n", 3)), (std::vector<std::string>{"c", "b", ""}));
  // Round trip of a value list.
  const Variant values(std::vector<Variant>{"a;b", "x\\y", "line\nnext", ""});
  // VariantArrayToText leaves the last value open, so the added ";" closes it for the reader.
  EXPECT_EQ(Texts(TextToVariantArray(VariantArrayToText(values) + ";", 4)), Texts(values));
}

TEST(TextToVariantArray, ValuesBeyondTheBoundsFail) {
  const std::function<void()> calls[] = {
      [] { TextToVariantArray("1;2;3\n", 2, 1); }, [] { TextToVariantArray("1\n2\n", 1, 1); },
      [] { TextToVariantArray("a;b;", 1); },       [] { TextToVariantArray("", -1, 0); },
      [] { TextToVariantArray("", -1); },
  };
  for (const auto& call : calls) {
    testing::ExpectError<Exception>(call, "Variant or safe array index out of bounds");
  }
}

TEST(Currency, TextForms) {
  struct Case {
    std::int64_t value;
    const char* text;
  } cases[] = {{125000, "12.5"},
               {0, "0"},
               {-1, "-0.0001"},
               {30000, "3"},
               {INT64_MAX, "922337203685477.5807"},
               {INT64_MIN, "-922337203685477.5808"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CurrencyToText(c.value), c.text);
    EXPECT_EQ(TextToCurrency(c.text), c.value);
  }
  EXPECT_EQ(TextToCurrency(" 1.23456 "), 12346);
  EXPECT_EQ(TextToCurrency("-1.23455"), -12346);
  EXPECT_EQ(TextToCurrency("+.5"), 5000);
  for (const char* bad : {"", "1,5", "1.2.3", "abc", "-", "922337203685477.5808", "1e3"}) {
    testing::ExpectError<ConvertError>([&] { TextToCurrency(bad); },
                                       "\"" + std::string(bad) + "\" не является числом");
  }
}

using TaskProtocolTest = testing::SessionTest;

// The task is parsed and written anew before it is sent: single quotes become double ones and two
// attributes are appended after the caller's own.
TEST_F(TaskProtocolTest, ExecuteTaskReturnsTheResultAndShowsWarningsAndHints) {
  transport_->Reply(
      "<R ok=\"1\"><WARNINGS><W>Low disk</W></WARNINGS><HINTS><H>a</H><H>b</H></HINTS></R>");
  EXPECT_EQ(ExecuteTask("<CLIENTUPDATE action='get_resource_description' />"), "<R ok=\"1\"/>");
  EXPECT_EQ(
      transport_->Tasks(),
      std::vector<std::string>{"<CLIENTUPDATE action=\"get_resource_description\" zip_result=\"1\" "
                               "TRUST_CODE=\"B268983D21BB91E93D1D8F983DD0AF16\"/>"});
  // Each kind of message gets one dialog with its whole list, warnings first. The two hints are
  // numbered, the single warning is not.
  EXPECT_EQ(ui_.shown, (std::vector<std::string>{
                           "Dialog " + std::to_string(mtWarning) + " 4 Low disk\r\n",
                           "Dialog " + std::to_string(mtInformation) + " 4 1. a\r\n2. b\r\n"}));
}

TEST_F(TaskProtocolTest, ExecuteTaskDocumentGivesTheDocumentTheResultTextWouldGive) {
  const std::string reply =
      "<R ok=\"1\"><WARNINGS><W>Low "
      "disk</W></WARNINGS><FILE>QUJD</FILE><HINTS><H>a</H></HINTS></R>";
  transport_->Reply(reply);
  const XmlElement document = ExecuteTaskDocument("<PUBLIC action='x'/>");
  const std::vector<std::string> shown = ui_.shown;
  ui_.shown.clear();
  transport_->Reply(reply);
  EXPECT_EQ(document.Xml(), LoadReplyDocument(ExecuteTask("<PUBLIC action='x'/>")).Xml());
  EXPECT_EQ(document.Xml(), "<R ok=\"1\"><FILE>QUJD</FILE></R>");
  EXPECT_EQ(shown, ui_.shown);
  EXPECT_EQ(shown.size(), 2u);

  // Errors as ExecuteTask raises them.
  const std::string error =
      "error: <ERROR code=\"7\"><MESSAGE><![CDATA[Нет прав]]></MESSAGE></ERROR>";
  transport_->Reply(error);
  const std::string raised = testing::Raised([] { ExecuteTaskDocument("<PUBLIC action='x'/>"); });
  transport_->Reply(error);
  EXPECT_EQ(raised, testing::Raised([] { ExecuteTask("<PUBLIC action='x'/>"); }));
  EXPECT_TRUE(raised.starts_with("ENError: ")) << raised;
  testing::ExpectError<AssertionFailure>(
      [] { ExecuteTaskDocument("not xml"); },
      "Системная ошибка. Неверное XML задание: not xml (ServIntf)");
}

// Used on a raw reply, the loader itself shows the messages and removes them; empty text gives an
// absent element and no error.
TEST_F(TaskProtocolTest, LoadReplyDocumentShowsTheMessages) {
  const XmlElement document = LoadReplyDocument("<R><HINTS><H>h</H></HINTS><A/></R>");
  EXPECT_EQ(document.Xml(), "<R><A/></R>");
  EXPECT_EQ(ui_.shown,
            std::vector<std::string>{"Dialog " + std::to_string(mtInformation) + " 4 h\r\n"});
  EXPECT_FALSE(LoadReplyDocument(""));
}

TEST_F(TaskProtocolTest, ExecuteTaskRefusesWhatItCannotRun) {
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[] { ExecuteTask("not xml"); },
       "Системная ошибка. Неверное XML задание: not xml (ServIntf)"},
      {[] { ExecuteTask("<CLIENTUPDATE action=\"x\" timeout=\"\"/>"); },
       "Данный метод не поддерживает асинхронный запуск (ServIntf)"},
      {[] { RunJob(NewRootNode("A"), nullptr, false, nullptr); }, "Assertion failure (ServIntf)"},
      {[] { RunJobEx(NewRootNode("A"), nullptr, false, true, nullptr); },
       "Assertion failure (JobResultHandler, line 115)"},
  };
  for (const Case& c : cases) {
    testing::ExpectError<AssertionFailure>(c.call, c.message);
  }
  EXPECT_TRUE(transport_->calls.empty());
}

TEST_F(TaskProtocolTest, ExecuteTaskRaisesServerErrors) {
  transport_->Reply(
      "error: <ERROR code=\"7\"><MESSAGE><![CDATA[Нет прав]]></MESSAGE>"
      "<ALTERMSG><![CDATA[детали]]></ALTERMSG></ERROR>");
  if (const auto e =
          ExpectError<ENError>([&] { ExecuteTask("<PUBLIC action=\"x\"/>"); }, ::testing::_)) {
    EXPECT_EQ(e->Code(), 7);
    EXPECT_EQ(e->Msg(), "Нет прав");
    EXPECT_EQ(e->AlterMsg(), "детали");
  }
}

TEST_F(TaskProtocolTest, FetchSendsTheRequestAndReadsThePackets) {
  transport_->Reply(
      "<DATASETFETCH recordCount=\"10\" fieldCount=\"2\" rowCount=\"2\" headerCount=\"2\" "
      "deletedCount=\"1\" dataVersion=\"13.25\" finished=\"1\">"
      "<HEADER><![CDATA[h1;h\\;2\n]]></HEADER><DELETED><![CDATA[7\n]]></DELETED>"
      "<RESULT><![CDATA[1;x\n2;y\n]]></RESULT></DATASETFETCH>");
  Variant header;
  Variant deleted;
  bool finished = false;
  CurrencyValue data_version = 125000;
  std::int32_t record_count = 0;
  const Variant rows = NServer()->Fetch("PROV", Variant(std::vector<Variant>{"ID", "NAME"}),
                                        Variant(std::vector<Variant>{5, "a;b"}), Variant(),
                                        Variant(), Variant(), 100, Variant(std::vector<Variant>{}),
                                        header, finished, data_version, record_count, deleted);
  EXPECT_EQ(transport_->Tasks(),
            std::vector<std::string>{
                "<DATASETFETCH action=\"fetch\" providerName=\"PROV\" paramNames=\"ID;NAME\" "
                "paramValues=\"5;a\\;b\" fields=\"emptyArray\" indexFieldNames=\"emptyArray\" "
                "indexFieldValues=\"emptyArray\" headFields=\"emptyArray\" maxRows=\"100\" "
                "dataVersion=\"12.5\" zip_result=\"1\" "
                "TRUST_CODE=\"94FE8B55017E6951668F1FAABD2DA769\"/>"});
  EXPECT_EQ(Texts(rows.Items()[0]), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Texts(rows.Items()[1]), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Texts(header), (std::vector<std::string>{"h1", "h;2"}));
  EXPECT_EQ(Texts(deleted), std::vector<std::string>{"7"});
  EXPECT_TRUE(finished);
  EXPECT_EQ(data_version, 132500);
  EXPECT_EQ(record_count, 10);
}

TEST_F(TaskProtocolTest, FetchWithoutPacketsOrCounters) {
  const std::string counters =
      "fieldCount=\"1\" rowCount=\"0\" headerCount=\"0\" deletedCount=\"0\" dataVersion=\"0\" "
      "finished=\"0\"";
  transport_->Reply("<DATASETFETCH recordCount=\"0\" " + counters + "/>");
  Variant header;
  Variant deleted;
  bool finished = true;
  CurrencyValue data_version = 0;
  std::int32_t record_count = -1;
  const Variant rows =
      NServer()->Fetch("PROV", Variant(), Variant(), Variant(), Variant(), Variant(), 0, Variant(),
                       header, finished, data_version, record_count, deleted);
  EXPECT_EQ(rows.Items().size(), 1u);
  EXPECT_TRUE(rows.Items()[0].Items().empty());
  EXPECT_TRUE(header.Items().empty());
  EXPECT_FALSE(finished);
  EXPECT_EQ(record_count, 0);

  transport_->Reply("<DATASETFETCH " + counters + "/>");
  testing::ExpectError<Exception>(
      [&] {
        NServer()->Fetch("PROV", Variant(), Variant(), Variant(), Variant(), Variant(), 0,
                         Variant(), header, finished, data_version, record_count, deleted);
      },
      "XMLPr.ExtractVal:\rXML format error!");
}

}  // namespace
}  // namespace sarnol
