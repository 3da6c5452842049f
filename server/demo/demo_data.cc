/*
 * Builds a fixed table of sample rows in memory and answers metadata and fetch requests about it
 * as XML text. A fetch turns the requested names into positions in the definition tables, filters
 * the rows by name prefix, skips those up to the given ID and writes one page as escaped packet
 * text. Bad input is raised as an error before any of the reply is put together, except for header
 * names, which are looked up after the page is filled. The row table is built on first use and
 * then only read, so the calls need no particular order.
 */
#include "server/demo/demo_data.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "client/platform/runtime/text_encoding.h"
#include "server/base/server_error.h"

namespace sarnol {
namespace {

constexpr int kRows = 250;
// The most rows of one reply, whatever maxRows asks for.
constexpr int kMaxPage = 10000;

struct FieldDef {
  const char* name;
  int type;  // the client's data type number: 0 string, 1 date-time, 2 long, 3 currency
  int length;
  int scale;
};

// The order must match that of Row::values, since a position found here is used directly as an
// index there.
constexpr FieldDef kFields[] = {
    {"ID", 2, 0, 0}, {"NAME", 0, 100, 0}, {"CREATED", 1, 0, 0}, {"BALANCE", 3, 0, 2}};
// DemoFetchReply tells the two apart by position: 0 is the row count, anything else the total.
constexpr FieldDef kHeader[] = {{"ROW_COUNT", 2, 0, 0}, {"TOTAL_BALANCE", 3, 0, 2}};
constexpr FieldDef kParams[] = {{"NAME_PREFIX", 0, 100, 0}};

// One record, with its fields already as text; the balance is also kept in whole cents so that
// totals add up exactly.
struct Row {
  int id;
  std::string values[4];
  long long balance_cents;
};

// Expects an amount that is not negative: the remainder is printed as two digits, so 12345 gives
// "123.45" and 5 gives "0.05".
std::string Cents(long long cents) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld", cents / 100, cents % 100);
  return text;
}

// The provider's rows, made the same way every time; some names carry the characters that the
// packet text must escape.
const std::vector<Row>& Rows() {
  // The language runs this initializer once even when threads race to it, and the vector never
  // changes afterwards, so pointers to its rows stay valid.
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    for (int id = 1; id <= kRows; ++id) {
      std::string name = "Клиент " + std::to_string(id);
      if (id % 10 == 0) name = "ООО \"Север; Юг\\Запад\" №" + std::to_string(id);
      // Comes after the test for 10 and so wins for an ID divisible by both, such as 50.
      if (id % 25 == 0) name = "Филиал " + std::to_string(id) + "\nвторая строка <a>]]>";
      char created[32];
      // The day stays within 1 to 28, so the date is valid in any month; ID 28 gives day 1, minute
      // 28.
      std::snprintf(created, sizeof created, "2024-01-%02dT09:%02d:00.000", 1 + id % 28, id % 60);
      const long long cents = static_cast<long long>(id) * 12345 % 10000000;
      out.push_back(Row{id, {std::to_string(id), name, created, Cents(cents)}, cents});
    }
    return out;
  }();
  return rows;
}

int IndexOf(const FieldDef* defs, std::size_t count, const std::string& name, const char* what) {
  for (std::size_t i = 0; i < count; ++i)
    if (SameText(defs[i].name, name)) return static_cast<int>(i);
  RaiseServerError(std::string(what) + " \"" + name + "\" нет у поставщика данных " +
                   kDemoProvider + ".");
}

void RequireProvider(const std::string& provider) {
  if (!SameText(provider, kDemoProvider))
    RaiseServerError("Поставщик данных \"" + provider + "\" не найден.");
}

std::vector<std::string> ListAttribute(const XmlElement& task, std::string_view name) {
  return ParseValueList(task.Attribute(name).value_or(""));
}

}  // namespace

// Reads "a\;b;c" as "a;b" and "c". A trailing ";" adds an empty last value, so "a;" gives two
// values, while a single empty value cannot be told from an empty list.
std::vector<std::string> ParseValueList(std::string_view text) {
  std::vector<std::string> values;
  if (text.empty() || text == "emptyArray") return values;
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i == text.size()) RaiseServerError("Неверный список значений: \"\\\" в конце.");
      value += text[i];
    } else if (text[i] == ';') {
      values.push_back(std::move(value));
      // A moved-from string has an unspecified content, so it is emptied before the next value is
      // gathered.
      value.clear();
    } else {
      value += text[i];
    }
  }
  values.push_back(std::move(value));
  return values;
}

void AppendPacketRow(const std::vector<std::string>& values, std::string& out) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (const char c : values[i]) {
      if (c == '\r') continue;
      if (c == '\\' || c == ';' || c == '\n' || c == '>') out += '\\';
      out += c;
    }
    // The separators are added unescaped, which is what sets them apart from the same characters
    // inside a value. An empty list writes nothing, not even the line feed.
    out += i + 1 < values.size() ? ';' : '\n';
  }
}

