#pragma once
// Server-to-server pipes: the client thread that carries a dialled link (an outgoing pipe, and
// the audit link alike), the dialler with its bounded connect, the handshake of both sides with
// its account check and loop detection, the two pipe dispatchers, and disconnecting. What flows
// over an approved pipe is the pipe traffic's (pipe_traffic.h).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/handlers.h"
#include "server/base/logon_gate.h"
#include "server/base/session_table.h"
#include "server/life/directory.h"
#include "server/transport/keyed_link_handshake.h"
#include "server/transport/pre_logon_links.h"

namespace tavrel::store {
class SettingsTable;
}

namespace tavrel::server {

class Connection;
class PipeTraffic;
class ServerContext;
class ServerLife;

// Messages of the pipe link and their tags.
namespace pipe_msg {
inline constexpr std::int32_t kStatus = 4, kSessionAck = 5, kMessage = 100, kPipeConnect = 500,
                              kPipeDisconnect = 504, kRequestStatuses = 505, kRequestPipeQueue = 506,
                              kRequestChatRooms = 508, kPipeLogon = 509, kPipeApproved = 510, kPipeSecurity = 511,
                              kPipeIdentify = 512, kPipeMsg = 513, kPipeConnectRequest = 514, kUserDelete = 803;
namespace tag {
inline constexpr std::int32_t kChannelID = 9, kUserDeleteUID = 10, kText = 16, kPID = 100, kMID = 101,
                              kCipherMethod = 103,
                              kDESKey = 107, kName = 108, kDES3Key = 108, kAESKey = 109, kRC4Key = 110,
                              kPublicKey = 114, kKeySignature = 119, kAccount = 120, kPassword = 121,
                              kServerID = 122;
}  // namespace tag
}  // namespace pipe_msg

inline constexpr char kPipeAccessDeniedText[] = "Security: Access denied because of invalid system account for pipe.";

// Subject + the cipher text of the code, e.g. Name + " Pipe: Outgoing encrypted RC4." for
// (" Pipe: ", 106, true); empty for a code without one. The audit link uses " Audit: ".
std::string CipherLineText(std::string_view subject, std::int32_t code, bool outgoing);

// Where a dialled link goes: the text before the first ":", and the number after it when that
// is a valid port other than 0, else `default_port`.
struct DialTarget {
  std::string host;
  int port = 0;
};
DialTarget SplitDialAddress(std::string_view address, int default_port);

// A blocking-mode TCP connection made within a time limit.
struct DialResult {
  int fd = -1;  // owned by the caller when not -1
  std::string peer_address;
  int error = 0;  // socket error code (Windows Sockets numbering) when fd is -1
};
DialResult DialTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

// Forgets the peer keys and the approval of a dialled session, before a new connection.
void ResetPeerState(TSession& session);

// The thread that carries one dialled link. It waits until a dial hands it a connected TCP
// client, runs its body with the session id, and waits again; a resume that comes before it
// waits is kept, never lost. It ends when told to, or when its body says so.
class TClientThread final : public ClientThread {
 public:
  // `execute` runs once per successful dial; it returns false when the thread should end.
  TClientThread(std::string session_id, std::function<bool(const std::string& session_id)> execute);
  // Ends and joins the thread (it is only detached when the last owner is the thread itself).
  ~TClientThread() override;
  TClientThread(const TClientThread&) = delete;
  TClientThread& operator=(const TClientThread&) = delete;

  const std::string& session_id() const { return session_id_; }
  std::shared_ptr<Connection> TcpClient() const override;
  // Hands over a connected client and lets the body run.
  void Resume(std::shared_ptr<Connection> client);
  // Ends the client's connection; the object stays (not connected) until the next dial.
  void CloseClient();
  // Asks the thread to end and ends its connection; Join waits for it.
  void Terminate();
  void Join();
  bool Finished() const;

 private:
  void Execute();

