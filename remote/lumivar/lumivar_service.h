#pragma once
// The logon-desktop input service: input records that the host forwards over loopback UDP,
// gathered piece by piece up to "EOL", checked and replayed on the configured display.
#include <sys/types.h>

#include <chrono>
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
// The socket's receive buffer: room for a burst of another sender's datagrams beside the host's.
inline constexpr int kLumivarReceiveBuffer = 4 * 1024 * 1024;

using platform::UdpSocketOwner;
using platform::UdpSocketOwners;

// One record as the host sends it to the service: the record in its envelope (code 100), cut in
// pieces of 384 bytes, then "EOL".
std::vector<Bytes> LumivarDatagrams(ByteView record);

class LumivarService {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    uid_t host_uid = 0;  // besides root, the one user whose host may send
    std::string table = "/proc/net/udp";
    std::function<void(const std::string&)> log;
    // After the first line of a kind of drop, further drops of that kind are counted and logged
    // once per period.
    std::chrono::milliseconds drop_log_period = std::chrono::seconds(60);
  };
  // `input` is the display's input; null when the display could not be opened.
  LumivarService(Options options, InputSink* input);

  // WUDPDataIn: one datagram from `address` (host order) and `port`.
  void WUDPDataIn(ByteView datagram, std::uint32_t address, std::uint16_t port);
  // The datagrams read together after one wait: the kernel's socket table is read once for
  // them (and once more for a socket it did not list yet), not once per datagram.
  void BeginBatch() {
    owners_.reset();
    batching_ = true;
  }
  void EndBatch() {
    owners_.reset();
    batching_ = false;
  }
  // Writes the counted drops of every kind whose period has ended.
  void FlushDropLog(Clock::time_point now = Clock::now());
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
  // A dropped datagram or record: `kind` groups the lines, `text` is the first one's.
  void Drop(const std::string& kind, const std::string& text);
  std::optional<uid_t> Owner(std::uint16_t port);

  Options options_;
  InputSink* input_;
  // Pieces wait per sending port, so two senders cannot splice their records.
  std::map<std::uint16_t, Bytes> buffers_;
  int replayed_ = 0;
  int dropped_ = 0;
  std::optional<std::map<std::uint16_t, uid_t>> owners_;
  bool owners_reloaded_ = false;
  bool batching_ = false;
  struct DropKind {
    Clock::time_point since;  // when its line was last written
    int count = 0;            // drops since then, not logged yet
  };
  std::map<std::string, DropKind> drops_;
};

}  // namespace tavrel::remote
