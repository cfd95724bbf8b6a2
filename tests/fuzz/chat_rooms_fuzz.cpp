// Feeds arbitrary pairs to the chat-room handlers through the shared dispatcher, as a logged-on
// client, an incoming pipe or no session: the first byte picks the record and the sender, the
// rest follows the message number as the record's pairs. A room named "R" (public, with a
// password, owned by the client's user) is always there, so the paths of a known room are
// reached; now and then the client's session ends and the histories are saved.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/chat/chat_rooms.h"
#include "server/life/directory.h"
#include "server/road/channels.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/server_context.h"
#include "tests/fuzz/server_fuzz_setup.h"

namespace {

using namespace tavrel;
using namespace tavrel::server;

constexpr std::size_t kMostRooms = 64;

struct Harness : fuzz::ServerFuzzSetup {
  Harness() : ServerFuzzSetup("chat", {&store::ServerTables::cCreateTDChat, &store::ServerTables::cCreateTDUser}) {
    settings->Update([](store::ServerSettings& s) { s.ChatMemoryBuffer = 3; });
    channels = std::make_unique<Channels>(*ctx, *directory, *settings, *tables);
    chats = std::make_unique<ChatRooms>(*ctx, *directory, *channels, *settings, *tables);
    ctx->handlers().channels = channels.get();
    ctx->handlers().chats = chats.get();
    senders = AddSenders();
  }
  void SeedRoom() {
    store::ChatRow room;
    room.CID = "R";
    room.Owner = senders.uid;
    room.Title = "Room";
    room.Public = true;
    room.Password = "p";
    chats->cRefreshTDChatRow(room);
  }
  std::unique_ptr<Channels> channels;
  std::unique_ptr<ChatRooms> chats;
  Senders senders;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size == 0) return 0;
  h.OpenSenders(h.senders);
  if (h.chats->cGetChatsAll().size() > kMostRooms) h.chats->DeInitializeChat();
  h.SeedRoom();

  static constexpr std::array<std::int32_t, 23> kNumbers{1,   901, 902, 903, 904, 905, 906, 907, 908, 909, 910, 911,
                                                          912, 913, 914, 916, 917, 919, 920, 921, 922, 924, 925};
  const std::int32_t number = kNumbers[data[0] % kNumbers.size()];
  const unsigned pick = data[0] / kNumbers.size();
  const std::string sender = pick % 3 == 0 ? h.senders.client : pick % 3 == 1 ? h.senders.pipe : std::string{};
  TaggedRecord record = fuzz::RecordOf(number, data, size);
  switch (number) {
    case 913: h.chats->cInChatRoomGet(record, sender); break;
    case 917: h.chats->cInChatHistoryGet(record, sender); break;
    default: h.ctx->intake().cCommonDispatch(record, number, sender); break;
  }
  if (pick >= 9) {
    h.chats->cLeaveUserChats(h.senders.uid, h.senders.client);
    h.chats->cSaveTDChatHistoryAll();
  }
  return 0;
}
