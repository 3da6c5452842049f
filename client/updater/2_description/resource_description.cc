/*
 * Turns the XML list of resources into a selection of names, the file masks behind them and the
 * rows of the settings. A server reply ends in ProcessResourceDescriptionReply, which carries the
 * old selection over to the new description and stores both, with the other settings, in
 * UpdaterParams. SettingsComponents reads that stored state back, while SelectResources and
 * CollectResourceMasks work on their arguments alone. The walks share ForEachEntry, which expects
 * entries nested in an outer element of the same name.
 */
#include "client/updater/2_description/resource_description.h"

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/strings.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/updater/1_parameters/updater_params.h"

namespace sarnol {
namespace {

// Calls f for each entry of the first container named name below the parent: the container's
// first child of that name and its following siblings of the same name.
template <typename F>
void ForEachEntry(const XmlElement& parent, std::string_view name, F&& f) {
  // In <RESOURCE> <RESOURCE NAME="INI"> the outer element is the container and the inner one an
  // entry. Entries placed straight under the parent without that wrapper would not be visited.
  const XmlElement container = FindChildElement(parent, name);
  for (XmlElement e = FindChildElement(container, name); e; e = NextSameNameSibling(e)) f(e);
}

// A missing attribute reads the same as an empty one, so a resource without REQUIRED is optional.
std::string AttributeText(const XmlElement& element, std::string_view name) {
  return element.Attribute(name).value_or(std::string());
}

}  // namespace

std::string DefaultResourceDescription() {
  // Writes the doubled ITEM nesting that ForEachEntry reads. The texts go in unescaped, so a
  // caption or path must hold no quote, "<" or "&".
  auto resource = [](std::string_view name, std::string_view caption, std::string_view required,
                     const std::vector<std::string>& paths) {
    std::string text = "<RESOURCE NAME=\"" + std::string(name) + "\" CAPTION=\"" +
                       std::string(caption) + "\" REQUIRED=\"" + std::string(required) +
                       "\"> <ITEM>";
    for (const std::string& path : paths) text += " <ITEM PATH=\"" + path + "\"/>";
    return text + " </ITEM> </RESOURCE>";
  };
  return "<RESOURCELIST CAPTION=\"Список ресурсов\"> <RESOURCE> " +
         resource("INI", "Конфигурация подключения", "0", {"*.INI"}) + " " +
         resource("UPDATER", "Обновление клиентской части", "1", {"UPDATER.EXE"}) + " " +
         resource("CLIENT", "Клиентское приложение", "1",
                  {UpperCase(ClientExeName), "*.OCX", "KILLCACHE.BAT", "*.BPL"}) +
         " </RESOURCE> </RESOURCELIST>";
}

// With the built-in description, an old selection of "ini" and "OLD" gives INI and CLIENT: INI is
// found regardless of case, CLIENT is required, and OLD is dropped because no resource has that
// name.
std::vector<std::string> SelectResources(const XmlElement& root,
                                         const std::vector<std::string>& old_selection) {
  std::vector<std::string> selection;
  ForEachEntry(root, "RESOURCE", [&](const XmlElement& resource) {
    std::string name = AttributeText(resource, "NAME");
    // This test has to come before the next one, as the built-in description marks UPDATER as
    // required and it would be selected.
    if (name == "UPDATER") return;
    if (AttributeText(resource, "REQUIRED") == "1" || IndexOfText(old_selection, name) >= 0) {
      selection.push_back(std::move(name));
    }
  });
  return selection;
}

void RebuildResList(const XmlElement& new_root) {
  // The old selection is read before SetResList replaces it, which is how the optional choices
  // survive a new description.
  UpdaterParams->SetResList(
      JoinStrings(SelectResources(new_root, UpdaterParams->GetClientResource()), ";"));
}

std::vector<std::string> CollectResourceMasks(const std::vector<std::string>& names,
                                              const XmlElement& root) {
  std::vector<std::string> masks;
  ForEachEntry(root, "RESOURCE", [&](const XmlElement& resource) {
    if (IndexOfText(names, AttributeText(resource, "NAME")) < 0) return;
    ForEachEntry(resource, "ITEM", [&](const XmlElement& item) {
      std::string path = AttributeText(item, "PATH");
      // Two selected resources may share a mask such as "*.OCX"; the first spelling met is kept.
      if (IndexOfText(masks, path) < 0) masks.push_back(std::move(path));
    });
  });
  return masks;
}

std::vector<SettingsComponent> SettingsComponents() {
  const XmlElement root = UpdaterParams->GetResDescElement();
  if (!root) {
    ENError error = ENError::Create("Ошибка в описании ресурсов", -1);
    // Logged before the throw, so the boot log has the error even if a caller swallows it.
    error.WriteToBootLog();
    throw error;
  }
  const std::vector<std::string> selection = UpdaterParams->GetClientResource();
  std::vector<SettingsComponent> components;
  ForEachEntry(root, "RESOURCE", [&](const XmlElement& resource) {
    SettingsComponent component;
    component.name = AttributeText(resource, "NAME");
    // The same exclusion as in SelectResources, so the settings show no row that the selection
    // would drop.
    if (component.name == "UPDATER") return;
    component.caption = AttributeText(resource, "CAPTION");
    component.required = AttributeText(resource, "REQUIRED") == "1";
    // A required resource is ticked even when the stored selection lacks it, in line with
    // SelectResources, which would add it.
    component.ticked = component.required || IndexOfText(selection, component.name) >= 0;
    components.push_back(std::move(component));
  });
  return components;
}

void RequestResourceDescription() {
  if (!IsServerActive()) return;
  // The update's own read: it waits at most UpdateTimeout, and is tried again when no byte of the
  // reply arrived.
  const RequestLimitScope limits(NServer()->UpdateReadLimits());
  // limits must stay alive across this request, so it is a named local and not a temporary.
  const XmlElement root =
      LoadReplyDocument(ExecuteTask("<CLIENTUPDATE action='get_resource_description' />"));
  if (!root) throw Exception("XML format error: root not found!");
  ProcessResourceDescriptionReply(root);
}

void ProcessResourceDescriptionReply(const XmlElement& reply_root) {
  TUpdaterParams& params = *UpdaterParams;
  // The description is XML carried inside an attribute, so its line-break references are decoded
  // before the text is parsed.
  const std::string description =
      DecodeLineBreakRefs(AttributeText(reply_root, "client_resource_description"), true);
  // A missing or unreadable description leaves the old one and its selection in place, and the
  // settings below are still processed.
  if (const XmlElement root = ElementFromText(description, false)) {
    RebuildResList(root);
    params.SetResDescription(description);
  }
  const std::string kind = AttributeText(reply_root, "client_update_type_default");
  if (!kind.empty()) {
    // StrToInt runs before both setters, so a bad number leaves the update kind and the flag
    // untouched, and the settings further down are not reached.
    params.SetServerUpdateKind(StrToInt(kind));
    params.SetTakedServer(true);
  }
  const std::string share = AttributeText(reply_root, "client_share_folder");
  // An empty or missing share folder keeps the stored path; the path list below follows the same
  // rule.
  if (!share.empty()) params.SetPath(share);
  const std::string pathes = AttributeText(reply_root, "client_pathes_list");
  if (!pathes.empty()) params.SetExPathes(pathes);
  // Unlike the settings above, this one is written unconditionally, so a reply without the
  // attribute replaces the stored text with an empty one.
  params.SetUpdateServerIni(AttributeText(reply_root, "update_server_ini"));
}

}  // namespace sarnol
