#pragma once
// The client's links in one object: the shared link state, the dispatcher, the server link,
// the datagram links, the channel set, the locations and connecting, wired to each other.
// Start-up, the close path and the handlers of later parts reach them through it.
#include <string>

#include "client/core/client_channels.h"
#include "client/core/client_state.h"
#include "client/core/collaboration_services.h"
#include "client/core/connecting.h"
#include "client/core/datagram_links.h"
#include "client/core/dial_up.h"
#include "client/core/dispatcher.h"
#include "client/core/link_handlers.h"
#include "client/core/link_state.h"
#include "client/core/link_window.h"
#include "client/core/locations.h"
#include "client/core/personal_tables.h"
#include "client/core/server_link.h"
#include "client/core/settings_access.h"
#include "client/core/window_services.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

struct ClientLinksParts {
  ClientState& state;
  SettingsAccess& settings;
  WindowServices& windows;
  CollaborationServices& collaboration;
  SessionHandlers& session;
  ReceptionHandlers& reception;
  StatusHandlers& status;
  LinkWindow& main_window;
  PersonalTables& tables;
  DialUp& dial;
  LogWriter& log;
};

class ClientLinks {
 public:
  explicit ClientLinks(ClientLinksParts parts);
  ClientLinks(const ClientLinks&) = delete;
  ClientLinks& operator=(const ClientLinks&) = delete;

  LinkState& link() { return link_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  ServerLink& server() { return server_; }
  DatagramLinks& datagrams() { return datagrams_; }
  ClientChannels& channels() { return channels_; }
  Locations& locations() { return locations_; }
  Connecting& connecting() { return connecting_; }

  // cOutStream, for every sender of the client.
  void cOutStream(const TaggedRecord& record, std::string_view address, std::int32_t code) {
    datagrams_.cOutStream(record, address, code);
  }
  // The close path has begun: nothing but UserDisconnect is dispatched from now on.
  void SetClosing() { link_.closing = true; }
  // Start-up's protocol step: cEnableIP and cEnableIPX, then which transports work.
  TransportState cEnableProtocols();
  // The close path frees the lists of these blocks: "cChannels", "Dispatches", "cLocations";
  // false for a block that is not the links'.
  bool FreeList(std::string_view block);
  // The "Locations" menu item: the dialog without Connect, then a connect to what came back.
  void MMLocationsClick();
  // The "Locations" button performs the menu item.
  void BLocationsClick() { MMLocationsClick(); }

 private:
  ClientLinksParts parts_;
  LinkState link_;
  // Members name each other before all are built; none is used until construction ends.
  Dispatcher dispatcher_;
  ServerLink server_;
  DatagramLinks datagrams_;
  ClientChannels channels_;
  Locations locations_;
  Connecting connecting_;
};

}  // namespace tavrel::client
