// The interfaces of the COM library servintf.dll, the CORBA client of the application server, as
// the CORBA transport and the library itself declare them. Header-only and built on com.h alone,
// so that the library builds without the program's libraries.
//
// Operations are numbered in declaration order, 1 being an interface's first operation of its
// own; the order is the contract. Every operation returns a status; after a failure status the
// object's ServIntfErrorText gives the text of that failure. Texts are UTF-8; a text handed out
// is allocated with the task allocator and released by the caller with CoTaskMemFree. A lost or
// refused connection, and a call that outlives its time limit, fail with E_ABORT; the text then
// gives the reason in Russian and the ORB's own text is the failure's detail.
//
// The services' calls may come from several threads at once, for one object too: each call goes
// out on a connection of its own, and the text of a failure is that of the calling thread's last
// call of the object.
#pragma once

#include <cstdint>

#include "client/platform/runtime/com.h"

namespace sarnol {

// The interface identifiers of the library: {0E54D9A1-5B7C-4C1F-8B0E-2A7D41C6F3nn}, nn the
// interface's number.
constexpr GUID ServIntfInterfaceID(std::uint8_t number) {
  return {0x0E54D9A1, 0x5B7C, 0x4C1F, {0x8B, 0x0E, 0x2A, 0x7D, 0x41, 0xC6, 0xF3, number}};
}

// A tagged value handed out by the library (the counterpart of a VARIANT): integers, texts and
// arrays of values. Texts and item arrays belong to the value and are released by ComValueClear.
struct ComValue {
  enum Kind : std::int32_t { kEmpty = 0, kInt32 = 1, kText = 2, kArray = 3 };
  Kind kind = kEmpty;
  std::int32_t int_value = 0;
  char* text = nullptr;       // kText, task allocator
  ComValue* items = nullptr;  // kArray, task allocator
  std::uint32_t count = 0;    // kArray
};

inline void ComValueClear(ComValue& value) {
  if (value.kind == ComValue::kArray && value.items) {
    for (std::uint32_t i = 0; i < value.count; ++i) ComValueClear(value.items[i]);
  }
  CoTaskMemFree(value.text);
  CoTaskMemFree(value.items);
  value = ComValue{};
}

// The text of an object's last failure on the calling thread.
class ServIntfErrorText : public IUnknown {
 public:
  static constexpr GUID kIID = ServIntfInterfaceID(0x01);
  // 1: the text of the last failure status of the object on this thread (empty when none).
  virtual HRESULT GetErrorText(char** text) = 0;
  // 2: the ORB's own text of that failure, for the log (empty when the text says it all).
  virtual HRESULT GetErrorDetail(char** text) = 0;
  // 3: non-zero when that failure is a call of which no byte of the reply arrived: the connection
  // was refused, reset or closed before the server answered (not a time limit that ran out).
  virtual HRESULT GetNoReply(std::int16_t* no_reply) = 0;

 protected:
  ~ServIntfErrorText() = default;
};

// The ORB of the process, as one object per connection.
class IORBProvider : public IUnknown {
 public:
  static constexpr GUID kIID = ServIntfInterfaceID(0x02);
  // 1: the interface version the library implements (1).
  virtual HRESULT GetVersion(std::int32_t* version) = 0;
  // 2: prepares the ORB for the interface version the caller speaks; only 1 is known
  // (E_INVALIDARG otherwise). The ORB itself starts with the first call of a service; until a
  // provider was initialised, service calls fail with E_UNEXPECTED. SSL starts off for the
  // services created after it (IORBSSLSettings switches it on).
  virtual HRESULT Initialize(std::int32_t version) = 0;
  // 3, 4: the time limit of every call of the process's services, in milliseconds (0: none),
  // but those given limits of their own (TransactEngineCalls).
  virtual HRESULT GetCallTimeout(std::int32_t* milliseconds) = 0;
  virtual HRESULT SetCallTimeout(std::int32_t milliseconds) = 0;
  // 5, 6: the most bytes a reply may hold (0: no limit of the caller's; the ORB's own limit of a
  // message, fixed when it starts, still holds), for the same calls.
  virtual HRESULT GetMaxReplySize(std::uint64_t* bytes) = 0;
  virtual HRESULT SetMaxReplySize(std::uint64_t bytes) = 0;

