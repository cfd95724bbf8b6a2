#pragma once
// Inside of the component: its link (socket, receive thread, framing, envelope, handshake) and
// its tables with their dispatch. Not installed.
#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"
#include "protocol/rsa_key.h"
#include "tavrel/sdk/ksdk.h"

namespace tavrel::sdk {

namespace msg {
inline constexpr std::int32_t kStatus = 4, kMessage = 100, kUserConnect = 200, kMsg = 201, kUserDisconnect = 202,
                              kUserLogon = 203, kApproved = 205, kSecurity = 207, kIdentify = 208, kUserQuery = 214,
                              kPasswordChange = 218, kUserRegister = 219, kMessageItems = 401, kMessageGet = 402,
                              kMessageDelivered = 405, kUserDelete = 803, kChatTitle = 901, kChatKeys = 902,
                              kChatUserSet = 904, kChatWindowShow = 905, kChatUsersAnnounce = 906,
                              kChatUserModerator = 909, kChatUserParticipants = 910, kChatRoomSet = 914;
}

// The texts the handshake reports.
inline constexpr std::string_view kProgressSecuring = "Connected, securing connection ...";
inline constexpr std::string_view kProgressAuthenticating = "Connected, requesting authentication ...";
inline constexpr std::string_view kProgressDenied = "Connection aborted, access denied.";
inline constexpr std::string_view kProgressEstablishing = "Connected, establishing secure connection ...";
inline constexpr std::string_view kProgressConnected = "Connected";
inline constexpr std::string_view kServerUpdateRequired = "Server update required";
inline constexpr std::string_view kUnsupportedCipher =
    "Connection closed: the server asked for a cipher this component does not support.";
inline constexpr std::string_view kBadServerKey =
    "Connection closed: the server's digital certificate could not be verified.";

// How many packets may be gathering at once, and how many bytes in all.
inline constexpr std::size_t kMaxPendingPackets = 256;
inline constexpr std::size_t kMaxPendingBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kChunkSize = 8128;
inline constexpr std::size_t kReceiveSize = 8192;

// "KSDK.log" in the current folder, shared by every component of the process.
void cWriteLog(std::string_view text);
void LogException(std::string_view message, std::string_view routine);

// The shared status table and its one lock.
struct UserMemoryTable {
  std::mutex lock;
  std::map<std::string, TKUser, CaseLess> users;
};
UserMemoryTable& UserMemory();

struct Properties {
  std::string IP;
  int Port = kDefaultPort;
  std::string Account;
  std::string Password;
  bool Register = false;
  bool Query = false;
  std::string UID;
  std::string Identity;
  bool Logon = false;
  std::string Global;
  bool VCL = false;
  std::string PublicKey;
  std::string PrivateKey;
  bool MessageAutoClear = true;
  std::int32_t MessageCompressThreshold = 250000;
  bool CommandAutoClear = true;
  TKOwnStatus Own;
  std::string ServerVersion;
  TKSDK::MainThreadPoster Poster;
};

struct TKSDK::Impl {
  explicit Impl(TKSDK& owner);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // ---- start-up and tear-down ----
  void Initialize();
  void cInitComponent();
  void cInitStatus();
  void cInitSockets();
  void cDeinitialize();

  // ---- the link ----
  bool Connect();
  void ThreadMain();
  void cThreadProcess();
  // Opens the connection for the host's answer to a refused logon; false when there is none to
  // open (the answer is then dropped).
  bool RetryLogon();
  void HandleLine(ByteView line, PacketJoiner& joiner);
  void cThreadDispatch(const Bytes& packet);
  void cForceDisconnect();
  void CloseSocket();
  bool cOutStream(const TaggedRecord& record, std::int32_t code);
  bool cOutStringSocket(ByteView text, int& delay);
  void ReportSocketError(const std::error_code& error, std::string_view routine);

  // ---- handshake (senders and handlers) ----
  void cOutIdentify();
  void cOutRegister();
  void cOutQuery();
  void cOutLogon(std::string_view account, std::string_view password);
  void cOutSecurity();
  void cOutChangePassword(std::string_view password);
  void cInConnect(const TaggedRecord& record);
  void cInLogon(const TaggedRecord& record);
  void cInSecurity(const TaggedRecord& record);
  void cInApproved(const TaggedRecord& record);
  void cInChangePassword();
  void cInRegister(const TaggedRecord& record);
  void cInQuery(const TaggedRecord& record);
  void cInMsg(const TaggedRecord& record);
  void cInDisconnect();

