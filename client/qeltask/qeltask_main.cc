// qeltask: runs one task of the application server from the command line (see --help).
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/qeltask/task_client.h"
#include "client/qeltask/task_options.h"

int main(int argc, char** argv) {
  using namespace sarnol::qeltask;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  TaskOptions options;
  try {
    options = ParseTaskOptions(arguments);
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "qeltask: %s\n", error.what());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(UsageText().c_str(), stdout);
    return kExitOk;
  }
  if (options.version) {
    std::fputs("qeltask " CU_VERSION "\n", stdout);
    return kExitOk;
  }
  return RunTaskProgram(options);
}
