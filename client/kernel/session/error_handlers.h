// The process-wide registry of error handler checkers: parts of an application register checkers
// that claim server error codes, and the job execution asks it before it offers to ignore an
// ignorable server error. User-interface thread only.
#pragma once

#include <cstdint>

#include "client/kernel/base/en_error.h"
#include "client/platform/runtime/com_base.h"

namespace sarnol {

class IErrorHandlerChecker : public IUnknown {
 public:
  // {2F6D9A41-7C3B-4E58-A1D0-5B8E92C4F713}
  static constexpr GUID kIID = {
      0x2F6D9A41, 0x7C3B, 0x4E58, {0xA1, 0xD0, 0x5B, 0x8E, 0x92, 0xC4, 0xF7, 0x13}};

  // True when the checker takes care of errors with this code.
  virtual bool HandlesError(std::int32_t code) = 0;

 protected:
  ~IErrorHandlerChecker() = default;
};

// Appends the checker (which may already be registered) to the registry, creating it when needed.
void RegisterErrorHandlerManager(const ComPtr<IErrorHandlerChecker>& manager);
// Removes the first registration of this very object; nothing when there is none.
void UnregisterErrorHandlerManager(const ComPtr<IErrorHandlerChecker>& manager);
// Asks the checkers in order of registration whether one takes the error's code.
bool IsErrorHandled(const ENError& error);
// Releases the registry and every checker in it (program end).
void DestroyErrorHandlers();

}  // namespace sarnol
