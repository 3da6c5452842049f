// Replies that carry data packets into the task result reader, and part replies of a packet
// transfer into the part reader. Packets arrive in files of a private folder; whatever the reply,
// none of them may outlive the result, and a part read is never longer than was asked for.
#include <dirent.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "client/kernel/session/exec_xml_result.h"

namespace {

// The application-data folder of the run, made once.
const std::string& DataFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/task-result-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    ::setenv("XDG_DATA_HOME", pattern, 1);
    return std::string(pattern);
  }();
  return folder;
}

// Whether the packet folder holds any file.
bool PacketsLeft() {
  DIR* dir = ::opendir((DataFolder() + "/ClientUpdater/temp").c_str());
  if (!dir) return false;
  bool any = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") any = true;
  }
  ::closedir(dir);
  return any;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarnol;
  DataFolder();
  if (size == 0) return 0;
  const bool part = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (part) {
      std::vector<std::uint8_t> bytes;
      const std::int32_t length = ReadDataPacketPart(ElementFromText(text, true), 64, bytes);
      if (length < 0 || length > 64 || bytes.size() != static_cast<std::size_t>(length)) {
        std::abort();
      }
    } else {
      TExecXMLResult result;
      result.LoadResult(text, false);
      std::vector<std::string> idents;
      result.getFiles("a", 0, idents);
      result.getResultText();
    }
  } catch (const std::exception&) {
    // A reply that cannot be read fails with an error; only crashes and sanitizer reports count.
  }
  if (PacketsLeft()) std::abort();
  return 0;
}
