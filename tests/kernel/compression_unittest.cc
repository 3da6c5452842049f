/*
 * Packs payloads with CompressData and unpacks them through ReadResponseData (bytes or stream),
 * BytesToText and DecompressText. zlib, called directly, is the independent judge: it reads what
 * the codec wrote and writes members the codec has to read. The offsets used below rest on the
 * container layout: the six bytes gzipv2, then a gzip member with a ten-byte header, raw deflate
 * data and an eight-byte trailer holding CRC and length. Deflate data thus starts at offset 16 in
 * a container without optional fields, and the framing takes 24 bytes.
 */
#include "client/kernel/codecs/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/codecs/huffman_deflate.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/text_encoding.h"
#include "tests/support/boot_log_folder.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

using testing::ExpectError;

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
std::string ToString(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Task-like XML of at least `size` bytes, cut to exactly that size.
std::string Xml(std::size_t size) {
  std::string out = "<TASK action='compare_files'>";
  for (int i = 0; out.size() < size; ++i) {
    // i converts to unsigned, so the product wraps modulo 2^32 instead of overflowing, and the crc
    // digits vary from entry to entry.
    out += "<FILE name='Данные\\file" + std::to_string(i) + ".dll' crc='" +
           std::to_string(i * 2654435761u) + "'/>";
  }
  // The cut may fall inside a two-byte Cyrillic letter and leave invalid UTF-8, which is why tests
  // of the text readers expect DecodeExternalText(payload) and not the payload itself.
  out.resize(size);
  // The closing '>' is neither a blank nor a control byte, so the trimming done on unpacking
  // leaves the payload whole. Size 0 is skipped because back() needs a character.
  if (!out.empty()) out.back() = '>';
  return out;
}

std::string Random(std::size_t size, unsigned seed) {
  // std::mt19937 gives a fixed sequence for a given seed, so a failing payload can be made again.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  if (!out.empty()) out.back() = 'z';  // payloads ending in a control byte lose it on unpacking
  return out;
}

// Runs a zlib stream over the whole input in one call and gives its output.
std::string RunZlib(z_stream& z, std::string_view in, std::size_t capacity,
                    int (*step)(z_streamp, int)) {
  // capacity has to hold the whole output: with Z_FINISH and a single call, a buffer that is too
  // small ends in something other than Z_STREAM_END and fails the check below. The caller has
  // already initialised z and ends it afterwards.
  std::string out(capacity, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(step(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  return out;
}

// The payload of a gzip member as zlib's own gzip reader sees it, trailer checks included.
std::string ZlibGunzip(std::string_view member) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a wrong CRC or
  // length shows up as a failed step in RunZlib.
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  // The room allows for payloads up to about twenty times the size of the member; one that packs
  // better than that would need a larger factor.
  std::string out = RunZlib(z, member, member.size() * 20 + 64, inflate);
  inflateEnd(&z);
  return out;
}

// A raw deflate stream or a gzip member (window_bits 15 or 31) of zlib's default level.
std::string ZlibDeflate(std::string_view payload, int window_bits, int mem_level,
                        gz_header* header = nullptr, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  // The sign and size of window_bits choose the format: -MAX_WBITS writes bare deflate data, 16 +
  // MAX_WBITS wraps it in a gzip header and trailer.
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, mem_level, strategy),
            Z_OK);
  // zlib takes the header after deflateInit2 and before the first deflate call. It keeps the
  // pointer, so the caller's gz_header and the fields it points to must live until the stream is
  // written.
  if (header != nullptr) {
    EXPECT_EQ(deflateSetHeader(&z, header), Z_OK);
  }
  std::string out = RunZlib(z, payload, deflateBound(&z, payload.size()) + 64, deflate);
  deflateEnd(&z);
  return out;
}

// A gzip member written by zlib's gzip writer with every optional header field.
std::string ZlibGzipWithHeaderFields(std::string_view payload) {
  // One extra subfield: the id xy, the length 4 as two little-endian bytes, then abcd. That makes
  // 8 bytes, the extra_len given below, which leaves out the literal's closing NUL.
  static Bytef extra[] = "xy\x04\0abcd";
  static Bytef name[] = "reply.xml";
  static Bytef comment[] = "made elsewhere";
  gz_header header{};
  header.text = 1;
  header.time = 1700000000;
  header.os = 3;
  header.extra = extra;
  header.extra_len = 8;
  header.name = name;
  header.comment = comment;
  header.hcrc = 1;
  return ZlibDeflate(payload, 16 + MAX_WBITS, 8, &header);
}

// A payload of 8192 bytes or fewer comes back unpacked, since CompressData leaves it alone;
// callers that need a container pass more.
std::string Packed(std::string payload) {
  CompressData(payload);
  return payload;
}

TEST(CompressData, PacksOnlyAbove8192BytesWithTheFixedHeader) {
  // 8192 is the last size left untouched and 8193, used below, the first one packed; 0 and 1 cover
  // the empty and smallest input.
  for (const std::size_t size : {0u, 1u, 8191u, 8192u}) {
    SCOPED_TRACE(size);
    std::string text = Xml(size);
    const std::string before = text;
    CompressData(text);
    EXPECT_EQ(text, before);
  }
  std::string text = Xml(8193);
  Bytes bytes = ToBytes(text);
  CompressData(text);
  CompressData(bytes);
  EXPECT_EQ(ToString(bytes), text);
  ASSERT_GT(text.size(), 24u);
  EXPECT_LT(text.size(), 8193u);
  // The length 16 is given because the header holds NUL bytes, at which a plain C string would
  // end. Flags, time, extra flags and system byte are all zero, so equal payloads give equal
  // containers.
  EXPECT_EQ(text.substr(0, 16), std::string("gzipv2\x1F\x8B\x08\0\0\0\0\0\0\0", 16));
  // zlib's own gzip reader takes the member after the magic text, CRC and length included.
  EXPECT_EQ(ZlibGunzip(std::string_view(text).substr(6)), Xml(8193));
}

TEST(CompressData, DeflateStreamIsZlibsWithTheFixedSettings) {
  const std::string payload = Xml(100000);
  // Memory level 9 is part of the expected format: it changes how zlib splits blocks, so another
  // level could give different bytes that still unpack.
  const std::string raw = ZlibDeflate(payload, -MAX_WBITS, 9);
  const std::string packed = Packed(payload);
  // Drops 16 bytes in front (magic and gzip header) and the 8 of the trailer: 16 + 8 = 24.
  EXPECT_EQ(packed.substr(16, packed.size() - 24), raw);
}

TEST(Container, RoundTripsPayloads) {
  // The sizes run from the first one that is packed to 3 MiB, with text that packs well, random
  // bytes that do not, and one long run. Each payload ends in a byte that trimming keeps.
  const std::string payloads[] = {Xml(8193), Xml(3 << 20), Random(8193, 1), Random(300000, 2),
                                  std::string(1 << 20, 'a') + "b"};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload.size());
    const std::string packed = Packed(payload);
    EXPECT_EQ(ToString(ReadResponseData(ToBytes(packed))), payload);
    std::string fastest = payload;
    CompressData(fastest, PackEffort::kFastest);
    EXPECT_EQ(ToString(ReadResponseData(ToBytes(fastest))), payload);
    std::istringstream stream(packed);
    EXPECT_EQ(ToString(ReadResponseData(stream)), payload);
    // The two text readers also decode what they unpack, so random bytes and cut letters have to
    // go through the same decoding before they can be compared.
    EXPECT_EQ(DecompressText(packed.size(), packed.data()), DecodeExternalText(payload));
    EXPECT_EQ(BytesToText(packed.data(), packed.size()), DecodeExternalText(payload));
  }
}

