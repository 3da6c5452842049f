#include "client/kernel/base/en_error.h"

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/format.h"
#include "client/kernel/base/xml.h"
#include "client/platform/runtime/hresult.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

constexpr std::string_view kAlterMarker = "<ALTERMSG>";
constexpr std::string_view kExInfoMarker = "<EXINFO>";

// The base error code is the negated code; negating the lowest code wraps as the HRESULT would.
HRESULT Negated(std::int32_t code) {
  // Unsigned subtraction is needed because negating the lowest code as a signed number would
  // overflow. Code 42 gives -42, and -1 gives 1.
  return static_cast<HRESULT>(0u - static_cast<std::uint32_t>(code));
}

// A stored exception can be examined only by throwing it again, so the handlers act as a type
// test. A null pointer, or a thrown object that matches neither named type, gives an empty text.
std::string MessageOf(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

// The server's error code in a text that is no error document: characters 5 to 8, after the
// four characters of the prefix "QEL-"; -1 when they are missing or no integer.
std::int32_t CodeOfPlainText(const std::string& text) {
  const std::u16string units = Utf8ToUtf16(text);
  // Positions count UTF-16 units, so a Cyrillic letter takes one place although it has two bytes
  // in UTF-8. The check must precede substr, which throws when the start lies past the end.
  if (units.size() <= 4) return -1;
  int code;
  return TryStrToInt(Utf16ToUtf8(units.substr(4, 4)), code) ? code : -1;
}

// A required attribute of an IGNORE_PARAMS entry; a missing one is a null value, which does not
// convert to text.
std::string RequiredAttribute(const XmlElement& entry, std::string_view name) {
  std::optional<std::string> value = entry.Attribute(name);
  if (!value) throw ConvertError("Could not convert variant of type (Null) into type (String)");
  return std::move(*value);
}

}  // namespace

ENError::ENError(std::string base_message, HRESULT base_code)
    : OleSysError(std::move(base_message), base_code, 0) {}

void ENError::SplitMarkers(const std::string& msg) {
  std::string_view rest = msg;
  const size_t alter_at = rest.find(kAlterMarker);
  const bool has_alter = alter_at != std::string_view::npos;
  if (has_alter) {
    FMsg = std::string(rest.substr(0, alter_at));
    rest.remove_prefix(alter_at + kAlterMarker.size());
  }
  std::string& head = has_alter ? FAlterMsg : FMsg;
  const size_t info_at = rest.find(kExInfoMarker);
  if (info_at != std::string_view::npos) {
    head = std::string(rest.substr(0, info_at));
    FParams = std::string(rest.substr(info_at + kExInfoMarker.size()));
  } else {
    head = std::string(rest);
  }
}

ENError ENError::Create(const std::string& msg, std::int32_t code) {
  ENError error(msg, Negated(code));
  error.FCode = code;
  error.SplitMarkers(msg);
  return error;
}

ENError ENError::CreateAlter(const std::string& msg, const std::string& alter_msg) {
  ENError error(msg, 1);
  error.FMsg = msg;
  error.FAlterMsg = alter_msg;
  return error;
}

ENError ENError::CreateWithDescription(const std::string& msg, const std::string& alter_msg,
                                       std::int32_t code) {
  const XmlElement document = ElementFromText("<ERROR/>", true);
  SetChildCData(document, "MESSAGE", msg);
  SetChildCData(document, "ALTERMSG", alter_msg);
  ENError error(document.Xml(), Negated(code));
  error.FCode = code;
  error.FMsg = msg;
  error.FAlterMsg = alter_msg;
  return error;
}

ENError ENError::CreateNested(const std::string& msg, std::exception_ptr inner) {
  ENError error = Create(msg, -1);
  error.SetErrorCode(1);
  error.FAlterMsg = MessageOf(inner);
  error.inner_ = std::move(inner);
  return error;
}

ENError ENError::CreateFmt(std::string_view format, const std::vector<Variant>& args) {
  std::string text = Format(format, args);
  ENError error(text, 0);
  error.FCode = 0;
  error.FMsg = std::move(text);
  return error;
}

