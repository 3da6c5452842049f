// The platform's reading of a delimited list in its non-strict form: items are separated by the
// delimiter and also by runs of blanks and control characters, and an item in quote characters
// keeps its blanks and delimiters, a doubled quote standing for one. Pure text; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sarnol {

// The items of the text in order. A delimiter that ends the text gives a final empty item; text
// after a NUL character is not read. A quoted item that is never closed runs to the end of the
// text.
std::vector<std::string> ReadDelimitedText(std::string_view text, char delimiter, char quote);

}  // namespace sarnol
