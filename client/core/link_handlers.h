#pragma once
// The handlers the dispatcher hands records to, beside the windows' and the collaboration's:
// the server session, message reception and status reception. Each takes the deciphered
// record (message number first), reads it from its start and catches its own errors.
#include "protocol/record_codec.h"

namespace tavrel::client {

class SessionHandlers {
 public:
  virtual ~SessionHandlers() = default;
  virtual void cInConnect(const TaggedRecord& record) = 0;         // 200 UserConnect
  virtual void cInMsg(const TaggedRecord& record) = 0;             // 201 Msg
  virtual void cInDisconnect(const TaggedRecord& record) = 0;      // 202 UserDisconnect
  virtual void cInLogon(const TaggedRecord& record) = 0;           // 203 UserLogon
  virtual void cInApproved(const TaggedRecord& record) = 0;        // 205 Approved
  virtual void cInSecurity(const TaggedRecord& record) = 0;        // 207 Security
  virtual void cInChangePassword() = 0;                            // 218 PasswordChange
  virtual void cInMessageItems(const TaggedRecord& record) = 0;    // 401 MessageItems
  virtual void cInUserQuery(const TaggedRecord& /*record*/) {}     // 214 UserQuery, the answer
  // Closes and forgets the "Security" notice when it is open.
  virtual void CloseSecurityNotice() = 0;
  // The server link went down (after its disconnect event showed the link down).
  virtual void cLinkDown() {}
};

class ReceptionHandlers {
 public:
  virtual ~ReceptionHandlers() = default;
  virtual void cInMessage(const TaggedRecord& record) = 0;  // 100 Message
  virtual void cInInform(const TaggedRecord& record) = 0;   // 107 Inform
};

class StatusHandlers {
 public:
  virtual ~StatusHandlers() = default;
  virtual void cInStatus(const TaggedRecord& record) = 0;            // 4 Status
  virtual void cInStatusCompressed(const TaggedRecord& record) = 0;  // 6 StatusBatch
};

}  // namespace tavrel::client
