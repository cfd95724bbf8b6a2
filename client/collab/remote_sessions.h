#pragma once
// The collaboration layer of remote-control negotiation, application sharing and voice: it
// takes 108 to 114, the 18xx records and 1900, and passes every other call to the layer below.
#include <memory>

#include "client/collab/app_sharing.h"
#include "client/collab/program_windows.h"
#include "client/collab/remote_control.h"
#include "client/core/collaboration_services.h"

namespace tavrel::client {

class RemoteSessions final : public CollaborationServices {
 public:
  // `windows` empty: the desktop's windows found by title.
  RemoteSessions(ClientRuntime& runtime, CollaborationServices& below, std::unique_ptr<ProgramWindows> windows = {})
      : below_(below),
        windows_(windows ? std::move(windows) : std::make_unique<TitleWindows>()),
        remote_(runtime, *windows_),
        sharing_(runtime, *windows_) {}

  RemoteControl& remote() { return remote_; }
  AppSharing& sharing() { return sharing_; }
  ProgramWindows& program_windows() { return *windows_; }

  void cInRemote(const TaggedRecord& r) override { remote_.cInRemote(r); }
  void cInRemoteConnect(const TaggedRecord& r) override { remote_.cInRemoteConnect(r); }
  void cInRemoteApproved(const TaggedRecord& r) override { remote_.cInRemoteApproved(r); }
  void cInRemotePasswordResponse(const TaggedRecord& r) override { remote_.cInRemotePasswordResponse(r); }
  void cInRemotePasswordRequest(const TaggedRecord& r) override { remote_.cInRemotePasswordRequest(r); }
  void cInRemoteSettings(const TaggedRecord& r) override { remote_.cInRemoteSettings(r); }
  void cInAppShareUserSet(const TaggedRecord& r) override { sharing_.cInAppShareUserSet(r); }
  void cInAppShareWindowShow(const TaggedRecord& r) override { sharing_.cInAppShareWindowShow(r); }
  void cInAppShareUsersAnnounce(const TaggedRecord& r) override { sharing_.cInAppShareUsersAnnounce(r); }
  void cInAppShareUserControls(const TaggedRecord& r) override { sharing_.cInAppShareUserControls(r); }
  void cInAppShareUserExpel(const TaggedRecord& r) override { sharing_.cInAppShareUserExpel(r); }
  void cInAppShareLeave(const TaggedRecord& r) override { sharing_.cInAppShareLeave(r); }
  void cInAppShareUserLeave(const TaggedRecord& r) override { sharing_.cInAppShareUserLeave(r); }
  void cInAppShareMakeHost(const TaggedRecord& r) override { sharing_.cInAppShareMakeHost(r); }
  void cInAppShareConnectHost(const TaggedRecord& r) override { sharing_.cInAppShareConnectHost(r); }
  void cInVoiceConnectHost(const TaggedRecord& r) override { sharing_.cInVoiceConnectHost(r); }

  void InRun(const TaggedRecord& r) override { below_.InRun(r); }
  void InReboot(const TaggedRecord& r) override { below_.InReboot(r); }
  void InTaskQuery(const TaggedRecord& r) override { below_.InTaskQuery(r); }
  void InTaskQueryResponse(const TaggedRecord& r) override { below_.InTaskQueryResponse(r); }
  void InTask(const TaggedRecord& r) override { below_.InTask(r); }
  void cInUserDelete(const TaggedRecord& r) override { below_.cInUserDelete(r); }
  void cOutChatRoomGet() override { below_.cOutChatRoomGet(); }
  void cInitFRooms() override { below_.cInitFRooms(); }
  void cInChatTitle(const TaggedRecord& r) override { below_.cInChatTitle(r); }
  void cInChatKeys(const TaggedRecord& r) override { below_.cInChatKeys(r); }
  void cInChatKey(const TaggedRecord& r) override { below_.cInChatKey(r); }
  void cInChatUserSet(const TaggedRecord& r) override { below_.cInChatUserSet(r); }
  void cInChatWindowShow(const TaggedRecord& r) override { below_.cInChatWindowShow(r); }
  void cInChatUsersAnnounce(const TaggedRecord& r) override { below_.cInChatUsersAnnounce(r); }
  void cInChatUserListening(const TaggedRecord& r) override { below_.cInChatUserListening(r); }
  void cInChatUserWindowShow(const TaggedRecord& r) override { below_.cInChatUserWindowShow(r); }
  void cInChatUserModerator(const TaggedRecord& r) override { below_.cInChatUserModerator(r); }
  void cInChatUserParticipants(const TaggedRecord& r) override { below_.cInChatUserParticipants(r); }
  void cInChatUserExpel(const TaggedRecord& r) override { below_.cInChatUserExpel(r); }
  void cInChatLeave(const TaggedRecord& r) override { below_.cInChatLeave(r); }
  void cInChatRoomSet(const TaggedRecord& r) override { below_.cInChatRoomSet(r); }
  void cInChatUserLeave(const TaggedRecord& r) override { below_.cInChatUserLeave(r); }
  void cInChatHistorySet(const TaggedRecord& r) override { below_.cInChatHistorySet(r); }
  void cInChatCountSet(const TaggedRecord& r) override { below_.cInChatCountSet(r); }
  void cInChatRoomDelete(const TaggedRecord& r) override { below_.cInChatRoomDelete(r); }
  void cInChatPasswordSet(const TaggedRecord& r) override { below_.cInChatPasswordSet(r); }
  void cInChatJoinPasswordApproved(const TaggedRecord& r) override { below_.cInChatJoinPasswordApproved(r); }
  void cInChatAnnounceState(const TaggedRecord& r) override { below_.cInChatAnnounceState(r); }
  void cInChatJoinUserApproved(const TaggedRecord& r) override { below_.cInChatJoinUserApproved(r); }

 private:
  CollaborationServices& below_;
  std::unique_ptr<ProgramWindows> windows_;
  RemoteControl remote_;
  AppSharing sharing_;
};

}  // namespace tavrel::client
