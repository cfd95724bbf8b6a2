#pragma once
// A fake audit server for the audit link's tests: a listener on 127.0.0.1 that takes the
// server's dialled connection, and the link it accepted, which leads the handshake the way an
// audit server does (with any cipher code of its own), then reads the reported records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "protocol/rsa_key.h"
#include "server/links/audit_link.h"
#include "tests/peer/held_records.h"
#include "tests/peer/test_peer.h"
#include "tests/support/loopback.h"

namespace tavrel::server::audit_test {

using namespace std::chrono_literals;
using testing::TestPeer;
namespace am = audit_msg;

inline bool KeyedCode(std::int32_t code) { return code >= kCipherDES && code <= kCipherSessionStream; }

// One record from the server, opened, positioned after its message number.
struct Got {
  std::int32_t number = 0;
  std::int32_t code = 0;  // cipher code of its envelope
  TaggedRecord record;
};

// The tags of a record in order.
inline std::vector<std::int32_t> TagsOf(const TaggedRecord& record) {
  std::vector<std::int32_t> tags;
  record.ForEachPair([&](std::int32_t tag, ByteView) {
    tags.push_back(tag);
    return true;
  });
  return tags;
}

class FakeAudit : public testing::HeldRecords<FakeAudit, Got> {
 public:
  FakeAudit(std::unique_ptr<TestPeer> peer, std::int32_t cipher) : peer_(std::move(peer)), cipher_(cipher) {}

  TestPeer& peer() { return *peer_; }
  std::int32_t server_code() const { return server_code_; }

  bool Send(const TaggedRecord& record, std::int32_t code) {
    Bytes packet = record.bytes();
    return cEncryptNetSum(packet, code, out_) && peer_->SendPacket(packet);
  }
  // A record without pairs.
  bool Send(std::int32_t number, std::int32_t code) { return Send(TaggedRecord::WithMessage(number), code); }

  // What the server answered during the handshake.
  struct Transcript {
    std::optional<Got> connect, identify, logon, security, approved;
  };
  // The audit server's side of the handshake; stops early (and says so) where the server did
  // not answer. With `approve` false it ends after the key exchange.
  Transcript Handshake(bool approve = true) {
    Transcript t;
    TaggedRecord connect = TaggedRecord::WithMessage(am::kAuditConnect);
    connect.AddInteger(am::tag::kCipherMethod, cipher_);
    EXPECT_TRUE(Send(connect, kCipherFixedStream));
    t.connect = ReadUntil(am::kAuditConnect);
    if (!t.connect) return t;
    server_code_ = t.connect->record.cGetInteger(am::tag::kCipherMethod);
    const bool keyed = KeyedCode(cipher_) || KeyedCode(server_code_);

    TaggedRecord identify = TaggedRecord::WithMessage(am::kAuditIdentify);
    if (keyed) {
      own_key_.set_key_size_code(2);
      EXPECT_TRUE(own_key_.Generate());
      const Bytes key = own_key_.PublicKeyBytes();
      identify.AddStream(am::tag::kPublicKey, key).AddStream(am::tag::kKeySignature, own_key_.Sign(key).value_or(""));
      in_.own_key = &own_key_;
    }
    EXPECT_TRUE(Send(identify, kCipherFixedStream));
    t.identify = ReadUntil(am::kAuditIdentify);
    if (!t.identify) return t;
    if (keyed) {
      const auto key = t.identify->record.cGetStream(am::tag::kPublicKey);
      const auto signature = t.identify->record.cGetStream(am::tag::kKeySignature);
      EXPECT_TRUE(key && signature && server_key_.LoadPublicKey(*key) && server_key_.Verify(*key, *signature))
          << "the server's key does not verify";
      out_.peer_key = &server_key_;
    }

    EXPECT_TRUE(Send(am::kAuditLogon, kCipherFixedStream));
    t.logon = ReadUntil(am::kAuditLogon);
    if (!t.logon) return t;

    TaggedRecord security = TaggedRecord::WithMessage(am::kAuditSecurity);
    switch (cipher_) {
      case kCipherDES: security.AddKey(107, out_.des = DesKey{9, 8, 7, 6, 5, 4, 3, 2}); break;
      case kCipherTripleDES: security.AddKey(108, out_.des3 = Des3Key{1, 3, 5, 7, 9, 11, 13, 15, 2, 4, 6, 8, 10, 12, 14, 16}); break;
      case kCipherAES: security.AddKey(109, out_.aes = AesKey{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}); break;
      case kCipherSessionStream: security.AddString(110, out_.session_stream_key = "audit side stream key"); break;
      default: break;
    }
    EXPECT_TRUE(Send(security, KeyedCode(cipher_) ? kCipherRSA : kCipherFixedStream));
    t.security = ReadUntil(am::kAuditSecurity);
    if (!t.security) return t;
    t.security->record.ForEachPair([&](std::int32_t tag, ByteView value) {
      const auto take = [&](auto& key) {
        if (value.size() == key.size()) std::copy(value.begin(), value.end(), key.begin());
      };
      switch (tag) {
        case 107: take(in_.des); break;
        case 108: take(in_.des3); break;
        case 109: take(in_.aes); break;
        case 110: in_.session_stream_key = Bytes(value); break;
        default: break;
      }
      return true;
    });
    if (!approve) return t;
    EXPECT_TRUE(Send(am::kAuditApproved, cipher_));
    t.approved = ReadUntil(am::kAuditApproved);
    return t;
  }

