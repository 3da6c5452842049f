#include "client/platform/runtime/delimited_text.h"

namespace sarnol {
namespace {

// Blanks and control characters: the separators of the non-strict reading.
bool IsSpace(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= ' ';
}

// The quoted item at text[pos] (which is the quote), with doubled quotes read as one; pos ends just
// after the closing quote, or at the end of the text when the item is never closed.
std::string ReadQuoted(std::string_view text, size_t& pos, char quote) {
  std::string item;
  ++pos;
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c != quote) {
      item += c;
      continue;
    }
    if (pos < text.size() && text[pos] == quote) {
      item += quote;
      ++pos;
      continue;
    }
    break;
  }
  return item;
}

}  // namespace

std::vector<std::string> ReadDelimitedText(std::string_view text, char delimiter, char quote) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> items;
  size_t pos = 0;
  auto skip_spaces = [&] {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
  };
  skip_spaces();
  while (pos < text.size()) {
    if (text[pos] == quote) {
      items.push_back(ReadQuoted(text, pos, quote));
    } else {
      const size_t start = pos;
      while (pos < text.size() && !IsSpace(text[pos]) && text[pos] != delimiter) ++pos;
      items.emplace_back(text.substr(start, pos - start));
    }
    skip_spaces();
    if (pos < text.size() && text[pos] == delimiter) {
      if (pos + 1 == text.size()) items.emplace_back();
      ++pos;
      skip_spaces();
    }
  }
  return items;
}

}  // namespace sarnol
