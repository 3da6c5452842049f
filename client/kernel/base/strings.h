// Text and list-of-text operations of the session library: joining, splitting, searching ignoring
// case, replacing and line-break normalisation. Pure functions; safe from any thread.
#pragma once

#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace sarnol {

// Joins the items, putting the separator before an item only when the text so far is not empty.
std::string JoinStrings(const std::vector<std::string>& items, std::string_view separator);
void AppendToArray(std::vector<std::string>& items, std::string text);
// The index of the first item equal to text ignoring case, or -1.
int IndexOfText(const std::vector<std::string>& items, std::string_view text);
int IndexOfText(std::string_view text, const std::vector<std::string>& items);
// True when text begins with prefix exactly (always for the empty prefix).
bool StartsWithStr(std::string_view text, std::string_view prefix);
// The same test by the locale's case-sensitive comparison of characters.
bool StartsWithStrLocale(std::string_view text, std::string_view prefix);
// Replaces every occurrence of old_text, left to right, without rescanning replaced text.
std::string ReplaceAll(std::string_view text, std::string_view old_text, std::string_view new_text);
// The pieces between the (ASCII) delimiters, kept exactly; the empty text gives no pieces.
std::vector<std::string> SplitDelimited(std::string_view text, char delimiter);
// The items of any list of strings as an array, in order.
template <std::ranges::input_range List>
std::vector<std::string> StringsToArray(const List& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.emplace_back(item);
  return out;
}
// When the text holds a LF, turns every LF without a CR before it into CR LF.
std::string NormalizeLineBreaks(std::string_view text);
}  // namespace sarnol
