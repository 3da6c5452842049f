#include <stdexcept>
#include <string>

#include "client/platform/os/wide_text.h"
#include "tests/support/private_registry.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX 1
#endif
#include <windows.h>

namespace sarnol::testing {
namespace {

[[noreturn]] void Refused(const char* what, LSTATUS status) {
  throw std::runtime_error(std::string("the test's own registry: ") + what + " failed with " +
                           std::to_string(status));
}

// Leads `root` to a new key below the real current user's hive.
void Redirect(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  LSTATUS status =
      ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) Refused("RegCreateKeyExW", status);
  status = ::RegOverridePredefKey(root, key);  // takes a handle of its own
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) Refused("RegOverridePredefKey", status);
}

}  // namespace

PrivateRegistry::PrivateRegistry() {
  static unsigned made = 0;
  // Directly below Software, so that deleting it leaves nothing behind.
  key_ = "Software\\Sarnol Test Registry " + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(::GetTickCount64()) + "-" + std::to_string(++made);
  const std::wstring key = platform::WideFromUtf8(key_);
  // The machine's key first: once the current user is redirected, its real hive is out of reach.
  Redirect(HKEY_LOCAL_MACHINE, key + L"\\HKEY_LOCAL_MACHINE");
  Redirect(HKEY_CURRENT_USER, key + L"\\HKEY_CURRENT_USER");
}

PrivateRegistry::~PrivateRegistry() {
  ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, platform::WideFromUtf8(key_).c_str());
}

}  // namespace sarnol::testing
