// The task protocol: running a task given as text or element and reading its reply (result
// document, warnings and hints), the records of job status and metadata, and the value-list and
// packet texts of a data fetch. Server and transport errors reach the caller as ENError.
// User-interface thread only, but for ExecuteTaskConcurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/base/variant.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/session/job_execution.h"

namespace sarnol {

struct TNServerJobStatus {
  std::int32_t globalWorkAmount = 0;
  std::int32_t globalCompletionStatus = 0;
  std::string globalTaskName;
  std::int32_t localWorkAmount = 0;
  std::int32_t localCompletionStatus = 0;
  std::string localTaskName;
};

// The server's data types, numbered as it sends them.
enum TNDataType { dtString, dtDateTime, dtLong, dtCurrency, dtBCD, dtBinary };

struct TNServerFieldDef {
  std::string Name;
  TNDataType DataType = dtString;
  std::int32_t Length = 0;
  std::int32_t Scale = 0;
  bool unused = false;
};

struct TNServerMetadata {
  std::vector<TNServerFieldDef> Fields;
  std::vector<TNServerFieldDef> Header;
  std::vector<TNServerFieldDef> Params;
};

// Runs the task with a text-result callback (see RunJobEx). Raises AssertionFailure without one.
int RunJob(const XmlElement& task, Window* parent_form, bool use_process_form,
           TJobFinishedEvent on_job_finished);

// Runs a task given as XML text synchronously and returns the result text (the reply document
// without warnings and hints, which are shown). Raises AssertionFailure for a text that is no XML
// and for a task meant to run as a job (attribute timeout), ENError for server and transport
// errors.
std::string ExecuteTask(const std::string& task_text);
std::string ExecuteTaskElement(const XmlElement& task);
// The same, giving the reply's document element itself, as LoadReplyDocument of the result text
// would give it, without printing the reply and reading it again.
XmlElement ExecuteTaskDocument(const std::string& task_text);

// What a task run from another thread gives back for the user-interface thread to handle.
struct ConcurrentTaskReply {
  XmlElement document;  // the reply's document element without its warnings and hints
  std::string warnings;
  std::string hints;
  std::vector<std::string> try_notes;  // the lines of failed tries, for the boot log
};
// ExecuteTaskDocument from any thread, with the given limits and without the user interface, the
// boot log, the reconnect question or the question whether to ignore an error: the task is
// stamped and sent as the job execution does (StampedTaskText, RunTaskTextConcurrently) and its
// reply read with ReadTaskReply into reply, whose try_notes are filled also when this raises.
// Raises the task's ENError, AssertionFailure for a text that is no XML or a task meant to run
// as a job, and Exception "Ошибка загрузки результатов работы серверного процессора." for a reply
// without a document. Data packets of the reply are not received.
void ExecuteTaskConcurrently(const std::string& task_text, const RequestLimits& limits,
                             bool server_compression, ConcurrentTaskReply& reply);

// Reads a reply: the document element (absent for the empty reply), with the WARNINGS and HINTS
// elements of every result taken out into the two texts (one line each, numbered "n. " across a
// compound reply where an element holds several). Raises Exception for a reply that is no XML and
// IntfCastError for text between the results of a compound reply.
void ReadTaskReply(const std::string& reply, std::string& warnings, std::string& hints,
                   XmlElement& document);
// ReadTaskReply, showing the warnings and hints; returns the document element.
XmlElement LoadReplyDocument(const std::string& reply);
// Shows non-empty warnings as a warning message, then non-empty hints as an information message.
void ShowTaskMessages(const std::string& warnings, const std::string& hints);

// The request form of a value list: each value as text with LF, ";" and "\" escaped by "\",
// separated by ";"; "emptyArray" for an empty or null value or an empty array.
std::string VariantArrayToText(const Variant& values);
// The packet texts of a fetch reply. The two-dimensional form is an array of field_count arrays of
// row_count texts ([field][row]); ";" ends a value, LF a value and the row. The one-dimensional
// form is an array of count texts; LF starts again at index 0. "\" makes the next character
// literal, CR is skipped everywhere, text after the last terminator is ignored. A value beyond the
// bounds or a negative count raises Exception "Variant or safe array index out of bounds".
Variant TextToVariantArray(std::string_view text, std::int32_t field_count, std::int32_t row_count);
Variant TextToVariantArray(std::string_view text, std::int32_t count);

// The job status of a transport's answer: a document whose "status" element carries the
// global_ and local_ work amounts, completion statuses and task names, or an array of the six
// values in that order. Fills data field by field; a missing value raises ConvertError, a short
// array Exception "Variant or safe array index out of bounds".
void ReadJobStatus(const Variant& answer, TNServerJobStatus& data);
// The metadata of a transport's answer: a document with the elements fields, header and params,
// each holding one element per field (attributes type, name, len, scale), or an array of three
// arrays of types, names, lengths and scales. An unknown data type raises ConvertError.
void ReadMetadata(const Variant& answer, TNServerMetadata& data);
// Reads a fetch reply: the counters and the finished flag from its attributes, the data version,
// then the HEADER and DELETED packets as one-dimensional arrays and the RESULT packet, returned, as
// the two-dimensional array of its fields' rows. Each output is set as it is read.
Variant ReadFetchReply(std::string_view reply, Variant& header, bool& finished,
                       std::int64_t& data_version, std::int32_t& record_count,
                       Variant& deleted_records);

// The decimal text of a currency amount in its shortest form ("12.5", "-0.0001", "3").
std::string CurrencyToText(std::int64_t value);
// Reads a decimal text ("." separator, at most the amount's range) as a currency amount, rounding
// beyond four decimals; raises ConvertError "\"<text>\" не является числом".
std::int64_t TextToCurrency(std::string_view text);

}  // namespace sarnol
