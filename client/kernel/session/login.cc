#include "client/kernel/session/login.h"

#include <optional>

#include "client/kernel/session/task_protocol.h"
#include "client/platform/os/environment.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  return platform::EnvironmentVariable(name).value_or(fallback);
}

}  // namespace

XmlElement SessionRequest(const char* element,
                          std::initializer_list<std::pair<const char*, std::string>> attributes) {
  const XmlElement request = NewRootNode(element);
  for (const auto& [name, value] : attributes) request.SetAttribute(name, value);
  return request;
}

XmlElement SendSessionRequest(const XmlElement& request) {
  return LoadRootNode(ExecuteTask(request.Xml()));
}

std::string ReplyAttribute(const XmlElement& reply, const char* name, const char* type) {
  std::optional<std::string> value = reply.Attribute(name);
  if (!value) {
    throw ConvertError(std::string("Could not convert variant of type (Null) into type (") + type +
                       ")");
  }
  return std::move(*value);
}

std::int64_t ReplySessionID(const XmlElement& reply) {
  return StrToInt64(ReplyAttribute(reply, "SESSION_ID", "Int64"));
}

std::string DesignFolder() {
  return EnvOr("SARNOL_DESIGN_FOLDER", "x:\\build\\client\\");
}

void DesignAccount(std::string& login, std::string& password) {
  login = EnvOr("SARNOL_DESIGN_LOGIN", "");
  // An unset variable and one set to an empty text are treated alike.
  if (login.empty()) {
    throw Exception("The design-time account is not set (SARNOL_DESIGN_LOGIN)");
  }
  password = EnvOr("SARNOL_DESIGN_PASSWORD", "");
}

}  // namespace sarnol
