#include "client/kernel/session/error_handlers.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace sarnol {
namespace {

// One registration: a counted reference to a checker.
struct TErrorManagerHoldUnit {
  ComPtr<IErrorHandlerChecker> Manager;
};

struct TErrorHandlersHolder {
  std::vector<TErrorManagerHoldUnit> ErrorHandlers;
};

// Created at the first registration; destroyed by DestroyErrorHandlers.
std::unique_ptr<TErrorHandlersHolder>& Holder() {
  static auto* holder = new std::unique_ptr<TErrorHandlersHolder>;
  return *holder;
}

}  // namespace

void RegisterErrorHandlerManager(const ComPtr<IErrorHandlerChecker>& manager) {
  if (!Holder()) Holder() = std::make_unique<TErrorHandlersHolder>();
  Holder()->ErrorHandlers.push_back({manager});
}

void UnregisterErrorHandlerManager(const ComPtr<IErrorHandlerChecker>& manager) {
  if (!Holder()) return;
  std::vector<TErrorManagerHoldUnit>& handlers = Holder()->ErrorHandlers;
  const auto found =
      std::find_if(handlers.begin(), handlers.end(),
                   [&](const TErrorManagerHoldUnit& unit) { return unit.Manager == manager; });
  if (found != handlers.end()) handlers.erase(found);
}

bool IsErrorHandled(const ENError& error) {
  if (!Holder()) return false;
  // A copy, so that a checker may register or unregister while it is asked.
  const std::vector<TErrorManagerHoldUnit> handlers = Holder()->ErrorHandlers;
  for (const TErrorManagerHoldUnit& unit : handlers) {
    if (unit.Manager && unit.Manager->HandlesError(error.Code())) return true;
  }
  return false;
}

void DestroyErrorHandlers() {
  Holder().reset();
}

}  // namespace sarnol
