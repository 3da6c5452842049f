// Digests exchanged with the server or compared on disk: MD5 of texts and passwords, and the zlib
// CRC-32 of streams and files. Stateless; safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace sarnol {

namespace fs {
class ReadOnlyFile;
}

// An MD5 digest (RFC 1321) in its standard byte order.
using Digest = std::array<std::uint8_t, 16>;

// The MD5 of raw bytes.
Digest Md5Digest(std::string_view bytes);
// The MD5 of the text's UTF-16 little-endian code units, without byte-order mark or terminator.
Digest TextDigest(std::string_view text);
// The 16 bytes in order as 32 upper-case hexadecimal digits.
std::string DigestToHex(const Digest& digest);
// "ver3:" and the MD5 of the password's Windows-1251 bytes as upper-case hexadecimal digits: the
// form in which a password travels in a login task.
std::string PasswordDigest(const std::string& password);

// Continues a CRC-32 (the zlib/gzip one: reflected polynomial EDB88320) over more bytes; start
// with 0. Gives the same values as zlib's crc32, so streamed data can be checked in pieces.
std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t size);

// The CRC-32 of the whole stream from its start, read in blocks of 4096 bytes; the stream's
// position is restored. A null or empty stream gives 0. Raises InOutError when the stream
// reports a read error.
std::uint32_t StreamCrc32(std::istream* stream);

// The CRC-32 of a file's content (a Windows-form path); a file of 16 MiB or more is read in ranges
// by up to four threads that are joined before the call returns. Raises FileOpenError when the file
// is missing, not a regular file or cannot be opened, and InOutError when reading it fails.
std::uint32_t FileCrc32(std::string_view file_name);
// The same of a file already open, read from its start to its end.
std::uint32_t FileCrc32(const fs::ReadOnlyFile& file);

}  // namespace sarnol