  // ---- dispatch and tables ----
  void cDispatch(const Bytes& packet);
  void cInStatus(const TaggedRecord& record);
  void cInDelete(const TaggedRecord& record);
  void cInMessage(const TaggedRecord& record);
  void cInMessageItems(const TaggedRecord& record);
  void cInCommand(const TaggedRecord& record);
  void cInChatRoomSet(const TaggedRecord& record);
  void cInChatTitle(const TaggedRecord& record);
  void cInChatUserSet(const TaggedRecord& record);
  void cInChatUserModerator(const TaggedRecord& record);
  void cInChatUserParticipants(const TaggedRecord& record);
  void cInChatKeys(const TaggedRecord& record);
  void cInChatWindowShow(const TaggedRecord& record);
  void cInChatUsersAnnounce(const TaggedRecord& record);
  bool SetStatus();
  void cOutMessageDelivered(const std::string& mid, std::int32_t state);
  bool cOutChatUserSet(std::string_view hid);
  void ClearStatusAll();
  void ClearMessageAll();
  void ClearChannelAll();
  void ClearCommandAll();
  void ClearChatAll();

  // Runs an event handler, logging what it throws under the firing routine's name.
  template <class Handler, class... Args>
  void Fire(const Handler& handler, std::string_view routine, Args&&... args) {
    if (!handler) return;
    try {
      handler(self, std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      LogException(e.what(), routine);
    } catch (...) {
      LogException("unknown error", routine);
    }
  }
  void Progress(std::string_view text) { Fire(self.OnClientConnectProgress, "cOnClientConnectProgress", std::string(text)); }

  Properties Props() const {
    std::lock_guard guard(props_lock);
    return props;
  }
  std::string Prop(std::string Properties::*field) const {
    std::lock_guard guard(props_lock);
    return props.*field;
  }

  TKSDK& self;

  mutable std::mutex props_lock;  // the properties and the own status
  Properties props;
  // The host's answer to a refused logon, for the logon of the next connection, which the
  // receive thread opens itself: the server closes the link after a refusal. Under props_lock.
  std::optional<std::pair<std::string, Bytes>> retry_logon;
  bool retry_connected = false;  // the new connection for it was opened: once per answer
  std::atomic<bool> connected{false};
  std::atomic<std::int32_t> cipher_code{kCipherNone};
  std::atomic<bool> greeting_armed{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> closing{false};  // this side asked the link to close

  // The socket: opened by Connect, read by the receive thread, written and closed under the
  // send lock.
  asio::io_context io;
  std::unique_ptr<asio::ip::tcp::socket> socket;
  std::atomic<int> socket_fd{-1};  // for closing from any thread, even while a send blocks
  std::mutex send_lock;
  CipherContext out_cipher;  // under the send lock
  CipherContext in_cipher;   // the dispatching thread's
  RsaKey server_key;         // replaced under the send lock
  RsaKey own_key;            // made in the dispatching thread before the first send under it

  // The receive thread, waiting between connections.
  std::thread thread;
  std::thread::id receive_thread_id;
  std::mutex thread_lock;
  std::condition_variable thread_wake;
  bool resume = false;
  bool terminate = false;

  // Main-thread delivery: the work handed over and not yet done.
  struct HandOver {
    std::mutex lock;
    std::condition_variable done_signal;
    bool started = false;
    bool done = false;
    bool cancelled = false;
  };
  std::mutex hand_over_lock;
  std::shared_ptr<HandOver> hand_over;

  // The five tables and their locks; a handler holds at most one at a time.
  mutable std::mutex users_lock;
  std::set<std::string, CaseLess> users;
  mutable std::mutex messages_lock;
  std::map<std::string, TKMessage, CaseLess> messages;
  mutable std::mutex channels_lock;
  std::map<std::string, TKChannel, CaseLess> channels;
  mutable std::mutex commands_lock;
  std::map<std::string, TKCommand, CaseLess> commands;
  mutable std::mutex chats_lock;
  std::map<std::string, TKChat, CaseLess> chats;

  // The messages handed to the program lately, with the state its handler answered: a copy the
  // server offers again (the receipt lost with a link or a server) is answered with that state
  // and not handed twice. Kept for the component's life, across its connections.
  static constexpr std::size_t kRememberedMessages = 4096;
  std::optional<std::int32_t> HandedState(const std::string& mid) const;
  void NoteHanded(const std::string& mid, std::int32_t state);
  mutable std::mutex handed_lock;
  std::deque<std::string> handed_order;
  std::map<std::string, std::int32_t, CaseLess> handed;
};

}  // namespace tavrel::sdk
