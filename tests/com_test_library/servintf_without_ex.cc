// A library module for the tests of the CORBA transport: the classes of servintf.dll with the same
// class identifiers, whose transaction engine lacks the byte interface ITransactEngineEx. The
// services keep what they are told and reach no server (their calls fail with E_NOTIMPL).
#include <string>

#include "client/kernel/transports/corba/servintf.h"

namespace {

using namespace sarnol;

// Setters accept a value and drop it, and getters answer with constants, so a limit that was set
// reads back as 0.
class ORBProvider final : public ComObject<IORBProvider> {
 public:
  HRESULT GetVersion(std::int32_t* version) override { return (*version = 1), S_OK; }
  // Accepts just the version that GetVersion reports, 1.
  HRESULT Initialize(std::int32_t version) override { return version == 1 ? S_OK : E_INVALIDARG; }
  HRESULT GetCallTimeout(std::int32_t* ms) override { return (*ms = 0), S_OK; }
  HRESULT SetCallTimeout(std::int32_t) override { return S_OK; }
  HRESULT GetMaxReplySize(std::uint64_t* bytes) override { return (*bytes = 0), S_OK; }
  HRESULT SetMaxReplySize(std::uint64_t) override { return S_OK; }
};

template <class I>
class Service : public ComObject<I> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out && iid == IService::kIID) return ComObject<I>::QueryInterface(I::kIID, out);
    return ComObject<I>::QueryInterface(iid, out);
  }
  // Hands out a fresh copy with its terminator, so later SetLocation calls do not alter it. Before
  // the first SetLocation it is an empty string of one byte.
  HRESULT GetLocation(char** location) override {
    *location = static_cast<char*>(CoTaskMemAlloc(location_.size() + 1));
    std::copy(location_.c_str(), location_.c_str() + location_.size() + 1, *location);
    return S_OK;
  }
  HRESULT SetLocation(const char* location) override {
    // Copies the text, so the caller may release its buffer afterwards. The pointer must not be
    // null.
    location_ = location;
    return S_OK;
  }
  // The comma expression stores the value first and then yields S_OK. The identifier is 0 until
  // SetSessionID is called.
  HRESULT GetSessionID(std::int32_t* id) override { return (*id = session_), S_OK; }
  HRESULT SetSessionID(std::int32_t id) override { return (session_ = id), S_OK; }
  // Reads 0 whatever SetAutoConnect was given; the keep-connection pair below behaves the same
  // way.
  HRESULT GetAutoConnect(std::int16_t* on) override { return (*on = 0), S_OK; }
  HRESULT SetAutoConnect(std::int16_t) override { return S_OK; }
  HRESULT GetKeepConnection(std::int16_t* on) override { return (*on = 0), S_OK; }
  HRESULT SetKeepConnection(std::int16_t) override { return S_OK; }

 private:
  std::string location_;
  std::int32_t session_ = 0;
};

// Calls that would need a server fail without writing their out parameters, so a caller must look
// at the result before reading them.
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

}  // namespace

SERVINTF_EXPORTS(ORBProvider, SessionProvider, DataSetProvider, TransactEngine)
