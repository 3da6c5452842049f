#include "client/updater/client_process.h"

#include "client/platform/exceptions.h"
#include "client/platform/process.h"
#include "client/platform/text_encoding.h"
#include "client/updater/prog_form.h"
#include "client/updater/switch_list.h"

namespace sarnol {
namespace {

constexpr int kWaitSliceMs = 1000;
constexpr char kWaitingText[] = "Ожидание завершения клиента";

}  // namespace

void WaitForRootProcess() {
  const int pid = StrToInt(SwitchValue("/ROOTPROCESS", "0"));
  if (pid == 0) return;
  platform::ProcessHandle process;
  if (!process.Open(pid)) return;
  TProgForm form;
  form.SetCaption("Обновление файлов программы");
  form.SetStatusText(kWaitingText);
  form.Show();
  platform::ProcessHandle::WaitResult result;
  do {
    result = process.Wait(kWaitSliceMs);
    form.SetStatus(kWaitingText);
  } while (result == platform::ProcessHandle::WaitResult::kTimeout && form.Position() < form.Max());
  if (result != platform::ProcessHandle::WaitResult::kEnded) {
    throw Exception("Не дождались завершения родительского процесса");
  }
}

void RestartClient() {
  throw Exception("Restarting the client is not built yet");
}

}  // namespace sarnol
