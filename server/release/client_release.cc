#include "server/release/client_release.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/strings.h"
#include "client/kernel/codecs/digests.h"
#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/3_inventory/file_inventory.h"
#include "client/updater/4_plan/update_plan.h"
#include "server/base/base64_text.h"
#include "server/base/server_error.h"

namespace sarnol {
namespace {

std::int64_t ReadCount(const XmlElement& task, std::string_view name, std::int64_t minimum) {
  const std::optional<std::string> text = task.Attribute(name);
  long long value = 0;
  if (!text || !TryStrToInt64(*text, value) || value < minimum) {
    RaiseServerError("Неверное значение атрибута " + std::string(name) + ": \"" +
                     text.value_or("") + "\"");
  }
  return value;
}

// The name a client gave, in the form of the inventory's names: backslashes, none leading.
std::string InventoryName(std::string_view name) {
  std::string out = fs::WindowsPath(name);
  out.erase(0, out.find_first_not_of('\\'));
  return out;
}

// Work done on a thread of its own while the caller goes on, when it is worth a thread; Finish
// waits for it and raises what it raised. Small work, or work for which no thread is to be had, is
// done at once, here. A task left unfinished (the caller raised) is waited for all the same.
class SideTask {
 public:
  SideTask(std::function<void()> work, bool worth_a_thread) : work_(std::move(work)) {
    try {
      if (worth_a_thread) {
        thread_ = std::thread([this] { Run(); });
        return;
      }
    } catch (const std::system_error&) {
    }
    Run();
  }
  ~SideTask() {
    if (thread_.joinable()) thread_.join();
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  void Finish() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void Run() {
    try {
      work_();
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  std::function<void()> work_;
  std::exception_ptr error_;
  std::thread thread_;
};

// Below this many items the work is done on the caller's thread alone.
constexpr std::size_t kItemsPerRange = 2048;
constexpr std::size_t kMaxRanges = 4;

// How many children the element has, counted up to `limit`.
std::size_t CountUpTo(const XmlElement& element, std::size_t limit) {
  std::size_t count = 0;
  if (element) {
    for (pugi::xml_node child = element.Node().first_child(); child && count < limit;
         child = child.next_sibling()) {
      ++count;
    }
  }
  return count;
}

// Calls work(begin, end) for ranges that together cover [0, count), side by side on up to
// kMaxRanges threads; raises the first range's failure once all are done.
void InRanges(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work) {
  const std::size_t ranges = std::clamp<std::size_t>(
      std::min<std::size_t>(count / kItemsPerRange, std::thread::hardware_concurrency()), 1,
      kMaxRanges);
  const std::size_t size = (count + ranges - 1) / ranges;
  std::vector<std::unique_ptr<SideTask>> tasks;
  for (std::size_t begin = size; begin < count; begin += size) {
    const std::size_t end = std::min(count, begin + size);
    tasks.push_back(std::make_unique<SideTask>([&work, begin, end] { work(begin, end); }, true));
  }
  work(0, std::min(count, size));
  for (const auto& task : tasks) task->Finish();
}

}  // namespace

std::vector<std::string> CollectResourceMasks(const XmlElement& description_root,
                                              const std::vector<std::string>& names) {
  std::vector<std::string> masks;
  const XmlElement container = FindChildElement(description_root, "RESOURCE");
  for (XmlElement resource = FindChildElement(container, "RESOURCE"); resource;
       resource = NextSameNameSibling(resource)) {
    if (IndexOfText(names, resource.Attribute("NAME").value_or("")) < 0) continue;
    const XmlElement items = FindChildElement(resource, "ITEM");
    for (XmlElement item = FindChildElement(items, "ITEM"); item;
         item = NextSameNameSibling(item)) {
      std::string mask = item.Attribute("PATH").value_or("");
      if (IndexOfText(masks, mask) < 0) masks.push_back(std::move(mask));
    }
  }
  return masks;
}

namespace {

// A mask split into its parts once, for many names.
struct SplitMask {
  std::vector<std::string> parts;  // empty for an empty mask, which takes no name
};

SplitMask SplitOf(std::string_view mask) {
  return mask.empty() ? SplitMask{} : SplitMask{SplitPath(NormalizePath(mask))};
}

bool MatchesSplitMask(std::string_view relative_name, const SplitMask& mask) {
  if (mask.parts.empty() || relative_name.empty()) return false;
  // The name's parts as SplitPath gives them, each against the mask's part at its level.
  std::size_t part = 0;
  for (std::size_t start = 0;; ++part) {
    const std::size_t end = relative_name.find('\\', start);
    if (part == mask.parts.size() ||
        !MatchesMask(relative_name.substr(start, end - start), mask.parts[part])) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

bool MatchesMaskPath(std::string_view relative_name, std::string_view mask) {
  return MatchesSplitMask(relative_name, SplitOf(mask));
}

ClientRelease::ClientRelease(ReleaseSettings settings) : settings_(std::move(settings)) {
  folder_ = NormalizePath(fs::WindowsPath(settings_.folder));
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(fs::NativePath(folder_), ec);
  if (ec || !fs::DirectoryExists(folder_)) {
    RaiseServerError("Папка выпуска не найдена: " + settings_.folder);
  }
  native_folder_ = canonical.string();
  description_ = ElementFromText(settings_.resource_description, false);
  if (!description_) RaiseServerError("Описание ресурсов выпуска не является документом XML.");
}

std::string ClientRelease::ResourceDescription() const {
  const XmlElement reply = ElementFromText("<CLIENTUPDATE/>", true);
  reply.SetAttribute("client_resource_description", settings_.resource_description);
  reply.SetAttribute("client_update_type_default", settings_.update_kind);
  reply.SetAttribute("client_share_folder", settings_.share_folder);
  reply.SetAttribute("client_pathes_list", settings_.path_list);
  reply.SetAttribute("update_server_ini", settings_.update_server_ini);
  return reply.Xml();
}

std::string ClientRelease::CompareFiles(const XmlElement& task) {
  std::vector<std::string> names;
  const XmlElement resources = FindChildElement(task, "RESOURCE");
  for (XmlElement r = FindChildElement(resources, "RESOURCE"); r; r = NextSameNameSibling(r)) {
    names.push_back(r.Attribute("NAME").value_or(""));
  }
  const std::vector<std::string> masks = CollectResourceMasks(description_, names);
  std::vector<SplitMask> split_masks;
  for (const std::string& mask : masks) split_masks.push_back(SplitOf(mask));
  const auto in_masks = [&](const std::string& name) {
    for (const SplitMask& mask : split_masks)
      if (MatchesSplitMask(name, mask)) return true;
    return false;
  };

  // The client's files by upper-cased name: a name that differs only in case is the same file.
  // They are read while the release is listed and looked up: the two take about as long.
  std::map<std::string, PlanFile> client;
  const auto read_client = [&] {
    const XmlElement files = FindChildElement(task, "FILE");
    for (XmlElement f = FindChildElement(files, "FILE"); f; f = NextSameNameSibling(f)) {
      const std::string raw_name = f.Attribute("NAME").value_or("");
      const std::string name = InventoryName(raw_name);
      std::string ignored;
      // Names that do not stay inside the client folder, or that no selected mask takes, are
      // never answered: the client's other files are none of this update's business.
      if (!raw_name.starts_with('/') && ResolveInsideFolder(folder_, name, ignored) &&
          in_masks(name)) {
        PlanFile entry{name};
        long long value = 0;
        if (TryStrToInt64(f.Attribute("SIZE").value_or(""), value) && value >= 0) {
          entry.size = value;
        }
        if (TryStrToInt64(f.Attribute("CRC").value_or(""), value) && value >= 0 &&
            value <= 0xFFFFFFFFLL) {
          entry.crc = value;
        }
        client.emplace(UpperCase(name), std::move(entry));
      }
    }
  };
  SideTask reader(read_client,
                  CountUpTo(FindChildElement(task, "FILE"), kItemsPerRange) == kItemsPerRange);
  TFilesList listing;
  listing.SetListingThreads(kMaxRanges);
  listing.BuildFileList(masks, folder_);
  std::vector<int> chosen;  // the listing's items answered, each file once
  {
    std::set<std::string> published;
    for (int i = 0; i < listing.Count(); ++i) {
      // Two masks may take the same file.
      if (published.insert(UpperCase(listing[i])).second) chosen.push_back(i);
    }
  }

  // Each file's place and checksum, looked up side by side for a large release: a look-up costs a
  // call into the system, the checksum itself comes from the cache.
  enum class Found : std::uint8_t { kPublished, kLeftOut, kGone };
  std::vector<Found> found(chosen.size());
  std::vector<std::uint32_t> crcs(chosen.size());
  InRanges(chosen.size(), [&](std::size_t begin, std::size_t end) {
    std::map<std::string, bool> folders_inside;
    for (std::size_t k = begin; k < end; ++k) {
      const std::string path = listing.GetData(chosen[k])->FullPath();
      // A link leading out of the folder would be listed here and then refused by get_file, so
      // that every update would fail: it is left out, neither copied nor deleted.
      std::optional<fs::FileStatus> status;
      if (!InsideRelease(path, folders_inside, status)) {
        found[k] = Found::kLeftOut;
        continue;
      }
      try {
        crcs[k] = status ? checksums_.FileCrc(path, *status) : checksums_.FileCrc(path);
        found[k] = Found::kPublished;
      } catch (const FileOpenError&) {
        found[k] = Found::kGone;  // gone since the listing: the release no longer has it
      }
    }
  });
  std::vector<PlanFile> release;
  release.reserve(chosen.size());
  std::set<std::string> left_out;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    if (found[k] == Found::kPublished) {
      release.push_back({listing[chosen[k]], listing.GetData(chosen[k])->Size(), crcs[k]});
    } else if (found[k] == Found::kLeftOut) {
      left_out.insert(UpperCase(listing[chosen[k]]));
    }
  }
  reader.Finish();
  if (read_hook_) read_hook_("compare_files");
  std::vector<PlanFile> target;
  target.reserve(client.size());
  for (auto& [key, entry] : client) {
    if (!left_out.count(key)) target.push_back(std::move(entry));
  }

  const UpdatePlan plan = PlanUpdate(release, target, PlanCompare::kSizeAndCrc);
  const XmlElement reply = ElementFromText("<CLIENTUPDATE/>", true);
  for (const UpdatePlan::PlanStep& step : plan.steps) {
    const XmlElement entry = reply.AppendChild("FILE");
    entry.SetAttribute("action", step.action == actCopy ? "copy" : "delete");
    entry.SetAttribute("NAME", "\\" + step.name);
    if (step.action == actDelete) continue;
    entry.SetAttribute("CRC", std::to_string(step.crc));
    // The size bounds what the client accepts of the file.
    entry.SetAttribute("SIZE", std::to_string(step.size));
  }
  return reply.Xml();
}

bool ClientRelease::InsideRelease(const std::string& path,
                                  std::map<std::string, bool>& folders_inside,
                                  std::optional<fs::FileStatus>& status_out) {
  const std::string native = fs::NativePath(path);
  const auto resolves_inside = [this](const std::string& name, std::string& target) {
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return true;  // gone since the listing: the checksum tells
    target = resolved;
    ::free(resolved);
    return target == native_folder_ || target.starts_with(native_folder_ + "/");
  };
  // A file that is no link lies where its folder resolves to: each folder is resolved once.
  struct stat status;
  const std::size_t slash = native.rfind('/');
  if (slash != std::string::npos && ::lstat(native.c_str(), &status) == 0 &&
      !S_ISLNK(status.st_mode)) {
    const std::string folder = native.substr(0, slash);
    auto it = folders_inside.find(folder);
    if (it == folders_inside.end()) {
      std::string ignored;
      it = folders_inside.emplace(folder, resolves_inside(folder, ignored)).first;
    }
    if (it->second) {
      // No link: its status is the file's own, as the checksum cache takes it.
      fs::FileStatus& known = status_out.emplace();
      known.is_directory = S_ISDIR(status.st_mode);
      known.size = static_cast<std::int64_t>(status.st_size);
      known.mtime_sec = static_cast<std::int64_t>(status.st_mtim.tv_sec);
      known.mtime_nsec = static_cast<std::int32_t>(status.st_mtim.tv_nsec);
      return true;
    }
  }
  std::string target;
  if (resolves_inside(native, target) && target != native_folder_) return true;
  bool first = false;
  {
    std::lock_guard lock(noticed_mutex_);
    first = noticed_.insert(native).second;
  }
  if (first && notice_) {
    notice_("release file left out: " + native + " is a link to " + target +
            ", outside the release folder");
  }
  return false;
}

fs::ReadOnlyFile ClientRelease::OpenReleaseFile(const std::string& name) const {
  std::string path;
  if (name.starts_with('/') || !ResolveInsideFolder(folder_, name, path)) {
    RaiseServerError("Недопустимое имя файла: " + name);
  }
  std::optional<fs::ReadOnlyFile> file;
  try {
    file.emplace(path);
  } catch (const FileOpenError&) {
    // A name of no file, or of a folder, is the client's mistake; a file that cannot be opened is
    // the server's own failure.
    fs::FileStatus status;
    if (!fs::GetFileStatus(path, status) || status.is_directory) {
      RaiseServerError("Файл не найден: " + name);
    }
    throw;
  }
  // A link inside the release may point anywhere: the file opened must lie inside the folder.
  // Asked of the open file, the answer cannot change before the file is read.
  if (!file->RealPath().starts_with(native_folder_ + "/")) {
    RaiseServerError("Недопустимое имя файла: " + name);
  }
  return std::move(*file);
}

std::string ClientRelease::GetFile(const XmlElement& task) {
  const std::optional<std::string> name = task.Attribute("file_name");
  if (!name || name->empty()) RaiseServerError("В задании get_file не указано имя файла.");
  const std::int64_t max_size = ReadCount(task, "max_size", 1);
  const std::int64_t offset = ReadCount(task, "offset", 0);
  const fs::ReadOnlyFile file = OpenReleaseFile(*name);
  const auto size = static_cast<std::int64_t>(file.Size());
  if (offset > size) {
    RaiseServerError("Смещение " + std::to_string(offset) + " лежит за концом файла " + *name +
                     " (" + std::to_string(size) + " байт).");
  }
  const std::int64_t part = std::min({max_size, kMaxPartSize, size - offset});
  // Parts are read into one buffer per thread and encoded straight into the reply: large
  // temporary strings cost more than the encoding itself.
  thread_local std::string buffer;
  buffer.resize(static_cast<std::size_t>(part));
  const std::size_t got =
      file.ReadAt(static_cast<std::uint64_t>(offset), buffer.data(), buffer.size());
  const bool finished = offset + static_cast<std::int64_t>(got) >= size;
  if (read_hook_) read_hook_("get_file");

  // Built as text: a part is up to megabytes of base64, which needs no escaping.
  std::string reply;
  reply.reserve(4 * (got + 2) / 3 + 200);
  reply += "<CLIENTUPDATE part_size=\"" + std::to_string(got) + "\" finished=\"" +
           (finished ? "1" : "0") + "\" time=\"" +
           DateTimeToIsoText(UnixToLocalDateTime(file.MTimeSec(), file.MTimeNsec())) + "\">";
  if (got == 0) {
    reply += "<FILE/>";
  } else {
    reply += "<FILE>";
    AppendBase64(std::string_view(buffer.data(), got), reply);
    reply += "</FILE>";
  }
  reply += "</CLIENTUPDATE>";
  return reply;
}

}  // namespace sarnol
