#include "client/kernel/transports/corba/corba_intf.h"

#include <zlib.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "client/kernel/base/format.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/strings.h"
#include "client/kernel/codecs/compression.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/login.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/os/com_library.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/secret_text.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol {
namespace {

constexpr char kSection[] = "CORBA";
// COM's boolean convention: true has all bits set, so it is -1 and not 1.
constexpr std::int16_t kTrue = -1;
constexpr std::int16_t kFalse = 0;
// A job call on a transport whose services are not created.
constexpr char kNotConnected[] = "Server connection not active";

// Raises the COM error of a failure status, with the object's text of it when it gives one and
// the ORB's own text as the log detail; marked when no byte of the reply arrived.
void Check(HRESULT status, IUnknown* object) {
  if (Succeeded(status)) return;
  std::string text;
  std::string detail;
  std::int16_t no_reply = 0;
  void* out = nullptr;
  if (object && Succeeded(object->QueryInterface(ServIntfErrorText::kIID, &out)) && out) {
    const auto errors = ComPtr<ServIntfErrorText>::Attach(static_cast<ServIntfErrorText*>(out));
    char* message = nullptr;
    if (Succeeded(errors->GetErrorText(&message)) && message) text = message;
    CoTaskMemFree(message);
    message = nullptr;
    if (Succeeded(errors->GetErrorDetail(&message)) && message) detail = message;
    CoTaskMemFree(message);
    if (Failed(errors->GetNoReply(&no_reply))) no_reply = 0;
  }
  if (text.empty()) text = platform::ComErrorText(status);
  OleSysError error(text, status);
  error.SetLogDetail(detail);
  if (no_reply != 0) throw NoReplyError<OleSysError>(std::move(error));
  throw error;
}

template <class I>
ComPtr<I> Require(const ComPtr<IUnknown>& object) {
  ComPtr<I> found = QueryComInterface<I>(object);
  if (!found) throw OleSysError(platform::ComErrorText(E_NOINTERFACE), E_NOINTERFACE);
  return found;
}

// A text handed out by the library, taken over and released with the task allocator.
std::string TakeText(char* text) {
  // A null text becomes an empty string, so callers cannot tell the two apart.
  std::string out = text ? text : "";
  CoTaskMemFree(text);
  return out;
}

// A secret handed out by the library (the key's password): taken over, wiped in the library's
// buffer and released with the task allocator.
SecretText TakeSecret(char* text) {
  SecretText secret{std::string(text ? text : "")};
  if (text) WipeBytes(text, secret.size());
  CoTaskMemFree(text);
  return secret;
}

// The tagged value as the session reads it; the library's value is cleared in every case.
Variant TakeValue(ComValue& value) {
  const ScopeExit clear([&value] { ComValueClear(value); });
  switch (value.kind) {
    case ComValue::kInt32:
      return Variant(static_cast<int>(value.int_value));
    case ComValue::kText:
      return Variant(std::string(value.text ? value.text : ""));
    case ComValue::kArray: {
      std::vector<Variant> items;
      items.reserve(value.count);
      for (std::uint32_t i = 0; i < value.count; ++i) items.push_back(TakeValue(value.items[i]));
      return Variant(std::move(items));
    }
    case ComValue::kEmpty:
      break;
  }
  return Variant();
}

// "corbaloc:iiop:1.2@<piece>/<object>" for every piece of the server list, joined by ";".
std::string LocationsFromServers(const std::vector<std::string>& servers, const char* object) {
  std::string out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i != 0) out += ';';
    out += "corbaloc:iiop:1.2@" + servers[i] + "/" + object;
  }
  return out;
}

// With keep_flag_set the keep-connection flag is written as false; without it the flag is not
// touched. Connect passes true for the data set provider and the engine and false for the session
// provider.
template <class I>
void InitService(const ComPtr<I>& service, const std::string& location, bool keep_flag_set) {
  Check(service->SetLocation(location.c_str()), service.Get());
  Check(service->SetAutoConnect(kTrue), service.Get());
  if (keep_flag_set) Check(service->SetKeepConnection(kFalse), service.Get());
}

// Registers the ORB provider's library unless it was registered at start-up: the copy beside the
// program, or else the one in the design folder.
void RegisterOrbLibrary() {
  if (FindComLibrary(CLSID_ORBProvider)) return;
  const std::string candidates[] = {
      AddTrailingBackslash(fs::ExecutableFolder()) + kServIntfLibraryFile,
      DesignFolder() + kServIntfLibraryFile};
  for (const std::string& file : candidates) {
    if (fs::FileExists(file)) {
      RegisterComLibrary(file);
      return;
    }
  }
  throw Exception(
      Format("Необходимая библиотека \"%s\" не найдена!", {Variant(kServIntfLibraryFile)}));
}

