#pragma once
// The logon-desktop input service: input records that the host forwards over loopback UDP,
// gathered piece by piece up to "EOL", checked and replayed on the configured display.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_owner.h"
#include "protocol/bytes.h"
#include "remote/desktop.h"

namespace tavrel::remote {

inline constexpr std::uint16_t kLumivarPort = 30010;
inline constexpr std::size_t kLumivarMaxDatagram = 384;

using platform::UdpSocketOwner;

// One record as the host sends it to the service: the record in its envelope (code 100), cut in
// pieces of 384 bytes, then "EOL".
std::vector<Bytes> LumivarDatagrams(ByteView record);

class LumivarService {
 public:
  struct Options {
    uid_t host_uid = 0;  // besides root, the one user whose host may send
    std::string table = "/proc/net/udp";
    std::function<void(const std::string&)> log;
  };
  // `input` is the display's input; null when the display could not be opened.
  LumivarService(Options options, InputSink* input);

  // WUDPDataIn: one datagram from `address` (host order) and `port`.
  void WUDPDataIn(ByteView datagram, std::uint32_t address, std::uint16_t port);
  // WProcessInput: one gathered record with its envelope.
  void WProcessInput(ByteView text);
  int replayed() const { return replayed_; }
  int dropped() const { return dropped_; }

 private:
  bool Admit(std::uint32_t address, std::uint16_t port);
  void ReplayMessage(ByteView record);
  void ModifiersDown(std::uint8_t shift);
  void ModifiersUp(std::uint8_t shift);
  void Log(const std::string& text);

  Options options_;
  InputSink* input_;
  // Pieces wait per sending port, so two senders cannot splice their records.
  std::map<std::uint16_t, Bytes> buffers_;
  int replayed_ = 0;
  int dropped_ = 0;
};

}  // namespace tavrel::remote
