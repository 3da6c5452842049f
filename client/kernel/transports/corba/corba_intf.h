// TCorbaIntf, the CORBA transport of the server session. It speaks no CORBA itself: it drives the
// COM library servintf.dll (servintf.h), whose ORB provider and three services reach the server's
// session provider, data set provider and transaction engine, and hands tasks to the transaction
// engine as bytes. Failure statuses of the library are raised as OleSysError with the status and
// the library's text, its detail as the log detail; a lost connection carries E_ABORT, and is an
// NoReplyError (serv_intf.h) when no byte of the reply arrived.
//
// Connect, Disconnect and SetSessionID come from the user-interface thread while no other call is
// under way. ProcessJob, FetchJob and SetRequestLimits may also come from other threads, up to 16
// at once for one session: each call goes out on a connection of its own, under the limits in
// effect when it starts (or those it is given). A library that cannot bound each call on its own
// (no TransactEngineCalls) takes them one at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "client/kernel/session/serv_intf.h"
#include "client/kernel/transports/corba/servintf.h"

namespace sarnol {

class IniFile;

// The library file looked for when no ORB provider class is registered.
inline constexpr char kServIntfLibraryFile[] = "ServIntf.dll";

class TCorbaIntf : public ComObject<IServIntf> {
 public:
  // The three location texts, each one or more corbaloc locations separated by ";".
  TCorbaIntf(std::string ASessionProviderLocation, std::string ADataSetProviderLocation,
             std::string ATransactEngineLocation);
  // Reads section CORBA of AIniFile, or the connection file through GetClientIniParam when it is
  // null: the three locations, or a "Server" list of host:port entries that the missing ones are
  // built from; UseSSL and SSLProvider. Raises when a location is still missing.
  explicit TCorbaIntf(const IniFile* AIniFile);

  std::string GetConnectionMode() override { return "CORBA"; }
  void Connect(const std::string& AUserName, bool ACertificateLogin) override;
  void Disconnect() override;
  void SetSessionID(std::int64_t ASessionID) override;
  void PrepareClose() override;
  void ProcessJob(const std::string& ATask, bool ACompress, std::string& Data) override;
  // The same under the limits given, whatever SetRequestLimits holds.
  void ProcessJob(const std::string& ATask, bool ACompress, std::string& Data,
                  const RequestLimits& limits);
  std::int32_t StartJob(const std::string& ATask) override;
  std::int16_t CancelJob(std::int32_t AJob_ID) override;
  void GetJobStatus(std::int32_t AJob_ID, Variant& Data) override;
  void FetchJob(std::int32_t AJob_ID, std::string& Data) override;
  void GetMetadata(const std::string& AProviderName, Variant& Data) override;
  // The limits of the calling thread's task calls that start from now on; the call timeout and
  // reply limit also go to the ORB provider for the other calls, now when connected and at every
  // later Connect.
  void SetRequestLimits(const RequestLimits& limits) override;

  const std::string& SessionProviderLocation() const { return FSessionProviderLocation; }
  const std::string& DataSetProviderLocation() const { return FDataSetProviderLocation; }
  const std::string& TransactEngineLocation() const { return FTransactEngineLocation; }
  const std::string& SSLCertificateProviderName() const { return FSSLCertificateProviderName; }
  bool UseSSL() const { return FUseSSL; }
  bool Connected() const { return static_cast<bool>(FOrb); }

 private:
  // The transaction engine; raises when the services are not created.
  ITransactEngine& Engine() const;
  // The transaction engine's byte interface; raises when it has none.
  ComPtr<ITransactEngineEx> TransactEngineEx();
  // The request limits now.
  RequestLimits Limits();
  // Runs one byte call of the transaction engine: with the limits given through
  // TransactEngineCalls, or else through ITransactEngineEx, one call at a time, under the ORB
  // provider's limits set to them. Gives the reply's text.
  template <class WithLimits, class Plain>
  std::string CallEngine(const RequestLimits& limits, WithLimits with_limits, Plain plain);
  void ApplyLimits(const RequestLimits& limits);
  // Creates and initialises the ORB provider with the request limits.
  void StartOrb();
  // Creates the data set provider, the transaction engine and a new session provider at their
  // locations.
  void CreateServices();

  std::string FSessionProviderLocation;
  std::string FDataSetProviderLocation;
  std::string FTransactEngineLocation;
  std::string FSSLCertificateProviderName;
  bool FUseSSL = false;
  ComPtr<IORBProvider> FOrb;
  ComPtr<ISessionProvider> FSessionProvider;
  ComPtr<IDataSetProvider> FDataSetProvider;
  ComPtr<ITransactEngine> FTransactEngine;
  // Each calling thread's own: the update's workers set theirs before their calls.
  PerThreadRequestLimits limits_;
  // The limits last set by any thread, which the ORB provider holds between the calls of a library
  // without limits per call; guarded by plain_calls_mutex_.
  RequestLimits orb_limits_;
  // Serialises the byte calls of a library without TransactEngineCalls.
  std::mutex plain_calls_mutex_;
};

// The transport for every server mode but HTTP.
ComPtr<IServIntf> CreateCorbaIntf(const IniFile* AIniFile);

}  // namespace sarnol
