/*
 * Turns an argument text into separate arguments and back. The splitter walks the text once,
 * taking each run of backslashes together with the character after it, because only a double quote
 * there gives the run a special meaning. The quoting side writes exactly the doubling that the
 * splitter undoes, so the two must be changed together.
 */
#include "client/platform/runtime/command_line.h"

#include <algorithm>

namespace sarnol::platform {
namespace {

bool IsSeparator(char c) {
  return c == ' ' || c == '\t';
}

bool NeedsQuotes(std::string_view argument) {
  return argument.empty() || std::any_of(argument.begin(), argument.end(), [](char c) {
           // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative where
           // char is signed.
           return static_cast<unsigned char>(c) <= ' ' || c == '"';
         });
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> arguments;
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && IsSeparator(text[i])) ++i;
    if (i >= n) break;
    std::string argument;
    bool quoted = false;
    for (;;) {
      size_t backslashes = 0;
      while (i < n && text[i] == '\\') {
        ++backslashes;
        ++i;
      }
      // Three backslashes and a quote give one backslash and a literal quote; two and a quote give
      // one backslash, and the quote only switches the quoted state.
      bool literal = true;
      if (i < n && text[i] == '"') {
        if (backslashes % 2 == 0) {
          if (quoted && i + 1 < n && text[i + 1] == '"') {
            ++i;  // a doubled double quote inside a quoted run stands for one
          } else {
            literal = false;
            quoted = !quoted;
          }
        }
        backslashes /= 2;
      }
      argument.append(backslashes, '\\');
      if (i >= n || (!quoted && IsSeparator(text[i]))) break;
      if (literal) argument += text[i];
      ++i;
    }
    // Reached for an empty argument too, so a pair of double quotes on its own yields one empty
    // string.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::string QuoteCommandLineArgument(std::string_view argument) {
  if (!NeedsQuotes(argument)) return std::string(argument);
  std::string text = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        // The run was already copied once by the loop, so adding its length again doubles it: a\"b
        // becomes "a\\""b".
        text.append(backslashes, '\\');  // doubled: they stand for themselves
        text += '"';                     // doubled: it stands for one
      }
      backslashes = 0;
    }
    text += c;
  }
  text.append(backslashes, '\\');
  text += '"';
  return text;
}

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string text;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i) text += ' ';
    text += QuoteCommandLineArgument(arguments[i]);
  }
  return text;
}

}  // namespace sarnol::platform
