// Runs the client library's foundation on the embedded defaults, in the user folders of the
// environment: the boot log, the connection file, the parameter store in the registry store, the
// compression container and the server error document. Prints what it did.
#include <cstdio>
#include <exception>
#include <string>

#include "client/kernel/boot_log.h"
#include "client/kernel/compression.h"
#include "client/kernel/connection_file.h"
#include "client/kernel/en_error.h"
#include "client/kernel/params.h"
#include "client/kernel/process_names.h"
#include "client/platform/file_system.h"
#include "client/platform/user_folders.h"

namespace {

using namespace sarnol;

// The updater's kind of update and source folder, as a minimal parameter set.
class DemoParams : public TParams {
 public:
  DemoParams() { SetCurrentSection("Demo"); }
  int UpdateKind() const { return GetParam("UpdateKind").ToInt32(); }
  void SetUpdateKind(int kind) { SetParam("UpdateKind", kind); }
  std::string SharePath() const { return GetParam("SharePath").ToString(); }

 protected:
  void SetDefaults() override {
    SetParam("UpdateKind", 1);
    SetParam("SharePath", "\\\\fileserver\\share\\ClientUpdater");
  }
};

int Run(const std::string& client_folder) {
  PrepareBootLogFolder();
  WriteBootLog("Updater is starting..");
  std::printf("boot log:        %s%s\n", fs::NativePath(BootLogFolder).c_str(),
              BootLogFileName().c_str());

  // A connection file of the HTTP kind beside the (absent) client.
  fs::ForceDirectories(client_folder);
  IniFileName = client_folder + "\\Qel2Clnt.ini";
  const std::string ini =
      "[SERVER]\r\nServerMode=http\r\nClientCompression=TRUE\r\n"
      "[HTTP]\r\nURL=http://127.0.0.1:8080/qel\r\n[CORBA]\r\nServer=appsrv:2809\r\n";
  std::remove(fs::NativePath(IniFileName).c_str());
  fs::AppendToFile(IniFileName, ini);
  std::printf("connection file: %s\n", fs::NativePath(IniFileName).c_str());
  std::printf("  ServerMode=%s URL=%s Server(CORBA, not merged)=\"%s\"\n",
              GetClientIniParam("ServerMode").c_str(), GetClientIniParam("URL").c_str(),
              GetClientIniParam("Server").c_str());

  // Parameters over the registry store: load, change, load again.
  DemoParams params;
  params.Load();
  std::printf("parameters:      UpdateKind=%d SharePath=%s\n", params.UpdateKind(),
              params.SharePath().c_str());
  params.SetUpdateKind(params.UpdateKind() == 4 ? 1 : 4);
  DemoParams reloaded;
  reloaded.Load();
  std::printf("  after a change and a reload: UpdateKind=%d (hive %s/sarnol/user.reg)\n",
              reloaded.UpdateKind(), fs::NativePath(platform::ConfigFolder()).c_str());

  // A long task text through the compression container.
  std::string task = "<TASK zip_result=\"1\">";
  for (int i = 0; i < 400; ++i) task += "<ITEM name=\"file" + std::to_string(i) + ".dll\"/>";
  task += "</TASK>";
  std::string packed = task;
  CompressData(packed);
  const std::string unpacked = BytesToText(packed.data(), packed.size());
  std::printf("container:       %zu bytes packed to %zu, unpacked %s\n", task.size(), packed.size(),
              unpacked == task ? "unchanged" : "DIFFERENT");

  // The server error document, written and read back.
  const ENError written = ENError::CreateWithDescription("Файл не найден", "servintf.dll", 7);
  const ENError read = ENError::CreateFromServerResult(written.Message());
  std::printf("error document:  %s\n  read back: Msg=\"%s\" AlterMsg=\"%s\" Code=%d\n",
              written.Message().c_str(), read.Msg().c_str(), read.AlterMsg().c_str(), read.Code());
  read.WriteToBootLog();
  WriteBootLog("Updater finished");
  return unpacked == task ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc > 1 ? argv[1] : fs::WindowsPath("/tmp/clientupdater-demo/client"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo failed: %s\n", e.what());
    return 1;
  }
}
