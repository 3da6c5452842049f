// TUpdaterParams, the updater's own settings under RegistryKey + "Updater" of the current user: the
// update kind, the shared folder and path list, the selection of resources, the stored resource
// description and what the server proposed. Every change is written at once. One process-wide
// instance, UpdaterParams; user-interface thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/config/params.h"

namespace sarnol {

class TUpdaterParams : public TParams {
 public:
  TUpdaterParams();

  // "UpdateKind" (the setting `_UpdateKind`): the kind the user chose: 0 none, 1 shared folder,
  // 2 remote connection, 3 as the server proposes, 4 extended list of paths.
  int UserUpdateKind() const { return GetParam("UpdateKind").ToInt32(); }
  void SetUserUpdateKind(int value) { SetParam("UpdateKind", value); }
  int ServerUpdateKind() const { return GetParam("ServerUpdateKind").ToInt32(); }
  void SetServerUpdateKind(int value) { SetParam("ServerUpdateKind", value); }
  std::string ServerPath() const { return GetParam("ServerPath").ToString(); }
  void SetServerPath(const std::string& value) { SetParam("ServerPath", value); }
  // The stored "Path", or ServerPath when it is empty.
  std::string Path() const;
  // Stores an empty "Path" when the value equals ServerPath exactly.
  void SetPath(const std::string& value);
  std::string ResList() const { return GetParam("ResList").ToString(); }
  void SetResList(const std::string& value) { SetParam("ResList", value); }
  std::string ResDescription() const { return GetParam("ResDescription").ToString(); }
  void SetResDescription(const std::string& value) { SetParam("ResDescription", value); }
  // 3 while UpdateKind is 0, else the stored value.
  int CheckUpdate() const;
  void SetCheckUpdate(int value) { SetParam("CheckUpdate", value); }
  std::string ExPathes() const { return GetParam("ExPathes").ToString(); }
  void SetExPathes(const std::string& value) { SetParam("ExPathes", value); }
  std::string UpdateServerIni() const { return GetParam("UpdateServerIni").ToString(); }
  void SetUpdateServerIni(const std::string& value) { SetParam("UpdateServerIni", value); }

  // Whether the server named an update kind in this run (memory only).
  bool isTakedServer() const { return FTakedServer; }
  void SetTakedServer(bool value) { FTakedServer = value; }

  // The effective kind: ServerUpdateKind when the server named one and the user chose 3.
  int UpdateKind() const;

  // The root element of the stored description. A stored text that is no XML is replaced by the
  // built-in description (which is written to the registry).
  XmlElement GetResDescElement();
  // ResList split at ";"; an empty ResList gives no names.
  std::vector<std::string> GetClientResource() const;

  // The system never switches to a separate update server.
  static bool UseUpdateServer() { return false; }
  // The connection parameters of the update server, or null while UseUpdateServer is false.
  std::unique_ptr<IniFile> CreateUpdateServerIniFile() const;

 protected:
  void SetDefaults() override;

 private:
  bool FTakedServer = false;
};

// Every key of every section of the ini text, in order, written into the document (replacing what
// was there).
void MergeIniText(IniFile& into, std::string_view text);

extern std::unique_ptr<TUpdaterParams> UpdaterParams;

// Creates UpdaterParams and loads it from the registry under RegistryKey.
void InitUpdaterParams();

}  // namespace sarnol
