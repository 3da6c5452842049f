// The result of a task as its callback sees it: the reply document without its warnings and hints,
// its text, the warnings and hints, and the data packets received with it. DeliverResult reads a
// reply and hands the result to a callback; the result lives only for that call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/xml.h"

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
  // Keeps a packet's file after the result ends; raises as getFileName for an unknown packet.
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

// A reply read into a result object.
class TExecXMLResult final : public IExecXMLResult {
 public:
  TExecXMLResult() = default;
  TExecXMLResult(const TExecXMLResult&) = delete;
  TExecXMLResult& operator=(const TExecXMLResult&) = delete;
  ~TExecXMLResult() = default;

  // Separates the warnings and hints (shown to the user when show_warnings_and_hints is set) and
  // keeps the document. Raises Exception "Ошибка загрузки результатов работы серверного
  // процессора." when the reply has no document, and Exception when it carries data packets,
  // which this build cannot receive.
  void LoadResult(const std::string& text, bool show_warnings_and_hints);

  XmlElement getResultDocument() override { return document_; }
  std::string getResultText() override { return document_.Xml(); }
  std::string getFileName(const std::string& data_packet_ident, int job_number = 0) override;
  std::vector<std::string> getFiles(const std::string& filter, int job_number,
                                    std::vector<std::string>& idents) override;
  void saveFile(const std::string& data_packet_ident, int job_number = 0) override;
  std::string getWarnings() override { return warnings_; }
  std::string getHints() override { return hints_; }

 private:
  XmlElement document_;
  std::string warnings_;
  std::string hints_;
};

// Hands a reply to a callback: reads it (unless ex is set) into a new result object, calls the
// callback with the result and ex, and ends the result. Errors of reading pass out and the callback
// is then not called. Nothing happens without a callback.
void DeliverResult(const std::string& text, std::unique_ptr<ENError>& ex,
                   bool show_warnings_and_hints, const TJobFinishedEventEx& callback);

}  // namespace sarnol