// Sets the ORB up for SSL with the user's key, password, authority and certificate as the
// certificate provider gives them.
void SetUpSsl(const ComPtr<IORBProvider>& orb, const std::string& provider_name,
              const std::string& user_name) {
  const auto provider = Require<ISSLCertificateProvider>(CreateComInstanceByName(provider_name));
  const char* user = user_name.c_str();
  char* text = nullptr;
  Check(provider->GetKeyFile(user, &text), provider.Get());
  const std::string B = TakeText(std::exchange(text, nullptr));
  Check(provider->GetKeyPassword(user, &text), provider.Get());
  const SecretText C = TakeSecret(std::exchange(text, nullptr));
  Check(provider->GetAuthorityFile(&text), provider.Get());
  const std::string D = TakeText(std::exchange(text, nullptr));
  Check(provider->GetCertificateFile(user, &text), provider.Get());
  const std::string A = TakeText(std::exchange(text, nullptr));
  const auto ssl = QueryComInterface<IORBSSLSettings>(orb);
  if (!ssl) throw OleSysError(platform::ComErrorText(E_NOINTERFACE), E_NOINTERFACE);
  Check(ssl->SetUseSSL(kTrue), orb.Get());
  Check(ssl->SetCertificateFile(A.c_str()), orb.Get());
  Check(ssl->SetKeyFile(B.c_str()), orb.Get());
  Check(ssl->SetKeyPassword(C.c_str()), orb.Get());
  Check(ssl->SetAuthorityFile(D.c_str()), orb.Get());
}

}  // namespace

// Takes the locations as they are given, without the check for empty ones that the other
// constructor makes.
TCorbaIntf::TCorbaIntf(std::string ASessionProviderLocation, std::string ADataSetProviderLocation,
                       std::string ATransactEngineLocation)
    : FSessionProviderLocation(std::move(ASessionProviderLocation)),
      FDataSetProviderLocation(std::move(ADataSetProviderLocation)),
      FTransactEngineLocation(std::move(ATransactEngineLocation)) {}

TCorbaIntf::TCorbaIntf(const IniFile* AIniFile) {
  const auto setting = [AIniFile](const char* key) {
    return AIniFile ? AIniFile->ReadString(kSection, key, "") : GetClientIniParam(key);
  };
  FSessionProviderLocation = setting("SessionProvider");
  FDataSetProviderLocation = setting("DataSetProvider");
  FTransactEngineLocation = setting("TransactEngine");
  const std::string server = setting("Server");
  const std::string use_ssl = setting("UseSSL");
  const std::string provider = setting("SSLProvider");
  if (!server.empty()) {
    // Every piece counts, empty ones too; nothing is trimmed.
    std::vector<std::string> servers;
    std::size_t start = 0;
    for (;;) {
      const std::size_t semicolon = server.find(';', start);
      servers.push_back(server.substr(start, semicolon - start));
      if (semicolon == std::string::npos) break;
      start = semicolon + 1;
    }
    if (FSessionProviderLocation.empty()) {
      FSessionProviderLocation = LocationsFromServers(servers, "SessionProvider");
    }
    if (FDataSetProviderLocation.empty()) {
      FDataSetProviderLocation = LocationsFromServers(servers, "DataSetProvider");
    }
    if (FTransactEngineLocation.empty()) {
      FTransactEngineLocation = LocationsFromServers(servers, "TransactEngine");
    }
  }
  if (FSessionProviderLocation.empty() || FDataSetProviderLocation.empty() ||
      FTransactEngineLocation.empty()) {
    throw Exception(Format("В ini-файле '%s' не найдены параметры соединения к серверу",
                           {Variant(AIniFile ? AIniFile->FileName() : IniFileName)}));
  }
  FUseSSL = SameText(use_ssl, "TRUE");
  FSSLCertificateProviderName = provider;
}

void TCorbaIntf::Connect(const std::string& AUserName, bool ACertificateLogin) {
  RegisterOrbLibrary();
  StartOrb();
  // A password login goes over SSL when the connection asks for it.
  if (!ACertificateLogin && FUseSSL) SetUpSsl(FOrb, FSSLCertificateProviderName, AUserName);
  CreateServices();
}

void TCorbaIntf::StartOrb() {
  FOrb = Require<IORBProvider>(CreateComInstance(CLSID_ORBProvider));
  Check(FOrb->Initialize(1), FOrb.Get());
  const std::lock_guard plain(plain_calls_mutex_);
  ApplyLimits(orb_limits_);
}