  const std::string session_id_;
  const std::function<bool(const std::string&)> execute_;
  mutable std::mutex lock_;
  std::condition_variable resumed_;
  std::shared_ptr<Connection> client_;
  bool pending_ = false;
  bool terminated_ = false;
  bool finished_ = false;
  std::thread thread_;
};

struct PipeOptions {
  // How long one connect attempt of the dialler may hold the timer.
  std::chrono::milliseconds connect_timeout{5000};
};

class PipeLinkService final : public PipeLink {
 public:
  // `prepare_certificate` makes sure the server's key pair is loaded; `gate` gives every check
  // of a pipe's secret its turn.
  PipeLinkService(ServerContext& ctx, Directory& directory, store::SettingsTable& settings, LogonGate& gate,
                  std::function<void()> prepare_certificate, PipeOptions options = {});
  ~PipeLinkService() override;
  PipeLinkService(const PipeLinkService&) = delete;
  PipeLinkService& operator=(const PipeLinkService&) = delete;

  // The traffic service; before the first link.
  void SetTraffic(PipeTraffic& traffic) { traffic_ = &traffic; }

  // ---- dialling ----
  void cConnectOutPipes();
  void cConnectOutPipe(const std::string& session_id);
  // The life of an outgoing pipe's connection; runs on its client thread.
  void cOutPipeNewConnect(const std::string& session_id);

  // ---- accepting side ----
  void cOutPipeConnect(const std::string& session_id) override;
  void cOutPipeIdentify(const std::string& session_id);
  void cOutPipeLogon(const std::string& session_id);
  void cOutPipeSecurity(const std::string& session_id);
  void cOutPipeApproved(const std::string& session_id);
  void cOutPipeMsg(const std::string& text, const std::string& session_id);
  void cOutPipeDisconnect(const std::string& session_id);
  void cInPipeConnect(TaggedRecord& record, const std::string& session_id);
  void cInPipeIdentify(TaggedRecord& record, const std::string& session_id);
  // A logon whose secret may not be checked yet returns the check, to run once its turn has come.
  std::optional<LaterStep> cInPipeLogon(TaggedRecord& record, const std::string& session_id);
  void cInPipeSecurity(TaggedRecord& record, const std::string& session_id);
  void cInPipeApproved(TaggedRecord& record, const std::string& session_id);
  void cInPipeConnectRequest(TaggedRecord& record, const std::string& session_id);

  // ---- dialling side ----
  void cOutOutPipeConnect(const std::string& session_id);
  void cOutOutPipeIdentify(const std::string& session_id);
  void cOutOutPipeLogon(const std::string& session_id);
  void cOutOutPipeSecurity(const std::string& session_id);
  void cOutOutPipeApproved(const std::string& session_id);
  void cInOutPipeConnect(TaggedRecord& record, const std::string& session_id);
  void cInOutPipeIdentify(TaggedRecord& record, const std::string& session_id);
  void cInOutPipeLogon(TaggedRecord& record, const std::string& session_id);
  void cInOutPipeSecurity(TaggedRecord& record, const std::string& session_id);
  void cInOutPipeApproved(TaggedRecord& record, const std::string& session_id);
  void cInOutPipeMsg(TaggedRecord& record, const std::string& session_id);
  void cInOutPipeDisconnect(TaggedRecord& record, const std::string& session_id);

  // A system account of exactly that name with that password (both as received, string-cipher
  // form) and the Pipe right.
  bool cSearchPipeLogon(std::string_view account, ByteView password);
  // True when an active configured pipe names the address as its source address.
  bool IsPipeSource(const std::string& address);

  std::optional<LaterStep> cPipeDispatch(ByteView packet, const std::string& session_id) override;
  void cOutPipeDispatch(ByteView packet, const std::string& session_id) override;
  void cPipeReadEnd(const std::string& session_id) override;
  std::string cSearchPipe(const std::string& pid) override;
  bool cOutStreamPipeQueue(ByteView record, const std::string& pid) override;
  PipeKeep cOutStreamPipeKeep(ByteView record, const std::string& pid, const std::string& origin) override;
  void cOutStreamPipeKept(ByteView record, const std::string& pid, std::int64_t rowid,
                          const std::string& target) override;
  void cOutStreamPipeDrop(const std::string& pid, std::int64_t rowid) override;
  bool cPipeQueueSend(const std::string& session_id, std::int64_t rowid, ByteView record) override;
  bool cPipeQueueReplayed(const std::string& session_id) override;
  std::uint64_t QueueWrites() override;
  bool SyncQueues() override;
  void AfterQueueSynced(std::function<void()> done) override;
  void cPipeDisconnect(const std::string& session_id, bool disable);

  // The newly approved pipes: taken (and the list emptied) by the synchronisation.
  std::vector<std::string> TakeApproved();
  void DeInitializePipes();