 protected:
  ~IORBProvider() = default;
};

// SSL for the connections of the ORB, obtained from the ORB provider.
//
// SSL on, a service created afterwards reaches its server objects over SSL only: each location
// "corbaloc:iiop:<version>@host:port/<key>" (or "corbaloc:ssliop:...", one address each) is used
// as "corbaloc:ssliop:<version>@host:port/<key>", so the port is the server's SSL port; any other
// form fails rather than go out in the clear. The server's certificate must be issued by the
// authority (text D) and name the host (DNS name or IP address) the location gives; otherwise the
// call fails with E_ABORT and the reason ("Сертификат сервера не принят: ..."). Services created
// before keep what they had; SSL off changes nothing for plain locations.
//
// The SSL context is the process's (one ORB): the first SSL connection fixes the four texts for
// the rest of the process; a later service whose texts differ fails with E_FAIL, and a program
// that must change them starts again. Files that cannot be used fail the service's first call
// with E_FAIL and a text naming the file. The password is used to read the key and then wiped;
// no text of the library shows it.
class IORBSSLSettings : public IUnknown {
 public:
  static constexpr GUID kIID = ServIntfInterfaceID(0x03);
  // 1: whether SSL is on.
  virtual HRESULT GetUseSSL(std::int16_t* use) = 0;
  // 2: switches SSL on (non-zero; the four texts start empty) or off.
  virtual HRESULT SetUseSSL(std::int16_t use) = 0;
  // 3 to 6, SSL on only (E_UNEXPECTED otherwise): A, the client's certificate (PEM file, may be
  // followed by its chain; "" for none, as the key then); B, its private key (PEM file); C, the
  // key's password ("" for a key not encrypted); D, the certificate authority (PEM file, required)
  // that the server's certificate must come from.
  virtual HRESULT SetCertificateFile(const char* file) = 0;
  virtual HRESULT SetKeyFile(const char* file) = 0;
  virtual HRESULT SetKeyPassword(const char* password) = 0;
  virtual HRESULT SetAuthorityFile(const char* file) = 0;

 protected:
  ~IORBSSLSettings() = default;
};

// What every service object has: the location of its server object and the session it serves.
class IService : public IUnknown {
 public:
  static constexpr GUID kIID = ServIntfInterfaceID(0x04);
  // 1, 2: the location text: one or more corbaloc locations separated by ";", tried in order
  // until one answers.
  virtual HRESULT GetLocation(char** location) = 0;
  virtual HRESULT SetLocation(const char* location) = 0;
  // 3, 4: the session number sent with every call.
  virtual HRESULT GetSessionID(std::int32_t* session_id) = 0;
  virtual HRESULT SetSessionID(std::int32_t session_id) = 0;
  // 5, 6: AutoConnect: a call without a connection finds the server object at the location
  // first; when off, such a call fails with E_ABORT.
  virtual HRESULT GetAutoConnect(std::int16_t* on) = 0;
  virtual HRESULT SetAutoConnect(std::int16_t on) = 0;
  // 7, 8: KeepConnection: a lost connection keeps the server object found; when off it is let go,
  // so that the next call tries the locations from the first again.
  virtual HRESULT GetKeepConnection(std::int16_t* on) = 0;
  virtual HRESULT SetKeepConnection(std::int16_t on) = 0;

 protected:
  ~IService() = default;
};

class ISessionProvider : public IService {
 public:
  static constexpr GUID kIID = ServIntfInterfaceID(0x05);
  // 1: whether the server knows the session (and keeps it open for another idle period).
  virtual HRESULT Touch(std::int16_t* open) = 0;
  // 2: the session number the server last confirmed (0 when none).
  virtual HRESULT GetConfirmedSessionID(std::int32_t* session_id) = 0;

 protected:
  ~ISessionProvider() = default;
};

class IDataSetProvider : public IService {
 public:
  static constexpr GUID kIID = ServIntfInterfaceID(0x06);
  // 1: the number of calls made through this object.
  virtual HRESULT GetCallCount(std::int32_t* count) = 0;
  // 2: a data provider's field definitions: an array of three arrays (fields, header,
  // parameters), each an array of four arrays (data types, names, lengths, scales).
  virtual HRESULT GetMetadata(const char* provider_name, ComValue* metadata) = 0;
  // 3: the name of the provider last asked for.
  virtual HRESULT GetLastProviderName(char** name) = 0;

 protected:
  ~IDataSetProvider() = default;
};

class ITransactEngine : public IService {
 public:
  static constexpr GUID kIID = ServIntfInterfaceID(0x07);
  // 1: the number of calls made through this object.
  virtual HRESULT GetCallCount(std::int32_t* count) = 0;
  // 2: starts a job of the task text; its number.
  virtual HRESULT StartJob(const char* task, std::int32_t* job_id) = 0;
  // 3: the number of the job last started (0 when none).
  virtual HRESULT GetLastJobID(std::int32_t* job_id) = 0;
  // 4: a job's status: an array of six values in the order of the job status record.
  virtual HRESULT GetJobStatus(std::int32_t job_id, ComValue* status) = 0;
  // 5: cancels a job; non-zero when the server cancelled it.
  virtual HRESULT CancelJob(std::int32_t job_id, std::int16_t* cancelled) = 0;

