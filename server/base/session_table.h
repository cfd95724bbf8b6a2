#pragma once
// The session table: one TSession per link of the server, keyed by the session id (compared
// without regard to letter case), kept in ascending order under the re-entrant session lock.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/bytes.h"
#include "server/base/adaptive_mutex.h"
#include "server/base/no_case.h"

namespace tavrel {
class RsaKey;
}

namespace tavrel::server {

class Connection;
class ServerLog;

enum SessionKind : int {
  kSessionClient = 1,
  kSessionIncomingPipe = 2,
  kSessionOutgoingPipe = 3,
  kSessionConsole = 4,
  kSessionAudit = 6,
};

// Status modes of a client session: it sees the users it tracks, or everybody.
inline constexpr int kStatusModeTracked = 1;
inline constexpr int kStatusModeEverybody = 2;

struct TSession;
// Tracked UIDs match as the tracked list does.
using TrackIndex = std::multimap<std::string, TSession*, NoCaseLess>;

// The client thread of an outgoing pipe or of the audit link; its dialler provides the TCP
// client once connected.
class ClientThread {
 public:
  virtual ~ClientThread() = default;
  // Null while the thread has no TCP client.
  virtual std::shared_ptr<Connection> TcpClient() const = 0;
};

struct TSession {
  bool SecurityAck = false;
  bool Connected = false;
  bool Active = false;
  bool Authenticated = false;
  // The client's Identify was taken: its logon may follow.
  bool Identified = false;
  std::string SessionID;
  std::shared_ptr<server::ClientThread> ClientThread;  // kinds 3 and 6
  std::shared_ptr<Connection> ServerThread;    // kinds 1, 2 and 4: the accepted link
  int Kind = 0;
  bool ApiClient = false;
  // A send-and-quit (ApiClient) session is ended at this time; none for other sessions.
  std::chrono::steady_clock::time_point EndBy{};
  std::string ServerID;
  std::string SIP;
  std::string DIP;
  std::string Name;
  std::string ClientVersion;
  int StatusMode = 0;
  bool AccountLogon = false;
  // Whose secret the accepted logon gave, as the logon gate names it: once approved, the session's
  // UID is a familiar device of it.
  std::string LogonPrincipal;
  // 64 bits: a busy link passes 2 GB long before the server restarts.
  std::int64_t BytesTotal = 0;
  std::int64_t MessageBytes = 0;
  std::int64_t StatusBytes = 0;
  int CipherMethod = 0;
  std::shared_ptr<const RsaKey> RSA;  // the peer's public key
  std::optional<DesKey> DES;
  std::optional<Des3Key> DES3;
  std::optional<AesKey> AES;
  Bytes StreamKey;
  std::string Account;
  std::string Password;
  std::mutex CipherLock;    // taken while the session lock is held
  std::mutex DecipherLock;  // taken while the session lock is held
  std::string UID;
  // The UID under which the table indexes this client session (SetClientUID).
  std::string IndexedUID;
  std::vector<std::string> Subscribed;
  // Its entries in the table's index of tracked users (AddSubscription).
  std::vector<TrackIndex::iterator> TrackEntries;
  std::string PID;
  int PipeState = 0;
  bool DeleteOnClose = false;
};

// Ids compare without regard to letter case.
int CompareIdText(std::string_view a, std::string_view b);

class SessionTable {
 public:
  explicit SessionTable(ServerLog& log);
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The session lock; re-entrant for its holder.
  [[nodiscard]] std::unique_lock<AdaptiveRecursiveMutex> Lock() { return std::unique_lock(lock_); }

  // These expect the caller to hold the session lock.
  TSession* cAddSession(std::string_view session_id);
  TSession* cSearchSession(std::string_view session_id);
  void cDeleteSession(std::string_view session_id);
  static void cClearSession(TSession& session);
  std::size_t Count() const { return sessions_.size(); }
  // Sets the UID of a client session that has logged on and indexes it, so that the sessions
  // of a user are found without walking the table.
  void SetClientUID(TSession& session, std::string uid);
  // The client sessions indexed under the UID (letter case aside), valid while the lock is held.
  std::vector<TSession*> ClientSessionsOf(std::string_view uid);
  // Kind, status mode and tracked users are set through the table, which indexes who a status
  // may go to: a status then reaches its viewers without a walk over every session.
  void SetKind(TSession& session, int kind);
  void SetStatusMode(TSession& session, int mode);
  // Adds the UID to the session's tracked users, kept sorted, once.
  void AddSubscription(TSession& session, const std::string& uid);
  // The sessions a status of the user may go to, each once: the pipes, the clients that see
  // everybody and those that track the user. Valid while the lock is held; the caller still
  // checks each (a cleared session keeps its index entries until it is deleted).
  std::vector<TSession*> StatusAudience(std::string_view uid);
  // The session through which the pipe of the id (letter case aside) is reached: of those in
  // table order, the first incoming one with a live link, else the first incoming one, else the
  // first outgoing one; empty when there is none. A configured incoming entry may share the id
  // of its live link.
  std::string PipeSessionOf(std::string_view pid);
  // Table order; valid while the lock is held and the table unchanged.
  TSession& At(std::size_t index) {
    ++walked_;
    return *sessions_[index];
  }
  // How many sessions have been reached in table order (through At), under the lock: what a
  // walk of every session costs, so that work done per session of the table can be told apart
  // from work done per session concerned.
  std::uint64_t Walked() const { return walked_; }

  // These take the session lock themselves.
  std::vector<std::string> cGetSessionsByType(int kind);
  // The link of the session when it is connected; null otherwise.
  std::shared_ptr<Connection> cGetSessionSocket(std::string_view session_id);
  // The link of the session, connected or not; null when it has none.
  std::shared_ptr<Connection> cGetSessionLink(std::string_view session_id);
  int cGetSessionType(std::string_view session_id);
  std::string cGetSessionUID(std::string_view session_id);
  std::string cGetSessionPID(std::string_view session_id);
  std::string cGetSessionName(std::string_view session_id);
  bool cIsSessionAuthenticated(std::string_view session_id);
  void cSetSessionBytes(std::string_view session_id, std::int32_t message_number, std::int64_t bytes,
                        std::int64_t elapsed_ms);
  std::string cGetSessionFromServer(std::string_view server_id);

 private:
  // Index of the id or of where it belongs.
  bool Search(std::string_view session_id, std::size_t& index) const;
  template <class T, class F>
  T Read(std::string_view session_id, std::string_view routine, T fallback, F read);

  ServerLog& log_;
  struct IdLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return CompareIdText(a, b) < 0; }
  };
  void Unindex(TSession& session);
  // Equality as CompareIdText has it; ids it finds equal have equal NoCaseHash values.
  struct IdEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      // Looked up with the id as it was handed out, almost always: the same bytes answer at once.
      return a.size() == b.size() && (a == b || CompareIdText(a, b) == 0);
    }
  };

  AdaptiveRecursiveMutex lock_;
  std::vector<std::unique_ptr<TSession>> sessions_;
  // The same sessions by id, for the lookups every record makes; the vector keeps table order.
  std::unordered_map<std::string, TSession*, NoCaseHash, IdEqual> by_id_;
  std::uint64_t walked_ = 0;  // guarded by lock_
  std::multimap<std::string, TSession*, IdLess> by_uid_;
  std::set<TSession*> pipes_;
  std::set<TSession*> watchers_;  // status mode everybody
  TrackIndex trackers_;           // tracked UID -> session
};

}  // namespace tavrel::server
