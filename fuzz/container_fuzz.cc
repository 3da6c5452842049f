// Received bodies of any bytes, with and without the container's magic text, and packing any
// payload, by deflate and by Huffman coding alone, then unpacking it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/kernel/codecs/compression.h"

namespace {

void Receive(const std::string& body) {
  try {
    const std::vector<std::uint8_t> bytes = sarnol::ReadResponseData(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    const std::string text = sarnol::BytesToText(body.data(), body.size());
    // A plain body comes back byte for byte.
    if (body.compare(0, 6, "gzipv2") != 0 && std::string(bytes.begin(), bytes.end()) != body) {
      std::abort();
    }
  } catch (const sarnol::ZDecompressionError&) {
  }
}

void RoundTrip(const std::string& data, sarnol::PackEffort effort) {
  // Payloads shorter than the packing threshold are repeated past it, so deflate always runs.
  std::string payload = data;
  while (!data.empty() && payload.size() <= sarnol::kCompressThreshold) payload += data;
  std::string packed = payload;
  sarnol::CompressData(packed, effort);
  if (payload.size() <= sarnol::kCompressThreshold) {
    if (packed != payload) std::abort();
    return;
  }
  std::size_t keep = payload.size();
  while (keep > 0 && static_cast<unsigned char>(payload[keep - 1]) < 0x21) --keep;
  const std::vector<std::uint8_t> unpacked = sarnol::ReadResponseData(
      std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()));
  if (std::string(unpacked.begin(), unpacked.end()) != payload.substr(0, keep)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Receive(input);
  Receive("gzipv2" + input);
  RoundTrip(input, sarnol::PackEffort::kDefault);
  RoundTrip(input, sarnol::PackEffort::kFastest);
  return 0;
}
