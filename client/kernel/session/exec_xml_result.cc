#include "client/kernel/session/exec_xml_result.h"

#include <cerrno>
#include <chrono>
#include <random>

#include "client/kernel/base/process_names.h"
#include "client/kernel/codecs/base64.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/os/user_folders.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol {
namespace {

// Packet "abc" of sub-result 2 gets the key "job#_2_dataPacketId_abc". Storing and looking up both
// build the key here, so the two forms cannot drift apart.
std::string FileKey(const std::string& data_packet_ident, int job_number) {
  return "job#_" + std::to_string(job_number) + "_dataPacketId_" + data_packet_ident;
}

// Being noreturn, it lets getFileName and saveFile use the found item right after their null
// check.
[[noreturn]] void RaiseUnknownPacket(const std::string& data_packet_ident, int job_number) {
  throw Exception("Отсутствует пакет данных с идентификатором \"" +
                  FileKey(data_packet_ident, job_number) + "\".");
}

// A required attribute; a missing one is a null value, which does not convert.
std::string RequiredAttribute(const XmlElement& element, std::string_view name, const char* type) {
  std::optional<std::string> value = element.Attribute(name);
  if (!value) {
    throw ConvertError(std::string("Could not convert variant of type (Null) into type (") + type +
                       ")");
  }
  return std::move(*value);
}

// The text of the element's first child node: its value (not copied), or every text below it for
// an element (kept in storage).
std::string_view FirstChildText(const XmlElement& element, std::string& storage) {
  // Only the first child node counts; later siblings are ignored, and an element without children
  // gives an empty view. The view points into the document tree or into storage, so both must stay
  // alive and unchanged while it is used.
  const pugi::xml_node child = element.Node().first_child();
  if (!child) return {};
  if (child.type() == pugi::node_element) {
    storage = element.Wrap(child).Text();
    return storage;
  }
  return child.value();
}

void WriteBytes(fs::OutputFile& file, const std::uint8_t* bytes, std::size_t count) {
  if (!file.Write(std::string_view(reinterpret_cast<const char*>(bytes), count))) {
    throw InOutError("Передача пакета данных. Ошибка записи в файл: " + fs::SysErrorMessage(errno));
  }
}

std::mt19937& RandomGenerator() {
  // Seeded once from the clock, with the system's entropy as well, so that two processes started
  // in the same tick draw different names.
  static std::mt19937 generator = [] {
    std::random_device device;
    // The mask keeps the low 32 bits of the clock, the ones that change fastest, because seed_seq
    // works with 32-bit values.
    std::seed_seq seed{
        static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count() &
                                   0xFFFFFFFFu),
        static_cast<std::uint32_t>(device())};
    return std::mt19937(seed);
  }();
  return generator;
}

}  // namespace

// ---- TFileItem

TFileItem::TFileItem(std::string file_name, std::string data_packet_ident, int job_number)
    : FFileName(std::move(file_name)),
      FDataPacketIdent(std::move(data_packet_ident)),
      FJobNumber(job_number) {}

TFileItem::~TFileItem() {
  if (!FSave) fs::DeleteFile(FFileName);
}

// ---- CreateUniqueFile

UniqueFile CreateUniqueFile(const std::string& directory, const std::string& prefix,
                            const std::string& extension) {
  // A folder that cannot be made shows in the failures below.
  fs::ForceDirectories(directory);
  std::uniform_int_distribution<std::int32_t> draw(100000000, 199999998);
  const std::string base = directory + prefix + std::to_string(draw(RandomGenerator()));
  UniqueFile result;
  for (int i = 1; i <= 1000; ++i) {
    std::string name = base + std::to_string(i) + extension;
    if (fs::FileExists(name)) continue;
    // Created exclusively: a name that appeared since the look-up is passed over like any other
    // failure, and no existing file or link is ever opened.
    if (result.file.OpenNew(name)) {
      result.file_name = std::move(name);
      return result;
    }
  }
  throw Exception("Невозможно создать файл в каталоге \"" + directory + "\"");
}

// The trailing backslash is required, since CreateUniqueFile puts the file name directly behind
// this text.
std::string DataPacketFolder() {
  return JoinPath(RemoveTrailingBackslash(platform::AppDataFolder()), AppName + "\\temp\\");
}

// ---- TServerJobGetDataPackets

TServerJobGetDataPackets::TServerJobGetDataPackets()
    : pa_get_part_(NewRootNode("STOREDATAONCLIENTINFILEPROCESSOR")),
      pa_drop_part_(NewRootNode("STOREDATAONCLIENTINFILEPROCESSOR")) {
  // Both requests are built once and reused for every transfer; fetchDataPacketInParts changes
  // just the transfer identifier and the start position.
  pa_get_part_.SetAttribute("action", "getPart");
  pa_get_part_.SetAttribute("length", std::to_string(kDataPacketPartLength));
  pa_drop_part_.SetAttribute("action", "dropPart");
}

