// What the tests of the update from a shared folder have in common: a source folder and a client
// folder of real files with every kind of change between them, and the client folder as the update
// leaves it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "client/platform/os/file_system.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/updater/5_transaction/client_folder_guard.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "client/updater/6_update/folder_update.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol::testing {

using Files = std::map<std::string, ScratchFolder::FileState>;

constexpr std::int64_t kOld = 1600000000111000000;
constexpr std::int64_t kNew = 1700000000222000000;
constexpr std::int64_t kMs = 1000000;

// One resource, CLIENT, whose masks take .dll files of the root, the connection file by two masks,
// local .ini files, the reports of the Reports subfolder and the help of the Help subfolder.
constexpr char kDescription[] =
    "<RESOURCELIST><RESOURCE><RESOURCE NAME='CLIENT' REQUIRED='1'><ITEM><ITEM PATH='*.dll'/>"
    "<ITEM PATH='Qel2Clnt.*'/><ITEM PATH='*.ini'/><ITEM PATH='Reports/*.fr3'/>"
    "<ITEM PATH='Help\\*.chm'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>";

// The subfolders below a folder, by relative POSIX name.
inline std::set<std::string> Subfolders(const ScratchFolder& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder.Native())) {
    if (e.is_directory())
      out.insert(std::filesystem::relative(e.path(), folder.Native()).generic_string());
  }
  return out;
}

class FolderUpdateTest : public UpdaterTest {
 protected:
  FolderUpdateTest() {
    SetAsideFileWait([](int) {});
  }
  ~FolderUpdateTest() override {
    fs::SetFaultHook({});
    SetAsideFileWait({});
    SetClientFolderWaitLimit({});
    TUpdaterTransaction::GlobalFreeInstance();
  }

  void Update() {
    FolderUpdate({"client"}, ElementFromText(kDescription, true), client_->Win(), source_->Win());
  }

  // Fresh folders holding the files.
  void MakeFolders(const Files& source, const Files& client) {
    source_ = std::make_unique<ScratchFolder>();
    client_ = std::make_unique<ScratchFolder>();
    for (const auto& [name, state] : source) source_->Write(name, state.content, state.mtime_ns);
    for (const auto& [name, state] : client) client_->Write(name, state.content, state.mtime_ns);
  }

  // A client folder with every kind of change to make, and its source.
  void MakeFolders() {
    source_ = std::make_unique<ScratchFolder>();
    client_ = std::make_unique<ScratchFolder>();
    source_->Write("servintf.dll", "library", kOld);
    source_->Write("a.dll", "new a", kNew);
    source_->Write("b.dll", "same", kOld);
    source_->Write("C.DLL", "new c", kNew);
    source_->Write("ro.dll", "new ro", kNew);
    source_->Write("Qel2Clnt.ini", "[COMMON]", kOld);
    source_->Write("Reports/r1.fr3", "r1", kNew);
    source_->Write("Reports/r2.fr3", "r2", kOld);
    source_->Write("Help/h.chm", "help", kNew);
    source_->Write("New/n.fr3", "outside the masks", kNew);
    client_->Write("a.dll", "old a", kOld);
    client_->Write("b.dll", "same", kOld);
    client_->Write("c.dll", "old c", kOld);
    client_->Write("ro.dll", "old ro", kOld);
    client_->Write("ro_gone.dll", "read-only and gone", kOld);
    client_->Write("local.ini", "mine", kOld);
    client_->Write("reports/r2.fr3", "r2", kOld);
    client_->Write("reports/old.fr3", "old report", kOld);
    client_->Write("notes.txt", "outside the masks", kOld);
    for (const char* name : {"ro.dll", "ro_gone.dll"}) {
      std::filesystem::permissions(client_->Native() + "/" + name,
                                   std::filesystem::perms::owner_read);
    }
  }

  // The client folder after the update of MakeFolders.
  static Files Updated() {
    return {{"servintf.dll", {"library", kOld}}, {"a.dll", {"new a", kNew}},
            {"b.dll", {"same", kOld}},           {"C.DLL", {"new c", kNew}},
            {"ro.dll", {"new ro", kNew}},        {"Qel2Clnt.ini", {"[COMMON]", kOld}},
            {"reports/r1.fr3", {"r1", kNew}},    {"reports/r2.fr3", {"r2", kOld}},
            {"Help/h.chm", {"help", kNew}},      {"notes.txt", {"outside the masks", kOld}}};
  }

  std::unique_ptr<ScratchFolder> source_;
  std::unique_ptr<ScratchFolder> client_;
};

}  // namespace sarnol::testing
