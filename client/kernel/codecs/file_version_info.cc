/*
 * Finds the version block inside a PE or ELF image and answers queries on it. A byte source over
 * memory or a file is tried as PE and then as ELF, and the block found is copied into FInfo. The
 * getters parse that copy again on each call, walking its nested nodes by key, so Init or
 * InitFromImage has to run before them. The values a query hands back are views into the block,
 * not copies. Damaged input and exceptions end as an empty string or false.
 */
#include "client/kernel/codecs/file_version_info.h"

#include <algorithm>
#include <cstdio>

#include "client/platform/os/file_system.h"
#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

// Little-endian fields of a buffer whose size the caller has checked.
std::uint16_t U16(std::string_view b, std::size_t pos) {
  // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over the other
  // half.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[pos]) |
                                    static_cast<unsigned char>(b[pos + 1]) << 8);
}
std::uint32_t U32(std::string_view b, std::size_t pos) {
  // Both halves are widened before the shift, so a high half of 0x8000 or more does not shift into
  // an int's sign bit.
  const std::uint32_t low = U16(b, pos), high = U16(b, pos + 2);
  return low | high << 16;
}
std::uint64_t U64(std::string_view b, std::size_t pos) {
  const std::uint64_t low = U32(b, pos), high = U32(b, pos + 4);
  return low | high << 32;
}

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
constexpr std::size_t Align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// The bytes of an image, read by ranges: a file is read piece by piece, so that a large executable
// is never loaded whole.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Exactly n bytes at offset, or false when the range lies outside the image or reading fails.
  bool Read(std::uint64_t offset, std::uint64_t n, std::string& out) const {
    // Comparing by subtraction, after offset is known to be within Size(), avoids the wrap that
    // offset + n could have with 64-bit offsets taken from the image.
    if (offset > Size() || n > Size() - offset) return false;
    // The new size of out is also the request: DoRead takes the byte count from it.
    out.resize(static_cast<std::size_t>(n));
    return DoRead(offset, out);
  }

 private:
  virtual bool DoRead(std::uint64_t offset, std::string& out) const = 0;
};

// Keeps only a view, so the caller's bytes must outlive the source.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }

 private:
  bool DoRead(std::uint64_t offset, std::string& out) const override {
    out.assign(bytes_.substr(static_cast<std::size_t>(offset), out.size()));
    return true;
  }
  std::string_view bytes_;
};

class FileSource : public ByteSource {
 public:
  explicit FileSource(std::string_view file_name) : file_(file_name) {}
  std::uint64_t Size() const override { return file_.Size(); }

 private:
  // A read error raises; ReadVersionBlock turns it into "no version resource".
  bool DoRead(std::uint64_t offset, std::string& out) const override {
    // A short read counts as failure, so a file that shrank after the size check gives no
    // half-filled buffer.
    return file_.ReadAt(offset, out.data(), out.size()) == out.size();
  }
  fs::ReadOnlyFile file_;
};

// The block at offset whose resource or section holds available bytes: its own length (the
// first 16-bit field) must fit.
std::string ReadBlockAt(const ByteSource& src, std::uint64_t offset, std::uint64_t available) {
  std::string head;
  // Six bytes hold the three 16-bit fields that open a block; a length below 6 could not even
  // cover them.
  if (available < 6 || !src.Read(offset, 6, head)) return {};
  const std::uint16_t length = U16(head, 0);
  std::string block;
  if (length < 6 || length > available || !src.Read(offset, length, block)) return {};
  return block;
}

// PE: DOS header, PE header, optional header's resource directory, section table, then the first
// name and language entry of resource type 16 (RT_VERSION).
class PeImage {
 public:
  explicit PeImage(const ByteSource& src) : src_(src) {}

