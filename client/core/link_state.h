#pragma once
// What the client's links share: the cipher objects and the session's cipher code, the closing
// flag, the local address, which transports are open, the dial-up line, and the protocol status
// indicators that the options window shows. One instance, owned by the links.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/envelope.h"
#include "protocol/record_codec.h"

namespace tavrel::client {

// Indicator values: 0 not set yet, 1 green, 2 yellow, 3 red.
struct ProtocolIndicators {
  int broadcast = 0;
  int unicast = 0;  // also stands for the TCP link
  int multicast = 0;
  int buffers = 0;
  int address = 0;
  int send = 0;
  int receive = 0;
  int checksum = 0;  // once red, red for the run
};

struct LinkState {
  // The client's cipher objects; the session fills in the server key and the session keys.
  CipherContext cipher;
  // The server's CipherMethod once its UserConnect arrived.
  std::int32_t session_cipher_code = kCipherNone;
  // Set when the main window's close path begins: nothing but UserDisconnect is dispatched.
  bool closing = false;
  // The address the datagram sockets bind to, refreshed by every TCP connect.
  std::string local_address;
  bool local_address_usable = false;
  // The server link ends on this machine's loopback: it needs no LAN address.
  bool server_on_loopback = false;
  bool broadcast_open = false;
  bool unicast_open = false;
  bool multicast_open = false;
  bool ipx_open = false;
  bool tcp_available = false;
  bool dial_up_active = false;
  // The sender of the datagram being dispatched; empty outside a datagram's dispatch.
  std::string datagram_source;
  ProtocolIndicators indicators;
};

// Where a line or datagram came in.
enum class Transport { kTCP, kBroadcast, kUnicast, kMulticast, kIPX, kLoopback };

// The one way out for records (cOutStream): an empty address means everyone.
class RecordSender {
 public:
  virtual ~RecordSender() = default;
  virtual void cOutStream(const TaggedRecord& record, std::string_view address, std::int32_t code) = 0;
};

// Handles pending events of the client's thread (socket events, timers, windows), so that
// packets keep moving while a long send or a handler is under way.
void PumpMessages();

// Waits, without handling any event, until the socket may take another datagram or `ms`
// milliseconds passed; false when it still may not.
bool WaitWritable(std::intptr_t descriptor, int ms);

// False for "0.0.0.0", for 127.0.0.0/8 and for anything that is not an IPv4 address.
bool IsUsableAddress(std::string_view address);

}  // namespace tavrel::client
