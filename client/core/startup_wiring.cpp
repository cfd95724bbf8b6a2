/*
 * Implements the start-up hooks over the client's links, directory probes, presence and status
 * reception. Most hooks forward one call, but a few do their own work here: the IPX socket number
 * is range-checked, the directory memberships are copied into facts, the location list is
 * flattened into summaries, an empty chosen id becomes nothing, and the "Default" location is
 * found or created before it is saved.
 */
#include "client/core/startup_wiring.h"

#include "protocol/unique_id.h"

namespace tavrel::client {

void StartupWiring::cGetMACAddress() {
  // The adapter address is learnt here for the datagram links; it has no other keeper.
  (void)client::cGetMACAddress();
}

void StartupWiring::cInitIPX(std::int32_t socket_number) {
  // Numbers outside 1..65535 would not fit the 16-bit number the component takes, so no IPX
  // component is created; for example, 0 or 70000 leaves the client without IPX.
  if (socket_number <= 0 || socket_number > 65535) return;
  links_.datagrams().CreateIPX(static_cast<std::uint16_t>(socket_number));
}

void StartupWiring::FreeIPX() {
  links_.datagrams().FreeIPX();
  probes_.FreeNWBase();
}

DirectoryFacts StartupWiring::Directory() {
  // The facts are a copy taken at the call, so probes that run later change memberships_ but not
  // facts already returned.
  const DirectoryMemberships& m = memberships_;
  DirectoryFacts facts;
  facts.nds_detected = m.NDSDetected;
  facts.nds_user = m.NDSUser;
  facts.nds_home_directory = m.NDSHomeDirectory;
  facts.domain_detected = m.DomainDetected;
  facts.domain_full_name = m.DomainFullName;
  facts.adsi_detected = m.ADSIDetected;
  facts.adsi_full_name = m.ADSIFullName;
  facts.gw_detected = m.GWDetected;
  facts.gw_display_name = m.GWDisplayName;
  return facts;
}

std::vector<LocationSummary> StartupWiring::Locations() {
  std::vector<LocationSummary> out;
  for (const TLoc& loc : links_.locations().List()) out.push_back(LocationSummary{loc.ID, loc.Identity, loc.IP, loc.Type});
  return out;
}

std::optional<std::string> StartupWiring::cShowLocations() {
  std::string id;
  links_.locations().cShowLocationsAtStart(id);
  // An empty id from the chooser means nothing was picked, so it is reported as no location rather
  // than as an empty id.
  if (id.empty()) return std::nullopt;
  return id;
}

bool StartupWiring::SaveDefaultServer(const std::string& address) {
  auto& locations = links_.locations();
  std::string id;
  for (const TLoc& loc : locations.List()) {
    // The name is compared case for case, and the first match in list order wins.
    if (loc.Identity == "Default") {
      id = loc.ID;
      break;
    }
  }
  // Without a "Default" location a fresh unique id is made; with one, its id is passed to
  // AddLocation and its fields are overwritten below.
  if (id.empty()) id = CreateUniqueID();
  TLoc* loc = locations.AddLocation(id);
  if (loc == nullptr) return false;
  loc->Identity = "Default";
  loc->Type = kLocationTCP;
  loc->IP = address;
  loc->Speed = 0;
  // A null from AddLocation has already returned false without saving; otherwise the result is
  // SaveLocation's.
  return locations.SaveLocation(id);
}

void StartupWiring::FreeList(std::string_view block) {
  // The close path guards each block; chats, macros and application sharing keep their own lists.
  if (links_.FreeList(block)) return;
  // The links handle the blocks they own and report true. Only "cUsers" falls through to the
  // status list; any other name they do not handle does nothing.
  if (block == "cUsers") status_.FreeUsers();
}

}  // namespace tavrel::client
