/*
 * Runs one TCP link from the console to the server on Qt socket signals. The link connects, checks
 * the server's key, logs the user on, and then carries approved traffic. Outgoing records are
 * encrypted with cipher_ and cut into lines that each start with a fresh packet id, closed by a
 * line holding the id alone; lines the socket cannot take yet wait in outgoing_ in order. Incoming
 * lines are joined per id into packets and queued, and cDispatch handles them one at a time while
 * state_ moves from kConnected through kAuthenticating, kLoggingOn and kEstablishing to kApproved.
 * generation_ changes on every Open, so dialog answers meant for an earlier link are dropped.
 */
#include "console/core/console_link.h"

#include <QTcpSocket>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include <charconv>
#include <stdexcept>

#include "console/core/console_messages.h"
#include "console/core/text_compare.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"

namespace tavrel::console {
namespace {

// Block codes require the server's key and its signature to check out in cInConnect. Codes above
// kCipherSessionStream, up to kCipherFixedStream, go without a key.
bool IsBlockCode(std::int32_t code) { return code >= kCipherDES && code <= kCipherSessionStream; }

// A switch value: the number, trimmed; nothing when it is no number.
template <typename T>
std::optional<T> Number(const std::string& value) {
  // The text is trimmed first, so " 4096 " reads as 4096. Empty text, a leading '+', a value out
  // of range for T, or trailing characters such as "4096k" all give nothing.
  const std::string text = Trim(value);
  T number{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

// Switch names are upper-cased before comparing, so "/tcp_packet=4096" counts. Unknown switches
// are ignored, and a later copy of a switch overrides an earlier one. A missing, zero or
// unreadable size falls back to 8192 or 16384, and an unreadable port becomes 0.
LinkSettings cInitCommands(const QStringList& arguments) {
  LinkSettings settings;
  for (const QString& argument : arguments) {
    const std::string text = argument.toStdString();
    const auto eq = text.find('=');
    const std::string name = UpperAscii(text.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string{} : text.substr(eq + 1);
    if (name == "/TCP_BASEPORT") {
      settings.local_port = Number<std::uint16_t>(value).value_or(0);
    } else if (name == "/TCP_PACKET") {
      const auto size = Number<std::size_t>(value);
      settings.packet_size = size && *size > 0 ? *size : 8192;
    } else if (name == "/TCP_BUFFER") {
      const auto size = Number<std::size_t>(value);
      settings.buffer_size = size && *size > 0 ? *size : 16384;
    }
  }
  return settings;
}

// Returns the SHA-256 of the key bytes as 64 hex digits. StringSource pumps all the bytes at once
// and owns the filter chain.
std::string ConsoleLink::KeyFingerprint(ByteView key) {
  std::string hex;
  CryptoPP::SHA256 hash;
  CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(), true,
                                new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex))));
  return hex;
}

ConsoleLink::ConsoleLink(LinkSettings settings, KeyStore& keys, ConsoleLog& log, LinkWindow& window, QObject* parent)
    : QObject(parent),
      settings_(settings),
      keys_(keys),
      log_(log),
      window_(window),
      socket_(std::make_unique<QTcpSocket>()),
      // A line longer than the buffer is none the console can take: the link closes.
      lines_(settings.buffer_size) {
  socket_->setReadBufferSize(kLinkReadBuffer);
  connect(socket_.get(), &QTcpSocket::connected, this, [this] { cTCPConnected(); });
  connect(socket_.get(), &QTcpSocket::disconnected, this, [this] { cTCPDisconnected(); });
  connect(socket_.get(), &QTcpSocket::readyRead, this, [this] { cTCPDataIn(); });
  connect(socket_.get(), &QTcpSocket::bytesWritten, this, [this] { DrainOutgoing(); });
  connect(socket_.get(), &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
    // A connect that fails never reports a disconnect.
    if (state_ == State::kConnecting && socket_->state() != QAbstractSocket::ConnectedState) {
      const std::string error = socket_->errorString().toStdString();
      log_.cWriteLog("cIPDisconnected: " + error);
      // Still in kConnecting, so the call below reports no lost link, and the error text set after
      // it is the status that stays.
      socket_->abort();
      cTCPDisconnected();
      window_.cStatus(error);
    }
  });
}

ConsoleLink::~ConsoleLink() {
  // Signals are cut first so the abort cannot call back into an object being destroyed.
  socket_->disconnect(this);
  socket_->abort();
}

