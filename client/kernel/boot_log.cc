/*
 * Appends timestamped lines to a boot log under the application data folder, beside helpers for
 * message boxes and password digests. Logging stays off until PrepareBootLogFolder has run,
 * because WriteBootLog returns early while BootLogFolder is empty.
 */
#include "client/kernel/boot_log.h"

#include <openssl/evp.h>

#include "client/kernel/process_names.h"
#include "client/kernel/user_interface.h"
#include "client/platform/date_time.h"
#include "client/platform/file_system.h"
#include "client/platform/text_encoding.h"
#include "client/platform/user_folders.h"

namespace sarnol {

std::string BootLogFolder;

void PrepareBootLogFolder() {
  std::string folder = platform::AppDataFolder();
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  // The trailing backslash is required: WriteBootLog appends the file name directly.
  folder += AppName + "\\ClientLog\\";
  BootLogFolder = folder;
  // A folder that cannot be created is not reported: later writes then fail silently.
  fs::ForceDirectories(folder);
}

// Evaluated at each write, so changing LogPrefix redirects later lines; prefix "A" gives
// QelBoot_A.log.
std::string BootLogFileName() {
  return LogPrefix.empty() ? std::string("QelBoot.log") : "QelBoot_" + LogPrefix + ".log";
}

void WriteBootLog(const std::string& text) noexcept {
  try {
    if (BootLogFolder.empty()) return;
    const std::string line = DateTimeToStr(Now()) + " " + text + "\r\n";
    fs::AppendToFile(BootLogFolder + BootLogFileName(), line);
  } catch (...) {
    // The boot log never disturbs the program.
  }
}

int ShowMessageBox(const std::string& text, unsigned flags) {
  return UserInterface().MessageBox(text, ApplicationTitle, flags);
}

std::string PasswordDigest(const std::string& password) {
  // Hashing the UTF-8 bytes instead would change the digest of Cyrillic passwords.
  const std::string bytes = Utf8ToCp1251(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "ver3:";
  // High nibble first: byte 0x3F becomes "3F", so MD5's 16 bytes give 32 digits.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace sarnol
