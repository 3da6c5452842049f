#include "client/updater/6_update/server_update.h"

#include <cerrno>
#include <memory>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/base/variant.h"
#include "client/kernel/codecs/base64.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/2_description/release_folder.h"
#include "client/updater/2_description/release_verification.h"
#include "client/updater/2_description/resource_description.h"
#include "client/updater/3_inventory/file_inventory.h"
#include "client/updater/5_transaction/client_folder_guard.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "client/updater/6_update/prog_form.h"

namespace sarnol {
namespace {

// The largest part asked of the server at once.
constexpr char kMaxPartSize[] = "100000";
constexpr std::int64_t kMaxPartBytes = 100000;
// The largest reply to get_file: the part in base64 (with line breaks, should the server wrap it),
// and room for the XML around it, warnings and hints.
constexpr std::uint64_t kMaxPartReply = (kMaxPartBytes + 2) / 3 * 4 * 78 / 76 + 64 * 1024;
// Parts without a byte that do not finish the file, one after another, before the download fails.
constexpr int kMaxEmptyParts = 10;
// The most bytes of a file whose size the server did not tell.
constexpr std::int64_t kMaxUnsizedFile = std::int64_t{4} << 30;

// The limits of the update's own requests, all of them reads (UpdateTimeout, tried again when no
// byte of the reply arrived), replies bounded by max_reply_size too when it is not 0.
RequestLimits UpdateRequestLimits(std::uint64_t max_reply_size = 0) {
  const TNServer* server = NServer();
  return server ? server->UpdateReadLimits(max_reply_size) : RequestLimits{0, max_reply_size};
}

// Calls f for every element named name below the element (not the element itself), in document
// order; f returns false to stop.
template <typename F>
void ForEachDescendant(const XmlElement& element, std::string_view name, F&& f) {
  const pugi::xml_node top = element.Node();
  for (pugi::xml_node node = top.first_child(); node;) {
    if (node.type() == pugi::node_element && name == node.name()) {
      if (!f(element.Wrap(node))) return;
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    if (node == top) return;
    node = node.next_sibling();
  }
}

// The text as the value of an attribute in double quotes.
std::string XmlAttributeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

[[noreturn]] void RaiseWriteError(const std::string& file_name) {
  const int error = errno;
  if (TUpdaterTransaction* transaction = TUpdaterTransaction::Instance(); IsDiskFull(error)) {
    if (transaction) transaction->RaiseDiskFull();
  }
  fs::RaiseFileError<InOutError>("Не удалось записать файл", file_name, error);
}

// The last-write time (seconds of the system clock) that a file gets from a local date-time text:
// the system's file dates keep whole seconds of even number. A missing text is a conversion error.
std::int64_t FileDateSeconds(const std::optional<std::string>& text) {
  if (!text) throw ConvertError("Could not convert variant to type (String)");
  const TDateTime value = IsoTextToDateTime(*text);
  std::int64_t sec = 0, nsec = 0;
  LocalDateTimeToUnix(value, sec, nsec);
  return sec - DecodeTime(value).second % 2;
}

// Receives the file part by part into the staged file, which is created anew, and gives it the
// time of the last reply. The staged file stays as it is when something fails.
// With a hasher, every part is also hashed as it is written. Returns the file's size.
std::int64_t Download(const std::string& name, const std::string& staged,
                      std::uint32_t expected_crc, std::int64_t expected_size,
                      Sha256Hasher* hasher) {
  const RequestLimitScope limits(UpdateRequestLimits(kMaxPartReply));
  const std::int64_t max_size = expected_size >= 0 ? expected_size : kMaxUnsizedFile;
  fs::OutputFile file;
  if (TUpdaterTransaction* transaction = TUpdaterTransaction::Instance())
    transaction->AddWrittenFile(staged);
  if (!ClearStagedName(staged))
    fs::RaiseFileError<FileOpenError>("Не удалось создать файл", staged, errno);
  if (!file.OpenNew(staged, fs::OutputFile::Access::kAsNewFile)) {
    if (IsDiskFull(errno)) RaiseWriteError(staged);
    fs::RaiseFileError<FileOpenError>("Не удалось создать файл", staged, errno);
  }
  std::int64_t offset = 0;
  std::uint32_t crc = 0;
  FilePart part;
  int empty_parts = 0;
  do {
    part = ReadFilePart(ExecuteTaskDocument(GetFileTask(name, offset)));
    const auto size = static_cast<std::int64_t>(part.data.size());
    // A server that sends more than asked, more than the file holds, or nothing again and again
    // would hold the update or fill the disk: the file is not taken.
    if (size > kMaxPartBytes) {
      RaiseLogged("Сервер прислал часть файла больше запрошенной (" + std::to_string(size) +
                  " байт при запрошенных " + kMaxPartSize + "): " + name);
    }
    if (size > max_size - offset) {
      RaiseLogged("Сервер прислал больше данных, чем размер файла (" + std::to_string(max_size) +
                  " байт): " + name);
    }
    empty_parts = size == 0 && !part.finished ? empty_parts + 1 : 0;
    if (empty_parts >= kMaxEmptyParts) {
      RaiseLogged("Сервер не передаёт файл: " + std::to_string(kMaxEmptyParts) +
                  " пустых частей подряд: " + name);
    }
    if (!part.data.empty() && !file.Write(part.data)) RaiseWriteError(staged);
    crc = Crc32Update(crc, part.data.data(), part.data.size());
    if (hasher) hasher->Update(part.data);
    offset += static_cast<std::int64_t>(part.data.size());
    CurrentUserInterface().ProcessMessages();
  } while (!part.finished);
  if (!file.SetSize(offset)) RaiseWriteError(staged);
  // A file whose time cannot be set is still the right file.
  file.SetModificationTime(FileDateSeconds(part.time), 0);
  if (!file.Close()) RaiseWriteError(staged);
  // A known checksum that the received bytes miss means a damaged transfer or a changed release:
  // the file is not committed.
  if (expected_crc != 0 && crc != expected_crc) {
    RaiseLogged("Контрольная сумма файла не совпадает: " + name);
  }
  return offset;
}

// The name under which a file of the server is staged: the server's copy of the COM library goes
// beside the library in use, which this update never replaces.
std::string LocalName(const std::string& name) {
  return UpperCase(name) == "\\SERVINTF.DLL" ? "\\_SERVINTF.DLL" : name;
}

}  // namespace

UpdatePlan ReadCompareReply(const XmlElement& root, int* entries) {
  UpdatePlan plan;
  int entry = 0;
  ForEachDescendant(root, "FILE", [&](const XmlElement& file) {
    const std::string kind = file.Attribute("action").value_or("");
    if (kind != "copy" && kind != "delete") {
      ++entry;
      return true;
    }
    UpdatePlan::PlanStep step;
    step.entry = entry++;
    step.action = kind == "copy" ? actCopy : actDelete;
    step.name = file.Attribute("NAME").value_or("");
    if (step.action == actCopy) {
      long long crc = 0;
      if (TryStrToInt64(file.Attribute("CRC").value_or(""), crc)) {
        step.crc = static_cast<std::uint32_t>(static_cast<unsigned long long>(crc));
      }
      long long size = -1;
      if (TryStrToInt64(file.Attribute("SIZE").value_or(""), size) && size >= 0) step.size = size;
    }
    plan.Add(std::move(step));
    return true;
  });
  if (entries) *entries = entry;
  return plan;
}

FilePart ReadFilePart(const XmlElement& root) {
  XmlElement file;
  if (root) {
    ForEachDescendant(root, "FILE", [&](const XmlElement& found) {
      file = found;
      return false;
    });
  }
  if (!file) throw Exception("XML format error: child node with name \"FILE\" not found");
  FilePart part;
  const std::vector<std::uint8_t> bytes = Base64ToBytes(file.Text());
  part.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!part.data.empty()) {
    long long part_size = -1;
    if (!TryStrToInt64(root.Attribute("part_size").value_or(""), part_size) ||
        part_size != static_cast<long long>(part.data.size())) {
      throw AssertionFailure("Assertion failure", "ClientUpdateUtils", 378);
    }
  }
  const std::optional<std::string> finished = root.Attribute("finished");
  part.finished = (finished ? Variant(*finished) : Variant::Null()).ToBool();
  part.time = root.Attribute("time");
  return part;
}

std::string GetFileTask(const std::string& name, std::int64_t offset) {
  return "<CLIENTUPDATE action=\"get_file\" file_name=\"" + XmlAttributeText(name) +
         "\" max_size=\"" + kMaxPartSize + "\" offset = \"" + std::to_string(offset) + "\"/>";
}

void AddFileEntries(const std::vector<std::string>& masks, const std::string& client_folder,
                    const XmlElement& container) {
  if (!fs::DirectoryExists(client_folder)) {
    RaiseLogged("Указанный путь: " + fs::DisplayPath(client_folder) + " не доступен. ");
  }
  TFilesList list;
  if (!list.BuildFileList(masks, client_folder)) return;
  for (int i = 0; i < list.Count(); ++i) {
    if (IsStagingName(list.Strings(i))) continue;
    TFileInfo& info = *list.GetData(i);
    const XmlElement entry = container.AppendChild("FILE");
    entry.SetAttribute("NAME", list.Strings(i));
    entry.SetAttribute("SIZE", std::to_string(info.Size()));
    entry.SetAttribute("TIME", DateTimeToIsoText(info.FileTime()));
    entry.SetAttribute("CRC", std::to_string(info.CRC32()));
  }
}

XmlElement CompareFiles(const std::vector<std::string>& resource_names,
                        const XmlElement& description, const std::string& client_folder) {
  const XmlElement root = ElementFromText("<CLIENTUPDATE action=\"compare_files\"/>", true);
  AddFileEntries(CollectResourceMasks(resource_names, description), client_folder,
                 root.AppendChild("FILE"));
  const XmlElement resources = root.AppendChild("RESOURCE");
  for (const std::string& name : resource_names) {
    resources.AppendChild("RESOURCE").SetAttribute("NAME", name);
  }
  const RequestLimitScope limits(UpdateRequestLimits());
  const XmlElement reply = LoadReplyDocument(ExecuteTask(root.Xml()));
  if (!reply) throw Exception("XML format error: root not found!");
  return reply;
}

void FetchFile(const std::string& name, const std::string& client_folder,
               std::uint32_t expected_crc, std::int64_t expected_size,
               ReleaseVerification* verification) {
  WriteBootLog("Копируется файл: " + JoinPath(client_folder, name));
  fs::ForceDirectories(ParentFolder(ClientFilePath(client_folder, name)));
  const std::string local = ClientFilePath(client_folder, LocalName(name));
  // The old file stays in place until the commit.
  const std::string staged = local + ".~new";
  // A staged file of an earlier run saves the download only when this user made it: anyone who
  // may write the folder can choose content whose CRC-32 matches.
  bool keep = false;
  if (expected_crc != 0) {
    if (const std::unique_ptr<fs::ReadOnlyFile> file = OpenOwnStagedFile(staged)) {
      keep = (expected_size < 0 || static_cast<std::int64_t>(file->Size()) == expected_size) &&
             FileCrc32(*file) == expected_crc;
    }
  }
  const bool verify = verification && verification->Active();
  Sha256Hasher hasher;
  std::int64_t size = 0;
  if (!keep) size = Download(name, staged, expected_crc, expected_size, verify ? &hasher : nullptr);
  if (verify) {
    Sha256Digest digest = keep ? Sha256Digest{} : hasher.Finish();
    if (keep) {
      const fs::ReadOnlyFile kept(staged);  // read once, closed before a refusal deletes it
      size = static_cast<std::int64_t>(kept.Size());
      digest = FileSha256(kept);
    }
    verification->CheckStagedFile(name, staged, static_cast<std::uint64_t>(size), digest);
  }
  TUpdaterTransaction::GlobalAddChange(staged, actCopy);
}

std::string FetchManifest(const ReleaseVerification& verification) {
  const RequestLimitScope limits(UpdateRequestLimits(kMaxPartReply));
  std::string text;
  FilePart part;
  int empty_parts = 0;
  do {
    try {
      part = ReadFilePart(ExecuteTaskDocument(
          GetFileTask(kManifestReleaseName, static_cast<std::int64_t>(text.size()))));
    } catch (const ENError& error) {
      if (error.IsServerConnectionInvalid()) throw;
      verification.RefuseMissingManifest(kManifestReleaseName, GetErrorText(error));
    }
    if (part.data.size() > static_cast<std::size_t>(kMaxPartBytes)) {
      RaiseLogged("Сервер прислал часть файла больше запрошенной (" +
                  std::to_string(part.data.size()) + " байт при запрошенных " + kMaxPartSize +
                  "): " + kManifestReleaseName);
    }
    if (part.data.size() > kMaxManifestSize - text.size()) {
      RaiseLogged("Сервер прислал манифест выпуска больше " +
                  std::to_string(kMaxManifestSize >> 20) + " МБ: " + kManifestReleaseName);
    }
    empty_parts = part.data.empty() && !part.finished ? empty_parts + 1 : 0;
    if (empty_parts >= kMaxEmptyParts) {
      RaiseLogged("Сервер не передаёт файл: " + std::to_string(kMaxEmptyParts) +
                  " пустых частей подряд: " + kManifestReleaseName);
    }
    text += part.data;
    CurrentUserInterface().ProcessMessages();
  } while (!part.finished);
  return text;
}

void ServerUpdate(const std::vector<std::string>& resource_names, const XmlElement& description,
                  const std::string& client_folder) {
  const std::string folder = NormalizePath(client_folder);
  const ClientFolderGuard guard(folder);
  // The publisher's manifest is taken before the server says what to change.
  ReleaseVerification verification(folder);
  if (verification.Active())
    verification.AcceptManifest(FetchManifest(verification), kManifestReleaseName);
  int entries = 0;
  const UpdatePlan plan =
      ReadCompareReply(CompareFiles(resource_names, description, folder), &entries);
  // The names come from the server; one that would lead outside the client folder is refused
  // before anything is staged.
  for (const UpdatePlan::PlanStep& step : plan.steps) ClientFilePath(folder, step.name);

  // The bar moves once per entry of the reply, also for those that ask nothing.
  std::unique_ptr<TProgForm> progress;
  if (entries > 0) {
    progress = std::make_unique<TProgForm>();
    progress->SetCaption("Обновление файлов программы");
    progress->SetMax(entries);
    progress->SetStatusText("Процесс обновления..");
    progress->Show();
  }
  TransactionScope transaction(folder);
  std::string status;
  int entry = 0;
  const auto advance_to = [&](int next) {
    for (; progress && entry < next; ++entry) progress->SetStatus(status);
  };
  for (const UpdatePlan::PlanStep& step : plan.steps) {
    advance_to(step.entry);
    if (verification.Active() && ReleaseVerification::IsManifest(step.name)) {
      // The manifest describes the release; it is no file of the client.
    } else if (step.action == actDelete) {
      verification.CheckRemoval(step.name);
      // Set aside by the commit.
      TUpdaterTransaction::Instance()->AddRemoval(ClientFilePath(folder, step.name));
      status = "Удаляется файл: " + step.name;
    } else {
      FetchFile(step.name, folder, step.crc, step.size, &verification);
      status = "Копируется файл: " + step.name;
    }
    advance_to(step.entry + 1);
  }
  advance_to(entries);
  // A server that leaves a listed file out of its reply cannot keep it from the check.
  verification.CheckCoverage(CollectResourceMasks(resource_names, description));
  transaction.Commit();
  verification.Committed();
}

}  // namespace sarnol
