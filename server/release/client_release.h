// The client release that the server publishes: a folder of client files, its resource
// description and the update settings, and the answers to the CLIENTUPDATE tasks built from them
// (get_resource_description, compare_files, get_file). Every name received is resolved inside the
// release folder; a name that would leave it is refused. Safe to use from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/base/xml.h"
#include "client/platform/os/read_only_file.h"
#include "server/release/checksum_cache.h"

namespace sarnol {

// What a release publishes, as the settings give it.
struct ReleaseSettings {
  std::string folder;                // the release folder (Windows or POSIX form)
  std::string resource_description;  // the resource description document as text
  std::string update_kind;           // "1", "2", "4" or empty
  std::string share_folder;
  std::string path_list;  // folders separated by ";"
  std::string update_server_ini;
};

// The masks of the named resources (names compared without regard to letter case) in the
// description's order, each once.
std::vector<std::string> CollectResourceMasks(const XmlElement& description_root,
                                              const std::vector<std::string>& names);

// Whether a name relative to the client folder (folders joined by backslashes) is one that the
// client's inventory takes for the mask: each of its parts matches the mask's part at the same
// level, and it has no more parts than the mask.
bool MatchesMaskPath(std::string_view relative_name, std::string_view mask);

class ClientRelease {
 public:
  // The largest part that one get_file reply carries, whatever the request asks for.
  static constexpr std::int64_t kMaxPartSize = 4 << 20;

  // Raises ENError when the folder does not exist or the description is not well-formed XML.
  explicit ClientRelease(ReleaseSettings settings);

  // Each operation answers one CLIENTUPDATE task with the reply's XML text, and raises ENError
  // with the user's message when the task cannot be answered.
  std::string ResourceDescription() const;
  std::string CompareFiles(const XmlElement& task);
  std::string GetFile(const XmlElement& task);

  // Where the release reports what it leaves out (a link leading out of the folder), each file
  // once; nowhere when unset. Set before the release is used.
  void SetNotice(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }
  // Called by every compare_files and get_file once it has read what it answers from the release
  // (a get_file with its file still open), with the task's action, on the thread that serves the
  // request: where a test watches the requests in progress at once. Set before the release is
  // used.
  void SetReadHook(std::function<void(std::string_view action)> hook) {
    read_hook_ = std::move(hook);
  }

  const std::string& Folder() const { return folder_; }
  const ReleaseSettings& Settings() const { return settings_; }
  ChecksumCache& Checksums() { return checksums_; }

 private:
  // Opens the file of the release named by a client; raises ENError when the name, or a link on
  // its way, leads outside the release folder, or when there is no such file.
  fs::ReadOnlyFile OpenReleaseFile(const std::string& name) const;
  // Whether the release file (a Windows-form path) lies inside the release folder once every link
  // is resolved; a file that does not is reported, once. folders_inside keeps the answers for the
  // folders asked about during one request. For a file that is no link, `status` gets what the
  // check saw of it.
  bool InsideRelease(const std::string& path, std::map<std::string, bool>& folders_inside,
                     std::optional<fs::FileStatus>& status);

  ReleaseSettings settings_;
  std::string folder_;         // Windows form, no trailing backslash
  std::string native_folder_;  // the folder with every link resolved, POSIX form
  XmlElement description_;
  ChecksumCache checksums_;
  std::function<void(const std::string&)> notice_;
  std::function<void(std::string_view)> read_hook_;
  std::mutex noticed_mutex_;
  std::set<std::string> noticed_;  // the files reported as leading out of the folder
};

}  // namespace sarnol
