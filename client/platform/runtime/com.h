// The contract between the program and a component library module (a shared object loaded with
// dlopen): the class factory, the task allocator for buffers that cross the boundary, the text form
// of class identifiers, and the two functions that a module exports. Header-only, so that a module
// builds against it without linking the program's libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/platform/runtime/com_base.h"

namespace sarnol {

// Defined as macros of the same values by the system's header of Windows, when included before.
#ifndef CO_E_CLASSSTRING
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
#endif
#ifndef TYPE_E_INVDATAREAD
inline constexpr HRESULT TYPE_E_INVDATAREAD = static_cast<HRESULT>(0x80028018u);
#endif
#ifndef TYPE_E_CANTLOADLIBRARY
inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4Au);
#endif

// Makes new objects of one class.
class IClassFactory : public IUnknown {
 public:
  // {00000001-0000-0000-C000-000000000046}
  static constexpr GUID kIID = {
      0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

  // Stores a new object's interface `iid` in *out; outer must be null (no aggregation, else
  // CLASS_E_NOAGGREGATION).
  virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The task allocator: the one allocator of the process's C library, so that a buffer allocated on
// one side of a module boundary is released on the other.
inline void* CoTaskMemAlloc(std::size_t size) {
  return std::malloc(size == 0 ? 1 : size);
}
inline void CoTaskMemFree(void* p) {
  std::free(p);
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hexadecimal digits.
inline std::string GUIDToString(const GUID& guid) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// Reads the text form of GUIDToString (hexadecimal digits in either case); nothing for any other
// text.
inline std::optional<GUID> TryStringToGUID(std::string_view text) {
  static constexpr char kForm[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != sizeof kForm - 1) return std::nullopt;
  std::uint8_t bytes[16] = {};
  int digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (kForm[i] != 'X') {
      if (c != kForm[i]) return std::nullopt;
      continue;
    }
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    bytes[digits / 2] = static_cast<std::uint8_t>(bytes[digits / 2] << 4 | value);
    ++digits;
  }
  GUID guid = {};
  guid.Data1 = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
               std::uint32_t{bytes[2]} << 8 | bytes[3];
  guid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.Data4, bytes + 8, 8);
  return guid;
}

// The exports of a library module, by these names and with C linkage:
//   HRESULT DllGetClassObject(const GUID* clsid, const GUID* iid, void** out): the class factory
//     of a class (CLASS_E_CLASSNOTAVAILABLE for a class the module does not make);
//   HRESULT DllGetClassList(char** list): in place of a type library, a text allocated with the
//     task allocator and released by the caller: the library's name on the first line, then one
//     line per class with its name, a blank and its class identifier in text form. Names hold no
//     blank or control character; lines end in LF (a CR before it is allowed).
extern "C" {
typedef HRESULT DllGetClassObjectFunction(const GUID* clsid, const GUID* iid, void** out);
typedef HRESULT DllGetClassListFunction(char** list);
}
inline constexpr char kDllGetClassObjectName[] = "DllGetClassObject";
inline constexpr char kDllGetClassListName[] = "DllGetClassList";

// For modules: the class list of DllGetClassList in a buffer of the task allocator.
inline HRESULT NewComClassList(std::string_view library_name,
                               std::initializer_list<std::pair<std::string_view, GUID>> classes,
                               char** list) {
  if (!list) return E_POINTER;
  std::string text(library_name);
  text += '\n';
  for (const auto& [name, clsid] : classes) {
    text.append(name).append(" ").append(GUIDToString(clsid)).append("\n");
  }
  *list = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (!*list) return E_OUTOFMEMORY;
  std::memcpy(*list, text.c_str(), text.size() + 1);
  return S_OK;
}

// For modules: the class factory of class C (a counted object made by its default constructor).
template <class C>
class ComClassFactory final : public ComObject<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    C* made = new (std::nothrow) C();
    if (!made) return E_OUTOFMEMORY;
    const ComPtr<C> object(made);
    return object->QueryInterface(iid, out);
  }
  HRESULT LockServer(bool) override { return S_OK; }
};

// For DllGetClassObject: interface iid of a new factory of class C.
template <class C>
HRESULT GetComClassFactory(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto* made = new (std::nothrow) ComClassFactory<C>();
  if (!made) return E_OUTOFMEMORY;
  const ComPtr<ComClassFactory<C>> factory(made);
  return factory->QueryInterface(iid, out);
}

}  // namespace sarnol
