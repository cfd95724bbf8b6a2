/*
 * Keeps the server's channels (member sets, mail addresses, a close time and which members each
 * pipe has been told of) in sharded maps, and sends tagged records to the members of a channel. A
 * record is an 8-byte number item followed by pairs; WalkPairs and FirstPairValue read that layout
 * without moving the record's own read position. Join, Leave and LeaveAll records change a channel
 * under LockChannel and are then echoed through cOutStreamEchoChannel, which goes
 * ChannelRecipients, then LookUp, then PerformTo. PerformTo writes pipe copies to the queue tables
 * first, then sends one encrypted packet per cipher, and cOutPipeQueue later replays those tables
 * row by row. The channel lock is always let go before the directory's users lock is taken, so the
 * two are never held in the other order.
 */
#include "server/road/channels.h"

#include <array>
#include <cmath>
#include <exception>
#include <optional>

#include "protocol/date_time.h"
#include "protocol/log_writer.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/life/life_cycle.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/server_context.h"
#include "server/transport/socket_thread.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

// Compared with record.MessageNumber(); cStagedMembers also uses the Join and Leave numbers to
// tell the kinds apart.
constexpr std::int32_t kMsgJoin = 1, kMsgLeave = 2;
constexpr std::int32_t kMsgMessage = 100;
constexpr std::int32_t kTagMID = 101;
constexpr std::int32_t kTagRecipient = 102;
constexpr std::int32_t kTagRecipientName = 108;
constexpr std::int32_t kTagChatRoomID = 105;  // the room id chat records carry
constexpr std::int32_t kAuditHanded = 1;
// Bytes of the leading number item: pairs start after it, and a record shorter than this has none.
constexpr std::size_t kNumberItem = 8;
// A cipher code maps to the slot code - kFirstCipher, so 104 is slot 2; codes outside 102 to 106
// get no packet.
constexpr std::int32_t kFirstCipher = 102;
constexpr std::size_t kCipherCount = 5;  // 102 to 106
// The replay logs the rows left each time that count is a multiple of this.
constexpr std::int64_t kQueueProgressEvery = 100;
// Matched against the trimmed, ASCII-uppercased member, so "smtp=box" counts as well.
constexpr std::string_view kSMTPPrefix = "SMTP=";

// A group-kind directory object: the first two characters, trimmed, are a letter and "=".
bool NamesDirectoryObject(std::string_view recipient) {
  // The cut comes before the trim: " G=x" gives " G", which trims to "G" and fails; "G=x" gives
  // "G=" and passes; a value under two bytes fails.
  const std::string head = TrimText(recipient.substr(0, 2));
  return head.size() == 2 && head[1] == '=';
}

std::string Text(ByteView value) { return std::string(value); }

}  // namespace

// Calls visit with the tag, the value and the whole pair for each pair in order; true when the
// bytes end exactly on a pair boundary. An empty record is true, and 1 to 7 bytes is false. Pairs
// before a damaged one are already visited when false comes back, so callers gather into locals
// and discard them on false.
bool WalkPairs(ByteView record, const std::function<void(std::int32_t, ByteView, ByteView)>& visit) {
  const std::size_t n = record.size();
  if (n < kNumberItem) return n == 0;
  std::size_t pos = kNumberItem;
  while (pos < n) {
    const std::size_t start = pos;
    // The tag item is read at its fixed width, as every reader of the system does.
    if (n - pos < 8) return false;
    const std::int32_t tag = GetInt32(record.data() + pos + 4);
    pos += 8;
    if (n - pos < 4) return false;
    const std::int32_t length = GetInt32(record.data() + pos);
    pos += 4;
    // Checked against n - pos rather than pos + length, so a huge length cannot wrap around; a
    // negative length is refused as well.
    if (length < 0 || static_cast<std::size_t>(length) > n - pos) return false;
    const ByteView value = record.substr(pos, static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length);
    visit(tag, value, record.substr(start, pos - start));
  }
  return true;
}

// Value of the first pair, whatever its tag. A record of 8 bytes or fewer gives none with complete
// true, as a keep-alive does. Otherwise the first tag item is skipped (pos 16); a record of 9 to
// 19 bytes, or a length past the end, sets complete false. A 20-byte record with length 0 gives
// "".
std::optional<std::string> FirstPairValue(ByteView record, bool& complete) {
  complete = true;
  if (record.size() <= kNumberItem) return std::nullopt;
  const std::size_t n = record.size();
  std::size_t pos = kNumberItem + 8;
  if (pos + 4 > n) {
    complete = false;
    return std::nullopt;
  }
  const std::int32_t length = GetInt32(record.data() + pos);
  pos += 4;
  if (length < 0 || static_cast<std::size_t>(length) > n - pos) {
    complete = false;
    return std::nullopt;
  }
  return std::string(record.substr(pos, static_cast<std::size_t>(length)));
}

