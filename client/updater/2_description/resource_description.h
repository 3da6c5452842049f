// The resource description: named groups of client files given by masks (RESOURCELIST, RESOURCE,
// ITEM), the selection of resources to update, and the server's reply that publishes the current
// description and update settings. User-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "client/kernel/base/xml.h"

namespace sarnol {

// The description built into the program: the resources INI, UPDATER and CLIENT on one line.
std::string DefaultResourceDescription();

// The new selection for a description: every required resource and every optional one that the
// old selection names (ignoring case), in description order, spelled as the description spells
// them; the resource named exactly UPDATER never.
std::vector<std::string> SelectResources(const XmlElement& root,
                                         const std::vector<std::string>& old_selection);
// Recomputes UpdaterParams' ResList from a newly received description and its current selection.
void RebuildResList(const XmlElement& new_root);

// The masks of the named resources (names ignoring case), in description order, each mask once
// (ignoring case).
std::vector<std::string> CollectResourceMasks(const std::vector<std::string>& names,
                                              const XmlElement& root);

// One component the settings offer: a resource of the stored description other than the one named
// exactly UPDATER, ticked when it is required or the selection names it (ignoring case).
struct SettingsComponent {
  std::string name;
  std::string caption;
  bool required = false;
  bool ticked = false;
};
// The components of UpdaterParams' description and selection, in description order. Raises ENError
// "Ошибка в описании ресурсов" (written to the boot log) when there is no description.
std::vector<SettingsComponent> SettingsComponents();

// Asks the server for the description and the update settings and stores them (see
// ProcessResourceDescriptionReply); does nothing while the session is not active. Server, transport
// and reply errors propagate; a reply without a root element raises Exception "XML format error:
// root not found!".
void RequestResourceDescription();

// Stores the settings of a reply to "get_resource_description" in UpdaterParams: the description
// and selection (only when the reply carries a well-formed description), the server's update kind,
// the share folder, the path list and the update-server text. Raises ConvertError when the update
// kind is no integer; settings stored before that stay stored.
void ProcessResourceDescriptionReply(const XmlElement& reply_root);

}  // namespace sarnol
