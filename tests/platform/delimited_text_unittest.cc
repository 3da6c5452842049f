/*
 * Runs ReadDelimitedText over a table of texts, with the semicolon as delimiter and the double
 * quote as quote character.
 */
#include "client/platform/runtime/delimited_text.h"

#include <gtest/gtest.h>

namespace sarnol {
namespace {

TEST(DelimitedText, NonStrictReadingSplitsAtDelimitersBlanksAndQuotes) {
  using Items = std::vector<std::string>;
  // A delimiter at the very end adds an empty item, but not when a blank follows it. The explicit
  // length 6 keeps the zero character inside the string; reading stops there, so c is not
  // returned.
  struct Case {
    std::string text;
    Items items;
  } cases[] = {
      {"", {}},
      {"   \t\r\n", {}},
      {"a;b", {"a", "b"}},
      {" a ; b ", {"a", "b"}},
      {"a b;c", {"a", "b", "c"}},  // a blank separates like the delimiter
      {"\\\\srv\\My Share;d:\\x", {"\\\\srv\\My", "Share", "d:\\x"}},
      {"\"\\\\srv\\My Share\";d:\\x", {"\\\\srv\\My Share", "d:\\x"}},
      {"\"a;b\"", {"a;b"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"ab\"cd", {"ab", "cd"}},
      {"\"open ended", {"open ended"}},
      {"\"\"", {""}},
      {"a;", {"a", ""}},
      {"a; ", {"a"}},
      {";;", {"", "", ""}},
      {";a", {"", "a"}},
      {"a;;b", {"a", "", "b"}},
      {std::string("a;b\0;c", 6), {"a", "b"}},
      {"Путь 1;Путь2", {"Путь", "1", "Путь2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadDelimitedText(c.text, ';', '"'), c.items);
  }
}

}  // namespace
}  // namespace sarnol
