// A library module for the tests of the CORBA transport: the classes of servintf.dll with the same
// class identifiers, whose transaction engine lacks the byte interface ITransactEngineEx. The
// services keep what they are told and reach no server (their calls fail with E_NOTIMPL).
//
// Built with SERVINTF_PLAIN_CALLS, the transaction engine has ITransactEngineEx but not
// TransactEngineCalls, so that calls are bounded through the ORB provider alone: each
// ProcessRequest takes a while and answers "timeout=<ms> limit=<bytes> most=<n>", the ORB
// provider's limits as the call found them and the most calls it has seen in progress at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client/kernel/transports/corba/servintf.h"

namespace {

using namespace sarnol;

// The ORB provider's limits, the library's.
std::atomic<std::int32_t> g_call_timeout{0};
std::atomic<std::uint64_t> g_max_reply{0};

class ORBProvider final : public ComObject<IORBProvider> {
 public:
  HRESULT GetVersion(std::int32_t* version) override { return (*version = 1), S_OK; }
  HRESULT Initialize(std::int32_t version) override { return version == 1 ? S_OK : E_INVALIDARG; }
  HRESULT GetCallTimeout(std::int32_t* ms) override { return (*ms = g_call_timeout), S_OK; }
  HRESULT SetCallTimeout(std::int32_t ms) override { return (g_call_timeout = ms), S_OK; }
  HRESULT GetMaxReplySize(std::uint64_t* bytes) override { return (*bytes = g_max_reply), S_OK; }
  HRESULT SetMaxReplySize(std::uint64_t bytes) override { return (g_max_reply = bytes), S_OK; }
};

template <class I>
class Service : public ComObject<I> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out && iid == IService::kIID) return ComObject<I>::QueryInterface(I::kIID, out);
    return ComObject<I>::QueryInterface(iid, out);
  }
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

#ifndef SERVINTF_PLAIN_CALLS
class TransactEngine final : public Service<ITransactEngine> {
#else
class TransactEngine final : public Service<ITransactEngine>, public ITransactEngineEx {
#endif
 public:
  HRESULT GetCallCount(std::int32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT StartJob(const char*, std::int32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT GetLastJobID(std::int32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT GetJobStatus(std::int32_t, ComValue*) override {
    return E_NOTIMPL;
  }
  HRESULT CancelJob(std::int32_t, std::int16_t*) override {
    return E_NOTIMPL;
  }
#ifdef SERVINTF_PLAIN_CALLS
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (out && iid == ITransactEngineEx::kIID) {
      AddRef();
      *out = static_cast<ITransactEngineEx*>(this);
      return S_OK;
    }
    return Service::QueryInterface(iid, out);
  }
  std::uint32_t AddRef() override {
    return Service::AddRef();
  }
  std::uint32_t Release() override {
    return Service::Release();
  }

  HRESULT ProcessRequest(std::uint32_t, const std::uint8_t*, std::uint32_t* reply_size,
                         std::uint8_t** reply) override {
    const std::string limits =
        "timeout=" + std::to_string(g_call_timeout) + " limit=" + std::to_string(g_max_reply);
    const int now = ++busy_;
    int most = most_;
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = limits + " most=" + std::to_string(most_);
    --busy_;
    *reply = static_cast<std::uint8_t*>(CoTaskMemAlloc(text.size()));
    std::copy(text.begin(), text.end(), *reply);
    *reply_size = static_cast<std::uint32_t>(text.size());
    return S_OK;
  }
  HRESULT FetchJob(std::int32_t, std::uint32_t*, std::uint8_t**) override {
    return E_NOTIMPL;
  }

 private:
  std::atomic<int> busy_{0};
  std::atomic<int> most_{0};
#endif
};

}  // namespace

SERVINTF_EXPORTS(ORBProvider, SessionProvider, DataSetProvider, TransactEngine)
