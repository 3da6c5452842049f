#include "client/updater/6_update/update_cancel.h"

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/user_interface.h"

namespace sarnol {

CancellableUpdate::CancellableUpdate() : ui_(CurrentUserInterface()) {
  ui_.BeginCancellableWork();
}

CancellableUpdate::~CancellableUpdate() {
  ui_.EndCancellableWork();
}

void RaiseIfUpdateCancelled() {
  if (CurrentUserInterface().CancelRequested()) RaiseLogged("Обновление прервано пользователем");
}

}  // namespace sarnol
