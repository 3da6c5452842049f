#include "client/updater/server_update.h"

#include "client/platform/exceptions.h"

namespace sarnol {

void ServerUpdate(const std::vector<std::string>& /*resource_names*/,
                  const XmlElement& /*description*/, const std::string& /*client_folder*/) {
  throw Exception("The server update is not built yet");
}

}  // namespace sarnol
