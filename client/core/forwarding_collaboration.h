/*
 * Wraps another collaboration layer and passes each incoming record, and each call that has none,
 * straight to it, returning its answer where there is one. A layer derived from it overrides only
 * the calls it treats itself and can still reach the wrapped layer through the protected
 * reference. Layers can therefore be stacked into a chain. The only state kept is that reference.
 */
#pragma once
// A collaboration layer that hands every record to the layer below it; a layer derives from it
// and overrides only what it handles itself.
#include "client/core/collaboration_services.h"

namespace tavrel::client {

// Each override is a single forwarding call with the same arguments. Nothing is filtered,
// reordered or buffered, so a call that no layer overrides reaches the wrapped layer exactly as it
// arrived.
class ForwardingCollaboration : public CollaborationServices {
 public:
  // Holds a reference, not a copy: the layer below must outlive this one, and every call goes to
  // that one object.
  explicit ForwardingCollaboration(CollaborationServices& below) : below_(below) {}

  // Records pass by const reference, so the layer below receives the very object the caller holds,
  // and no record is copied on the way.
  void InRun(const TaggedRecord& record) override { below_.InRun(record); }
  void InReboot(const TaggedRecord& record) override { below_.InReboot(record); }
  void InTaskQuery(const TaggedRecord& record) override { below_.InTaskQuery(record); }
  void InTaskQueryResponse(const TaggedRecord& record) override { below_.InTaskQueryResponse(record); }
  void InTask(const TaggedRecord& record) override { below_.InTask(record); }
  void cInRemote(const TaggedRecord& record) override { below_.cInRemote(record); }
  void cInRemoteConnect(const TaggedRecord& record) override { below_.cInRemoteConnect(record); }
  void cInRemoteApproved(const TaggedRecord& record) override { below_.cInRemoteApproved(record); }
  void cInRemotePasswordResponse(const TaggedRecord& record) override { below_.cInRemotePasswordResponse(record); }
  void cInRemotePasswordRequest(const TaggedRecord& record) override { below_.cInRemotePasswordRequest(record); }
  void cInRemoteSettings(const TaggedRecord& record) override { below_.cInRemoteSettings(record); }
  void cInUserDelete(const TaggedRecord& record) override { below_.cInUserDelete(record); }
  // The calls that take no record are forwarded in the same way, with nothing added.
  void cOutChatRoomGet() override { below_.cOutChatRoomGet(); }
  void ServerLinkDown() override { below_.ServerLinkDown(); }
  void cInitFRooms() override { below_.cInitFRooms(); }
  // Chat, app-share and voice records follow the same pattern: one record in and one call below,
  // with no check of the record's contents.
  void cInChatTitle(const TaggedRecord& record) override { below_.cInChatTitle(record); }
  void cInChatKeys(const TaggedRecord& record) override { below_.cInChatKeys(record); }
  void cInChatKey(const TaggedRecord& record) override { below_.cInChatKey(record); }
  void cInChatUserSet(const TaggedRecord& record) override { below_.cInChatUserSet(record); }
  void cInChatWindowShow(const TaggedRecord& record) override { below_.cInChatWindowShow(record); }
  void cInChatUsersAnnounce(const TaggedRecord& record) override { below_.cInChatUsersAnnounce(record); }
  void cInChatUserListening(const TaggedRecord& record) override { below_.cInChatUserListening(record); }
  void cInChatUserWindowShow(const TaggedRecord& record) override { below_.cInChatUserWindowShow(record); }
  void cInChatUserModerator(const TaggedRecord& record) override { below_.cInChatUserModerator(record); }
  void cInChatUserParticipants(const TaggedRecord& record) override { below_.cInChatUserParticipants(record); }
  void cInChatUserExpel(const TaggedRecord& record) override { below_.cInChatUserExpel(record); }
  void cInChatLeave(const TaggedRecord& record) override { below_.cInChatLeave(record); }
  void cInChatRoomSet(const TaggedRecord& record) override { below_.cInChatRoomSet(record); }
  void cInChatUserLeave(const TaggedRecord& record) override { below_.cInChatUserLeave(record); }
  void cInChatHistorySet(const TaggedRecord& record) override { below_.cInChatHistorySet(record); }
  void cInChatCountSet(const TaggedRecord& record) override { below_.cInChatCountSet(record); }
  void cInChatRoomDelete(const TaggedRecord& record) override { below_.cInChatRoomDelete(record); }
  void cInChatPasswordSet(const TaggedRecord& record) override { below_.cInChatPasswordSet(record); }
  void cInChatJoinPasswordApproved(const TaggedRecord& record) override { below_.cInChatJoinPasswordApproved(record); }
  void cInChatAnnounceState(const TaggedRecord& record) override { below_.cInChatAnnounceState(record); }
  void cInChatJoinUserApproved(const TaggedRecord& record) override { below_.cInChatJoinUserApproved(record); }
  // This is the one call here that returns a value. The bool from the layer below comes back
  // unchanged, and an override takes over that answer along with the call.
  bool cInChatRefused(const TaggedRecord& record) override { return below_.cInChatRefused(record); }
  void cInAppShareUserSet(const TaggedRecord& record) override { below_.cInAppShareUserSet(record); }
  void cInAppShareWindowShow(const TaggedRecord& record) override { below_.cInAppShareWindowShow(record); }
  void cInAppShareUsersAnnounce(const TaggedRecord& record) override { below_.cInAppShareUsersAnnounce(record); }
  void cInAppShareUserControls(const TaggedRecord& record) override { below_.cInAppShareUserControls(record); }
  void cInAppShareUserExpel(const TaggedRecord& record) override { below_.cInAppShareUserExpel(record); }
  void cInAppShareLeave(const TaggedRecord& record) override { below_.cInAppShareLeave(record); }
  void cInAppShareUserLeave(const TaggedRecord& record) override { below_.cInAppShareUserLeave(record); }
  void cInAppShareMakeHost(const TaggedRecord& record) override { below_.cInAppShareMakeHost(record); }
  void cInAppShareConnectHost(const TaggedRecord& record) override { below_.cInAppShareConnectHost(record); }
  void cInVoiceConnectHost(const TaggedRecord& record) override { below_.cInVoiceConnectHost(record); }

 protected:
  // Protected, so a derived layer can handle a record itself and then still pass it on through
  // below_.
  CollaborationServices& below_;
};

}  // namespace tavrel::client
