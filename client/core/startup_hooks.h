#pragma once
// What start-up and the close path call in the rest of the client core: the datagram sockets and
// the IPX component, the locations, connecting and the session, presence, the directory probes
// and the in-memory lists. The client's links object implements it; tests script it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

// Buffer sizes and ports of the broadcast, multicast and unicast sockets; a local port that is
// not given stays unbound.
struct DatagramSocketSetup {
  std::int32_t buffer_size = 0;
  std::int32_t broadcast_remote = 0;
  std::int32_t multicast_remote = 0;
  std::int32_t unicast_remote = 0;
  std::optional<std::int32_t> broadcast_local;
  std::optional<std::int32_t> multicast_local;
  std::optional<std::int32_t> unicast_local;
  friend bool operator==(const DatagramSocketSetup&, const DatagramSocketSetup&) = default;
};

// Which transports work after the sockets were opened for the chosen mode.
struct TransportState {
  bool broadcast = false;
  bool unicast = false;
  bool multicast = false;
  bool tcp = false;
  bool ipx = false;
};

// One location of the location list, as start-up needs it.
struct LocationSummary {
  std::string id;
  std::string identity;
  std::string ip;
  std::int32_t type = 100;
};

inline constexpr std::int32_t kLocationPeerToPeer = 103;

// What the directory probes found.
struct DirectoryFacts {
  bool nds_detected = false;
  std::string nds_user;
  std::string nds_home_directory;
  bool domain_detected = false;
  std::string domain_full_name;
  bool adsi_detected = false;
  std::string adsi_full_name;
  bool gw_detected = false;
  std::string gw_display_name;
};

class StartupHooks {
 public:
  virtual ~StartupHooks() = default;

  // Sockets and datagrams.
  // The adapter address, when it is still unknown.
  virtual void cGetMACAddress() = 0;
  virtual void cInitIPComponents(const DatagramSocketSetup& setup) = 0;
  // Creates the IPX component on the socket number; without one the client has no IPX.
  virtual void cInitIPX(std::int32_t socket_number) = 0;
  // cEnableIP and cEnableIPX: opens the sockets of the chosen mode.
  virtual TransportState cEnableProtocols() = 0;
  virtual void DetachDatagramEvents() = 0;
  virtual void cDisableProtocols() = 0;
  // Frees the IPX component and the NetWare base.
  virtual void FreeIPX() = 0;
  // The client is closing: the dispatcher ignores records from now on.
  virtual void SetClosing() = 0;

  // Directory probes, in the order start-up runs them.
  virtual void cInitNDS() = 0;
  virtual void cInitDomain() = 0;
  virtual void cInitADSI() = 0;
  virtual void cInitGW() = 0;
  virtual DirectoryFacts Directory() = 0;
  // The full name of an NDS object; may raise an error.
  virtual std::string cGetNDSFullName(const std::string& name) = 0;

  // Locations.
  virtual bool CreateTDLocation(const std::string& path) = 0;
  virtual bool RefreshTDLocations(const std::string& path) = 0;
  // The location list in its order.
  virtual std::vector<LocationSummary> Locations() = 0;
  // The location chooser with its Connect button; the id chosen, or nothing.
  virtual std::optional<std::string> cShowLocations() = 0;
  // Saves the address as the server of the "Default" location in the table last refreshed, as
  // the connection wizard's Finish does: the first location of that name (in ID order), else a
  // new one. True once the table holds it.
  virtual bool SaveDefaultServer(const std::string& /*address*/) { return false; }

  // Connecting and the session.
  virtual void cConnect(const std::string& location_id) = 0;
  virtual bool TCPConnected() = 0;
  // The server's approval of this session has arrived.
  virtual bool ServerApproved() = 0;
  // A connect is under way (its outcome has not come yet).
  virtual bool TCPConnecting() { return false; }
  // Messages sent that the server has not confirmed yet.
  virtual std::size_t PendingSends() { return 0; }

  // Presence.
  virtual void ChangeStatus(std::string_view text, std::int32_t code, bool stamp, bool announce) = 0;
  virtual void SetAdvertisePending() = 0;
  virtual void cIdleHook(bool on) = 0;

  // The in-memory lists freed at close, by the close path's block name: "cUsers", "cChats",
  // "cMacros", "cChannels", "Dispatches", "cLocations", "cAppshares".
  virtual void FreeList(std::string_view block) = 0;
};

}  // namespace tavrel::client
