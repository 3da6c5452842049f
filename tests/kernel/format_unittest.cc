#include "client/kernel/base/format.h"

#include <gtest/gtest.h>

#include "client/platform/runtime/exceptions.h"
#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::ExpectError;

// An index also moves the position for what follows: in "%1:s %0:s %s" the plain %s comes after
// index 0 and so takes argument 1, "b". A star takes its number from the arguments in order, so
// "%-*.*d" with 6, 3, 5 has width 6, precision 3 and value 5.
TEST(Format, Directives) {
  const struct {
    const char* format;
    std::vector<Variant> args;
    const char* expected;
  } cases[] = {
      {"", {}, ""},
      {"100%% done", {}, "100% done"},
      {"file %s not found", {"a.dll"}, "file a.dll not found"},
      {"%d/%d", {3, -12}, "3/-12"},
      {"%.4d|%.4d|%5d|%-5d|", {42, -42, 42, 42}, "0042|-0042|   42|42   |"},
      {"%u %u", {7, -1}, "7 4294967295"},
      {"%x %X %.4x %.8x", {255, 255, 10, -1}, "FF FF 000A FFFFFFFF"},
      {"%x", {Variant(-1LL)}, "FFFFFFFFFFFFFFFF"},
      {"%d", {Variant(-9000000000LL)}, "-9000000000"},
      {"%d", {Variant::OfInteger(VarType::UInt64, -1)}, "18446744073709551615"},
      {"[%6s][%-6s][%.3s][%.2s]", {"ab", "ab", "abcdef", "Юникод"}, "[    ab][ab    ][abc][Юн]"},
      {"%5s|", {"Дом"}, "  Дом|"},
      {"%1:s %0:s %s", {"a", "b", "c"}, "b a b"},
      {"%*d|%-*.*d|", {4, 7, 6, 3, 5}, "   7|005   |"},
      {"%S %D", {"up", 1}, "up 1"},
      {"%s", {"a", "extra ignored"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Format(c.format, c.args), c.expected);
  }
}

TEST(Format, BadDirectivesAndArguments) {
  const struct {
    const char* format;
    std::vector<Variant> args;
  } cases[] = {
      {"%d", {"12"}},  // a text for a number
      {"%s", {12}},    // a number for a text
      {"%d", {1.5}},   // a fraction for an integer
      {"%d", {true}},  // a boolean is no integer
      {"%s", {Variant::Null()}},
      {"%s %s", {"one"}},  // too few arguments
      {"%5:s", {"a"}},     // index past the end
      {"%q", {1}},         // unknown type
      {"50%", {}},         // unfinished directive
      {"%-", {1}},
      {"%.", {1}},
      {"%*d", {"4", 1}},  // width from a text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    testing::ExpectError<ConvertError>(
        [&] { Format(c.format, c.args); },
        std::string("Format '") + c.format + "' invalid or incompatible with argument");
  }
}

}  // namespace
}  // namespace sarnol
