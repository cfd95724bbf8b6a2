// Feeds arbitrary pairs to the logon and presence handlers of one logged-on client session: the
// first byte picks the handler, the rest follows the message number as the record's pairs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/life/directory.h"
#include "server/road/logon.h"
#include "server/road/presence.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/transport/server_context.h"
#include "tests/fuzz/server_fuzz_setup.h"

namespace {

using namespace tavrel;
using namespace tavrel::server;

// Only the settings and user tables are created.
struct Harness : fuzz::ServerFuzzSetup {
  Harness() : ServerFuzzSetup("logon", {&store::ServerTables::cCreateTDSetting, &store::ServerTables::cCreateTDUser}) {
    // A fresh server ID and accounts on; with registrations off, no input writes to the user
    // table.
    settings->Update([](store::ServerSettings& s) {
      s.ID = cCreateUniqueID();
      s.UserAccounts = true;
      s.UserRegistrations = false;  // no table write per input
    });
    logon = std::make_unique<Logon>(*ctx, *directory, *settings, *tables, gate, [](const std::string&) {},
                                    fuzz::NoWaitLogon());
    presence = std::make_unique<Presence>(*ctx, *directory, *settings);
    ctx->handlers().logon = logon.get();
    ctx->handlers().presence = presence.get();
    // The session id and user id are made once; every input reuses them.
    session = cCreateUniqueID();
    uid = cCreateUniqueID();
  }
  std::unique_ptr<Logon> logon;
  std::unique_ptr<Presence> presence;
  std::string session;
  std::string uid;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The harness is built on the first input and shared by all later ones.
  static Harness h;
  if (size == 0) return 0;
  {
    // Under the session lock, the fields are set on every input, so each record meets a logged-on
    // client with security acknowledged and the same UID, whatever the previous input changed.
    auto lock = h.ctx->sessions().Lock();
    TSession* s = h.ctx->sessions().cAddSession(h.session);
    s->Kind = kSessionClient;
    s->Authenticated = true;
    s->SecurityAck = true;
    s->UID = h.uid;
  }
  static constexpr std::array<std::int32_t, 10> kNumbers{4, 203, 207, 208, 213, 214, 215, 216, 217, 218};
  // data[0] % 10 picks the handler: 23 gives index 3, message 208, cInUserIdentify.
  const std::int32_t number = kNumbers[data[0] % kNumbers.size()];
  TaggedRecord record = fuzz::RecordOf(number, data, size);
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
    // Every number in kNumbers has its own case, so this is never reached.
    default: break;
  }
  return 0;
}
