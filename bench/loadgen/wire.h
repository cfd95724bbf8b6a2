#pragma once
// The records the load generator's clients send, the numbers and tags they read, and the
// identifiers of one run: user ids, message ids and channel ids that carry an index, so that
// a receiver knows at once whose status or which message it holds.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"

namespace tavrel::loadgen {

namespace msg {
inline constexpr std::int32_t kJoin = 1, kLeaveAll = 3, kStatus = 4, kSessionAck = 5, kStatusBatch = 6,
                              kMessage = 100, kInform = 107, kUserConnect = 200, kUserDisconnect = 202,
                              kUserLogon = 203, kRequestStatus = 204, kApproved = 205, kSecurity = 207,
                              kIdentify = 208, kRequestStatusTracking = 216, kMessageCheck = 400,
                              kMessageItems = 401, kMessageGet = 402, kMessageDelivered = 405;
}

namespace tag {
inline constexpr std::int32_t kChannelID = 9, kMemberUID = 10, kReceipt = 5, kIdentity = 17, kText = 100,
                              kMID = 101, kRecipient = 102, kSenderIdentity = 103, kBody = 104, kSubject = 105,
                              kSentTime = 106, kRecipientName = 108, kSenderUID = 109, kDeliveryState = 122,
                              kDeliveryTime = 123, kTrackUID = 139;
// Handshake tags.
inline constexpr std::int32_t kCipherMethod = 101, kPublicKey = 106, kKeySignature = 111, kGlobalCode = 100,
                              kUID = 102, kAccount = 112, kPassword = 113, kApiClient = 123, kClientVersion = 131,
                              kStatusMode = 136, kLogonFailed = 137, kDESKey = 107, kDES3Key = 108, kAESKey = 109,
                              kRC4Key = 110;
// Status.
inline constexpr std::int32_t kStatusUID = 113, kStatusCode = 101;
}  // namespace tag

inline constexpr std::int32_t kDelivered = 2;
// Compares above every version threshold of the server (receipts, status batches).
inline constexpr char kClientVersion[] = "3.5.0.0";

// Ids of one run: "{IIIIIIII-KKKK-4000-8000-RRRRRRRRIIII}", R the run, K the kind, I the index's
// twelve digits lowest first.
class RunIds {
 public:
  explicit RunIds(std::uint32_t run);
  std::uint32_t run() const { return run_; }
  std::string Make(std::uint16_t kind, std::uint64_t index) const;
  // The index of an id of this run and kind; nothing for any other text.
  std::optional<std::uint64_t> IndexOf(ByteView id, std::uint16_t kind) const;

 private:
  std::uint32_t run_;
  std::string run_hex_;
};

namespace id_kind {
inline constexpr std::uint16_t kUser = 0x0001, kMessage = 0x0002, kChannel = 0x0003, kPing = 0x0004;
}

// Fast packet ids for framing (a load tool needs no cryptographic randomness there).
class PacketIds {
 public:
  explicit PacketIds(std::uint64_t seed) : rng_(seed) {}
  std::string Next();

 private:
  std::mt19937_64 rng_;
};

// Record builders. Each returns a whole record, message number first.
TaggedRecord MakeJoin(const std::string& channel, const std::vector<std::string>& members);
TaggedRecord MakeLeaveAll(const std::string& channel);
TaggedRecord MakeMessage(const std::string& channel, const std::string& mid, const std::string& sender_uid,
                         const std::string& sender_identity, const std::string& recipient_uid,
                         const std::string& recipient_identity, const Bytes& body);
TaggedRecord MakeReceipt(const std::string& mid, const std::string& own_uid, const std::string& identity);
TaggedRecord MakeStatus(const std::string& uid, const std::string& identity, std::int32_t code);
TaggedRecord MakeTracking(const std::string& uid);
TaggedRecord MakeInform(const std::string& channel, const std::string& text);
TaggedRecord MakeMessageCheck(const std::string& uid);
TaggedRecord MakeMessageGet(const std::vector<std::string>& mids);

// The value of the first pair with the tag as text; empty when absent.
std::string StringOf(const TaggedRecord& record, std::int32_t tag);

}  // namespace tavrel::loadgen
