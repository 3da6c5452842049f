// Digests and small conversions exchanged with the server or compared on disk: MD5 of texts, the
// zlib CRC-32 of streams and files, folder-path normalisation and the ISO-like date-time texts of
// the server's file lists. Stateless; safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "client/platform/date_time.h"

namespace sarnol {

// An MD5 digest (RFC 1321) in its standard byte order.
using TDigest = std::array<std::uint8_t, 16>;

// The MD5 of raw bytes.
TDigest Md5Digest(std::string_view bytes);
// The MD5 of the text's UTF-16 little-endian code units, without byte-order mark or terminator.
TDigest TextDigest(std::string_view text);
// The 16 bytes in order as 32 upper-case hexadecimal digits.
std::string DigestToHex(const TDigest& digest);

// Continues a CRC-32 (the zlib/gzip one: reflected polynomial EDB88320) over more bytes; start
// with 0. Gives the same values as zlib's crc32, so streamed data can be checked in pieces.
std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t size);

// The CRC-32 of the whole stream from its start, read in blocks of 4096 bytes; the stream's
// position is restored. A null or empty stream gives 0. Raises EInOutError when the stream
// reports a read error.
std::uint32_t StreamCrc32(std::istream* stream);

// The CRC-32 of a file's content (a Windows-form path); a file of 16 MiB or more is read in ranges
// by up to four threads that are joined before the call returns. Raises EFOpenError when the file
// is missing, not a regular file or cannot be opened, and EInOutError when reading it fails.
std::uint32_t FileCrc32(std::string_view file_name);

// Forward slashes become backslashes, doubled backslashes after the first character collapse
// (so a UNC prefix survives), and trailing backslashes go while two or more characters remain.
std::string NormalizePath(std::string_view path);
// Appends a backslash unless the text is empty or already ends with one.
std::string AddTrailingBackslash(std::string_view path);

// "YYYY-MM-DD", "HH:MM:SS.ZZZ" or both joined by "T"; a zero part is left out, so the zero
// date-time gives the empty text.
std::string DateTimeToIsoText(TDateTime value);
// Reads the texts written by DateTimeToIsoText (the empty text gives 0). A date and time may carry
// one to three fraction digits. Raises EConvertError on any other form or an impossible value.
TDateTime IsoTextToDateTime(std::string_view text);

}  // namespace sarnol
