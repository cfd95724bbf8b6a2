/*
 * Routes the remote-control and application-sharing records to two handlers that share one window
 * finder, while the ForwardingCollaboration base passes every other call to the layer below. The
 * constructor builds the finder first, a TitleWindows when none is given, and then hands a
 * reference to it to both RemoteControl and AppSharing. Callers reach the three objects through
 * the accessors. The window finder is owned here and lives as long as this object.
 */
#pragma once
// The collaboration layer of remote-control negotiation, application sharing and voice: it
// takes 108 to 114, the 18xx records and 1900, and passes every other call to the layer below.
#include <memory>

#include "client/collab/app_sharing.h"
#include "client/collab/program_windows.h"
#include "client/collab/remote_control.h"
#include "client/core/forwarding_collaboration.h"

namespace tavrel::client {

class RemoteSessions final : public ForwardingCollaboration {
 public:
  // `windows` empty: the desktop's windows found by title.
  RemoteSessions(ClientRuntime& runtime, CollaborationServices& below, std::unique_ptr<ProgramWindows> windows = {})
      : ForwardingCollaboration(below),
        windows_(windows ? std::move(windows) : std::make_unique<TitleWindows>()),
        remote_(runtime, *windows_),
        sharing_(runtime, *windows_) {}

  // Each accessor returns a reference into a member owned here, so it stays valid only for the
  // lifetime of this object.
  RemoteControl& remote() { return remote_; }
  AppSharing& sharing() { return sharing_; }
  ProgramWindows& program_windows() { return *windows_; }

  // Each override hands the record straight to its handler and does not call the
  // ForwardingCollaboration version, so the layer below never receives these records.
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
  // The voice host record goes to the application-sharing handler as well, not to a handler of its
  // own.
  void cInVoiceConnectHost(const TaggedRecord& r) override { sharing_.cInVoiceConnectHost(r); }

 private:
  // This member is declared before remote_ and sharing_ so it is constructed first. They take
  // *windows_ in the initializer list, so moving this line below them would dereference an empty
  // pointer.
  std::unique_ptr<ProgramWindows> windows_;
  RemoteControl remote_;
  AppSharing sharing_;
};

}  // namespace tavrel::client
