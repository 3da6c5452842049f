// The format routine of the runtime: "%" [index ":"] ["-"] [width] ["." precision] type, with the
// types d, u, x (upper-case hex) and s, "*" for a width or precision taken from the arguments, and
// "%%". Raises ConvertError "Format '<format>' invalid or incompatible with argument".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/base/variant.h"

namespace sarnol {

std::string Format(std::string_view format, const std::vector<Variant>& args);

}  // namespace sarnol
