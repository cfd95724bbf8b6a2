// Feeds arbitrary pairs to the channel and message-store handlers, as a logged-on client, an
// incoming pipe or no session: the first byte picks the record and the sender, the rest follows
// the message number as the record's pairs. The routing runs through the shared dispatcher.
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
#include "server/life/directory.h"
#include "server/transport/intake_dispatch.h"
#include "server/road/message_store.h"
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
    folder = std::filesystem::temp_directory_path() / ("tavrel-message-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ctx = std::make_unique<ServerContext>(ServerOptions{folder.string(), {}});
    ctx->settings().ConsoleLog = false;
    tables = std::make_unique<store::ServerTables>(folder, [](std::string_view) {});
    tables->cCreateTDMessage();
    tables->cCreateTDUser();
    settings = std::make_unique<store::SettingsTable>(*tables);
    settings->Update([](store::ServerSettings& s) {
      s.MessagePurge = true;
      s.SMTPEnable = true;
    });
    data = std::make_unique<store::DataTables>(*tables);
    directory = std::make_unique<Directory>(*ctx, *tables, *data, [] { return 106; });
    channels = std::make_unique<Channels>(*ctx, *directory, *settings, *tables);
    messages = std::make_unique<MessageStore>(*ctx, *directory, *channels, *settings, *tables);
    ctx->handlers().channels = channels.get();
    ctx->handlers().messages = messages.get();
    client = cCreateUniqueID();
    pipe = cCreateUniqueID();
    uid = cCreateUniqueID();
    auto lock = directory->LockUsers();
    TUser& user = directory->cAddUser(uid);
    user.Type = kUserTypeLocal;
    user.STI = 1;
    user.SessionID = client;
  }
  std::filesystem::path folder;
  std::unique_ptr<ServerContext> ctx;
  std::unique_ptr<store::ServerTables> tables;
  std::unique_ptr<store::SettingsTable> settings;
  std::unique_ptr<store::DataTables> data;
  std::unique_ptr<Directory> directory;
  std::unique_ptr<Channels> channels;
  std::unique_ptr<MessageStore> messages;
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
  static constexpr std::array<std::int32_t, 10> kNumbers{1, 2, 3, 5, 100, 400, 402, 405, 803, 905};
  const std::int32_t number = kNumbers[data[0] % kNumbers.size()];
  const std::string sender = (data[0] / kNumbers.size()) % 3 == 0   ? h.client
                             : (data[0] / kNumbers.size()) % 3 == 1 ? h.pipe
                                                                      : std::string{};
  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.bytes().append(reinterpret_cast<const char*>(data) + 1, size - 1);
  record.Seek(8);
  switch (number) {
    case 400: h.messages->cInMessageCheck(record, sender); break;
    case 402: h.messages->cInMessageGet(record, sender); break;
    case 405: h.messages->cInMessageDelivered(record, sender); break;
    default: h.ctx->intake().cCommonDispatch(record, number, sender); break;
  }
  Channels::cGetSMTPFromStream(record);
  h.channels->cProcessChannelDelete();
  return 0;
}
