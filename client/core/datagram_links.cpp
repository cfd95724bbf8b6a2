/*
 * Opens the three UDP sockets (broadcast, unicast, multicast) and an optional IPX socket, sends
 * records over them as encrypted datagram fragments, and hands received datagrams to the
 * dispatcher. The order it expects is: cInitIPComponents may fix the ports first, cEnableIP and
 * cEnableIPX open the sockets, and cDisableProtocols closes them. Outgoing records pass through
 * cOutStream into a queue. cOutStreamWaiting drains that queue, stopping at a confirmation
 * question whenever cOutStreamVerify asks for one. cOutStreamNow then routes each record by server
 * mode, address and protocol choice to SendDatagrams or SendIPX. Open flags, indicators, the local
 * address and the sender of the datagram being handled all live in the shared LinkState, and
 * detached_ silences every receive path once set.
 */
#include "client/core/datagram_links.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>
#include <QVariant>

#include "client/core/dispatcher.h"
#include "client/core/guard.h"
#include "client/core/own_user_port.h"
#include "client/core/server_link.h"
#include "client/core/socket_errors.h"
#include "client/core/text_helpers.h"
#include "protocol/datagram_framing.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

// The question cOutStreamWaiting puts before each record while IP is chosen and the local address
// is not usable.
constexpr const char* kProtocolQuestion =
    "The TCP/IP protocol is not properly configured for the network.  You must provide a valid ip address and "
    "subnet mask in order to communicate.  Attempt to communicate regardless?";

// Built from the Qt runtime version, so the log names the library actually loaded.
std::string SocketsDescription() { return std::string("Qt ") + qVersion() + " sockets on Linux"; }

// Interfaces that are down, not running or loopback are skipped by cGetIPAddress.
bool UpAndNotLoopback(const QNetworkInterface& nic) {
  const auto flags = nic.flags();
  return flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning) &&
         !flags.testFlag(QNetworkInterface::IsLoopBack);
}

// The interface that holds the address, for joining and sending multicast.
QNetworkInterface InterfaceOf(const QHostAddress& address) {
  // Takes the first interface whose address entries hold the address. When none does, it returns
  // an invalid QNetworkInterface, and OpenSocket then joins the group on the system's default
  // interface.
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
      if (entry.ip() == address) return nic;
    }
  }
  return {};
}

// Only 1-65535 passes: 8080 gives 8080, while an empty optional, 0, -1 or 70000 give 0. Binding to
// port 0 lets the system pick a free port.
std::uint16_t PortOf(std::optional<std::int32_t> port) {
  return port && *port > 0 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
}

// Used to look for error codes inside the failure texts.
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Takes the first non-loopback interface, up or not, whose hardware address decodes to exactly six
// bytes, and returns it as lower-case hex without separators. For example, "00:1A:2B:3C:4D:5E"
// gives "001a2b3c4d5e". Returns an empty string when no interface qualifies.
std::string cGetMACAddress() {
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    if (nic.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
    const QByteArray mac = QByteArray::fromHex(nic.hardwareAddress().remove(':').toLatin1());
    if (mac.size() == 6) return mac.toHex().toStdString();
  }
  return {};
}

std::string cGetIPAddress() {
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    if (!UpAndNotLoopback(nic)) continue;
    for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback()) return ip.toString().toStdString();
    }
  }
  return "0.0.0.0";
}

// The sockets are created unbound; they only receive after cEnableIP binds them. The Watch calls
// wire each socket's readyRead to its own handler.
DatagramLinks::DatagramLinks(ClientState& state, LinkState& link, SettingsAccess& settings, WindowServices& windows,
                             LinkWindow& main_window, ServerLink& server, Dispatcher& dispatcher, LogWriter& log)
    : state_(state),
      link_(link),
      settings_(settings),
      windows_(windows),
      main_window_(main_window),
      server_(server),
      dispatcher_(dispatcher),
      log_(log),
      udpb_(std::make_unique<QUdpSocket>()),
      udpd_(std::make_unique<QUdpSocket>()),
      igmp_(std::make_unique<QUdpSocket>()) {
  Watch(*udpb_, &DatagramLinks::cUDPBDataIn, "TFMain.cUDPBDataIn");
  Watch(*udpd_, &DatagramLinks::cUDPDDataIn, "TFMain.cUDPDDataIn");
  Watch(*igmp_, &DatagramLinks::cIGMPDataIn, "TFMain.cIGMPDataIn");
}