ENError ENError::CreateResFmt(std::string_view format, const std::vector<Variant>& args) {
  ENError error = CreateFmt(format, args);
  error.SetErrorCode(1);
  return error;
}

ENError ENError::CreateFromServerResult(const std::string& text) {
  const XmlElement root = ElementFromText(text, false);
  if (!root) {
    ENError error = Create("Произошла серверная ошибка \r" + text, CodeOfPlainText(text));
    return error;
  }
  std::vector<TIgnoreParams> ignore_params;
  const XmlElement list = FindChildElement(root, "IGNORE_PARAMS");
  for (XmlElement entry = FindChildElement(list, "IGNORE_PARAMS"); entry;
       entry = NextSameNameSibling(entry)) {
    std::string code = RequiredAttribute(entry, "CODE");
    ignore_params.push_back({std::move(code), RequiredAttribute(entry, "PARAM")});
  }
  int code = -1;
  if (const std::optional<std::string> attribute = root.Attribute("code")) {
    if (!TryDecimalToInt(*attribute, code) || code == 0) code = -1;
  }
  ENError error(text, Negated(code));
  error.FCode = code;
  error.FIgnorable = static_cast<bool>(list);
  error.FIgnoreParams = std::move(ignore_params);
  error.FMsg = GetChildCData(root, "MESSAGE");
  error.FParams = GetChildCData(root, "PARAMS");
  error.FAlterMsg = GetChildCData(root, "ALTERMSG");
  return error;
}

bool ENError::IsServerConnectionInvalid() const noexcept {
  return FCode == E_ABORT;
}

void ENError::WriteToBootLog() const {
  WriteBootLog(LogErrorText(*this));
}

std::string GetErrorText(const std::exception& error) {
  // ENError is tested first because its Message() would show the raw markers or the server's XML
  // instead of the short text.
  if (const auto* e = dynamic_cast<const ENError*>(&error)) return e->Msg();
  if (const auto* e = dynamic_cast<const Exception*>(&error)) return e->Message();
  return error.what();
}

UserErrorTexts UserErrorTextsOf(const std::exception& error) {
  UserErrorTexts texts{GetErrorText(error), {}};
  const auto* en_error = dynamic_cast<const ENError*>(&error);
  if (en_error) texts.details = en_error->AlterMsg();
  // A server error document may arrive as the message of a COM error, or as the base message of
  // an ENError made from one (whose markers may even have cut the document apart); the user reads
  // its texts, not its mark-up.
  const auto read_document = [&texts](const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || text[start] != '<') return false;
    const XmlElement root = ElementFromText(text, false);
    if (!root) return false;
    texts = {GetChildCData(root, "MESSAGE"), GetChildCData(root, "ALTERMSG")};
    return true;
  };
  if (!(en_error && read_document(en_error->Message()))) read_document(texts.message);
  return texts;
}

std::string UserErrorText(const std::exception& error) {
  return UserErrorTextsOf(error).message;
}

std::string LogDetailSuffix(const std::exception& error) {
  const auto* e = dynamic_cast<const Exception*>(&error);
  return e && !e->LogDetail().empty() ? " (" + e->LogDetail() + ")" : std::string();
}

std::string LogErrorText(const std::exception& error) {
  if (const auto* e = dynamic_cast<const Exception*>(&error)) {
    return e->ClassName() + ": " + e->Message() + LogDetailSuffix(error);
  }
  return std::string("Exception: ") + error.what();
}

std::string LogErrorLine(const std::exception& error) {
  std::string line;
  for (const char c : LogErrorText(error)) {
    if (c != '\r' && c != '\n') {
      line += c;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  return line;
}

void RaiseLogged(const std::string& msg) {
  RaiseLogged(ENError::Create(msg, -1));
}

void RaiseLogged(const ENError& error) {
  error.WriteToBootLog();
  throw error;
}

}  // namespace sarnol
