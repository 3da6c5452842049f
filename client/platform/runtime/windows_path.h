// Paths in Windows form (backslashes, drive letters, shares), as the program keeps them inside;
// pure text operations, converted to the file system's form only at the platform boundary.
#pragma once

#include <string>
#include <string_view>

namespace sarnol {

// Forward slashes become backslashes, doubled backslashes after the first character collapse
// (so a UNC prefix survives), and trailing backslashes go while two or more characters remain.
std::string NormalizePath(std::string_view path);
// Appends a backslash unless the text is empty or already ends with one.
std::string AddTrailingBackslash(std::string_view path);

}  // namespace sarnol