// Base64 text of random bytes, as file parts travel, of `size` characters.
std::string Base64Text(std::size_t size, unsigned seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  // 64 divides the generator's range of 2^32, so the letters are equally likely and carry 6 bits
  // each, the figure behind the size check for the fastest effort.
  for (char& c : out) c = kAlphabet[gen() % 64];
  return out;
}

// Raw deflate data inflated by zlib.
std::string ZlibInflateRaw(std::string_view raw, std::size_t size) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  // The spare byte keeps the output room above zero for an empty payload and lets one byte too
  // many show up as a difference.
  std::string out = RunZlib(z, raw, size + 1, inflate);
  inflateEnd(&z);
  return out;
}

TEST(HuffmanDeflate, ZlibInflatesWhatItWritesWithinTheBound) {
  // Letters whose counts grow as the Fibonacci numbers need codes longer than deflate allows
  // until their counts are evened out.
  std::string fibonacci;
  // Traced from a = 1, b = 1: the swap and the addition give a the values 1, 1, 2, 3, 5 and so on,
  // so A and B appear once, C twice, D three times and Z 121393 times. Deflate allows codes of at
  // most 15 bits.
  for (std::size_t i = 0, a = 1, b = 1; i < 26; ++i, std::swap(a, b), b += a) {
    fibonacci.append(a, static_cast<char>('A' + i));
  }
  const struct {
    const char* title;
    std::string data;
  } cases[] = {
      {"nothing", ""},
      {"one byte", "x"},
      {"one byte repeated", std::string(100000, 'a')},
      {"two bytes", "ab"},
      {"base64 over several blocks", Base64Text((5 << 20) / 2, 3)},
      {"base64 in markup", "<R part_size='3'><FILE>" + Base64Text(133336, 4) + "</FILE></R>"},
      {"random bytes, stored", Random(200000, 5)},
      {"random bytes over several blocks, stored", Random((5 << 20) / 2, 6)},
      {"counts in Fibonacci steps", fibonacci},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // HuffmanDeflate is given no capacity, so the buffer must have the full bound before the call;
    // the returned length then trims it.
    const std::size_t bound = HuffmanDeflateBound(c.data.size());
    std::string raw(bound, '\0');
    raw.resize(HuffmanDeflate(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size(),
                              reinterpret_cast<std::uint8_t*>(raw.data())));
    EXPECT_LE(raw.size(), bound);
    EXPECT_EQ(ZlibInflateRaw(raw, c.data.size()), c.data);
  }
}

