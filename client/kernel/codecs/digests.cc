#include "client/kernel/codecs/digests.h"

#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

constexpr std::size_t kStreamBlock = 4096;
// Large enough that the system-call cost vanishes, small enough to stay in the core's L2 cache
// between the copy out of the page cache and the CRC pass over it.
constexpr std::size_t kFileBlock = 256 * 1024;
// Files of at least two such parts are checked by several threads at once.
constexpr std::uint64_t kParallelPart = 8 * 1024 * 1024;
constexpr std::size_t kMaxParts = 4;

struct RangeCrc {
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
};

// The CRC of at most `limit` bytes of the file from `offset`, stopping early at its end.
RangeCrc CrcOfRange(const fs::ReadOnlyFile& file, std::uint64_t offset, std::uint64_t limit) {
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kFileBlock);
  RangeCrc result;
  while (result.length < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFileBlock, limit - result.length));
    const std::size_t got = file.ReadAt(offset + result.length, buffer.get(), want);
    result.crc = Crc32Update(result.crc, buffer.get(), got);
    result.length += got;
    if (got < want) break;
  }
  return result;
}

}  // namespace

Digest Md5Digest(std::string_view bytes) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
      size != digest.size()) {
    throw Exception("MD5 digest is not available");
  }
  return digest;
}

Digest TextDigest(std::string_view text) {
  const std::u16string units = Utf8ToUtf16(text);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return Md5Digest(bytes);
}

std::string DigestToHex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string PasswordDigest(const std::string& password) {
  return "ver3:" + DigestToHex(Md5Digest(Utf8ToCp1251(password)));
}

std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t size) {
  if (size == 0) return crc;
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

std::uint32_t StreamCrc32(std::istream* stream) {
  if (stream == nullptr) return 0;
  stream->clear();
  const std::istream::pos_type position = stream->tellg();
  const bool seekable = position != std::istream::pos_type(-1);
  if (seekable) stream->seekg(0);
  std::uint32_t crc = 0;
  char block[kStreamBlock];
  for (;;) {
    stream->read(block, sizeof block);
    const std::streamsize got = stream->gcount();
    if (got <= 0) break;
    crc = Crc32Update(crc, block, static_cast<std::size_t>(got));
  }
  // A short read ends the data; only a real read failure would make the checksum a lie.
  const bool failed = stream->bad();
  stream->clear();
  if (seekable) stream->seekg(position);
  if (failed) throw InOutError("Stream read error");
  return crc;
}

std::uint32_t FileCrc32(std::string_view file_name) {
  return FileCrc32(fs::ReadOnlyFile(file_name));
}

std::uint32_t FileCrc32(const fs::ReadOnlyFile& file) {
  // Copying out of the page cache and the CRC pass cost about the same, so a large file is split
  // into ranges checked side by side and their CRCs are joined; a small one is read in one go.
  const std::uint64_t size = file.Size();
  std::size_t parts = 1;
  if (size >= 2 * kParallelPart) {
    parts = std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), kMaxParts,
                                   static_cast<std::size_t>(size / kParallelPart)});
  }
  // Every range but the last ends on a whole block; the last one reads on to the end of the file.
  const std::uint64_t range = parts == 1 ? size : size / parts / kFileBlock * kFileBlock;
  std::vector<RangeCrc> results(parts);
  std::vector<std::exception_ptr> errors(parts);
  auto run = [&](std::size_t i) {
    try {
      const std::uint64_t limit = i + 1 == parts ? UINT64_MAX : range;
      results[i] = CrcOfRange(file, i * range, limit);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      workers.emplace_back(run, i);
    } catch (const std::system_error&) {
      run(i);  // no thread to be had: do the range here
    }
  }
  run(0);
  for (std::thread& worker : workers) worker.join();

  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    crc = i == 0 ? results[0].crc
                 : static_cast<std::uint32_t>(
                       crc32_combine(crc, results[i].crc, static_cast<z_off_t>(results[i].length)));
    // A file cut short while it was read ends inside this range: what follows is not its content.
    if (results[i].length < range) break;
  }
  return crc;
}

}  // namespace sarnol
