// Writes values into one key of a registry file over and over, for the test of concurrent
// writers: registry_writer <user hive file> <prefix> <count>. Each round writes the value
// "<prefix><round>" and sets "Shared" to the same text. Exits 1 on the first failure.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/platform/os/registry_store.h"

int main(int argc, char** argv) {
  using namespace sarnol::platform;
  if (argc != 4) {
    std::fprintf(stderr, "usage: registry_writer <hive file> <prefix> <count>\n");
    return 2;
  }
  RegistryFileStore store(argv[1], std::string(argv[1]) + ".machine");
  const std::string prefix = argv[2];
  const int count = std::atoi(argv[3]);
  try {
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + std::to_string(i);
      store.WriteValue(RegistryRoot::kCurrentUser, "Software\\Race", name,
                       RegistryValue::Dword(static_cast<std::uint32_t>(i)));
      store.WriteValue(RegistryRoot::kCurrentUser, "Software\\Race", "Shared",
                       RegistryValue::Text(name));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "registry_writer %s: %s\n", prefix.c_str(), e.what());
    return 1;
  }
  return 0;
}
