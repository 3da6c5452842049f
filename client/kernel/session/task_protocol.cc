/*
 * Turns task text into server calls and the server's plain-text answers into documents, records,
 * arrays and amounts. Synchronous tasks go through the job runner with a callback that stores the
 * outcome in a shared holder, while the concurrent variant sends the stamped text itself and
 * passes messages back instead of showing them. In the concurrent path and in LoadReplyDocument,
 * ReadTaskReply parses the reply and separates warnings and hints from the document. Status and
 * metadata answers come as XML text or as nested arrays, and both forms fill the same records.
 * Fetch replies are searched as text: their counters are read first because they size the arrays
 * that the packets then fill.
 */
#include "client/kernel/session/task_protocol.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "client/kernel/base/user_interface.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

constexpr const char* kUnit = "ServIntf";

// What the synchronous runner's callback hands back.
template <class Result>
struct THack {
  // Set only when the runner reports no error, so read it after checking FEx.
  Result FJobResult;
  std::unique_ptr<ENError> FEx;
  // Tells a finished task from one the server turned into a job: in the second case the runner
  // returns without having called the callback.
  bool delivered = false;
  bool abandoned = false;  // the runner has returned; a later outcome is not taken
};

// The text of any node: its value for a text node, every text below it for an element.
std::string NodeText(const XmlElement& owner, pugi::xml_node node) {
  if (node.type() == pugi::node_element) return owner.Wrap(node).Text();
  return node.value();
}

// Appends one line per child node of a WARNINGS or HINTS element, numbered when it has several.
void CollectMessages(const XmlElement& owner, pugi::xml_node list, std::string& out, int& counter) {
  // Every child node counts here, text nodes included. A list with a single message gets no number
  // and leaves the counter alone: lists of two, one and two messages give "1. ", "2. ", no number,
  // "3. ", "4. ".
  int child_count = 0;
  for (pugi::xml_node child = list.first_child(); child; child = child.next_sibling()) {
    ++child_count;
  }
  const bool numbered = child_count > 1;
  for (pugi::xml_node child : list.children()) {
    if (numbered) out += std::to_string(counter++) + ". ";
    out += NodeText(owner, child) + "\r\n";
  }
}

[[noreturn]] void RaiseBounds() {
  throw Exception("Variant or safe array index out of bounds");
}

// The reference points into the array's own items, so the array must outlive its use.
const Variant& ItemAt(const Variant& array, std::size_t index) {
  const std::vector<Variant>& items = array.Items();
  if (index >= items.size()) RaiseBounds();
  return items[index];
}

// A required attribute of a reply element; a missing one is a null value, which does not convert.
std::string RequiredAttribute(pugi::xml_node node, const char* name, const char* type) {
  // Only an absent attribute raises here; one that is present but empty is returned as an empty
  // text.
  const pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) {
    throw ConvertError(std::string("Could not convert variant of type (Null) into type (") + type +
                       ")");
  }
  return attribute.value();
}

std::int32_t IntAttribute(pugi::xml_node node, const char* name) {
  return StrToInt(RequiredAttribute(node, name, "Integer"));
}

TNDataType DataTypeOf(std::int32_t number) {
  // The check comes before the cast and relies on the enumerators being consecutive from dtString
  // to dtBinary. A type added after dtBinary needs this upper bound moved as well.
  if (number < dtString || number > dtBinary) {
    throw ConvertError("Unknown field data type " + std::to_string(number));
  }
  return static_cast<TNDataType>(number);
}

// The field definitions of one child element of a metadata text.
std::vector<TNServerFieldDef> FieldDefsOfNode(const XmlElement& list) {
  std::vector<TNServerFieldDef> defs;
  for (pugi::xml_node node : list.Node().children()) {
    TNServerFieldDef def;
    def.DataType = DataTypeOf(IntAttribute(node, "type"));
    def.Name = RequiredAttribute(node, "name", "String");
    def.Length = IntAttribute(node, "len");
    def.Scale = IntAttribute(node, "scale");
    defs.push_back(std::move(def));
  }
  return defs;
}