void TCorbaIntf::CreateServices() {
  FDataSetProvider = Require<IDataSetProvider>(CreateComInstance(CLSID_DataSetProvider));
  InitService(FDataSetProvider, FDataSetProviderLocation, true);
  FTransactEngine = Require<ITransactEngine>(CreateComInstance(CLSID_TransactEngine));
  InitService(FTransactEngine, FTransactEngineLocation, true);
  // A new session provider.
  FSessionProvider.Reset();
  FSessionProvider = Require<ISessionProvider>(CreateComInstance(CLSID_SessionProvider));
  InitService(FSessionProvider, FSessionProviderLocation, false);
}

void TCorbaIntf::Disconnect() {
  // The session number is set to 0 on all the services before the first one is released, and the
  // ORB goes last, after the services.
  if (FSessionProvider) Check(FSessionProvider->SetSessionID(0), FSessionProvider.Get());
  if (FTransactEngine) Check(FTransactEngine->SetSessionID(0), FTransactEngine.Get());
  if (FDataSetProvider) Check(FDataSetProvider->SetSessionID(0), FDataSetProvider.Get());
  FDataSetProvider.Reset();
  FTransactEngine.Reset();
  FSessionProvider.Reset();
  FOrb.Reset();
}

void TCorbaIntf::SetSessionID(std::int64_t ASessionID) {
  // The services take 32 bits, so the upper half of the number is dropped: 4294967301 becomes 5,
  // and 4294967295 becomes -1.
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(ASessionID));
  if (FSessionProvider) Check(FSessionProvider->SetSessionID(low), FSessionProvider.Get());
  if (FTransactEngine) Check(FTransactEngine->SetSessionID(low), FTransactEngine.Get());
  if (FDataSetProvider) Check(FDataSetProvider->SetSessionID(low), FDataSetProvider.Get());
}

void TCorbaIntf::PrepareClose() {
  // Does nothing while there is no engine, so it can be called before Connect or after Disconnect.
  if (FTransactEngine) Check(FTransactEngine->SetKeepConnection(kFalse), FTransactEngine.Get());
}

void TCorbaIntf::SetRequestLimits(const RequestLimits& limits) {
  // Not while a call of a library without limits per call has the ORB provider's set to its own.
  const std::lock_guard plain(plain_calls_mutex_);
  limits_.Set(limits);
  orb_limits_ = limits;
  if (FOrb) ApplyLimits(limits);
}

RequestLimits TCorbaIntf::Limits() {
  return limits_.Get();
}

namespace {

std::int32_t CallTimeoutMs(const RequestLimits& limits) {
  constexpr std::int64_t kMaxMilliseconds = INT32_MAX;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(std::int64_t{limits.idle_timeout_sec} * 1000, kMaxMilliseconds));
}

}  // namespace

void TCorbaIntf::ApplyLimits(const RequestLimits& limits) {
  Check(FOrb->SetCallTimeout(CallTimeoutMs(limits)), FOrb.Get());
  Check(FOrb->SetMaxReplySize(limits.max_reply_size), FOrb.Get());
}

ITransactEngine& TCorbaIntf::Engine() const {
  if (!FTransactEngine) throw Exception(kNotConnected);
  return *FTransactEngine;
}

ComPtr<ITransactEngineEx> TCorbaIntf::TransactEngineEx() {
  // Called for its null check alone, so that a missing connection is reported as such and not as a
  // missing interface.
  Engine();
  ComPtr<ITransactEngineEx> engine = QueryComInterface<ITransactEngineEx>(FTransactEngine);
  if (!engine) throw Exception("Ошибка получения интерфейса ITransactEngineEx");
  return engine;
}

namespace {

// The text of a reply buffer of the library: unpacked when it is a container, else UTF-8. The
// buffer is released with the task allocator in every case.
std::string TakeReply(std::uint8_t* bytes, std::uint32_t size, std::uint64_t max_size) {
  const ScopeExit free_buffer([bytes] { CoTaskMemFree(bytes); });
  // A reply larger than the limit has been refused by the library; a container is bounded here.
  std::vector<std::uint8_t> data;
  try {
    data = ReadResponseData(std::span<const std::uint8_t>(bytes, bytes ? size : 0),
                            max_size == 0 ? UINT64_MAX : max_size);
  } catch (const ZDecompressionError& e) {
    if (e.ErrorCode() == Z_MEM_ERROR && max_size != 0) throw ReplyTooLargeError(max_size);
    throw;
  }
  std::string text(reinterpret_cast<const char*>(data.data()), data.size());
  if (IsValidUtf8(text)) return text;
  return Utf16ToUtf8(Utf8ToUtf16(text));  // malformed sequences become U+FFFD
}

}  // namespace

