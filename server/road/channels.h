#pragma once
// Channels and echo routing: the channels the server has seen with their members and e-mail
// recipients, the Join, Leave and LeaveAll handlers, the relay of channel-bound records to the
// members' sessions, to the pipes behind which members live, to the e-mail gateway and to the
// audit link, the replay of a pipe's queue table, and the sweep of closed channels.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/adaptive_mutex.h"
#include "server/base/handlers.h"
#include "server/life/directory.h"

namespace tavrel::store {
class ServerTables;
class SettingsTable;
}  // namespace tavrel::store

namespace tavrel::server {

class ServerContext;

// Tags of the channel records.
namespace channel_tag {
inline constexpr std::int32_t kChannelID = 9, kMemberUID = 10;
}

// Seconds a closed channel is kept before the sweep deletes it.
inline constexpr std::int64_t kChannelKeepSeconds = 600;
// The text logged for a record that cannot be read to its end.
inline constexpr char kReadPastEndText[] = "Stream read error";

// Walks the pairs after the message number in order, handing each its tag, its value bytes and
// the whole pair as it stands. False when an item runs past the end of the record (the pairs
// before it have been visited).
bool WalkPairs(ByteView record,
               const std::function<void(std::int32_t tag, ByteView value, ByteView pair)>& visit);
// The value of the record's first pair; none for a record without pairs, or (with `complete`
// false) when that pair runs past the end.
std::optional<std::string> FirstPairValue(ByteView record, bool& complete);
// ASCII letters upper-cased, every other byte as it is.
std::string UpperText(std::string_view text);

struct TChannel {
  TextSet Members;  // UIDs
  TextSet EMails;   // addresses of "SMTP=" members
  double Time = 0;  // made, and again when closed
  bool Closed = false;
  // By pipe id: the members a Join of the channel has named to that pipe.
  std::map<std::string, TextSet, NoCaseLess> Announced;
};

class Channels final : public ChannelHandlers {
 public:
  // `now` gives the date-time (days since 30 December 1899); the clock when empty.
  Channels(ServerContext& ctx, Directory& directory, store::SettingsTable& settings, store::ServerTables& tables,
           std::function<double()> now = {});
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // The lock of the part of the channel list that holds the channel.
  [[nodiscard]] std::unique_lock<AdaptiveMutex> LockChannel(std::string_view channel_id) {
    return std::unique_lock(ShardOf(channel_id).lock);
  }
  // The caller holds the channel's lock; a record is valid while it is held.
  TChannel* cSearchChannel(std::string_view channel_id);
  TChannel& cAddChannel(std::string_view channel_id);
  void cDeleteChannel(std::string_view channel_id);

  // Copies; these take the locks they need themselves.
  // The members (member order); for type 1, 2 or 3 without those whose user has another Type
  // (members without a user record stay). Empty for an unknown channel.
  std::vector<std::string> cGetUsersByChannelByType(std::string_view channel_id, std::int32_t type);
  // The same once the staged member changes are made.
  std::vector<std::string> cGetUsersByChannelByType(std::string_view channel_id, std::int32_t type,
                                                    const StagedMembers& staged);
  // Members of Type 3, then 2, then 1; an empty id gives every user of the directory.
  std::vector<std::string> cGetUsersByChannel(std::string_view channel_id);
  std::int32_t cGetUserCountByChannel(std::string_view channel_id);
  std::size_t ChannelCount();
  // The e-mail addresses named by a Message's Recipient items.
  static std::vector<std::string> cGetSMTPFromStream(const TaggedRecord& record);
  // Drops RecipientName items that follow a group-kind Recipient; false (record unchanged)
  // for a record that cannot be read to its end.
  static bool cRemoveMessageGroups(TaggedRecord& record);

  // The sweep of the timer: channels closed more than kChannelKeepSeconds ago.
  void cProcessChannelDelete();
  // Shutdown: every channel.
  void DeInitializeChannels();

