#pragma once
// The values of the command-line switches: one instance per process.
#include <cstdint>
#include <string>

namespace tavrel::client {

inline constexpr std::int32_t kDefaultUDPBufferSize = 8192;
inline constexpr std::int32_t kDefaultTCPPacketSize = 8192;
inline constexpr std::int32_t kDefaultTCPBufferSize = 16384;
inline constexpr std::int32_t kDefaultKeepAliveActive = 60;
inline constexpr std::int32_t kDefaultKeepAliveNormal = 300;
inline constexpr std::int32_t kDefaultTCPBasePort = 0;
inline constexpr std::int32_t kDefaultReconnectSpread = 30;
inline constexpr std::int32_t kDefaultAdvertiseValue = 1;
// After the server refused a logon, the client waits this long before it connects again, twice
// as long after each further refusal, never longer than the longest, until a logon is approved.
inline constexpr std::int32_t kDefaultRefusalWaitMs = 5000;
inline constexpr std::int32_t kLongestRefusalWaitMs = 60000;

struct StartSettings {
  bool UnloadRequested = false;
  bool AllowSecondInstance = false;
  std::string MacroName;
  bool SendAndQuit = false;
  std::string MessageFile;
  std::int32_t WaitSeconds = 0;
  bool SuppressMessages = false;
  std::int32_t UDPBufferSize = kDefaultUDPBufferSize;
  std::int32_t TCPPacketSize = kDefaultTCPPacketSize;
  std::int32_t TCPBufferSize = kDefaultTCPBufferSize;
  std::int32_t KeepAliveActive = kDefaultKeepAliveActive;
  std::int32_t KeepAliveNormal = kDefaultKeepAliveNormal;
  std::int32_t TCPBasePort = kDefaultTCPBasePort;
  std::int32_t ReconnectSpread = kDefaultReconnectSpread;
  // The reconnect timer's interval, drawn once per run from the spread; 0 with a spread of 0
  // (no automatic reconnection).
  std::int32_t ReconnectIntervalMs = 0;
  // The first wait after a refused logon (no switch sets it; tests shorten it).
  std::int32_t RefusalWaitMs = kDefaultRefusalWaitMs;
  std::string StartLocationName;
  std::string StartServerAddress;
  std::string StartAccount;
  std::string StartPassword;
  std::int32_t AdvertiseValue = kDefaultAdvertiseValue;
};

}  // namespace tavrel::client
