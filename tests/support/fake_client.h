// The fake client of the restart tests (tests/programs/fake_client.cc) installed as a client
// executable, and the record it leaves of how it was started. On Windows the program is the
// build's fake_client.exe, and a started client is not reaped (it is no child of the test).
#pragma once

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace sarnol::testing {

struct FakeClientRecord {
  int pid = 0;
  int sid = 0;  // -1 on Windows, which has no sessions of this kind
  std::string cwd;
  std::string extra_fds;  // descriptors open beyond the standard three, blank-separated
  std::vector<std::string> arguments;
};

class FakeClient {
 public:
  // Copies the fake client to `path`; its record goes beside it.
  explicit FakeClient(const std::filesystem::path& path)
      : record_(path.parent_path() / "record"),
        record_env_("FAKE_CLIENT_RECORD", record_.string()) {
#ifdef _WIN32
    const std::string program = std::string(CU_BINARY_DIR) + "/fake_client.exe";
#else
    const std::string program = std::string(CU_BINARY_DIR) + "/tests/fake_client";
#endif
    std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
  }

  // Waits up to 10 seconds for the record, reaps the client and gives what it recorded; false
  // when no client started.
  bool Wait(FakeClientRecord& record) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The record is whole once it has its name, but on Windows it may not open at once (the
    // rename's handle still closing): read until its four lines are there.
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < 4) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(record_, std::ios::binary);  // closed before the removal (Windows)
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(record_);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    record.pid = std::stoi(line);
    std::getline(lines, line);
    record.sid = line == "-" ? -1 : std::stoi(line);
    std::getline(lines, record.cwd);
    std::getline(lines, record.extra_fds);
    record.arguments.clear();
    for (std::string argument; std::getline(lines, argument, '\0');) {
      record.arguments.push_back(argument);
    }
#ifndef _WIN32
    ::waitpid(record.pid, nullptr, 0);
#endif
    return true;
  }

  bool Started() const {
    return std::filesystem::exists(record_);
  }

 private:
  std::filesystem::path record_;
  ScopedEnv record_env_;
};

}  // namespace sarnol::testing
