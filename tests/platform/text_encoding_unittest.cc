/*
 * Checks conversion between UTF-8, CP1251 and UTF-16, case-insensitive comparison, strict integer
 * parsing and UTF-8 validation. Most tests are tables or direct calls on literals, and no state
 * passes from one test to the next. The parsers come in two forms, one returning false and one
 * throwing ConvertError, and both are exercised.
 */
#include "client/platform/runtime/text_encoding.h"

#include <gtest/gtest.h>

#include "client/platform/runtime/exceptions.h"
#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::ExpectError;

TEST(TextEncoding, Cp1251RoundTripsCyrillicAndMarksTheRest) {
  const std::string text = "Обновление клиентской части №1 ёЁ";
  const std::string bytes = Utf8ToCp1251(text);
  EXPECT_EQ(bytes.size(), 33u);  // one byte per character
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xCE);
  EXPECT_EQ(Cp1251ToUtf8(bytes), text);
  // One question mark for each character, not for each of the six UTF-8 bytes.
  EXPECT_EQ(Utf8ToCp1251("日本"), "??");
}

TEST(TextEncoding, ExternalTextIsUtf8WhenValidElseCp1251) {
  EXPECT_EQ(DecodeExternalText("\xEF\xBB\xBFServerMode=HTTP"), "ServerMode=HTTP");
  EXPECT_EQ(DecodeExternalText("Привет"), "Привет");
  // In CP1251 the word starts with CF F0. CF opens a two-byte UTF-8 sequence that F0 cannot
  // continue, so the text is taken as CP1251.
  EXPECT_EQ(DecodeExternalText(Utf8ToCp1251("Привет")), "Привет");
  // FF FE marks UTF-16LE: 41 00 is A and 1F 04 is U+041F. The literal is split because the A would
  // otherwise be read as another hex digit of \xFE.
  EXPECT_EQ(DecodeExternalText(std::string("\xFF\xFE"
                                           "A\0\x1F\x04",
                                           6)),
            "AП");
}

TEST(TextEncoding, Utf16CountsCodeUnits) {
  EXPECT_EQ(Utf8ToUtf16("a"), u"a");
  // One unit for the letter and a surrogate pair for the emoji.
  EXPECT_EQ(Utf8ToUtf16("Я😀").size(), 3u);
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("Я😀")), "Я😀");
  // A lead byte without its continuation becomes the replacement character instead of an error.
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\xFFFD");
}

TEST(TextEncoding, CaseFoldsCyrillicNotJustAscii) {
  EXPECT_EQ(UpperCase("servintf.dll Файл ё"), "SERVINTF.DLL ФАЙЛ Ё");
  EXPECT_EQ(AsciiUpperCase("http Файл"), "HTTP Файл");
  EXPECT_TRUE(SameText("ДАННЫЕ\\A.DLL", "данные\\a.dll"));
  EXPECT_FALSE(SameText("a.dll", "a.dl"));
  // Case is ignored, so c against D decides; comparing bytes would put "abc" after "ABD".
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_GT(CompareText("b", "A"), 0);
}

// The simple mappings: one code point for one, outside the basic plane too, and none for a letter
// whose capital is two letters.
TEST(TextEncoding, CaseFoldingUsesTheSimpleMappingsOfEveryPlane) {
  struct Case {
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"ÿ", "Ÿ"},        // U+00FF to U+0178, out of Latin-1
      {"αβγσ", "ΑΒΓΣ"},  // Greek
      {"ß", "ß"},        // no simple capital
      {"𐐨", "𐐀"},        // Deseret, a surrogate pair in UTF-16
      {"ǆ", "Ǆ"},        // a digraph letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(UpperCase(c.lower), c.upper);
    EXPECT_TRUE(SameText(c.lower, c.upper));
  }
  EXPECT_EQ(LowerCase("ΣŸ𐐀"), "σÿ𐐨");
}

TEST(TextEncoding, IntegersParseStrictly) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when ok is true. $1F is 1 * 16 + 15 = 31, and 2147483648 is one past the
    // largest int.
    int value;
  } cases[] = {{"42", true, 42},
               {" -7 ", true, -7},
               {"$1F", true, 31},
               {"0x10", true, 16},
               {"2147483647", true, INT32_MAX},
               {"-2147483648", true, INT32_MIN},
               {"2147483648", false, 0},
               {"", false, 0},
               {"12a", false, 0},
               {"-", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  ExpectError<ConvertError>([&] { StrToInt("x"); }, ::testing::_);
}

TEST(TextEncoding, DecimalIntegersTakeNoHexadecimalForms) {
  const struct {
    const char* text;
    bool ok;
    int value;
  } cases[] = {{"10", true, 10},
               {"-5", true, -5},
               {" 10", true, 10},
               {"+7", true, 7},
               {"$10", false, 0},
               {"0x1A", false, 0},
               {"-$10", false, 0},
               {"", false, 0},
               {"99999999999", false, 0},
               {"1 0", false, 0},
               {"-2147483648", true, INT32_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int v = -99;
    EXPECT_EQ(TryDecimalToInt(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      // The throwing form must agree with the other on every row.
      EXPECT_EQ(DecimalToInt(c.text), c.value);
    } else {
      ExpectError<ConvertError>([&] { DecimalToInt(c.text); }, ::testing::_);
    }
  }
}

TEST(TextEncoding, IsValidUtf8FindsABadByteAnywhereInLongAsciiRuns) {
  // Twenty insert positions put the byte at the start, at the end and at every place between, so a
  // checker that skips ASCII in blocks of eight is tried both inside a block and in the tail.
  const std::string ascii(19, 'a');
  for (size_t at = 0; at <= ascii.size(); ++at) {
    SCOPED_TRACE(at);
    std::string text = ascii;
    // insert changes the string itself, hence the fresh copy before each check.
    EXPECT_TRUE(IsValidUtf8(text.insert(at, "Я")));
    text = ascii;
    EXPECT_FALSE(IsValidUtf8(text.insert(at, "\xD0")));  // a sequence cut short
    text = ascii;
    EXPECT_FALSE(IsValidUtf8(text.insert(at, "\xFF")));
  }
}

}  // namespace
}  // namespace sarnol
