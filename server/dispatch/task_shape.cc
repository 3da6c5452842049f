#include "server/dispatch/task_shape.h"

#include <algorithm>

namespace sarnol {
namespace {

// The position just past the terminator found from `from`, or the text's end when it is missing.
std::size_t After(std::string_view text, std::size_t from, std::string_view terminator) {
  const std::size_t at = text.find(terminator, from);
  return at == std::string_view::npos ? text.size() : at + terminator.size();
}

}  // namespace

TaskShape ScanTaskShape(std::string_view text, std::size_t max_depth, std::size_t max_elements) {
  TaskShape shape;
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('<', i);
    if (open == std::string_view::npos) break;
    const std::string_view rest = text.substr(open);
    if (rest.starts_with("<!--")) {
      i = After(text, open + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = After(text, open + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = After(text, open + 2, "?>");
    } else if (rest.starts_with("<!")) {
      // A declaration: its internal subset in brackets, quoted values and comments may hold '>'
      // of their own.
      std::size_t brackets = 0;
      i = open + 2;
      while (i < text.size() && (text[i] != '>' || brackets > 0)) {
        if (text[i] == '"' || text[i] == '\'') {
          i = After(text, i + 1, std::string_view(&text[i], 1));
          continue;
        }
        if (text.substr(i).starts_with("<!--")) {
          i = After(text, i + 4, "-->");
          continue;
        }
        if (text[i] == '[') ++brackets;
        if (text[i] == ']' && brackets > 0) --brackets;
        ++i;
      }
      ++i;
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      i = After(text, open + 2, ">");
    } else {
      // A start tag: '>' may stand inside a quoted attribute value.
      char quote = 0;
      i = open + 1;
      while (i < text.size() && (quote != 0 || text[i] != '>')) {
        if (quote != 0) {
          if (text[i] == quote) quote = 0;
        } else if (text[i] == '"' || text[i] == '\'') {
          quote = text[i];
        }
        ++i;
      }
      const bool empty_element = i < text.size() && text[i - 1] == '/';
      ++i;
      shape.depth = std::max(shape.depth, depth + 1);
      if (!empty_element) ++depth;
      if (shape.depth > max_depth || ++shape.elements > max_elements) break;
    }
  }
  return shape;
}

}  // namespace sarnol