// The field definitions of one element of a metadata array: types, names, lengths, scales.
std::vector<TNServerFieldDef> FieldDefsOfArray(const Variant& columns) {
  // All four columns are looked up before any definition is built, so an array with fewer than
  // four elements raises at once.
  const Variant& types = ItemAt(columns, 0);
  const Variant& names = ItemAt(columns, 1);
  const Variant& lengths = ItemAt(columns, 2);
  const Variant& scales = ItemAt(columns, 3);
  // The names decide how many fields there are. A shorter column among the other three raises out
  // of bounds, and surplus entries in a longer one are ignored.
  std::vector<TNServerFieldDef> defs(names.Items().size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    defs[i].DataType = DataTypeOf(ItemAt(types, i).ToInt32());
    defs[i].Name = ItemAt(names, i).ToString();
    defs[i].Length = ItemAt(lengths, i).ToInt32();
    defs[i].Scale = ItemAt(scales, i).ToInt32();
  }
  return defs;
}

// Reads a packet text value by value: store(value) is called at every terminator, then
// end_of_row() at every line feed.
template <class Store, class EndOfRow>
void ReadPacket(std::string_view text, Store store, EndOfRow end_of_row) {
  std::string value;
  bool escaped = false;
  for (char c : text) {
    // CR is dropped before the escape state is looked at, so a backslash followed by CR LF makes
    // the LF literal, not the CR.
    if (c == '\r') continue;
    if (escaped) {
      value += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == ';') {
      // A terminator always stores a value, even an empty one: "a;b\n" stores two values and ends
      // the row, while "a;b;\n" stores a third, empty one. The moved-from string has no defined
      // content, hence the clear afterwards.
      store(std::move(value));
      value.clear();
    } else if (c == '\n') {
      store(std::move(value));
      value.clear();
      end_of_row();
    } else {
      value += c;
    }
  }
}

// The attribute value of a fetch reply, read as text: between name="  and the next quote.
std::string ReplyValue(std::string_view reply, const std::string& name) {
  return ExtractVal(reply, name + "=\"", "\"");
}

std::int32_t ReplyCount(std::string_view reply, const std::string& name) {
  return ExtractIntVal(reply, name + "=\"", "\"");
}

std::string ReplyPacket(std::string_view reply, const std::string& name) {
  std::string packet;
  // Whether the element was found is not checked here. A packet without values leaves the array
  // built from it at its announced size, filled with empty texts.
  TryExtractVal(reply, "<" + name + "><![CDATA[", "]]></" + name + ">", packet);
  return packet;
}

}  // namespace

int RunJob(const XmlElement& task, Window* parent_form, bool use_process_form,
           TJobFinishedEvent on_job_finished) {
  if (!on_job_finished) throw AssertionFailure("Assertion failure", kUnit);
  const bool show_local_progress = task.Attribute("show_local_progress") == "1";
  return TJobResultHandler::Create(task, std::move(on_job_finished), parent_form, use_process_form,
                                   show_local_progress)
      ->Run();
}

namespace {

XmlElement TaskFromText(const std::string& task_text) {
  const XmlElement task = ElementFromText(task_text, false);
  if (!task) {
    // The message carries the whole task text, so the rejected task can be identified from the
    // error alone.
    throw AssertionFailure("Системная ошибка. Неверное XML задание: " + task_text, kUnit);
  }
  return task;
}

// Runs a task that is no job to its end and gives what `take` keeps of the result.
template <class Result, class Take>
Result RunToTheEnd(const XmlElement& task, Take take) {
  static constexpr const char* kNoJobs = "Данный метод не поддерживает асинхронный запуск";
  // The attribute marks a task meant to run as a job, so it is refused before anything is sent.
  if (task.HasAttribute("timeout")) throw AssertionFailure(kNoJobs, kUnit);
  // Shared with the callback, which a job manager could still call after this returns.
  const auto hack = std::make_shared<THack<Result>>();
  RunJobEx(task, nullptr, false, true,
           [hack, take](IExecXMLResult& result, std::unique_ptr<ENError>& ex) {
             // Once the caller has given up, nobody reads the holder. Returning here leaves ex
             // untouched, so the error stays with whoever called the callback.
             if (hack->abandoned) return;
             // The result is read only when there is no error. The delivered flag is set last, so
             // a `take` that throws does not count as a delivered outcome.
             if (!ex) hack->FJobResult = take(result);
             hack->FEx = std::move(ex);
             hack->delivered = true;
           });
  // The server started a job although the task is not one: no outcome to return.
  if (!hack->delivered) {
    hack->abandoned = true;
    throw AssertionFailure(kNoJobs, kUnit);
  }
  // A copy is thrown because the holder, which the callback may still share, owns the original.
  if (hack->FEx) throw ENError(*hack->FEx);
  return std::move(hack->FJobResult);
}

}  // namespace

