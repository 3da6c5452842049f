#include "client/kernel/base/visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace sarnol {
namespace {

TEST(VisibleText, ShowsEveryControlAsItsCode) {
  struct Case {
    const char* name;
    std::string text;
    LineBreaks line_breaks;
    std::string shown;
  } cases[] = {
      {"plain text stays", "Отчёт построен: 2 файла.\tИтог", LineBreaks::kKept,
       "Отчёт построен: 2 файла.\tИтог"},
      {"title change and bell", "a\x1b]0;owned\x07z", LineBreaks::kKept, "a\\x1b]0;owned\\x07z"},
      {"clearing the screen, hidden text", "\x1b[2J\x1b[8mсекрет\x1b[0m", LineBreaks::kKept,
       "\\x1b[2J\\x1b[8mсекрет\\x1b[0m"},
      {"other C0, DEL, NUL", std::string("\x01\x08\x0b\x7f\0.", 6), LineBreaks::kKept,
       "\\x01\\x08\\x0b\\x7f\\x00."},
      {"line breaks of a text of lines", "один\r\nдва\nтри", LineBreaks::kKept, "один\r\nдва\nтри"},
      {"line breaks of a text of one line", "один\r\nдва", LineBreaks::kShown, "один\\x0d\\x0aдва"},
      // C1 as UTF-8 characters (CSI, NEL, the last one) and the next character, which stays.
      {"C1 characters",
       "\xc2\x9b"
       "2J\xc2\x85\xc2\x9f\xc2\xa0",
       LineBreaks::kKept, "\\u009b2J\\u0085\\u009f\xc2\xa0"},
      // A byte that is no part of valid UTF-8 could be a C1 control on an 8-bit terminal.
      {"bytes outside UTF-8",
       "\x9b"
       "2J \xd0 \xe0\x80\x80 \xed\xa0\x80 \xf0\x9f\x98\x80",
       LineBreaks::kKept, "\\x9b2J \\xd0 \\xe0\\x80\\x80 \\xed\\xa0\\x80 \xf0\x9f\x98\x80"},
      {"a sequence cut at the end", "ok\xd0", LineBreaks::kKept, "ok\\xd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VisibleText(c.text, c.line_breaks), c.shown);
  }
}

}  // namespace
}  // namespace sarnol