// Severs every connection of the three sockets before the members are destroyed, so nothing a
// socket emits while closing can run a lambda that uses this object.
DatagramLinks::~DatagramLinks() {
  for (QUdpSocket* socket : {udpb_.get(), udpd_.get(), igmp_.get()})
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
}

// The lambda drains every pending datagram in one readyRead, because one signal can stand for
// several datagrams.
void DatagramLinks::Watch(QUdpSocket& socket, void (DatagramLinks::*event)(ByteView), const char* /*routine*/) {
  QUdpSocket* raw = &socket;
  QObject::connect(raw, &QUdpSocket::readyRead, raw, [this, raw, event] {
    // Handlers pump the events, and datagrams that arrive meanwhile wait here.
    while (raw->hasPendingDatagrams()) {
      const QNetworkDatagram datagram = raw->receiveDatagram();
      // While detached, datagrams are still read, so the queue empties, but they are then dropped
      // unhandled.
      if (detached_) continue;
      const QByteArray bytes = datagram.data();
      bool v4 = false;
      const quint32 ipv4 = datagram.senderAddress().toIPv4Address(&v4);
      link_.datagram_source = (v4 ? QHostAddress(ipv4) : datagram.senderAddress()).toString().toStdString();
      (this->*event)(ByteView(bytes.constData(), static_cast<std::size_t>(bytes.size())));
      // The sender is known only while its handler runs; code outside a receive sees an empty
      // source.
      link_.datagram_source.clear();
    }
  });
}

// The open options form's live radio button wins over the saved IPChosen, so unsaved choices take
// effect at once.
bool DatagramLinks::IPSelected() {
  const FormControls* options = settings_.options_form();
  return options != nullptr ? options->Checked("RIP") : settings_.options().IPChosen;
}

// Without the form this is the negation of the saved IP choice, so exactly one of IP and IPX
// holds, as the radio group guarantees with the form.
bool DatagramLinks::IPXSelected() {
  // RIP and RIPX are one radio group.
  const FormControls* options = settings_.options_form();
  return options != nullptr ? options->Checked("RIPX") : !settings_.options().IPChosen;
}

// Each field comes from the open protocol form when there is one, else from the saved protocol
// settings.
ProtocolChoice DatagramLinks::Choice() {
  ProtocolChoice c;
  const FormControls* protocol = settings_.protocol_form();
  c.ip = IPSelected();
  c.ipx = IPXSelected();
  c.broadcast = protocol != nullptr ? protocol->Checked("RBroadcast") : settings_.GetProtB("RBroadcast", kChecked);
  c.multicast = protocol != nullptr ? protocol->Checked("RMulticast") : settings_.GetProtB("RMulticast", kChecked);
  c.multicast_group = Trim(protocol != nullptr ? protocol->Text("EMulticast") : settings_.GetProtE("EMulticast", kText));
  const std::string ttl = protocol != nullptr ? protocol->Text("EMulticastTTL") : settings_.GetProtE("EMulticastTTL", kText);
  std::int32_t value = kDefaultMulticastTTL;
  // A TTL text that does not parse, such as "abc" or an empty field, gives kDefaultMulticastTTL.
  c.multicast_ttl = ParseInt32(ttl, value) ? value : kDefaultMulticastTTL;
  return c;
}

