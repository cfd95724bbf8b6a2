#pragma once
// The client's way out for every record (cOutStream): to the server over TCP in server mode,
// else to the peers as datagrams by UDP broadcast, IP multicast, UDP unicast or IPX; the
// machine's addresses; the opening and closing of the datagram sockets; the datagram receive
// events; and the protocol status indicators. (The loopback control socket is LoopbackControl.)
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QHostAddress>

#include "client/core/client_state.h"
#include "client/core/ipx_socket.h"
#include "client/core/link_state.h"
#include "client/core/link_window.h"
#include "client/core/settings_access.h"
#include "client/core/startup_hooks.h"
#include "client/core/window_services.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"

class QUdpSocket;

namespace tavrel::client {

class Dispatcher;
class ServerLink;

inline constexpr int kTriesPerDatagram = 5;
inline constexpr int kDefaultMulticastTTL = 7;
inline constexpr const char* kDefaultMulticastGroup = "230.45.45.1";
inline constexpr const char* kIPXBroadcastNetwork = "00.00.00.00";
inline constexpr const char* kIPXBroadcastNode = "FF.FF.FF.FF.FF.FF";

// The MAC address of the first network adapter as 12 lower-case hexadecimal digits; empty
// when there is none.
std::string cGetMACAddress();
// The first IPv4 address of an up, non-loopback interface; "0.0.0.0" when there is none.
std::string cGetIPAddress();

// The protocol options the routing reads: the live hidden forms while someone holds them (so
// the command line's and the settings block's values count during start-up), else what is
// saved for the user.
struct ProtocolChoice {
  bool ip = true;
  bool ipx = false;
  bool broadcast = true;
  bool multicast = false;
  std::string multicast_group = kDefaultMulticastGroup;
  int multicast_ttl = kDefaultMulticastTTL;
};

class DatagramLinks final : public RecordSender {
 public:
  DatagramLinks(ClientState& state, LinkState& link, SettingsAccess& settings, WindowServices& windows,
                LinkWindow& main_window, ServerLink& server, Dispatcher& dispatcher, LogWriter& log);
  ~DatagramLinks() override;
  DatagramLinks(const DatagramLinks&) = delete;
  DatagramLinks& operator=(const DatagramLinks&) = delete;

  ProtocolChoice Choice();
  bool IPSelected();
  bool IPXSelected();

  // Start-up: buffer sizes and ports of the broadcast, multicast and unicast sockets. Without
  // it cEnableIP takes them from the state as start-up would.
  void cInitIPComponents(const DatagramSocketSetup& setup);
  // Start-up: choose the local address, open the peer sockets (peer mode) or test TCP (server
  // mode), set the indicators. Ports and buffers come from the state (settings-block ports,
  // "/UDPBUFFER").
  void cEnableIP();
  // Start-up: open the IPX socket, when the IPX component exists.
  void cEnableIPX();
  // Close path: close IPX and the peer sockets that were opened (not TCP, not loopback).
  void cDisableProtocols();
  // The IPX component, made at start-up with its local and remote socket number; false when
  // it could not be made.
  bool CreateIPX(std::uint16_t socket_number);
  void FreeIPX();
  IPX* ipx() { return ipx_.get(); }
  // Which transports work after cEnableIP and cEnableIPX.
  TransportState Transports() const;
  // Close path: no datagram is received from here on.
  void DetachReceiveEvents();

  // Whether a record must wait for the user's word: no local address is usable for the
  // protocol and the option asks.
  bool cOutStreamVerify();
  void cOutStream(const TaggedRecord& record, std::string_view address, std::int32_t code) override;
  void cOutStreamUDPB(const TaggedRecord& record, std::string_view address);
  void cOutStreamUDPD(const TaggedRecord& record, std::string_view address);
  void cOutStreamIGMP(const TaggedRecord& record);
  void cOutStreamIPXB(const TaggedRecord& record, std::string_view address);

  // The receive events, one per socket.
  void cUDPBDataIn(ByteView datagram);
  void cUDPDDataIn(ByteView datagram);
  void cIGMPDataIn(ByteView datagram);
  void cIPXBReceiveData(ByteView data);

 private:
  enum class Socket { kBroadcast, kUnicast, kMulticast };
  // Opens one peer socket; failures set its indicator and write the diagnostic lines.
  bool OpenSocket(Socket which, QUdpSocket& socket, const QHostAddress& bind_address, std::uint16_t local_port,
                  int& indicator);
  void ChooseLocalAddress();
  void TestTCP();
  DatagramSocketSetup Setup() const;
  // Envelopes with code 106 and sends the fragments and the end datagram, 5 tries each.
  void SendDatagrams(QUdpSocket& socket, const QHostAddress& host, std::uint16_t port, const TaggedRecord& record);
  void SendIPX(const TaggedRecord& record);
  void Receive(ByteView datagram, Transport from, bool touches_receive);
  void Watch(QUdpSocket& socket, void (DatagramLinks::*event)(ByteView), const char* routine);
  QHostAddress Resolve(std::string_view host);

  // A record on its way out, with where it goes.
  struct WaitingRecord {
    TaggedRecord record;
    std::string address;
    std::int32_t code = 0;
  };
  // Sends the waiting records in order, up to one whose question goes to the user first.
  void cOutStreamWaiting();
  void cOutStreamNow(const WaitingRecord& waiting);

  ClientState& state_;
  LinkState& link_;
  SettingsAccess& settings_;
  WindowServices& windows_;
  LinkWindow& main_window_;
  ServerLink& server_;
  Dispatcher& dispatcher_;
  LogWriter& log_;
  std::unique_ptr<QUdpSocket> udpb_;  // broadcast
  std::unique_ptr<QUdpSocket> udpd_;  // unicast
  std::unique_ptr<QUdpSocket> igmp_;  // multicast
  std::unique_ptr<IPX> ipx_;
  QHostAddress multicast_group_;
  std::optional<DatagramSocketSetup> setup_;
  bool detached_ = false;
  std::deque<WaitingRecord> waiting_;
};

}  // namespace tavrel::client
