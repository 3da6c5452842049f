/*
 * Pins down how a command line is split into arguments by the Windows rules for blanks, quotes and
 * backslashes, and how arguments are quoted and joined so that splitting the result returns the
 * same list.
 */
#include "client/platform/runtime/command_line.h"

#include <gtest/gtest.h>

namespace sarnol::platform {
namespace {

using Arguments = std::vector<std::string>;

TEST(SplitCommandLineTest, FollowsTheWindowsRules) {
  // Backslashes are special only before a quote, where each pair gives one: in a\\"b c" the pair
  // leaves one backslash and the quote opens a quoted stretch, giving a\b c. An odd one out makes
  // the quote a plain character.
  struct Case {
    const char* text;
    Arguments arguments;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {" /PREFIX:X\t/ROOTPROCESS:123  /AFTERUPDATE",
       {"/PREFIX:X", "/ROOTPROCESS:123", "/AFTERUPDATE"}},
      {R"("/INI:C:\My Files\q.ini" /A)", {R"(/INI:C:\My Files\q.ini)", "/A"}},
      {R"("" /A "")", {"", "/A", ""}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("say ""hi""")", {R"(say "hi")"}},
      {R"(a\\b \\server\share)", {R"(a\\b)", R"(\\server\share)"}},
      {R"(a\"b a\\"b c" d)", {R"(a"b)", R"(a\b c)", "d"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("open ended)", {"open ended"}},
      {"\"line\nbreak\" tail\\", {"line\nbreak", "tail\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitCommandLine(c.text), c.arguments);
  }
}

TEST(QuoteCommandLineArgumentTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* argument;
    const char* quoted;
  } cases[] = {
      {"/PREFIX:X", "/PREFIX:X"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say ""hi""")"},
      {R"(C:\My Files\)", R"("C:\My Files\\")"},
      {R"(a\"b)", R"("a\\""b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(QuoteCommandLineArgument(c.argument), c.quoted);
  }
}

TEST(JoinCommandLineTest, SplitGivesTheArgumentsBack) {
  const Arguments lists[] = {
      {},
      {""},
      {"/A", "", "/B"},
      {R"(/INI:C:\My Files\q.ini)", R"(/UPDATESHAREPATH:\\srv\Client Files\)"},
      {R"(a\"b)", R"(\\")", R"(" \ ")", "\"", "\\", "x\\\\\\\"y z"},
      {"/PREFIX:Цех 1", "\x01\x7f", "a\tb\nc"},
  };
  for (const Arguments& arguments : lists) {
    const std::string text = JoinCommandLine(arguments);
    SCOPED_TRACE(text);
    EXPECT_EQ(SplitCommandLine(text), arguments);
    // One more argument must add exactly one, which fails if the joined text leaves a quote open.
    EXPECT_EQ(SplitCommandLine(" " + text + " /AFTERUPDATE").size(), arguments.size() + 1);
  }
}

}  // namespace
}  // namespace sarnol::platform