XmlElement TServerJobGetDataPackets::RunRequest(const XmlElement& request) {
  // What the callback hands back. It is shared with the callback, which the job manager may still
  // call after this request has given up: a request the server ran as a job, left running when
  // its progress window was hidden, delivers later, and that outcome is no longer taken.
  struct Outcome {
    bool delivered = false;
    bool abandoned = false;
    XmlElement document;
  };
  const auto outcome = std::make_shared<Outcome>();
  const ScopeExit abandon([&outcome] { outcome->abandoned = true; });
  FResultDocument = XmlElement();
  RunJobEx(request, nullptr, true, true,
           [outcome](IExecXMLResult& result, std::unique_ptr<ENError>& ex) {
             // A late error stays with the job manager, which raises it.
             if (outcome->abandoned) return;
             outcome->delivered = true;
             if (ex) {
               const ENError error = *ex;
               ex.reset();
               throw error;
             }
             outcome->document = result.getResultDocument();
           });
  if (!outcome->delivered) {
    throw Exception("Передача пакета данных. Ответ сервера на запрос части не получен.");
  }
  FResultDocument = outcome->document;
  return FResultDocument;
}

void TServerJobGetDataPackets::fetchDataPacketInParts(fs::OutputFile& file,
                                                      const std::string& file_transfer_id,
                                                      std::uint64_t max_size) {
  pa_get_part_.SetAttribute("file_transfer_id", file_transfer_id);
  pa_drop_part_.SetAttribute("file_transfer_id", file_transfer_id);
  // Counts the bytes received so far, while the server counts from 1. A packet of 40000 bytes is
  // asked for from 1, 16385 and 32769, giving 16384, 16384 and 7232 bytes; the request from 40001
  // then gives 0 and ends the loop. A short part alone does not end it.
  std::int64_t position = 0;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    pa_get_part_.SetAttribute("from", std::to_string(position + 1));
    const XmlElement root = RunRequest(pa_get_part_);
    const std::int32_t length = ReadDataPacketPart(root, kDataPacketPartLength, bytes);
    if (length <= 0) break;
    // Tested before writing, so the file never grows past the limit, while a packet of exactly
    // max_size bytes passes. With a limit of 20000, the second full part would make 32768 and is
    // refused.
    if (max_size != 0 && static_cast<std::uint64_t>(position) + bytes.size() > max_size) {
      throw Exception("Передача пакета данных. Пакет больше допустимого размера (" +
                      std::to_string(max_size) + " байт).");
    }
    WriteBytes(file, bytes.data(), bytes.size());
    position += length;
  }
  // The reply's content is not used, but an error here still fails the whole transfer, and
  // ReceivePacket then deletes the file.
  RunRequest(pa_drop_part_);
}

std::int32_t ReadDataPacketPart(const XmlElement& root, std::int32_t asked,
                                std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  if (!root) throw ConvertError("Could not convert variant of type (Null) into type (Integer)");
  const std::int32_t length =
      DecimalToInt(RequiredAttribute(root, "file_body_part_length", "Integer"));
  if (length <= 0) {
    if (length < 0) {
      throw Exception("Передача пакета данных. Неверная длина части: " + std::to_string(length) +
                      ".");
    }
    return 0;
  }
  if (length > asked) {
    throw Exception("Передача пакета данных. Получена часть длиной " + std::to_string(length) +
                    " байт при запросе " + std::to_string(asked) + " байт.");
  }
  std::string storage;
  bytes = Base64ToBytes(FirstChildText(root, storage));
  // The position moves by the length the server states: a part whose bytes say otherwise would
  // leave a gap or an overlap in the file.
  if (bytes.size() != static_cast<std::size_t>(length)) {
    throw Exception("Передача пакета данных. Длина части (" + std::to_string(length) +
                    ") не совпадает с числом полученных байт (" + std::to_string(bytes.size()) +
                    ").");
  }
  return length;
}

// ---- TExecXMLResult

TExecXMLResult::TExecXMLResult()
    : FServerJobGetDataPackets(std::make_unique<TServerJobGetDataPackets>()) {}

TExecXMLResult::~TExecXMLResult() {
  FFiles.clear();
  FServerJobGetDataPackets.reset();
}

void TExecXMLResult::LoadResult(const std::string& text, bool show_warnings_and_hints) {
  ReadTaskReply(text, FWarnings, FHints, document_);
  if (show_warnings_and_hints) ShowTaskMessages(FWarnings, FHints);
  if (!document_) throw Exception("Ошибка загрузки результатов работы серверного процессора.");
  FJobNumber = 0;
  if (SameText(document_.Name(), "TASK")) {
    for (pugi::xml_node child = document_.Node().first_child(); child;
         child = child.next_sibling()) {
      if (child.type() != pugi::node_element) throw IntfCastError();
      ReadPackets(document_.Wrap(child));
      ++FJobNumber;
    }
  } else {
    ReadPackets(document_);
  }
}

