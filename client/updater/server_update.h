// The server update (update kind 2, and kind 4 when no folder is reachable): the client folder is
// brought in step with the files the application server names. User-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "client/kernel/xml_helpers.h"

namespace sarnol {

// Runs the whole update from the server; raises on failure after rolling back. It is built with
// the server's transport; until then it raises Exception "The server update is not built yet".
void ServerUpdate(const std::vector<std::string>& resource_names, const XmlElement& description,
                  const std::string& client_folder);

}  // namespace sarnol
