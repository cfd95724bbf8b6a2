// Feeds arbitrary pairs to the chat-room handlers through the shared dispatcher, as a logged-on
// client, an incoming pipe or no session: the first byte picks the record and the sender, the
// rest follows the message number as the record's pairs. A room named "R" (public, with a
// password, owned by the client's user) is always there, so the paths of a known room are
// reached; now and then the client's session ends and the histories are saved.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/road/channels.h"
#include "server/chat/chat_rooms.h"
#include "server/life/directory.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/server_context.h"
#include "server/base/session_table.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/base/system_utils.h"

namespace {

using namespace tavrel;
using namespace tavrel::server;

constexpr std::size_t kMostRooms = 64;

struct Harness {
  Harness() {
    folder = std::filesystem::temp_directory_path() / ("tavrel-chat-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ctx = std::make_unique<ServerContext>(ServerOptions{folder.string(), {}});
    ctx->settings().ConsoleLog = false;
    tables = std::make_unique<store::ServerTables>(folder, [](std::string_view) {});
    tables->cCreateTDChat();
    tables->cCreateTDUser();
    settings = std::make_unique<store::SettingsTable>(*tables);
    settings->Update([](store::ServerSettings& s) { s.ChatMemoryBuffer = 3; });
    data = std::make_unique<store::DataTables>(*tables);
    directory = std::make_unique<Directory>(*ctx, *tables, *data, [] { return 106; });
    channels = std::make_unique<Channels>(*ctx, *directory, *settings, *tables);
    chats = std::make_unique<ChatRooms>(*ctx, *directory, *channels, *settings, *tables);
    ctx->handlers().channels = channels.get();
    ctx->handlers().chats = chats.get();
    client = cCreateUniqueID();
    pipe = cCreateUniqueID();
    uid = cCreateUniqueID();
    auto lock = directory->LockUsers();
    TUser& user = directory->cAddUser(uid);
    user.Type = kUserTypeLocal;
    user.STI = 1;
    user.SessionID = client;
  }
  void SeedRoom() {
    store::ChatRow room;
    room.CID = "R";
    room.Owner = uid;
    room.Title = "Room";
    room.Public = true;
    room.Password = "p";
    chats->cRefreshTDChatRow(room);
  }
  std::filesystem::path folder;
  std::unique_ptr<ServerContext> ctx;
  std::unique_ptr<store::ServerTables> tables;
  std::unique_ptr<store::SettingsTable> settings;
  std::unique_ptr<store::DataTables> data;
  std::unique_ptr<Directory> directory;
  std::unique_ptr<Channels> channels;
  std::unique_ptr<ChatRooms> chats;
  std::string client;
  std::string pipe;
  std::string uid;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size == 0) return 0;
  {
    auto lock = h.ctx->sessions().Lock();
    TSession* c = h.ctx->sessions().cAddSession(h.client);
    h.ctx->sessions().SetKind(*c, kSessionClient);
    c->Authenticated = true;
    c->UID = h.uid;
    TSession* p = h.ctx->sessions().cAddSession(h.pipe);
    h.ctx->sessions().SetKind(*p, kSessionIncomingPipe);
    p->Authenticated = true;
  }
  if (h.chats->cGetChatsAll().size() > kMostRooms) h.chats->DeInitializeChat();
  h.SeedRoom();

  static constexpr std::array<std::int32_t, 23> kNumbers{1,   901, 902, 903, 904, 905, 906, 907, 908, 909, 910, 911,
                                                          912, 913, 914, 916, 917, 919, 920, 921, 922, 924, 925};
  const std::int32_t number = kNumbers[data[0] % kNumbers.size()];
  const unsigned pick = data[0] / kNumbers.size();
  const std::string sender = pick % 3 == 0 ? h.client : pick % 3 == 1 ? h.pipe : std::string{};
  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.bytes().append(reinterpret_cast<const char*>(data) + 1, size - 1);
  record.Seek(8);
  switch (number) {
    case 913: h.chats->cInChatRoomGet(record, sender); break;
    case 917: h.chats->cInChatHistoryGet(record, sender); break;
    default: h.ctx->intake().cCommonDispatch(record, number, sender); break;
  }
  if (pick >= 9) {
    h.chats->cLeaveUserChats(h.uid, h.client);
    h.chats->cSaveTDChatHistoryAll();
  }
  return 0;
}