TEST(CompressData, FastestEffortPacksBase64AsWellAsZlibsHuffmanCoding) {
  const std::string payload = "<R><FILE>" + Base64Text(133336, 7) + "</FILE></R>";
  std::string fastest = payload;
  CompressData(fastest, PackEffort::kFastest);
  EXPECT_EQ(ZlibGunzip(std::string_view(fastest).substr(6)), payload);
  const std::size_t zlibs = ZlibDeflate(payload, -MAX_WBITS, 9, nullptr, Z_HUFFMAN_ONLY).size();
  // The 24 framing bytes are taken off to compare deflate data with deflate data, and one percent
  // of slack is allowed over zlib's result without matches.
  EXPECT_LE(fastest.size() - 24, zlibs + zlibs / 100);
  // Base64 carries 6 bits in 8, so 75 percent is about the best that coding single letters can do.
  // For this payload of 133356 bytes the whole container must stay below 102684.
  EXPECT_LT(fastest.size(), payload.size() * 77 / 100);
}

TEST(Container, UnpackingDropsTrailingBlanksAndControlsOnly) {
  const std::string text = Xml(9000);
  const std::string crlf = Packed(text + "\r\n");
  EXPECT_EQ(BytesToText(crlf.data(), crlf.size()), text);
  // The blank in the middle and the byte 0x01 go as well: trimming works back from the end over
  // all bytes up to 0x20 and stops at the '>' of the text.
  EXPECT_EQ(ToString(ReadResponseData(ToBytes(Packed(text + " \t\x01\x20\r\n")))), text);
  // 0x7F is a control character but lies above 0x20, so it stops the trimming: the 100 line feeds
  // after it go, while the 9000 spaces before it stay.
  const std::string blanks = Packed(std::string(9000, ' ') + "\x7F" + std::string(100, '\n'));
  EXPECT_EQ(ToString(ReadResponseData(ToBytes(blanks))), std::string(9000, ' ') + "\x7F");
  // With nothing to stop it, trimming leaves an empty result, which is not an error.
  const std::string only_blanks = Packed(std::string(9000, ' '));
  EXPECT_EQ(BytesToText(only_blanks.data(), only_blanks.size()), "");
  // A plain reply keeps its line break.
  const std::string plain = "<REPLY/>\r\n";
  EXPECT_EQ(BytesToText(plain.data(), plain.size()), plain);
  EXPECT_EQ(ToString(ReadResponseData(ToBytes(plain))), plain);
}

