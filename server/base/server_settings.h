#pragma once
// The running settings the transport, the log and the dispatchers read. The settings table
// fills them at start and the console may change them while links run, hence the atomics.
#include <atomic>
#include <cstdint>

namespace tavrel::server {

inline constexpr int kDefaultTCPPacketSize = 8192;
inline constexpr int kDefaultTCPTimeout = 30000;
inline constexpr int kDefaultClientPort = 35000;
inline constexpr int kDefaultConsolePort = 35001;
inline constexpr int kDefaultPipePort = 35002;
inline constexpr int kDefaultViewerPort = 35003;
// The body limit clients apply while the server sets none of its own (MessageSize off).
inline constexpr std::int64_t kDefaultMessageBodyLimit = 5000000;

struct ServerSettings {
  // "/TCP_PACKET": the size of one read; chunks of sent lines are this minus the reserve.
  std::atomic<int> TCPPacketSize{kDefaultTCPPacketSize};
  // "/TCP_TIMEOUT": handed to reads, applied by none of them.
  std::atomic<int> TCPTimeout{kDefaultTCPTimeout};
  std::atomic<bool> Trace{false};
  std::atomic<bool> AbortTime{false};
  std::atomic<std::int64_t> AbortTimeThreshold{0};  // seconds
  std::atomic<bool> AbortSize{false};
  std::atomic<std::int64_t> AbortSizeThreshold{0};  // bytes
  std::atomic<bool> ConsoleLog{true};
  std::atomic<int> PortSCOND{kDefaultClientPort};
  std::atomic<int> PortSREMD{kDefaultConsolePort};
  std::atomic<int> PortSPIPED{kDefaultPipePort};
  std::atomic<int> PortSUDP{kDefaultViewerPort};
  // The largest message body clients may send, as announced at logon; 0 for no limit.
  std::atomic<std::int64_t> MessageBodyLimit{kDefaultMessageBodyLimit};
};

}  // namespace tavrel::server
