#pragma once
// What the client core calls in the client collaboration: the handlers of remote
// administration, remote-control negotiation, chat rooms, application sharing and voice. Each
// takes the deciphered record of its message number, reads it from its start and catches its
// own errors. HeadlessCollaboration stands in where no collaboration runs.
#include "protocol/record_codec.h"

namespace tavrel::client {

class CollaborationServices {
 public:
  virtual ~CollaborationServices() = default;

  // Remote administration.
  virtual void InRun(const TaggedRecord& record) = 0;                 // 102
  virtual void InReboot(const TaggedRecord& record) = 0;              // 103
  virtual void InTaskQuery(const TaggedRecord& record) = 0;           // 104
  virtual void InTaskQueryResponse(const TaggedRecord& record) = 0;   // 105
  virtual void InTask(const TaggedRecord& record) = 0;                // 106

  // Remote-control negotiation.
  virtual void cInRemote(const TaggedRecord& record) = 0;                  // 108
  virtual void cInRemoteConnect(const TaggedRecord& record) = 0;           // 109
  virtual void cInRemoteApproved(const TaggedRecord& record) = 0;          // 110
  virtual void cInRemotePasswordResponse(const TaggedRecord& record) = 0;  // 112
  virtual void cInRemotePasswordRequest(const TaggedRecord& record) = 0;   // 113
  virtual void cInRemoteSettings(const TaggedRecord& record) = 0;          // 114

  // Directory.
  virtual void cInUserDelete(const TaggedRecord& record) = 0;  // 803

  // Chat rooms.
  virtual void cOutChatRoomGet() = 0;
  // The link to the server went down: what was joined there is gone until the next approval.
  virtual void ServerLinkDown() {}
  virtual void cInitFRooms() = 0;
  virtual void cInChatTitle(const TaggedRecord& record) = 0;                 // 901
  virtual void cInChatKeys(const TaggedRecord& record) = 0;                  // 902
  virtual void cInChatKey(const TaggedRecord& record) = 0;                   // 903
  virtual void cInChatUserSet(const TaggedRecord& record) = 0;               // 904
  virtual void cInChatWindowShow(const TaggedRecord& record) = 0;            // 905
  virtual void cInChatUsersAnnounce(const TaggedRecord& record) = 0;         // 906
  virtual void cInChatUserListening(const TaggedRecord& record) = 0;         // 907
  virtual void cInChatUserWindowShow(const TaggedRecord& record) = 0;        // 908
  virtual void cInChatUserModerator(const TaggedRecord& record) = 0;         // 909
  virtual void cInChatUserParticipants(const TaggedRecord& record) = 0;      // 910
  virtual void cInChatUserExpel(const TaggedRecord& record) = 0;             // 911
  virtual void cInChatLeave(const TaggedRecord& record) = 0;                 // 912
  virtual void cInChatRoomSet(const TaggedRecord& record) = 0;               // 914
  virtual void cInChatUserLeave(const TaggedRecord& record) = 0;             // 916
  virtual void cInChatHistorySet(const TaggedRecord& record) = 0;            // 918
  virtual void cInChatCountSet(const TaggedRecord& record) = 0;              // 919
  virtual void cInChatRoomDelete(const TaggedRecord& record) = 0;            // 920
  virtual void cInChatPasswordSet(const TaggedRecord& record) = 0;           // 921
  virtual void cInChatJoinPasswordApproved(const TaggedRecord& record) = 0;  // 923
  virtual void cInChatAnnounceState(const TaggedRecord& record) = 0;         // 924
  virtual void cInChatJoinUserApproved(const TaggedRecord& record) = 0;      // 926
  // A text message (201) that names a room (105): the server refused a join to it. True when a
  // room window took it; otherwise it is shown as any other message.
  virtual bool cInChatRefused(const TaggedRecord& record) {
    (void)record;
    return false;
  }

  // Application sharing and voice.
  virtual void cInAppShareUserSet(const TaggedRecord& record) = 0;        // 1804
  virtual void cInAppShareWindowShow(const TaggedRecord& record) = 0;     // 1805
  virtual void cInAppShareUsersAnnounce(const TaggedRecord& record) = 0;  // 1806
  virtual void cInAppShareUserControls(const TaggedRecord& record) = 0;   // 1810
  virtual void cInAppShareUserExpel(const TaggedRecord& record) = 0;      // 1811
  virtual void cInAppShareLeave(const TaggedRecord& record) = 0;          // 1812
  virtual void cInAppShareUserLeave(const TaggedRecord& record) = 0;      // 1816
  virtual void cInAppShareMakeHost(const TaggedRecord& record) = 0;       // 1821
  virtual void cInAppShareConnectHost(const TaggedRecord& record) = 0;    // 1822
  virtual void cInVoiceConnectHost(const TaggedRecord& record) = 0;       // 1900
};

}  // namespace tavrel::client
