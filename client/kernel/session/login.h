// The requests of the session actions of TNServer: building a request element, sending it and
// reading the values of its reply, and the design-time settings. The design-time account is a
// setting of the environment; the system has no built-in account.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "client/kernel/base/xml.h"

namespace sarnol {

// A request element with its attributes in the order given.
XmlElement SessionRequest(const char* element,
                          std::initializer_list<std::pair<const char*, std::string>> attributes);
// Sends a request as a task and gives the document element of the reply.
XmlElement SendSessionRequest(const XmlElement& request);
// An attribute of a reply that must be there; a missing one is a null value, which does not
// convert: ConvertError "Could not convert variant of type (Null) into type (<type>)".
std::string ReplyAttribute(const XmlElement& reply, const char* name, const char* type);
// The reply's SESSION_ID as a number.
std::int64_t ReplySessionID(const XmlElement& reply);

// The folder that InitForDesign looks in for the connection file: SARNOL_DESIGN_FOLDER, by
// default "x:\build\client\" (the file name is appended directly).
std::string DesignFolder();
// The design-time account: SARNOL_DESIGN_LOGIN and SARNOL_DESIGN_PASSWORD (an unset password is
// empty). Raises Exception when no account is set.
void DesignAccount(std::string& login, std::string& password);

}  // namespace sarnol
