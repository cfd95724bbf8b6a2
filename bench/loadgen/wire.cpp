/*
 * Builds the records a load client sends and the 38-character ids it uses. RunIds writes a run's
 * ids with the index's hex digits reversed around a kind and the run number. IndexOf reads that
 * layout back, so a receiver recovers the index from an id of its own run and kind. PacketIds
 * draws random ids of the same shape from a seeded generator.
 */
#include "bench/loadgen/wire.h"

#include "protocol/date_time.h"
#include "protocol/status_record.h"
#include "protocol/unique_id.h"

namespace tavrel::loadgen {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Writes exactly `digits` uppercase hex digits, most significant first. Higher nibbles are
// dropped, so 0x1A gives "001A" with 4 digits and "A" with 1.
void AppendHex(std::string& out, std::uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (4 * i)) & 0xF]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

RunIds::RunIds(std::uint32_t run) : run_(run) { AppendHex(run_hex_, run, 8); }

// Character offsets: index digits at 1-8 and 33-36, kind at 10-13, run at 25-32, which are the
// offsets IndexOf reads. Index 26 (0x1A) with kind 1 and run 5 gives
// {A1000000-0001-4000-8000-000000050000}. Indexes of 2^48 or more lose their high digits.
std::string RunIds::Make(std::uint16_t kind, std::uint64_t index) const {
  // The index's digits lowest first, so that ids differ from their first characters on as the
  // client's random ones do.
  std::string digits;
  AppendHex(digits, index, 12);
  const std::string turned(digits.rbegin(), digits.rend());
  std::string id = "{";
  id.reserve(kUniqueIdLength);
  id += turned.substr(0, 8);
  id += "-";
  AppendHex(id, kind, 4);
  id += "-4000-8000-";
  id += run_hex_;
  id += turned.substr(8);
  id += "}";
  return id;
}

// Checks the length, the opening brace and this run's uppercase digits, then the kind. The dashes,
// the fixed groups and the closing brace are not checked, and kind and index digits may be in
// either case.
std::optional<std::uint64_t> RunIds::IndexOf(ByteView id, std::uint16_t kind) const {
  if (id.size() != kUniqueIdLength || id.front() != '{' || id.substr(25, 8) != run_hex_) return std::nullopt;
  std::uint64_t got_kind = 0;
  for (std::size_t i = 10; i < 14; ++i) {
    const int v = HexValue(id[i]);
    if (v < 0) return std::nullopt;
    got_kind = got_kind * 16 + static_cast<std::uint64_t>(v);
  }
  if (got_kind != kind) return std::nullopt;
  // Reading the rejoined parts backwards undoes Make's reversal: "A1000000" + "0000" read from the
  // end is 0x1A, index 26.
  const std::string turned = std::string(id.substr(1, 8)) + std::string(id.substr(33, 4));
  std::uint64_t index = 0;
  for (auto c = turned.rbegin(); c != turned.rend(); ++c) {
    const int v = HexValue(*c);
    if (v < 0) return std::nullopt;
    index = index * 16 + static_cast<std::uint64_t>(v);
  }
  return index;
}

// Two 64-bit draws fill a version-4 layout: a literal '4' before 12 bits of a, and 0x8000 with 14
// bits of b so that group starts with 8, 9, A or B. Equal seeds give equal sequences.
std::string PacketIds::Next() {
  const std::uint64_t a = rng_();
  const std::uint64_t b = rng_();
  std::string id = "{";
  id.reserve(kUniqueIdLength);
  AppendHex(id, a >> 32, 8);
  id += "-";
  AppendHex(id, (a >> 16) & 0xFFFF, 4);
  id += "-4";
  AppendHex(id, a & 0xFFF, 3);
  id += "-";
  AppendHex(id, 0x8000 | ((b >> 48) & 0x3FFF), 4);
  id += "-";
  AppendHex(id, b & 0xFFFFFFFFFFFFull, 12);
  id += "}";
  return id;
}

