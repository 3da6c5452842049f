// Kept for speed: 2.8-3.5x libdeflate level 1, 3.7-6.8x zlib Huffman-only (compression_bench)
#include "client/kernel/codecs/huffman_deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <queue>
#include <utility>
#include <vector>

namespace sarnol {
namespace {

static_assert(std::endian::native == std::endian::little,
              "words are written as they lie in memory");

constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::size_t kMaxStored = 65535;
constexpr int kLiterals = 257;  // the bytes and the end of the block
constexpr int kEndOfBlock = 256;
constexpr int kDistances = 2;  // unused, but a block names at least one distance code
constexpr int kMaxCodeBits = 15;
constexpr int kLengthSymbols = 19;
constexpr int kMaxLengthBits = 7;
// The order in which a block header gives the lengths of the code-length code.
constexpr std::array<int, kLengthSymbols> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// Bits gathered least significant first, as deflate wants them, and written 32 at a time.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void Put(std::uint32_t bits, int count) {
    buffer_ |= std::uint64_t{bits} << count_;
    count_ += count;
    if (count_ >= 32) {
      for (int i = 0; i < 4; ++i) *out_++ = static_cast<std::uint8_t>(buffer_ >> (8 * i));
      buffer_ >>= 32;
      count_ -= 32;
    }
  }
  // Pads the last byte with zero bits.
  void AlignToByte() {
    while (count_ > 0) {
      *out_++ = static_cast<std::uint8_t>(buffer_);
      buffer_ >>= 8;
      count_ = std::max(count_ - 8, 0);
    }
    buffer_ = 0;
  }
  // Writes the symbols of `data` with their codes: code | length << 16 for each byte.
  void PutSymbols(const std::uint8_t* data, std::size_t size,
                  const std::array<std::uint32_t, 256>& table) {
    std::size_t i = 0;
    // Two codes of at most 15 bits join fewer than 32 bits left in the buffer, then whole 32-bit
    // words go out.
    for (; i + 2 <= size; i += 2) {
      const std::uint32_t a = table[data[i]];
      const std::uint32_t b = table[data[i + 1]];
      buffer_ |= std::uint64_t{a & 0xFFFF} << count_;
      count_ += static_cast<int>(a >> 16);
      buffer_ |= std::uint64_t{b & 0xFFFF} << count_;
      count_ += static_cast<int>(b >> 16);
      if (count_ >= 32) {
        const auto word = static_cast<std::uint32_t>(buffer_);
        std::memcpy(out_, &word, 4);
        out_ += 4;
        buffer_ >>= 32;
        count_ -= 32;
      }
    }
    for (; i < size; ++i) Put(table[data[i]] & 0xFFFF, static_cast<int>(table[data[i]] >> 16));
  }
  void PutBytes(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return;  // an empty input may come without a buffer
    std::memcpy(out_, bytes, n);
    out_ += n;
  }
  std::uint8_t* position() const { return out_; }

 private:
  std::uint8_t* out_;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
};

// Huffman code lengths of at most `max_bits` for the symbols with a non-zero frequency (at least
// two of them); the others get 0. Frequencies are halved until the code fits.
template <std::size_t N>
std::array<std::uint8_t, N> CodeLengths(std::array<std::uint64_t, N> freq, int max_bits) {
  for (;;) {
    struct Node {
      std::uint64_t weight;
      int parent;
    };
    std::vector<Node> nodes;
    using Entry = std::pair<std::uint64_t, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    std::array<int, N> leaf{};
    for (std::size_t s = 0; s < N; ++s) {
      leaf[s] = -1;
      if (freq[s] == 0) continue;
      leaf[s] = static_cast<int>(nodes.size());
      queue.emplace(freq[s], leaf[s]);
      nodes.push_back({freq[s], -1});
    }
    while (queue.size() > 1) {
      const auto [wa, a] = queue.top();
      queue.pop();
      const auto [wb, b] = queue.top();
      queue.pop();
      const int parent = static_cast<int>(nodes.size());
      nodes.push_back({wa + wb, -1});
      nodes[a].parent = nodes[b].parent = parent;
      queue.emplace(wa + wb, parent);
    }
    // Parents come after their children, so depths fill in from the root down.
    std::vector<int> depth(nodes.size(), 0);
    for (int i = static_cast<int>(nodes.size()) - 1; i >= 0; --i) {
      if (nodes[i].parent >= 0) depth[i] = depth[nodes[i].parent] + 1;
    }
    std::array<std::uint8_t, N> lengths{};
    int longest = 0;
    for (std::size_t s = 0; s < N; ++s) {
      if (leaf[s] < 0) continue;
      lengths[s] = static_cast<std::uint8_t>(depth[leaf[s]]);
      longest = std::max(longest, depth[leaf[s]]);
    }
    if (longest <= max_bits) return lengths;
    for (std::uint64_t& f : freq)
      if (f != 0) f = std::max<std::uint64_t>(f / 2, 1);
  }
}