// Only ASCII a to z change; every other byte, UTF-8 included, is copied as it is.
std::string UpperText(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The references are kept, not copied, so ctx, directory, settings and tables must outlive this
// object; an empty now falls back to the system date-time.
Channels::Channels(ServerContext& ctx, Directory& directory, store::SettingsTable& settings,
                   store::ServerTables& tables, std::function<double()> now)
    : ctx_(ctx), directory_(directory), settings_(settings), tables_(tables), now_(std::move(now)) {}

// A date-time in days, as the age arithmetic in cProcessChannelDelete assumes (days * 1440 * 60
// gives seconds).
double Channels::Now() const { return now_ ? now_() : NowAsDateTime(); }

void Channels::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void Channels::LogException(std::string_view message, std::string_view routine) {
  ctx_.log().cWriteLog(ExceptionText(message, routine));
}

// Read from a fresh settings snapshot on each call, so a change applies to the next send.
std::int32_t Channels::Encrypt() const { return settings_.Snapshot()->RunningEncrypt; }

// An empty session id is a record the server made itself, which never counts as a client.
bool Channels::IsClientSession(const std::string& session_id) {
  return !session_id.empty() && ctx_.sessions().cGetSessionType(session_id) == kSessionClient;
}

// An empty channel id means every user of the directory (see ChannelRecipients); only a client
// session is refused that reach, while pipes and the server keep it.
bool Channels::RefusedChannel(const std::string& channel_id, const std::string& origin) {
  return channel_id.empty() && IsClientSession(origin);
}

// ---- the channel list ----

TChannel* Channels::cSearchChannel(std::string_view channel_id) {
  // Does not lock: callers here hold LockChannel for this id, and the pointer is only good while
  // they do, since cProcessChannelDelete erases entries.
  auto& channels = ShardOf(channel_id).channels;
  const auto it = channels.find(channel_id);
  return it == channels.end() ? nullptr : &it->second;
}

// An existing channel is returned untouched; Time is stamped only when the entry is made.
TChannel& Channels::cAddChannel(std::string_view channel_id) {
  auto& channels = ShardOf(channel_id).channels;
  // A relayed message's Join makes a new channel every time: hashed and placed once.
  const auto [it, made] = channels.try_emplace(std::string(channel_id));
  if (made) it->second.Time = Now();
  return it->second;
}

void Channels::cDeleteChannel(std::string_view channel_id) {
  auto& channels = ShardOf(channel_id).channels;
  const auto it = channels.find(channel_id);
  if (it != channels.end()) channels.erase(it);
}

std::vector<std::string> Channels::cGetUsersByChannelByType(std::string_view channel_id, std::int32_t type) {
  return cGetUsersByChannelByType(channel_id, type, {});
}

// Members as they would be once the staged changes for this channel were applied in order, without
// changing the channel. An unknown channel with no staged change gives none; with staged changes
// it starts from an empty set. Errors are logged and what was gathered is returned.
std::vector<std::string> Channels::cGetUsersByChannelByType(std::string_view channel_id, std::int32_t type,
                                                            const StagedMembers& staged) {
  std::vector<std::string> uids;
  try {
    const bool touched = std::any_of(staged.begin(), staged.end(),
                                     [&](const StagedMember& change) { return SameText(change.channel_id, channel_id); });
    {
      auto lock = LockChannel(channel_id);
      const TChannel* channel = cSearchChannel(channel_id);
      if (channel == nullptr && !touched) return uids;
      if (!touched) {
        uids.assign(channel->Members.begin(), channel->Members.end());
      } else {
        TextSet members;
        if (channel != nullptr) members = channel->Members;
        for (const StagedMember& change : staged) {
          if (!SameText(change.channel_id, channel_id)) continue;
          if (change.joins) members.insert(change.uid);
          else if (const auto it = members.find(change.uid); it != members.end()) members.erase(it);
        }
        uids.assign(members.begin(), members.end());
      }
    }
    // A type outside the user-type range skips the filter and returns every member.
    if (type < kUserTypeLocal || type > kUserTypeOutgoingPipe) return uids;
    auto lock = directory_.LockUsers();
    std::erase_if(uids, [&](const std::string& uid) {
      const TUser* user = directory_.cSearchUser(uid);
      // A member with no user record is kept for any type.
      return user != nullptr && user->Type != type;
    });
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetUsersByChannelByType");
  }
  return uids;
}

// Members ordered outgoing pipes, then incoming pipes, then locals. An empty id gives every
// directory user in directory order, and an unknown channel gives none.
std::vector<std::string> Channels::cGetUsersByChannel(std::string_view channel_id) {
  if (channel_id.empty()) return directory_.cGetUsersAll();
  // Every relayed message asks this: one copy under each lock instead of one per type.
  std::vector<std::string> uids;
  try {
    std::vector<std::string> members;
    {
      auto lock = LockChannel(channel_id);
      const TChannel* channel = cSearchChannel(channel_id);
      if (channel == nullptr) return uids;
      members.assign(channel->Members.begin(), channel->Members.end());
    }
    // The types are copied so the users lock is held only for the lookups, never together with the
    // channel lock.
    std::vector<std::optional<std::int32_t>> types(members.size());
    {
      auto lock = directory_.LockUsers();
      for (std::size_t i = 0; i < members.size(); ++i)
        if (const TUser* user = directory_.cSearchUser(members[i])) types[i] = user->Type;
    }
    // A member without a user record belongs to every type, as in cGetUsersByChannelByType.
    uids.reserve(members.size());
    // A member with no user record matches all three passes, so it appears three times in the
    // result.
    for (const std::int32_t type : {kUserTypeOutgoingPipe, kUserTypeIncomingPipe, kUserTypeLocal})
      for (std::size_t i = 0; i < members.size(); ++i)
        if (!types[i] || *types[i] == type) uids.push_back(members[i]);
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetUsersByChannel");
  }
  return uids;
}

// Zero for an unknown channel.
std::int32_t Channels::cGetUserCountByChannel(std::string_view channel_id) {
  auto lock = LockChannel(channel_id);
  const TChannel* channel = cSearchChannel(channel_id);
  return channel == nullptr ? 0 : static_cast<std::int32_t>(channel->Members.size());
}

// Each shard is locked in turn, so the sum is not one moment's count while channels change.
std::size_t Channels::ChannelCount() {
  std::size_t count = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    count += shard.channels.size();
  }
  return count;
}

