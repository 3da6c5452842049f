#include "client/kernel/codecs/compression.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/codecs/huffman_deflate.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

// zlib's window bits for a gzip member with a 32 KB window, and for the raw deflate stream
// inside one.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr int kRawWindowBits = -MAX_WBITS;
constexpr int kMemLevel = 9;
// zlib counts in 32-bit units: larger buffers are handed over in pieces of this size.
constexpr std::size_t kZlibPiece = std::size_t{1} << 30;
// Deflate never shrinks data by more than about this factor.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// The most that a length announced by a trailer reserves before any data has been inflated.
constexpr std::uint64_t kMaxReserve = 256u << 20;

std::atomic<std::uint64_t> g_received{0};
std::atomic<std::uint64_t> g_uncompressed{0};

void CountReceived(std::uint64_t received, std::uint64_t uncompressed) {
  g_received.fetch_add(received, std::memory_order_relaxed);
  g_uncompressed.fetch_add(uncompressed, std::memory_order_relaxed);
}

std::uint32_t GetLe32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

bool IsContainer(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kContainerMagic.size() &&
         std::memcmp(bytes.data(), kContainerMagic.data(), kContainerMagic.size()) == 0;
}

// Tops up zlib's 32-bit window onto a larger buffer from what is left of it.
void Refill(uInt& avail, std::size_t& left) {
  if (avail != 0 || left == 0) return;
  avail = static_cast<uInt>(std::min(left, kZlibPiece));
  left -= avail;
}

// A zlib stream set up to write a gzip member (with the container's settings, or Huffman coding
// alone for the fastest effort) or to read the raw deflate stream inside one, and released when it
// goes out of scope.
class ZStream {
 public:
  enum Kind { kDeflate, kInflate };
  explicit ZStream(Kind kind, PackEffort effort = PackEffort::kDefault) : kind_(kind) {
    if (kind_ == kDeflate) {
      const bool fastest = effort == PackEffort::kFastest;
      int rc =
          deflateInit2(&z_, fastest ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                       kGzipWindowBits, kMemLevel, fastest ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY);
      // The header as the system writes it: no flags, no time, OS 0 (header_ is all zeros).
      if (rc == Z_OK) rc = deflateSetHeader(&z_, &header_);
      if (rc != Z_OK) throw ZCompressionError(rc);
    } else {
      const int rc = inflateInit2(&z_, kRawWindowBits);
      if (rc != Z_OK) throw ZDecompressionError(rc);
    }
  }
  ~ZStream() { kind_ == kDeflate ? deflateEnd(&z_) : inflateEnd(&z_); }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  z_stream* operator->() { return &z_; }
  z_stream* get() { return &z_; }

 private:
  Kind kind_;
  z_stream z_{};
  gz_header header_{};
};

// The container packing `size` bytes by Huffman coding alone: the magic text, the gzip header as
// zlib writes it for the container, HuffmanDeflate's stream and the trailer (CRC-32, length).
template <class Bytes>
Bytes PackFastest(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0};
  constexpr std::size_t kHeaderEnd = kContainerMagic.size() + sizeof kGzipHeader;
  Bytes out(kHeaderEnd + HuffmanDeflateBound(size) + 8, 0);
  auto* base = reinterpret_cast<std::uint8_t*>(out.data());
  std::memcpy(base, kContainerMagic.data(), kContainerMagic.size());
  std::memcpy(base + kContainerMagic.size(), kGzipHeader, sizeof kGzipHeader);
  std::uint8_t* trailer = base + kHeaderEnd + HuffmanDeflate(data, size, base + kHeaderEnd);
  const std::uint32_t words[2] = {Crc32Update(0, data, size), static_cast<std::uint32_t>(size)};
  for (int i = 0; i < 8; ++i) trailer[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  out.resize(static_cast<std::size_t>(trailer + 8 - base));
  return out;
}

