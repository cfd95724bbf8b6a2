#pragma once
// TKSDK: the client side of a Tavrel server's client link in one object. A host program sets
// the properties, assigns the events it wants, and calls Connect; the component logs on (or
// registers an account, or asks for the user count), keeps what the server sends in its tables
// and reports it through the events.
//
// Threads: each component has one receive thread. Events fire in that thread, or, with VCL set
// and a main-thread poster attached (see tavrel/sdk/qt_main_thread.h), in the host's main
// thread while the receive thread waits. OnClientDisconnected always fires in the receive
// thread; OnClientError in the thread whose socket call failed. Assign the events while the
// link is closed. Do not destroy a component from inside one of its own events.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/sdk/export.h"
#include "tavrel/sdk/record.h"
#include "tavrel/sdk/records.h"

namespace tavrel::sdk {

inline constexpr int kDefaultPort = 35000;

class TAVREL_SDK_API TKSDK {
 public:
  TKSDK();
  ~TKSDK();
  TKSDK(const TKSDK&) = delete;
  TKSDK& operator=(const TKSDK&) = delete;

  // ---- methods ----
  // Opens the link to the server (blocking) and starts the handshake; false when the link is
  // already open or cannot be opened.
  bool Connect();
  // Announces "Offline" (status code 2) on an open link; the server closes it.
  void Disconnect();
  // Sends the own status (OwnStatus()); true when every line went out.
  bool SetStatus();
  // Sends a record the host built (a message, a join, a chat line ...) under the session's
  // cipher; true when every line went out, or when no link is open.
  bool cOutStream(const TKRecord& record);

  // ---- properties ----
  bool Connected() const;
  std::string IP() const;  // host or address, optionally ":" and a port
  void SetIP(std::string_view value);
  int Port() const;  // used when IP holds no port
  void SetPort(int value);
  std::string Account() const;
  void SetAccount(std::string_view value);
  std::string Password() const;
  void SetPassword(std::string_view value);
  bool Register() const;  // one-shot: register Account on the next connection
  void SetRegister(bool value);
  bool Query() const;  // one-shot: ask for the user count on the next connection
  void SetQuery(bool value);
  std::string UID() const;  // replaced by the UID the server assigns
  void SetUID(std::string_view value);
  std::string Identity() const;
  void SetIdentity(std::string_view value);
  bool Logon() const;  // ask the server for an account logon
  void SetLogon(bool value);
  std::string Global() const;  // the server's global security code
  void SetGlobal(std::string_view value);
  bool VCL() const;  // fire events in the main thread
  void SetVCL(bool value);
  std::string PublicKey() const;  // kept only
  void SetPublicKey(std::string_view value);
  std::string PrivateKey() const;  // kept only
  void SetPrivateKey(std::string_view value);
  bool MessageAutoClear() const;
  void SetMessageAutoClear(bool value);
  std::int32_t MessageCompressThreshold() const;  // kept only
  void SetMessageCompressThreshold(std::int32_t value);
  bool CommandAutoClear() const;
  void SetCommandAutoClear(bool value);

  // The own status that SetStatus sends.
  TKOwnStatus OwnStatus() const;
  void SetOwnStatus(TKOwnStatus status);
  // The server's version from its approval; empty before one.
  std::string ServerVersion() const;
  // The cipher code the server announced; 100 before a greeting.
  std::int32_t CipherCode() const;

  // ---- tables ----
  // The shared status table (every component of the process).
  static std::optional<TKUser> cSearchUserMemory(std::string_view uid);
  // The UIDs whose status this component received, ascending.
  std::vector<std::string> Users() const;
  std::optional<TKMessage> cSearchMessage(std::string_view mid) const;
  bool DeleteMessage(std::string_view mid);
  std::optional<TKCommand> cSearchCommand(std::string_view rid) const;
  bool DeleteCommand(std::string_view rid);
  std::optional<TKChat> cSearchChat(std::string_view hid) const;
  std::optional<TKChatUser> cSearchChatUser(std::string_view hid, std::string_view uid) const;
  bool cIsChatModerator(std::string_view hid, std::string_view uid) const;
  bool cIsChatParticipants(std::string_view hid, std::string_view uid) const;
  void ClearStatusAll();
  void ClearMessageAll();
  void ClearChannelAll();
  void ClearCommandAll();
  void ClearChatAll();
  // Announces the own membership of a stored room (ChatUserSet); false for an unknown room.
  bool cOutChatUserSet(std::string_view hid);

  // ---- events ----
  std::function<void(TKSDK& sender, const std::string& msg)> OnClientError;
  std::function<void(TKSDK& sender, const std::string& msg)> OnClientConnectProgress;
  std::function<void(TKSDK& sender)> OnClientConnected;
  std::function<void(TKSDK& sender)> OnClientDisconnected;
  // Declared for hosts that keep their own keys; the component never fires it.
  std::function<void(TKSDK& sender, bool& create_keys, std::string& public_key, std::string& private_key)>
      OnClientCertificateKeys;
  std::function<void(TKSDK& sender, const std::string& uid)> OnClientUID;
  // Fired when the server refuses a logon. Account and password start empty and abort true;
  // clear abort to log on with them (over a new connection: the server closes a refused one).
  std::function<void(TKSDK& sender, std::string& account, std::string& password, bool& abort)> OnClientLogon;
  // A non-empty password left by the handler is sent as the new one.
  std::function<void(TKSDK& sender, std::string& password)> OnClientChangePassword;
  std::function<void(TKSDK& sender, const std::string& account, bool registered)> OnClientRegister;
  std::function<void(TKSDK& sender, std::int32_t count)> OnClientQuery;
  std::function<void(TKSDK& sender, const std::string& msg)> OnServerMessage;
  std::function<void(TKSDK& sender, const std::string& uid)> OnStatus;
  // delivered starts at 2; the value left is sent back as the receipt's delivery state.
  // Delivery is at least once: the server offers a message again when its receipt was lost (a
  // broken link, a server that died just after it). The component reports a message ID once
  // while it lives, across its connections, and answers a copy offered again with the state
  // given the first time. A program that restarts must keep the IDs it has acted on itself.
  std::function<void(TKSDK& sender, const std::string& mid, std::int32_t& delivered)> OnMessage;
  std::function<void(TKSDK& sender, const std::string& rid)> OnCommand;
  std::function<void(TKSDK& sender, const std::string& hid, const std::string& uid)> OnChatUser;
  std::function<void(TKSDK& sender, const std::string& hid, const std::string& uid, const std::string& identity,
                     const std::string& text, double logged)>
      OnChatText;
  std::function<void(TKSDK& sender, const std::string& hid)> OnChatShow;
  std::function<void(TKSDK& sender, const std::string& hid)> OnChatRoom;

  // ---- main-thread delivery (VCL) ----
  // Queues a piece of work to run once in the host's main thread. The component waits for it
  // while it runs; work still queued when the component goes away does nothing.
  using MainThreadPoster = std::function<void(std::function<void()> work)>;
  void SetMainThreadPoster(MainThreadPoster poster);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Version texts compared field by field as numbers: negative, 0 or positive.
TAVREL_SDK_API int CompareVersions(std::string_view a, std::string_view b);
// The lowest server version the component logs on to.
inline constexpr std::string_view kMinimumServerVersion = "3.0.3.280";

}  // namespace tavrel::sdk