void ConsoleLink::Open(const std::string& host, std::uint16_t port) {
  Guarded(log_, "cConnectSelectedServer Connect", [&] {
    // The earlier link is ended before the buffers are reset, so none of its bytes reach the new
    // one.
    Close();
    lines_ = LineReader(settings_.buffer_size);
    joiner_.Clear();
    queue_.clear();
    queued_bytes_ = 0;
    outgoing_.clear();
    outgoing_bytes_ = 0;
    socket_->bind(QHostAddress::Any, settings_.local_port);
    state_ = State::kConnecting;
    // Pending dialog answers compare their captured generation against this one.
    ++generation_;
    logon_sent_ = false;
    socket_->connectToHost(QString::fromStdString(host), port);
    window_.cStatus("Connecting ...");
  });
}

void ConsoleLink::Close() { CloseLink(false); }

void ConsoleLink::CloseLink(bool lost) {
  // The disconnect event that the abort raises is ours, not the server's.
  closing_ = !lost;
  // The abort may raise the disconnect at once, while closing_ marks it as ours. If it does not,
  // the next line does the same work, and the state check in cTCPDisconnected keeps that work from
  // running twice.
  if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
  if (state_ != State::kDisconnected) cTCPDisconnected();
  closing_ = false;
}

bool ConsoleLink::Connected() const { return socket_->state() == QAbstractSocket::ConnectedState; }

void ConsoleLink::cTCPConnected() {
  Guarded(log_, "cIPConnected", [&] {
    state_ = State::kConnected;
    window_.cStatus("Connected, negotiating ...");
  });
}

void ConsoleLink::cTCPDisconnected() {
  Guarded(log_, "cIPDisconnected", [&] {
    // A second call finds kDisconnected and returns. A link still connecting is not counted lost,
    // so a failed connect shows only its own error.
    if (state_ == State::kDisconnected) return;
    // Closed by the server or by a fault of the link, not by a command of this console.
    const bool lost = !closing_ && state_ != State::kConnecting;
    state_ = State::kDisconnected;
    // Drops waiting packets, unsent lines and partial packets. lines_ is reset only by the next
    // Open.
    queue_.clear();
    queued_bytes_ = 0;
    outgoing_.clear();
    outgoing_bytes_ = 0;
    joiner_.Clear();
    window_.ShowSecure(false);
    window_.ShowConnect();
    if (lost) {
      log_.cWriteLog("cIPDisconnected: the link to the server was lost.");
      window_.cStatus(kLinkLostText);
    }
    emit disconnectedSignal();
  });
}

bool ConsoleLink::SendLine(ByteView line) {
  // Qt takes every byte at once; while more than the buffer waits unsent the socket "would
  // block", and the rest waits here, in order, until the socket has written enough.
  if (!Connected()) return false;
  // A short write returns false, which cOutStream treats as a lost link.
  if (outgoing_.empty() && socket_->bytesToWrite() <= static_cast<qint64>(settings_.buffer_size))
    return socket_->write(line.data(), static_cast<qint64>(line.size())) == static_cast<qint64>(line.size());
  outgoing_bytes_ += line.size();
  outgoing_.emplace_back(line);
  return true;
}

// Runs on each bytesWritten signal. A write that takes fewer bytes than offered closes the link as
// lost.
void ConsoleLink::DrainOutgoing() {
  Guarded(log_, "cTCPDataOut", [&] {
    while (!outgoing_.empty() && Connected() &&
           socket_->bytesToWrite() <= static_cast<qint64>(settings_.buffer_size)) {
      const Bytes line = std::move(outgoing_.front());
      outgoing_.pop_front();
      outgoing_bytes_ -= line.size();
      if (socket_->write(line.data(), static_cast<qint64>(line.size())) != static_cast<qint64>(line.size())) {
        CloseLink(true);
        return;
      }
    }
  });
}

