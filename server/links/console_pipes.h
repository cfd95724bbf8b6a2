#pragma once
// The console's administration of server-to-server pipes and chat rooms: the pipe list (the
// TDPipe rows, then the pipe sessions), adding, changing and deleting pipes, a pipe's traffic
// sample, and the room list, room deletion, a new room owner and a room's history. The console
// link calls these on the console's thread, only for an authenticated console; the pipe list
// also goes to every console whenever a pipe connects or drops.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/console/console_link.h"

namespace tavrel::store {
class ServerTables;
class SettingsTable;
}  // namespace tavrel::store

namespace tavrel::server {

struct TSession;

class ChatRooms;
class PipeLinkService;
class ServerContext;

// Tags of PipeSet (502), PipeDelete (503) and PipeGraphTraffic (507).
namespace console_pipe_tag {
inline constexpr std::int32_t kPID = 100, kSIP = 101, kDIP = 102, kActive = 104, kEntryEnd = 105, kPipeState = 106,
                              kPipeKind = 107, kName = 108, kGraphKey = 109, kSampleTime = 110, kTotalBytes = 111,
                              kStatusBytes = 112, kMessageBytes = 113, kAccount = 120, kPassword = 121;
}
// Tags of ChatsSet (2001), ChatDelete (2002), ChatModerator (2003), ChatContentGet (2004) and
// ChatContentSet (2005).
namespace console_chat_tag {
inline constexpr std::int32_t kChannelID = 9, kText = 103, kCID = 105, kTitle = 106, kOwner = 107, kIdentity = 108,
                              kUID = 109, kLogged = 115, kUserCount = 116, kPublic = 117, kHasPassword = 119;
}

class ConsolePipes final : public ConsoleExtensions {
 public:
  // `dial_now` makes the next timer tick dial the outgoing pipes; `now` gives the date-time
  // (days since 30 December 1899), the clock when empty. `chats` may be missing: the room
  // requests are then dropped.
  ConsolePipes(ServerContext& ctx, store::SettingsTable& settings, store::ServerTables& tables,
               PipeLinkService& pipes, ChatRooms* chats, std::function<void()> dial_now,
               std::function<double()> now = {});
  ConsolePipes(const ConsolePipes&) = delete;
  ConsolePipes& operator=(const ConsolePipes&) = delete;

  void cInConsolePipeGet(TaggedRecord& record, const std::string& session_id) override;
  void cOutConsolePipes(const std::string& session_id);
  void cOutConsolePipesAll() override;
  void cInConsolePipeSet(TaggedRecord& record, const std::string& session_id) override;
  void cInConsolePipeDelete(TaggedRecord& record, const std::string& session_id) override;
  void cInConsolePipeGraphTraffic(TaggedRecord& record, const std::string& session_id) override;
  void cOutConsolePipeGraphTraffic(const std::string& session_id, const std::string& pipe_session_id,
                                   const std::string& graph_key);

  void cInConsoleChatsGet(TaggedRecord& record, const std::string& session_id) override;
  void cOutConsoleChatsSet(const std::string& session_id);
  void cOutConsoleChatsAll() override;
  void cInConsoleChatDelete(TaggedRecord& record, const std::string& session_id) override;
  // Its errors reach the console dispatcher, which logs them under its own name.
  void cInConsoleChatModeratorSet(TaggedRecord& record, const std::string& session_id) override;
  void cInConsoleChatContentGet(TaggedRecord& record, const std::string& session_id) override;
  void cOutConsoleChatContentSet(const std::string& cid, const std::string& session_id);

 private:
  // One pipe entry of PipeSet (502), as the console sends it.
  struct PipeEntry {
    std::string pid;
    std::string name;
    std::int32_t kind = 0;
    std::string sip;
    std::string dip;
    bool active = false;
    std::string account;
    std::string password;
  };

  double Now() const;
  std::int32_t Encrypt() const;
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  bool Send(const TaggedRecord& record, const std::string& session_id);
  void SetPipe(const PipeEntry& entry);
  void WritePipeRow(const PipeEntry& entry);
  void DeletePipe(const std::string& pid);
  std::vector<TSession*> SessionsOfPipe(const std::string& pid);

  ServerContext& ctx_;
  store::SettingsTable& settings_;
  store::ServerTables& tables_;
  PipeLinkService& pipes_;
  ChatRooms* chats_;
  std::function<void()> dial_now_;
  std::function<double()> now_;
};

// The items of a record after its message number as the console's pipe records carry them:
// each tag item is followed by its value item, except the end-of-entry tag 105, which stands
// alone. `visit` gets each tag with its value (empty for 105); false when an item runs past the
// end (the items before it were visited).
bool WalkPipeEntries(ByteView record, const std::function<void(std::int32_t tag, ByteView value)>& visit);

}  // namespace tavrel::server
