#pragma once
// The IPX datagram component. Linux has no IPX, so the component keeps its interface and
// carries each IPX datagram (its 30-byte IPX header, then the data) as a UDP broadcast on the
// port derived from the IPX socket number; receivers filter by destination network, node,
// socket and packet type as an IPX stack would. So IPX peer mode works between our clients.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QHostAddress>

#include "client/core/ipx_header.h"
#include "protocol/bytes.h"

class QUdpSocket;

namespace tavrel::client {

class ESocketError : public std::runtime_error {
 public:
  ESocketError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

inline constexpr std::size_t kIPXReceiveBufferSize = 4096;
inline constexpr int kIPXDefaultMaxDatagram = 546;
// Ethernet payload less the IPX header.
inline constexpr int kIPXCarriedMaxDatagram = 1470;
inline constexpr std::uint16_t kIPXDefaultSocketNumber = 22136;
// Notification words of the error event.
inline constexpr int kIPXEventRead = 1;
inline constexpr int kIPXEventWrite = 2;

// The UDP port that carries an IPX socket number.
constexpr std::uint16_t IPXCarrierPort(std::uint16_t socket_number) { return socket_number; }

class IPX {
 public:
  using ReceiveData = std::function<void(IPX& sender, ByteView buffer, ByteView sock_addr)>;
  using SendDataEmpty = std::function<void(IPX& sender)>;
  using ErrorHappened = std::function<void(IPX& sender, int event_word, int error_code, const std::string& message)>;

  // `show_message` shows a construction failure (a message box in the program).
  explicit IPX(std::function<void(std::string_view)> show_message = {});
  ~IPX();
  IPX(const IPX&) = delete;
  IPX& operator=(const IPX&) = delete;

  // Opens and binds the socket; nothing when already open. Throws ESocketError.
  void Open();
  // Throws ESocketError when the close fails; the socket is closed whatever happens.
  void Close();
  bool IsOpen() const;
  // One datagram to the remote address: the bytes sent, or -1 with LastError() set.
  int Send(ByteView data);
  int LastError() const { return last_error_; }
  // The carrier socket's descriptor (-1 while closed), to wait on when a send would block.
  std::intptr_t Descriptor() const;

  bool AllowSendBroadcast() const { return allow_send_broadcast_; }
  void SetAllowSendBroadcast(bool on) { allow_send_broadcast_ = on; }
  bool ReceiveHeader() const { return receive_header_; }
  void SetReceiveHeader(bool on) { receive_header_ = on; }
  bool Linger() const { return linger_; }
  void SetLinger(bool on) { linger_ = on && linger_timeout_ != 0; }
  std::uint16_t LingerTimeout() const { return linger_timeout_; }
  void SetLingerTimeout(std::uint16_t timeout);
  std::uint16_t LocalSocketNumber() const { return local_socket_; }
  void SetLocalSocketNumber(std::uint16_t number) { local_socket_ = number; }
  std::string RemoteNetworkNumber() const { return FormatIPXNumber(remote_network_); }
  void SetRemoteNetworkNumber(std::string_view text) { remote_network_ = ParseIPXNumber<4>(text); }
  std::string RemoteNodeNumber() const { return FormatIPXNumber(remote_node_); }
  void SetRemoteNodeNumber(std::string_view text) { remote_node_ = ParseIPXNumber<6>(text); }
  std::uint16_t RemoteSocketNumber() const { return remote_socket_; }
  void SetRemoteSocketNumber(std::uint16_t number) { remote_socket_ = number; }
  bool PacketTypeFiltered() const { return packet_type_filtered_; }
  void SetPacketTypeFiltered(bool on) { packet_type_filtered_ = on; }
  std::uint32_t PacketTypeFilter() const { return packet_type_filter_; }
  void SetPacketTypeFilter(std::uint32_t type) { packet_type_filter_ = type; }
  std::uint32_t SendPacketType() const { return send_packet_type_; }
  void SetSendPacketType(std::uint32_t type) { send_packet_type_ = type; }

  // Known after Open.
  int MaxDatagramSize() const { return max_datagram_; }
  std::string LocalNetworkNumber() const { return FormatIPXNumber(local_network_); }
  std::string LocalNodeNumber() const { return FormatIPXNumber(local_node_); }

  ReceiveData OnReceiveData;
  SendDataEmpty OnSendDataEmpty;
  ErrorHappened OnErrorHappened;

 private:
  void ReadPending();
  void Deliver(ByteView datagram);

  std::unique_ptr<QUdpSocket> socket_;
  std::vector<QHostAddress> carriers_;  // the broadcast addresses found at Open
  int last_error_ = 0;
  bool allow_send_broadcast_ = true;
  bool receive_header_ = false;
  bool linger_ = false;
  std::uint16_t linger_timeout_ = 0;
  std::uint16_t local_socket_ = kIPXDefaultSocketNumber;
  IPXNetwork remote_network_{};
  IPXNode remote_node_{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint16_t remote_socket_ = kIPXDefaultSocketNumber;
  bool packet_type_filtered_ = false;
  std::uint32_t packet_type_filter_ = 4;
  std::uint32_t send_packet_type_ = 4;
  int max_datagram_ = kIPXDefaultMaxDatagram;
  IPXNetwork local_network_{};
  IPXNode local_node_{};
};

}  // namespace tavrel::client
