/*
 * Tracks the channels this client belongs to in a case-insensitive map from channel id to joined
 * or closed. It also builds the Join, Leave and LeaveAll records and sends them through the record
 * sender under the link's session cipher code. Only FreeChannels removes entries; leaving just
 * marks an entry closed, so IsChannelUser keeps accepting a channel once it has been seen. Each
 * operation runs through Guarded with the log and its own name.
 */
#include "client/core/client_channels.h"

#include <strings.h>

#include <algorithm>

#include "client/core/guard.h"

namespace tavrel::client {

bool ClientChannels::CaseLess::operator()(std::string_view a, std::string_view b) const {
  // Only the shorter length is compared. On an equal prefix the shorter id sorts first: "abc"
  // against "ABCD" gives c=0 and 3<4, so it is less. "abc" and "ABC" are the same key.
  const int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

ClientChannels::ClientChannels(ClientState& state, LinkState& link, RecordSender& sender, LogWriter& log)
    : state_(state), link_(link), sender_(sender), log_(log) {}

std::optional<std::uint8_t> ClientChannels::SearchChannel(std::string_view id) {
  std::optional<std::uint8_t> found;
  Guarded(log_, "SearchChannel", [&] {
    const auto it = channels_.find(id);
    // A closed entry reports nothing, the same as an unknown one.
    if (it != channels_.end() && it->second == kChannelJoined) found = it->second;
  });
  return found;
}

std::optional<std::uint8_t> ClientChannels::AddChannel(std::string_view id) {
  std::optional<std::uint8_t> result;
  Guarded(log_, "AddChannel", [&] {
    auto it = channels_.find(id);
    if (it == channels_.end()) it = channels_.emplace(std::string(id), kChannelJoined).first;
    // A fresh entry is already joined; this line also rejoins an existing closed entry.
    it->second = kChannelJoined;
    result = it->second;
  });
  return result;
}

void ClientChannels::DeleteChannel(std::string_view id) {
  Guarded(log_, "DeleteChannel", [&] {
    const auto it = channels_.find(id);
    if (it != channels_.end()) it->second = kChannelClosed;
  });
}

bool ClientChannels::IsChannelUser(std::string_view id) {
  bool result = false;
  Guarded(log_, "IsChannelUser", [&] {
    // A closed channel still counts, so late records after its LeaveAll are accepted.
    result = state_.run.ServerMode || channels_.find(id) != channels_.end();
  });
  return result;
}

void ClientChannels::cInJoin(const TaggedRecord& record) {
  Guarded(log_, "cInJoin", [&] {
    std::string channel;
    bool entry = false;
    record.ForEachPair([&](std::int32_t tag, ByteView value) {
      if (tag == kTagChannelID) {
        // Each member pair is checked against the last channel id read, so the channel pair must
        // come before the member pairs.
        channel.assign(value);
      } else if (tag == kTagMemberUID && value == state_.run.OwnUID) {
        // The own UID in the record joins the channel; AddChannel supplies a value whenever the
        // search finds none.
        entry = SearchChannel(channel).has_value() || AddChannel(channel).has_value();
      }
      return true;
    });
    if (entry) channels_[channel] = kChannelJoined;
  });
}

void ClientChannels::cInLeaveAll(const TaggedRecord& record) {
  Guarded(log_, "cInLeaveAll", [&] {
    const Bytes channel = record.cGetString(kTagChannelID);
    // Only a joined channel is closed. An unknown or already closed one is left as it is.
    if (SearchChannel(channel)) DeleteChannel(channel);
  });
}

TaggedRecord ClientChannels::JoinHead(std::string_view channel) const {
  TaggedRecord record = TaggedRecord::WithMessage(kMsgJoin);
  record.AddString(kTagChannelID, channel);
  // Peers check the global security code; the server does not want it.
  if (!state_.run.ServerMode) record.AddString(kTagGlobalCode, state_.policy.GlobalCode);
  return record;
}

void ClientChannels::Send(const TaggedRecord& record, std::string_view address) {
  sender_.cOutStream(record, address, link_.session_cipher_code);
}

void ClientChannels::cOutJoin(std::string_view channel, const RecipientList& groups) {
  Guarded(log_, "cOutJoin", [&] {
    TaggedRecord record = JoinHead(channel);
    for (const Recipient& group : groups) {
      // Each member UID is added as its own tag. An empty group list sends a Join with just the
      // channel (and the code in peer mode).
      for (const std::string& member : group.objects) record.AddString(kTagMemberUID, member);
    }
    Send(record);
  });
}

void ClientChannels::cOutJoinSelf(std::string_view channel) {
  Guarded(log_, "cOutJoinSelf", [&] {
    TaggedRecord record = JoinHead(channel);
    record.AddString(kTagMemberUID, state_.run.OwnUID);
    Send(record);
  });
}

void ClientChannels::cOutJoinUID(std::string_view channel, std::string_view uid, std::string_view address) {
  Guarded(log_, "cOutJoinUID", [&] {
    TaggedRecord record = JoinHead(channel);
    record.AddString(kTagMemberUID, uid);
    Send(record, address);
  });
}

void ClientChannels::cOutLeaveAll(std::string_view channel) {
  Guarded(log_, "cOutLeaveAll", [&] {
    TaggedRecord record = TaggedRecord::WithMessage(kMsgLeaveAll);
    record.AddString(kTagChannelID, channel);
    Send(record);
  });
}

void ClientChannels::cOutLeave(std::string_view channel, std::string_view uid) {
  Guarded(log_, "cOutLeave", [&] {
    TaggedRecord record = TaggedRecord::WithMessage(kMsgLeave);
    record.AddString(kTagChannelID, channel);
    record.AddString(kTagMemberUID, uid);
    Send(record);
  });
}

}  // namespace tavrel::client