// Takes each Recipient value containing "SMTP" in any case, from five characters past the match:
// "SMTP=box" gives "box", and "xSMTP:y" gives "y". The WalkPairs result is ignored, so a damaged
// record still yields the addresses found before the damage.
std::vector<std::string> Channels::cGetSMTPFromStream(const TaggedRecord& record) {
  std::vector<std::string> addresses;
  WalkPairs(record.bytes(), [&](std::int32_t tag, ByteView value, ByteView) {
    if (tag != kTagRecipient) return;
    const std::string trimmed = TrimText(value);
    const std::size_t at = UpperText(trimmed).find("SMTP");
    if (at == std::string::npos) return;
    // A match at the very end pushes an empty string.
    const std::size_t from = at + 5;  // "SMTP" and the character after it
    addresses.push_back(from < trimmed.size() ? trimmed.substr(from) : std::string{});
  });
  return addresses;
}

// Drops each RecipientName that follows a group-kind Recipient or comes before any Recipient;
// every other pair is copied in order after the number item. A record under 8 bytes is left as it
// is (true); a damaged one is left untouched and gives false.
bool Channels::cRemoveMessageGroups(TaggedRecord& record) {
  const Bytes& bytes = record.bytes();
  if (bytes.size() < kNumberItem) return true;
  Bytes rewritten(bytes.substr(0, kNumberItem));
  rewritten.reserve(bytes.size());
  // Before any Recipient a RecipientName is dropped as well.
  bool after_group = true;
  const bool complete = WalkPairs(bytes, [&](std::int32_t tag, ByteView value, ByteView pair) {
    if (tag == kTagRecipient) after_group = NamesDirectoryObject(value);
    if (tag == kTagRecipientName && after_group) return;
    rewritten.append(pair);
  });
  if (!complete) return false;
  const std::size_t position = record.position();
  record.bytes() = std::move(rewritten);
  // The old read position is reapplied as a byte offset into the shorter bytes;
  // cOutStreamEchoChannel seeks to kNumberItem afterwards anyway.
  record.Seek(position);
  return true;
}

// Only channels marked Closed (by LeaveAll) expire, once their age in whole seconds passes
// kChannelKeepSeconds; open channels are never removed here.
void Channels::cProcessChannelDelete() {
  try {
    const double now = Now();
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.lock);
      for (auto it = shard.channels.begin(); it != shard.channels.end();) {
        // To the millisecond first: a difference of two date-times carries a little float noise,
        // which must not turn 601 seconds into 600.
        const std::int64_t age = std::llround((now - it->second.Time) * 1440 * 60 * 1000) / 1000;
        if (it->second.Closed && age > kChannelKeepSeconds) it = shard.channels.erase(it);
        else ++it;
      }
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cProcessChannelDelete");
  }
}

// Drops every channel with no echo to anyone.
void Channels::DeInitializeChannels() {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.lock);
    shard.channels.clear();
  }
}

// ---- Join, Leave, LeaveAll ----

