// The Windows command-line rules: splitting an argument text into arguments as the C runtime of a
// Windows program does, and quoting an argument so that the split gives it back unchanged. Pure
// text; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sarnol::platform {

// The arguments of an argument text (the text after the program name). Blanks and tabs outside
// double quotes separate arguments; a double quote opens or closes a quoted run, and a doubled one
// inside a quoted run stands for one double quote; 2n backslashes before a double quote stand for n
// backslashes, 2n + 1 for n backslashes and a literal double quote; other backslashes are kept.
std::vector<std::string> SplitCommandLine(std::string_view text);

// The argument as it goes on a command line: unchanged unless it is empty or holds a blank, a
// control character or a double quote; then it is put in double quotes, each inner double quote
// doubled and each run of backslashes before a double quote (an inner one or the closing one)
// doubled, so that SplitCommandLine reads it back as it was.
std::string QuoteCommandLineArgument(std::string_view argument);

// The arguments quoted and joined by single blanks.
std::string JoinCommandLine(const std::vector<std::string>& arguments);

}  // namespace sarnol::platform
