#pragma once
// The server's end of the administration console's link: the greeting with the server's key,
// the console's key check, the logon with a system account, the session key and the approval;
// the two notices Msg and UserDisconnect; and the dispatcher that checks, deciphers and routes
// every record of a console link. A console that is refused, or that has not logged on in time,
// is closed once its UserDisconnect has left. A handler may wait (a refused console's last record
// leaving); a logon whose turn has not come leaves its check for later instead.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/handlers.h"
#include "server/base/logon_gate.h"
#include "server/life/directory.h"
#include "server/transport/pre_logon_links.h"

namespace tavrel::store {
class SettingsTable;
}

namespace tavrel::server {

class ConsoleAdmin;
class ServerContext;
class ServerLife;

// Message numbers of the console link.
namespace console_no {
inline constexpr std::int32_t kSessionAck = 5, kUserConnect = 200, kMsg = 201, kUserDisconnect = 202, kUserLogon = 203,
                              kApproved = 205, kSecurity = 207, kIdentify = 208, kUserAdd = 209, kUserEdit = 210,
                              kPipeGet = 501, kPipeSet = 502, kPipeDelete = 503, kPipeGraphTraffic = 507,
                              kGroupsAdd = 600, kGroupsDelete = 601, kGroupsRename = 602, kProfilesGet = 700,
                              kProfilesSet = 701, kProfileSet = 703, kProfileDelete = 704, kUsersGroupsGet = 800,
                              kUsersGroupsSet = 801, kUserProfile = 802, kUserDelete = 803, kSettingGet = 1100,
                              kSettingSet = 1101, kAccountsGet = 1200, kAccountsSet = 1201, kChatsGet = 2000,
                              kChatsSet = 2001, kChatDelete = 2002, kChatModerator = 2003, kChatContentGet = 2004,
                              kChatContentSet = 2005;
}

// Tags of the console handshake.
namespace console_handshake_tag {
inline constexpr std::int32_t kText = 16, kCipherMethod = 101, kGlobalCodeSet = 104, kPublicKey = 106, kDESKey = 107,
                              kDES3Key = 108, kAESKey = 109, kRC4Key = 110, kKeySignature = 111, kAccount = 112,
                              kPassword = 113, kAccountRequired = 114, kServerVersion = 115, kConsoleVersion = 115;
}

inline constexpr char kConsoleAccessDeniedText[] = "Access denied.";
// Told to a console of the server's own machine that came through one of its LAN addresses.
inline constexpr char kConsoleLocalOnlyText[] =
    "Access denied: connect to 127.0.0.1 on the server, or use a console account.";

// True for an address of this machine's loopback (127.0.0.0/8, ::1, and 127.x mapped into IPv6).
bool IsLoopbackAddress(std::string_view address);

// The console's administration of pipes and chat rooms, installed by those services. Every
// record reaches it only from an authenticated console; the defaults do nothing.
class ConsoleExtensions {
 public:
  virtual ~ConsoleExtensions() = default;
  virtual void cInConsolePipeGet(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInConsolePipeSet(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInConsolePipeDelete(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInConsolePipeGraphTraffic(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  // The pipe list to every logged-on console.
  virtual void cOutConsolePipesAll() {}
  // The chat rooms to every logged-on console.
  virtual void cOutConsoleChatsAll() {}
  virtual void cInConsoleChatsGet(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInConsoleChatDelete(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInConsoleChatModeratorSet(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInConsoleChatContentGet(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
};

struct ConsoleOptions {
  // How long a console may take from its connection to an accepted logon.
  std::chrono::milliseconds handshake_timeout{30000};
  // How long a refused link waits for its UserDisconnect to leave before it is closed.
  std::chrono::milliseconds disconnect_flush_limit{5000};
};

class ConsoleLinkService final : public ConsoleLink {
 public:
  // `gate` gives every check of a console's secret its turn.
  ConsoleLinkService(ServerContext& ctx, Directory& directory, store::SettingsTable& settings, ConsoleAdmin& admin,
                     LogonGate& gate, ConsoleOptions options = {});
  ConsoleLinkService(const ConsoleLinkService&) = delete;
  ConsoleLinkService& operator=(const ConsoleLinkService&) = delete;

  // Installs the administration of pipes and chat rooms; before the listeners start. The
  // extensions must outlive every console link.
  void SetExtensions(ConsoleExtensions& extensions);

  // Senders.
  void cOutConsoleConnect(const std::string& session_id) override;
  void cOutConsoleLogon(const std::string& session_id);
  void cOutConsoleSecurity(const std::string& session_id);
  void cOutConsoleApproved(const std::string& session_id);
  void cOutConsoleMsg(const std::string& text, const std::string& session_id) override;
  void cOutConsoleDisconnect(const std::string& session_id);
  void cOutConsolePipesAll() override;
  void cOutConsoleChatsAll() override;
  void cOutConsoleUserAll(const std::string& uid) override;

  // The handshake's handlers.
  void cInConsoleIdentify(TaggedRecord& record, const std::string& session_id);
  // A logon whose secret may not be checked yet returns the check, to run once its turn has come.
  std::optional<LaterStep> cInConsoleLogon(TaggedRecord& record, const std::string& session_id);
  void cInConsoleSecurity(TaggedRecord& record, const std::string& session_id);
  // True when a system account of exactly that name has that password (both in string-cipher
  // form as received) and the Console right.
  bool cSearchConsoleLogon(std::string_view account, ByteView password);

  std::optional<LaterStep> cConsoleDispatch(ByteView packet, const std::string& session_id) override;

 private:
  std::int32_t RunningEncrypt() const;
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  bool Send(const TaggedRecord& record, const std::string& session_id, std::int32_t code);
  // UserDisconnect, then the link closes once that record has left (or the wait ran out).
  void Refuse(const std::string& session_id);
  // Closes the link when no logon has been accepted within the handshake time; one thread
  // (the context's link deadlines) watches every console's handshake.
  void WatchHandshake(const std::string& session_id);
  void MarkIdentified(const std::string& session_id);
  bool Identified(const std::string& session_id);
  void Forget(const std::string& session_id);
  // A console waiting for its turn at the gate, and then checked, is not timed out meanwhile.
  void SetWaiting(const std::string& session_id, bool waiting);
  bool Waiting(const std::string& session_id);
  class WaitingLogon {
   public:
    WaitingLogon(ConsoleLinkService* service, std::string session_id);
    ~WaitingLogon();
    WaitingLogon(const WaitingLogon&) = delete;
    WaitingLogon& operator=(const WaitingLogon&) = delete;

   private:
    ConsoleLinkService* service_;
    std::string session_id_;
  };
  void Route(std::int32_t number, TaggedRecord& record, const std::string& session_id);
  // Where a console comes from, for a logon without console accounts.
  enum class Origin {
    kTrusted,        // loopback, run by root or by the server's own user
    kOtherLocalUser, // loopback, another user of this machine
    kUnknownOwner,   // loopback, but whose socket it is cannot be known
    kOwnLanAddress,  // this machine, through one of its other addresses
    kElsewhere,      // another machine
  };
  // `owner`, when given, receives the user of this machine whose socket it is, if known.
  Origin OriginOf(const std::string& session_id, const std::string& address, std::optional<uid_t>* owner = nullptr);
  // A console's logon: what it gave, where it comes from, and its place at the gate (none for
  // root's console, which waits for no one).
  struct Attempt {
    Bytes account;
    Bytes password;
    std::string address;
    Origin origin = Origin::kElsewhere;
    bool console_accounts = false;
    std::optional<LogonGate::Ticket> ticket;
    std::optional<WaitingLogon> waiting;
    std::optional<PreLogonWait> hold;
  };
  // Checks the logon in its turn and answers it.
  void Decide(Attempt& attempt, const std::string& session_id);

  ServerContext& ctx_;
  Directory& directory_;
  store::SettingsTable& settings_;
  ConsoleAdmin& admin_;
  ConsoleOptions options_;
  LogonGate& gate_;
  ConsoleExtensions default_extensions_;
  std::atomic<ConsoleExtensions*> extensions_;

  std::mutex identified_lock_;
  TextSet identified_;  // sessions whose Identify passed and whose logon is still to come
  TextSet waiting_;     // sessions whose logon waits for its turn or its check
};

// Makes the console link and its administration for a starting server and installs them as
// its console area; the returned link takes the pipe and chat extensions.
ConsoleLinkService& InstallConsole(ServerLife& life, ConsoleOptions options = {});

}  // namespace tavrel::server