std::string ExecuteTask(const std::string& task_text) {
  return ExecuteTaskElement(TaskFromText(task_text));
}

std::string ExecuteTaskElement(const XmlElement& task) {
  return RunToTheEnd<std::string>(task,
                                  [](IExecXMLResult& result) { return result.getResultText(); });
}

XmlElement ExecuteTaskDocument(const std::string& task_text) {
  return RunToTheEnd<XmlElement>(TaskFromText(task_text),
                                 [](IExecXMLResult& result) { return result.getResultDocument(); });
}

void ExecuteTaskConcurrently(const std::string& task_text, const RequestLimits& limits,
                             bool server_compression, ConcurrentTaskReply& reply) {
  static constexpr const char* kNoJobs = "Данный метод не поддерживает асинхронный запуск";
  const XmlElement task = TaskFromText(task_text);
  if (task.HasAttribute("timeout")) throw AssertionFailure(kNoJobs, kUnit);
  std::string text;
  std::unique_ptr<ENError> ex;
  // The notes go straight into the caller's reply, so they are there even when one of the checks
  // below raises. The text is looked at only after ex.
  RunTaskTextConcurrently(StampedTaskText(task, server_compression), limits, text, ex,
                          reply.try_notes);
  if (ex) throw ENError(*ex);
  // This answer is not a reply document, so it has to be recognised before the text is parsed as
  // XML.
  if (text.starts_with("job started:")) throw AssertionFailure(kNoJobs, kUnit);
  ReadTaskReply(text, reply.warnings, reply.hints, reply.document);
  // ReadTaskReply accepts an empty reply and leaves the document absent; here that counts as a
  // failure.
  if (!reply.document) {
    throw Exception("Ошибка загрузки результатов работы серверного процессора.");
  }
}

void ReadTaskReply(const std::string& reply, std::string& warnings, std::string& hints,
                   XmlElement& document) {
  // The outputs are reset first because messages are appended to them further down, and because
  // the empty reply returns with all three blank.
  warnings.clear();
  hints.clear();
  document = XmlElement();
  if (reply.empty()) return;
  document = ElementFromText(reply, true);
  // This handle walks the same tree as document, so elements removed through it are gone from the
  // returned document too.
  XmlElement result = document;
  // A TASK root is a compound reply whose child elements are the results; any other root is itself
  // the first result.
  if (SameText(result.Name(), "TASK")) result = FirstChildElement(result);
  // The counters live outside the loop so that numbering continues from one result to the next.
  int warnings_counter = 1;
  int hints_counter = 1;
  while (result) {
    pugi::xml_node last_warnings;
    pugi::xml_node last_hints;
    for (pugi::xml_node child : result.Node().children()) {
      if (child.type() != pugi::node_element) continue;
      if (SameText(child.name(), "WARNINGS")) {
        last_warnings = child;
        CollectMessages(result, child, warnings, warnings_counter);
      } else if (SameText(child.name(), "HINTS")) {
        last_hints = child;
        CollectMessages(result, child, hints, hints_counter);
      }
    }
    // Removal waits until the loop over the children has ended, since taking out the current child
    // would break the iteration.
    if (last_warnings) result.Node().remove_child(last_warnings);
    if (last_hints) result.Node().remove_child(last_hints);
    // Any sibling that is not an element raises. After the last result the sibling is null, and
    // wrapping it gives the absent element that ends the loop.
    const pugi::xml_node next = result.Node().next_sibling();
    if (next && next.type() != pugi::node_element) throw IntfCastError();
    result = result.Wrap(next);
  }
}

XmlElement LoadReplyDocument(const std::string& reply) {
  std::string warnings;
  std::string hints;
  XmlElement document;
  // Messages are shown only after the whole reply has been read, so a reply that raises shows
  // none.
  ReadTaskReply(reply, warnings, hints, document);
  ShowTaskMessages(warnings, hints);
  return document;
}

void ShowTaskMessages(const std::string& warnings, const std::string& hints) {
  if (!warnings.empty()) {
    CurrentUserInterface().MessageDialog(mtWarning, warnings, "", MsgDlgButtons({mbOK}));
  }
  if (!hints.empty()) {
    CurrentUserInterface().MessageDialog(mtInformation, hints, "", MsgDlgButtons({mbOK}));
  }
}