TEST(Container, BodiesWithoutTheMagicAreTakenAsTheyAre) {
  // These are shorter than the magic or differ from it; a body of fewer than six bytes must not be
  // compared past its end.
  std::vector<std::string> bodies = {"", "gzipv", "gzip2", "<REPLY result='ok'/>"};
  const std::string packed = Packed(Xml(9000));
  for (std::size_t i = 0; i < 6; ++i) {
    std::string changed = packed;
    // Flipping 0x20 changes the case of a letter, so a comparison that ignores case would be
    // caught. The last turn makes the digit '2' (0x32) into the byte 0x12.
    changed[i] = static_cast<char>(changed[i] ^ 0x20);  // "Gzipv2", "gZipv2", ...
    bodies.push_back(changed);
  }
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 8));
    EXPECT_EQ(ToString(ReadResponseData(ToBytes(body))), body);
    std::istringstream stream(body);
    EXPECT_EQ(ToString(ReadResponseData(stream)), body);
  }
  EXPECT_EQ(BytesToText("gzipv", 5), "gzipv");
  // Plain text is UTF-8 when valid and Windows-1251 otherwise.
  const std::string cp1251 = Utf8ToCp1251("Ошибка");
  EXPECT_EQ(BytesToText(cp1251.data(), cp1251.size()), "Ошибка");
  EXPECT_EQ(BytesToText("Ошибка", std::string_view("Ошибка").size()), "Ошибка");
}

TEST(Container, MemberOfAnotherGzipWriterWithHeaderFields) {
  const std::string payload = Xml(20000);
  const std::string member = ZlibGzipWithHeaderFields(payload);
  // The flag byte is the sum of 1 for text, 2 for header CRC, 4 for extra field, 8 for name and 16
  // for comment: 31, or 0x1F. Without this check the test could pass on a member that lacks some
  // fields.
  ASSERT_EQ(static_cast<unsigned char>(member[3]), 0x1Fu) << "all optional fields present";
  const std::string message = "gzipv2" + member + "\r\n\r\n";  // bytes after a member are ignored
  EXPECT_EQ(ToString(ReadResponseData(ToBytes(message))), payload);
  EXPECT_EQ(BytesToText(message.data(), message.size()), DecodeExternalText(payload));
}

// A gzip member put together by hand: `header` (the fixed ten bytes and the optional fields its
// FLG announces), zlib's raw deflate stream of the payload and the trailer.
std::string HandMadeMember(const std::string& header, std::string_view payload) {
  std::string member = header + ZlibDeflate(payload, -MAX_WBITS, 8);
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  // Both trailer words are stored low byte first, CRC before length. A payload of 12000 bytes
  // (0x2EE0) ends the member with E0 2E 00 00.
  for (const uLong word : {crc, static_cast<uLong>(payload.size())}) {
    for (int i = 0; i < 4; ++i) member += static_cast<char>(word >> (8 * i));
  }
  return member;
}

