#pragma once
// What the server's fuzz targets set up alike: a folder of their own, a server context that keeps
// its log quiet, the tables each names, the settings and (unless left out) the data tables and
// the directory; a local user online in a session; a record made of the input.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/logon_gate.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/life/directory.h"
#include "server/road/logon.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/transport/server_context.h"

namespace tavrel::server::fuzz {

using TableMaker = bool (store::ServerTables::*)();

struct ServerFuzzSetup {
  // `name` names the folder: tavrel-<name>-fuzz-<pid> in the temporary folder.
  ServerFuzzSetup(std::string_view name, std::initializer_list<TableMaker> makers, bool with_directory = true) {
    folder = std::filesystem::temp_directory_path() /
             ("tavrel-" + std::string(name) + "-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ctx = std::make_unique<ServerContext>(ServerOptions{folder.string(), {}});
    ctx->settings().ConsoleLog = false;
    tables = std::make_unique<store::ServerTables>(folder, [](std::string_view) {});
    for (const TableMaker make : makers) ((*tables).*make)();
    settings = std::make_unique<store::SettingsTable>(*tables);
    if (!with_directory) return;
    data = std::make_unique<store::DataTables>(*tables);
    directory = std::make_unique<Directory>(*ctx, *tables, *data, [] { return 106; });
  }

  // A new local user, online with `session` as its last; its UID.
  std::string AddOnlineUser(const std::string& session) {
    std::string uid = cCreateUniqueID();
    auto lock = directory->LockUsers();
    TUser& user = directory->cAddUser(uid);
    user.Type = kUserTypeLocal;
    user.STI = 1;
    user.SessionID = session;
    return uid;
  }

  // The senders a record may come from: a client logged on as a local user, and an incoming pipe.
  struct Senders {
    std::string client;
    std::string pipe;
    std::string uid;
  };
  Senders AddSenders() {
    Senders senders{cCreateUniqueID(), cCreateUniqueID(), {}};
    senders.uid = AddOnlineUser(senders.client);
    return senders;
  }
  // Their sessions, both past their logon (again after an input closed them).
  void OpenSenders(const Senders& senders) {
    auto lock = ctx->sessions().Lock();
    TSession* c = ctx->sessions().cAddSession(senders.client);
    ctx->sessions().SetKind(*c, kSessionClient);
    c->Authenticated = true;
    c->UID = senders.uid;
    TSession* p = ctx->sessions().cAddSession(senders.pipe);
    ctx->sessions().SetKind(*p, kSessionIncomingPipe);
    p->Authenticated = true;
  }

  std::filesystem::path folder;
  // No waits: a failed logon's pace would hold every later input up for seconds.
  LogonGate gate{{.shortest = std::chrono::milliseconds(0)}};
  std::unique_ptr<ServerContext> ctx;
  std::unique_ptr<store::ServerTables> tables;
  std::unique_ptr<store::SettingsTable> settings;
  std::unique_ptr<store::DataTables> data;
  std::unique_ptr<Directory> directory;
};

// No waits: a refusal's flush or a replaced session's wait would hold every later input up.
inline LogonOptions NoWaitLogon() {
  return LogonOptions{.disconnect_flush_limit = std::chrono::milliseconds(0),
                      .replaced_session_limit = std::chrono::milliseconds(0),
                      .send_and_quit_grace = std::chrono::milliseconds(0)};
}

// A record of `number` whose pairs are the input after its first byte, read from its body on.
inline TaggedRecord RecordOf(std::int32_t number, const std::uint8_t* data, std::size_t size) {
  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.bytes().append(reinterpret_cast<const char*>(data) + 1, size - 1);
  record.Seek(8);
  return record;
}

}  // namespace tavrel::server::fuzz
