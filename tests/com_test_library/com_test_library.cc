// A library module for the tests of the class registry. One source, built in variants:
//   1: library "SarnolTest" with Greeter ("Hello"), Orphan (listed, no factory) and Failing
//      (its factory fails);
//   2: library "SarnolTest" with Greeter ("Привет"): the same class as variant 1;
//   3: a shared object that exports no class list;
//   4: a class list that cannot be read.
#include <atomic>
#include <cstring>
#include <string>

#include "tests/com_test_library/test_interfaces.h"

namespace {

using namespace sarnol;
using sarnol::testing::ITestGreeter;

// Counts Greeter objects only; factories do not change it, so tests can compare it with the
// greeters they hold.
std::atomic<int> g_live_objects{0};

#if TEST_LIBRARY_VARIANT == 2
constexpr char kGreeting[] = "Привет";
#else
constexpr char kGreeting[] = "Hello";
#endif

class Greeter : public ComObject<ITestGreeter> {
 public:
  Greeter() { ++g_live_objects; }
  ~Greeter() override { --g_live_objects; }

  // For "мир" the default greeting gives "Hello, мир!". The buffer is one byte longer than the
  // text, and the copy takes the terminator along, so the caller gets a plain C string.
  HRESULT Greet(const char* name, char** greeting) override {
    if (!name || !greeting) return E_POINTER;
    const std::string text = std::string(kGreeting) + ", " + name + "!";
    *greeting = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
    if (!*greeting) return E_OUTOFMEMORY;
    std::memcpy(*greeting, text.c_str(), text.size() + 1);
    return S_OK;
  }
  int LiveObjects() override { return g_live_objects; }
};

class Factory : public ComObject<IClassFactory> {
 public:
  explicit Factory(bool fails) : fails_(fails) {}
  // The result is cleared before the checks that can fail, so a failed call leaves null. The local
  // pointer keeps the new object alive during QueryInterface, which takes its own reference for
  // the caller; when the interface is refused, the object dies on return.
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (fails_) return E_OUTOFMEMORY;
    const ComPtr<Greeter> greeter = MakeComObject<Greeter>();
    return greeter->QueryInterface(iid, out);
  }
  HRESULT LockServer(bool) override { return S_OK; }

 private:
  bool fails_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID* clsid,
                                                                            const GUID* iid,
                                                                            void** out) {
  if (!clsid || !iid || !out) return E_POINTER;
  *out = nullptr;
  const bool greeter = *clsid == sarnol::testing::kGreeterClass;
  // Only variant 1 knows the failing class. One Factory type serves both classes, and this flag
  // decides whether its CreateInstance fails. Orphan matches neither test, so it gets
  // CLASS_E_CLASSNOTAVAILABLE although variant 1 lists it.
  const bool failing = TEST_LIBRARY_VARIANT == 1 && *clsid == sarnol::testing::kFailingClass;
  if (!greeter && !failing) return CLASS_E_CLASSNOTAVAILABLE;
  const ComPtr<Factory> factory = MakeComObject<Factory>(failing);
  return factory->QueryInterface(*iid, out);
}

#if TEST_LIBRARY_VARIANT != 3
// Variant 3 still exports DllGetClassObject; leaving out just this function makes it a loadable
// module without a class list.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassList(char** list) {
#if TEST_LIBRARY_VARIANT == 1
  return NewComClassList("SarnolTest",
                         {{"Greeter", sarnol::testing::kGreeterClass},
                          {"Orphan", sarnol::testing::kOrphanClass},
                          {"Failing", sarnol::testing::kFailingClass}},
                         list);
#elif TEST_LIBRARY_VARIANT == 2
  return NewComClassList("SarnolTest", {{"Greeter", sarnol::testing::kGreeterClass}}, list);
#else
  return NewComClassList("Broken", {{"No Blanks", sarnol::testing::kGreeterClass}}, list);
#endif
}
#endif