 protected:
  ~ITransactEngine() = default;
};

// Tasks as bytes, obtained from the transaction engine.
class ITransactEngineEx : public IUnknown {
 public:
  static constexpr GUID kIID = ServIntfInterfaceID(0x08);
  // 1: one synchronous task: the request's bytes in, the reply's bytes out (task allocator).
  virtual HRESULT ProcessRequest(std::uint32_t size, const std::uint8_t* request,
                                 std::uint32_t* reply_size, std::uint8_t** reply) = 0;
  // 2: the result of a finished job, as bytes (task allocator).
  virtual HRESULT FetchJob(std::int32_t job_id, std::uint32_t* result_size,
                           std::uint8_t** result) = 0;

 protected:
  ~ITransactEngineEx() = default;
};

// The limits of one call, in place of the ORB provider's: its time limit in milliseconds and the
// most bytes its reply may hold (0: none for either).
struct ServIntfCallLimits {
  std::int32_t timeout_ms = 0;
  std::uint64_t max_reply_size = 0;
};

// Tasks as bytes, each call bounded by limits of its own whatever other threads' calls are given,
// obtained from the transaction engine. A library without it takes its calls one at a time.
class TransactEngineCalls : public IUnknown {
 public:
  static constexpr GUID kIID = ServIntfInterfaceID(0x0A);
  // 1, 2: ITransactEngineEx's operations 1 and 2 under the limits given.
  virtual HRESULT ProcessRequest(const ServIntfCallLimits* limits, std::uint32_t size,
                                 const std::uint8_t* request, std::uint32_t* reply_size,
                                 std::uint8_t** reply) = 0;
  virtual HRESULT FetchJob(const ServIntfCallLimits* limits, std::int32_t job_id,
                           std::uint32_t* result_size, std::uint8_t** result) = 0;

 protected:
  ~TransactEngineCalls() = default;
};

// The provider of the SSL texts for a password login: a class of a library named in the
// connection file ("SSLProvider"). Its answers are texts A to D of IORBSSLSettings.
class ISSLCertificateProvider : public IUnknown {
 public:
  static constexpr GUID kIID = ServIntfInterfaceID(0x09);
  // 1 to 3: for a user: the certificate file, the key file, the key's password.
  virtual HRESULT GetCertificateFile(const char* user_name, char** file) = 0;
  virtual HRESULT GetKeyFile(const char* user_name, char** file) = 0;
  virtual HRESULT GetKeyPassword(const char* user_name, char** password) = 0;
  // 4: the certificate authority of the server's certificate.
  virtual HRESULT GetAuthorityFile(char** file) = 0;

 protected:
  ~ISSLCertificateProvider() = default;
};

// The classes of the library, "ServIntf.<name>" in the class registry:
// {5F1C2B60-3D4E-4A8B-9C7D-1E2F3A4B5Cnn}, nn the class's number.
constexpr GUID ServIntfClassID(std::uint8_t number) {
  return {0x5F1C2B60, 0x3D4E, 0x4A8B, {0x9C, 0x7D, 0x1E, 0x2F, 0x3A, 0x4B, 0x5C, number}};
}
inline constexpr GUID CLSID_ORBProvider = ServIntfClassID(0x01);
inline constexpr GUID CLSID_SessionProvider = ServIntfClassID(0x02);
inline constexpr GUID CLSID_DataSetProvider = ServIntfClassID(0x03);
inline constexpr GUID CLSID_TransactEngine = ServIntfClassID(0x04);
inline constexpr char kServIntfLibraryName[] = "ServIntf";

// The two exports of a module with the library's classes, made by the classes given.
template <class ORBProvider, class SessionProvider, class DataSetProvider, class TransactEngine>
HRESULT ServIntfClassObject(const GUID* clsid, const GUID* iid, void** out) {
  if (!clsid || !iid || !out) return E_POINTER;
  *out = nullptr;
  if (*clsid == CLSID_ORBProvider) return GetComClassFactory<ORBProvider>(*iid, out);
  if (*clsid == CLSID_SessionProvider) return GetComClassFactory<SessionProvider>(*iid, out);
  if (*clsid == CLSID_DataSetProvider) return GetComClassFactory<DataSetProvider>(*iid, out);
  if (*clsid == CLSID_TransactEngine) return GetComClassFactory<TransactEngine>(*iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

inline HRESULT ServIntfClassList(char** list) {
  return NewComClassList(kServIntfLibraryName,
                         {{"ORBProvider", CLSID_ORBProvider},
                          {"SessionProvider", CLSID_SessionProvider},
                          {"DataSetProvider", CLSID_DataSetProvider},
                          {"TransactEngine", CLSID_TransactEngine}},
                         list);
}

// Defines the module's two exports (at namespace scope, outside any namespace) for the classes
// given.
#define SERVINTF_EXPORTS(ORB, SESSION, DATA_SET, TRANSACT)                                   \
  extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(               \
      const GUID* clsid, const GUID* iid, void** out) {                                      \
    return ::sarnol::ServIntfClassObject<ORB, SESSION, DATA_SET, TRANSACT>(clsid, iid, out); \
  }                                                                                          \
  extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassList(char** list) {   \
    return ::sarnol::ServIntfClassList(list);                                                \
  }

}  // namespace sarnol
