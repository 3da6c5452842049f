// The compressed container of tasks and replies: the text "gzipv2" followed by one gzip member
// (RFC 1952). Requests over 8192 bytes are packed; a received body is unpacked when it begins with
// the magic text and taken as it is otherwise. Layout and inflate failures raise
// ZDecompressionError, deflate failures ZCompressionError, both carrying zlib's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/runtime/exceptions.h"

namespace sarnol {

// A zlib failure; ErrorCode() is zlib's code (Z_DATA_ERROR for a malformed container) and the
// message is zlib's text for it.
class ZLibError : public Exception {
 public:
  explicit ZLibError(int code);
  int ErrorCode() const noexcept { return code_; }
  std::string ClassName() const override { return "EZLibError"; }

 private:
  int code_;
};

class ZCompressionError : public ZLibError {
 public:
  using ZLibError::ZLibError;
  std::string ClassName() const override { return "EZCompressionError"; }
};

class ZDecompressionError : public ZLibError {
 public:
  using ZLibError::ZLibError;
  std::string ClassName() const override { return "EZDecompressionError"; }
};

// A reply larger than the limit of its request, raw or unpacked; raised before more than the
// limit is held.
class ReplyTooLargeError : public Exception {
 public:
  explicit ReplyTooLargeError(std::uint64_t limit);
  std::string ClassName() const override { return "EReplyTooLarge"; }
};

// The magic text at the start of every container.
inline constexpr std::string_view kContainerMagic = "gzipv2";
// Data of at most this many bytes is never packed.
inline constexpr std::size_t kCompressThreshold = 8192;

// How packing works: deflate at its default level, or Huffman coding alone (HuffmanDeflate), many
// times faster and as good for base64 of file content, whose repeats are rare. Either unpacks the
// same way.
enum class PackEffort { kDefault, kFastest };

// Replaces data of more than 8192 bytes by the container that packs it; smaller data stays as is.
void CompressData(std::vector<std::uint8_t>& data);
void CompressData(std::string& data, PackEffort effort = PackEffort::kDefault);

// The bytes of a received body from the stream's start, unpacked (and stripped of trailing bytes
// below 0x21) when it is a container. Raises InOutError when the stream fails to read.
std::vector<std::uint8_t> ReadResponseData(std::istream& stream);
std::vector<std::uint8_t> ReadResponseData(std::span<const std::uint8_t> bytes);
// As above, for bodies from untrusted peers: a container whose payload exceeds max_size bytes
// raises ZDecompressionError with Z_MEM_ERROR, having held no more than max_size bytes.
std::vector<std::uint8_t> ReadResponseData(std::span<const std::uint8_t> bytes,
                                           std::uint64_t max_size);

// The text of a received message of `count` bytes: unpacked when it is a container, then decoded
// as UTF-8 (as Windows-1251 when the bytes are not valid UTF-8).
std::string BytesToText(const void* bytes, std::size_t count);
// The text of a message known to be a container: the member after the magic text is unpacked,
// trailing bytes below 0x21 are dropped and the rest is decoded as BytesToText does.
std::string DecompressText(std::size_t count, const void* bytes);

// Totals over the received messages handled above: their sizes as received and once unpacked
// (a plain message adds its size to both).
struct ReceivedDataTotals {
  std::uint64_t received = 0;
  std::uint64_t uncompressed = 0;
};
ReceivedDataTotals ReceivedDataSize();

// Writes the end-of-program boot-log line with the totals:
// "recieved N bytes. The uncompressed size is M".
void LogReceivedDataSize();

}  // namespace sarnol
