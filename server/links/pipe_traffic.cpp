#include "server/links/pipe_traffic.h"

#include <array>
#include <exception>
#include <memory>

#include "protocol/log_writer.h"
#include "server/base/connection.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/chat/chat_rooms.h"
#include "server/life/directory.h"
#include "server/links/pipe_link.h"
#include "server/road/channels.h"
#include "server/road/presence.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

constexpr int kPipeStateDown = 2;

}  // namespace

PipeTraffic::PipeTraffic(ServerContext& ctx, Directory& directory, store::ServerTables& tables, PipeLinkService& link,
                         Presence* presence, Channels* channels, ChatRooms* chats)
    : ctx_(ctx),
      directory_(directory),
      tables_(tables),
      link_(link),
      presence_(presence),
      channels_(channels),
      chats_(chats) {}

void PipeTraffic::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void PipeTraffic::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

bool PipeTraffic::Exists(const std::string& session_id) {
  auto lock = ctx_.sessions().Lock();
  return ctx_.sessions().cSearchSession(session_id) != nullptr;
}

// ---- synchronisation ----

void PipeTraffic::cProcessPipes() {
  if (ctx_.ShuttingDown()) return;
  try {
    for (const std::string& id : link_.TakeApproved()) {
      if (ctx_.ShuttingDown()) break;
      if (!Exists(id)) continue;
      if (presence_ != nullptr) presence_->cOutStatusesToPipeSession(id);
      if (presence_ != nullptr) presence_->cOutRequestStatuses(id);
      if (channels_ != nullptr) channels_->cOutPipeQueue(id);
      if (presence_ != nullptr) presence_->cOutRequestPipeQueue(id);
      if (chats_ != nullptr) chats_->cOutChatRoomSet(id, true);
      if (presence_ != nullptr) presence_->cOutRequestChatRooms(id);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cProcessPipes");
  }
}

void PipeTraffic::cProcessPipesAck() {
  try {
    for (const int kind : {kSessionOutgoingPipe, kSessionIncomingPipe}) {
      for (const std::string& id : ctx_.sessions().cGetSessionsByType(kind)) {
        if (ctx_.transport().cOutSession(id)) ctx_.transport().cOutSessionAck(id);
      }
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cProcessPipesAck");
  }
}

void PipeTraffic::cInRequestStatusOutPipe(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    if (presence_ != nullptr && Exists(session_id)) presence_->cOutStatusesToPipeSession(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInRequestStatusOutPipe");
  }
}

void PipeTraffic::cInRequestQueueOutPipe(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    if (channels_ != nullptr && Exists(session_id)) channels_->cOutPipeQueue(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInRequestQueueOutPipe");
  }
}

void PipeTraffic::cInRequestChatRoomOutPipe(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    if (chats_ != nullptr && Exists(session_id)) chats_->cOutChatRoomSet(session_id, true);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInRequestChatRoomOutPipe");
  }
}

// ---- queue tables ----

void PipeTraffic::cOutStreamPipeQueue(ByteView record, const std::string& pid) {
  try {
    // Only a GUID text may name a file of the server's folder.
    const std::string name = store::PipeQueueName(pid);
    if (name.empty()) {
      LogException("Invalid pipe id", "cOutStreamPipeQueue");
      return;
    }
    std::shared_ptr<store::RegisteredTable> queue;
    {
      auto registry = tables_.LockRegistry();
      queue = tables_.cSearchTable(name);
      if (!queue && tables_.cCreateTDPipeQueue(name)) queue = tables_.cAddTable(name, false);
    }
    if (!queue) return;
    std::lock_guard table_lock(queue->lock);
    if (!queue->table) return;
    sqlite::Error error;
    const std::array<store::Field, 1> fields{{{"Stream", Bytes(record)}}};
    if (!store::InsertRow(*queue->table, store::kPipeQueueLayout, fields, error)) {
      LogException(error.message, "cOutStreamPipeQueue");
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamPipeQueue");
  }
}

// ---- loss of a dialled pipe ----

void PipeTraffic::cOutPipeLost(const std::string& session_id) {
  try {
    std::string name;
    std::string pid;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      name = session->Name;
      pid = session->PID;
      session->PipeState = kPipeStateDown;
      session->Connected = false;
      session->SecurityAck = false;
    }
    ServerHandlers& h = ctx_.handlers();
    Log(name + " Pipe: Outgoing pipe has disconnected.");
    h.console->cOutConsolePipesAll();
    Log(name + " Pipe: Outgoing pipe abruptly setting users offline ...");
    for (const std::string& uid : directory_.cGetUsersByPipe(pid)) {
      std::string identity;
      std::int32_t code = 0;
      {
        auto lock = directory_.LockUsers();
        const TUser* user = directory_.cSearchUser(uid);
        if (user == nullptr) continue;
        identity = user->Identity;
        code = user->STI;
      }
      if (code == kStatusOffline) continue;
      Log(identity + " abrupt disconnect, pipe down.");
      h.presence->cSetStatus(uid, kStatusOffline, kOfflineLostSignal);
      h.presence->cSetServerID(uid, "");
      h.presence->cOutStatus(uid, session_id);
    }
    Log(name + " Pipe: Outgoing pipe done abruptly setting users offline.");

    ctx_.transport().cDeleteSocketThread(session_id);
    bool remove = false;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session != nullptr) {
        if (session->ClientThread) {
          if (auto client = session->ClientThread->TcpClient()) client->Disconnect();
        }
        remove = session->DeleteOnClose;
        if (remove) ctx_.sessions().cDeleteSession(session_id);
      }
    }
    h.console->cOutConsolePipesAll();
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeLost");
  }
}

// ---- tasks ----

void PipeTasks::cConnectOutPipes() {
  link_.cConnectOutPipes();
  next_.cConnectOutPipes();
}

void PipeTasks::EndClientThreads() {
  link_.EndClientThreads();
  next_.EndClientThreads();
}

void PipeTasks::DeInitializePipes() {
  link_.DeInitializePipes();
  next_.DeInitializePipes();
}

}  // namespace tavrel::server
