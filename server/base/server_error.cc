/*
 * Turns an error into the reply text sent to clients: a fixed prefix, then an XML document whose
 * root carries the code. Both overloads build the document from a described ENError.
 */
#include "server/base/server_error.h"

#include "client/kernel/base/xml.h"

namespace sarnol {

std::string ErrorReply(const ENError& error) {
  // Rebuilt from its parts, so the ignore parameters must be read from the original error below.
  const ENError description =
      ENError::CreateWithDescription(error.Msg(), error.AlterMsg(), error.Code());
  const XmlElement document = ElementFromText(description.Message(), true);
  document.SetAttribute("code", std::to_string(error.Code()));
  // The list and its entries share one element name; only entries carry CODE and PARAM.
  if (error.Ignorable()) {
    const XmlElement list = document.AppendChild("IGNORE_PARAMS");
    for (const TIgnoreParams& p : error.IgnoreParams()) {
      const XmlElement entry = list.AppendChild("IGNORE_PARAMS");
      entry.SetAttribute("CODE", p.Code);
      entry.SetAttribute("PARAM", p.Param);
    }
  }
  return "error: " + document.Xml();
}

std::string ErrorReply(const std::string& message, const std::string& alter_message,
                       std::int32_t code) {
  const ENError error = ENError::CreateWithDescription(message, alter_message, code);
  const XmlElement document = ElementFromText(error.Message(), true);
  document.SetAttribute("code", std::to_string(code));
  return "error: " + document.Xml();
}

}  // namespace sarnol
