/*
 * Builds the client's link objects in one place and wires them together. Each object gets
 * references to the shared parts and to its siblings, and the dial-up callbacks are pointed at the
 * server link and the locations. After that the object only routes calls: enabling protocols at
 * start-up, freeing named lists on close, and the Locations menu action.
 */
#include "client/core/client_links.h"

#include "client/core/guard.h"

namespace tavrel::client {

ClientLinks::ClientLinks(ClientLinksParts parts)
    : parts_(parts),
      dispatcher_(parts.state, link_, parts.settings, channels_,
                  DispatchHandlers{parts.session, parts.reception, parts.status, parts.windows, parts.collaboration,
                                   parts.main_window},
                  parts.log),
      server_(parts.state, link_, parts.settings, parts.windows, parts.main_window, parts.session, dispatcher_,
              connecting_, datagrams_, parts.log),
      datagrams_(parts.state, link_, parts.settings, parts.windows, parts.main_window, server_, dispatcher_,
                 parts.log),
      channels_(parts.state, link_, datagrams_, parts.log),
      locations_(parts.tables, parts.windows, parts.log),
      connecting_(parts.state, link_, parts.settings, parts.windows, locations_, server_, parts.dial, parts.log) {
  // The dial-up status, error and phonebook callbacks capture this object. Dial-up events
  // therefore reach the server link and the locations built here.
  parts.dial.on_status = [this](std::string_view status, std::string_view operation) {
    server_.cRASStatus(status, operation);
  };
  parts.dial.on_error = [this](std::string_view error) { server_.cRASError(error); };
  parts.dial.on_phonebook_entry = [this](std::string_view entry) { locations_.cRASPhonebookEntry(entry); };
}

TransportState ClientLinks::cEnableProtocols() {
  // IP is enabled before IPX. Transports then reports which of them are usable after both tries.
  datagrams_.cEnableIP();
  datagrams_.cEnableIPX();
  return datagrams_.Transports();
}

bool ClientLinks::FreeList(std::string_view block) {
  if (block == "cChannels") {
    Guarded(parts_.log, "TFMain.FormClose cChannels", [&] { channels_.FreeChannels(); });
  } else if (block == "Dispatches") {
    dispatcher_.FreeDispatches();
  } else if (block == "cLocations") {
    Guarded(parts_.log, "TFMain.FormClose cLocations", [&] { locations_.FreeLocations(); });
  } else {
    return false;
  }
  return true;
}

void ClientLinks::MMLocationsClick() {
  Guarded(parts_.log, "TFMain.MMLocationsClick", [&] {
    // The callback gets the chosen location id and connects to it. A failure in connecting is
    // logged under the same name as the menu click.
    locations_.cShowLocations(false, [this](const std::string& id) {
      Guarded(parts_.log, "TFMain.MMLocationsClick", [&] { connecting_.cConnect(id); });
    });
  });
}

}  // namespace tavrel::client