// The configured interface address comes first, then the host's own IPv4 address. DefaultAddress
// replaces either only when it is unusable and DefaultAddress is not empty.
void DatagramLinks::ChooseLocalAddress() {
  const ProtocolCache& protocol = settings_.protocol();
  std::string address = !protocol.InterfaceAddress.empty() ? protocol.InterfaceAddress : cGetIPAddress();
  if (!IsUsableAddress(address) && !protocol.DefaultAddress.empty()) address = protocol.DefaultAddress;
  link_.local_address = address;
  // Judged again after the fallback, so an unusable DefaultAddress still leaves the address
  // unusable with indicator 3.
  link_.local_address_usable = IsUsableAddress(address);
  link_.indicators.address = link_.local_address_usable ? 1 : 3;
}

// Binds the socket, sizes its buffers, and for multicast sets the TTL and joins the group. Any
// failure aborts the socket, logs, and returns false. The indicator is written on both outcomes: 1
// on success.
bool DatagramLinks::OpenSocket(Socket which, QUdpSocket& socket, const QHostAddress& bind_address,
                               std::uint16_t local_port, int& indicator) {
  std::string failure;
  // Drops any earlier binding, so a second cEnableIP rebinds rather than failing on an already
  // bound socket.
  socket.abort();
  // Only one instance may own the unicast port; broadcast and multicast receivers share theirs,
  // with this user's other instances (a second start with "/ALREADY") and no one else's.
  int code = 0;
  if (which == Socket::kUnicast) {
    if (!socket.bind(bind_address, local_port, QAbstractSocket::DontShareAddress)) code = WinsockCode(socket.error());
  } else {
    // Returns an error code, 0 when the bind succeeded.
    code = BindSharedWithOwnUser(socket, bind_address, local_port);
  }
  if (code != 0) {
    failure = SocketFailureText(code);
  } else {
    // Send and receive buffers both take the one size from Setup.
    const int buffer = Setup().buffer_size;
    socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, buffer);
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, buffer);
    if (which == Socket::kMulticast) {
      const ProtocolChoice choice = Choice();
      socket.setSocketOption(QAbstractSocket::MulticastTtlOption, choice.multicast_ttl);
      QHostAddress group;
      // The group text must parse as an address and be a multicast one. Otherwise the socket fails
      // with the failure text of code 10022.
      if (!group.setAddress(QString::fromStdString(choice.multicast_group)) || !group.isMulticast()) {
        failure = SocketFailureText(10022);
      } else {
        QHostAddress local;
        // Joins on the interface that holds the usable local address, when such an interface is
        // found; otherwise it joins on the default.
        const QNetworkInterface nic =
            link_.local_address_usable && local.setAddress(QString::fromStdString(link_.local_address))
                ? InterfaceOf(local)
                : QNetworkInterface();
        const bool joined = nic.isValid() ? socket.joinMulticastGroup(group, nic) : socket.joinMulticastGroup(group);
        if (!joined) {
          failure = SocketFailureText(WinsockCode(socket.error()));
        } else {
          // multicast_group_ is set only after a successful join; cOutStreamIGMP sends to it and
          // cDisableProtocols leaves it.
          if (nic.isValid()) socket.setMulticastInterface(nic);
          multicast_group_ = group;
        }
      }
    }
  }
  if (failure.empty()) {
    indicator = 1;
    return true;
  }
  socket.abort();
  // A failure text containing "10047" sets the indicator to 2; any other failure sets it to 3.
  indicator = Contains(failure, "10047") ? 2 : 3;
  // Code 10055 also marks the buffer indicator and logs a hint to lower /UDPBUFFER.
  if (Contains(failure, "10055")) {
    link_.indicators.buffers = 3;
    log_.cWriteDebugLog(which == Socket::kMulticast
                            ? "WINSOCK: Winsock buffers are not available for IP multicast.  Please reduce the buffer "
                              "using /UDPBUFFER= command line switch."
                            : "WINSOCK: Winsock buffers are not available for IP broadcast.  Please reduce the buffer "
                              "using /UDPBUFFER= command line switch.");
  }
  const char* kind = which == Socket::kBroadcast ? "WINSOCK: Broadcast Protocol Error :"
                     : which == Socket::kUnicast ? "WINSOCK: Unicast Protocol Error :"
                                                 : "WINSOCK: Multicast Protocol Error :";
  log_.cWriteDebugLog(kind + failure);
  return false;
}

