/*
 * Reads and writes the updater's settings and works out the effective ones from what the user
 * chose and what the server proposed. The user's kind 3 and an empty path both mean that the
 * server's value applies. InitUpdaterParams has to run before UpdaterParams is used.
 */
#include "client/updater/1_parameters/updater_params.h"

#include "client/kernel/base/process_names.h"
#include "client/kernel/base/strings.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/updater/2_description/resource_description.h"

namespace sarnol {

std::unique_ptr<TUpdaterParams> UpdaterParams;

TUpdaterParams::TUpdaterParams() {
  SetCurrentSection("Updater");
}

void TUpdaterParams::SetDefaults() {
  SetParam("UpdateKind", 3);
  SetParam("ServerUpdateKind", 1);
  SetParam("ServerPath", "");
  SetParam("Path", "");
  SetParam("ResList", "");
  SetParam("ResDescription", DefaultResourceDescription());
  SetParam("CheckUpdate", 1);
  SetParam("ExPathes", "");
  SetParam("UpdateServerIni", "");
}

std::string TUpdaterParams::Path() const {
  std::string path = GetParam("Path").ToString();
  return path.empty() ? ServerPath() : path;
}

void TUpdaterParams::SetPath(const std::string& value) {
  // With a server path of "X", setting "X" stores an empty text; when the server later proposes
  // "Y", Path() gives "Y" without a new choice by the user.
  SetParam("Path", value == ServerPath() ? std::string() : value);
}

int TUpdaterParams::CheckUpdate() const {
  return UpdateKind() == 0 ? 3 : GetParam("CheckUpdate").ToInt32();
}

int TUpdaterParams::UpdateKind() const {
  const int chosen = UserUpdateKind();
  // A user's 3 stays 3 until the server has named a kind in this run; any other choice wins over
  // the server's.
  return FTakedServer && chosen == 3 ? ServerUpdateKind() : chosen;
}

XmlElement TUpdaterParams::GetResDescElement() {
  if (XmlElement root = ElementFromText(ResDescription(), false)) return root;
  // Stored before the second parse, which reads the text back through ResDescription.
  SetResDescription(DefaultResourceDescription());
  return ElementFromText(ResDescription(), true);
}

std::vector<std::string> TUpdaterParams::GetClientResource() const {
  return SplitDelimited(ResList(), U';');
}

std::unique_ptr<IniFile> TUpdaterParams::CreateUpdateServerIniFile() const {
  if (!UseUpdateServer()) return nullptr;
  auto ini = std::make_unique<IniFile>(IniFile::FromFile(IniFileName));
  MergeIniText(*ini, UpdateServerIni());
  return ini;
}

void MergeIniText(IniFile& into, std::string_view text) {
  const IniFile source = IniFile::FromText(text);
  for (const std::string& section : source.Sections()) {
    for (const std::string& line : source.ReadSection(section)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = Trim(std::string_view(line).substr(0, eq));
      // The line supplies only the key; the value comes from ReadString. Keys of the target that
      // the text does not name are kept.
      into.WriteString(section, key, source.ReadString(section, key, ""));
    }
  }
}

void InitUpdaterParams() {
  UpdaterParams = std::make_unique<TUpdaterParams>();
  UpdaterParams->Load();
}

}  // namespace sarnol
