/*
 * Flattens the sections of a connection file into one sorted list and answers lookups by name from
 * it. The common sections are merged first, because the server mode found in them decides which
 * further section is added. Sorting and duplicate removal work on whole lines, so one name may
 * occur with several values, and a lookup takes the first in sort order, not the first read. With
 * "Port=9" in COMMON and "Port=10" in SERVER, Port gives 10.
 */
#include "client/kernel/config/connection_file.h"

#include <algorithm>
#include <memory>

#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/process_names.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

std::unique_ptr<ConnectionFile>& ProcessParams() {
  static std::unique_ptr<ConnectionFile> params;
  return params;
}

}  // namespace

ConnectionFile ConnectionFile::FromBytes(std::string_view bytes) {
  ConnectionFile params;
  const std::string text = DecodeExternalText(bytes);
  const IniFile ini = IniFile::FromText(text);
  if (!ini.HasSections()) {
    for (const std::string_view line : SplitTextLines(text)) params.Add(std::string(line));
    return params;
  }
  for (const char* section : {"COMMON", "SERVER"}) {
    for (std::string& line : ini.ReadSection(section)) params.Add(std::move(line));
  }
  std::string mode = AsciiUpperCase(params.Value("ServerMode"));
  // A file that names no mode but has a CORBA section counts as a CORBA file, and the mode is
  // written back so that lookups of ServerMode see it too.
  if (mode.empty() && ini.SectionExists("CORBA")) {
    mode = "CORBA";
    params.SetValue("ServerMode", mode);
  }
  if (!mode.empty()) {
    for (std::string& line : ini.ReadSection(mode)) params.Add(std::move(line));
  }
  return params;
}

ConnectionFile ConnectionFile::FromFile(std::string_view file_name) {
  return FromBytes(fs::ReadFileBytes(file_name));
}

void ConnectionFile::Add(std::string line) {
  const auto less = [](const std::string& a, const std::string& b) {
    return CompareText(a, b) < 0;
  };
  // lower_bound relies on lines_ being sorted by this same comparison, so each insertion has to go
  // through here.
  const auto at = std::lower_bound(lines_.begin(), lines_.end(), line, less);
  if (at != lines_.end() && CompareText(*at, line) == 0) return;
  lines_.insert(at, std::move(line));
}

// Returns lines_.size() when no line has the name; callers test for that before indexing.
size_t ConnectionFile::IndexOfName(std::string_view name) const {
  size_t i = 0;
  while (i < lines_.size() && !IniLineHasName(lines_[i], name)) ++i;
  return i;
}

std::string ConnectionFile::Value(std::string_view name) const {
  const size_t i = IndexOfName(name);
  return i < lines_.size() ? std::string(IniLineValue(lines_[i])) : std::string();
}

void ConnectionFile::SetValue(std::string_view name, std::string_view value) {
  // The list stays sorted: the old line leaves and the new one takes its sorted place.
  if (const size_t i = IndexOfName(name); i < lines_.size()) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  Add(std::string(name) + "=" + std::string(value));
}

std::string GetClientIniParam(std::string_view name) {
  std::unique_ptr<ConnectionFile>& params = ProcessParams();
  if (!params) {
    // Kept only once built: a file that could not be read is tried again on the next lookup.
    params = std::make_unique<ConnectionFile>(
        IniFileName.empty() ? ConnectionFile() : ConnectionFile::FromFile(IniFileName));
  }
  return params->Value(name);
}

void ResetClientIniParams() {
  ProcessParams().reset();
}

}  // namespace sarnol