// Probes TCP only by creating and closing a stream socket; nothing connects. It sets tcp_available
// and the unicast indicator from the result.
void DatagramLinks::TestTCP() {
  log_.cWriteDebugLog("WINSOCK: " + SocketsDescription());
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  if (probe >= 0) {
    ::close(probe);
    link_.indicators.unicast = 1;
    link_.tcp_available = true;
    return;
  }
  // errno is read straight after the failed socket call, before any other call can change it.
  const std::string failure = SocketFailureText(WinsockCodeForErrno(errno));
  link_.tcp_available = false;
  link_.indicators.unicast = Contains(failure, "10047") ? 2 : 3;
  if (Contains(failure, "10055")) {
    link_.indicators.buffers = 3;
    log_.cWriteDebugLog("WINSOCK: Winsock buffers are not available for TCP/IP.");
  }
  log_.cWriteDebugLog("WINSOCK: TCP/IP Protocol Error :" + failure);
}

// From now on Setup returns this copy instead of deriving the ports from the client state.
void DatagramLinks::cInitIPComponents(const DatagramSocketSetup& setup) { setup_ = setup; }

// In server mode no UDP socket opens: broadcast shows 2 and only TCP is probed. Outside server
// mode TestTCP is not run at all.
void DatagramLinks::cEnableIP() {
  Guarded(log_, "cEnableIP", [&] {
    ChooseLocalAddress();
    link_.indicators.buffers = 1;
    if (state_.run.ServerMode) {
      link_.indicators.broadcast = 2;
      TestTCP();
      return;
    }
    const DatagramSocketSetup setup = Setup();
    // Linux hands broadcasts and multicasts only to sockets bound to every address.
    link_.broadcast_open = OpenSocket(Socket::kBroadcast, *udpb_, QHostAddress(QHostAddress::AnyIPv4),
                                      PortOf(setup.broadcast_local), link_.indicators.broadcast);
    log_.cWriteDebugLog("WINSOCK: " + SocketsDescription());
    QHostAddress unicast_address(QHostAddress::AnyIPv4);
    // The unicast socket binds to the chosen local address only when that address is usable;
    // otherwise it binds to every IPv4 address.
    if (link_.local_address_usable) unicast_address.setAddress(QString::fromStdString(link_.local_address));
    link_.unicast_open = OpenSocket(Socket::kUnicast, *udpd_, unicast_address, PortOf(setup.unicast_local),
                                    link_.indicators.unicast);
    const ProtocolChoice choice = Choice();
    // The multicast socket opens only when IP and multicast are both chosen; otherwise
    // multicast_open keeps its previous value.
    if (choice.ip && choice.multicast) {
      link_.multicast_open = OpenSocket(Socket::kMulticast, *igmp_, QHostAddress(QHostAddress::AnyIPv4),
                                        PortOf(setup.multicast_local), link_.indicators.multicast);
    }
  });
}

// Derives the setup when cInitIPComponents gave none. For example, a second instance
// (AlreadyRunningFlag) leaves unicast_local unset, PortOf turns that into 0, and the unicast
// socket binds to a port the system picks.
DatagramSocketSetup DatagramLinks::Setup() const {
  if (setup_) return *setup_;
  // What start-up assigns: local ports only outside server mode, the broadcast and multicast
  // ones only when this run does not just send and quit, the unicast one only for the first
  // instance.
  DatagramSocketSetup setup;
  setup.buffer_size = state_.start.UDPBufferSize;
  setup.broadcast_remote = state_.policy.UDPBroadcastPort;
  setup.multicast_remote = state_.policy.UDPMulticastPort;
  setup.unicast_remote = state_.policy.UDPUnicastPort;
  if (!state_.run.ServerMode) {
    if (!state_.start.SendAndQuit) {
      setup.broadcast_local = setup.broadcast_remote;
      setup.multicast_local = setup.multicast_remote;
    }
    if (!state_.run.AlreadyRunningFlag) setup.unicast_local = setup.unicast_remote;
  }
  return setup;
}