// Nothing is sent while unconnected or for an empty record, and a record that fails to encrypt is
// dropped silently. sent_observer_ sees the plain record only after encryption succeeds.
void ConsoleLink::cOutStream(const TaggedRecord& record, std::int32_t code) {
  Guarded(log_, "cOutStream", [&] {
    if (!Connected() || record.empty()) return;
    const std::string packet_id = CreateUniqueID();
    if (packet_id.empty()) throw std::runtime_error("No packet id could be made");
    Bytes text = record.bytes();
    if (!cEncryptNetSum(text, code, cipher_)) return;
    if (sent_observer_) sent_observer_(record, code);
    // Each line holds the packet id, one chunk sized by NextChunkLength against packet_size, and
    // kEOL.
    ByteView rest = text;
    bool sent = true;
    while (!rest.empty() && Connected()) {
      const std::size_t length = NextChunkLength(rest, settings_.packet_size);
      Bytes line = packet_id;
      line.append(rest.substr(0, length));
      line.append(kEOL);
      rest.remove_prefix(length);
      if (!SendLine(line)) {
        sent = false;
        break;
      }
    }
    // A chunk that failed, or a link lost midway, leaves a packet the server cannot complete, so
    // the link is closed as lost.
    if (sent && rest.empty() && Connected()) {
      if (!SendLine(packet_id + std::string(kEOL))) CloseLink(true);
    } else {
      CloseLink(true);
    }
    socket_->flush();
  });
}

// Before approval the record is dropped; handshake messages call cOutStream directly with their
// own code.
void ConsoleLink::Send(const TaggedRecord& record) {
  if (approved()) cOutStream(record, session_code_);
}

// Counts queued whole packets, chunks the joiner still holds, and bytes unread in the socket.
std::size_t ConsoleLink::held_bytes() const {
  return queued_bytes_ + joiner_.buffered_bytes() + static_cast<std::size_t>(socket_->bytesAvailable());
}

void ConsoleLink::cTCPDataIn() {
  Guarded(log_, "cTCPDataIn", [&] {
    const QByteArray data = socket_->readAll();
    // Lines without a readable packet id are dropped. A packet is queued only when the joiner
    // returns it whole.
    const bool ok = lines_.Feed(ByteView(data.constData(), static_cast<std::size_t>(data.size())), [&](ByteView line) {
      const auto split = SplitPacketLine(line, kUniqueIdLength);
      if (!split) return;
      if (auto packet = joiner_.Add(split->id, split->chunk)) {
        queued_bytes_ += packet->size();
        queue_.push_back(std::move(*packet));
      }
    });
    if (!ok) {
      log_.cWriteLog("cTCPDataIn: a line longer than the buffer; the link is closed.");
      CloseLink(true);
      return;
    }
  });
  // Runs outside the guard, so packets queued before a read fault are still handled. After a close
  // the queue is empty and nothing runs.
  DispatchQueued();
}

void ConsoleLink::DispatchQueued() {
  // A handler may open a modal dialog, whose events bring more lines: they wait in the queue,
  // so packets are handled one at a time and in order.
  if (dispatching_) return;
  dispatching_ = true;
  while (!queue_.empty()) {
    Bytes packet = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= packet.size();
    cDispatch(packet);
  }
  dispatching_ = false;
  // Bytes that came while a handler waited bring no new signal of their own: the socket takes
  // no more until they are read.
  if (socket_->bytesAvailable() > 0) QMetaObject::invokeMethod(this, [this] { cTCPDataIn(); }, Qt::QueuedConnection);
}

// Packets that fail to open with the current cipher state, or whose record is shorter than 4
// bytes, are dropped unseen.
void ConsoleLink::cDispatch(const Bytes& packet) {
  Guarded(log_, "cDispatch", [&] {
    OpenedPacket opened = OpenPacket(packet, cipher_);
    if (opened.status != OpenedPacket::Status::kOk || opened.record.size() < 4) return;
    TaggedRecord record(std::move(opened.record));
    const std::int32_t number = record.MessageNumber();
    // Before the handshake ends only its own messages are taken.
    switch (number) {
      case msg::kUserConnect: return cInConnect(record);
      case msg::kMsg: return cInMsg(record);
      case msg::kUserDisconnect: {
        // The server ends the link right after refusing the account and password it was given.
        const bool refused = state_ == State::kLoggingOn && logon_sent_;
        Close();
        if (refused) {
          logon_refused_ = true;
          window_.cStatus(kLogonRefusedText);
        }
        return;
      }
      case msg::kUserLogon: return cInLogon(record);
      case msg::kApproved: return cInApproved();
      case msg::kSecurity: return cInSecurity(record);
      default: break;
    }
    if (!approved()) return;
    // Handlers get the record rewound. Numbers without a handler are ignored.
    if (auto it = handlers_.find(number); it != handlers_.end()) {
      record.Seek(0);
      it->second(record);
    }
  });
}

