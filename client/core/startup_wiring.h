/*
 * StartupWiring adapts the start-up hooks to the concrete client objects, holding references to
 * them and forwarding most calls one to one. The outgoing message queue is the one part not given
 * at construction: it is attached later through set_outgoing, and until then PendingSends reports
 * zero. TCPConnected and TCPConnecting both ask the server link, for a finished connection and for
 * one still under way.
 */
#pragma once
// Start-up's and the close path's calls into the rest of the client core: the links (sockets,
// IPX, locations, connecting), the session's approval, own presence, the directory probes and
// the in-memory lists.
#include <string>

#include "client/core/client_links.h"
#include "client/core/directory_probes.h"
#include "client/core/outgoing_messages.h"
#include "client/core/own_presence.h"
#include "client/core/server_session.h"
#include "client/core/startup_hooks.h"
#include "client/core/status_reception.h"

namespace tavrel::client {

class StartupWiring final : public StartupHooks {
 public:
  // All six objects are held by reference and none is owned, so each must outlive the wiring. The
  // memberships are only read, and are read afresh on each Directory call.
  StartupWiring(ClientLinks& links, ServerSession& session, OwnPresence& presence, StatusReception& status,
                DirectoryProbes& probes, const DirectoryMemberships& memberships)
      : links_(links),
        session_(session),
        presence_(presence),
        status_(status),
        probes_(probes),
        memberships_(memberships) {}

  void cGetMACAddress() override;
  void cInitIPComponents(const DatagramSocketSetup& setup) override { links_.datagrams().cInitIPComponents(setup); }
  void cInitIPX(std::int32_t socket_number) override;
  TransportState cEnableProtocols() override { return links_.cEnableProtocols(); }
  void DetachDatagramEvents() override { links_.datagrams().DetachReceiveEvents(); }
  void cDisableProtocols() override { links_.datagrams().cDisableProtocols(); }
  void FreeIPX() override;
  void SetClosing() override { links_.SetClosing(); }

  void cInitNDS() override { probes_.cInitNDS(); }
  void cInitDomain() override { probes_.cInitDomain(); }
  void cInitADSI() override { probes_.cInitADSI(); }
  void cInitGW() override { probes_.cInitGW(); }
  DirectoryFacts Directory() override;
  std::string cGetNDSFullName(const std::string& name) override { return probes_.cGetNDSFullName(name); }

  bool CreateTDLocation(const std::string& path) override { return links_.locations().CreateTDLocation(path); }
  bool RefreshTDLocations(const std::string& path) override { return links_.locations().RefreshTDLocations(path); }
  std::vector<LocationSummary> Locations() override;
  std::optional<std::string> cShowLocations() override;
  bool SaveDefaultServer(const std::string& address) override;

  void cConnect(const std::string& location_id) override { links_.connecting().cConnect(location_id); }
  bool TCPConnected() override { return links_.server().Connected(); }
  bool ServerApproved() override { return session_.approved(); }
  bool TCPConnecting() override { return links_.server().ConnectPending(); }
  // Stays 0 until set_outgoing gives a non-null pointer; passing nullptr again returns it to 0.
  std::size_t PendingSends() override { return outgoing_ != nullptr ? outgoing_->pending() : 0; }
  // Keeps the pointer without owning it, so the queue must outlive the wiring or be detached first
  // with nullptr.
  void set_outgoing(const OutgoingMessages* outgoing) { outgoing_ = outgoing; }

  void ChangeStatus(std::string_view text, std::int32_t code, bool stamp, bool announce) override {
    presence_.ChangeStatus(text, code, stamp, announce);
  }
  void SetAdvertisePending() override { presence_.SetAdvertisePending(); }
  void cIdleHook(bool on) override { presence_.cIdleHook(on); }

  void FreeList(std::string_view block) override;

 private:
  ClientLinks& links_;
  ServerSession& session_;
  OwnPresence& presence_;
  StatusReception& status_;
  DirectoryProbes& probes_;
  const DirectoryMemberships& memberships_;
  // Null means no queue is attached yet.
  const OutgoingMessages* outgoing_ = nullptr;
};

}  // namespace tavrel::client
