// Feeds arbitrary records to the two pipe dispatchers for one pipe session, as a peer server
// (or anyone who reaches the pipe port) may send them: the first byte chooses the side, whether
// the link has logged on, the cipher the peer announced and which message number the pairs
// follow; the record is enveloped so that it reaches the handshake and shared handlers, and the
// raw bytes are dispatched too, for the checks before them. The rest also goes through the
// reader of the console's pipe entries.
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
#include "server/life/directory.h"
#include "server/links/console_pipes.h"
#include "server/links/pipe_link.h"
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
      : ServerFuzzSetup("pipe", {&store::ServerTables::cCreateTDSetting, &store::ServerTables::cCreateTDUser,
                                 &store::ServerTables::cCreateTDAccount}) {
    ServerKeys keys;
    keys.des = DesKey{1, 2, 3, 4, 5, 6, 7, 8};
    keys.stream_key = "fuzz stream key";
    ctx->codec().SetKeys(keys);
    pipes = std::make_unique<PipeLinkService>(*ctx, *directory, *settings, gate, [] {});
    ctx->handlers().pipes = pipes.get();
    session = cCreateUniqueID();
  }
  ~Harness() { ctx->Stop(); }
  std::unique_ptr<PipeLinkService> pipes;
  std::string session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size == 0) return 0;
  const bool accepting = (data[0] & 1) != 0;
  {
    auto lock = h.ctx->sessions().Lock();
    TSession* s = h.ctx->sessions().cAddSession(h.session);
    SessionTable::cClearSession(*s);
    s->Kind = accepting ? kSessionIncomingPipe : kSessionOutgoingPipe;
    s->Authenticated = (data[0] & 2) != 0;
    s->CipherMethod = (data[0] & 4) != 0 ? kCipherDES : kCipherFixedStream;
    s->PID = "{00000000-0000-0000-0000-00000000F022}";
    s->DES = DesKey{8, 7, 6, 5, 4, 3, 2, 1};
  }
  static constexpr std::array<std::int32_t, 16> kNumbers{4,   5,   100, 500, 504, 505, 506, 508,
                                                         509, 510, 511, 512, 513, 514, 803, 4242};
  const std::int32_t number = kNumbers[(data[0] >> 3) % kNumbers.size()];
  const ByteView rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.bytes().append(rest);
  Bytes packet = record.bytes();
  if (h.ctx->codec().cEncryptNetSum(packet, kCipherFixedStream, h.session)) {
    if (accepting) h.pipes->cPipeDispatch(packet, h.session);
    else h.pipes->cOutPipeDispatch(packet, h.session);
  }
  if (accepting) h.pipes->cPipeDispatch(rest, h.session);
  else h.pipes->cOutPipeDispatch(rest, h.session);
  // As a read of the link ends: the Messages it staged are settled.
  h.pipes->cPipeReadEnd(h.session);

  WalkPipeEntries(record.bytes(), [](std::int32_t, ByteView) {});
  // Nothing the peer said may outlive its link in the session table.
  auto lock = h.ctx->sessions().Lock();
  for (std::size_t i = h.ctx->sessions().Count(); i-- > 0;) {
    const std::string id = h.ctx->sessions().At(i).SessionID;
    if (id != h.session) h.ctx->sessions().cDeleteSession(id);
  }
  return 0;
}
