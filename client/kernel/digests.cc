#include "client/kernel/digests.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client/platform/exceptions.h"
#include "client/platform/file_system.h"
#include "client/platform/text_encoding.h"
#include "client/platform/unique_fd.h"

namespace sarnol {
namespace {

constexpr std::size_t kStreamBlock = 4096;
// Large enough that the system-call cost vanishes, small enough to stay in the core's L2 cache
// between the copy out of the page cache and the CRC pass over it.
constexpr std::size_t kFileBlock = 256 * 1024;

[[noreturn]] void ThrowDateTimeError(std::string_view text) {
  throw EConvertError("Can not convert string to TDateTime: " + std::string(text));
}

// The number written by `count` decimal digits starting at the 1-based position `from`.
int DigitsAt(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from - 1; i < from - 1 + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') ThrowDateTimeError(text);
    value = value * 10 + (c - '0');
  }
  return value;
}

// A date and a time of day joined into one value; before the day-count origin the time still
// runs forward within its day, so it is subtracted from the negative day number.
TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  return date < 0 ? date - time : date + time;
}

}  // namespace

TDigest Md5Digest(std::string_view bytes) {
  TDigest digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
      size != digest.size()) {
    throw Exception("MD5 digest is not available");
  }
  return digest;
}

TDigest TextDigest(std::string_view text) {
  const std::u16string units = Utf8ToUtf16(text);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return Md5Digest(bytes);
}

std::string DigestToHex(const TDigest& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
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
  if (failed) throw EInOutError("Stream read error");
  return crc;
}

std::uint32_t FileCrc32(std::string_view file_name) {
  const std::string native = fs::NativePath(file_name);
  // Non-blocking, so that a named pipe cannot stall the open; it is refused just below.
  UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fd.reset();
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (!fd) {
    throw EFOpenError("Cannot open file \"" + std::string(file_name) + "\". " +
                      std::strerror(errno));
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kFileBlock);
  std::uint32_t crc = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.get(), kFileBlock);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Cannot read file \"" + std::string(file_name) + "\". " +
                        std::strerror(errno));
    }
    if (got == 0) break;
    crc = Crc32Update(crc, buffer.get(), static_cast<std::size_t>(got));
  }
  return crc;
}

std::string NormalizePath(std::string_view path) {
  if (path.empty()) return {};
  std::string out;
  out.reserve(path.size());
  out.push_back(path[0] == '/' ? '\\' : path[0]);
  for (std::size_t i = 1; i < path.size(); ++i) {
    const char c = path[i] == '/' ? '\\' : path[i];
    out.push_back(c);
    // Pairs are taken left to right without overlap: the second of a pair is skipped.
    const bool next_is_backslash =
        i + 1 < path.size() && (path[i + 1] == '\\' || path[i + 1] == '/');
    if (c == '\\' && next_is_backslash) ++i;
  }
  while (out.size() >= 2 && out.back() == '\\') out.pop_back();
  return out;
}

std::string AddTrailingBackslash(std::string_view path) {
  std::string out(path);
  if (!out.empty() && out.back() != '\\') out.push_back('\\');
  return out;
}

std::string DateTimeToIsoText(TDateTime value) {
  const DateParts d = DecodeDate(value);
  const TimeParts t = DecodeTime(value);
  char date[32];
  char time[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.year, d.month, d.day);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, t.msec);
  const bool no_date = std::strcmp(date, "1899-12-30") == 0;
  const bool no_time = std::strcmp(time, "00:00:00.000") == 0;
  if (no_date) return no_time ? std::string() : std::string(time);
  if (no_time) return date;
  return std::string(date) + "T" + time;
}

TDateTime IsoTextToDateTime(std::string_view text) {
  // Characters are counted from 1; separators are not checked, digits are.
  switch (text.size()) {
    case 0:
      return 0;
    case 10:
      return EncodeDate(DigitsAt(text, 1, 4), DigitsAt(text, 6, 2), DigitsAt(text, 9, 2));
    case 12:
      return EncodeTime(DigitsAt(text, 1, 2), DigitsAt(text, 4, 2), DigitsAt(text, 7, 2),
                        DigitsAt(text, 10, 3));
    case 21:
    case 22:
    case 23: {
      // The digits after the seconds are a decimal fraction: ".5" is half a second.
      const std::size_t fraction_digits = text.size() - 20;
      int msec = DigitsAt(text, 21, fraction_digits);
      for (std::size_t i = fraction_digits; i < 3; ++i) msec *= 10;
      const TDateTime date =
          EncodeDate(DigitsAt(text, 1, 4), DigitsAt(text, 6, 2), DigitsAt(text, 9, 2));
      const TDateTime time =
          EncodeTime(DigitsAt(text, 12, 2), DigitsAt(text, 15, 2), DigitsAt(text, 18, 2), msec);
      return ComposeDateTime(date, time);
    }
    default:
      ThrowDateTimeError(text);
  }
}

}  // namespace sarnol
