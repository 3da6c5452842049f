#include "client/updater/3_inventory/file_inventory.h"

#include <exception>
#include <system_error>
#include <thread>

#include "client/kernel/codecs/digests.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol {

bool CompareUseCRC = false;

namespace {

// The folder and the name of a full file name; a slash separates as a backslash does, and the
// folder keeps the separators it was given.
std::pair<std::string, std::string> SplitFileName(const std::string& full_file_name) {
  const std::string windows_name = fs::WindowsPath(full_file_name);
  return {full_file_name.substr(0, ParentFolder(windows_name).size()),
          ExtractFileName(windows_name)};
}

std::string Combine(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : JoinPath(folder, name);
}

}  // namespace

TFileInfo::TFileInfo(std::string file_name, std::string file_path, std::int64_t size,
                     TDateTime file_time)
    : FPath(std::move(file_path)), FFileName(std::move(file_name)), FDT(file_time), FSize(size) {}

TFileInfo::TFileInfo(const std::string& path, const fs::FolderEntry& search_rec)
    : FPath(path),
      FFileName(search_rec.name),
      FDT(UnixToLocalDateTime(search_rec.mtime_sec, search_rec.mtime_nsec)),
      FSize(search_rec.size) {}

TFileInfo::TFileInfo(const std::string& full_file_name) {
  auto [folder, name] = SplitFileName(full_file_name);
  const fs::FolderEntry* last = nullptr;
  std::vector<fs::FolderEntry> entries;
  if (name.find_first_of("*?") == std::string::npos) {
    // A plain name denotes one file: the one of that spelling, or else of another letter case.
    fs::FileStatus status;
    if (fs::GetFileStatus(full_file_name, status) && !status.is_directory) {
      entries.push_back(fs::FolderEntry{SplitFileName(fs::ResolvePath(full_file_name)).second,
                                        false, status.size, status.mtime_sec, status.mtime_nsec});
      last = &entries.back();
    }
  } else if (fs::ListFolder(folder.empty() ? std::string(".") : folder, entries)) {
    for (const fs::FolderEntry& entry : entries)
      if (!entry.is_directory && MatchesMask(entry.name, name)) last = &entry;
  }
  if (last && last->size != 0) *this = TFileInfo(folder, *last);
}

bool TFileInfo::Equals(TFileInfo* obj) {
  if (obj == this) return true;
  if (!obj || FSize != obj->FSize || FDT != obj->FDT) return false;
  return !CompareUseCRC || CRC32() == obj->CRC32();
}

std::uint32_t TFileInfo::CRC32() {
  if (FCRC32 == 0) {
    const std::string full_path = FullPath();
    if (fs::FileExists(full_path)) FCRC32 = FileCrc32(fs::ResolvePath(full_path));
  }
  return FCRC32;
}

bool TFileInfo::CompareFilesEquals(const std::string& file_name1, const std::string& file_name2,
                                   bool use_crc) {
  if (file_name1.empty() || file_name2.empty() || !fs::FileExists(file_name1) ||
      !fs::FileExists(file_name2)) {
    return false;
  }
  TFileInfo first(file_name1);
  TFileInfo second(file_name2);
  CompareUseCRC = use_crc;
  return first.Equals(&second);
}

std::string TFileInfo::FullPath() const {
  return Combine(FPath, FFileName);
}

bool TFilesList::BuildFileList(const std::vector<std::string>& masks, const std::string& root_dir) {
  Clear();
  if (!fs::DirectoryExists(root_dir)) return false;
  Listings listings;  // each folder is listed once, however many masks visit it
  for (const std::string& mask : masks) {
    if (mask.empty()) continue;
    Walk(root_dir, std::string(), 0, SplitPath(NormalizePath(mask)), listings);
  }
  if (Count() == 0) return false;
  Sort();
  return true;
}

bool TFilesList::BuildFileList(const std::vector<std::string>& masks, const std::string& root_dir,
                               std::unique_ptr<TFilesList>& list) {
  auto built = std::make_unique<TFilesList>();
  const bool has_files = built->BuildFileList(masks, root_dir);
  list = has_files ? std::move(built) : nullptr;
  return has_files;
}

void TFilesList::Walk(const std::string& root, const std::string& relative, std::size_t level,
                      const std::vector<std::string>& parts, Listings& listings) {
  const std::string folder = relative.empty() ? root : JoinPath(root, relative);
  auto [it, fresh] = listings.try_emplace(folder);
  if (fresh && !fs::ListFolder(folder, it->second)) {
    fs::RaiseLastOSError("Не удалось прочитать папку \"" + fs::DisplayPath(folder) + "\"");
  }
  const std::vector<fs::FolderEntry>& entries = it->second;
  const std::string& pattern = parts[level];
  if (level + 1 < parts.size()) {
    if (listing_threads_ > 1) ListAhead(root, relative, entries, pattern, listings);
    for (const fs::FolderEntry& entry : entries) {
      if (entry.is_directory && MatchesMask(entry.name, pattern)) {
        Walk(root, Combine(relative, entry.name), level + 1, parts, listings);
      }
    }
  }
  for (const fs::FolderEntry& entry : entries) {
    if (!entry.is_directory && MatchesMask(entry.name, pattern)) {
      AddData(Combine(relative, entry.name), std::make_unique<TFileInfo>(folder, entry));
    }
  }
}

void TFilesList::ListAhead(const std::string& root, const std::string& relative,
                           const std::vector<fs::FolderEntry>& entries, const std::string& pattern,
                           Listings& listings) const {
  struct Pending {
    Listings::iterator listing;
    bool listed = false;
  };
  std::vector<Pending> pending;
  for (const fs::FolderEntry& entry : entries) {
    if (!entry.is_directory || !MatchesMask(entry.name, pattern)) continue;
    auto [it, fresh] = listings.try_emplace(JoinPath(root, Combine(relative, entry.name)));
    if (fresh) pending.push_back(Pending{it});
  }
  // A thread costs about what listing a few small folders does: few folders are left to Walk.
  constexpr std::size_t kFoldersWorthThreads = 8;
  if (pending.size() < kFoldersWorthThreads) {
    for (const Pending& p : pending) listings.erase(p.listing);  // Walk lists it itself
    return;
  }
  // Each thread takes every n-th folder; the map itself is not touched until all are done.
  const std::size_t threads = std::min(listing_threads_, pending.size());
  const auto list = [&pending, threads](std::size_t first) {
    for (std::size_t i = first; i < pending.size(); i += threads) {
      try {
        pending[i].listed = fs::ListFolder(pending[i].listing->first, pending[i].listing->second);
      } catch (...) {
        pending[i].listed = false;  // Walk lists it again and raises what it meets
      }
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(list, t);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the folders left are listed by Walk
    }
  }
  list(0);
  for (std::thread& worker : workers) worker.join();
  for (const Pending& p : pending)
    if (!p.listed) listings.erase(p.listing);
}

}  // namespace sarnol
