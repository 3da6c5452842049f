// Texts that came from a peer (a server's error messages, hints, warnings and questions, packet
// names, job progress texts) as they may be shown on a terminal or in a window: a control
// character in them would change the terminal (its title, the screen, hidden text), so every one
// is shown as its code instead.
#pragma once

#include <string>
#include <string_view>

namespace sarnol {

enum class LineBreaks {
  kKept,   // a text of several lines: CR and LF stay line breaks
  kShown,  // a text of one line: CR and LF are shown as codes too
};

// The text with every control character shown: C0 (tabs kept, line breaks as asked) and DEL as
// "\x1b", C1 characters as "\u009b", and each byte that is no part of valid UTF-8 as "\xff", so
// that no terminal takes it for a control. Everything else stays as it is.
std::string VisibleText(std::string_view text, LineBreaks line_breaks = LineBreaks::kKept);

}  // namespace sarnol