TaggedRecord MakeJoin(const std::string& channel, const std::vector<std::string>& members) {
  TaggedRecord join = TaggedRecord::WithMessage(msg::kJoin);
  join.AddString(tag::kChannelID, channel);
  for (const std::string& uid : members) join.AddString(tag::kMemberUID, uid);
  return join;
}

TaggedRecord MakeLeaveAll(const std::string& channel) {
  TaggedRecord leave = TaggedRecord::WithMessage(msg::kLeaveAll);
  leave.AddString(tag::kChannelID, channel);
  return leave;
}

// The recipient tag takes the identity and the recipient-name tag the uid. The subject is always
// "load", the receipt flag false and the sent time the moment of building.
TaggedRecord MakeMessage(const std::string& channel, const std::string& mid, const std::string& sender_uid,
                         const std::string& sender_identity, const std::string& recipient_uid,
                         const std::string& recipient_identity, const Bytes& body) {
  TaggedRecord message = TaggedRecord::WithMessage(msg::kMessage);
  message.AddString(tag::kChannelID, channel)
      .AddString(tag::kMID, mid)
      .AddString(tag::kRecipient, recipient_identity)
      .AddString(tag::kRecipientName, recipient_uid)
      .AddString(tag::kSenderIdentity, sender_identity)
      .AddString(tag::kSenderUID, sender_uid)
      .AddString(tag::kSubject, "load")
      .AddDateTime(tag::kSentTime, NowAsDateTime())
      .AddBoolean(tag::kReceipt, false)
      .AddStream(tag::kBody, body);
  return message;
}

TaggedRecord MakeReceipt(const std::string& mid, const std::string& own_uid, const std::string& identity) {
  TaggedRecord receipt = TaggedRecord::WithMessage(msg::kMessageDelivered);
  receipt.AddString(tag::kMID, mid)
      .AddString(tag::kMemberUID, own_uid)
      .AddString(tag::kIdentity, identity)
      .AddInteger(tag::kDeliveryState, kDelivered)
      .AddDateTime(tag::kDeliveryTime, NowAsDateTime());
  return receipt;
}

// Code 2 is labelled "Offline" and any other code "Available".
TaggedRecord MakeStatus(const std::string& uid, const std::string& identity, std::int32_t code) {
  StatusRecord status;
  status.uid = uid;
  status.status_code = code;
  status.status_text = code == 2 ? "Offline" : "Available";
  status.identity = identity;
  status.logon_user = identity;
  status.computer_name = "LOADGEN";
  status.ip_address = "127.0.0.1";
  status.client_version = kClientVersion;
  status.status_time = NowAsDateTime();
  status.groups = {"W=LOADGEN"};
  return BuildStatus(status);
}

TaggedRecord MakeTracking(const std::string& uid) {
  TaggedRecord tracking = TaggedRecord::WithMessage(msg::kRequestStatusTracking);
  tracking.AddString(tag::kTrackUID, uid);
  return tracking;
}

TaggedRecord MakeInform(const std::string& channel, const std::string& text) {
  TaggedRecord inform = TaggedRecord::WithMessage(msg::kInform);
  inform.AddString(tag::kChannelID, channel).AddString(tag::kText, text);
  return inform;
}

TaggedRecord MakeMessageCheck(const std::string& uid) {
  TaggedRecord check = TaggedRecord::WithMessage(msg::kMessageCheck);
  check.AddString(tag::kMemberUID, uid);
  return check;
}

// One MID pair per id; an empty list leaves only the message number.
TaggedRecord MakeMessageGet(const std::vector<std::string>& mids) {
  TaggedRecord get = TaggedRecord::WithMessage(msg::kMessageGet);
  for (const std::string& mid : mids) get.AddString(tag::kMID, mid);
  return get;
}

std::string StringOf(const TaggedRecord& record, std::int32_t tag) { return record.cGetString(tag); }

}  // namespace tavrel::loadgen
