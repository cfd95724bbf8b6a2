// Feeds arbitrary pairs to the logon and presence handlers of one logged-on client session: the
// first byte picks the handler, the rest follows the message number as the record's pairs.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/life/directory.h"
#include "server/road/logon.h"
#include "server/road/presence.h"
#include "server/transport/server_context.h"
#include "server/base/session_table.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/base/system_utils.h"

namespace {

using namespace tavrel;
using namespace tavrel::server;

struct Harness {
  Harness() {
    folder = std::filesystem::temp_directory_path() / ("tavrel-logon-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ctx = std::make_unique<ServerContext>(ServerOptions{folder.string(), {}});
    ctx->settings().ConsoleLog = false;
    tables = std::make_unique<store::ServerTables>(folder, [](std::string_view) {});
    tables->cCreateTDSetting();
    tables->cCreateTDUser();
    settings = std::make_unique<store::SettingsTable>(*tables);
    settings->Update([](store::ServerSettings& s) {
      s.ID = cCreateUniqueID();
      s.UserAccounts = true;
      s.UserRegistrations = false;  // no table write per input
    });
    data = std::make_unique<store::DataTables>(*tables);
    directory = std::make_unique<Directory>(*ctx, *tables, *data, [] { return 106; });
    // No waits: a failed logon's growing delay or a replaced session's wait would hold every
    // later input up.
    logon = std::make_unique<Logon>(*ctx, *directory, *settings, *tables, [](const std::string&) {},
                                    LogonOptions{.failed_logon_delay = std::chrono::milliseconds(0),
                                                 .disconnect_flush_limit = std::chrono::milliseconds(0),
                                                 .failed_logon_longest = std::chrono::milliseconds(0),
                                                 .replaced_session_limit = std::chrono::milliseconds(0),
                                                 .send_and_quit_grace = std::chrono::milliseconds(0)});
    presence = std::make_unique<Presence>(*ctx, *directory, *settings);
    ctx->handlers().logon = logon.get();
    ctx->handlers().presence = presence.get();
    session = cCreateUniqueID();
    uid = cCreateUniqueID();
  }
  std::filesystem::path folder;
  std::unique_ptr<ServerContext> ctx;
  std::unique_ptr<store::ServerTables> tables;
  std::unique_ptr<store::SettingsTable> settings;
  std::unique_ptr<store::DataTables> data;
  std::unique_ptr<Directory> directory;
  std::unique_ptr<Logon> logon;
  std::unique_ptr<Presence> presence;
  std::string session;
  std::string uid;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size == 0) return 0;
  {
    auto lock = h.ctx->sessions().Lock();
    TSession* s = h.ctx->sessions().cAddSession(h.session);
    s->Kind = kSessionClient;
    s->Authenticated = true;
    s->SecurityAck = true;
    s->UID = h.uid;
  }
  static constexpr std::array<std::int32_t, 10> kNumbers{4, 203, 207, 208, 213, 214, 215, 216, 217, 218};
  const std::int32_t number = kNumbers[data[0] % kNumbers.size()];
  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.bytes().append(reinterpret_cast<const char*>(data) + 1, size - 1);
  record.Seek(8);
  switch (number) {
    case 4: h.presence->cInStatus(record, h.session); break;
    case 203: h.logon->cInUserLogon(record, h.session); break;
    case 207: h.logon->cInUserSecurity(record, h.session); break;
    case 208: h.logon->cInUserIdentify(record, h.session); break;
    case 213: h.logon->cInUserConnectRequest(record, h.session); break;
    case 214: h.logon->cInUserQuery(record, h.session); break;
    case 215: h.presence->cInUserStatusMode(record, h.session); break;
    case 216: h.presence->cInUserRequestStatusTracking(record, h.session); break;
    case 217: h.presence->cInUserRequestStatusQuery(record, h.session); break;
    case 218: h.logon->cInUserChangePassword(record, h.session); break;
    default: break;
  }
  return 0;
}