// The container packing `size` bytes: the magic text and the gzip member that zlib writes.
template <class Bytes>
Bytes Pack(const std::uint8_t* data, std::size_t size, PackEffort effort) {
  if (effort == PackEffort::kFastest) return PackFastest<Bytes>(data, size);
  ZStream z(ZStream::kDeflate);
  Bytes out(kContainerMagic.size() + deflateBound(z.get(), size), 0);
  auto* base = reinterpret_cast<std::uint8_t*>(out.data());
  std::memcpy(base, kContainerMagic.data(), kContainerMagic.size());

  z->next_in = const_cast<Bytef*>(data);
  z->next_out = base + kContainerMagic.size();
  std::size_t in_left = size;
  std::size_t out_left = out.size() - kContainerMagic.size();
  for (;;) {
    Refill(z->avail_in, in_left);
    Refill(z->avail_out, out_left);
    const int rc = deflate(z.get(), in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // The output buffer is deflate's own bound, so even running short of it is a failure.
    if (rc != Z_OK) throw ZCompressionError(rc);
  }
  out.resize(kContainerMagic.size() + z->total_out);
  return out;
}

[[noreturn]] void ThrowDataError() {
  throw ZDecompressionError(Z_DATA_ERROR);
}

// Where the raw deflate stream of the gzip member starts in `member`: past the 10-byte header and
// the optional fields its FLG announces (extra field, name, comment, header CRC). The header CRC is
// skipped, not checked, and the modification time is not used. A header that is cut short, names
// another format or method, or sets reserved flags is a data error, as is a member that ends with
// its header.
std::size_t SkipGzipHeader(std::span<const std::uint8_t> member) {
  enum : std::uint8_t { kFhcrc = 0x02, kFextra = 0x04, kFname = 0x08, kFcomment = 0x10 };
  constexpr std::size_t kFixedHeader = 10;
  if (member.size() < kFixedHeader) ThrowDataError();
  if (member[0] != 0x1F || member[1] != 0x8B || member[2] != Z_DEFLATED) ThrowDataError();
  const std::uint8_t flags = member[3];
  if (flags > 31) ThrowDataError();
  std::size_t at = kFixedHeader;
  if (flags & kFextra) {
    if (member.size() - at < 2) ThrowDataError();
    const std::size_t extra_len = member[at] | std::size_t{member[at + 1]} << 8;
    at += 2;
    if (member.size() - at < extra_len) ThrowDataError();
    at += extra_len;
  }
  for (const std::uint8_t text : {kFname, kFcomment}) {
    if (!(flags & text)) continue;
    const auto end = std::find(member.begin() + static_cast<std::ptrdiff_t>(at), member.end(), 0);
    if (end == member.end()) ThrowDataError();
    at = static_cast<std::size_t>(end - member.begin()) + 1;
  }
  if (flags & kFhcrc) {
    if (member.size() - at < 2) ThrowDataError();
    at += 2;
  }
  if (at == member.size()) ThrowDataError();
  return at;
}

// Checks the member's trailer, which begins at `trailer`: the CRC-32 and the length modulo 2^32 of
// the inflated bytes.
void CheckGzipTrailer(std::span<const std::uint8_t> trailer, std::span<const std::uint8_t> out) {
  if (trailer.size() < 8) ThrowDataError();
  if (GetLe32(trailer.data()) != Crc32Update(0, out.data(), out.size()) ||
      GetLe32(trailer.data() + 4) != static_cast<std::uint32_t>(out.size())) {
    ThrowDataError();
  }
}

// The raw deflate data of a member, inflated by libdeflate in one call into exactly the size that
// the trailer announces, when that size is within the limit and within what the data could
// inflate to: true with `out` and the bytes of data used when the stream ends there. False when the
// stream is damaged or inflates to another size (a trailer that is wrong or not at the message's
// end, a bomb): the streaming inflate then tells the failure apart, having held nothing from here.
bool InflateWhole(std::span<const std::uint8_t> data, std::uint64_t announced,
                  std::vector<std::uint8_t>& out, std::size_t& used) {
  struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  // One per thread: the requests of an update are unpacked on several at once.
  thread_local const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) return false;
  out.resize(static_cast<std::size_t>(announced));
  std::uint8_t none = 0;  // a valid place to write nothing when the payload is empty
  std::size_t got = 0;
  const libdeflate_result rc =
      libdeflate_deflate_decompress_ex(decompressor.get(), data.data(), data.size(),
                                       out.empty() ? &none : out.data(), out.size(), &used, &got);
  if (rc == LIBDEFLATE_SUCCESS && got == out.size()) return true;
  std::vector<std::uint8_t>().swap(out);
  return false;
}

// zlib's streaming inflate of the raw deflate data of a member into `out`, which grows from `hint`
// bytes as needed but never past one byte over max_size: a payload longer than max_size fails with
// Z_MEM_ERROR, a damaged stream with zlib's code (Z_DATA_ERROR for one that ends early). Gives the
// bytes of data used.
std::size_t InflateStreaming(std::span<const std::uint8_t> data, std::uint64_t hint,
                             std::uint64_t max_size, std::vector<std::uint8_t>& out) {
  out.resize(static_cast<std::size_t>(std::max<std::uint64_t>(hint, 4096)));
  // One byte past the limit is room enough to tell a payload that is too long.
  const std::uint64_t capacity = max_size == UINT64_MAX ? max_size : max_size + 1;

  ZStream z(ZStream::kInflate);
  z->next_in = const_cast<Bytef*>(data.data());
  z->next_out = out.data();
  std::size_t in_left = data.size();
  std::size_t out_left = out.size();
  for (;;) {
    if (z->avail_out == 0 && out_left == 0) {
      const std::size_t used = out.size();
      if (used >= capacity) throw ZDecompressionError(Z_MEM_ERROR);
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(used * 2, capacity)));
      z->next_out = out.data() + used;
      out_left = out.size() - used;
    }
    Refill(z->avail_in, in_left);
    Refill(z->avail_out, out_left);
    const int rc = inflate(z.get(), Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && (z->avail_in != 0 || in_left != 0)) continue;  // output was full
    // The stream ended early (Z_BUF_ERROR with no input left) or needs a dictionary that a gzip
    // member cannot name: both are malformed members. Other codes pass through as they are.
    throw ZDecompressionError(rc == Z_BUF_ERROR || rc == Z_NEED_DICT ? Z_DATA_ERROR : rc);
  }
  if (z->total_out > max_size) throw ZDecompressionError(Z_MEM_ERROR);
  out.resize(z->total_out);
  return static_cast<std::size_t>(z->next_in - data.data());
}

