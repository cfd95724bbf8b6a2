#pragma once
// A scripted server at the other end of a pipe, that dials the server under test as the pipe
// link was first made: the handshake with cipher 106 on both sides (no keys, no account), its
// users' statuses, and never a confirmation of a message it takes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/record_codec.h"
#include "protocol/status_record.h"
#include "protocol/unique_id.h"
#include "tests/peer/test_peer.h"

namespace tavrel::server::pipe_test {

namespace pipe_msg_number {
inline constexpr std::int32_t kSessionAck = 5, kPipeConnect = 500, kRequestStatuses = 505, kRequestPipeQueue = 506,
                              kRequestChatRooms = 508, kPipeLogon = 509, kPipeApproved = 510, kPipeSecurity = 511,
                              kPipeIdentify = 512;
}

class ScriptedPipePeer {
 public:
  // Dials the pipe port and runs the handshake through to the approval; null when it did not.
  static std::unique_ptr<ScriptedPipePeer> Dial(int port, const std::string& pid, const std::string& name) {
    namespace n = pipe_msg_number;
    auto link = testing::TestPeer::Connect("127.0.0.1", port);
    if (!link) return nullptr;
    std::unique_ptr<ScriptedPipePeer> peer(new ScriptedPipePeer(std::move(link)));
    testing::TestPeer& p = *peer->link_;
    // Each step answers the record the other side sent last.
    if (!peer->Expect(n::kPipeConnect)) return nullptr;
    TaggedRecord connect = TaggedRecord::WithMessage(n::kPipeConnect);
    connect.AddString(100, pid).AddString(108, name).AddInteger(103, kCode).AddString(122, peer->server_id_);
    if (!p.SendRecord(connect, kCode) || !peer->Expect(n::kPipeIdentify)) return nullptr;
    if (!p.SendRecord(TaggedRecord::WithMessage(n::kPipeIdentify), kCode) || !peer->Expect(n::kPipeLogon)) {
      return nullptr;
    }
    TaggedRecord logon = TaggedRecord::WithMessage(n::kPipeLogon);
    logon.AddString(120, "").AddString(121, "");
    if (!p.SendRecord(logon, kCode) || !peer->Expect(n::kPipeSecurity)) return nullptr;
    if (!p.SendRecord(TaggedRecord::WithMessage(n::kPipeSecurity), kCode) || !peer->Expect(n::kPipeApproved)) {
      return nullptr;
    }
    if (!p.SendRecord(TaggedRecord::WithMessage(n::kPipeApproved), kCode)) return nullptr;
    return peer;
  }

  // A status of a user of this peer's server, as pipes carry them.
  bool SendStatus(const std::string& uid, const std::string& identity) {
    StatusRecord status;
    status.uid = uid;
    status.status_code = 2;
    status.status_text = "Offline";
    status.identity = identity;
    status.client_version = "3.5.0.0";
    status.server_id = server_id_;
    return link_->SendRecord(BuildStatus(status), kCode);
  }
  // Any other record of the client link, as pipes carry them (a Join, a Message).
  bool Send(const TaggedRecord& record) { return link_->SendRecord(record, kCode); }
  // The next record of the server; nothing when none comes in time. Its requests need no answer
  // here (this server holds nothing for the other but the statuses it sends itself).
  std::optional<TaggedRecord> Read(std::chrono::milliseconds timeout) { return link_->ReadRecord(timeout); }
  void Close() { link_->Close(); }
  // Ends the link from this side; what the server wrote before it saw the end can still be read.
  void FinishSending() { link_->FinishSending(); }
  bool closed() const { return link_->closed(); }

 private:
  static constexpr std::int32_t kCode = 106;
  explicit ScriptedPipePeer(std::unique_ptr<testing::TestPeer> link)
      : link_(std::move(link)), server_id_(CreateUniqueID()) {}
  // Reads up to the record of the number (the server's keep-alives pass meanwhile).
  bool Expect(std::int32_t number) {
    while (auto record = link_->ReadRecord(testing::kPeerTimeout)) {
      if (record->MessageNumber() == number) return true;
    }
    return false;
  }

  std::unique_ptr<testing::TestPeer> link_;
  std::string server_id_;
};

}  // namespace tavrel::server::pipe_test
