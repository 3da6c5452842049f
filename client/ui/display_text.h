// Texts of the engine as Qt shows them: UTF-8 in, every CR LF or lone CR a line break of its own,
// since Qt breaks lines at LF only, and every other control character shown as its code
// (VisibleText), since the texts may be a server's.
#pragma once

#include <QString>
#include <string_view>

namespace sarnol {

QString DisplayText(std::string_view text);

}  // namespace sarnol