// Builds the IPX object with one socket number for both ends, but does not open it; cEnableIPX
// does that. On an exception it logs, leaves ipx_ empty, and returns false.
bool DatagramLinks::CreateIPX(std::uint16_t socket_number) {
  try {
    ipx_ = std::make_unique<IPX>([this](std::string_view text) { settings_.cMessageDlg(text); });
    ipx_->SetLocalSocketNumber(socket_number);
    ipx_->SetRemoteSocketNumber(socket_number);
    // Data that arrives after DetachReceiveEvents is ignored here, as on the UDP sockets.
    ipx_->OnReceiveData = [this](IPX&, ByteView buffer, ByteView) {
      if (!detached_) cIPXBReceiveData(buffer);
    };
    return true;
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), "cInitIPX"));
    ipx_.reset();
    return false;
  }
}

// ipx_open is cleared even if destroying the object fails inside Guarded.
void DatagramLinks::FreeIPX() {
  Guarded(log_, "TFMain.FormClose Protocol", [&] { ipx_.reset(); });
  link_.ipx_open = false;
}

// Does nothing unless CreateIPX succeeded. The remote end is reset to the broadcast network and
// node before Open.
void DatagramLinks::cEnableIPX() {
  Guarded(log_, "cEnableIPX", [&] {
    if (!ipx_) return;
    ipx_->SetRemoteNetworkNumber(kIPXBroadcastNetwork);
    ipx_->SetRemoteNodeNumber(kIPXBroadcastNode);
    try {
      ipx_->Open();
      link_.ipx_open = true;
    } catch (const ESocketError& e) {
      link_.ipx_open = false;
      log_.cWriteDebugLog(std::string("WINSOCK: IPX Protocol Error :") + e.what());
    }
  });
}

// Closes only the sockets marked open and leaves the multicast group before closing its socket.
// The IPX object is kept, so cEnableIPX can open it again.
void DatagramLinks::cDisableProtocols() {
  Guarded(log_, "cDisableProtocols", [&] {
    if (ipx_) {
      try {
        ipx_->Close();
      } catch (const ESocketError&) {
        // The socket is gone either way.
      }
    }
    link_.ipx_open = false;
    if (link_.broadcast_open) udpb_->close();
    if (link_.unicast_open) udpd_->close();
    if (link_.multicast_open) {
      if (!multicast_group_.isNull()) igmp_->leaveMulticastGroup(multicast_group_);
      igmp_->close();
    }
    link_.broadcast_open = link_.unicast_open = link_.multicast_open = false;
  });
}

TransportState DatagramLinks::Transports() const {
  return TransportState{link_.broadcast_open, link_.unicast_open, link_.multicast_open, link_.tcp_available,
                        link_.ipx_open};
}

// One-way: nothing here clears detached_, so from now on every received datagram is dropped.
void DatagramLinks::DetachReceiveEvents() { detached_ = true; }

// Asks only when IP is chosen, the local address is unusable and messages are not suppressed, and
// not for a server on the loopback. The CConfirmProtError option then decides. ask starts false,
// so every early return means sending without a question.
bool DatagramLinks::cOutStreamVerify() {
  bool ask = false;
  Guarded(log_, "cOutStreamVerify:Boolean", [&] {
    if (!IPSelected() || link_.local_address_usable || state_.start.SuppressMessages) return;
    if (state_.run.ServerMode && link_.server_on_loopback) return;
    FormControls* options = settings_.options_form();
    ask = options != nullptr ? options->Checked("CConfirmProtError") : settings_.GetOptB("CConfirmProtError", kChecked);
  });
  return ask;
}