// The canonical codes of the lengths, bit-reversed for writing least significant bit first.
template <std::size_t N>
std::array<std::uint16_t, N> CanonicalCodes(const std::array<std::uint8_t, N>& lengths) {
  std::array<int, kMaxCodeBits + 1> count{};
  for (const std::uint8_t length : lengths) ++count[length];
  count[0] = 0;
  std::array<int, kMaxCodeBits + 2> next{};
  for (int bits = 1, code = 0; bits <= kMaxCodeBits; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::array<std::uint16_t, N> codes{};
  for (std::size_t s = 0; s < N; ++s) {
    const int length = lengths[s];
    if (length == 0) continue;
    const int code = next[length]++;
    int reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
  return codes;
}

void PutStored(BitWriter& bits, const std::uint8_t* data, std::size_t size, bool last) {
  do {
    const std::size_t n = std::min(size, kMaxStored);
    const bool final_piece = last && n == size;
    bits.Put(final_piece ? 1 : 0, 1);
    bits.Put(0, 2);
    bits.AlignToByte();
    const std::uint8_t lengths[4] = {
        static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
        static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)};
    bits.PutBytes(lengths, 4);
    bits.PutBytes(data, n);
    data += n;
    size -= n;
  } while (size > 0);
}

void PutBlock(BitWriter& bits, const std::uint8_t* data, std::size_t size, bool last) {
  // Four tables of counts let neighbouring equal bytes count without waiting on each other.
  std::array<std::array<std::uint32_t, 256>, 4> counts{};
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < size; ++i) ++counts[0][data[i]];
  std::array<std::uint64_t, kLiterals> freq{};
  for (int s = 0; s < 256; ++s) {
    freq[s] = std::uint64_t{counts[0][s]} + counts[1][s] + counts[2][s] + counts[3][s];
  }
  freq[kEndOfBlock] = 1;
  if (size == 0) freq[0] = 1;  // a code needs two symbols
  const auto lengths = CodeLengths(freq, kMaxCodeBits);

  // The header lists every literal's length and the two distance lengths, each coded by the
  // code-length code (lengths 0 to 15 only, no repeats).
  std::array<std::uint8_t, kLiterals + kDistances> all{};
  std::copy(lengths.begin(), lengths.end(), all.begin());
  all[kLiterals] = all[kLiterals + 1] = 1;
  std::array<std::uint64_t, kLengthSymbols> length_freq{};
  for (const std::uint8_t length : all) ++length_freq[length];
  if (std::count_if(length_freq.begin(), length_freq.end(), [](auto f) { return f != 0; }) < 2) {
    ++length_freq[length_freq[0] == 0 ? 0 : 2];
  }
  const auto length_lengths = CodeLengths(length_freq, kMaxLengthBits);

  std::uint64_t header_bits = 3 + 5 + 5 + 4 + 3 * kLengthSymbols;
  for (const std::uint8_t length : all) header_bits += length_lengths[length];
  std::uint64_t data_bits = lengths[kEndOfBlock];
  for (int s = 0; s < 256; ++s) data_bits += freq[s] * lengths[s];
  if (size == 0) data_bits -= lengths[0];
  const std::uint64_t stored_bits = 8 * (size + 5 * (size / kMaxStored + 1));
  if (header_bits + data_bits >= stored_bits) {
    PutStored(bits, data, size, last);
    return;
  }

  const auto length_codes = CanonicalCodes(length_lengths);
  const auto codes = CanonicalCodes(lengths);
  bits.Put(last ? 1 : 0, 1);
  bits.Put(2, 2);
  bits.Put(kLiterals - 257, 5);
  bits.Put(kDistances - 1, 5);
  bits.Put(kLengthSymbols - 4, 4);
  for (const int symbol : kLengthOrder) bits.Put(length_lengths[symbol], 3);
  for (const std::uint8_t length : all) bits.Put(length_codes[length], length_lengths[length]);
  std::array<std::uint32_t, 256> table{};
  for (int s = 0; s < 256; ++s) table[s] = codes[s] | std::uint32_t{lengths[s]} << 16;
  bits.PutSymbols(data, size, table);
  bits.Put(codes[kEndOfBlock], lengths[kEndOfBlock]);
}

}  // namespace

std::size_t HuffmanDeflateBound(std::size_t size) {
  // Never more than stored blocks: five bytes of each one's header beside its bytes.
  return size + 5 * (size / kMaxStored + size / kBlockSize + 2) + 16;
}

std::size_t HuffmanDeflate(const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
  BitWriter bits(out);
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(size - done, kBlockSize);
    PutBlock(bits, data + done, n, done + n == size);
    done += n;
  } while (done < size);
  bits.AlignToByte();
  return static_cast<std::size_t>(bits.position() - out);
}

}  // namespace sarnol