// The state moves to kAuthenticating at once, so a repeated greeting is ignored.
void ConsoleLink::cInConnect(TaggedRecord& record) {
  Guarded(log_, "cInConnect", [&] {
    if (state_ != State::kConnected) return;
    state_ = State::kAuthenticating;
    window_.cStatus("Connected, authenticating ...");
    window_.ShowSecure(false);
    std::int32_t code = 0;
    Bytes key, signature;
    record.Seek(0);
    record.ExtractInteger();
    while (!record.AtEnd()) {
      switch (record.ExtractInteger()) {
        case link_tag::kCipherCode: code = record.ExtractInteger(); break;
        case link_tag::kGlobalCodeSet: global_code_set_ = record.ExtractBoolean(); break;
        case link_tag::kPublicKey: key = record.ExtractStream(); break;
        case link_tag::kKeySignature: signature = record.ExtractStream(); break;
        case link_tag::kVersion: server_version_ = record.ExtractString(); break;
        default:
          // An item that cannot be skipped ends the loop by jumping to the record's end.
          if (!record.SkipItem()) record.Seek(record.size());
      }
    }
    // The throw leaves state_ at kAuthenticating and session_code_ unchanged.
    if (code < kCipherDES || code > kCipherFixedStream) throw std::runtime_error("Unknown cipher code");
    session_code_ = code;
    // Cleared so a key from an earlier link is never used.
    cipher_.peer_key = nullptr;
    RsaKey verifier;
    if (IsBlockCode(code) && (!verifier.LoadPublicKey(key) || !verifier.Verify(key, signature))) {
      throw std::runtime_error("The server's key signature does not verify");
    }
    // A greeting without a key is put to the server entry too: one that holds a pin must not
    // have its account and password go out under the fixed key unless the user says so.
    const int bits = static_cast<int>(verifier.modulus_bytes() * 8);
    window_.AcceptServerKey(
        IsBlockCode(code) ? KeyFingerprint(key) : std::string{},
        [this, link = generation_, code, key, bits](bool accepted) {
          Guarded(log_, "cInConnect", [&] {
            if (link != generation_) return;  // an answer for a link that is gone
            if (!accepted) {
              log_.cWriteLog(IsBlockCode(code) ? "cInConnect: the server's key was refused."
                                               : "cInConnect: a server that offered no key was refused.");
              Close();
              window_.cStatus(IsBlockCode(code) ? "The server's key has changed: connection refused."
                                                : "The server offered no security key: connection refused.");
              return;
            }
            if (state_ != State::kAuthenticating) return;  // the link went while the user was asked
            if (IsBlockCode(code)) {
              // A fresh key object takes its size code from the verified key's bits, then loads
              // the same bytes.
              server_key_ = RsaKey();
              server_key_.set_key_size_code(KeySizeToCode(bits));
              if (!server_key_.LoadPublicKey(key)) throw std::runtime_error("The server's key cannot be loaded");
              cipher_.peer_key = &server_key_;
            }
            cOutIdentify();
          });
        });
  });
}

// Sent under the fixed stream code, since no session key exists yet. For block codes the console's
// own key pair is sized to the server's modulus, signed by itself and sent, and own_key is set
// before sending.
bool ConsoleLink::cOutIdentify() {
  return Guarded(log_, "cOutIdentify", [&] {
    TaggedRecord identify = TaggedRecord::WithMessage(msg::kIdentify);
    identify.AddString(link_tag::kVersion, GetVersion());
    if (IsBlockCode(session_code_)) {
      // The own pair takes the size of the server's key.
      const int bits = static_cast<int>(server_key_.modulus_bytes() * 8);
      if (!keys_.PrepareOwnKey(own_key_, bits)) throw std::runtime_error("No key pair for the console");
      const Bytes own = own_key_.PublicKeyBytes();
      const auto signature = own_key_.Sign(own);
      if (own.empty() || !signature) throw std::runtime_error("The console's key cannot sign");
      identify.AddStream(link_tag::kPublicKey, own).AddStream(link_tag::kKeySignature, *signature);
      cipher_.own_key = &own_key_;
    }
    cOutStream(identify, kCipherFixedStream);
  });
}