void TExecXMLResult::ReadPackets(const XmlElement& result) {
  pugi::xml_node last_list;
  for (pugi::xml_node list : result.Node().children()) {
    if (list.type() != pugi::node_element || !SameText(list.name(), "files_for_transfer")) {
      continue;
    }
    last_list = list;
    for (pugi::xml_node file : list.children()) {
      if (file.type() != pugi::node_element) throw IntfCastError();
      if (std::string_view(file.name()) != "file") continue;
      ReceivePacket(result.Wrap(file));
    }
  }
  if (last_list) result.Node().remove_child(last_list);
}

void TExecXMLResult::ReceivePacket(const XmlElement& file) {
  const std::string ident = RequiredAttribute(file, "data_packet_ident", "String");
  const std::string transfer_type = RequiredAttribute(file, "transfer_type", "String");
  UniqueFile packet = CreateUniqueFile(DataPacketFolder(), "dpt_", ".tmp");
  try {
    if (transfer_type == "in_cdata") {
      std::string storage;
      Base64ToSink(FirstChildText(file, storage),
                   [&](const std::uint8_t* bytes, std::size_t count) {
                     WriteBytes(packet.file, bytes, count);
                   });
    } else if (transfer_type == "by_file_transfer_id") {
      std::string transfer_id;
      try {
        transfer_id = RequiredAttribute(file, "file_transfer_id", "String");
      } catch (const std::exception& error) {
        throw Exception(
            "Передача пакета данных. Ошибка при получение атрибута \"file_transfer_id\". " +
            std::string(error.what()));
      }
      const TNServer* server = NServer();
      FServerJobGetDataPackets->fetchDataPacketInParts(
          packet.file, transfer_id, server ? server->TaskLimits().max_reply_size : 0);
    } else {
      throw Exception("Неизвестный тип передачи данных.");
    }
    if (!packet.file.Close()) {
      throw InOutError("Передача пакета данных. Ошибка записи в файл: " +
                       fs::SysErrorMessage(errno));
    }
  } catch (...) {
    packet.file.Close();
    fs::DeleteFile(packet.file_name);
    throw;
  }
  std::string key = FileKey(ident, FJobNumber);
  FFiles.emplace_back(std::move(key),
                      std::make_unique<TFileItem>(std::move(packet.file_name), ident, FJobNumber));
}

std::vector<std::pair<int, std::string>> TExecXMLResult::PacketKeys() const {
  std::vector<std::pair<int, std::string>> keys;
  keys.reserve(FFiles.size());
  for (const auto& [key, item] : FFiles)
    keys.emplace_back(item->JobNumber(), item->DataPacketIdent());
  return keys;
}

TFileItem* TExecXMLResult::FindFile(const std::string& data_packet_ident, int job_number) {
  const std::string key = FileKey(data_packet_ident, job_number);
  for (const auto& [file_key, item] : FFiles) {
    if (SameText(file_key, key)) return item.get();
  }
  return nullptr;
}

std::string TExecXMLResult::getFileName(const std::string& data_packet_ident, int job_number) {
  const TFileItem* item = FindFile(data_packet_ident, job_number);
  if (!item) RaiseUnknownPacket(data_packet_ident, job_number);
  return item->FileName();
}

std::vector<std::string> TExecXMLResult::getFiles(const std::string& filter, int job_number,
                                                  std::vector<std::string>& idents) {
  idents.clear();
  std::vector<std::string> files;
  if (filter.empty()) return files;
  const std::string wanted = LowerCase(filter);
  for (const auto& entry : FFiles) {
    const TFileItem& item = *entry.second;
    if (item.JobNumber() != job_number) continue;
    if (LowerCase(item.DataPacketIdent()).find(wanted) == std::string::npos) continue;
    files.push_back(item.FileName());
    idents.push_back(item.DataPacketIdent());
  }
  return files;
}

void TExecXMLResult::saveFile(const std::string& data_packet_ident, int job_number) {
  TFileItem* item = FindFile(data_packet_ident, job_number);
  if (!item) RaiseUnknownPacket(data_packet_ident, job_number);
  // Only marks the item. The file stays where it is, under the name that getFileName gives.
  item->SetSave(true);
}

void DeliverResult(const std::string& text, std::unique_ptr<ENError>& ex,
                   bool show_warnings_and_hints, const TJobFinishedEventEx& callback) {
  // Tested first, so that without a callback the reply is not read and no packet is fetched.
  if (!callback) return;
  TExecXMLResult result;
  // With an error set, the callback receives an empty result beside it. The files of a loaded
  // result are deleted when this function ends, also when the callback throws.
  if (!ex) result.LoadResult(text, show_warnings_and_hints);
  callback(result, ex);
}

}  // namespace sarnol