void Channels::cInJoin(TaggedRecord& record, const std::string& origin) {
  // The last ChannelID pair wins, and every MemberUID is gathered. A record with an origin needs
  // cMayJoinChannel approval; one the server made skips that check.
  try {
    std::string channel_id;
    std::vector<std::string> members;
    if (!WalkPairs(record.bytes(), [&](std::int32_t tag, ByteView value, ByteView) {
          if (tag == channel_tag::kChannelID) channel_id = Text(value);
          if (tag == channel_tag::kMemberUID) members.push_back(Text(value));
        })) {
      LogException(kReadPastEndText, "cInJoin");
      return;
    }
    if (RefusedChannel(channel_id, origin)) return;
    if (!origin.empty() && !ctx_.handlers().chats->cMayJoinChannel(channel_id, origin)) {
      ctx_.log().cWriteLog("Security: A join to a chat room with a password was received without approval from " +
                           ctx_.transport().cGetSessionIP(origin) + ", join dropped.");
      return;
    }

    TaggedRecord join = TaggedRecord::WithMessage(kMsgJoin);
    join.AddString(channel_tag::kChannelID, channel_id);
    {
      auto lock = LockChannel(channel_id);
      // Made when absent; the Join echoed is built from the whole member set after the merge, not
      // just the new members.
      TChannel& channel = cAddChannel(channel_id);
      for (const std::string& member : members) {
        const std::string trimmed = TrimText(member);
        if (UpperText(trimmed).starts_with(kSMTPPrefix)) {
          // "smtp=box" is stored as "box", apart from the members.
          channel.EMails.insert(trimmed.substr(kSMTPPrefix.size()));
        } else {
          // Stored as received: the trim is only for the prefix test, so " u1" keeps its space.
          channel.Members.insert(member);
        }
      }
      for (const std::string& uid : channel.Members) join.AddString(channel_tag::kMemberUID, uid);
    }
    join.Seek(kNumberItem);

    // Built only to ask cIsChatRoomPublic, which reads the room id under kTagChatRoomID.
    TaggedRecord room = TaggedRecord::WithMessage(kMsgJoin);
    room.AddString(kTagChatRoomID, channel_id);
    const bool public_room = ctx_.handlers().chats->cIsChatRoomPublic(room);
    // Queued, pipes only: a public room's Join goes to the pipes of every directory user, a
    // private one's only to the channel's.
    cOutStreamEchoChannel(join, public_room ? std::string{} : channel_id, origin, true, false, true);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInJoin");
  }
}

// Appends the changes a Join or Leave record would make, without touching any channel. A damaged
// record adds nothing and logs nothing. A Leave with no member stages an empty uid; a Join from an
// origin without approval, or any other number, adds nothing.
void Channels::cStagedMembers(const TaggedRecord& record, std::int32_t number, const std::string& origin,
                              StagedMembers& staged) {
  // Read as cInJoin and cInLeave read it: the last channel id, and for a Leave the last member.
  std::string channel_id;
  std::vector<std::string> members;
  if (!WalkPairs(record.bytes(), [&](std::int32_t tag, ByteView value, ByteView) {
        if (tag == channel_tag::kChannelID) channel_id = Text(value);
        if (tag == channel_tag::kMemberUID) members.push_back(Text(value));
      })) {
    return;
  }
  if (RefusedChannel(channel_id, origin)) return;
  if (number == kMsgLeave) {
    staged.push_back({channel_id, members.empty() ? std::string{} : members.back(), false});
    return;
  }
  if (number != kMsgJoin || (!origin.empty() && !ctx_.handlers().chats->cMayJoinChannel(channel_id, origin))) return;
  for (const std::string& member : members) {
    if (UpperText(TrimText(member)).starts_with(kSMTPPrefix)) continue;
    staged.push_back({channel_id, member, true});
  }
}

// With no origin, neither RefusedChannel nor the approval check can stop it.
void Channels::cJoinUserToChannel(const std::string& uid, const std::string& channel_id) {
  TaggedRecord join = TaggedRecord::WithMessage(kMsgJoin);
  join.AddString(channel_tag::kChannelID, channel_id).AddString(channel_tag::kMemberUID, uid);
  join.Seek(kNumberItem);
  cInJoin(join, {});
}

// A Join with no members: makes the channel if absent and echoes its current member list to the
// pipes.
void Channels::cJoinEcho(const std::string& channel_id) {
  TaggedRecord join = TaggedRecord::WithMessage(kMsgJoin);
  join.AddString(channel_tag::kChannelID, channel_id);
  join.Seek(kNumberItem);
  cInJoin(join, {});
}