  std::string VersionBlock() {
    std::string buf;
    // The 64 bytes of the DOS header reach through the field at 0x3C, which holds the PE header's
    // offset.
    if (!src_.Read(0, 64, buf) || buf[0] != 'M' || buf[1] != 'Z') return {};
    const std::uint64_t pe = U32(buf, 0x3C);
    // The explicit length 4 brings the two NULs into the comparison. The 24 bytes are this
    // signature and the 20-byte file header.
    if (!src_.Read(pe, 24, buf) || buf.compare(0, 4, std::string_view("PE\0\0", 4)) != 0) return {};
    const std::uint16_t sections = U16(buf, 6);
    const std::uint16_t optional_size = U16(buf, 20);
    std::string opt;
    if (optional_size < 2 || !src_.Read(pe + 24, optional_size, opt)) return {};
    // The count of data directories follows the fields of the optional header's own form.
    constexpr std::uint16_t kPe32 = 0x10B, kPe32Plus = 0x20B;
    const std::uint16_t magic = U16(opt, 0);
    if (magic != kPe32 && magic != kPe32Plus) return {};
    // The resource directory's entry then starts at 92 + 4 + 16 = 112 for PE32 and at 128 for
    // PE32+.
    const std::size_t count_at = magic == kPe32 ? 92 : 108;
    constexpr std::size_t kResourceDirectory = 2;
    const std::size_t entry_at = count_at + 4 + kResourceDirectory * 8;
    // Directory index 2 exists only when the count is at least 3.
    if (opt.size() < entry_at + 8 || U32(opt, count_at) <= kResourceDirectory) return {};
    const std::uint32_t resource_rva = U32(opt, entry_at);
    if (resource_rva == 0 || !src_.Read(pe + 24 + optional_size, sections * 40ull, table_)) {
      return {};
    }
    std::uint64_t limit = 0;
    // Size 0 asks only that the address lies in some section's raw data. The limit that comes back
    // bounds later reads of the resource tree.
    if (!Map(resource_rva, 0, resource_offset_, limit)) return {};
    resource_limit_ = limit;

    std::uint32_t dir = 0;
    constexpr std::uint32_t kRtVersion = 16;
    // The levels are type, name, language. Entry takes dir by value, so the same variable can
    // receive the result.
    if (!Entry(dir, kRtVersion, dir) || !Entry(dir, kFirst, dir)) return {};
    std::uint32_t data_entry = 0;
    if (!Entry(dir, kFirst, data_entry, /*leaf=*/true) || !ReadResource(data_entry, 16, buf)) {
      return {};
    }
    std::uint64_t offset = 0;
    // Unlike the offsets inside the tree, the data entry's address is relative to the image, so it
    // goes through Map again.
    if (!Map(U32(buf, 0), U32(buf, 4), offset, limit)) return {};
    return ReadBlockAt(src_, offset, U32(buf, 4));
  }

 private:
  static constexpr std::uint32_t kFirst = 0xFFFFFFFF;
  static constexpr std::uint32_t kHighBit = 0x80000000;

  // The file offset of rva when [rva, rva + size) lies in one section's raw data; limit is the
  // number of raw bytes of that section from rva on.
  bool Map(std::uint64_t rva, std::uint64_t size, std::uint64_t& offset, std::uint64_t& limit) {
    // With va 0x1000, raw_size 0x600 and raw_pointer 0x400, rva 0x1200 gives offset 0x600 and
    // limit 0x400. Addresses past the raw data have no bytes in the file and are passed over.
    for (std::size_t at = 0; at + 40 <= table_.size(); at += 40) {
      const std::uint64_t va = U32(table_, at + 12);
      const std::uint64_t raw_size = U32(table_, at + 16);
      const std::uint64_t raw_pointer = U32(table_, at + 20);
      if (rva < va || rva - va >= raw_size || size > raw_size - (rva - va)) continue;
      offset = raw_pointer + (rva - va);
      limit = raw_size - (rva - va);
      return true;
    }
    return false;
  }

  // Takes at relative to the start of the resource directory and refuses to read past its
  // section's raw data.
  bool ReadResource(std::uint64_t at, std::uint64_t n, std::string& out) {
    return at <= resource_limit_ && n <= resource_limit_ - at &&
           src_.Read(resource_offset_ + at, n, out);
  }

