// Paths in Windows form (backslashes, drive letters, shares), as the program keeps them inside;
// pure text operations, converted to the file system's form only at the platform boundary. Nothing
// here looks at the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sarnol {

// Forward slashes become backslashes, doubled backslashes after the first character collapse
// (so a UNC prefix survives), and trailing backslashes go while two or more characters remain.
std::string NormalizePath(std::string_view path);
// Appends a backslash unless the text is empty or already ends with one.
std::string AddTrailingBackslash(std::string_view path);
// Drops one trailing backslash, when there is one (a lone "\" becomes empty).
std::string RemoveTrailingBackslash(std::string_view path);

// The folder part of a path with its trailing backslash: the text up to and including the last
// backslash; empty when there is none.
std::string ExtractFilePath(std::string_view path);
// The name part: the text after the last backslash; the whole text when there is none.
std::string ExtractFileName(std::string_view path);
// The folder holding the path: the text before the last backslash, so without a trailing
// backslash ("\a" gives an empty text); empty when there is no backslash.
std::string ParentFolder(std::string_view path);

// The folder, a backslash and the name, as they stand: nothing is collapsed, and an empty folder
// gives a name under the root.
std::string JoinPath(std::string_view folder, std::string_view name);
// Each pair of backslashes becomes one, pairs taken left to right without overlap, so three in a
// row become two; a UNC prefix is not spared.
std::string CollapseDoubledBackslashes(std::string_view path);
// The texts between backslashes, in order; empty ones kept, so there is always one more part than
// there are backslashes.
std::vector<std::string> SplitPath(std::string_view path);

// Whether a file name matches a wildcard mask without regard to letter case: * stands for any run
// of characters (also none), ? for exactly one; a mask ending in ".*" also matches the name without
// an extension, so "*.*" matches every name.
bool MatchesMask(std::string_view name, std::string_view mask);

// The full name of a relative name received from outside (a server, a share): the folder, a
// backslash and the name, with forward slashes read as backslashes and doubled backslashes of the
// name collapsed, so a leading backslash of the name is allowed. Refused (false, errno EINVAL,
// `path` untouched) for an empty name, a name ending in a backslash or holding a NUL, a ".."
// component (also as Windows reads one: dots and blanks alone), a drive prefix or a name that
// begins with two separators.
bool ResolveInsideFolder(std::string_view folder, std::string_view name, std::string& path);

}  // namespace sarnol
