#pragma once
// The console's side of its one TCP link to a server: records out as enveloped lines, lines in
// joined by packet id, checked, deciphered and routed by message number, and the handshake that
// the server opens with UserConnect (200) and ends with Approved (205).
#include <QObject>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "console/core/console_log.h"
#include "console/core/key_store.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/record_codec.h"
#include "protocol/rsa_key.h"

class QTcpSocket;

namespace tavrel::console {

inline constexpr char kLinkLostText[] = "The connection to the server was lost.";
// The status after the server refused the account and password given.
inline constexpr char kLogonRefusedText[] = "Access denied, invalid logon.";

// The switches "/TCP_BASEPORT", "/TCP_PACKET" and "/TCP_BUFFER".
struct LinkSettings {
  std::size_t packet_size = 8192;
  std::size_t buffer_size = 16384;
  std::uint16_t local_port = 0;
};
LinkSettings cInitCommands(const QStringList& arguments);

// What the link asks of the windows. A question returns at once and gives its answer once the
// user gave it, maybe before it returns; meanwhile the link may have gone.
class LinkWindow {
 public:
  virtual ~LinkWindow() = default;
  // The logon dialog: account and password as typed, or nothing when cancelled. `refused`: the
  // server refused the last logon given, and the dialog says so.
  virtual void AskLogon(bool refused, std::function<void(std::optional<std::pair<std::string, std::string>>)> answered) = 0;
  // A notice that waits on its own.
  virtual void ShowMessage(const std::string& text) = 0;
  // May the link go on with this server? `fingerprint` is the SHA-256 in hex of the key that its
  // greeting offered and that verified, empty when the greeting offered none (code 106).
  virtual void AcceptServerKey(const std::string& fingerprint, std::function<void(bool accepted)> answered) = 0;
  virtual void cStatus(const std::string& text) = 0;
  virtual void ShowSecure(bool secure) = 0;
  virtual void ShowServerVersion(const std::string& text) = 0;
  virtual void ShowConnect() = 0;
};

// The most the link's socket keeps unread: while a handler waits on a question to the user, the
// rest waits in the system, which holds the server back.
inline constexpr qint64 kLinkReadBuffer = 1 << 20;

class ConsoleLink : public QObject {
  Q_OBJECT

 public:
  enum class State { kDisconnected, kConnecting, kConnected, kAuthenticating, kLoggingOn, kEstablishing, kApproved };
  using Handler = std::function<void(TaggedRecord& record)>;

  ConsoleLink(LinkSettings settings, KeyStore& keys, ConsoleLog& log, LinkWindow& window, QObject* parent = nullptr);
  ~ConsoleLink() override;

  void Open(const std::string& host, std::uint16_t port);
  void Close();
  bool Connected() const;
  State state() const { return state_; }
  bool approved() const { return state_ == State::kApproved; }
  // What came from the server and waits here: records not yet handled, unfinished packets and
  // unread bytes.
  std::size_t held_bytes() const;
  // Lines made and waiting for the socket to take them, while the server reads slowly.
  std::size_t outgoing_bytes() const { return outgoing_bytes_; }
  std::int32_t session_code() const { return session_code_; }
  const std::string& server_version() const { return server_version_; }

  // Sends one record with the cipher code; nothing when not connected or the record is empty.
  void cOutStream(const TaggedRecord& record, std::int32_t code);
  // With the session code, only once approved.
  void Send(const TaggedRecord& record);
  void SetHandler(std::int32_t number, Handler handler) { handlers_[number] = std::move(handler); }
  // Every record handed to the socket, before its envelope (tests and the trace).
  void SetSentObserver(std::function<void(const TaggedRecord&, std::int32_t code)> observer) {
    sent_observer_ = std::move(observer);
  }
  const RsaKey& own_key() const { return own_key_; }

  // Fingerprint of a server key as pinned per server entry.
  static std::string KeyFingerprint(ByteView key);

 signals:
  void approvedSignal();
  void disconnectedSignal();

 private:
  void cTCPConnected();
  void cTCPDisconnected();
  void cTCPDataIn();
  void DispatchQueued();
  void cDispatch(const Bytes& packet);
  void cInConnect(TaggedRecord& record);
  bool cOutIdentify();
  void cInLogon(TaggedRecord& record);
  void cOutLogon(const Bytes& account, const Bytes& password);
  void cInSecurity(TaggedRecord& record);
  void cInApproved();
  void cInMsg(TaggedRecord& record);
  // Writes the line, or queues it behind those waiting: never waits.
  bool SendLine(ByteView line);
  void DrainOutgoing();
  // `lost`: the server or a fault of the link ended it, which the window is told.
  void CloseLink(bool lost);

  LinkSettings settings_;
  KeyStore& keys_;
  ConsoleLog& log_;
  LinkWindow& window_;
  std::unique_ptr<QTcpSocket> socket_;
  LineReader lines_;
  PacketJoiner joiner_;
  std::deque<Bytes> queue_;
  std::size_t queued_bytes_ = 0;
  std::deque<Bytes> outgoing_;
  std::size_t outgoing_bytes_ = 0;
  bool dispatching_ = false;
  bool closing_ = false;
  CipherContext cipher_;
  RsaKey server_key_;
  RsaKey own_key_;
  State state_ = State::kDisconnected;
  std::uint64_t generation_ = 0;  // counts the links opened, so an answer finds its own
  bool logon_sent_ = false;       // this link's logon carried an account the user gave
  bool logon_refused_ = false;    // the last logon given was refused, until one is approved
  std::int32_t session_code_ = kCipherFixedStream;
  std::string server_version_;
  bool global_code_set_ = false;
  std::map<std::int32_t, Handler> handlers_;
  std::function<void(const TaggedRecord&, std::int32_t)> sent_observer_;
};

}  // namespace tavrel::console
