// appserver: the reference application server. Publishes the client release named by a settings
// file on HTTP (127.0.0.1 by default), and over CORBA on a second port when one is given, until
// SIGTERM or SIGINT, then exits with status 0. SIGHUP reopens the log and reads the settings file
// again, switching new updates to its release.
//
//   appserver --settings FILE [--host HOST] [--port N] [--corba-port N] [--port-file FILE]
//             [--log FILE]
//   appserver --hash-password            reads a password from standard input, prints its stored
//   form appserver --make-demo-release FOLDER writes a demo release and its settings file into
//   FOLDER
//   appserver --list-release SETTINGS [--public-key KEYS]
//                                        prints the release files each resource selects and
//                                        whether the release matches its manifest (its signature
//                                        checked against the keys given, separated by ";")
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"
#include "server/demo/demo_release.h"
#include "server/http/app_server.h"
#include "server/release/release_listing.h"

namespace {

using sarnol::AppServer;
using sarnol::ServerSettings;

constexpr char kUsage[] =
    "usage: appserver --settings FILE [--host HOST] [--port N] [--corba-port N]\n"
    "                 [--port-file FILE] [--log FILE]\n"
    "       appserver --hash-password < password\n"
    "       appserver --make-demo-release FOLDER\n"
    "       appserver --list-release SETTINGS [--public-key KEYS]\n"
    "       appserver --help | --version\n";

int UsageError(const std::string& message) {
  std::cerr << "appserver: " << message << "\n" << kUsage;
  return 2;
}

// Writes the port through a temporary file and a rename, so a reader never sees half of it.
void WritePortFile(const std::string& file_name, int port) {
  const std::string temporary = file_name + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (!file || std::fprintf(file, "%d\n", port) < 0 || std::fclose(file) != 0) {
    throw sarnol::Exception("Cannot write the port file " + temporary);
  }
  std::filesystem::rename(temporary, file_name);
}

int Serve(const std::string& settings_file, const std::string& host, const std::string& port,
          const std::string& corba_port, const std::string& port_file,
          const std::string& log_file) {
  ServerSettings settings = ServerSettings::Load(settings_file);
  if (!host.empty()) settings.host = host;
  if (!port.empty()) {
    int value = 0;
    if (!sarnol::TryStrToInt(port, value) || value < 0 || value > 65535) {
      return UsageError("--port takes a number from 0 to 65535");
    }
    settings.port = value;
  }
  if (!corba_port.empty()) {
    int value = 0;
    if (!sarnol::TryStrToInt(corba_port, value) || value < 0 || value > 65535) {
      return UsageError("--corba-port takes a number from 0 to 65535");
    }
    settings.corba_port = value;
  }
  if (!log_file.empty()) settings.log_file = log_file;

  // Signals are taken by one thread with sigwait; every other thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  AppServer server(std::move(settings));
  const int bound = server.Bind();
  if (!port_file.empty()) WritePortFile(port_file, bound);
  std::cout << "appserver listening on " << server.Url() << std::endl;
  if (server.CorbaPort() != 0) {
    std::cout << "appserver serving CORBA on " << server.CorbaLocation("") << std::endl;
  }
  if (server.CorbaSslPort() != 0) {
    std::cout << "appserver serving CORBA over SSL on " << server.CorbaSslLocation("") << std::endl;
  }

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    const timespec slice{0, 200 * 1000 * 1000};
    while (!done) {
      const int signal = sigtimedwait(&signals, nullptr, &slice);
      if (signal == SIGHUP) {
        server.Reload(settings_file);
      } else if (signal > 0) {
        server.Stop();
        return;
      }
    }
  });
  const bool ok = server.Run();
  done = true;
  waiter.join();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string settings_file, host, port, corba_port, port_file, log_file, demo_folder;
  std::string listed_settings, public_keys;
  bool have_public_keys = false;
  bool hash_password = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](std::string& target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--settings")
      ok = value(settings_file);
    else if (arg == "--host")
      ok = value(host);
    else if (arg == "--port")
      ok = value(port);
    else if (arg == "--corba-port")
      ok = value(corba_port);
    else if (arg == "--port-file")
      ok = value(port_file);
    else if (arg == "--log")
      ok = value(log_file);
    else if (arg == "--make-demo-release")
      ok = value(demo_folder);
    else if (arg == "--list-release")
      ok = value(listed_settings);
    else if (arg == "--public-key")
      ok = have_public_keys = value(public_keys);
    else if (arg == "--hash-password")
      hash_password = true;
    else if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "appserver " CU_VERSION "\n";
      return 0;
    } else {
      return UsageError("unknown argument " + arg);
    }
    if (!ok) return UsageError(arg + " needs a value");
  }
  if (have_public_keys && listed_settings.empty()) {
    return UsageError("--public-key goes with --list-release");
  }

  try {
    if (hash_password) {
      std::string password;
      std::getline(std::cin, password);
      std::cout << sarnol::UserStore::MakeStoredDigest(password) << "\n";
      return 0;
    }
    if (!demo_folder.empty()) {
      std::cout << sarnol::MakeDemoRelease(demo_folder).settings_file << "\n";
      return 0;
    }
    if (!listed_settings.empty()) {
      std::vector<std::string> keys;
      if (have_public_keys) {
        try {
          keys = sarnol::PublicKeysOf(public_keys);
        } catch (const sarnol::Exception& e) {
          return UsageError("--public-key: " + e.Message());
        }
      }
      std::cout << sarnol::ListRelease(ServerSettings::Load(listed_settings).release, keys);
      return 0;
    }
    if (settings_file.empty()) return UsageError("--settings is required");
    return Serve(settings_file, host, port, corba_port, port_file, log_file);
  } catch (const sarnol::Exception& e) {
    std::cerr << "appserver: " << e.ClassName() << ": " << e.Message() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "appserver: " << e.what() << "\n";
  }
  return 1;
}
