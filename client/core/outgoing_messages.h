#pragma once
// The headless composer's Send: the road of one message as the composer walks it (a fresh
// channel joined with the recipients, the Message record with a fresh id, a large body
// compressed, the server's size limit, the Sent history, LeaveAll), and the windows of a
// headless client whose composers really send. The windowed composer does the same itself.
//
// In server mode a message is kept until the server is known to have it: the server handles a
// link's records in order, so the answer to a UserQuery sent after the message proves it (and
// for a send-and-quit run, the UserDisconnect the server answers its message with). A link that
// dies first gets the message again, with the same id, once the next session is approved; the
// receivers file a repeated id once.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "client/core/client_channels.h"
#include "client/core/client_state.h"
#include "client/core/collaboration_services.h"
#include "client/core/forwarding_windows.h"
#include "client/core/headless_windows.h"
#include "client/core/link_state.h"
#include "client/core/message_history.h"
#include "client/core/system_helpers.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

// Bodies above this many bytes travel compressed.
inline constexpr std::size_t kCompressBodyAbove = 250000;

// The body document of plain text lines.
std::string BodyDocument(std::string_view text);

struct OutgoingParts {
  ClientState& state;
  LinkState& link;
  RecordSender& sender;
  ClientChannels& channels;
  MessageHistory& history;
  SystemHelpers& helpers;
  LogWriter& log;
  std::function<double()> now;                              // the date-time now
  std::function<std::optional<std::int64_t>()> size_limit;  // the server's body limit, nothing for none
  std::function<bool()> link_up;                            // the record reached the link in full
  // Server mode: the session on the link now up is approved; and which link that is.
  std::function<bool()> session_ready;
  std::function<std::uint64_t()> link_id;
};

inline constexpr std::int32_t kMsgUserQuery = 214;
// Messages kept for a server that has not confirmed them; beyond these the oldest is given up.
inline constexpr std::size_t kMaxPendingMessages = 1000;
inline constexpr std::size_t kMaxPendingBytes = 64u * 1024 * 1024;

class OutgoingMessages {
 public:
  explicit OutgoingMessages(OutgoingParts parts) : parts_(std::move(parts)) {}
  // Sends the composed message; true when it went out, or (server mode) is kept to go out as
  // soon as the session is approved.
  bool Send(const HeadlessComposer& composer);
  // The same road for a Message record another composer built (with `channel` in tag 9 and its
  // id in tag 101): Join, the record, LeaveAll, the Sent history, and kept until confirmed.
  bool SendRecord(const std::string& channel, const RecipientList& recipients, TaggedRecord message);
  int sent() const { return sent_; }
  // Messages not sent for their size, or that the server said it did not take.
  int refused() const { return refused_; }
  // The server's own words for the last message it did not take; empty when none.
  const std::string& refusal() const { return refusal_; }
  // Messages the server is known to have (peer mode: sent); messages still kept for it.
  int delivered() const { return delivered_; }
  std::size_t pending() const;

  // The session on a new link is approved: everything kept goes out again.
  void OnApproved();
  // The answer to a UserQuery: what was sent before that query has reached the server.
  void cInUserQuery(const TaggedRecord& record);
  // UserDisconnect, before the session handles it: in a send-and-quit run the server answers
  // the message with it.
  void OnUserDisconnect(const TaggedRecord& record);
  // Msg (201), before the session shows it: in a send-and-quit run the server tells with it that
  // the message that went out on this link was not taken (never stored, never relayed); the
  // message is given up and counts as refused. True when it told of that.
  bool OnServerNotice(const TaggedRecord& record);

 private:
  struct Pending {
    std::string mid;
    std::string channel;
    RecipientList recipients;
    TaggedRecord message;
    std::uint64_t link = 0;   // the link it last went out on, 0 for none yet
    std::uint64_t query = 0;  // the UserQuery after it on that link
    bool confirmed = false;   // taken out once no send is under way
  };
  // Join, the kept message and LeaveAll on the link now up.
  void Transmit(std::size_t at);
  // A UserQuery after what went out on this link; its number on the link.
  std::uint64_t Query();
  // Counting starts again on a new link.
  void FollowLink();
  void Confirm(const std::function<bool(const Pending&)>& proven);
  // Drops what is confirmed and what is beyond the bounds, unless a send is under way.
  void Sweep();

  OutgoingParts parts_;
  int sent_ = 0;
  int refused_ = 0;
  std::string refusal_;
  int delivered_ = 0;
  std::deque<Pending> pending_;
  int sending_ = 0;  // sends under way (writing lets events run)
  std::uint64_t query_link_ = 0;
  std::uint64_t queries_sent_ = 0;
  std::uint64_t queries_answered_ = 0;
};

class SendingWindows final : public ForwardingWindows {
 public:
  using Sender = std::function<void(const HeadlessComposer&)>;
  SendingWindows(HeadlessWindows& inner, Sender send) : ForwardingWindows(inner), windows_(inner), send_(std::move(send)) {}

  void BSendClick(WindowId composer) override;
  void cMessageSimple(const RecipientList& recipients, std::string_view subject, std::string_view text,
                      bool reply_allowed, bool mark_read, bool hide) override;
  void cSendAutoReply(const TaggedRecord& message) override;

 private:
  // Every composer the headless windows have marked sent and that has not gone out yet.
  void SendComposed();

  HeadlessWindows& windows_;
  Sender send_;
  std::set<WindowId> done_;
};


