#include "client/updater/6_update/folder_update.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/codecs/digests.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/2_description/release_folder.h"
#include "client/updater/2_description/release_verification.h"
#include "client/updater/2_description/resource_description.h"
#include "client/updater/3_inventory/file_inventory.h"
#include "client/updater/4_plan/update_plan.h"
#include "client/updater/5_transaction/client_folder_guard.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "client/updater/6_update/prog_form.h"
#include "client/updater/6_update/update_cancel.h"

namespace sarnol {
namespace {

[[noreturn]] void FailLogged(const std::string& message) {
  WriteBootLog(message);
  throw ENError::Create(message, -1);
}

std::string NoFilesMessage(const std::string& source_folder) {
  return "Папка: " + fs::DisplayPath(source_folder) + " не содержит необходимых файлов.";
}

// The full name of a file of the source folder. Its names are confined by their text alone: only
// the client folder's links decide where the update writes.
std::string SourceFilePath(const std::string& source_folder, const std::string& name) {
  std::string path;
  if (!ResolveInsideFolder(source_folder, name, path)) {
    RaiseLogged("Недопустимое имя файла: " + name);
  }
  return path;
}

// What one run of the plan has learnt of the client folder: the folders it knows to be there, and
// those it made itself, where no earlier run can have left a staged file. True while the update
// alone changes the folder (it holds the folder's lock) and removes nothing before the commit.
struct StagingRun {
  std::set<std::string> present;
  std::set<std::string> created;
};

// Creates the folder of a file and its missing parents, noting the ones created in the transaction,
// so that a rollback can take away those it leaves empty.
void CreateFolderFor(const std::string& file, StagingRun* run) {
  const std::string folder = ParentFolder(file);
  if (folder.empty() || (run && run->present.contains(folder))) return;
  if (fs::DirectoryExists(folder)) {
    if (run) run->present.insert(folder);
    return;
  }
  std::vector<std::string> missing;
  for (std::string f = folder; !f.empty() && !fs::DirectoryExists(f); f = ParentFolder(f)) {
    missing.push_back(f);
  }
  fs::ForceDirectories(folder);
  TUpdaterTransaction* transaction = TUpdaterTransaction::Instance();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::DirectoryExists(*it)) continue;
    if (transaction) transaction->AddCreatedFolder(*it);
    if (run) {
      run->present.insert(*it);
      run->created.insert(*it);
    }
  }
}

// Stages the file of the source folder as the target's name + ".~new".
void StageCopy(const std::string& name, const std::string& source_folder, const std::string& target,
               StagingRun* run) {
  const std::string source = SourceFilePath(source_folder, name);
  CreateFolderFor(target, run);
  const std::string staged = target + ".~new";
  TUpdaterTransaction* transaction = TUpdaterTransaction::Instance();
  // In a folder this run made, nothing was staged before.
  const bool fresh = run && run->created.contains(ParentFolder(target));
  // A staged copy of an earlier run is used again only when this user made it.
  if (const std::unique_ptr<fs::ReadOnlyFile> own = fresh ? nullptr : OpenOwnStagedFile(staged);
      own && TFileInfo::CompareFilesEquals(source, staged, false)) {
    if (transaction) transaction->AddReusedBytes(static_cast<std::int64_t>(own->Size()));
  } else {
    // The old target stays in place until the commit.
    if (transaction) transaction->AddWrittenFile(staged);
    if ((!fresh && !ClearStagedName(staged)) || !fs::CopyFileToNew(source, staged)) {
      if (transaction && IsDiskFull(errno)) transaction->RaiseDiskFull();
      FailLogged("Не удалось обновить файл: " + name);
    }
  }
  TUpdaterTransaction::GlobalAddChange(staged, actCopy);
}

