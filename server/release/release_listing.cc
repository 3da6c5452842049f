#include "server/release/release_listing.h"

#include <filesystem>
#include <set>
#include <vector>

#include "client/kernel/base/xml.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/3_inventory/file_inventory.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "server/base/server_error.h"

namespace sarnol {
namespace {

using NameSet = std::set<std::string, TextLess>;

// Every regular file below the folder (links to folders are not entered, so a loop of links ends),
// relative to it, in the form of the inventory's names.
NameSet AllFiles(const std::string& folder) {
  NameSet files;
  const std::filesystem::path root = fs::NativePath(folder);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files.insert(fs::WindowsPath(entry.path().lexically_relative(root).string()));
    }
  }
  return files;
}

}  // namespace

std::string ListRelease(const ReleaseSettings& release) {
  const std::string folder = NormalizePath(fs::WindowsPath(release.folder));
  const XmlElement root = ElementFromText(release.resource_description, false);
  if (!root) RaiseServerError("Описание ресурсов выпуска не является документом XML.");

  std::string out = "Release folder " + release.folder + "\n";
  NameSet selected;
  bool any_resource = false;
  const XmlElement container = FindChildElement(root, "RESOURCE");
  for (XmlElement resource = FindChildElement(container, "RESOURCE"); resource;
       resource = NextSameNameSibling(resource)) {
    any_resource = true;
    const std::string name = resource.Attribute("NAME").value_or("");
    out += "Resource " + name + " \"" + resource.Attribute("CAPTION").value_or("") + "\", " +
           (resource.Attribute("REQUIRED").value_or("") == "1" ? "required" : "optional");
    // The updater never selects its own resource (the name exactly so), so never replaces itself.
    if (name == "UPDATER") out += ", never updated (the updater's own files)";
    out += "\n";
    const XmlElement items = FindChildElement(resource, "ITEM");
    if (!FindChildElement(items, "ITEM")) out += "  (no mask)\n";
    for (XmlElement item = FindChildElement(items, "ITEM"); item;
         item = NextSameNameSibling(item)) {
      const std::string mask = item.Attribute("PATH").value_or("");
      out += "  " + (mask.empty() ? std::string("(empty mask)") : mask) + "\n";
      TFilesList files;
      files.BuildFileList({mask}, folder);
      if (files.Count() == 0) out += "    (no file)\n";
      for (int i = 0; i < files.Count(); ++i) {
        out += "    " + files[i] + "\n";
        selected.insert(files[i]);
      }
    }
  }
  if (!any_resource) out += "(no resource is described)\n";

  const NameSet all = fs::DirectoryExists(folder) ? AllFiles(folder) : NameSet();
  out += "Files no mask selects\n";
  bool none = true;
  for (const std::string& name : all) {
    if (selected.count(name)) continue;
    out += "  " + name + "\n";
    none = false;
  }
  if (none) out += "  (none)\n";
  return out;
}

}  // namespace sarnol
