// The file system as the engine sees it. Paths arrive in Windows form (backslashes); each function
// converts at this boundary, so callers never build POSIX paths themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sarnol::fs {

// The POSIX form of a Windows-form path: every backslash becomes a slash.
std::string NativePath(std::string_view path);
// The Windows form of a POSIX path: every slash becomes a backslash.
std::string WindowsPath(std::string_view path);

bool FileExists(std::string_view path);       // a regular file (or a link to one)
bool DirectoryExists(std::string_view path);  // a folder (or a link to one)

// Creates the folder and every missing parent; true when the folder exists afterwards.
bool ForceDirectories(std::string_view path);

// The whole content of a file; raises EFOpenError naming the file when it cannot be opened or read.
std::string ReadFileBytes(std::string_view path);

// Appends bytes to a file, creating it when missing. False on any failure; never raises.
bool AppendToFile(std::string_view path, std::string_view bytes) noexcept;

// The folder of the running executable, in Windows form with no trailing backslash.
std::string ExecutableFolder();
// The running executable's path in Windows form.
std::string ExecutablePath();

}  // namespace sarnol::fs