std::string VariantArrayToText(const Variant& values) {
  // Empty and null are tested before the items are asked for. An array holding one empty text is
  // not an empty array: it gives an empty string, not "emptyArray".
  if (values.IsEmpty() || values.IsNull() || values.Items().empty()) return "emptyArray";
  const std::vector<Variant>& items = values.Items();
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator stands between values only: "a;b" and "c" give "a\;b;c". With no terminator
    // after the last value, this is not a packet text, and ReadPacket would drop that value.
    if (i > 0) text += ';';
    for (char c : items[i].ToString()) {
      if (c == '\n' || c == ';' || c == '\\') text += '\\';
      text += c;
    }
  }
  return text;
}

Variant TextToVariantArray(std::string_view text, std::int32_t field_count,
                           std::int32_t row_count) {
  // Negative counts must be refused before the casts below, which would turn them into huge sizes.
  if (field_count < 0 || row_count < 0) RaiseBounds();
  // Every cell starts as an empty text, so a packet that ends early still leaves a full array of
  // strings.
  std::vector<Variant> fields(
      static_cast<std::size_t>(field_count),
      Variant(std::vector<Variant>(static_cast<std::size_t>(row_count), Variant(std::string()))));
  std::int32_t field = 0;
  std::int32_t row = 0;
  ReadPacket(
      text,
      [&](std::string value) {
        // Both indexes are checked before each write. With two fields and two rows, "a;b\nc;d\n"
        // gives the fields [a, c] and [b, d]; a third line raises on its first value, even an
        // empty one.
        if (field >= field_count || row >= row_count) RaiseBounds();
        fields[static_cast<std::size_t>(field)].MutableItems()[static_cast<std::size_t>(row)] =
            Variant(std::move(value));
        ++field;
      },
      [&] {
        field = 0;
        ++row;
      });
  return Variant(std::move(fields));
}

Variant TextToVariantArray(std::string_view text, std::int32_t count) {
  if (count < 0) RaiseBounds();
  std::vector<Variant> values(static_cast<std::size_t>(count), Variant(std::string()));
  std::int32_t index = 0;
  ReadPacket(
      text,
      [&](std::string value) {
        if (index >= count) RaiseBounds();
        values[static_cast<std::size_t>(index++)] = Variant(std::move(value));
      },
      [&] { index = 0; });
  // A packet with several lines keeps the latest value at each index: with a count of 2,
  // "x;y\nz\n" ends as [z, y].
  return Variant(std::move(values));
}

std::string CurrencyToText(std::int64_t value) {
  const bool negative = value < 0;
  // In unsigned arithmetic the lowest amount has a magnitude too.
  const std::uint64_t magnitude =
      negative ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // Amounts are counted in ten-thousandths, so 125000 is 12.5. The sign is written separately
  // because the whole part may be zero: -1 becomes "-0.0001".
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  std::uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    // Adding 10000 keeps the leading zeros: a fraction of 500 becomes "10500", then "0500", and
    // "05" once trailing zeros are cut. The fraction is not zero here, so the cutting stops at a
    // digit.
    std::string digits = std::to_string(fraction + 10000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += '.' + digits;
  }
  return text;
}

std::int64_t TextToCurrency(std::string_view text) {
  const std::string trimmed = Trim(text);
  auto invalid = [&]() -> ConvertError {
    return ConvertError("\"" + std::string(text) + "\" не является числом");
  };
  // This view points into trimmed, which must therefore stay alive and unchanged while the digits
  // are read.
  std::string_view rest = trimmed;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::uint64_t whole = 0;
  std::uint64_t fraction = 0;  // up to four decimals
  int decimals = -1;           // digits read after the separator; -1 before it
  bool round_up = false;
  bool any_digit = false;
  for (char c : rest) {
    // Only the first separator is taken; a second one reaches the digit check and is refused.
    // Forms such as ".5" and "5." pass, but a lone "." has no digit and raises.
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') throw invalid();
    any_digit = true;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (decimals < 0) {
      if (whole > std::numeric_limits<std::uint64_t>::max() / 100000) throw invalid();
      whole = whole * 10 + digit;
    } else if (decimals < 4) {
      fraction = fraction * 10 + digit;
      ++decimals;
    } else if (decimals == 4) {
      // Only the fifth decimal decides: "12.34567" has the fraction 3456 and the deciding digit 7,
      // giving 123457. The sign is applied later, so "-0.00005" becomes -1.
      round_up = digit >= 5;  // half away from zero; later digits do not count
      ++decimals;
    }
  }
  if (!any_digit) throw invalid();
  // Scales a short fraction to four decimals: "12.5" has read 5 with one decimal, which becomes
  // 5000. Without a separator decimals is -1 and the fraction stays zero.
  for (int d = std::max(decimals, 0); d < 4; ++d) fraction *= 10;
  const std::uint64_t magnitude = whole * 10000 + fraction + (round_up ? 1 : 0);
  // The negative range reaches one unit further than the positive one, so the lowest amount
  // written by CurrencyToText can be read back.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) throw invalid();
  return negative ? static_cast<std::int64_t>(0u - magnitude)
                  : static_cast<std::int64_t>(magnitude);
}