// The record and address are copied, because the caller's may be gone before the question is
// answered. For example, with three records queued while the question is open, each answer sends
// or drops the front record and then the drain resumes.
void DatagramLinks::cOutStream(const TaggedRecord& record, std::string_view address, std::int32_t code) {
  // A record waits behind one whose question is still open: records keep their order.
  waiting_.push_back(WaitingRecord{TaggedRecord(record.bytes()), std::string(address), code});
  // A longer queue already has a drain running or a question open, and that drain will reach the
  // new record.
  if (waiting_.size() == 1) cOutStreamWaiting();
}

void DatagramLinks::cOutStreamWaiting() {
  while (!waiting_.empty()) {
    if (cOutStreamVerify()) {
      // The question is answered later through the callback. Returning leaves the rest queued, and
      // the callback resumes the drain.
      windows_.TFConfirmExecute(nullptr, kProtocolQuestion, true, true, [this](ConfirmAnswer answer, bool show_again) {
        // The box's state is the user's option from now on; the question comes with every
        // record, so the settings are written only when it changed.
        if (!show_again) {
          Guarded(log_, "cOutStreamVerify:Boolean", [&] {
            settings_.SetOption("CConfirmProtError", false);
          });
        }
        // The queue may have been emptied while the question was open.
        if (waiting_.empty()) return;
        WaitingRecord asked = std::move(waiting_.front());
        waiting_.pop_front();
        // Any answer but Yes drops that one record; the following records are still considered.
        if (answer == ConfirmAnswer::kYes) cOutStreamNow(asked);
        cOutStreamWaiting();
      });
      return;
    }
    WaitingRecord next = std::move(waiting_.front());
    waiting_.pop_front();
    cOutStreamNow(next);
  }
}

// In server mode every record goes to the TCP server link, whatever its address. An empty address
// fans out to every broadcast target, the multicast group and every IPX target. Otherwise an
// address with a colon goes to IPX, and any address to unicast UDP. Exceptions are logged and
// shown in a message.
void DatagramLinks::cOutStreamNow(const WaitingRecord& waiting) {
  try {
    const TaggedRecord& copy = waiting.record;
    const std::string_view address = waiting.address;
    if (state_.run.ServerMode) {
      server_.cOutStreamTCP(copy, waiting.code);
      return;
    }
    const ProtocolChoice choice = Choice();
    if (address.empty()) {
      if (choice.ip && choice.broadcast && link_.broadcast_open) {
        const std::vector<std::string> targets = state_.lists.IPBroadcast;
        for (const std::string& target : targets) cOutStreamUDPB(copy, target);
      }
      if (choice.ip && choice.multicast && link_.multicast_open) cOutStreamIGMP(copy);
      if (choice.ipx && link_.ipx_open) {
        const std::vector<std::string> targets = state_.lists.IPX;
        for (const std::string& target : targets) cOutStreamIPXB(copy, target);
      }
      return;
    }
    if (choice.ipx && link_.ipx_open && address.find(':') != std::string_view::npos) cOutStreamIPXB(copy, address);
    if (choice.ip && link_.unicast_open) cOutStreamUDPD(copy, address);
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), "cOutStream"));
    settings_.cMessageDlg(std::string(e.what()) + " Unable to communicate using the selected protocol.");
  }
}

// A literal address is taken as it is. Otherwise a blocking host lookup supplies the first IPv4
// result. When there is none it throws with the failure text of code 11001, ending that one send.
QHostAddress DatagramLinks::Resolve(std::string_view host) {
  const QString text = QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size())).trimmed();
  QHostAddress address;
  if (address.setAddress(text)) return address;
  for (const QHostAddress& found : QHostInfo::fromName(text).addresses()) {
    if (found.protocol() == QAbstractSocket::IPv4Protocol) return found;
  }
  throw std::runtime_error(SocketFailureText(11001));
}

