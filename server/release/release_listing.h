// What a release publishes, as an administrator checks it before serving it: for each resource of
// the description, the release files that each of its masks selects, found by the client's own
// inventory, and then the release files that no mask selects (which no update ever delivers).
#pragma once

#include <string>

#include "server/release/client_release.h"

namespace sarnol {

// The listing as text, one line each, names relative to the release folder with backslashes.
// Raises ENError when the description is not XML and OleSysError naming a folder that cannot be
// listed.
std::string ListRelease(const ReleaseSettings& release);

}  // namespace sarnol