// The collaboration of a headless client: the headless handlers, with the chat-room request that
// the session sends after approval really going out.
class SendingCollaboration final : public CollaborationServices {
 public:
  SendingCollaboration(CollaborationServices& inner, std::function<void()> room_get)
      : inner_(inner), room_get_(std::move(room_get)) {}

  // ChatRoomGet (913), no tags, to everyone with the session cipher.
  void cOutChatRoomGet() override {
    inner_.cOutChatRoomGet();
    if (room_get_) room_get_();
  }
  void InRun(const TaggedRecord& record) override { inner_.InRun(record); }
  void InReboot(const TaggedRecord& record) override { inner_.InReboot(record); }
  void InTaskQuery(const TaggedRecord& record) override { inner_.InTaskQuery(record); }
  void InTaskQueryResponse(const TaggedRecord& record) override { inner_.InTaskQueryResponse(record); }
  void InTask(const TaggedRecord& record) override { inner_.InTask(record); }
  void cInRemote(const TaggedRecord& record) override { inner_.cInRemote(record); }
  void cInRemoteConnect(const TaggedRecord& record) override { inner_.cInRemoteConnect(record); }
  void cInRemoteApproved(const TaggedRecord& record) override { inner_.cInRemoteApproved(record); }
  void cInRemotePasswordResponse(const TaggedRecord& record) override { inner_.cInRemotePasswordResponse(record); }
  void cInRemotePasswordRequest(const TaggedRecord& record) override { inner_.cInRemotePasswordRequest(record); }
  void cInRemoteSettings(const TaggedRecord& record) override { inner_.cInRemoteSettings(record); }
  void cInUserDelete(const TaggedRecord& record) override { inner_.cInUserDelete(record); }
  void ServerLinkDown() override { inner_.ServerLinkDown(); }
  void cInitFRooms() override { inner_.cInitFRooms(); }
  void cInChatTitle(const TaggedRecord& record) override { inner_.cInChatTitle(record); }
  void cInChatKeys(const TaggedRecord& record) override { inner_.cInChatKeys(record); }
  void cInChatKey(const TaggedRecord& record) override { inner_.cInChatKey(record); }
  void cInChatUserSet(const TaggedRecord& record) override { inner_.cInChatUserSet(record); }
  void cInChatWindowShow(const TaggedRecord& record) override { inner_.cInChatWindowShow(record); }
  void cInChatUsersAnnounce(const TaggedRecord& record) override { inner_.cInChatUsersAnnounce(record); }
  void cInChatUserListening(const TaggedRecord& record) override { inner_.cInChatUserListening(record); }
  void cInChatUserWindowShow(const TaggedRecord& record) override { inner_.cInChatUserWindowShow(record); }
  void cInChatUserModerator(const TaggedRecord& record) override { inner_.cInChatUserModerator(record); }
  void cInChatUserParticipants(const TaggedRecord& record) override { inner_.cInChatUserParticipants(record); }
  void cInChatUserExpel(const TaggedRecord& record) override { inner_.cInChatUserExpel(record); }
  void cInChatLeave(const TaggedRecord& record) override { inner_.cInChatLeave(record); }
  void cInChatRoomSet(const TaggedRecord& record) override { inner_.cInChatRoomSet(record); }
  void cInChatUserLeave(const TaggedRecord& record) override { inner_.cInChatUserLeave(record); }
  void cInChatHistorySet(const TaggedRecord& record) override { inner_.cInChatHistorySet(record); }
  void cInChatCountSet(const TaggedRecord& record) override { inner_.cInChatCountSet(record); }
  void cInChatRoomDelete(const TaggedRecord& record) override { inner_.cInChatRoomDelete(record); }
  void cInChatPasswordSet(const TaggedRecord& record) override { inner_.cInChatPasswordSet(record); }
  void cInChatJoinPasswordApproved(const TaggedRecord& record) override { inner_.cInChatJoinPasswordApproved(record); }
  void cInChatAnnounceState(const TaggedRecord& record) override { inner_.cInChatAnnounceState(record); }
  void cInChatJoinUserApproved(const TaggedRecord& record) override { inner_.cInChatJoinUserApproved(record); }
  bool cInChatRefused(const TaggedRecord& record) override { return inner_.cInChatRefused(record); }
  void cInAppShareUserSet(const TaggedRecord& record) override { inner_.cInAppShareUserSet(record); }
  void cInAppShareWindowShow(const TaggedRecord& record) override { inner_.cInAppShareWindowShow(record); }
  void cInAppShareUsersAnnounce(const TaggedRecord& record) override { inner_.cInAppShareUsersAnnounce(record); }
  void cInAppShareUserControls(const TaggedRecord& record) override { inner_.cInAppShareUserControls(record); }
  void cInAppShareUserExpel(const TaggedRecord& record) override { inner_.cInAppShareUserExpel(record); }
  void cInAppShareLeave(const TaggedRecord& record) override { inner_.cInAppShareLeave(record); }
  void cInAppShareUserLeave(const TaggedRecord& record) override { inner_.cInAppShareUserLeave(record); }
  void cInAppShareMakeHost(const TaggedRecord& record) override { inner_.cInAppShareMakeHost(record); }
  void cInAppShareConnectHost(const TaggedRecord& record) override { inner_.cInAppShareConnectHost(record); }
  void cInVoiceConnectHost(const TaggedRecord& record) override { inner_.cInVoiceConnectHost(record); }

 private:
  CollaborationServices& inner_;
  std::function<void()> room_get_;
};

}  // namespace tavrel::client