  void cInJoin(TaggedRecord& record, const std::string& origin) override;
  void cInLeave(TaggedRecord& record, const std::string& origin) override;
  void cInLeaveAll(TaggedRecord& record, const std::string& origin) override;
  void cStagedMembers(const TaggedRecord& record, std::int32_t number, const std::string& origin,
                      StagedMembers& staged) override;
  void cJoinUserToChannel(const std::string& uid, const std::string& channel_id);
  // Announces the channel's members to the pipes again.
  void cJoinEcho(const std::string& channel_id);

  bool cOutStreamEcho(TaggedRecord& record, const std::string& origin, bool queue) override;
  bool cOutStreamEchoChannel(TaggedRecord& record, const std::string& channel_id, const std::string& origin,
                             bool queue, bool local, bool pipes) override;
  bool cOutStreamEchoPipes(TaggedRecord& record, const std::string& origin) override;
  // A record that may wait for its pipes is written to each of their queue tables before it goes
  // anywhere; a Message that one of them cannot take goes nowhere (false).
  bool cOutStreamEchoChannelPerform(const TaggedRecord& record, const std::vector<std::string>& uids,
                                    const std::string& origin, bool queue, bool local, bool pipes);

  // Sends the pipe's queue table to the pipe, oldest first, deleting what was sent.
  void cOutPipeQueue(const std::string& pipe_session_id);

 private:
  // A user a record goes to, as the directory has it when the record goes out: a pipe's user
  // with its pid, a local one online with its session.
  struct Recipient {
    std::int32_t type = 0;
    std::string pid;
    std::string session_id;
    std::string uid;
  };
  // Which users a record goes to: the pipes' users, the local ones online, or both.
  struct Reach {
    bool local = true;
    bool pipes = true;
  };
  // The users of the list that the directory knows and the record reaches, looked up together.
  std::vector<Recipient> LookUp(const std::vector<std::string>& uids, Reach reach);
  // The channel's members the directory knows and the record reaches, of Type 3, then 2, then 1
  // (as cGetUsersByChannel orders them), each looked up once; an empty id gives every user of
  // the directory.
  std::vector<Recipient> ChannelRecipients(std::string_view channel_id, Reach reach);
  // Sends to recipients looked up for the record's reach.
  bool PerformTo(const TaggedRecord& record, std::span<const Recipient> recipients, const std::string& origin,
                 bool queue);
  // Before a Message of the channel goes to the pipe `pid`: a pipe that has not been named every
  // member of the channel behind it (a member met after the channel's Join went by, say) is sent
  // a Join of the channel's members first, so that the server behind it knows whom the message is
  // for.
  void AnnounceMembers(const std::string& channel_id, std::span<const Recipient> recipients, const std::string& pid,
                       const std::string& origin, bool queue);
  // A Message that came over a pipe and reaches nobody here (no member of this server, none
  // behind another pipe) is said in the log.
  void SayIfDropped(const TaggedRecord& record, const std::string& channel_id, std::span<const Recipient> recipients,
                    const std::string& origin);
  // A Join of the channel went to the pipe: the members it named are known there.
  void NoteAnnounced(const TaggedRecord& join, const std::string& pid);

  double Now() const;
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  std::int32_t Encrypt() const;
  bool IsClientSession(const std::string& session_id);
  // The channel a record is echoed to (its first pair); none for a record that names none or
  // may not name that one.
  std::optional<std::string> EchoChannel(const TaggedRecord& record, const std::string& origin);
  // An empty channel id from a client names nobody (and never "every user").
  bool RefusedChannel(const std::string& channel_id, const std::string& origin);

  ServerContext& ctx_;
  Directory& directory_;
  store::SettingsTable& settings_;
  store::ServerTables& tables_;
  std::function<double()> now_;

  // Every relayed message makes a channel of its own, kept ten minutes after it closes: tens of
  // thousands under load, so looked up by hash rather than in order; and in parts with a lock
  // each, since every record of the relay looks its channel up and one lock made the threads
  // serving the links wait for each other. No step holds two channels at once.
  struct Shard {
    AdaptiveMutex lock;
    std::unordered_map<std::string, TChannel, NoCaseHash, NoCaseEqual> channels;
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(std::string_view channel_id) { return shards_[NoCaseHash{}(channel_id) % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace tavrel::server
