// Arbitrary bytes as a PE or ELF file, and as a version block itself, through every reader of the
// version resource.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/kernel/codecs/file_version_info.h"

namespace {

// Results of the first three readers are dropped: they only have to return. The value of
// VerQueryValue is a view, so it must lie wholly inside the bytes of FInfo.
void ReadAll(const sarnol::TFileVersionInfo& info) {
  sarnol::VS_FIXEDFILEINFO fixed;
  (void)info.GetFixedInfo(fixed);
  (void)info.GetVerStr(true);
  (void)info.GetStringInfo("ProductName");
  std::string_view value;
  std::uint32_t length = 0;
  if (sarnol::VerQueryValue(info.FInfo, "\\StringFileInfo\\041904b0\\FileVersion", value, length)) {
    const auto* begin = info.FInfo.data();
    if (value.data() < begin || value.data() + value.size() > begin + info.FInfo.size()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sarnol::TFileVersionInfo image;
  image.InitFromImage(bytes);
  if (image.FSize != static_cast<std::int32_t>(image.FInfo.size())) std::abort();
  ReadAll(image);

  sarnol::TFileVersionInfo block;
  // These bytes skip InitFromImage, so the readers meet blocks that no image parse has shaped.
  // FSize is set by hand to keep it equal to the length of FInfo, as checked above.
  block.FInfo.assign(bytes);
  block.FSize = static_cast<std::int32_t>(size);
  ReadAll(block);
  return 0;
}
