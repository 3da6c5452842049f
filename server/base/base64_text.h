// Base64 text of bytes for the server's replies: file parts and data packets.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace sarnol {

// Appends the standard base64 text of the bytes ("=" padding, no line breaks) to out.
inline void AppendBase64(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + 4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(start + static_cast<std::size_t>(n));
}

}  // namespace sarnol