void ReadJobStatus(const Variant& answer, TNServerJobStatus& data) {
  if (answer.IsString()) {
    const XmlElement status = GetChildNode(LoadRootNode(answer.ToString()), "status");
    // The node is a bare handle that owns nothing, so status stays in scope while the attributes
    // are read.
    const pugi::xml_node node = status.Node();
    data.globalWorkAmount = IntAttribute(node, "global_work_amount");
    data.globalCompletionStatus = IntAttribute(node, "global_completion_status");
    data.globalTaskName = RequiredAttribute(node, "global_task_name", "String");
    data.localWorkAmount = IntAttribute(node, "local_work_amount");
    data.localCompletionStatus = IntAttribute(node, "local_completion_status");
    data.localTaskName = RequiredAttribute(node, "local_task_name", "String");
    return;
  }
  // The array form is read by position, so these indexes are part of the transport's format.
  data.globalWorkAmount = ItemAt(answer, 0).ToInt32();
  data.globalCompletionStatus = ItemAt(answer, 1).ToInt32();
  data.globalTaskName = ItemAt(answer, 2).ToString();
  data.localWorkAmount = ItemAt(answer, 3).ToInt32();
  data.localCompletionStatus = ItemAt(answer, 4).ToInt32();
  data.localTaskName = ItemAt(answer, 5).ToString();
}

void ReadMetadata(const Variant& answer, TNServerMetadata& data) {
  if (answer.IsString()) {
    const XmlElement root = LoadRootNode(answer.ToString());
    // Each list is built completely before it is assigned. If a later one raises, the earlier
    // lists are already replaced and the remaining ones keep their old content.
    data.Fields = FieldDefsOfNode(GetChildNode(root, "fields"));
    data.Header = FieldDefsOfNode(GetChildNode(root, "header"));
    data.Params = FieldDefsOfNode(GetChildNode(root, "params"));
    return;
  }
  data.Fields = FieldDefsOfArray(ItemAt(answer, 0));
  data.Header = FieldDefsOfArray(ItemAt(answer, 1));
  data.Params = FieldDefsOfArray(ItemAt(answer, 2));
}

Variant ReadFetchReply(std::string_view reply, Variant& header, bool& finished,
                       std::int64_t& data_version, std::int32_t& record_count,
                       Variant& deleted_records) {
  record_count = ReplyCount(reply, "recordCount");
  const std::int32_t field_count = ReplyCount(reply, "fieldCount");
  const std::int32_t row_count = ReplyCount(reply, "rowCount");
  const std::int32_t header_count = ReplyCount(reply, "headerCount");
  const std::int32_t deleted_count = ReplyCount(reply, "deletedCount");
  // The version is read as a currency amount and is therefore scaled by 10000: "7" is stored as
  // 70000.
  data_version = TextToCurrency(ReplyValue(reply, "dataVersion"));
  // Anything but exactly "1" means that more is to be fetched.
  finished = ReplyValue(reply, "finished") == "1";

  // The announced counts bind the packets: too few values leave empty texts, too many raise. The
  // header and deleted records are already replaced when the RESULT packet raises.
  header = TextToVariantArray(ReplyPacket(reply, "HEADER"), header_count);
  deleted_records = TextToVariantArray(ReplyPacket(reply, "DELETED"), deleted_count);
  return TextToVariantArray(ReplyPacket(reply, "RESULT"), field_count, row_count);
}

}  // namespace sarnol
