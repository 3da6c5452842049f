/*
 * Builds a small client release on disk together with the configuration a server needs to offer
 * it, and returns the paths to the caller. MakeDemoRelease walks a fixed table of files, takes the
 * content of each from a literal or from DemoBytes, and writes it below root/release through
 * WriteBytes. The resource description, the update-server text and the settings go into root
 * itself. No state outlives a call, and the release's files get the same bytes on each run.
 */
#include "server/demo/demo_release.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "client/platform/runtime/exceptions.h"
#include "server/sessions/user_store.h"

namespace sarnol {
namespace {

namespace stdfs = std::filesystem;

// Logins of the demo's users are cheap: tests and benchmarks log in often.
constexpr int kDemoIterations = 1000;

constexpr char kDescription[] =
    "<RESOURCELIST CAPTION=\"Список ресурсов\">"
    "<RESOURCE>"
    "<RESOURCE NAME=\"INI\" CAPTION=\"Конфигурация подключения\" REQUIRED=\"0\">"
    "<ITEM><ITEM PATH=\"*.INI\"/></ITEM></RESOURCE>"
    "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление клиентской части\" REQUIRED=\"1\">"
    "<ITEM><ITEM PATH=\"UPDATER.EXE\"/></ITEM></RESOURCE>"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиентское приложение\" REQUIRED=\"1\">"
    "<ITEM><ITEM PATH=\"MAINCONTROLLER.EXE\"/><ITEM PATH=\"*.OCX\"/><ITEM PATH=\"KILLCACHE.BAT\"/>"
    "<ITEM PATH=\"*.BPL\"/><ITEM PATH=\"SERVINTF.DLL\"/><ITEM PATH=\"Data\\*.dat\"/>"
    "<ITEM PATH=\"Отчёты\\*.fr3\"/></ITEM></RESOURCE>"
    "<RESOURCE NAME=\"EXTRA\" CAPTION=\"Дополнительные отчёты\" REQUIRED=\"0\">"
    "<ITEM><ITEM PATH=\"Дополнения\\*.*\"/></ITEM></RESOURCE>"
    "</RESOURCE>"
    "</RESOURCELIST>";

constexpr char kUpdateServerIni[] =
    "[COMMON]\r\nDescription=Демонстрационный выпуск\r\n[SERVER]\r\nServerMode=HTTP\r\n";

// Bytes that differ from file to file and from run to run of nothing: a fixed generator.
std::string DemoBytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps modulo 2^32 by definition, so one seed gives the same bytes on every
  // platform.
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    // The top eight bits are used because the low bits of a generator of this kind repeat after
    // short periods.
    c = static_cast<char>(state >> 24);
  }
  return out;
}

void WriteBytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers its output, so a full disk may show only here: flushing before the test
  // brings late write errors, and a failed open as well, into the exception.
  if (!out.flush()) throw Exception("Cannot write file " + path.string());
}

}  // namespace

DemoRelease MakeDemoRelease(const std::string& root) {
  DemoRelease demo;
  demo.root = root;
  demo.folder = (stdfs::path(root) / "release").string();
  demo.settings_file = (stdfs::path(root) / "appserver.ini").string();

  struct File {
    const char* name;  // backslashes, as the protocol writes names
    std::size_t size;
    const char* text;  // the content when not generated
  };
  // A text that is not null wins over size, so the text entries leave size at 0. An empty literal
  // still counts as text: empty.dat becomes a file of 0 bytes.
  const File files[] = {
      {"MainController.exe", 70000, nullptr},
      {"servintf.dll", 30000, nullptr},
      {"Controls.ocx", 12000, nullptr},
      {"KillCache.bat", 0, "@echo off\r\ndel /q cache\\*.*\r\n"},
      {"UPDATER.EXE", 20000, nullptr},
      {"Reports.ini", 0, "[REPORTS]\r\nFolder=Отчёты\r\n"},
      {"Data\\catalog.dat", 250000, nullptr},
      {"Data\\empty.dat", 0, ""},
      {"Отчёты\\Сводный отчёт.fr3", 5000, nullptr},
      {"Отчёты\\Баланс.fr3", 7000, nullptr},
      {"Дополнения\\Прогноз.fr3", 9000, nullptr},
  };
  std::uint32_t seed = 1;
  for (const File& file : files) {
    std::string relative = file.name;
    demo.files.push_back(relative);
    // demo.files already holds the name with backslashes; only this local copy gets the slashes
    // that separate folders in a POSIX path.
    for (char& c : relative)
      if (c == '\\') c = '/';
    WriteBytes(stdfs::path(demo.folder) / relative,
               file.text ? std::string(file.text) : DemoBytes(file.size, seed));
    // Text entries use up a seed as well: UPDATER.EXE, the fifth entry, is generated from seed 5.
    // A new entry in the middle therefore changes the bytes of the generated files after it.
    ++seed;
  }

  WriteBytes(stdfs::path(root) / "resources.xml", kDescription);
  WriteBytes(stdfs::path(root) / "update_server.ini", kUpdateServerIni);
  // The names release, resources.xml and update_server.ini must stay equal to those written above,
  // since the settings refer to them relative to root.
  const std::string settings =
      "; The demo release of the reference application server.\n"
      "[RELEASE]\n"
      "Folder=release\n"
      "ResourceDescriptionFile=resources.xml\n"
      "UpdateKind=2\n"
      "ShareFolder=\\\\fileserver\\ClientUpdater\n"
      "PathList=\\\\fileserver\\ClientUpdater;\\\\backup\\ClientUpdater\n"
      "UpdateServerIniFile=update_server.ini\n"
      "[SERVER]\n"
      "Host=127.0.0.1\n"
      "Port=0\n"
      "SessionTimeout=3600\n"
      "[JOBS]\n"
      "MaxJobs=16\n"
      "MaxJobsPerSession=4\n"
      "MaxTransfersPerSession=16\n"
      "DemoStepMilliseconds=500\n"
      "[USERS]\n"
      "nobody=" +
      UserStore::MakeStoredDigest("", kDemoIterations) + "\n" + kDemoUser + "=" +
      UserStore::MakeStoredDigest(kDemoPassword, kDemoIterations) + "\n";
  WriteBytes(demo.settings_file, settings);
  return demo;
}

}  // namespace sarnol
