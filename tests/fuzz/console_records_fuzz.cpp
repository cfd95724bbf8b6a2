// Feeds arbitrary records to the console link's dispatcher for one console session: the first
// byte chooses whether the console has logged on and which message number the pairs follow;
// the record is enveloped so that it reaches the handshake and administration handlers, and
// the raw bytes are dispatched too, for the checks before them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/bytes.h"
#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "server/base/server_codec.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/console/console_admin.h"
#include "server/console/console_link.h"
#include "server/life/directory.h"
#include "server/life/life_cycle.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/transport/server_context.h"
#include "tests/fuzz/server_fuzz_setup.h"

namespace {

using namespace tavrel;
using namespace tavrel::server;

struct Harness : fuzz::ServerFuzzSetup {
  Harness()
      : ServerFuzzSetup("console", {&store::ServerTables::cCreateTDSetting, &store::ServerTables::cCreateTDUser,
                                    &store::ServerTables::cCreateTDAccount, &store::ServerTables::cCreateTDProfile}) {
    admin = std::make_unique<ConsoleAdmin>(*ctx, *directory, *settings, *tables, *data, [] {});
    console = std::make_unique<ConsoleLinkService>(*ctx, *directory, *settings, *admin, gate,
                                                   ConsoleOptions{.handshake_timeout = std::chrono::milliseconds(0),
                                                                  .disconnect_flush_limit = std::chrono::milliseconds(0)});
    ctx->handlers().console = console.get();
    session = cCreateUniqueID();
  }
  std::unique_ptr<ConsoleAdmin> admin;
  std::unique_ptr<ConsoleLinkService> console;
  std::string session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size == 0) return 0;
  {
    auto lock = h.ctx->sessions().Lock();
    TSession* s = h.ctx->sessions().cAddSession(h.session);
    s->Kind = kSessionConsole;
    s->Authenticated = (data[0] & 1) != 0;
  }
  static constexpr std::array<std::int32_t, 20> kNumbers{5,   203, 207, 208, 209,  210,  600,  601,  602,  700,
                                                         703, 704, 800, 802, 803, 1100, 1101, 1200, 1201, 4242};
  const std::int32_t number = kNumbers[(data[0] >> 1) % kNumbers.size()];
  const ByteView rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.bytes().append(rest);
  Bytes packet = record.TakeBytes();
  if (h.ctx->codec().cEncryptNetSum(packet, kCipherFixedStream, h.session)) h.console->cConsoleDispatch(packet, h.session);
  h.console->cConsoleDispatch(rest, h.session);

  // What a settings record may have switched on stays off: the log and the trace.
  h.settings->Update([](store::ServerSettings& s) { s.ConsoleLog = false, s.Trace = false; });
  ApplyRunningSettings(*h.settings->Snapshot(), h.ctx->settings());
  return 0;
}
