// Feeds arbitrary records to the audit link's dispatcher for one audit session, as whoever
// listens at the audit address may send them: the first byte chooses the message number the
// pairs follow, the cipher the audit server announced, whether this server's own cipher is
// keyed, and whether the record is also reported (and queued) as if the server had handled it.
// The record is enveloped so that it reaches the handlers, and the raw bytes go in too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "protocol/bytes.h"
#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "server/base/server_codec.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/links/audit_link.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/transport/server_context.h"
#include "tests/fuzz/server_fuzz_setup.h"

namespace {

using namespace tavrel;
using namespace tavrel::server;

struct Harness : fuzz::ServerFuzzSetup {
  Harness()
      : ServerFuzzSetup("audit", {&store::ServerTables::cCreateTDSetting, &store::ServerTables::cCreateTDAuditQueue},
                        false) {
    settings->Update([](store::ServerSettings& s) {
      s.AuditEnable = true;
      s.AuditQueueEnable = true;
      s.AuditDays = 0;
    });
    ServerKeys keys;
    keys.des = DesKey{1, 2, 3, 4, 5, 6, 7, 8};
    keys.stream_key = "fuzz stream key";
    ctx->codec().SetKeys(keys);
    audit = std::make_unique<AuditLinkService>(*ctx, *settings, *tables, [] {});
    ctx->handlers().audit = audit.get();
    session = cCreateUniqueID();
  }
  ~Harness() {
    ctx->Stop();
    audit.reset();
    tables->CloseSharedTables();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::unique_ptr<AuditLinkService> audit;
  std::string session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  {
    auto lock = h.ctx->sessions().Lock();
    TSession* s = h.ctx->sessions().cAddSession(h.session);
    SessionTable::cClearSession(*s);
    s->Kind = kSessionAudit;
    s->CipherMethod = (choice & 1) != 0 ? kCipherDES : kCipherFixedStream;
    s->DES = DesKey{8, 7, 6, 5, 4, 3, 2, 1};
  }
  h.settings->Update([&](store::ServerSettings& s) { s.RunningEncrypt = (choice & 2) != 0 ? kCipherAES : 106; });
  static constexpr std::array<std::int32_t, 10> kNumbers{1000, 1001, 1003, 1004, 1005, 1006, 1007, 1010, 5, 4242};
  const std::int32_t number = kNumbers[(choice >> 2) % kNumbers.size()];
  const ByteView rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.bytes().append(rest);
  Bytes packet = record.bytes();
  if (h.ctx->codec().cEncryptNetSum(packet, kCipherFixedStream, h.session)) h.audit->cOutAuditDispatch(packet, h.session);
  h.audit->cOutAuditDispatch(rest, h.session);
  if ((choice & 0x80) != 0) {
    TaggedRecord reported{Bytes(rest)};
    h.audit->cOutStreamEchoAudit(reported, reported.MessageNumber());
  }
  return 0;
}
