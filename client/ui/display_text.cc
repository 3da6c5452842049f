/*
 * Turns engine text into a QString, settling line breaks first and control characters second.
 */
#include "client/ui/display_text.h"

#include <string>

#include "client/kernel/base/visible_text.h"

namespace sarnol {

QString DisplayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  // By now each CR is an LF, so none is shown as a code.
  out = VisibleText(out);
  return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

}  // namespace sarnol
