#include "client/kernel/codecs/file_version_info.h"

#include <gtest/gtest.h>

#include "client/kernel/codecs/version_resource_builder.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/text_encoding.h"
#include "tests/support/temp_dir.h"
#include "tests/support/version_images.h"
#include "tests/support/write_file.h"

namespace sarnol {
namespace {

using testing::BuildElfImage;
using testing::BuildPeImage;

std::string ClientBlock() {
  VersionResourceSpec spec{7, 12, 3, 45};
  spec.strings = {{"ProductName", "  Клиент\t "}, {"FileVersion", "7.12.3.45"}, {"Comments", ""}};
  return BuildVersionResource(spec);
}

// Where the node of a key starts in a block: its header precedes the UTF-16 key.
std::size_t NodeOf(const std::string& block, std::string_view key) {
  // The key is searched as UTF-16 with the low byte first, and the first match counts. Three
  // 16-bit fields stand before it, the node's length, its value length and its type, hence the 6.
  // Callers add 0 to reach the first field and 2 for the second.
  std::string utf16;
  for (const char16_t c : Utf8ToUtf16(key)) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  const std::size_t at = block.find(utf16);
  return at == std::string::npos ? at : at - 6;
}

void Patch(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  // Lowest byte first: 0x1234 with width 2 writes 34 and then 12. Nothing checks the range, so at
  // + width must lie within bytes.
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void ExpectClientVersion(const TFileVersionInfo& info) {
  EXPECT_FALSE(info.IsEmpty());
  EXPECT_EQ(info.FSize, static_cast<std::int32_t>(info.FInfo.size()));
  EXPECT_EQ(info.GetVerStr(false), "7.12");
  EXPECT_EQ(info.GetVerStr(true), "7.12.3.45");
  EXPECT_EQ(info.GetStringInfo("productname"), "Клиент");
  EXPECT_EQ(info.GetStringInfo("FileVersion"), "7.12.3.45");
  EXPECT_EQ(info.GetStringInfo("Comments"), "");
  EXPECT_EQ(info.GetStringInfo("CompanyName"), "");
}

void ExpectNoVersion(const TFileVersionInfo& info) {
  EXPECT_TRUE(info.IsEmpty());
  EXPECT_EQ(info.FSize, 0);
  VS_FIXEDFILEINFO fixed;
  EXPECT_FALSE(info.GetFixedInfo(fixed));
  EXPECT_EQ(info.GetVerStr(true), "");
  EXPECT_EQ(info.GetStringInfo("ProductName"), "");
}

// One field of an image overwritten with a little-endian value of width bytes.
struct Corruption {
  const char* what;
  std::size_t at;
  std::uint64_t value;
  int width;
};

template <std::size_t N>
void ExpectEachCorruptionGivesNothing(const std::string& image, const Corruption (&cases)[N]) {
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so the outcome comes from one altered field and not from those
    // before it.
    std::string bad = image;
    Patch(bad, c.at, c.value, c.width);
    TFileVersionInfo info;
    info.InitFromImage(bad);
    ExpectNoVersion(info);
  }
}

TEST(FileVersionInfo, ToStrGivesHighAndLowWords) {
  EXPECT_EQ(TFileVersionInfo::ToStr(0x0007000C), "7.12");
  EXPECT_EQ(TFileVersionInfo::ToStr(0), "0.0");
  EXPECT_EQ(TFileVersionInfo::ToStr(0xFFFFFFFF), "65535.65535");
}

TEST(FileVersionInfo, ReadsPeAndElfFiles) {
  const testing::TempDir dir;
  const std::string block = ClientBlock();
  const std::pair<const char*, std::string> images[] = {
      {"PE32", BuildPeImage(block)},
      {"PE32+", BuildPeImage(block, /*wide=*/true)},
      {"ELF64", BuildElfImage(block)},
      {"ELF32", BuildElfImage(block, /*wide=*/false)},
  };
  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    const std::string path = testing::WriteFile(dir / "MainController.exe", image);
    TFileVersionInfo info;
    // Init gets the path in Windows form, while GetFileVerStr below gets the native one; both have
    // to work.
    info.Init(fs::WindowsPath(path));
    ExpectClientVersion(info);
    EXPECT_EQ(info.FInfo, block);
    VS_FIXEDFILEINFO fixed;
    ASSERT_TRUE(info.GetFixedInfo(fixed));
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    // Two 16-bit halves make one number: 7 and 12 give 0x0007000C, 3 and 45 (0x2D) give
    // 0x0003002D.
    EXPECT_EQ(fixed.dwFileVersionMS, 0x0007000Cu);
    EXPECT_EQ(fixed.dwFileVersionLS, 0x0003002Du);
    EXPECT_EQ(fixed.dwProductVersionMS, 0x0007000Cu);
    EXPECT_EQ(TFileVersionInfo().GetFileVerStr(path, true), "7.12.3.45");
  }
}

TEST(FileVersionInfo, WritesAVersionedClientExecutable) {
  const testing::TempDir dir;
  testing::WriteVersionedPe((dir / "MainController.exe").string(), 7, 12, 3, 45, "Клиент");
  TFileVersionInfo info;
  // This call also loads the file into info, which is why the string query after it needs no Init.
  EXPECT_EQ(info.GetFileVerStr((dir / "MainController.exe").string(), true), "7.12.3.45");
  EXPECT_EQ(info.GetStringInfo("ProductName"), "Клиент");
}

TEST(FileVersionInfo, ReadsTheBlockEmbeddedInTheRunningExecutable) {
  TFileVersionInfo info;
  // An empty path stands for the running program. The expected texts repeat the version resource
  // built into the test binary, so the two have to change together.
  info.Init("");
  EXPECT_EQ(info.GetVerStr(true), "3.1.4.15");
  EXPECT_EQ(info.GetStringInfo("ProductName"), "Тесты ядра");
  EXPECT_EQ(info.GetStringInfo("FileDescription"), "Kernel tests");
  EXPECT_EQ(info.GetStringInfo("ProductVersion"), "3.1.4.15");
  EXPECT_EQ(TFileVersionInfo().GetExeVerStr(false), "3.1");
  EXPECT_EQ(TFileVersionInfo().GetFileVerStr(fs::ExecutablePath(), true), "3.1.4.15");
}

TEST(FileVersionInfo, FilesWithoutAVersionBlockGiveEmptyResults) {
  const testing::TempDir dir;
  const std::pair<const char*, std::string> files[] = {
      {"text", testing::WriteFile(dir / "readme.txt", "MZ is not enough\r\n")},
      {"empty", testing::WriteFile(dir / "empty.dll", "")},
      {"missing", (dir / "absent.exe").string()},
      {"folder", dir.str()},
      {"PE without resources", testing::WriteFile(dir / "bare.exe",
                                                  [] {
                                                    std::string pe = BuildPeImage(ClientBlock());
                                                    Patch(pe, 0xC8, 0,
                                                          4);  // resource directory entry
                                                    return pe;
                                                  }())},
  };
  for (const auto& [name, path] : files) {
    SCOPED_TRACE(name);
    TFileVersionInfo info;
    info.Init(path);
    ExpectNoVersion(info);
  }
}

TEST(FileVersionInfo, TruncatedImagesGiveNothingOrTheWholeBlock) {
  const testing::TempDir dir;
  const std::string block = ClientBlock();
  for (const bool pe : {true, false}) {
    const std::string image = pe ? BuildPeImage(block) : BuildElfImage(block);
    const std::size_t block_end = image.find(block) + block.size();
    for (std::size_t n = 0; n < image.size(); ++n) {
      SCOPED_TRACE((pe ? "PE cut at " : "ELF cut at ") + std::to_string(n));
      TFileVersionInfo info;
      info.InitFromImage(image.substr(0, n));
      // In the PE image the block is the last thing needed, so a cut at or after block_end still
      // gives the version. The ELF section table ends the image, so losing even one byte there
      // loses the block.
      if (pe && n >= block_end) {
        EXPECT_EQ(info.GetVerStr(true), "7.12.3.45");  // only section padding is missing
      } else {
        ASSERT_TRUE(info.IsEmpty());
      }
    }
    TFileVersionInfo info;
    // The same kind of cut, one byte before the block's end, now through a file, since the loop
    // above works in memory.
    info.Init(testing::WriteFile(dir / "cut.exe", image.substr(0, block_end - 1)));
    ExpectNoVersion(info);
  }
}

// In a resource directory entry, the top bit of the offset marks a subdirectory. So 0x18 turns the
// type entry into a leaf, and 0x80000048 turns the language entry into a directory where data is
// expected. A count of two data directories leaves out the resource entry, whose index is 2.
TEST(FileVersionInfo, CorruptPeHeadersGiveEmptyResults) {
  // Offsets in the fixture: PE header at 0x40, optional header at 0x58 with its data directories
  // at 0xB8, section table at 0x138, resources at 0x200 with the block at 0x258.
  const Corruption cases[] = {
      {"no MZ", 0, 'X', 1},
      {"PE header past the end", 0x3C, 0x7FFFFFF0, 4},
      {"no PE signature", 0x40, 'X', 1},
      {"no sections", 0x46, 0, 2},
      {"optional header too small", 0x54, 40, 2},
      {"unknown optional header", 0x58, 0x999, 2},
      {"two data directories", 0xB4, 2, 4},
      {"resources outside every section", 0xC8, 0x9000, 4},
      {"raw data past the end", 0x14C, 0x10000, 4},
      {"directory entries past the section", 0x20E, 0xFFFF, 2},
      {"no version resource type", 0x210, 17, 4},
      {"type entry without a directory", 0x214, 0x18, 4},
      {"language entry with a directory", 0x244, 0x80000048, 4},
      {"data outside the section", 0x248, 0x5000, 4},
      {"data larger than its section", 0x24C, 0x10000, 4},
      {"block longer than its resource", 0x258, 0xFFFF, 2},
      {"block shorter than its header", 0x258, 4, 2},
  };
  const std::string image = BuildPeImage(ClientBlock());
  // If the fixture's layout moved, the patches would hit other bytes and a case could pass for the
  // wrong reason.
  ASSERT_EQ(image.find(ClientBlock()), 0x258u);
  ExpectEachCorruptionGivesNothing(image, cases);
}

TEST(FileVersionInfo, CorruptElfHeadersGiveEmptyResults) {
  const std::string image = BuildElfImage(ClientBlock());
  // Three headers of 64 bytes, the version section's being the last with index 2, so a name table
  // index of 3 is just out of range. Within a header, offsets 4, 24 and 32 hold the type, file
  // offset and size; type 8 is a section without bytes in the file.
  const std::size_t table = image.size() - 3 * 64;  // the section table ends the fixture
  const std::size_t version_section = table + 2 * 64;
  const Corruption cases[] = {
      {"big-endian", 5, 2, 1},
      {"unknown class", 4, 3, 1},
      {"odd section entry size", 0x3A, 60, 2},
      {"name table index out of range", 0x3E, 3, 2},
      {"section table past the end", 0x28, 0x100000, 8},
      {"section table offset overflows", 0x28, ~std::uint64_t{0}, 8},
      {"name past the name table", version_section, 1000, 4},
      {"other section name", 64 + 12, 'x', 1},
      {"section without data", version_section + 4, 8, 4},
      {"data past the end", version_section + 24, 0x100000, 8},
      {"data smaller than the block", version_section + 32, 100, 8},
  };
  ExpectEachCorruptionGivesNothing(image, cases);
}

// The unit of length depends on the value: bytes for the fixed structure (52) and Translation (4),
// characters with the NUL for strings. The untrimmed product name has 2 + 6 + 2 characters, so 11.
TEST(FileVersionInfo, QueriesWalkTheBlockByCaseInsensitiveNames) {
  const std::string block = ClientBlock();
  struct Case {
    const char* sub_block;
    bool found;
    std::uint32_t length;
  } cases[] = {
      {"\\", true, 52},
      {"\\VarFileInfo\\Translation", true, 4},
      {"\\stringfileinfo\\041904B0\\PRODUCTNAME", true, 11},  // characters with the NUL
      {"\\StringFileInfo\\041904b0\\Comments", true, 1},
      {"\\StringFileInfo\\041904b0\\ProductName\\More", false, 0},
      {"\\StringFileInfo\\040904b0\\ProductName", false, 0},
      {"\\VarFileInfo\\Missing", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_block);
    std::string_view value;
    std::uint32_t length = 0;
    ASSERT_EQ(VerQueryValue(block, c.sub_block, value, length), c.found);
    if (c.found) {
      EXPECT_EQ(length, c.length);
    }
  }
  std::string_view value;
  std::uint32_t length = 0;
  ASSERT_TRUE(VerQueryValue(block, "\\VarFileInfo\\Translation", value, length));
  // Two little-endian words, 0x0419 and 0x04B0; joined in hex they spell the string table's name,
  // 041904B0.
  EXPECT_EQ(value, std::string_view("\x19\x04\xB0\x04", 4));
}

TEST(FileVersionInfo, DamagedBlocksLoseOnlyTheDamagedPart) {
  const std::string good = ClientBlock();
  const auto damaged = [&](std::string_view key, std::size_t field, std::uint16_t value) {
    std::string block = good;
    // Overwriting two bytes keeps the block's size, so the other nodes stay where they were.
    Patch(block, NodeOf(block, key) + field, value, 2);
    TFileVersionInfo info;
    info.InitFromImage(BuildPeImage(block));
    EXPECT_FALSE(info.IsEmpty());
    return info;
  };
  {
    SCOPED_TRACE("fixed information without its signature");
    // The 6-byte header and the 32-byte key, 15 characters and a NUL, end at 38, and 2 bytes of
    // padding lead to the fixed information at 40. Zeroing its first word spoils the signature.
    const TFileVersionInfo info = damaged("VS_VERSION_INFO", 6 + 32 + 2, 0);
    EXPECT_EQ(info.GetVerStr(true), "");
    EXPECT_EQ(info.GetStringInfo("ProductName"), "Клиент");
  }
  {
    SCOPED_TRACE("translation shorter than one entry");
    // An entry takes 4 bytes, so a value length of 3 holds none. Without it no string table can be
    // named, and the strings are lost while the fixed version stays.
    const TFileVersionInfo info = damaged("Translation", 2, 3);
    EXPECT_EQ(info.GetVerStr(true), "7.12.3.45");
    EXPECT_EQ(info.GetStringInfo("ProductName"), "");
  }
  {
    SCOPED_TRACE("string value longer than its node");
    // The value length has to be limited by the node, so the text still comes out whole.
    const TFileVersionInfo info = damaged("FileVersion", 2, 0x7FFF);
    EXPECT_EQ(info.GetStringInfo("FileVersion"), "7.12.3.45");
  }
  {
    SCOPED_TRACE("string node longer than its table");
    // Field 0 is the node's own length. Reaching past the table costs this string, but not the
    // fixed version.
    const TFileVersionInfo info = damaged("ProductName", 0, 0xFFF0);
    EXPECT_EQ(info.GetStringInfo("ProductName"), "");
    EXPECT_EQ(info.GetVerStr(true), "7.12.3.45");
  }
}

}  // namespace
}  // namespace sarnol
