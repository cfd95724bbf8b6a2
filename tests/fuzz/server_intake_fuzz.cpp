// Drives the server's intake for one client session: the read loop's line cutting and joining,
// then the check, decipher and routing of every completed packet. The first byte chooses
// whether the session has logged on, so both sides of the gate are reached.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "server/intake_dispatch.h"
#include "server/server_codec.h"
#include "server/server_context.h"
#include "server/session_table.h"
#include "server/system_utils.h"

namespace {

using namespace tavrel;
using namespace tavrel::server;

struct Harness {
  Harness() {
    folder = std::filesystem::temp_directory_path() / ("tavrel-intake-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ctx = std::make_unique<ServerContext>(ServerOptions{folder.string(), {}});
    ctx->settings().ConsoleLog = false;
    ServerKeys keys;
    keys.des = DesKey{1, 2, 3, 4, 5, 6, 7, 8};
    keys.des3 = Des3Key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    keys.aes = AesKey{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    keys.stream_key = "fuzz stream key";
    ctx->codec().SetKeys(keys);
    session = cCreateUniqueID();
  }
  std::filesystem::path folder;
  std::unique_ptr<ServerContext> ctx;
  std::string session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size == 0) return 0;
  {
    auto lock = h.ctx->sessions().Lock();
    TSession* s = h.ctx->sessions().cAddSession(h.session);
    s->Kind = kSessionClient;
    s->Authenticated = (data[0] & 1) != 0;
    s->CipherMethod = kCipherFixedStream;
  }
  const ByteView stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  LineReader reader;
  PacketJoiner joiner(PacketJoiner::Limits{64, 1 << 20});
  reader.Feed(stream, [&](ByteView line) {
    const auto split = SplitPacketLine(line);
    if (!split) return;
    if (auto packet = joiner.Add(split->id, split->chunk)) h.ctx->intake().cUserDispatch(*packet, h.session);
  });
  // A whole stream may also be one packet, to reach the decipher and routing more often.
  h.ctx->intake().cUserDispatch(stream, h.session);
  return 0;
}