 private:
  friend class testing::HeldRecords<FakeAudit, Got>;
  std::optional<Got> ReadAny(std::chrono::milliseconds timeout) {
    const auto packet = peer_->ReadPacket(timeout);
    if (!packet) return std::nullopt;
    OpenedPacket opened = OpenPacket(*packet, in_);
    if (opened.status != OpenedPacket::Status::kOk) {
      ADD_FAILURE() << "a packet from the server did not open";
      return std::nullopt;
    }
    Got got;
    got.code = CipherCodeForMarker(opened.marker);
    got.record = TaggedRecord(std::move(opened.record));
    got.number = got.record.ExtractInteger();
    return got;
  }
  static void NoteNotice(const Got&) {}

  std::unique_ptr<TestPeer> peer_;
  std::int32_t cipher_;
  std::int32_t server_code_ = 0;
  RsaKey own_key_;
  RsaKey server_key_;
  CipherContext in_;   // what the server sends: its keys, and the own key pair for 101
  CipherContext out_;  // what this side sends: its own keys, the server's key for 101
};

// The listening audit server on 127.0.0.1, on a port of its own.
class AuditListener {
 public:
  // A small receive buffer makes a fake that stops reading stall the server's sends soon.
  explicit AuditListener(int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    port_ = test_support::BindLoopback(fd_, 0, 4);
  }
  ~AuditListener() { ::close(fd_); }
  AuditListener(const AuditListener&) = delete;
  AuditListener& operator=(const AuditListener&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The server's next connection; its SessionAck (5, cipher 106) has been read. With
  // `reset_on_close` closing the link resets it, so the server's next write fails.
  std::unique_ptr<FakeAudit> Accept(std::int32_t cipher, std::chrono::milliseconds timeout = 30s,
                                    bool reset_on_close = false) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1) return nullptr;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    if (reset_on_close) {
      const linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    auto fake = std::make_unique<FakeAudit>(TestPeer::Adopt(fd), cipher);
    const auto ack = fake->Read();
    EXPECT_TRUE(ack && ack->number == am::kSessionAck && ack->code == kCipherFixedStream)
        << "the server's first record is its SessionAck under cipher 106";
    return fake;
  }
  // True when a connection is waiting to be accepted within the time.
  bool Pending(std::chrono::milliseconds timeout) {
    pollfd wait{fd_, POLLIN, 0};
    return ::poll(&wait, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace tavrel::server::audit_test
