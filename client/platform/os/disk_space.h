// The space left on the file system that holds a folder. Fails the Windows way: false, with the
// system's error code in errno.
#pragma once

#include <cstdint>
#include <string_view>

namespace sarnol::fs {

// The bytes that an unprivileged user may still write on the file system holding the folder.
bool FreeDiskSpace(std::string_view folder, std::uint64_t& bytes);

}  // namespace sarnol::fs