// The payload of the gzip member after the magic text: its header is read here, the raw deflate
// stream that follows is inflated, and the trailer is checked against what it gave. The message as
// a whole counts as received. A payload longer than max_size fails with Z_MEM_ERROR before more
// than max_size bytes are held.
std::vector<std::uint8_t> Unpack(std::span<const std::uint8_t> message,
                                 std::uint64_t max_size = UINT64_MAX) {
  const std::span<const std::uint8_t> member = message.subspan(kContainerMagic.size());
  const std::size_t data_start = SkipGzipHeader(member);
  const std::span<const std::uint8_t> data = member.subspan(data_start);

  // The trailer's length, when it ends the message, sizes the output in one go; it is only a hint,
  // bounded by what the data could inflate to.
  const std::uint64_t trailer_size =
      data.size() >= 4 ? GetLe32(message.data() + message.size() - 4) : 0;
  const std::uint64_t hint =
      std::min({trailer_size, data.size() * kMaxInflateRatio, kMaxReserve, max_size});

  std::vector<std::uint8_t> out;
  std::size_t used = 0;
  if (hint != trailer_size || !InflateWhole(data, hint, out, used)) {
    used = InflateStreaming(data, hint, max_size, out);
  }
  CheckGzipTrailer(data.subspan(used), out);
  CountReceived(message.size(), out.size());
  return out;
}

void DropTrailingControls(std::vector<std::uint8_t>& bytes) {
  const auto last =
      std::find_if(bytes.rbegin(), bytes.rend(), [](std::uint8_t b) { return b >= 0x21; });
  bytes.erase(last.base(), bytes.end());
}

std::string DecodeText(std::span<const std::uint8_t> bytes) {
  return DecodeExternalText(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::span<const std::uint8_t> AsBytes(const void* bytes, std::size_t count) {
  return {static_cast<const std::uint8_t*>(bytes), count};
}

std::vector<std::uint8_t> ReadWholeStream(std::istream& stream) {
  stream.clear();
  stream.seekg(0);
  if (stream.fail()) stream.clear();  // not seekable: take it from where it stands
  std::vector<std::uint8_t> bytes;
  char block[65536];
  while (stream.read(block, sizeof block) || stream.gcount() > 0) {
    bytes.insert(bytes.end(), block, block + stream.gcount());
  }
  if (stream.bad()) throw InOutError("Stream read error");
  return bytes;
}

}  // namespace

ZLibError::ZLibError(int code) : Exception(zError(code)), code_(code) {}

ReplyTooLargeError::ReplyTooLargeError(std::uint64_t limit)
    : Exception("Ответ сервера приложений больше допустимого размера (" + std::to_string(limit) +
                " байт).") {}

void CompressData(std::vector<std::uint8_t>& data) {
  if (data.size() <= kCompressThreshold) return;
  data = Pack<std::vector<std::uint8_t>>(data.data(), data.size(), PackEffort::kDefault);
}

void CompressData(std::string& data, PackEffort effort) {
  if (data.size() <= kCompressThreshold) return;
  data = Pack<std::string>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), effort);
}

std::vector<std::uint8_t> ReadResponseData(std::istream& stream) {
  std::vector<std::uint8_t> bytes = ReadWholeStream(stream);
  if (IsContainer(bytes)) return ReadResponseData(bytes);
  CountReceived(bytes.size(), bytes.size());
  return bytes;
}

std::vector<std::uint8_t> ReadResponseData(std::span<const std::uint8_t> bytes) {
  return ReadResponseData(bytes, UINT64_MAX);
}

std::vector<std::uint8_t> ReadResponseData(std::span<const std::uint8_t> bytes,
                                           std::uint64_t max_size) {
  if (!IsContainer(bytes)) {
    CountReceived(bytes.size(), bytes.size());
    return {bytes.begin(), bytes.end()};
  }
  std::vector<std::uint8_t> out = Unpack(bytes, max_size);
  DropTrailingControls(out);
  return out;
}

std::string BytesToText(const void* bytes, std::size_t count) {
  if (IsContainer(AsBytes(bytes, count))) return DecompressText(count, bytes);
  CountReceived(count, count);
  return DecodeText(AsBytes(bytes, count));
}

std::string DecompressText(std::size_t count, const void* bytes) {
  std::vector<std::uint8_t> out = Unpack(AsBytes(bytes, count));
  DropTrailingControls(out);
  return DecodeText(out);
}

ReceivedDataTotals ReceivedDataSize() {
  return {g_received.load(std::memory_order_relaxed),
          g_uncompressed.load(std::memory_order_relaxed)};
}

void LogReceivedDataSize() {
  const ReceivedDataTotals totals = ReceivedDataSize();
  WriteBootLog("recieved " + std::to_string(totals.received) + " bytes. The uncompressed size is " +
               std::to_string(totals.uncompressed));
}

}  // namespace sarnol