// Stops silently on an unbound socket or a failed encryption. Each packet gets a fresh unique id,
// which DatagramFragment puts into its fragments.
void DatagramLinks::SendDatagrams(QUdpSocket& socket, const QHostAddress& host, std::uint16_t port,
                                  const TaggedRecord& record) {
  // A socket that is not active sends nothing.
  if (socket.state() != QAbstractSocket::BoundState) return;
  Bytes packet = record.bytes();
  if (!cEncryptNetSum(packet, kCipherFixedStream, link_.cipher)) return;
  const std::string packet_id = CreateUniqueID();
  if (packet_id.empty()) throw std::runtime_error("No packet id could be made");
  std::size_t expected = 0;
  if (packet.size() > kDatagramFragmentSize) {
    main_window_.SetHourglass(true);
    // Rounded down. For example, a packet of 3.5 fragment sizes gives an expected count of 3, so
    // progress shows 33 after the first fragment and 66 after the second.
    expected = packet.size() / kDatagramFragmentSize;
  }
  const std::vector<Bytes> datagrams = DatagramFragment(packet, packet_id);
  std::size_t sent = 0;
  for (const Bytes& datagram : datagrams) {
    bool went_out = false;
    // Each failed write waits for the socket to become writable before the next try. A socket that
    // stops being bound ends the tries.
    for (int attempt = 0; attempt < kTriesPerDatagram && !went_out; ++attempt) {
      if (socket.state() != QAbstractSocket::BoundState) break;
      went_out = socket.writeDatagram(datagram.data(), static_cast<qint64>(datagram.size()), host, port) ==
                 static_cast<qint64>(datagram.size());
      // A full send buffer drains by itself: wait for it here rather than running the events
      // of windows that may close under the caller.
      if (!went_out) WaitWritable(socket.socketDescriptor(), 10);
    }
    // A fragment that did not go out in five tries ends the packet; receivers keep a stub.
    if (!went_out) break;
    ++sent;
    if (expected > 0 && sent < datagrams.size() && sent != expected)
      main_window_.SetProgress(static_cast<int>(sent * 100 / expected));
  }
  // The send indicator lights only if at least one fragment left. The hourglass and progress are
  // reset even after a partial send.
  if (sent > 0) link_.indicators.send = 1;
  main_window_.SetHourglass(false);
  main_window_.SetProgress(0);
}

void DatagramLinks::cOutStreamUDPB(const TaggedRecord& record, std::string_view address) {
  Guarded(log_, "cOutStreamUDPB", [&] {
    // Broadcast goes to each resolved target on the broadcast remote port.
    SendDatagrams(*udpb_, Resolve(address), PortOf(Setup().broadcast_remote), record);
  });
}

void DatagramLinks::cOutStreamUDPD(const TaggedRecord& record, std::string_view address) {
  Guarded(log_, "cOutStreamUDPD", [&] {
    SendDatagrams(*udpd_, Resolve(address), PortOf(Setup().unicast_remote), record);
  });
}

void DatagramLinks::cOutStreamIGMP(const TaggedRecord& record) {
  Guarded(log_, "cOutStreamIGMP", [&] {
    // Without a joined group there is nowhere to send, so nothing goes out.
    if (multicast_group_.isNull()) return;
    SendDatagrams(*igmp_, multicast_group_, PortOf(Setup().multicast_remote), record);
  });
}