TEST(Container, HeaderCrcIsSkippedNotChecked) {
  const std::string payload = Xml(12000);
  const std::string fixed("\x1F\x8B\x08\x02\0\0\0\0\0\x03", 10);
  // The gzip header CRC is the low 16 bits of the CRC-32 of the header bytes before it. The XOR
  // with a non-zero value below makes sure the one written is wrong.
  const uLong right = crc32(0, reinterpret_cast<const Bytef*>(fixed.data()), 10) & 0xFFFF;
  const uLong wrong = right ^ 0xA55A;
  std::string all_fields = fixed;
  // 0x1E is 2 + 4 + 8 + 16. The fields then follow in the order gzip fixes: extra field with its
  // two-byte length, name, comment and, added in the table, the header CRC. A reader that skips
  // them in another order would start inflating at the wrong byte.
  all_fields[3] = '\x1E';  // header CRC, extra field, name and comment
  all_fields += std::string("\x03\0abc", 5) + "reply.xml" + '\0' + "comment" + '\0';
  const struct {
    const char* what;
    std::string header;
  } cases[] = {
      {"header CRC alone", fixed + static_cast<char>(wrong) + static_cast<char>(wrong >> 8)},
      {"header CRC of zeros", fixed + std::string(2, '\0')},
      {"all fields", all_fields + "\xFF\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = "gzipv2" + HandMadeMember(c.header, payload);
    EXPECT_EQ(ToString(ReadResponseData(ToBytes(message))), payload);
    EXPECT_EQ(BytesToText(message.data(), message.size()), DecodeExternalText(payload));
    EXPECT_EQ(DecompressText(message.size(), message.data()), DecodeExternalText(payload));
  }
}

TEST(Container, ReadsTheStreamFromItsStart) {
  const std::string packed = Packed(Xml(9000));
  std::istringstream stream(packed);
  // The position is moved past the header on purpose: if reading went on from there, the magic
  // would be missed and the rest returned as a plain body.
  stream.seekg(100);
  EXPECT_EQ(ToString(ReadResponseData(stream)), Xml(9000));
  std::istringstream plain("<REPLY/>");
  plain.get();
  EXPECT_EQ(ToString(ReadResponseData(plain)), "<REPLY/>");
}

// Hands out a few bytes, then fails as a broken connection would.
class FailingBuf : public std::streambuf {
 public:
  // data_ is filled by its initializer before this body runs, so the get area covers the six magic
  // bytes; a read beyond them calls underflow.
  FailingBuf() { setg(data_, data_, data_ + 6); }

 protected:
  int_type underflow() override { throw std::runtime_error("connection reset"); }

 private:
  char data_[6] = {'g', 'z', 'i', 'p', 'v', '2'};
};

TEST(Container, StreamReadFailureIsAnError) {
  FailingBuf buf;
  std::istream stream(&buf);
  // std::istream catches what its buffer throws and sets badbit unless its exception mask asks for
  // more. The reader has to look at the stream state, or a broken transfer would pass for a short
  // but complete body.
  testing::ExpectError<InOutError>([&] { ReadResponseData(stream); }, "Stream read error");
}

TEST(Container, MalformedContainersFailWithZlibCodes) {
  const std::string payload = Xml(9000);
  const std::string good = Packed(payload);
  const std::size_t n = good.size();
  // Offsets count from the start of the container, so the gzip header begins at 6: 6 and 7 are the
  // two id bytes, 8 the method, 9 the flags.
  auto with = [&](std::size_t at, char value) {
    std::string s = good;
    s[at] = value;
    return s;
  };
  const std::string header = good.substr(0, 16);
  // A final stored block whose length and its complement disagree.
  const std::string bad_lengths = header + std::string("\x01\xFF\xFF\xFF\xFF", 5) + "xxxx";
  // The cases follow the order in which a reader meets the parts: header, optional fields, deflate
  // data, trailer. Counted from the end, n - 8 is the first byte of the CRC and n - 4 the first of
  // the length.
  const struct {
    const char* what;
    std::string message;
    int code;
  } cases[] = {
      {"magic alone", "gzipv2", Z_DATA_ERROR},
      {"header cut short", good.substr(0, 15), Z_DATA_ERROR},
      {"wrong ID1", with(6, '\x1E'), Z_DATA_ERROR},
      {"wrong ID2", with(7, '\x8C'), Z_DATA_ERROR},
      {"wrong method", with(8, '\x07'), Z_DATA_ERROR},
      {"reserved flag", with(9, '\x20'), Z_DATA_ERROR},
      {"name without end", header.substr(0, 9) + "\x08" + header.substr(10) + "name", Z_DATA_ERROR},
      {"extra longer than message",
       header.substr(0, 9) + "\x04" + header.substr(10) +
           std::string("\xFF\x00"
                       "ab",
                       4),
       Z_DATA_ERROR},
      {"header crc cut", header.substr(0, 9) + "\x02" + header.substr(10) + "\x01", Z_DATA_ERROR},
      {"nothing after header", header, Z_DATA_ERROR},
      {"invalid block type", header + "\x07\x00", Z_DATA_ERROR},
      {"deflate data cut", good.substr(0, n / 2), Z_DATA_ERROR},
      {"stored block lengths", bad_lengths, Z_DATA_ERROR},
      {"trailer cut", good.substr(0, n - 1), Z_DATA_ERROR},
      {"trailer missing", good.substr(0, n - 8), Z_DATA_ERROR},
      {"CRC mismatch", with(n - 8, static_cast<char>(good[n - 8] ^ 1)), Z_DATA_ERROR},
      {"length mismatch", with(n - 4, static_cast<char>(good[n - 4] ^ 1)), Z_DATA_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& m = c.message;
    // The same damage goes through three entry points, which must agree on the error.
    for (int way = 0; way < 3; ++way) {
      if (const auto e = ExpectError<ZDecompressionError>(
              [&] {
                if (way == 0) ReadResponseData(ToBytes(m));
                if (way == 1) BytesToText(m.data(), m.size());
                if (way == 2) DecompressText(m.size(), m.data());
              },
              ::testing::_)) {
        EXPECT_EQ(e->ErrorCode(), c.code);
        EXPECT_EQ(e->Message(), "data error");
        EXPECT_EQ(e->ClassName(), "EZDecompressionError");
      }
    }
  }
}

// The member's trailer length replaced by `size`.
std::string Announcing(std::string container, std::uint32_t size) {
  // The length is the last four bytes, low byte first: 100 is written as 64 00 00 00. The CRC
  // stays as it was, and the container must hold at least four bytes.
  for (int i = 0; i < 4; ++i)
    container[container.size() - 4 + i] = static_cast<char>(size >> 8 * i);
  return container;
}

TEST(Container, UnpackingHoldsTheLimitAndTheChecksWhateverTheTrailerAnnounces) {
  const std::string payload = Xml(100000);
  const std::string good = Packed(payload);
  const auto size = static_cast<std::uint32_t>(payload.size());
  // Ten megabytes that pack into a few kilobytes.
  const std::string bomb = Packed(std::string(10 << 20, '<'));
  constexpr std::uint64_t kNoLimit = UINT64_MAX;
  const std::string length_bytes = good.substr(good.size() - 4);
  // Two rules are told apart by the code. Going over the limit gives Z_MEM_ERROR, and it counts
  // the bytes really unpacked: a trailer announcing 10 with a limit of 99999 still fails on a
  // payload of 100000. A trailer that does not match an allowed payload gives Z_DATA_ERROR.
  const struct {
    const char* what;
    std::string message;
    std::uint64_t limit;
    int code;  // Z_OK: unpacks to the payload
  } cases[] = {
      {"at the limit", good, payload.size(), Z_OK},
      {"one byte over the limit", good, payload.size() - 1, Z_MEM_ERROR},
      {"trailer announces less", Announcing(good, size - 1), kNoLimit, Z_DATA_ERROR},
      {"trailer announces more", Announcing(good, size + 1), kNoLimit, Z_DATA_ERROR},
      {"trailer announces less, payload over the limit", Announcing(good, 10), payload.size() - 1,
       Z_MEM_ERROR},
      {"bomb over the limit", bomb, 64 << 10, Z_MEM_ERROR},
      {"bomb announcing a small payload", Announcing(bomb, 100), 64 << 10, Z_MEM_ERROR},
      {"bomb announcing nothing", Announcing(bomb, 0), 64 << 10, Z_MEM_ERROR},
      // Bytes after the member: the message's last four bytes are no trailer.
      {"ignored bytes after the member", good + "\r\n", kNoLimit, Z_OK},
      {"ignored bytes that look like the length", good + length_bytes, payload.size(), Z_OK},
      {"ignored bytes announcing nothing", good + std::string(4, '\0'), kNoLimit, Z_OK},
      {"damaged deflate data",
       [&] {
         std::string s = good;
         s[good.size() / 2] = static_cast<char>(s[good.size() / 2] ^ 0x5A);
         return s;
       }(),
       kNoLimit, Z_DATA_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes message = ToBytes(c.message);
    if (c.code == Z_OK) {
      EXPECT_EQ(ToString(ReadResponseData(message, c.limit)), payload);
    } else if (const auto e = ExpectError<ZDecompressionError>(
                   [&] { ReadResponseData(message, c.limit); }, ::testing::_)) {
      EXPECT_EQ(e->ErrorCode(), c.code);
    }
  }
  // An empty payload, as another gzip writer packs it.
  const std::string empty = "gzipv2" + ZlibDeflate("", 16 + MAX_WBITS, 8);
  EXPECT_EQ(ToString(ReadResponseData(ToBytes(empty), 0)), "");
  EXPECT_EQ(DecompressText(empty.size(), empty.data()), "");
}

TEST(Container, ThreadsUnpackAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::string> payloads;
  std::vector<std::string> packed;
  for (int i = 0; i < kThreads; ++i) {
    payloads.push_back(i % 2 ? Xml(200000 + 1000 * i) : Base64Text(150000 + 1000 * i, i));
    std::string p = payloads.back();
    CompressData(p, i % 2 ? PackEffort::kDefault : PackEffort::kFastest);
    packed.push_back(std::move(p));
  }
  // Each thread writes its own int, so no lock is needed, and the results are read after the
  // joins. The checks stay in the main thread.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Starting at t shifts the threads against each other: in a given round the eight threads
        // work on eight different containers, and over 20 rounds each thread meets all of them.
        const int i = (t + round) % kThreads;
        if (ToString(ReadResponseData(ToBytes(packed[i]), 1 << 20)) != payloads[i]) {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(Container, ErrorsCarryZlibsCodeAndText) {
  const ZCompressionError e(Z_MEM_ERROR);
  EXPECT_EQ(e.ErrorCode(), Z_MEM_ERROR);
  EXPECT_EQ(e.Message(), "insufficient memory");
  EXPECT_EQ(e.ClassName(), "EZCompressionError");
}

class ReceivedDataLog : public ::testing::Test {
 protected:
  void SetUp() override { testing::PrepareTestBootLogFolder(home_.path()); }
  void TearDown() override { BootLogFolder.clear(); }

  // home_ is declared before data_, whose initializer uses its path; the environment value is also
  // restored before the folder object goes.
  testing::TempDir home_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", home_.str()};
};

TEST_F(ReceivedDataLog, CountsEveryMessageOnceAndLogsTheTotals) {
  // The totals belong to the process and other tests add to them, so differences are checked, not
  // absolute values.
  const ReceivedDataTotals before = ReceivedDataSize();
  const std::string payload = Xml(50000) + "\r\n";
  const std::string packed = Packed(payload);
  ReadResponseData(ToBytes(packed));
  BytesToText("<REPLY/>", 8);
  const ReceivedDataTotals after = ReceivedDataSize();
  EXPECT_EQ(after.received - before.received, packed.size() + 8);
  // The uncompressed size is counted before trimming: 50000 + 2 for the line break + 8 for the
  // plain reply gives 50010. A plain message adds its size to both totals.
  EXPECT_EQ(after.uncompressed - before.uncompressed, payload.size() + 8);
  // A message that fails to unpack adds nothing.
  ExpectError<ZDecompressionError>([&] { BytesToText(packed.data(), packed.size() - 1); },
                                   ::testing::_);
  EXPECT_EQ(ReceivedDataSize().received, after.received);

  LogReceivedDataSize();
  const std::string log = fs::ReadFileBytes(BootLogFolder + BootLogFileName());
  const std::string line = "recieved " + std::to_string(after.received) +
                           " bytes. The uncompressed size is " +
                           std::to_string(after.uncompressed) + "\r\n";
  ASSERT_GE(log.size(), line.size());
  EXPECT_EQ(log.substr(log.size() - line.size()), line);
  // The first line feed found is also the last byte, so nothing else was logged.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line";
}

}  // namespace
}  // namespace sarnol
