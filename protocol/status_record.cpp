#include "protocol/status_record.h"

#include <bitset>

#include "protocol/compression.h"

namespace tavrel {
namespace {

constexpr std::size_t kItemLengthWidth = 4;

// Reads one item of a bare item sequence (no message number); false at the end or at a
// length that is negative or runs past the end.
bool NextItem(ByteView items, std::size_t& pos, ByteView& value) {
  if (items.size() - pos < kItemLengthWidth) return false;
  const std::int32_t len = GetInt32(items.data() + pos);
  pos += kItemLengthWidth;
  if (len < 0 || static_cast<std::size_t>(len) > items.size() - pos) return false;
  value = items.substr(pos, static_cast<std::size_t>(len));
  pos += static_cast<std::size_t>(len);
  return true;
}

}  // namespace

TaggedRecord BuildStatus(const StatusRecord& status) {
  using namespace status_tag;
  TaggedRecord r = TaggedRecord::WithMessage(kMsgStatus);
  r.AddString(kUID, status.uid)
      .AddInteger(kStatusCode, status.status_code)
      .AddString(kStatusText, status.status_text)
      .AddString(kIdentity, status.identity)
      .AddString(kLogonUser, status.logon_user)
      .AddString(kComputerName, status.computer_name)
      .AddString(kUserPhone, status.user_phone)
      .AddString(kEMail, status.email)
      .AddString(kIPAddress, status.ip_address)
      .AddString(kClientVersion, status.client_version)
      .AddDateTime(kStatusTime, status.status_time);
  if (status.advertise >= 0) r.AddInteger(kAdvertise, status.advertise);
  for (const std::string& group : status.groups) r.AddString(kGroup, group);
  if (!status.server_id.empty()) r.AddString(kServerID, status.server_id);
  return r;
}

StatusRecord ReadStatus(const TaggedRecord& record) {
  using namespace status_tag;
  StatusRecord s;
  // Like a lookup, the first pair of a single-valued tag wins; Group collects every item.
  enum Field { fUID, fCode, fText, fIdentity, fLogon, fComputer, fPhone, fEMail, fIP, fVersion,
               fTime, fAdvertise, fServerID, kFieldCount };
  std::bitset<kFieldCount> seen;
  const auto first = [&seen](Field f) {
    if (seen.test(f)) return false;
    seen.set(f);
    return true;
  };
  record.ForEachPair([&](std::int32_t tag, ByteView value) {
    switch (tag) {
      case kUID: if (first(fUID)) s.uid = value; break;
      case kStatusCode: if (first(fCode)) s.status_code = AsInteger(value); break;
      case kStatusText: if (first(fText)) s.status_text = value; break;
      case kIdentity: if (first(fIdentity)) s.identity = value; break;
      case kLogonUser: if (first(fLogon)) s.logon_user = value; break;
      case kComputerName: if (first(fComputer)) s.computer_name = value; break;
      case kUserPhone: if (first(fPhone)) s.user_phone = value; break;
      case kEMail: if (first(fEMail)) s.email = value; break;
      case kIPAddress: if (first(fIP)) s.ip_address = value; break;
      case kClientVersion: if (first(fVersion)) s.client_version = value; break;
      case kStatusTime: if (first(fTime)) s.status_time = AsDateTime(value); break;
      case kAdvertise: if (first(fAdvertise)) s.advertise = AsInteger(value); break;
      case kGroup: s.groups.emplace_back(value); break;
      case kServerID: if (first(fServerID)) s.server_id = value; break;
      default: break;  // unknown tags are skipped by their length
    }
    return true;
  });
  return s;
}

TaggedRecord BuildRequestStatus() { return TaggedRecord::WithMessage(kMsgRequestStatus); }

TaggedRecord BuildStatusBatch(const std::vector<Bytes>& statuses) {
  TaggedRecord items;  // a bare item sequence: no message number
  for (const Bytes& status : statuses) {
    items.AppendInteger(kStatusBatchStatuses);
    items.AppendStream(status);
  }
  TaggedRecord r = TaggedRecord::WithMessage(kMsgStatusBatch);
  r.AddStream(kStatusBatchStatuses, CompressStream(items.bytes()));
  return r;
}

std::optional<std::vector<Bytes>> ReadStatusBatch(const TaggedRecord& record) {
  const std::optional<Bytes> stream = record.cGetStream(kStatusBatchStatuses);
  if (!stream) return std::nullopt;
  const std::optional<Bytes> items = DecompressStream(*stream);
  if (!items) return std::nullopt;

  // Each integer item 100 is followed by one status; other items are skipped by length.
  // A sequence that ends early keeps the statuses read before the damage.
  std::vector<Bytes> statuses;
  const ByteView seq(*items);
  std::size_t pos = 0;
  ByteView item;
  while (NextItem(seq, pos, item)) {
    if (item.size() != 4 || GetInt32(item.data()) != kStatusBatchStatuses) continue;
    ByteView status;
    if (!NextItem(seq, pos, status)) break;
    statuses.emplace_back(status);
  }
  return statuses;
}

}  // namespace tavrel