  // Follows the entry of directory dir whose id is id (kFirst: its first entry) to a
  // subdirectory, or to a data entry when leaf.
  bool Entry(std::uint32_t dir, std::uint32_t id, std::uint32_t& target, bool leaf = false) {
    std::string head;
    if (!ReadResource(dir, 16, head)) return false;
    const std::uint32_t named = U16(head, 12);
    const std::uint32_t total = named + U16(head, 14);
    std::string entries;
    if (total == 0 || !ReadResource(dir + 16ull, total * 8ull, entries)) return false;
    // Named entries come first and hold string offsets in the id field; a search by id skips them
    // so that such an offset is not taken for an id.
    for (std::uint32_t i = id == kFirst ? 0 : named; i < total; ++i) {
      const std::uint32_t name = U32(entries, i * 8);
      const std::uint32_t data = U32(entries, i * 8 + 4);
      if (id != kFirst && name != id) continue;
      // The high bit marks a subdirectory. An entry of the wrong kind ends the search, even if
      // later entries would fit.
      if (((data & kHighBit) != 0) == leaf) return false;
      target = data & ~kHighBit;
      return true;
    }
    return false;
  }

  const ByteSource& src_;
  // The raw section headers, 40 bytes each; Map finds nothing until VersionBlock has filled them.
  std::string table_;
  std::uint64_t resource_offset_ = 0;
  std::uint64_t resource_limit_ = 0;
};

// ELF (32 or 64 bits, little-endian): the section named ".vs_version_info".
std::string ElfVersionBlock(const ByteSource& src) {
  std::string head;
  // Byte 5 is 1 for little-endian data, and byte 4 is 1 for 32-bit and 2 for 64-bit files. 52
  // bytes are the smaller header; the 64-bit one is read again in full.
  if (!src.Read(0, 52, head) || head.compare(0, 4, "\177ELF") != 0 || head[5] != 1) return {};
  const bool wide = head[4] == 2;
  if (!wide && head[4] != 1) return {};
  if (wide && !src.Read(0, 64, head)) return {};
  const std::uint64_t table = wide ? U64(head, 0x28) : U32(head, 0x20);
  const std::uint16_t entry_size = U16(head, wide ? 0x3A : 0x2E);
  const std::uint16_t count = U16(head, wide ? 0x3C : 0x30);
  const std::uint16_t names_index = U16(head, wide ? 0x3E : 0x32);
  // The fixed field offsets used below hold only for these exact entry sizes. The index check also
  // turns away an empty table.
  if (entry_size != (wide ? 64 : 40) || names_index >= count) return {};
  std::string sections;
  if (!src.Read(table, std::uint64_t{count} * entry_size, sections)) return {};

  struct Section {
    std::uint32_t name, type;
    std::uint64_t offset, size;
  };
  const auto section = [&](std::size_t i) {
    const std::size_t at = i * entry_size;
    if (wide) {
      return Section{U32(sections, at), U32(sections, at + 4), U64(sections, at + 24),
                     U64(sections, at + 32)};
    }
    return Section{U32(sections, at), U32(sections, at + 4), U32(sections, at + 16),
                   U32(sections, at + 20)};
  };
  constexpr std::uint32_t kNoBits = 8;
  // The closing NUL is part of the match, so a longer section name with this beginning is not
  // accepted.
  static constexpr std::string_view kName(".vs_version_info\0", 17);
  const Section names = section(names_index);
  std::string name;
  for (std::size_t i = 0; i < count; ++i) {
    const Section s = section(i);
    // A NOBITS section has no bytes in the file. Bounding names.offset by the file size keeps the
    // sum with s.name from wrapping.
    if (s.type == kNoBits || names.offset > src.Size() || s.name > names.size ||
        kName.size() > names.size - s.name ||
        !src.Read(names.offset + s.name, kName.size(), name) || name != kName) {
      continue;
    }
    return ReadBlockAt(src, s.offset, s.size);
  }
  return {};
}

