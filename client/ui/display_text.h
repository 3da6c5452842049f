// Texts of the engine as Qt shows them: UTF-8 in, and every CR LF or lone CR a line break of its
// own, since Qt breaks lines at LF only.
#pragma once

#include <QString>
#include <string_view>

namespace sarnol {

QString DisplayText(std::string_view text);

}  // namespace sarnol
