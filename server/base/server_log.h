#pragma once
// The server's one log writer: every line goes to the server viewer as a ServerMsg (1000)
// datagram pair on 127.0.0.1, and to "TavrelS.log" while ConsoleLog is on. The log keeps what
// only its readers may know (UIDs, the one credential of a logon without accounts; the file is
// 0600): any local user may listen on the viewer port, so a datagram's line carries each private
// part as "{hidden}", and the whole line goes to the viewers of the users who may read the log
// on their channel (protocol/viewer_channel.h).
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/bytes.h"
#include "server/base/viewer_channel.h"

namespace tavrel::server {

struct ServerSettings;

inline constexpr char kServerLogFileName[] = "TavrelS.log";
inline constexpr std::int32_t kMsgServerMsg = 1000;
inline constexpr std::int32_t kTagServerMsgText = 16;

// A private part of a log line (a UID): whole in the file and on the readers' channel, hidden in
// the datagram's line. Every text of UID form in a line (a GUID) is hidden there too.
std::string PrivateText(std::string_view text);

class ServerLog {
 public:
  // The file is opened on the first line written while ConsoleLog is on.
  ServerLog(std::string file_path, const ServerSettings& settings);
  ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // One line: its channel message, datagram pair and file line as one unit, its control and
  // format characters escaped. Never fails to its caller.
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
  // Opens the readers' channel of the viewer port, once the server knows it is the one that
  // runs; a line says so when another program holds its name.
  void OpenViewerChannel();
  // Who may read the log beside the server's own user and root (LogReadersGroup() unless set).
  void set_log_readers(std::optional<gid_t> group) { readers_ = group; }
  std::size_t channel_viewers() { return channel_.viewers(); }

  const std::string& path() const { return path_; }

 private:
  void WriteFileLine(std::string_view text);
  // Envelopes the line's record for the datagrams and, when given, its whole record for the
  // channel, and sends both under one packet id, the channel first.
  void SendViewer(Bytes& record, Bytes* whole);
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
  std::optional<gid_t> readers_ = LogReadersGroup();
  ViewerChannel channel_;
};

}  // namespace tavrel::server