std::string VersionBlockOf(const ByteSource& src) {
  try {
    // The two formats start with different signatures, so at most one of the readers gets past its
    // first check.
    std::string block = PeImage(src).VersionBlock();
    return block.empty() ? ElfVersionBlock(src) : block;
  } catch (...) {
    return {};
  }
}

// One node of the VS_VERSIONINFO tree: length, value length, type, NUL-terminated UTF-16 key, the
// value and the children, each part 32-bit aligned from the start of the block.
struct Node {
  // Positions count from the start of the whole block, not of the node, because alignment is
  // measured from there.
  std::size_t end = 0;
  std::string key;
  std::size_t value_begin = 0;
  // Size in bytes; value_length counts UTF-16 units for text, so 10 bytes of text are 5.
  std::size_t value_size = 0;
  std::uint32_t value_length = 0;
  std::size_t children = 0;
};

// Fills node from the bytes at begin, which must end by limit. On false, node may be partly filled
// and is not to be used.
bool ParseNode(std::string_view block, std::size_t begin, std::size_t limit, Node& node) {
  // Aligning the end of the last sibling can carry begin past limit, so this is tested before
  // subtracting.
  if (begin > limit || limit - begin < 6) return false;
  const std::size_t length = U16(block, begin);
  if (length < 6 || length > limit - begin) return false;
  node.end = begin + length;
  const std::uint16_t value_length = U16(block, begin + 2);
  const bool text = U16(block, begin + 4) == 1;
  std::u16string key;
  std::size_t pos = begin + 6;
  for (;;) {
    if (node.end - pos < 2) return false;
    const char16_t c = U16(block, pos);
    pos += 2;
    if (c == 0) break;
    key += c;
  }
  node.key = Utf16ToUtf8(key);
  // A value that claims more than its node holds is cut at the node's end.
  node.value_begin = std::min(Align4(pos), node.end);
  // A text value claiming 5 units with 6 bytes left is cut to 6 bytes, and its length becomes 3.
  node.value_size =
      std::min<std::size_t>(text ? value_length * 2u : value_length, node.end - node.value_begin);
  node.value_length = static_cast<std::uint32_t>(text ? node.value_size / 2 : node.value_size);
  // For a root with the 15-character key VS_VERSION_INFO, the key ends at 6 + 32 = 38, a 52-byte
  // value starts at 40 and the children start at 92.
  node.children = Align4(node.value_begin + node.value_size);
  return true;
}

}  // namespace

std::string FindVersionBlock(std::string_view image) {
  return VersionBlockOf(MemorySource(image));
}

std::string ReadVersionBlock(std::string_view file_name) {
  // FileSource opens the file in its constructor, before the handler in VersionBlockOf is active,
  // so a failed open is caught here.
  try {
    return VersionBlockOf(FileSource(file_name));
  } catch (...) {
    return {};
  }
}

// On success value points into block, which must stay alive and unchanged while it is used; on
// failure value and length keep what they held.
bool VerQueryValue(std::string_view block, std::string_view sub_block, std::string_view& value,
                   std::uint32_t& length) {
  try {
    Node node;
    if (!ParseNode(block, 0, block.size(), node)) return false;
    std::size_t start = 0;
    while (start <= sub_block.size()) {
      std::size_t stop = sub_block.find('\\', start);
      if (stop == std::string_view::npos) stop = sub_block.size();
      const std::string_view name = sub_block.substr(start, stop - start);
      start = stop + 1;
      // Empty parts are skipped, so a leading backslash does no harm and a path of just one leaves
      // the root selected.
      if (name.empty()) continue;
      Node child;
      std::size_t pos = node.children;
      bool found = false;
      // Siblings are tried in order until the parent's end or a malformed node. A parsed node is
      // at least 6 bytes long, so pos moves forward each time.
      while (!found && ParseNode(block, pos, node.end, child)) {
        found = SameText(child.key, name);
        pos = Align4(child.end);
      }
      if (!found) return false;
      // The match becomes the parent in which the next name is looked up.
      node = std::move(child);
    }
    value = block.substr(node.value_begin, node.value_size);
    length = node.value_length;
    return true;
  } catch (...) {
    return false;
  }
}

