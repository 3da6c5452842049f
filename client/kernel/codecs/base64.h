// Standard base64 decoding of the file parts and data packets of server replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace sarnol {

// Decodes standard base64 ("=" padding; line breaks and blanks between groups are skipped).
// Raises ConvertError naming the offset of a character that is no base64.
std::vector<std::uint8_t> Base64ToBytes(std::string_view text);

// Decodes the same way piece by piece, handing the bytes of each piece of about piece_chars
// characters to the sink as soon as it is decoded, so that a long text is never held decoded
// whole. Bytes of the pieces before a bad character have reached the sink when the error is raised.
using Base64Sink = std::function<void(const std::uint8_t* bytes, std::size_t count)>;
void Base64ToSink(std::string_view text, const Base64Sink& sink, std::size_t piece_chars = 65536);

}  // namespace sarnol