void ConsoleLink::cInLogon(TaggedRecord& record) {
  Guarded(log_, "cInLogon", [&] {
    // kLoggingOn is accepted too, so the server can ask again after a refused logon.
    if (state_ != State::kAuthenticating && state_ != State::kLoggingOn) return;
    state_ = State::kLoggingOn;
    window_.cStatus("Connected, logging on ...");
    bool required = false;
    record.Seek(0);
    record.ExtractInteger();
    while (!record.AtEnd()) {
      if (record.ExtractInteger() == link_tag::kAccountRequired) {
        required = record.ExtractBoolean();
      } else if (!record.SkipItem()) {
        break;
      }
    }
    // With no account needed, an empty logon goes out at once. logon_sent_ stays false, so a later
    // disconnect is not shown as a refusal.
    if (!required) return cOutLogon({}, {});
    // A cancelled dialog closes the link.
    window_.AskLogon(logon_refused_, [this, link = generation_](std::optional<std::pair<std::string, std::string>> answer) {
      Guarded(log_, "cInLogon", [&] {
        if (link != generation_) return;  // an answer for a link that is gone
        if (!answer) return Close();
        if (!Connected() || state_ != State::kLoggingOn) return;
        logon_sent_ = true;
        cOutLogon(answer->first, cEncryptString(answer->second));
      });
    });
  });
}

void ConsoleLink::cOutLogon(const Bytes& account, const Bytes& password) {
  TaggedRecord logon = TaggedRecord::WithMessage(msg::kUserLogon);
  logon.AddString(link_tag::kAccount, account).AddString(link_tag::kPassword, password);
  // Fixed-stream sessions keep that code; every other session sends the logon under kCipherRSA.
  cOutStream(logon, session_code_ == kCipherFixedStream ? kCipherFixedStream : kCipherRSA);
}

// Session keys are stored in cipher_, and the empty kSecurity reply goes out under the fixed
// stream code. The secure sign shows only if at least one key came.
void ConsoleLink::cInSecurity(TaggedRecord& record) {
  Guarded(log_, "cInSecurity", [&] {
    if (state_ != State::kLoggingOn) return;
    state_ = State::kEstablishing;
    window_.cStatus("Connected, establishing secure connection ...");
    bool key_came = false;
    record.Seek(0);
    record.ExtractInteger();
    while (!record.AtEnd()) {
      switch (record.ExtractInteger()) {
        case link_tag::kDESKey: cipher_.des = record.ExtractDESKey(); key_came = true; break;
        case link_tag::kDES3Key: cipher_.des3 = record.ExtractDES3Key(); key_came = true; break;
        case link_tag::kAESKey: cipher_.aes = record.ExtractAESKey(); key_came = true; break;
        case link_tag::kRC4Key: cipher_.session_stream_key = record.ExtractString(); key_came = true; break;
        default:
          if (!record.SkipItem()) record.Seek(record.size());
      }
    }
    cOutStream(TaggedRecord::WithMessage(msg::kSecurity), kCipherFixedStream);
    if (key_came) window_.ShowSecure(true);
  });
}

void ConsoleLink::cInApproved() {
  Guarded(log_, "cInApproved", [&] {
    if (state_ != State::kEstablishing) return;
    state_ = State::kApproved;
    logon_refused_ = false;
    emit approvedSignal();
    const std::pair<const char*, std::int32_t> requests[] = {
        {"Getting settings (please wait) ...", msg::kSettingGet},
        {"Getting accounts (please wait) ...", msg::kAccountsGet},
        {"Getting pipes (please wait) ...", msg::kPipeGet},
        {"Getting users & groups (please wait) ...", msg::kUsersGroupsGet},
        {"Getting profiles (please wait) ...", msg::kProfilesGet},
        {"Getting chats (please wait) ...", msg::kChatsGet},
    };
    // The six requests go out in this order through Send, so they use the session code. The users
    // request carries kIncludeRemote false.
    for (const auto& [text, number] : requests) {
      window_.cStatus(text);
      TaggedRecord request = TaggedRecord::WithMessage(number);
      if (number == msg::kUsersGroupsGet) request.AddBoolean(dir_tag::kIncludeRemote, false);
      Send(request);
    }
    window_.cStatus("");
    window_.ShowServerVersion("Server Version: (" + server_version_ + ")");
  });
}

// The last kText pair wins. If there is none, or an item cannot be skipped, whatever was read is
// shown, even empty text.
void ConsoleLink::cInMsg(TaggedRecord& record) {
  Guarded(log_, "cInMsg", [&] {
    Bytes text;
    record.Seek(0);
    record.ExtractInteger();
    while (!record.AtEnd()) {
      if (record.ExtractInteger() == link_tag::kText) {
        text = record.ExtractString();
      } else if (!record.SkipItem()) {
        break;
      }
    }
    window_.ShowMessage(text);
  });
}

}  // namespace tavrel::console
