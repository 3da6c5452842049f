// ClientUpdater: keeps the files of the client in its own folder in step with the release the
// application server publishes. The body runs the start-up and ends the process with its status.
#include <cstdio>
#include <string_view>

#include "client/platform/os/kill_switch.h"
#include "client/program/front_end_start.h"
#include "client/updater/1_parameters/switch_list.h"

namespace {

constexpr char kHelpText[] =
    "ClientUpdater " CU_VERSION
    " — обновление клиентской части.\n"
    "Запускается из папки клиента и приводит её файлы в соответствие с версией, которую\n"
    "публикует сервер приложения.\n"
    "\n"
    "Использование: ClientUpdater [ключи]\n"
    "\n"
    "  /UPDATEMODE               автоматическое обновление без вопросов; затем клиент\n"
    "                            запускается снова\n"
    "  /INI:<файл>               файл параметров соединения вместо Qel2Clnt.ini в папке\n"
    "                            программы\n"
    "  /PREFIX:<имя>             префикс журнала загрузки, имени экземпляра и раздела\n"
    "                            настроек\n"
    "  /REGNAME:<имя>            имя раздела настроек (после префикса)\n"
    "  /UPDATESHAREPATH:<папка>  папка, из которой обновлять (обновление из списка папок)\n"
    "  /ROOTPROCESS:<номер>      номер процесса клиента, завершения которого нужно дождаться\n"
    "  /INSTANCE                 не проверять, запущен ли клиент\n"
    "  /CACHE:<значение>         не используется программой, передаётся клиенту\n"
    "\n"
    "Все ключи, кроме /UPDATEMODE, передаются клиенту при его перезапуске.\n"
    "\n"
    "  --help, /?                показать эту справку\n"
    "  --version                 показать версию программы\n";

}  // namespace

int main(int argc, char** argv) {
  // Every other argument is a switch of the client's, passed on to it: only these exact words, as
  // the only argument, are the program's own.
  if (argc == 2) {
    const std::string_view argument = argv[1];
    if (argument == "--version") {
      std::fputs("ClientUpdater " CU_VERSION "\n", stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argument == "--help" || argument == "/?") {
      std::fputs(kHelpText, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  sarnol::fs::InstallKillSwitchFromEnvironment();
  sarnol::InitSwitchList(argc, argv);
  return sarnol::StartWithFrontEnd();
}
