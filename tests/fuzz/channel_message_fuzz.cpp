// Feeds arbitrary pairs to the channel and message-store handlers, as a logged-on client, an
// incoming pipe or no session: the first byte picks the record and the sender, the rest follows
// the message number as the record's pairs. The routing runs through the shared dispatcher.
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
#include "server/road/channels.h"
#include "server/road/message_store.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/server_context.h"
#include "tests/fuzz/server_fuzz_setup.h"

namespace {

using namespace tavrel;
using namespace tavrel::server;

// Built once for the whole fuzz run, with the message and user tables. Purge and SMTP are switched
// on so that those paths are reachable.
struct Harness : fuzz::ServerFuzzSetup {
  Harness() : ServerFuzzSetup("message", {&store::ServerTables::cCreateTDMessage, &store::ServerTables::cCreateTDUser}) {
    settings->Update([](store::ServerSettings& s) {
      s.MessagePurge = true;
      s.SMTPEnable = true;
    });
    channels = std::make_unique<Channels>(*ctx, *directory, *settings, *tables);
    // Channels must exist first because MessageStore is constructed with it. Both are then
    // registered so the shared dispatcher can reach them.
    messages = std::make_unique<MessageStore>(*ctx, *directory, *channels, *settings, *tables);
    ctx->handlers().channels = channels.get();
    ctx->handlers().messages = messages.get();
    senders = AddSenders();
  }
  std::unique_ptr<Channels> channels;
  std::unique_ptr<MessageStore> messages;
  Senders senders;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size == 0) return 0;
  h.OpenSenders(h.senders);
  static constexpr std::array<std::int32_t, 10> kNumbers{1, 2, 3, 5, 100, 400, 402, 405, 803, 905};
  const std::int32_t number = kNumbers[data[0] % kNumbers.size()];
  // The quotient after the number choice picks the sender. For data[0] = 23: 23 % 10 = 3 picks
  // number 5, and 23 / 10 = 2, so 2 % 3 = 2 gives no session.
  const std::string sender = (data[0] / kNumbers.size()) % 3 == 0   ? h.senders.client
                             : (data[0] / kNumbers.size()) % 3 == 1 ? h.senders.pipe
                                                                      : std::string{};
  TaggedRecord record = fuzz::RecordOf(number, data, size);
  // Numbers 400, 402 and 405 go straight to the message store. All others take the same route as
  // live traffic through cCommonDispatch.
  switch (number) {
    case 400: h.messages->cInMessageCheck(record, sender); break;
    case 402: h.messages->cInMessageGet(record, sender); break;
    case 405: h.messages->cInMessageDelivered(record, sender); break;
    default: h.ctx->intake().cCommonDispatch(record, number, sender); break;
  }
  // These run for every input whatever its number, so the SMTP reader and the channel deletion
  // also see each fuzzed record and the state it left.
  Channels::cGetSMTPFromStream(record);
  h.channels->cProcessChannelDelete();
  return 0;
}
