// The result of a task as its callback sees it: the reply document without its warnings, hints and
// data packets, its text, the warnings and hints, and the data packets received with it, each in a
// temporary file of its own. DeliverResult reads a reply and hands the result to a callback; the
// result lives only for that call, and its files go with it unless the callback keeps them.
// User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/xml.h"
#include "client/platform/os/file_system.h"

namespace sarnol {

// Not reference-counted: valid only during the callback that receives it.
class IExecXMLResult {
 public:
  // The reply's document element; absent when there is none.
  virtual XmlElement getResultDocument() = 0;
  // The XML text of the document element; empty when there is none.
  virtual std::string getResultText() = 0;
  // The temporary file of a data packet of sub-result job_number; raises Exception
  // "Отсутствует пакет данных с идентификатором "<key>"." for an unknown packet.
  virtual std::string getFileName(const std::string& data_packet_ident, int job_number = 0) = 0;
  // The files of the packets of job_number whose identifier contains filter ignoring case (none
  // for an empty filter); idents receives their identifiers in the same order.
  virtual std::vector<std::string> getFiles(const std::string& filter, int job_number,
                                            std::vector<std::string>& idents) = 0;
  // Keeps a packet's file after the result ends (it is the caller's to delete then); raises as
  // getFileName for an unknown packet.
  virtual void saveFile(const std::string& data_packet_ident, int job_number = 0) = 0;
  virtual std::string getWarnings() = 0;
  virtual std::string getHints() = 0;

 protected:
  ~IExecXMLResult() = default;
};

// The result-object callback of a task: the result and the task's error, whose ownership it
// receives (it may keep it, raise it, or clear it).
using TJobFinishedEventEx =
    std::function<void(IExecXMLResult& result, std::unique_ptr<ENError>& ex)>;

// One received data packet: its temporary file, deleted when the item ends unless Save is set.
class TFileItem {
 public:
  TFileItem(std::string file_name, std::string data_packet_ident, int job_number);
  ~TFileItem();
  TFileItem(const TFileItem&) = delete;
  TFileItem& operator=(const TFileItem&) = delete;

  bool Save() const { return FSave; }
  void SetSave(bool value) { FSave = value; }
  const std::string& FileName() const { return FFileName; }
  const std::string& DataPacketIdent() const { return FDataPacketIdent; }
  int JobNumber() const { return FJobNumber; }

 private:
  bool FSave = false;
  std::string FFileName;
  std::string FDataPacketIdent;
  int FJobNumber;
};

// The bytes asked for by each getPart request.
inline constexpr std::int32_t kDataPacketPartLength = 16384;

// Receives a data packet that the server keeps for the client, part by part: getPart requests of
// kDataPacketPartLength bytes from position + 1 (the first byte is 1), each part appended to the
// file as it arrives, until a part of length 0; then dropPart. The requests run as tasks through
// RunJobEx, so a lost connection may be retried and the server's warnings are shown.
class TServerJobGetDataPackets {
 public:
  TServerJobGetDataPackets();
  TServerJobGetDataPackets(const TServerJobGetDataPackets&) = delete;
  TServerJobGetDataPackets& operator=(const TServerJobGetDataPackets&) = delete;

  // Appends the whole packet to the open file. Raises the server's error of a request, the errors
  // of ReadDataPacketPart, Exception when the packet grows beyond max_size bytes (0: no limit),
  // and InOutError when the file cannot be written. A failure ends the transfer at once, without
  // dropPart.
  void fetchDataPacketInParts(fs::OutputFile& file, const std::string& file_transfer_id,
                              std::uint64_t max_size = 0);

 private:
  // Runs a request; gives the result document of its reply.
  XmlElement RunRequest(const XmlElement& request);

  XmlElement pa_get_part_;
  XmlElement pa_drop_part_;
  XmlElement FResultDocument;
};

// Reads the reply to a getPart request of `asked` bytes: the number of bytes of the part from the
// root's file_body_part_length, and, when it is above 0, the part's bytes decoded from the base64
// text of the root's first child node into `bytes`. Raises ConvertError for a missing or
// non-decimal length and for bad base64, and Exception for a negative length, a length above
// `asked`, or bytes whose number is not the length.
std::int32_t ReadDataPacketPart(const XmlElement& root, std::int32_t asked,
                                std::vector<std::uint8_t>& bytes);

// A new file opened for writing, only for its owner.
struct UniqueFile {
  std::string file_name;
  fs::OutputFile file;
};
// Creates the directory when missing and a new file in it named directory + prefix + a random
// number from 100000000 to 199999998 + a try number from 1 to 1000 + extension; an existing name
// is never opened. Raises Exception "Невозможно создать файл в каталоге "<directory>"" after 1000
// failed tries.
UniqueFile CreateUniqueFile(const std::string& directory, const std::string& prefix,
                            const std::string& extension);
// The folder of received data packets: the application-data folder, AppName, "temp\".
std::string DataPacketFolder();

// A reply read into a result object.
class TExecXMLResult final : public IExecXMLResult {
 public:
  TExecXMLResult();
  TExecXMLResult(const TExecXMLResult&) = delete;
  TExecXMLResult& operator=(const TExecXMLResult&) = delete;
  // Deletes every packet file not kept by saveFile.
  ~TExecXMLResult();

  // Separates the warnings and hints (shown to the user when show_warnings_and_hints is set), keeps
  // the document and receives every data packet of every result element into a temporary file
  // under DataPacketFolder, removing the packets from the document. Raises Exception
  // "Ошибка загрузки результатов работы серверного процессора." when the reply has no document,
  // and the errors of receiving a packet (a packet file of a failed step is deleted).
  void LoadResult(const std::string& text, bool show_warnings_and_hints);

  XmlElement getResultDocument() override { return document_; }
  std::string getResultText() override { return document_.Xml(); }
  std::string getFileName(const std::string& data_packet_ident, int job_number = 0) override;
  std::vector<std::string> getFiles(const std::string& filter, int job_number,
                                    std::vector<std::string>& idents) override;
  void saveFile(const std::string& data_packet_ident, int job_number = 0) override;
  std::string getWarnings() override { return FWarnings; }
  std::string getHints() override { return FHints; }
  // Every received packet as its sub-result's job number and its identifier, in the order received.
  std::vector<std::pair<int, std::string>> PacketKeys() const;

 private:
  // Receives the packets of one result element and removes them from it.
  void ReadPackets(const XmlElement& result);
  // Receives one file element into a new temporary file and registers it.
  void ReceivePacket(const XmlElement& file);
  // The packet of the key, or null.
  TFileItem* FindFile(const std::string& data_packet_ident, int job_number);

  XmlElement document_;
  std::string FWarnings;
  std::string FHints;
  // The key of each packet ("job#_<n>_dataPacketId_<ident>") with its item; duplicates allowed.
  std::vector<std::pair<std::string, std::unique_ptr<TFileItem>>> FFiles;
  int FJobNumber = 0;
  std::unique_ptr<TServerJobGetDataPackets> FServerJobGetDataPackets;
};

// Hands a reply to a callback: reads it (unless ex is set) into a new result object, calls the
// callback with the result and ex, and ends the result. Errors of reading pass out and the callback
// is then not called. Nothing happens without a callback.
void DeliverResult(const std::string& text, std::unique_ptr<ENError>& ex,
                   bool show_warnings_and_hints, const TJobFinishedEventEx& callback);

}  // namespace sarnol
