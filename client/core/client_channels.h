#pragma once
// The client's channel set: in peer mode every client hears every datagram and keeps the
// channels it belongs to, so the dispatcher can drop records of channels it never joined; in
// server mode the server keeps the member lists. With the inbound Join and LeaveAll and the
// senders of Join, Leave and LeaveAll.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/client_state.h"
#include "client/core/link_state.h"
#include "client/core/window_services.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"

namespace tavrel::client {

inline constexpr std::int32_t kMsgJoin = 1;
inline constexpr std::int32_t kMsgLeave = 2;
inline constexpr std::int32_t kMsgLeaveAll = 3;
inline constexpr std::int32_t kTagChannelID = 9;
inline constexpr std::int32_t kTagGlobalCode = 2;
inline constexpr std::int32_t kTagMemberUID = 10;

inline constexpr std::uint8_t kChannelClosed = 0;
inline constexpr std::uint8_t kChannelJoined = 1;

class ClientChannels {
 public:
  ClientChannels(ClientState& state, LinkState& link, RecordSender& sender, LogWriter& log);

  // The entry's state when the channel is known and joined; nothing when unknown or closed.
  std::optional<std::uint8_t> SearchChannel(std::string_view id);
  // Finds or inserts the entry and sets it joined.
  std::optional<std::uint8_t> AddChannel(std::string_view id);
  // Marks a known entry closed; an unknown id is ignored.
  void DeleteChannel(std::string_view id);
  // Server mode: always; peer mode: the channel is known, joined or closed.
  bool IsChannelUser(std::string_view id);

  void cInJoin(const TaggedRecord& record);
  void cInLeaveAll(const TaggedRecord& record);

  // A Join with every member of every group (entries without members add none).
  void cOutJoin(std::string_view channel, const RecipientList& groups);
  void cOutJoinSelf(std::string_view channel);
  // `address`: where the Join goes; empty for everyone (or the server).
  void cOutJoinUID(std::string_view channel, std::string_view uid, std::string_view address = {});
  void cOutLeaveAll(std::string_view channel);
  void cOutLeave(std::string_view channel, std::string_view uid);

  std::size_t size() const { return channels_.size(); }
  // The close path frees the set.
  void FreeChannels() { channels_.clear(); }

 private:
  struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  TaggedRecord JoinHead(std::string_view channel) const;
  void Send(const TaggedRecord& record, std::string_view address = {});

  ClientState& state_;
  LinkState& link_;
  RecordSender& sender_;
  LogWriter& log_;
  std::map<std::string, std::uint8_t, CaseLess> channels_;
};

}  // namespace tavrel::client