std::string DemoMetadataReply(const std::string& provider) {
  RequireProvider(provider);
  const XmlElement root = ElementFromText("<metadata/>", true);
  root.SetAttribute("provider_name", kDemoProvider);
  const auto add = [&](const char* name, const FieldDef* defs, std::size_t count) {
    const XmlElement list = root.AppendChild(name);
    for (std::size_t i = 0; i < count; ++i) {
      const XmlElement def = list.AppendChild("field");
      def.SetAttribute("type", std::to_string(defs[i].type));
      def.SetAttribute("name", defs[i].name);
      def.SetAttribute("len", std::to_string(defs[i].length));
      def.SetAttribute("scale", std::to_string(defs[i].scale));
    }
  };
  add("fields", kFields, std::size(kFields));
  add("header", kHeader, std::size(kHeader));
  add("params", kParams, std::size(kParams));
  return root.Xml();
}

std::string DemoFetchReply(const XmlElement& task) {
  RequireProvider(task.Attribute("providerName").value_or(""));

  std::vector<int> columns;
  for (const std::string& name : ListAttribute(task, "fields"))
    columns.push_back(IndexOf(kFields, std::size(kFields), name, "Поля"));
  // No field list means all fields in table order; a given list keeps its own order and repeats.
  if (columns.empty())
    for (int i = 0; i < static_cast<int>(std::size(kFields)); ++i) columns.push_back(i);

  const std::vector<std::string> param_names = ListAttribute(task, "paramNames");
  const std::vector<std::string> param_values = ListAttribute(task, "paramValues");
  if (param_names.size() != param_values.size())
    RaiseServerError("Числа имён и значений параметров не совпадают.");
  std::string prefix;
  for (std::size_t i = 0; i < param_names.size(); ++i) {
    // Called only to reject unknown names. With a single parameter defined, the value can only be
    // the prefix; if the name is repeated, the last value counts.
    IndexOf(kParams, std::size(kParams), param_names[i], "Параметра");
    prefix = param_values[i];
  }

  const std::vector<std::string> index_names = ListAttribute(task, "indexFieldNames");
  const std::vector<std::string> index_values = ListAttribute(task, "indexFieldValues");
  // IDs start at 1, so 0 skips nothing and gives the first page.
  long long after = 0;
  if (!index_names.empty()) {
    if (index_names.size() != 1 || !SameText(index_names[0], "ID") || index_values.size() != 1 ||
        !TryStrToInt64(index_values[0], after)) {
      RaiseServerError("Продолжение выборки возможно только после значения поля ID.");
    }
  }

  long long max_rows = 0;
  const std::string max_text = task.Attribute("maxRows").value_or("0");
  if (!TryStrToInt64(max_text, max_rows))
    RaiseServerError("Неверное значение атрибута maxRows: \"" + max_text + "\"");
  // Zero or a negative number asks for the largest page, not for an empty one.
  if (max_rows <= 0 || max_rows > kMaxPage) max_rows = kMaxPage;

  // Holds the matches of all pages, so the record count and the header total stay the same while
  // the client pages on. An empty prefix matches every row.
  std::vector<const Row*> matching;
  for (const Row& row : Rows())
    if (row.values[1].starts_with(prefix)) matching.push_back(&row);

  std::string result;
  int row_count = 0;
  bool finished = true;
  for (const Row* row : matching) {
    if (row->id <= after) continue;
    // Tested only once a further row is at hand, so a page that ends exactly on the last match is
    // still reported as finished. With maxRows 125 and no prefix, the first page stops at ID 126
    // unfinished, and the second, after 125, takes the remaining 125 rows and is finished.
    if (row_count == max_rows) {
      finished = false;
      break;
    }
    std::vector<std::string> values;
    for (const int column : columns) values.push_back(row->values[column]);
    AppendPacketRow(values, result);
    ++row_count;
  }

  std::vector<std::string> header;
  for (const std::string& name : ListAttribute(task, "headFields")) {
    if (IndexOf(kHeader, std::size(kHeader), name, "Поля заголовка") == 0) {
      header.push_back(std::to_string(matching.size()));
    } else {
      long long total = 0;
      // Summed in cents before formatting; all 250 rows give 387324375, written as "3873243.75".
      for (const Row* row : matching) total += row->balance_cents;
      header.push_back(Cents(total));
    }
  }
  std::string header_text;
  if (!header.empty()) AppendPacketRow(header, header_text);

  // Written as text: the client reads the counts and the three packets by their exact markers.
  return "<DATASETFETCH recordCount=\"" + std::to_string(matching.size()) + "\" fieldCount=\"" +
         std::to_string(columns.size()) + "\" rowCount=\"" + std::to_string(row_count) +
         "\" headerCount=\"" + std::to_string(header.size()) +
         "\" deletedCount=\"0\" dataVersion=\"1\" finished=\"" + (finished ? "1" : "0") +
         "\"><HEADER><![CDATA[" + header_text + "]]></HEADER><DELETED><![CDATA[]]></DELETED>" +
         "<RESULT><![CDATA[" + result + "]]></RESULT></DATASETFETCH>";
}

}  // namespace sarnol
