#include "client/kernel/session/exec_xml_result.h"

#include "client/kernel/session/task_protocol.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

// A result element that carries data packets.
bool HasDataPackets(const XmlElement& result) {
  for (const XmlElement& child : result.ChildElements()) {
    if (SameText(child.Name(), "files_for_transfer")) return true;
  }
  return false;
}

[[noreturn]] void RaiseUnknownPacket(const std::string& data_packet_ident, int job_number) {
  throw Exception("Отсутствует пакет данных с идентификатором \"job#_" +
                  std::to_string(job_number) + "_dataPacketId_" + data_packet_ident + "\".");
}

}  // namespace

void TExecXMLResult::LoadResult(const std::string& text, bool show_warnings_and_hints) {
  ReadTaskReply(text, warnings_, hints_, document_);
  if (show_warnings_and_hints) ShowTaskMessages(warnings_, hints_);
  if (!document_) throw Exception("Ошибка загрузки результатов работы серверного процессора.");
  const bool compound = SameText(document_.Name(), "TASK");
  const std::vector<XmlElement> results =
      compound ? document_.ChildElements() : std::vector<XmlElement>{document_};
  for (const XmlElement& result : results) {
    if (HasDataPackets(result)) {
      throw Exception("The reply carries data packets, which this build cannot receive");
    }
  }
}

std::string TExecXMLResult::getFileName(const std::string& data_packet_ident, int job_number) {
  RaiseUnknownPacket(data_packet_ident, job_number);
}

std::vector<std::string> TExecXMLResult::getFiles(const std::string& /*filter*/, int /*job_number*/,
                                                  std::vector<std::string>& idents) {
  idents.clear();
  return {};
}

void TExecXMLResult::saveFile(const std::string& data_packet_ident, int job_number) {
  RaiseUnknownPacket(data_packet_ident, job_number);
}

void DeliverResult(const std::string& text, std::unique_ptr<ENError>& ex,
                   bool show_warnings_and_hints, const TJobFinishedEventEx& callback) {
  if (!callback) return;
  TExecXMLResult result;
  if (!ex) result.LoadResult(text, show_warnings_and_hints);
  callback(result, ex);
}

}  // namespace sarnol