template <class WithLimits, class Plain>
std::string TCorbaIntf::CallEngine(const RequestLimits& limits, WithLimits with_limits,
                                   Plain plain) {
  const ComPtr<ITransactEngineEx> engine = TransactEngineEx();
  const auto calls = QueryComInterface<TransactEngineCalls>(FTransactEngine);
  std::uint32_t size = 0;
  std::uint8_t* reply = nullptr;
  HRESULT status = S_OK;
  if (calls) {
    const ServIntfCallLimits call{CallTimeoutMs(limits), limits.max_reply_size};
    status = with_limits(*calls, call, size, reply);
  } else {
    // One call at a time, the ORB provider's limits those of the call while it runs.
    const std::lock_guard plain_call(plain_calls_mutex_);
    const RequestLimits shared = orb_limits_;
    const bool own = limits != shared && FOrb;
    if (own) ApplyLimits(limits);
    status = plain(*engine, size, reply);
    if (own) {
      // Setting limits that were set before cannot fail.
      FOrb->SetCallTimeout(CallTimeoutMs(shared));
      FOrb->SetMaxReplySize(shared.max_reply_size);
    }
  }
  if (Failed(status)) {
    CoTaskMemFree(reply);
    Check(status, FTransactEngine.Get());
  }
  return TakeReply(reply, size, limits.max_reply_size);
}

void TCorbaIntf::ProcessJob(const std::string& ATask, bool ACompress, std::string& Data) {
  ProcessJob(ATask, ACompress, Data, Limits());
}

void TCorbaIntf::ProcessJob(const std::string& ATask, bool ACompress, std::string& Data,
                            const RequestLimits& limits) {
  Data.clear();
  std::string request = ATask;  // UTF-8 already
  if (ACompress) CompressData(request);
  const auto count = static_cast<std::uint32_t>(request.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
  Data = CallEngine(
      limits,
      [&](TransactEngineCalls& engine, const ServIntfCallLimits& call, std::uint32_t& size,
          std::uint8_t*& reply) {
        return engine.ProcessRequest(&call, count, bytes, &size, &reply);
      },
      [&](ITransactEngineEx& engine, std::uint32_t& size, std::uint8_t*& reply) {
        return engine.ProcessRequest(count, bytes, &size, &reply);
      });
}

std::int32_t TCorbaIntf::StartJob(const std::string& ATask) {
  std::int32_t job = 0;
  Check(Engine().StartJob(ATask.c_str(), &job), FTransactEngine.Get());
  return job;
}

std::int16_t TCorbaIntf::CancelJob(std::int32_t AJob_ID) {
  std::int16_t cancelled = 0;
  Check(Engine().CancelJob(AJob_ID, &cancelled), FTransactEngine.Get());
  return cancelled;
}

void TCorbaIntf::GetJobStatus(std::int32_t AJob_ID, Variant& Data) {
  Data = Variant();
  ComValue status;
  const HRESULT result = Engine().GetJobStatus(AJob_ID, &status);
  // Taken before the status is checked, so that the library's value is cleared even when Check
  // raises.
  Variant value = TakeValue(status);
  Check(result, FTransactEngine.Get());
  Data = std::move(value);
}

void TCorbaIntf::FetchJob(std::int32_t AJob_ID, std::string& Data) {
  Data.clear();
  Data = CallEngine(
      Limits(),
      [&](TransactEngineCalls& engine, const ServIntfCallLimits& call, std::uint32_t& size,
          std::uint8_t*& result) { return engine.FetchJob(&call, AJob_ID, &size, &result); },
      [&](ITransactEngineEx& engine, std::uint32_t& size, std::uint8_t*& result) {
        return engine.FetchJob(AJob_ID, &size, &result);
      });
}

void TCorbaIntf::GetMetadata(const std::string& AProviderName, Variant& Data) {
  // Tested here because Engine covers the transaction engine alone.
  if (!FDataSetProvider) throw Exception(kNotConnected);
  ComValue metadata;
  const HRESULT result = FDataSetProvider->GetMetadata(AProviderName.c_str(), &metadata);
  Variant value = TakeValue(metadata);
  Check(result, FDataSetProvider.Get());
  // Assigned after the check, so a failed call leaves the caller's value as it was, unlike
  // GetJobStatus, which empties it first.
  Data = std::move(value);
}

ComPtr<IServIntf> CreateCorbaIntf(const IniFile* AIniFile) {
  return MakeComObject<TCorbaIntf>(AIniFile);
}

namespace {
// Every server mode but HTTP comes to this transport (the session's Init names it "CORBA"); its
// library is linked whole so that this object is never dropped.
[[maybe_unused]] const bool kRegistered = RegisterBuiltInTransport("CORBA", CreateCorbaIntf);
}  // namespace

}  // namespace sarnol
