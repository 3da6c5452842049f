/*
 * Small helpers for joining, searching, splitting and rewriting UTF-8 text. They keep no state,
 * and apart from AppendToArray, which extends the caller's list, they return new values.
 */
#include "client/kernel/base/strings.h"

#include "client/platform/runtime/text_encoding.h"

namespace sarnol {

std::string JoinStrings(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    // The test looks at the output, not the position, so leading empty items add no separator: "",
    // "a", "b" joined by "," gives "a,b", while "a", "", "b" gives "a,,b".
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

void AppendToArray(std::vector<std::string>& items, std::string text) {
  items.push_back(std::move(text));
}

int IndexOfText(const std::vector<std::string>& items, std::string_view text) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (SameText(items[i], text)) return static_cast<int>(i);
  }
  return -1;
}

int IndexOfText(std::string_view text, const std::vector<std::string>& items) {
  return IndexOfText(items, text);
}

bool StartsWithStr(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}

bool StartsWithStrLocale(std::string_view text, std::string_view prefix) {
  // Compare as many characters of the text as the prefix holds.
  const size_t count = Utf8ToUtf16(prefix).size();
  const std::u16string head = Utf8ToUtf16(text).substr(0, count);
  return CompareStr(Utf16ToUtf8(head), prefix) == 0;
}

std::string ReplaceAll(std::string_view text, std::string_view old_text,
                       std::string_view new_text) {
  // An empty search text would match at the same position forever.
  if (old_text.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at; (at = text.find(old_text, from)) != std::string_view::npos;
       from = at + old_text.size()) {
    out.append(text.substr(from, at - from));
    // Inserted text is not searched again, so replacing "a" with "aa" ends normally.
    out.append(new_text);
  }
  out.append(text.substr(from));
  return out;
}

// Empty pieces are kept, so "a;;b;" gives "a", "", "b" and "", but an empty text gives no pieces.
std::vector<std::string> SplitDelimited(std::string_view text, char delimiter) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  size_t from = 0;
  for (size_t at; (at = text.find(delimiter, from)) != std::string_view::npos; from = at + 1) {
    pieces.emplace_back(text.substr(from, at - from));
  }
  pieces.emplace_back(text.substr(from));
  return pieces;
}

std::string NormalizeLineBreaks(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR is added only where none precedes, so "a\nb\r\n" becomes "a\r\nb\r\n"; a CR standing
    // alone is kept.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace sarnol
