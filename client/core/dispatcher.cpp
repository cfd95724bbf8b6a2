/*
 * Turns incoming TCP lines and datagrams into handler calls. Receive waits for a first line that
 * starts with a well-formed id. It then splits each line into id and chunk, and AddDispatch joins
 * the chunks in a bounded PacketJoiner that is swept for idle buffers. A completed packet goes to
 * cDispatch, which opens and deciphers it and hands the record to Route. Route drops records by
 * sender and closing state, then gates each message number on the feature policy and channel
 * membership before calling its handler. The policy tests combine the user's option values with
 * the client policy.
 */
#include "client/core/dispatcher.h"

#include "client/core/client_channels.h"
#include "client/core/guard.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

// Records that only the server sends on its session; a peer or a datagram never may.
bool IsServerSessionRecord(std::int32_t number) { return (number >= 200 && number <= 218) || number == 401; }

// The room id a text message carries when it answers a join to that room.
constexpr std::int32_t kChatRoomTag = 105;

// The user's option behind each confirmation kind.
const char* ConfirmOption(int kind) {
  // Each confirmation kind maps to the option name that bMustConfirmReceive reads with kChecked;
  // kinds not listed give null.
  switch (kind) {
    case kConfirmMessage: return "RMessagePrompt";
    case kConfirmChat: return "RChatPrompt";
    case kConfirmRemoteControl: return "CConfirmRemoteControl";
    case kConfirmAppShare: return "CConfirmAppShare";
    case kConfirmVoice: return "CConfirmVoice";
    case kConfirmRun: return "CConfirmRun";
    case kConfirmReboot: return "CConfirmReboot";
    case kConfirmTasks: return "CConfirmTasks";
    default: return nullptr;
  }
}

}  // namespace

// The table starts with the count and byte bounds from the header. last_sweep_ starts now, so the
// first idle sweep comes no sooner than one sweep interval after construction.
Dispatcher::Dispatcher(ClientState& state, LinkState& link, SettingsAccess& settings, ClientChannels& channels,
                       DispatchHandlers handlers, LogWriter& log)
    : state_(state),
      link_(link),
      settings_(settings),
      channels_(channels),
      handlers_(handlers),
      log_(log),
      table_(PacketJoiner::Limits{kMaxOpenDispatches, kMaxDispatchBytes}),
      last_sweep_(PacketJoiner::Clock::now()) {}

void Dispatcher::Receive(ByteView line, Transport from) {
  // Once closing is set nothing is taken in, not even a chunk for reassembly.
  if (link_.closing) return;
  // The id length is learned only from a well-formed id, so a stray first line cannot fix it
  // to anything else; until then nothing can be split.
  if (!id_learned_) {
    // While no id has been seen, a line shorter than an id, or whose prefix fails the strict test,
    // is dropped whole. After the first good one, every line is split without that test.
    if (line.size() < kUniqueIdLength || !IsStrictUniqueID(line.substr(0, kUniqueIdLength))) return;
    id_learned_ = true;
  }
  const ByteView id = line.substr(0, kUniqueIdLength);
  // A line that is only an id gives an empty chunk, which ends that packet and returns whatever
  // was joined under the id.
  const ByteView chunk = line.size() > kUniqueIdLength ? line.substr(kUniqueIdLength) : ByteView{};
  auto packet = AddDispatch(id, chunk);
  // Closing is tested again so that no completed packet is dispatched once it is set.
  if (packet && !link_.closing) cDispatch(*packet, from);
}

std::optional<Bytes> Dispatcher::AddDispatch(ByteView packet_id, ByteView chunk) {
  std::optional<Bytes> packet;
  Guarded(log_, "AddDispatch", [&] {
    const auto now = PacketJoiner::Clock::now();
    // Idle buffers are swept at most once per kDispatchSweepEvery, and only when a chunk arrives.
    // With 1 and 5 minutes, a buffer idle for 4:59 at one sweep is dropped at the next, so a
    // stalled packet can live about six minutes, or longer if no chunks come.
    if (now - last_sweep_ >= kDispatchSweepEvery) {
      table_.DropIdle(now, kDispatchMaxIdle);
      last_sweep_ = now;
    }
    // packet is set only inside the guarded body, so it stays empty unless Add runs to its end.
    packet = table_.Add(packet_id, chunk, now);
  });
  return packet;
}

// The packet that the end chunk completes is discarded, so nothing is dispatched for it.
void Dispatcher::DeleteDispatch(ByteView packet_id) {
  // An end chunk takes the buffer out of the table.
  Guarded(log_, "DeleteDispatch", [&] { table_.Add(packet_id, ByteView{}); });
}

void Dispatcher::FreeDispatches() {
  // Every buffer goes at once, including packets still incomplete.
  Guarded(log_, "TFMain.FormClose Dispatches", [&] { table_.Clear(); });
}

