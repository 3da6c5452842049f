// The demonstration data provider: value lists read with their escapes, packet rows that read back
// as the values they were made of, rows fetched in pages that continue after the last ID, and
// fetches naming what the provider does not have refused with the name.
#include "server/demo/demo_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/kernel/base/xml.h"
#include "tests/support/expect_error.h"

namespace sarnol::testing {
namespace {

using Values = std::vector<std::string>;

TEST(DemoDataTest, ValueListsAndPacketRowsReadBackAsTheirValues) {
  const struct {
    std::string text;
    Values values;
  } lists[] = {
      {"", {}},
      {"emptyArray", {}},
      {"ID", {"ID"}},
      {"ID;NAME;", {"ID", "NAME", ""}},
      {"a\\;b;c\\\\;\\d", {"a;b", "c\\", "d"}},
  };
  for (const auto& c : lists) EXPECT_EQ(ParseValueList(c.text), c.values) << c.text;
  ExpectError<ENError>([] { ParseValueList("a;b\\"); },
                       "Неверный список значений: \"\\\" в конце.");

  // A row's text never closes its CDATA section and reads back without its carriage returns.
  const Values row = {"a;b", "c\\d", "e]]>f", "g\r\nh", ""};
  std::string text;
  AppendPacketRow(row, text);
  EXPECT_EQ(text.find("]]>"), std::string::npos) << text;
  ASSERT_TRUE(text.ends_with("\n")) << text;
  EXPECT_EQ(ParseValueList(text.substr(0, text.size() - 1)),
            (Values{"a;b", "c\\d", "e]]>f", "g\nh", ""}));
}

TEST(DemoDataTest, RowsComeInPagesAndUnknownNamesAreRefused) {
  const auto fetch = [](const std::string& attributes) {
    return ElementFromText(
        DemoFetchReply(ElementFromText(
            "<DATASETFETCH action=\"fetch\" providerName=\"demo_clients\" " + attributes + "/>",
            true)),
        true);
  };
  const XmlElement first = fetch("fields=\"ID\" maxRows=\"100\" headFields=\"ROW_COUNT\"");
  EXPECT_EQ(first.Attribute("recordCount"), "250");
  EXPECT_EQ(first.Attribute("rowCount"), "100");
  EXPECT_EQ(first.Attribute("finished"), "0");
  const XmlElement rest =
      fetch("fields=\"ID\" indexFieldNames=\"ID\" indexFieldValues=\"200\" maxRows=\"100\"");
  EXPECT_EQ(rest.Attribute("rowCount"), "50");
  EXPECT_EQ(rest.Attribute("finished"), "1");

  const struct {
    std::string attributes;
    std::string error;
  } refused[] = {
      {"fields=\"ID;AGE\"", "Поля \"AGE\" нет у поставщика данных DEMO_CLIENTS."},
      {"headFields=\"SUM\"", "Поля заголовка \"SUM\" нет у поставщика данных DEMO_CLIENTS."},
      {"paramNames=\"CITY\" paramValues=\"X\"",
       "Параметра \"CITY\" нет у поставщика данных DEMO_CLIENTS."},
      {"paramNames=\"NAME_PREFIX\"", "Числа имён и значений параметров не совпадают."},
      {"indexFieldNames=\"NAME\" indexFieldValues=\"x\"",
       "Продолжение выборки возможно только после значения поля ID."},
      {"maxRows=\"ten\"", "Неверное значение атрибута maxRows: \"ten\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.attributes);
    ExpectError<ENError>([&] { fetch(c.attributes); }, c.error);
  }
  ExpectError<ENError>([] { DemoMetadataReply("OTHER"); }, "Поставщик данных \"OTHER\" не найден.");
}

}  // namespace
}  // namespace sarnol::testing
