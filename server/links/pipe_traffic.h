#pragma once
// What runs over an approved pipe: the synchronisation the accepting server starts after each
// approval (statuses, queued records, chat rooms, both ways), the keep-alive, the queue tables
// of records that could not reach a pipe, and the loss of a dialled pipe with its users set
// offline. The accepting side's loss is the intake's end of an incoming pipe link.
#include <string>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/life/life_cycle.h"

namespace tavrel::store {
class ServerTables;
}

namespace tavrel::server {

class Channels;
class ChatRooms;
class Directory;
class PipeLinkService;
class Presence;
class ServerContext;

class PipeTraffic {
 public:
  // The presence, channels and chat rooms may be missing; their part of the synchronisation is
  // then left out.
  PipeTraffic(ServerContext& ctx, Directory& directory, store::ServerTables& tables, PipeLinkService& link,
              Presence* presence, Channels* channels, ChatRooms* chats);
  PipeTraffic(const PipeTraffic&) = delete;
  PipeTraffic& operator=(const PipeTraffic&) = delete;

  // Timer: synchronises the pipes approved since the last tick.
  void cProcessPipes();
  // Timer: a keep-alive on every pipe whose connection is up.
  void cProcessPipesAck();

  // The dialling side's answers to the accepting side's requests.
  void cInRequestStatusOutPipe(TaggedRecord& record, const std::string& session_id);
  void cInRequestQueueOutPipe(TaggedRecord& record, const std::string& session_id);
  void cInRequestChatRoomOutPipe(TaggedRecord& record, const std::string& session_id);

  // Appends the record (as it stood before it was enveloped) to the pipe's queue table.
  void cOutStreamPipeQueue(ByteView record, const std::string& pid);

  // The end of a dialled pipe's connection (not while shutting down): the pipe is down, its
  // users are offline, the link is closed and the session freed when the console deleted it.
  void cOutPipeLost(const std::string& session_id);

 private:
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  bool Exists(const std::string& session_id);

  ServerContext& ctx_;
  Directory& directory_;
  store::ServerTables& tables_;
  PipeLinkService& link_;
  Presence* presence_;
  Channels* channels_;
  ChatRooms* chats_;
};

// The pipe tasks of the timer, start-up and shutdown, in front of the tasks already installed
// (which get every other call).
class PipeTasks final : public ChainedTasks {
 public:
  PipeTasks(PipeLinkService& link, PipeTraffic& traffic, ServerTasks& next)
      : ChainedTasks(next), link_(link), traffic_(traffic) {}
  void cConnectOutPipes() override;
  void cProcessPipes() override { traffic_.cProcessPipes(); }
  void cProcessPipesAck() override { traffic_.cProcessPipesAck(); }
  void EndClientThreads() override;
  void DeInitializePipes() override;

 private:
  PipeLinkService& link_;
  PipeTraffic& traffic_;
};

}  // namespace tavrel::server