void Dispatcher::cDispatch(ByteView packet, Transport from) {
  Guarded(log_, "cDispatch", [&] {
    OpenedPacket opened = OpenPacket(packet, link_.cipher);
    // A packet too short to open, or with a bad net sum, sets the checksum indicator to 3. Any
    // other failure status drops the packet without touching the indicator.
    if (opened.status == OpenedPacket::Status::kTooShort || opened.status == OpenedPacket::Status::kBadNetSum) {
      link_.indicators.checksum = 3;
      return;
    }
    if (opened.status != OpenedPacket::Status::kOk) return;
    TaggedRecord record(std::move(opened.record));
    Route(record, from);
  });
}

bool Dispatcher::OnChannel(const TaggedRecord& record) const {
  // A separate reader over the same bytes reads the channel id without moving the read position of
  // the record the handlers get.
  TaggedRecord reader(record.bytes());
  reader.ExtractInteger();  // message number
  reader.ExtractInteger();  // the first tag, whatever its number
  const Bytes channel = reader.ExtractString();
  return channels_.IsChannelUser(channel);
}

void Dispatcher::Route(TaggedRecord& record, Transport from) {
  const std::int32_t number = record.MessageNumber();
  // Server-only records count only when they come over TCP in server mode. For example, a 205 by
  // datagram, or a 401 over TCP in peer mode, is dropped here.
  if (IsServerSessionRecord(number) && !(from == Transport::kTCP && state_.run.ServerMode)) return;
  SessionHandlers& session = handlers_.session;
  // A disconnect is handled before the closing test, so it still gets through while the client is
  // closing.
  if (number == 202) {
    session.cInDisconnect(record);
    return;
  }
  if (link_.closing) return;

  CollaborationServices& collab = handlers_.collaboration;
  const auto allowed = [&](int category) { return cFeatureAllowed(category); };
  // The helpers below call this only after the feature test passes, so a refused feature never
  // reads the channel id.
  const auto channel = [&] { return OnChannel(record); };
  const auto chat = [&](void (CollaborationServices::*handler)(const TaggedRecord&)) {
    if (allowed(kFeatureChat) && channel()) (collab.*handler)(record);
  };
  const auto app_share = [&](void (CollaborationServices::*handler)(const TaggedRecord&)) {
    if (allowed(kFeatureAppShare) && channel()) (collab.*handler)(record);
  };
  const auto admin = [&](void (CollaborationServices::*handler)(const TaggedRecord&)) {
    if (allowed(kFeatureRemoteAdmin) && channel()) (collab.*handler)(record);
  };
  // Records routed through on_channel are tested for membership only, with no feature category.
  const auto on_channel = [&](void (CollaborationServices::*handler)(const TaggedRecord&)) {
    if (channel()) (collab.*handler)(record);
  };

  switch (number) {
    case 1:  // Join
      // In peer mode a join must carry a valid global code in field 2, and the codes are wiped
      // from the record before the channels see it. In server mode the record passes unchanged.
      if (!state_.run.ServerMode) {
        if (!cValidGlobalCode(state_.policy, record.cGetString(2))) return;
        cWipeCodes(record);
      }
      channels_.cInJoin(record);
      break;
    case 3: channels_.cInLeaveAll(record); break;
    case 4: handlers_.status.cInStatus(record); break;
    case 6: handlers_.status.cInStatusCompressed(record); break;
    case 100:
      if (allowed(kFeatureMessage) && channel()) handlers_.reception.cInMessage(record);
      break;
    case 102: admin(&CollaborationServices::InRun); break;
    case 103: admin(&CollaborationServices::InReboot); break;
    case 104: admin(&CollaborationServices::InTaskQuery); break;
    case 105: on_channel(&CollaborationServices::InTaskQueryResponse); break;
    case 106: admin(&CollaborationServices::InTask); break;
    case 107:
      if (channel()) handlers_.reception.cInInform(record);
      break;
    case 108: on_channel(&CollaborationServices::cInRemote); break;
    case 109: on_channel(&CollaborationServices::cInRemoteConnect); break;
    case 110: on_channel(&CollaborationServices::cInRemoteApproved); break;
    case 112: on_channel(&CollaborationServices::cInRemotePasswordResponse); break;
    case 113: on_channel(&CollaborationServices::cInRemotePasswordRequest); break;
    case 114: on_channel(&CollaborationServices::cInRemoteSettings); break;
    case 200: session.cInConnect(record); break;
    // cInChatRefused is asked only when the record carries the room tag. A 201 without tag 105, or
    // one for which it returns false, goes to cInMsg.
    case 201:
      // A refused rejoin is told in its room's window.
      if (!record.Has(kChatRoomTag) || !collab.cInChatRefused(record)) session.cInMsg(record);
      break;
    case 203: session.cInLogon(record); break;
    case 205:
      // The security notice is closed before the approval is handled.
      session.CloseSecurityNotice();
      session.cInApproved(record);
      break;
    case 207: session.cInSecurity(record); break;
    case 214: session.cInUserQuery(record); break;
    // cInChangePassword takes no record, so the fields of a 218 are not read.
    case 218: session.cInChangePassword(); break;
    case 401:
      // Besides the server-only sender test above, a 401 must also pass the channel test.
      if (channel()) session.cInMessageItems(record);
      break;
    case 803: on_channel(&CollaborationServices::cInUserDelete); break;
    case 901: chat(&CollaborationServices::cInChatTitle); break;
    case 902: chat(&CollaborationServices::cInChatKeys); break;
    case 903: chat(&CollaborationServices::cInChatKey); break;
    case 904: chat(&CollaborationServices::cInChatUserSet); break;
    case 905: chat(&CollaborationServices::cInChatWindowShow); break;
    case 906: chat(&CollaborationServices::cInChatUsersAnnounce); break;
    case 907: chat(&CollaborationServices::cInChatUserListening); break;
    case 908: chat(&CollaborationServices::cInChatUserWindowShow); break;
    case 909: chat(&CollaborationServices::cInChatUserModerator); break;
    case 910: chat(&CollaborationServices::cInChatUserParticipants); break;
    case 911: chat(&CollaborationServices::cInChatUserExpel); break;
    case 912: chat(&CollaborationServices::cInChatLeave); break;
    case 914: chat(&CollaborationServices::cInChatRoomSet); break;
    case 916: chat(&CollaborationServices::cInChatUserLeave); break;
    case 918: chat(&CollaborationServices::cInChatHistorySet); break;
    case 919: chat(&CollaborationServices::cInChatCountSet); break;
    case 920: chat(&CollaborationServices::cInChatRoomDelete); break;
    case 921: chat(&CollaborationServices::cInChatPasswordSet); break;
    case 923:
      // The join approvals 923 and 926 test the chat feature but not the channel.
      if (allowed(kFeatureChat)) collab.cInChatJoinPasswordApproved(record);
      break;
    case 924: chat(&CollaborationServices::cInChatAnnounceState); break;
    case 926:
      if (allowed(kFeatureChat)) collab.cInChatJoinUserApproved(record);
      break;
    case 1400:  // UnloadExisting; from anywhere else a 1400 is a receipt
      // 1400 and 1401 act only on loopback arrivals; the same numbers from any other transport do
      // nothing.
      if (from == Transport::kLoopback) handlers_.main_window.CloseMainWindow();
      break;
    case 1401:  // MacroLink, obeyed only from this machine's control socket
      if (from == Transport::kLoopback) cInMacroLink(handlers_.windows, record);
      break;
    case 1804: app_share(&CollaborationServices::cInAppShareUserSet); break;
    case 1805: app_share(&CollaborationServices::cInAppShareWindowShow); break;
    case 1806: app_share(&CollaborationServices::cInAppShareUsersAnnounce); break;
    case 1810: app_share(&CollaborationServices::cInAppShareUserControls); break;
    case 1811: app_share(&CollaborationServices::cInAppShareUserExpel); break;
    case 1812: app_share(&CollaborationServices::cInAppShareLeave); break;
    case 1816: app_share(&CollaborationServices::cInAppShareUserLeave); break;
    case 1821: app_share(&CollaborationServices::cInAppShareMakeHost); break;
    case 1822: app_share(&CollaborationServices::cInAppShareConnectHost); break;
    case 1900:
      if (allowed(kFeatureVoice) && channel()) collab.cInVoiceConnectHost(record);
      break;
    // Unknown message numbers are ignored.
    default: break;
  }
}

