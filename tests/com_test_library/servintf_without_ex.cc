// A library module for the tests of the CORBA transport: the classes of servintf.dll with the same
// class identifiers, whose transaction engine lacks the byte interface ITransactEngineEx. The
// services keep what they are told and reach no server (their calls fail with E_NOTIMPL).
#include <atomic>
#include <string>

#include "client/kernel/transports/corba/servintf.h"

namespace {

using namespace sarnol;

template <class I>
class Counted : public I {
 public:
  virtual ~Counted() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (!Answers(iid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<I*>(this);
    return S_OK;
  }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual bool Answers(const GUID& iid) const { return iid == IUnknown::kIID || iid == I::kIID; }

 private:
  std::atomic<std::uint32_t> refs_{0};
};

class ORBProvider final : public Counted<IORBProvider> {
 public:
  HRESULT GetVersion(std::int32_t* version) override { return (*version = 1), S_OK; }
  HRESULT Initialize(std::int32_t version) override { return version == 1 ? S_OK : E_INVALIDARG; }
  HRESULT GetCallTimeout(std::int32_t* ms) override { return (*ms = 0), S_OK; }
  HRESULT SetCallTimeout(std::int32_t) override { return S_OK; }
  HRESULT GetMaxReplySize(std::uint64_t* bytes) override { return (*bytes = 0), S_OK; }
  HRESULT SetMaxReplySize(std::uint64_t) override { return S_OK; }
};

template <class I>
class Service : public Counted<I> {
 public:
  HRESULT GetLocation(char** location) override {
    *location = static_cast<char*>(CoTaskMemAlloc(location_.size() + 1));
    std::copy(location_.c_str(), location_.c_str() + location_.size() + 1, *location);
    return S_OK;
  }
  HRESULT SetLocation(const char* location) override {
    location_ = location;
    return S_OK;
  }
  HRESULT GetSessionID(std::int32_t* id) override { return (*id = session_), S_OK; }
  HRESULT SetSessionID(std::int32_t id) override { return (session_ = id), S_OK; }
  HRESULT GetAutoConnect(std::int16_t* on) override { return (*on = 0), S_OK; }
  HRESULT SetAutoConnect(std::int16_t) override { return S_OK; }
  HRESULT GetKeepConnection(std::int16_t* on) override { return (*on = 0), S_OK; }
  HRESULT SetKeepConnection(std::int16_t) override { return S_OK; }

 protected:
  bool Answers(const GUID& iid) const override {
    return Counted<I>::Answers(iid) || iid == IService::kIID;
  }

 private:
  std::string location_;
  std::int32_t session_ = 0;
};

class SessionProvider final : public Service<ISessionProvider> {
 public:
  HRESULT Touch(std::int16_t*) override { return E_NOTIMPL; }
  HRESULT GetConfirmedSessionID(std::int32_t*) override { return E_NOTIMPL; }
};

class DataSetProvider final : public Service<IDataSetProvider> {
 public:
  HRESULT GetCallCount(std::int32_t*) override { return E_NOTIMPL; }
  HRESULT GetMetadata(const char*, ComValue*) override { return E_NOTIMPL; }
  HRESULT GetLastProviderName(char**) override { return E_NOTIMPL; }
};

class TransactEngine final : public Service<ITransactEngine> {
 public:
  HRESULT GetCallCount(std::int32_t*) override { return E_NOTIMPL; }
  HRESULT StartJob(const char*, std::int32_t*) override { return E_NOTIMPL; }
  HRESULT GetLastJobID(std::int32_t*) override { return E_NOTIMPL; }
  HRESULT GetJobStatus(std::int32_t, ComValue*) override { return E_NOTIMPL; }
  HRESULT CancelJob(std::int32_t, std::int16_t*) override { return E_NOTIMPL; }
};

template <class C>
class Factory final : public Counted<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) override {
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    C* object = new C();
    object->AddRef();
    const HRESULT status = object->QueryInterface(iid, out);
    object->Release();
    return status;
  }
  HRESULT LockServer(bool) override { return S_OK; }
};

template <class C>
HRESULT FactoryOf(const GUID& iid, void** out) {
  auto* factory = new Factory<C>();
  factory->AddRef();
  const HRESULT status = factory->QueryInterface(iid, out);
  factory->Release();
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID* clsid,
                                                                            const GUID* iid,
                                                                            void** out) {
  if (!clsid || !iid || !out) return E_POINTER;
  *out = nullptr;
  if (*clsid == CLSID_ORBProvider) return FactoryOf<ORBProvider>(*iid, out);
  if (*clsid == CLSID_SessionProvider) return FactoryOf<SessionProvider>(*iid, out);
  if (*clsid == CLSID_DataSetProvider) return FactoryOf<DataSetProvider>(*iid, out);
  if (*clsid == CLSID_TransactEngine) return FactoryOf<TransactEngine>(*iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassList(char** list) {
  return NewComClassList(kServIntfLibraryName,
                         {{"ORBProvider", CLSID_ORBProvider},
                          {"SessionProvider", CLSID_SessionProvider},
                          {"DataSetProvider", CLSID_DataSetProvider},
                          {"TransactEngine", CLSID_TransactEngine}},
                         list);
}