  // ---- client threads ----
  // Ends the dialled session's client thread (the session is being deleted).
  void EndClientThread(const std::string& session_id);
  // Shutdown: every client thread ends and is joined.
  void EndClientThreads();

  // The cipher code the pipes' records go out with.
  std::int32_t Encrypt() const;

 private:
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  bool Send(const TaggedRecord& record, const std::string& session_id, std::int32_t code);
  std::optional<LaterStep> Dispatch(ByteView packet, const std::string& session_id, bool accepting);
  std::optional<LaterStep> RouteAccepting(std::int32_t number, TaggedRecord& record, const std::string& session_id,
                                          bool authenticated);
  void RouteDialling(std::int32_t number, TaggedRecord& record, const std::string& session_id);
  // The shared routing of a pipe record, with the check that a UserDelete names only users
  // reached through that pipe.
  void Common(std::int32_t number, TaggedRecord& record, const std::string& session_id);
  bool UserDeleteAllowed(const TaggedRecord& record, const std::string& session_id);
  // A Message of the pipe: dropped when it came before, else handed on; confirmed to the peer
  // (SessionAck with its id) once it is stored or passed on here. The Messages of one read are
  // staged, so that their stored copies share a commit, and settled together (Settle).
  void PipeMessage(TaggedRecord& record, const std::string& session_id);
  // The link's staged Messages, in order: each waits for its commit and is echoed; what they
  // wrote to other pipes' queues is synced; then each that is kept here is confirmed. Before
  // any other record of the link, and once a read has been handled.
  void Settle(const std::string& session_id);
  void Confirm(const std::string& message_id, const std::string& session_id);
  void AnnounceConfirming(const std::string& session_id);
  // Message ids taken from pipes lately, so that a resend is not filed again.
  bool SeenBefore(const std::string& message_id);
  void Remember(const std::string& message_id);
  // A pipe's logon: what it gave, and its place at the gate.
  struct Attempt {
    std::string account;
    Bytes password;
    std::string address;
    LogonGate::Ticket ticket;
    std::optional<PreLogonWait> hold;  // the pre-logon timeout leaves it alone while it waits
  };
  // Checks the logon in its turn and answers it.
  void Decide(Attempt& attempt, const std::string& session_id);
  // Server-id check of a received PipeConnect; false when the handshake stops here.
  bool CheckServerID(const std::string& server_id, const std::string& name, const std::string& session_id);
  // Disables the pipe that the link's server id found, once the link has passed its logon.
  void DisableLoopedPipe(const std::string& session_id);
  void SendSecurity(const std::string& session_id);
  std::shared_ptr<TClientThread> ThreadOf(const std::string& session_id, bool make);
  void ReapEndedThreads();
  // Drops the loop note of a link (and of links that have ended).
  void ForgetLink(const std::string& session_id);
  void ForgetEndedLinks();

  ServerContext& ctx_;
  Directory& directory_;
  store::SettingsTable& settings_;
  std::function<void()> prepare_certificate_;
  PipeOptions options_;
  LogonGate& gate_;
  PipeTraffic* traffic_ = nullptr;

  std::mutex approved_lock_;
  std::vector<std::string> approved_;

  std::mutex threads_lock_;
  std::vector<std::shared_ptr<TClientThread>> threads_;
  bool threads_ended_ = false;  // guarded by threads_lock_

  // Links whose server id is carried by another pipe: link -> that other pipe's session.
  std::mutex loops_lock_;
  std::map<std::string, std::string, NoCaseLess> looped_;

  std::mutex seen_lock_;
  std::set<std::string, NoCaseLess> seen_;
  std::deque<std::string> seen_order_;  // oldest first, to forget beyond the bound

  // A Message of a pipe waiting to be settled: `finish` echoes it once its commit has ended and
  // says whether it is kept; none for a repeat of one taken before, confirmed if that one was.
  struct Staged {
    std::function<bool()> finish;
    std::string message_id;
  };
  // By link; each link's own thread stages and settles its Messages.
  std::mutex staged_lock_;
  std::map<std::string, std::vector<Staged>, NoCaseLess> staged_;
};

// Makes the pipe link, its traffic and the console's pipe and chat-room administration for a
// starting server; after the channels, presence, chat rooms and console are installed.
void InstallPipes(ServerLife& life, PipeOptions options = {});

}  // namespace tavrel::server