// One step of the plan, its client file's path known; with an active verification, the staged
// copy (read once: the system copies the bytes without handing them over) and the removal are
// checked against the publisher's manifest, which is itself no file of the client.
void RunStep(const std::string& name, const std::string& target, const std::string& source_folder,
             TActionUpdate action, TProgForm* progress, StagingRun* run,
             ReleaseVerification* verification) {
  const bool verify = verification && verification->Active();
  if (verify && ReleaseVerification::IsManifest(name)) return;
  const std::string status = (action == actCopy ? "Копируется файл: " : "Удаляется файл: ") + name;
  if (progress) progress->SetStatus(status);
  WriteBootLog(status);
  if (verify && action != actCopy) verification->CheckRemoval(name);
  if (action == actCopy) {
    StageCopy(name, source_folder, target, run);
    if (verify) {
      const std::string staged = target + ".~new";
      std::uint64_t size = 0;
      Sha256Digest digest;
      {
        const fs::ReadOnlyFile file(staged);  // closed before a refusal deletes it (Windows)
        size = file.Size();
        digest = FileSha256(file);
      }
      verification->CheckStagedFile(name, staged, size, digest);
    }
  } else if (TUpdaterTransaction* transaction = TUpdaterTransaction::Instance()) {
    transaction->AddRemoval(target);  // set aside by the commit
  } else {
    SetAsideFile(target);
  }
}

// The plan and, step by step, the path of its file in the client folder, checked to stay inside.
struct CheckedPlan {
  UpdatePlan plan;
  std::vector<std::string> targets;
};

// Two files whose names differ in letter case alone are one file to the update; on a file system
// that keeps both, neither could be set aside without touching the other's set-aside copy.
void RefuseTwins(const TFilesList& list, const std::string& folder) {
  for (int i = 1; i < list.Count(); ++i) {
    const std::string& a = list.Strings(i - 1);
    const std::string& b = list.Strings(i);
    if (a != b && SameText(a, b) && !IsStagingName(b)) {
      const auto [first, second] = std::minmax(a, b);  // the listing's order is the system's
      FailLogged("Папка: " + fs::DisplayPath(folder) +
                 " содержит файлы, имена которых различаются только регистром букв: " + first +
                 ", " + second);
    }
  }
}

// The inventory's files as the planning step compares them, without the update's own staged and
// set-aside files.
std::vector<PlanFile> PlanFiles(const TFilesList* list) {
  std::vector<PlanFile> files;
  if (!list) return files;
  files.reserve(static_cast<std::size_t>(list->Count()));
  for (int i = 0; i < list->Count(); ++i) {
    if (IsStagingName(list->Strings(i))) continue;
    const TFileInfo* info = list->GetData(i);
    files.push_back({list->Strings(i), info->Size(), -1, info->FileTime()});
  }
  return files;
}

}  // namespace

namespace {

CheckedPlan PlanChecked(const std::vector<std::string>& masks, const std::string& client_folder,
                        const std::string& source_folder) {
  CheckedPlan checked;
  if (source_folder.empty()) return checked;
  if (!fs::DirectoryExists(source_folder)) {
    FailLogged("Указанный путь: " + fs::DisplayPath(source_folder) + " не доступен. ");
  }
  if (!fs::FileExists(JoinPath(source_folder, "servintf.dll")))
    FailLogged(NoFilesMessage(source_folder));
  std::unique_ptr<TFilesList> source;
  if (!TFilesList::BuildFileList(masks, source_folder, source)) {
    FailLogged(NoFilesMessage(source_folder));
  }
  RefuseTwins(*source, source_folder);
  std::unique_ptr<TFilesList> client;
  if (TFilesList::BuildFileList(masks, client_folder, client)) RefuseTwins(*client, client_folder);

  checked.plan =
      PlanUpdate(PlanFiles(source.get()), PlanFiles(client.get()), PlanCompare::kSizeAndTime);
  // Every name comes from a listing of a folder that the update does not control; one that would
  // lead outside the folders is refused before anything is staged.
  checked.targets.reserve(checked.plan.steps.size());
  for (const UpdatePlan::PlanStep& step : checked.plan.steps) {
    if (step.action == actCopy) SourceFilePath(source_folder, step.name);
    checked.targets.push_back(ClientFilePath(client_folder, step.name));
  }
  return checked;
}

// Carries the plan out; `targets`, when given, are the steps' client paths, already checked.
void RunPlan(const UpdatePlan& plan, const std::vector<std::string>* targets,
             const std::string& client_folder, const std::string& source_folder,
             TProgForm* progress, ReleaseVerification* verification) {
  // What staging writes at most, for the message when the disk is full.
  if (TUpdaterTransaction* transaction = TUpdaterTransaction::Instance()) {
    transaction->ExpectStagingBytes(plan.staging_bytes);
  }
  if (progress) progress->SetMax(plan.Steps());
  StagingRun run;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    RaiseIfUpdateCancelled();
    const UpdatePlan::PlanStep& step = plan.steps[i];
    RunStep(step.name, targets ? (*targets)[i] : ClientFilePath(client_folder, step.name),
            source_folder, step.action, progress, &run, verification);
  }
  // The last chance to cancel: the commit that follows runs to its end.
  CurrentUserInterface().ProcessMessages();
  RaiseIfUpdateCancelled();
}

}  // namespace

