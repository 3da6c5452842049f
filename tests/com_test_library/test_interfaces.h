// The interface of the test library modules' objects, shared by the modules and the tests.
#pragma once

#include "client/platform/runtime/com.h"

namespace sarnol::testing {

// {5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390}
inline constexpr GUID kGreeterClass = {
    0x5A3E1C0B, 0x7D52, 0x4F0E, {0x9B, 0x6A, 0x2C, 0x81, 0xD4, 0xE7, 0xF3, 0x90}};
// {5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F391}: listed, but the module has no factory for it.
inline constexpr GUID kOrphanClass = {
    0x5A3E1C0B, 0x7D52, 0x4F0E, {0x9B, 0x6A, 0x2C, 0x81, 0xD4, 0xE7, 0xF3, 0x91}};
// {5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F392}: its factory fails with E_OUTOFMEMORY.
inline constexpr GUID kFailingClass = {
    0x5A3E1C0B, 0x7D52, 0x4F0E, {0x9B, 0x6A, 0x2C, 0x81, 0xD4, 0xE7, 0xF3, 0x92}};

class ITestGreeter : public IUnknown {
 public:
  // {C1F2A3B4-0001-4000-8000-00000000A001}
  static constexpr GUID kIID = {
      0xC1F2A3B4, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x01}};

  // "<greeting>, <name>!" in a buffer of the task allocator, released by the caller.
  virtual HRESULT Greet(const char* name, char** greeting) = 0;
  // How many objects of the module are alive.
  virtual int LiveObjects() = 0;

 protected:
  ~ITestGreeter() = default;
};

}  // namespace sarnol::testing
