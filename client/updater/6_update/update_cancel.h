// The user's cancellation of an update: while a CancellableUpdate lives, the front end notes a
// request to cancel (Ctrl+C on the console), and the update's loops ask RaiseIfUpdateCancelled
// between their steps, so that the update rolls back as on any failure. User-interface thread only.
#pragma once

namespace sarnol {

class UserInterface;

// Opens the current front end's cancellable work for its lifetime.
class CancellableUpdate {
 public:
  CancellableUpdate();
  ~CancellableUpdate();
  CancellableUpdate(const CancellableUpdate&) = delete;
  CancellableUpdate& operator=(const CancellableUpdate&) = delete;

 private:
  UserInterface& ui_;
};

// Raises ENError "Обновление прервано пользователем", written to the boot log, once the user has
// asked to cancel the update under way; returns otherwise.
void RaiseIfUpdateCancelled();

}  // namespace sarnol