void TFileVersionInfo::Init(std::string_view file_name) {
  // Replaces any earlier block; a failed read leaves FInfo empty and FSize 0.
  FInfo = ReadVersionBlock(file_name.empty() ? fs::ExecutablePath() : std::string(file_name));
  FSize = static_cast<std::int32_t>(FInfo.size());
}

void TFileVersionInfo::InitFromImage(std::string_view image) {
  FInfo = FindVersionBlock(image);
  FSize = static_cast<std::int32_t>(FInfo.size());
}

bool TFileVersionInfo::GetFixedInfo(VS_FIXEDFILEINFO& file_info) const {
  std::string_view value;
  std::uint32_t length = 0;
  // The size test comes before the signature is read and also covers the 13 fields copied below.
  // When it fails, file_info is left untouched.
  if (!VerQueryValue(FInfo, "\\", value, length) || value.size() < kFixedFileInfoSize ||
      U32(value, 0) != VS_FIXEDFILEINFO::kSignature) {
    return false;
  }
  // The order is the record's layout: entry i is read from byte i * 4, so dwFileVersionMS, entry
  // 2, comes from byte 8.
  std::uint32_t* const fields[] = {
      &file_info.dwSignature,     &file_info.dwStrucVersion,     &file_info.dwFileVersionMS,
      &file_info.dwFileVersionLS, &file_info.dwProductVersionMS, &file_info.dwProductVersionLS,
      &file_info.dwFileFlagsMask, &file_info.dwFileFlags,        &file_info.dwFileOS,
      &file_info.dwFileType,      &file_info.dwFileSubtype,      &file_info.dwFileDateMS,
      &file_info.dwFileDateLS};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = U32(value, i * 4);
  return true;
}

// For example, 0x000A0002 gives "10.2".
std::string TFileVersionInfo::ToStr(std::uint32_t version) {
  return std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
}

std::string TFileVersionInfo::GetVerStr(bool minor_info) const {
  VS_FIXEDFILEINFO info;
  if (!GetFixedInfo(info)) return {};
  std::string text = ToStr(info.dwFileVersionMS);
  if (minor_info) text += "." + ToStr(info.dwFileVersionLS);
  return text;
}

std::string TFileVersionInfo::GetFileVerStr(std::string_view file_name, bool minor_info) {
  Init(file_name);
  return GetVerStr(minor_info);
}

// The empty name makes Init read the running executable, replacing the block held so far.
std::string TFileVersionInfo::GetExeVerStr(bool minor_info) {
  return GetFileVerStr({}, minor_info);
}

std::string TFileVersionInfo::GetStringInfo(std::string_view name) const {
  try {
    std::string_view value;
    std::uint32_t length = 0;
    if (FInfo.empty() || !VerQueryValue(FInfo, "\\VarFileInfo\\Translation", value, length) ||
        value.size() < 4) {
      return {};
    }
    char prefix[40];
    // Language 0x0409 and code page 0x04B0 give the key 040904b0. The zero padding matters, as the
    // key has eight digits; the whole prefix takes 26 bytes with its NUL.
    std::snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%.4x%.4x\\", U16(value, 0),
                  U16(value, 2));
    if (!VerQueryValue(FInfo, std::string(prefix) + std::string(name), value, length)) return {};
    std::u16string text;
    // Stops at the first NUL, or at the last whole unit when the value has none.
    for (std::size_t pos = 0; pos + 2 <= value.size(); pos += 2) {
      const char16_t c = U16(value, pos);
      if (c == 0) break;
      text += c;
    }
    return Trim(Utf16ToUtf8(text));
  } catch (...) {
    return {};
  }
}

}  // namespace sarnol
