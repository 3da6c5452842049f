// Standard base64 decoding of the file parts and data packets of server replies.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace sarnol {

// Decodes standard base64 ("=" padding; line breaks and blanks between groups are skipped).
// Raises EConvertError naming the offset of a character that is no base64.
std::vector<std::uint8_t> Base64ToBytes(std::string_view text);

}  // namespace sarnol
