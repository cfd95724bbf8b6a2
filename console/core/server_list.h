#pragma once
// MyServers: the servers this console can administer, in its program folder, with the
// in-memory list sorted by ID. Each entry also pins the fingerprint of the server's key.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/core/console_log.h"
#include "platform/sqlite/sqlite_database.h"

namespace tavrel::console {

struct TServer {
  std::string ID;
  std::string Identity;
  std::string IP;
  std::string KeyPin;  // fingerprint of the server key last accepted; empty until the first
};

std::string cServerHost(const std::string& address);
// The number after the first ":"; 0 when there is none or it is no number.
int cServerPort(const std::string& address);
inline constexpr int kDefaultConsolePort = 35001;

class ServerList {
 public:
  ServerList(std::string path, ConsoleLog& log) : path_(std::move(path)), log_(log) {}
  const std::string& path() const { return path_; }

  void CreateTDServer();
  std::optional<sqlite::Database> OpenTDServer(bool read_only);
  void RefreshTDServers();
  TServer& AddServer(const std::string& id);
  void DeleteServer(const std::string& id);
  TServer* SearchServer(const std::string& id);
  void SaveServer(const std::string& id);
  // Deletes the row; false when that failed.
  bool DeleteRow(const std::string& id);
  TServer* cIdentityToServer(const std::string& name);
  const std::vector<std::unique_ptr<TServer>>& entries() const { return entries_; }
  void Clear() { entries_.clear(); }

 private:
  std::string path_;
  ConsoleLog& log_;
  std::vector<std::unique_ptr<TServer>> entries_;  // by ID, without regard to case
};

}  // namespace tavrel::console
