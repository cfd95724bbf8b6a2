// Drives the server's intake for one client session: the read loop's line cutting and joining,
// then the check, decipher and routing of every completed packet. The first byte chooses
// whether the session has logged on, so both sides of the gate are reached, and whether the
// rest is a raw stream or a record body that the harness seals itself (a random stream almost
// never carries a right NetSum, so without that the routes behind the check stay unreached).
// A sealed body takes its message number from a table of every routed number. The logon,
// presence, channel, message-store and chat handlers are the real ones, over tables in a
// temporary folder, and the session's user is known to the directory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/record_codec.h"
#include "server/base/server_codec.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/chat/chat_rooms.h"
#include "server/life/directory.h"
#include "server/road/channels.h"
#include "server/road/logon.h"
#include "server/road/message_store.h"
#include "server/road/presence.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/server_context.h"
#include "tests/fuzz/server_fuzz_setup.h"

namespace {

using namespace tavrel;
using namespace tavrel::server;

struct Harness : fuzz::ServerFuzzSetup {
  Harness()
      : ServerFuzzSetup("intake", {&store::ServerTables::cCreateTDSetting, &store::ServerTables::cCreateTDUser,
                                   &store::ServerTables::cCreateTDMessage, &store::ServerTables::cCreateTDChat}) {
    ServerKeys keys;
    keys.des = DesKey{1, 2, 3, 4, 5, 6, 7, 8};
    keys.des3 = Des3Key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    keys.aes = AesKey{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    keys.stream_key = "fuzz stream key";
    ctx->codec().SetKeys(keys);
    settings->Update([](store::ServerSettings& s) {
      s.ID = cCreateUniqueID();
      s.UserRegistrations = false;  // no table write per input
    });
    logon = std::make_unique<Logon>(*ctx, *directory, *settings, *tables, gate, [](const std::string&) {},
                                    fuzz::NoWaitLogon());
    presence = std::make_unique<Presence>(*ctx, *directory, *settings);
    channels = std::make_unique<Channels>(*ctx, *directory, *settings, *tables);
    messages = std::make_unique<MessageStore>(*ctx, *directory, *channels, *settings, *tables);
    chats = std::make_unique<ChatRooms>(*ctx, *directory, *channels, *settings, *tables);
    ctx->handlers().logon = logon.get();
    ctx->handlers().presence = presence.get();
    ctx->handlers().channels = channels.get();
    ctx->handlers().messages = messages.get();
    ctx->handlers().chats = chats.get();
    session = cCreateUniqueID();
    uid = AddOnlineUser(session);
  }
  std::unique_ptr<Logon> logon;
  std::unique_ptr<Presence> presence;
  std::unique_ptr<Channels> channels;
  std::unique_ptr<MessageStore> messages;
  std::unique_ptr<ChatRooms> chats;
  std::string session;
  std::string uid;
};

// Every number either routing table names, and a few that fall through to the channel echo.
constexpr std::int32_t kRouted[] = {
    msg::kJoin, msg::kLeave, msg::kLeaveAll, msg::kStatus, msg::kSessionAck, msg::kMessage, msg::kRequestStatus,
    msg::kUserLogon, msg::kSecurity, msg::kIdentify, msg::kConnectRequest, msg::kUserQuery, msg::kStatusMode,
    msg::kRequestStatusTracking, msg::kRequestStatusQuery, msg::kPasswordChange, msg::kUserRegister,
    msg::kMessageCheck, msg::kMessageGet, msg::kMessageDelivered, msg::kUserDelete, msg::kChatTitle, msg::kChatKeys,
    msg::kChatUserSet, msg::kChatKey, msg::kChatWindowShow, msg::kChatUsersAnnounce, msg::kChatUserListening,
    msg::kChatUserWindowShow, msg::kChatUserModerator, msg::kChatUserParticipants, msg::kChatUserExpel,
    msg::kChatAnnounceState, msg::kChatLeave, msg::kChatRoomGet, msg::kChatRoomSet, msg::kChatUserLeave,
    msg::kChatHistoryGet, msg::kChatCountSet, msg::kChatRoomDelete, msg::kChatPasswordSet,
    msg::kChatJoinPasswordRequest, msg::kChatJoinUserRequest, msg::kRunDelivered, msg::kRebootDelivered,
    msg::kTaskDelivered, msg::kRemoteDelivered, 6, 107, 1000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size < 2) return 0;
  {
    auto lock = h.ctx->sessions().Lock();
    TSession* s = h.ctx->sessions().cAddSession(h.session);
    s->Kind = kSessionClient;
    s->Authenticated = (data[0] & 1) != 0;
    s->UID = s->Authenticated ? h.uid : std::string{};
    s->CipherMethod = kCipherFixedStream;
  }
  if ((data[0] & 2) != 0) {
    // The rest is the body of a record of a routed number, sealed without enciphering.
    TaggedRecord record = TaggedRecord::WithMessage(kRouted[data[1] % std::size(kRouted)]);
    record.bytes().append(reinterpret_cast<const char*>(data) + 2, size - 2);
    Bytes packet = record.TakeBytes();
    CipherContext none;
    if (cEncryptNetSum(packet, kCipherNone, none)) h.ctx->intake().cUserDispatch(packet, h.session);
    return 0;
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
