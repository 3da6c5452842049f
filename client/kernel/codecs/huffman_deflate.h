#pragma once

#include <cstddef>
#include <cstdint>

namespace sarnol {

// The most bytes that HuffmanDeflate writes for `size` bytes of input.
std::size_t HuffmanDeflateBound(std::size_t size);

// Writes `data` to `out` as a raw deflate stream (no header, no trailer) made of literals alone:
// each block of up to 1 MiB is coded with a Huffman code built for its own bytes, or stored when
// coding would not make it smaller. Text of few distinct characters, such as base64, shrinks by
// about a quarter many times faster than a general deflate does it. Returns the bytes written.
std::size_t HuffmanDeflate(const std::uint8_t* data, std::size_t size, std::uint8_t* out);

}  // namespace sarnol