UpdatePlan PlanFolderUpdate(const std::vector<std::string>& masks, const std::string& client_folder,
                            const std::string& source_folder) {
  return PlanChecked(masks, client_folder, source_folder).plan;
}

void RunFolderPlan(const UpdatePlan& plan, const std::string& client_folder,
                   const std::string& source_folder, TProgForm* progress,
                   ReleaseVerification* verification) {
  RunPlan(plan, nullptr, client_folder, source_folder, progress, verification);
}

void FolderFileAction(const std::string& name, const std::string& client_folder,
                      const std::string& source_folder, TActionUpdate action, TProgForm* progress,
                      ReleaseVerification* verification) {
  RunStep(name, ClientFilePath(client_folder, name), source_folder, action, progress, nullptr,
          verification);
}

void CopyFromFolder(const std::string& name, const std::string& source_folder,
                    const std::string& client_folder) {
  StageCopy(name, source_folder, ClientFilePath(client_folder, name), nullptr);
}

void FolderUpdate(const std::vector<std::string>& resource_names, const XmlElement& description,
                  const std::string& client_folder, const std::string& source_folder) {
  const std::string client = NormalizePath(client_folder);
  const std::string source = NormalizePath(source_folder);
  const std::vector<std::string> masks = CollectResourceMasks(resource_names, description);

  TProgForm form;
  form.SetCaption("Обновление файлов программы");
  form.SetStatusText("Процесс обновления..");
  form.Show();
  const ClientFolderGuard guard(client, &form);
  ReleaseVerification verification(client);
  TransactionScope transaction(client);
  const CheckedPlan checked = PlanChecked(masks, client, source);
  // The source folder is there (or none is named): its manifest is taken before anything changes.
  if (verification.Active() && !source.empty()) {
    verification.AcceptManifest(ReadFolderManifest(source, verification),
                                fs::DisplayPath(JoinPath(source, kManifestFileName)));
  }
  RunPlan(checked.plan, &checked.targets, client, source, &form, &verification);
  verification.CheckCoverage(masks);
  transaction.Commit();
  verification.Committed();
}

std::string ReadFolderManifest(const std::string& source_folder,
                               const ReleaseVerification& verification) {
  const std::string path = JoinPath(source_folder, kManifestFileName);
  const std::string where = fs::DisplayPath(path);
  if (!fs::FileExists(path)) verification.RefuseMissingManifest(where, "файла нет");
  const fs::ReadOnlyFile file(path);
  if (file.Size() > kMaxManifestSize) {
    RaiseLogged("Манифест выпуска больше " + std::to_string(kMaxManifestSize >> 20) +
                " МБ: " + where);
  }
  std::string text(static_cast<std::size_t>(file.Size()), '\0');
  text.resize(file.ReadAt(0, text.data(), text.size()));
  return text;
}

}  // namespace sarnol