// Only the last MemberUID is read, so one member leaves per record; the echo is not queued.
void Channels::cInLeave(TaggedRecord& record, const std::string& origin) {
  try {
    std::string channel_id;
    std::string uid;
    if (!WalkPairs(record.bytes(), [&](std::int32_t tag, ByteView value, ByteView) {
          if (tag == channel_tag::kChannelID) channel_id = Text(value);
          if (tag == channel_tag::kMemberUID) uid = Text(value);
        })) {
      LogException(kReadPastEndText, "cInLeave");
      return;
    }
    if (RefusedChannel(channel_id, origin)) return;
    // The echo comes first, so the pipe of the leaving member still hears of it.
    cOutStreamEchoChannel(record, channel_id, origin, false, false, true);
    // Taken only after the echo, which looks the channel up under its own lock.
    auto lock = LockChannel(channel_id);
    if (TChannel* channel = cSearchChannel(channel_id)) {
      if (const auto it = channel->Members.find(uid); it != channel->Members.end()) channel->Members.erase(it);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInLeave");
  }
}

// Members are kept; the channel is marked Closed and its Time restamped, which starts the keep
// period that cProcessChannelDelete counts.
void Channels::cInLeaveAll(TaggedRecord& record, const std::string& origin) {
  try {
    std::string channel_id;
    if (!WalkPairs(record.bytes(), [&](std::int32_t tag, ByteView value, ByteView) {
          if (tag == channel_tag::kChannelID) channel_id = Text(value);
        })) {
      LogException(kReadPastEndText, "cInLeaveAll");
      return;
    }
    if (RefusedChannel(channel_id, origin)) return;
    cOutStreamEchoChannel(record, channel_id, origin, false, false, true);
    auto lock = LockChannel(channel_id);
    if (TChannel* channel = cSearchChannel(channel_id)) {
      channel->Time = Now();
      channel->Closed = true;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInLeaveAll");
  }
}

// ---- echo ----

std::optional<std::string> Channels::EchoChannel(const TaggedRecord& record, const std::string& origin) {
  bool complete = true;
  auto channel_id = FirstPairValue(record.bytes(), complete);
  if (!complete) {
    LogException(kReadPastEndText, "cOutStreamEcho");
    return std::nullopt;
  }
  // A record without pairs (the keep-alive) names no channel and goes nowhere.
  if (!channel_id || RefusedChannel(*channel_id, origin)) return std::nullopt;
  return channel_id;
}

// Sends to local members and pipes alike. A dropped or damaged record still gives true; false only
// passes on a refusal from PerformTo.
bool Channels::cOutStreamEcho(TaggedRecord& record, const std::string& origin, bool queue) {
  try {
    const auto channel_id = EchoChannel(record, origin);
    if (!channel_id) return true;
    return cOutStreamEchoChannel(record, *channel_id, origin, queue, true, true);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamEcho");
    return true;
  }
}

// Recipients are looked up before a Message is rewritten. A Message loses its group
// RecipientNames, is audited as handed to each local member and offered to mail when SMTP is on.
// The two seeks restore the pairs' start, first for the audit and then for PerformTo.
bool Channels::cOutStreamEchoChannel(TaggedRecord& record, const std::string& channel_id, const std::string& origin,
                                     bool queue, bool local, bool pipes) {
  try {
    const std::vector<Recipient> recipients = ChannelRecipients(channel_id, {local, pipes});
    const std::int32_t number = record.MessageNumber();
    ServerHandlers& h = ctx_.handlers();
    if (number == kMsgMessage) {
      if (!cRemoveMessageGroups(record)) {
        LogException(kReadPastEndText, "cRemoveMessageGroups");
        return true;
      }
      if (h.audit->ReportsDeliveries()) {
        const std::string mid(record.cGetString(kTagMID));
        for (const std::string& uid : cGetUsersByChannelByType(channel_id, kUserTypeLocal)) {
          h.audit->cOutMessageDeliveredAudit(mid, uid, directory_.cGetUserIdentity(uid), kAuditHanded);
        }
      }
      if (settings_.Snapshot()->SMTPEnable) h.mail->cOutStreamEchoSMTP(record);
    }
    record.Seek(kNumberItem);
    h.audit->cOutStreamEchoAudit(record, number);
    record.Seek(kNumberItem);
    if (number == kMsgMessage) SayIfDropped(record, channel_id, recipients, origin);
    return PerformTo(record, recipients, origin, queue);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamEchoChannel");
    return true;
  }
}

// Pipes only and always allowed to queue, with no audit, mail or drop note.
bool Channels::cOutStreamEchoPipes(TaggedRecord& record, const std::string& origin) {
  try {
    const auto channel_id = EchoChannel(record, origin);
    if (!channel_id) return true;
    if (record.MessageNumber() == kMsgMessage && !cRemoveMessageGroups(record)) {
      LogException(kReadPastEndText, "cRemoveMessageGroups");
      return true;
    }
    record.Seek(kNumberItem);
    return PerformTo(record, ChannelRecipients(*channel_id, {false, true}), origin, true);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamEchoChannel");
    return true;
  }
}

// Under the users lock, in the order of uids. Unknown uids are skipped, a pipe user keeps its PID
// and uid, and a local keeps its session only when not offline.
std::vector<Channels::Recipient> Channels::LookUp(const std::vector<std::string>& uids, Reach reach) {
  std::vector<Recipient> recipients;
  recipients.reserve(uids.size());
  auto lock = directory_.LockUsers();
  for (const std::string& uid : uids) {
    const TUser* user = directory_.cSearchUser(uid);
    if (user == nullptr) continue;
    // Only those the record goes to are copied: a Join's echo goes to the pipes alone.
    if (user->Type == kUserTypeIncomingPipe || user->Type == kUserTypeOutgoingPipe) {
      if (reach.pipes) recipients.push_back({user->Type, user->PID, {}, uid});
    } else if (reach.local && user->Type == kUserTypeLocal && user->STI != kStatusOffline) {
      recipients.push_back({user->Type, {}, user->SessionID, {}});
    }
  }
  return recipients;
}

// A stable reorder: outgoing pipes first, then incoming, then locals, each in member order. An
// unknown channel gives none; an empty id keeps directory order.
std::vector<Channels::Recipient> Channels::ChannelRecipients(std::string_view channel_id, Reach reach) {
  // Every user of the directory, in its order.
  if (channel_id.empty()) return LookUp(directory_.cGetUsersAll(), reach);
  std::vector<std::string> members;
  {
    auto lock = LockChannel(channel_id);
    const TChannel* channel = cSearchChannel(channel_id);
    if (channel == nullptr) return {};
    members.assign(channel->Members.begin(), channel->Members.end());
  }
  std::vector<Recipient> found = LookUp(members, reach);
  std::vector<Recipient> ordered;
  ordered.reserve(found.size());
  for (const std::int32_t type : {kUserTypeOutgoingPipe, kUserTypeIncomingPipe, kUserTypeLocal}) {
    for (Recipient& recipient : found)
      if (recipient.type == type) ordered.push_back(std::move(recipient));
  }
  return ordered;
}

bool Channels::cOutStreamEchoChannelPerform(const TaggedRecord& record, const std::vector<std::string>& uids,
                                            const std::string& origin, bool queue, bool local, bool pipes) {
  if (uids.empty()) return true;
  try {
    return PerformTo(record, LookUp(uids, {local, pipes}), origin, queue);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamEchoChannelPerform");
    return true;
  }
}

// Gives false only when a Message could not be stored for some pipe; the locals then get nothing,
// so the caller may try the whole record again.
bool Channels::PerformTo(const TaggedRecord& record, std::span<const Recipient> recipients, const std::string& origin,
                         bool queue) {
  if (recipients.empty()) return true;
  try {
    const std::int32_t number = record.MessageNumber();
    const std::int32_t encrypt = Encrypt();
    // Where it goes: each pipe once (never back to the pipe the record came from; a record the
    // server made itself has no origin, and a pipe that is down, no session), and the local
    // members online (a local member who sent the record gets it back too).
    struct PipeCopy {
      std::string pid;
      std::string target;
      PipeLink::PipeKeep keep;
    };
    std::vector<PipeCopy> pipe_copies;
    std::vector<const std::string*> local_sessions;
    TextSet served_pipes;
    for (const Recipient& recipient : recipients) {
      const std::int32_t type = recipient.type;
      const std::string& pid = recipient.pid;
      if (type == kUserTypeLocal) {
        local_sessions.push_back(&recipient.session_id);
      } else if (!served_pipes.contains(pid)) {
        // Marked before the origin test, so every recipient behind the origin's pipe is skipped
        // together.
        served_pipes.insert(pid);
        // An outgoing pipe's PID is itself the target session; an incoming one is found through
        // cSearchPipe.
        std::string target = type == kUserTypeOutgoingPipe ? pid : ctx_.handlers().pipes->cSearchPipe(pid);
        if (!origin.empty() && target == origin) continue;
        pipe_copies.push_back({pid, std::move(target), {}});
      }
    }

    PipeLink& link = *ctx_.handlers().pipes;
    Transport& transport = ctx_.transport();
    // While shutting down nothing is written to a queue table or queued.
    const bool may_wait = queue && !ctx_.ShuttingDown();
    using Kept = PipeLink::PipeKeep::Result;
    std::string channel_id;
    if (!pipe_copies.empty() && (number == kMsgMessage || number == kMsgJoin)) {
      bool complete = true;
      // The first pair, read only when a pipe will get a Message or a Join.
      channel_id = FirstPairValue(record.bytes(), complete).value_or(std::string{});
    }
    if (number == kMsgMessage && !channel_id.empty()) {
      // Each pipe is first sent a Join with the whole member list if some recipient behind it has
      // not been announced to it yet.
      for (const PipeCopy& copy : pipe_copies) AnnounceMembers(channel_id, recipients, copy.pid, origin, queue);
    }
    // What may wait for a pipe is written to every pipe's queue table before it goes anywhere:
    // a Message one of them cannot take is refused whole, as the store refuses what it cannot
    // write.
    if (may_wait) {
      for (PipeCopy& copy : pipe_copies) {
        copy.keep = link.cOutStreamPipeKeep(record.bytes(), copy.pid, origin);
        if (copy.keep.result != Kept::kFailed || number != kMsgMessage) continue;
        for (const PipeCopy& written : pipe_copies) {
          // Rows already kept for other pipes are taken back, so a refused Message stays in none
          // of the queues.
          if (written.keep.result == Kept::kKept) link.cOutStreamPipeDrop(written.pid, written.keep.rowid);
        }
        return false;
      }
    }

    // One enveloped and framed copy per cipher code, shared by every recipient.
    std::array<SharedPacket, kCipherCount> prepared;
    std::array<bool, kCipherCount> tried{};
    // Built lazily and once per code: the bytes are copied because cEncryptNetSum changes them in
    // place. A failed encryption leaves a null packet, and the slot is marked tried so it is not
    // attempted again.
    const auto cOutStreamPrepare = [&](std::int32_t code) -> SharedPacket {
      const auto slot = static_cast<std::size_t>(code - kFirstCipher);
      if (slot >= kCipherCount) return nullptr;
      if (!tried[slot]) {
        tried[slot] = true;
        Bytes copy = record.bytes();
        if (ctx_.codec().cEncryptNetSum(copy, code, {})) {
          prepared[slot] = ctx_.transport().cOutStreamToStrings(copy, {}, true, code);
        }
      }
      return prepared[slot];
    };
    bool taken = true;
    for (const PipeCopy& copy : pipe_copies) {
      bool gone = copy.keep.result == Kept::kKept;
      if (gone) {
        // A kept row goes to the link with its row id and target instead of being sent here.
        link.cOutStreamPipeKept(record.bytes(), copy.pid, copy.keep.rowid, copy.target);
      } else {
        // Sent directly only when the target session is live; otherwise it is queued when waiting
        // is allowed.
        if (!copy.target.empty() && transport.cOutSession(copy.target)) {
          gone = transport.cOutStreamSession(cOutStreamPrepare(encrypt), copy.target, number);
        }
        if (!gone && may_wait) {
          gone = link.cOutStreamPipeQueue(record.bytes(), copy.pid);
          // The remaining pipes still get their copies before false is returned.
          if (!gone && number == kMsgMessage) taken = false;
        }
      }
      // A Join that reached or was stored for a pipe records its members as announced to that PID.
      if (gone && number == kMsgJoin && !channel_id.empty()) NoteAnnounced(record, copy.pid);
    }
    if (!taken) return false;
    for (const std::string* session_id : local_sessions) {
      // Send results for locals are not checked and do not change the result.
      if (transport.cOutSession(*session_id)) transport.cOutStreamSession(cOutStreamPrepare(encrypt), *session_id, number);
    }
    return true;
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamEchoChannelPerform");
    return true;
  }
}

// Only writes a log line. It does so when a Message came in from a pipe, no local is online, every
// recipient lies behind that same pipe (or there is none), and the channel has no local-type
// member, whether offline or without a user record.
void Channels::SayIfDropped(const TaggedRecord& record, const std::string& channel_id,
                            std::span<const Recipient> recipients, const std::string& origin) {
  // Online here, or behind another pipe: it goes on. A member of this server offline (or one
  // it has no user for) has it stored.
  const auto local = [](const Recipient& recipient) { return recipient.type == kUserTypeLocal; };
  if (origin.empty() || std::any_of(recipients.begin(), recipients.end(), local)) return;
  const int kind = ctx_.sessions().cGetSessionType(origin);
  if (kind != kSessionIncomingPipe && kind != kSessionOutgoingPipe) return;
  const std::string origin_pid = ctx_.sessions().cGetSessionPID(origin);
  if (std::any_of(recipients.begin(), recipients.end(),
                  [&](const Recipient& recipient) { return !SameText(recipient.pid, origin_pid); })) {
    return;
  }
  if (!channel_id.empty() && !cGetUsersByChannelByType(channel_id, kUserTypeLocal).empty()) return;
  Log("The message " + std::string(record.cGetString(kTagMID)) + " from pipe " + ctx_.sessions().cGetSessionName(origin) +
      " reaches no user here and was dropped.");
}

// Under the channel lock, finds whether any recipient behind pid is missing from Announced[pid].
// If so, it sends a Join with the whole member list to one such recipient, since PerformTo sends
// once per pipe anyway. Announced itself is updated later by NoteAnnounced, when PerformTo
// delivers the Join.
void Channels::AnnounceMembers(const std::string& channel_id, std::span<const Recipient> recipients,
                               const std::string& pid, const std::string& origin, bool queue) {
  TaggedRecord join = TaggedRecord::WithMessage(kMsgJoin);
  join.AddString(channel_tag::kChannelID, channel_id);
  {
    auto lock = LockChannel(channel_id);
    TChannel* channel = cSearchChannel(channel_id);
    if (channel == nullptr) return;
    const auto announced = channel->Announced.find(pid);
    const bool missing = std::any_of(recipients.begin(), recipients.end(), [&](const Recipient& recipient) {
      return recipient.type != kUserTypeLocal && SameText(recipient.pid, pid) &&
             (announced == channel->Announced.end() || !announced->second.contains(recipient.uid));
    });
    if (!missing) return;
    for (const std::string& member : channel->Members) join.AddString(channel_tag::kMemberUID, member);
  }
  // Sent (and kept for the pipe) before the message; a thread that finds the pipe told
  // meanwhile sends its message after this Join.
  std::vector<Recipient> to_pipe;
  for (const Recipient& recipient : recipients) {
    if (recipient.type != kUserTypeLocal && SameText(recipient.pid, pid)) {
      to_pipe.push_back(recipient);
      break;
    }
  }
  PerformTo(join, to_pipe, origin, queue);
}

// The first pair is taken as the channel id whatever its tag; the later MemberUID pairs are the
// members. A Join with no members records nothing, and merge moves the members into the pipe's
// set.
void Channels::NoteAnnounced(const TaggedRecord& join, const std::string& pid) {
  std::string channel_id;
  TextSet members;
  bool first = true;
  join.ForEachPair([&](std::int32_t tag, ByteView value) {
    if (first) channel_id = std::string(value);
    else if (tag == channel_tag::kMemberUID) members.emplace(value);
    first = false;
    return true;
  });
  if (channel_id.empty() || members.empty()) return;
  auto lock = LockChannel(channel_id);
  if (TChannel* channel = cSearchChannel(channel_id)) channel->Announced[pid].merge(members);
}

// ---- pipe queue replay ----

void Channels::cOutPipeQueue(const std::string& pipe_session_id) {
  try {
    std::string pid;
    std::string name;
    {
      auto lock = ctx_.sessions().Lock();
      if (const TSession* session = ctx_.sessions().cSearchSession(pipe_session_id)) {
        pid = session->PID;
        name = session->Name;
      }
    }
    Log(name + " Pipe: Sending pipe queue.");
    const std::string table_name = store::PipeQueueName(pid);
    // Makes the table when it is not registered yet.
    const auto open_queue = [&]() -> std::shared_ptr<store::RegisteredTable> {
      if (table_name.empty()) return nullptr;
      auto registry = tables_.LockRegistry();
      auto table = tables_.cSearchTable(table_name);
      return table ? table : tables_.cAddTable(table_name, false);
    };
    std::int64_t count = 0;
    if (auto queue = open_queue()) {
      std::lock_guard table_lock(queue->lock);
      sqlite::Error error;
      // The count only drives the progress lines; a count error counts as 0.
      if (queue->table) count = store::CountRows(*queue->table, store::kPipeQueueLayout, error).value_or(0);
    }
    const bool any = count > 0;
    if (any) Log(name + " Pipe: Pipe queue is sending " + std::to_string(count) + " queued records.");
    PipeLink& link = *ctx_.handlers().pipes;
    // Rows stay while the link waits for the peer to confirm them, so the replay walks on by
    // row id. Rows kept while it runs wait for it; once it finds no row after its last and none
    // of those is left, the link sends what comes next itself.
    std::int64_t last = 0;
    for (;;) {
      auto queue = open_queue();
      std::optional<std::int64_t> rowid;
      Bytes stream;
      if (queue) {
        std::lock_guard table_lock(queue->lock);
        if (queue->table) {
          sqlite::Statement next = queue->table->PrepareCached(
              "SELECT rowid, " + sqlite::QuoteIdentifier("Stream") + " FROM " +
              sqlite::QuoteIdentifier(store::kPipeQueueLayout.table) + " WHERE rowid > ?1 ORDER BY rowid LIMIT 1");
          // Only a row after the last one replayed is read, so rows still waiting for confirmation
          // are not sent twice.
          if (next.valid() && next.BindInt(1, last).Step() == sqlite::Statement::Result::kRow) {
            rowid = next.Int(0);
            stream = next.Bytes(1);
          }
        }
      }
      if (!rowid) {
        // With no further row, it stops at shutdown or once cPipeQueueReplayed says the replay is
        // over; otherwise it queries again straight away.
        if (ctx_.ShuttingDown() || link.cPipeQueueReplayed(pipe_session_id)) break;
        continue;
      }
      last = *rowid;
      const bool sent = link.cPipeQueueSend(pipe_session_id, *rowid, stream);
      // Only rows sent count down: from 250 rows the progress line shows at 200 and at 100.
      if (sent && count > 0) --count;
      if (count > 0 && count % kQueueProgressEvery == 0) {
        Log(name + " Pipe: Pipe queue has " + std::to_string(count) + " remaining queued records.");
      }
      // A failed send ends the replay and leaves its row and those after it in the table.
      if (!sent || ctx_.ShuttingDown()) break;
    }
    if (any) Log(name + " Pipe: Pipe queue is done sending queued records.");
    Log(name + " Pipe: Sending pipe queue complete.");
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeQueue");
  }
}

}  // namespace tavrel::server