bool Dispatcher::cFeatureAllowed(int category) const {
  // Only the six listed categories reach the Allow lookup. Any other gives false, which also
  // limits the index into Allow to those values.
  switch (category) {
    case kFeatureMessage: case kFeatureChat: case kFeatureRemoteAdmin: case kFeatureRemoteControl:
    case kFeatureAppShare: case kFeatureVoice:
      break;
    default:
      return false;
  }
  // The user's option is one input; the policy decides how it combines with its own rule.
  const bool user_allows = settings_.options().Allow[static_cast<std::size_t>(category)];
  return state_.policy.cFeatureAllowed(category, user_allows);
}

bool Dispatcher::cFeatureSendAllowed(int category) const { return state_.policy.cFeatureSendAllowed(category); }

bool Dispatcher::bMustConfirmReceive(int kind) {
  bool must = false;
  Guarded(log_, "bMustConfirmReceive", [&] {
    const char* option = ConfirmOption(kind);
    // An unknown kind has no option, so user_confirms is false and the policy answers on its own.
    // must stays false if the guarded body does not finish.
    const bool user_confirms = option != nullptr && settings_.GetOptB(option, kChecked);
    must = state_.policy.bMustConfirmReceive(kind, user_confirms);
  });
  return must;
}

}  // namespace tavrel::client