// Splits the address as "network:node", upper-cased and trimmed. For example, " 0000ab12 : " gives
// network "0000AB12" and, with the node empty, kIPXBroadcastNode. An address with no colon is all
// network, sent to the broadcast node.
void DatagramLinks::cOutStreamIPXB(const TaggedRecord& record, std::string_view address) {
  Guarded(log_, "cOutStreamIPXB", [&] {
    if (!ipx_ || !ipx_->IsOpen()) return;
    ipx_->SetRemoteNetworkNumber(kIPXBroadcastNetwork);
    ipx_->SetRemoteNodeNumber(kIPXBroadcastNode);
    const std::size_t colon = address.find(':');
    const std::string network = UpperCase(Trim(address.substr(0, colon)));
    std::string node = colon == std::string_view::npos ? std::string() : UpperCase(Trim(address.substr(colon + 1)));
    if (node.empty()) node = kIPXBroadcastNode;
    ipx_->SetRemoteNetworkNumber(network);
    ipx_->SetRemoteNodeNumber(node);
    SendIPX(record);
  });
}

// Like SendDatagrams, but sends through the IPX object, which is checked before every try.
void DatagramLinks::SendIPX(const TaggedRecord& record) {
  Bytes packet = record.bytes();
  if (!cEncryptNetSum(packet, kCipherFixedStream, link_.cipher)) return;
  const std::string packet_id = CreateUniqueID();
  if (packet_id.empty()) throw std::runtime_error("No packet id could be made");
  std::size_t expected = 0;
  if (packet.size() > kDatagramFragmentSize) {
    main_window_.SetHourglass(true);
    expected = packet.size() / kDatagramFragmentSize;
  }
  const std::vector<Bytes> datagrams = DatagramFragment(packet, packet_id);
  std::size_t sent = 0;
  for (const Bytes& datagram : datagrams) {
    bool went_out = false;
    for (int attempt = 0; attempt < kTriesPerDatagram && !went_out;) {
      if (!ipx_ || !ipx_->IsOpen()) break;
      went_out = ipx_->Send(datagram) >= 0;
      // A would-block failure costs a try only when the wait ends without room; any other failure
      // costs one at once.
      if (!went_out && ipx_->LastError() == kWsaWouldBlock) {
        // Would block: wait for the socket; only a wait that ends without room costs a try.
        if (!WaitWritable(ipx_->Descriptor(), 10)) ++attempt;
        continue;
      }
      ++attempt;
    }
    if (!went_out) break;
    ++sent;
    if (expected > 0 && sent < datagrams.size() && sent != expected)
      main_window_.SetProgress(static_cast<int>(sent * 100 / expected));
  }
  if (sent > 0) link_.indicators.send = 1;
  main_window_.SetHourglass(false);
  main_window_.SetProgress(0);
}

// Everything is dropped while the link closes. The receive indicator lights only when the datagram
// came over the selected protocol, yet every datagram is still dispatched.
void DatagramLinks::Receive(ByteView datagram, Transport from, bool touches_receive) {
  if (link_.closing) return;
  if (touches_receive) link_.indicators.receive = 1;
  // No pump after the datagram, as on the server link: posted deletions run in the main loop.
  dispatcher_.Receive(datagram, from);
}

void DatagramLinks::cUDPBDataIn(ByteView datagram) {
  // Broadcast, unicast and multicast datagrams all count as IP traffic for the receive indicator.
  Guarded(log_, "TFMain.cUDPBDataIn", [&] { Receive(datagram, Transport::kBroadcast, IPSelected()); });
}

void DatagramLinks::cUDPDDataIn(ByteView datagram) {
  Guarded(log_, "TFMain.cUDPDDataIn", [&] { Receive(datagram, Transport::kUnicast, IPSelected()); });
}

void DatagramLinks::cIGMPDataIn(ByteView datagram) {
  Guarded(log_, "TFMain.cIGMPDataIn", [&] { Receive(datagram, Transport::kMulticast, IPSelected()); });
}

void DatagramLinks::cIPXBReceiveData(ByteView data) {
  // IPX data counts toward the receive indicator only while IPX is the selected protocol.
  Guarded(log_, "TFMain.cIPXBReceiveData", [&] { Receive(data, Transport::kIPX, IPXSelected()); });
}

}  // namespace tavrel::client
