/*
 * Builds small PE and ELF images in memory around a version block, and writes the PE form to disk
 * for a given version number. Both builders work out the offsets first and then set fields at
 * fixed positions in an Image, which fills gaps with zero bytes, so a field that is not set reads
 * as zero. The PE's resource section is an Image of its own, finished first because its size goes
 * into the headers. WriteVersionedPe has BuildVersionResource make the block and wraps it as a
 * 32-bit PE.
 */
#include "tests/support/version_images.h"

#include "client/kernel/codecs/version_resource_builder.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

// Writes little-endian fields into a growing image.
class Image {
 public:
  // Fields may be set in any order, as the image grows when needed and never shrinks. The lowest
  // byte goes first: 0x0419 in 4 bytes is stored as 19 04 00 00.
  void Set(std::size_t at, std::uint64_t v, int bytes) {
    if (bytes_.size() < at + bytes) bytes_.resize(at + bytes, '\0');
    for (int i = 0; i < bytes; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void Put(std::size_t at, std::string_view data) {
    if (bytes_.size() < at + data.size()) bytes_.resize(at + data.size(), '\0');
    // Replaces as many bytes as it writes, so nothing behind them moves.
    bytes_.replace(at, data.size(), data);
  }
  void PadTo(std::size_t size) {
    if (bytes_.size() < size) bytes_.resize(size, '\0');
  }
  std::size_t Size() const { return bytes_.size(); }
  // Moves the bytes out, so Size must be read before this call.
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Rounds n up to a multiple of a: 352 becomes 512 for a = 512, and 512 stays 512.
constexpr std::size_t AlignUp(std::size_t n, std::size_t a) {
  return (n + a - 1) / a * a;
}

}  // namespace

std::string BuildPeImage(std::string_view version_block, bool wide) {
  constexpr std::size_t kPe = 0x40, kFileAlign = 0x200, kSectionAlign = 0x1000;
  constexpr std::uint32_t kRsrcRva = 0x1000, kSubdirectory = 0x80000000;
  // In the wide header four stack and heap sizes take 8 bytes instead of 4, which puts the
  // directory count, and the header's end, 16 bytes further on.
  const std::size_t optional_size = wide ? 240 : 224;
  const std::size_t count_at = wide ? 108 : 92;
  // 64 + 24 + 224 + 40 = 352 bytes, or 368 when wide; both round to 512, where the section's data
  // starts in the file.
  const std::size_t headers = AlignUp(kPe + 24 + optional_size + 40, kFileAlign);

  // Resource directory: type 16 -> name 1 -> language 0x0419 -> data entry -> block.
  constexpr std::size_t kNameDir = 0x18, kLangDir = 0x30, kDataEntry = 0x48, kData = 0x58;
  Image rsrc;
  rsrc.Set(14, 1, 2);
  rsrc.Set(16, 16, 4);
  // The high bit says that the offset, counted from the section's start, leads to another
  // directory; the language entry lacks it and so leads to data.
  rsrc.Set(20, kSubdirectory | kNameDir, 4);
  rsrc.Set(kNameDir + 14, 1, 2);
  rsrc.Set(kNameDir + 16, 1, 4);
  rsrc.Set(kNameDir + 20, kSubdirectory | kLangDir, 4);
  rsrc.Set(kLangDir + 14, 1, 2);
  rsrc.Set(kLangDir + 16, 0x0419, 4);
  rsrc.Set(kLangDir + 20, kDataEntry, 4);
  // Unlike the offsets above, this is an address in the loaded image: 0x1000 + 0x58 = 0x1058.
  rsrc.Set(kDataEntry, kRsrcRva + kData, 4);
  rsrc.Set(kDataEntry + 4, version_block.size(), 4);
  rsrc.Put(kData, version_block);
  const std::size_t rsrc_size = rsrc.Size();
  const std::size_t rsrc_raw = AlignUp(rsrc_size, kFileAlign);

  Image pe;
  pe.Put(0, "MZ");
  pe.Set(0x3C, kPe, 4);
  // The length is given because the text would otherwise end at its first zero byte.
  pe.Put(kPe, std::string_view("PE\0\0", 4));
  pe.Set(kPe + 4, wide ? 0x8664 : 0x14C, 2);  // machine
  pe.Set(kPe + 6, 1, 2);                      // one section
  pe.Set(kPe + 20, optional_size, 2);
  pe.Set(kPe + 22, wide ? 0x0022 : 0x0102, 2);  // executable image, 32-bit or large-address
  const std::size_t opt = kPe + 24;
  pe.Set(opt, wide ? 0x20B : 0x10B, 2);
  if (wide) {
    pe.Set(opt + 24, 0x140000000ull, 8);
  } else {
    pe.Set(opt + 28, 0x400000, 4);
  }
  pe.Set(opt + 32, kSectionAlign, 4);
  pe.Set(opt + 36, kFileAlign, 4);
  pe.Set(opt + 40, 6, 2);  // operating system and subsystem version 6.0
  pe.Set(opt + 48, 6, 2);
  pe.Set(opt + 56, kRsrcRva + AlignUp(rsrc_size, kSectionAlign), 4);  // size of image
  pe.Set(opt + 60, headers, 4);
  pe.Set(opt + 68, 2, 2);  // GUI subsystem
  pe.Set(opt + count_at, 16, 4);
  // Entry 2 of the data directories, 8 bytes each after the 4-byte count, is the resource
  // directory.
  pe.Set(opt + count_at + 4 + 2 * 8, kRsrcRva, 4);
  pe.Set(opt + count_at + 4 + 2 * 8 + 4, rsrc_size, 4);
  const std::size_t section = opt + optional_size;
  pe.Put(section, ".rsrc");
  // The size in memory is the exact one, the size in the file the rounded one.
  pe.Set(section + 8, rsrc_size, 4);
  pe.Set(section + 12, kRsrcRva, 4);
  pe.Set(section + 16, rsrc_raw, 4);
  pe.Set(section + 20, headers, 4);
  pe.Set(section + 36, 0x40000040, 4);  // initialised data, readable
  pe.Put(headers, rsrc.Take());
  // The file must really hold the rounded size that the section header states.
  pe.PadTo(headers + rsrc_raw);
  return pe.Take();
}

std::string BuildElfImage(std::string_view version_block, bool wide) {
  // The section names' offsets, 1 and 11, are used in the table below; the length keeps the zero
  // bytes.
  static constexpr std::string_view kNames("\0.shstrtab\0.vs_version_info\0", 28);
  const std::size_t header = wide ? 64 : 52, entry = wide ? 64 : 40;
  Image elf;
  elf.Put(0, "\177ELF");
  elf.Set(4, wide ? 2 : 1, 1);
  elf.Set(5, 1, 1);  // little-endian
  elf.Set(6, 1, 1);
  elf.Set(16, 2, 2);  // executable
  elf.Set(18, wide ? 62 : 3, 2);
  elf.Set(20, 1, 4);
  const std::size_t names_at = header;
  elf.Put(names_at, kNames);
  const std::size_t block_at = AlignUp(names_at + kNames.size(), 4);
  elf.Put(block_at, version_block);
  const std::size_t table = AlignUp(block_at + version_block.size(), 8);
  struct Section {
    std::uint32_t name, type;
    // Entry 0 must be the empty one. The names follow as a string table (type 3), then the block
    // as plain data (type 1) with the flag for allocated memory.
    std::uint64_t flags, offset, size;
  } sections[] = {{0, 0, 0, 0, 0},
                  {1, 3, 0, names_at, kNames.size()},
                  {11, 1, 2, block_at, version_block.size()}};
  for (std::size_t i = 0; i < std::size(sections); ++i) {
    const std::size_t at = table + i * entry;
    const Section& s = sections[i];
    elf.Set(at, s.name, 4);
    elf.Set(at + 4, s.type, 4);
    if (wide) {
      elf.Set(at + 8, s.flags, 8);
      elf.Set(at + 24, s.offset, 8);
      elf.Set(at + 32, s.size, 8);
    } else {
      elf.Set(at + 8, s.flags, 4);
      elf.Set(at + 16, s.offset, 4);
      elf.Set(at + 20, s.size, 4);
    }
  }
  // The last fields of the final entry are never set, so the image is filled up to the table's
  // full length.
  elf.PadTo(table + std::size(sections) * entry);
  if (wide) {
    elf.Set(0x28, table, 8);
    elf.Set(0x34, header, 2);
    elf.Set(0x3A, entry, 2);
    elf.Set(0x3C, std::size(sections), 2);
    // Entry 1 of the table holds the section names.
    elf.Set(0x3E, 1, 2);
  } else {
    elf.Set(0x20, table, 4);
    elf.Set(0x28, header, 2);
    elf.Set(0x2E, entry, 2);
    elf.Set(0x30, std::size(sections), 2);
    elf.Set(0x32, 1, 2);
  }
  return elf.Take();
}

void WriteVersionedPe(const std::string& path, std::uint16_t major, std::uint16_t minor,
                      std::uint16_t build, std::uint16_t revision, std::string_view product_name) {
  VersionResourceSpec spec{major, minor, build, revision};
  const std::string version = std::to_string(major) + "." + std::to_string(minor) + "." +
                              std::to_string(build) + "." + std::to_string(revision);
  spec.strings = {{"ProductName", std::string(product_name)},
                  {"FileVersion", version},
                  {"ProductVersion", version}};
  WriteFile(path, BuildPeImage(BuildVersionResource(spec)));
}

}  // namespace sarnol::testing
