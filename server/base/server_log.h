#pragma once
// The server's one log writer: every line goes to the server viewer as a ServerMsg (1000)
// datagram pair on 127.0.0.1, and to "TavrelS.log" while ConsoleLog is on.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel::server {

struct ServerSettings;

inline constexpr char kServerLogFileName[] = "TavrelS.log";
inline constexpr std::int32_t kMsgServerMsg = 1000;
inline constexpr std::int32_t kTagServerMsgText = 16;

class ServerLog {
 public:
  // The file is opened on the first line written while ConsoleLog is on.
  ServerLog(std::string file_path, const ServerSettings& settings);
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // One line: its datagram pair and its file line as one unit, its control characters escaped.
  // Never fails to its caller.
  void cWriteLog(std::string_view text);
  // Envelopes the record with cipher code 100 in place and sends the datagram pair.
  void cOutStreamViewer(Bytes& record);

  // The UDP socket of the viewer datagrams; without it no datagram is sent.
  bool OpenViewerSocket();
  void CloseViewerSocket();
  void CloseLogFile();
  // Until the viewer port is read from the settings, datagrams wait here instead of going to a
  // port the viewer may not listen on; Release sends them to the port now set.
  void HoldViewerDatagrams();
  void ReleaseViewerDatagrams();

  const std::string& path() const { return path_; }

 private:
  void WriteFileLine(std::string_view text);
  void SendViewerDatagram(const Bytes& id, const Bytes& record);

  std::string path_;
  const ServerSettings& settings_;
  // Re-entrant: a line logged while the same thread is inside cWriteLog is written at once.
  std::recursive_mutex lock_;
  std::FILE* file_ = nullptr;
  int viewer_socket_ = -1;
  bool in_viewer_send_ = false;  // keeps a failing viewer send from logging itself forever
  bool hold_viewer_ = false;
  // Packet id and enveloped record of each held line, in order.
  std::vector<std::pair<Bytes, Bytes>> held_viewer_;
};

}  // namespace tavrel::server
