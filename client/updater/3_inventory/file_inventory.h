// Inventories of a folder tree: the files that match a list of masks, each described by its
// relative name, size, modification time (local time, to the millisecond) and, computed only when
// asked for, its CRC-32. Names and masks are compared without regard to letter case. User-interface
// thread only: CompareUseCRC is process-wide.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/platform/os/file_system.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {

// When on, TFileInfo::Equals also compares CRC-32 values. Only CompareFilesEquals sets it, and the
// value stays after that call; off at load.
extern bool CompareUseCRC;

// One file of an inventory.
class TFileInfo {
 public:
  // The fields as given; the CRC is not computed.
  TFileInfo(std::string file_name, std::string file_path, std::int64_t size, TDateTime file_time);
  // A file listed in the folder `path`.
  TFileInfo(const std::string& path, const fs::FolderEntry& search_rec);
  // Looks the file up in its folder, the name part taken as a mask; the last matching file gives
  // the description. No match, or an empty file, leaves it blank (no name or path, size and time
  // 0).
  explicit TFileInfo(const std::string& full_file_name);
  virtual ~TFileInfo() = default;

  // True for this very object; otherwise for a description with the same size and exactly the
  // same time, and the same CRC-32 when CompareUseCRC is on. Names are not compared.
  virtual bool Equals(TFileInfo* obj);

  // The CRC-32 of the file's content, computed when the cached value is 0 (0 when the file is
  // gone). Raises FileOpenError when the file cannot be opened.
  std::uint32_t CRC32();

  // Whether two files have equal descriptions (TFileInfo(full name) of each); false when a name is
  // empty or a file does not exist. Sets CompareUseCRC to use_crc.
  static bool CompareFilesEquals(const std::string& file_name1, const std::string& file_name2,
                                 bool use_crc);

  const std::string& Path() const noexcept { return FPath; }
  const std::string& FileName() const noexcept { return FFileName; }
  TDateTime FileTime() const noexcept { return FDT; }
  std::int64_t Size() const noexcept { return FSize; }
  std::int32_t Tag() const noexcept { return FTag; }
  void SetTag(std::int32_t tag) noexcept { FTag = tag; }
  // The path and the name joined by one backslash; the name alone when there is no path.
  std::string FullPath() const;

 private:
  std::string FPath;
  std::string FFileName;
  TDateTime FDT = 0;
  std::uint32_t FCRC32 = 0;
  std::int64_t FSize = 0;
  std::int32_t FTag = 0;
};

// A list of strings compared without regard to letter case, each item holding an object of type T
// that the list owns. Find needs the list sorted (Sort).
template <typename T>
class TStringList {
 public:
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const { return items_.at(Pos(index)).text; }
  const std::string& operator[](int index) const { return Strings(index); }

  int Add(const std::string& text) { return AddData(text, nullptr); }
  // Appends an item holding `data`; returns its index.
  int AddData(const std::string& text, std::unique_ptr<T> data) {
    items_.push_back(Item{text, std::move(data)});
    return Count() - 1;
  }
  // The object of an item (null when it holds none), and its replacement (the old one is
  // destroyed).
  T* GetData(int index) const { return items_.at(Pos(index)).data.get(); }
  void SetData(int index, std::unique_ptr<T> data) { items_.at(Pos(index)).data = std::move(data); }
  // The index of the item holding exactly this object; -1 when none does.
  int IndexOfData(const T* data) const {
    for (int i = 0; i < Count(); ++i)
      if (items_[Pos(i)].data.get() == data) return i;
    return -1;
  }
  // The index of the first item equal to the text without regard to case; -1 when none is.
  int IndexOf(std::string_view text) const {
    for (int i = 0; i < Count(); ++i)
      if (SameText(items_[Pos(i)].text, text)) return i;
    return -1;
  }

  void Delete(int index) { items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(Pos(index))); }
  void Clear() noexcept { items_.clear(); }

  // Orders the items by their text without regard to case; equal texts keep their order.
  void Sort() {
    std::stable_sort(items_.begin(), items_.end(),
                     [](const Item& a, const Item& b) { return CompareText(a.text, b.text) < 0; });
  }
  // Binary search of a sorted list: true with the index of the first equal item, or false with the
  // index where the text would be inserted.
  bool Find(std::string_view text, int& index) const {
    const auto it = std::lower_bound(
        items_.begin(), items_.end(), text,
        [](const Item& item, std::string_view value) { return CompareText(item.text, value) < 0; });
    index = static_cast<int>(it - items_.begin());
    return it != items_.end() && CompareText(it->text, text) == 0;
  }

 private:
  struct Item {
    std::string text;
    std::unique_ptr<T> data;
  };
  static std::size_t Pos(int index) { return static_cast<std::size_t>(index); }

  std::vector<Item> items_;
};

// The files of a folder tree that match masks: each item's text is the name relative to the root
// (folders joined by backslashes, no leading backslash), its object the file's description.
class TFilesList : public TStringList<TFileInfo> {
 public:
  // Rebuilds the list from the masks and sorts it; true when it holds a file. A missing root gives
  // false. A folder that cannot be listed raises OleSysError naming it.
  bool BuildFileList(const std::vector<std::string>& masks, const std::string& root_dir);
  // Builds a new list: the caller owns it when the result is true; otherwise `list` is null.
  static bool BuildFileList(const std::vector<std::string>& masks, const std::string& root_dir,
                            std::unique_ptr<TFilesList>& list);

  // How many folders BuildFileList lists side by side: the subfolders a mask enters are listed
  // on up to this many threads before they are walked. 1 (the default) lists them one after
  // another on the calling thread.
  void SetListingThreads(std::size_t threads) {
    listing_threads_ = std::max<std::size_t>(threads, 1);
  }

 private:
  using Listings = std::map<std::string, std::vector<fs::FolderEntry>>;
  void Walk(const std::string& root, const std::string& relative, std::size_t level,
            const std::vector<std::string>& parts, Listings& listings);
  // Lists the subfolders of `relative` that match the pattern and are not listed yet, side by
  // side; one that fails is left for Walk, which raises its error.
  void ListAhead(const std::string& root, const std::string& relative,
                 const std::vector<fs::FolderEntry>& entries, const std::string& pattern,
                 Listings& listings) const;

  std::size_t listing_threads_ = 1;
};

}  // namespace sarnol
