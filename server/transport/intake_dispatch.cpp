#include "server/transport/intake_dispatch.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <deque>
#include <exception>
#include <unordered_set>
#include <vector>

#include "protocol/line_framing.h"
#include "protocol/log_writer.h"
#include "protocol/unique_id.h"
#include "server/base/connection.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/transport/link_poller.h"
#include "server/transport/pre_logon_links.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"
#include "server/transport/worker_threads.h"

namespace tavrel::server {
namespace {

// Where the pairs of a record begin: after its message number item.
constexpr std::size_t kRecordBody = 8;
constexpr std::int32_t kStatusOffline = 2;
// Packets a link may have open before its logon: the handshake sends one record at a time.
constexpr std::size_t kPreLogonOpenPackets = 4;
// What one polled link may hold staged while its commits are under way (one record at least,
// whatever its size): enough for a sender's window to fill each sync.
constexpr std::size_t kMostStagedRecords = 1024;
constexpr std::size_t kMostStagedBytes = 512u << 10;
// What a staged record costs the server, as the budget of all links counts it: measured beside a
// slow disk, a Message waiting for its commit costs some three times its bytes (the copy kept for
// its relay, the stored row's copy and its other fields) and 1.5 KiB of steps and closures.
constexpr std::size_t kStagedCopies = 3;
constexpr std::size_t kStagedRecordCost = 1536;
// Room one read of a link waiting for its turn takes in that budget: what a read's records cost.
constexpr std::size_t kTurnPerReadByte = 8;
// The item of a Message or receipt that names the message.
constexpr std::int32_t kTagMessageId = 101;

TaggedRecord& AtBody(TaggedRecord& record) {
  record.Seek(kRecordBody);
  return record;
}

// The connect handler of a link's port, as its failures name it.
const char* ConnectRoutine(int kind) {
  return kind == kSessionClient ? "cUserNewConnect" : kind == kSessionConsole ? "cConsoleNewConnect" : "cPipeNewConnect";
}

void RunCaught(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception&) {
    // The handlers log their own failures; the link goes on all the same.
  }
}

}  // namespace

Intake::Intake(ServerContext& ctx)
    : ctx_(ctx), staging_budget_(ctx.link_limits().staged_total_bytes, [this](std::size_t bytes) {
        ctx_.log().cWriteLog("Records the logged-on links have staged fill the server's budget (" + std::to_string(bytes) +
                             " bytes): they read on in turn as the commits under way end.");
      }) {}

std::size_t Intake::LoggedOnLinkBytes() const {
  const LinkLimits& limits = ctx_.link_limits();
  const std::int64_t limit = ctx_.settings().MessageBodyLimit.load();
  const std::size_t body = limit > 0 ? static_cast<std::size_t>(limit) : limits.unlimited_body_bytes;
  return body + body / 4 + limits.record_reserve_bytes;
}

std::uint64_t Intake::QueueWrites() const { return ctx_.handlers().pipes->QueueWrites(); }

std::size_t Intake::PipeLinkBytes() const {
  // The other server's users write to its body limit, which this server is never told: a pipe
  // takes the larger of this server's records and those of a server without a limit, whichever
  // side dialled.
  const LinkLimits& limits = ctx_.link_limits();
  const std::size_t unlimited = limits.unlimited_body_bytes;
  return std::max(LoggedOnLinkBytes(), unlimited + unlimited / 4 + limits.record_reserve_bytes);
}

std::string Intake::MakeSession(const std::shared_ptr<Connection>& socket, int kind) {
  try {
    const std::string id = cCreateUniqueID();
    if (id.empty()) return {};
    auto lock = ctx_.sessions().Lock();
    TSession* session = ctx_.sessions().cAddSession(id);
    if (session == nullptr) return {};
    ctx_.sessions().SetKind(*session, kind);
    session->ServerThread = socket;
    session->Active = true;
    session->Connected = true;
    return id;
  } catch (...) {
    return {};
  }
}

void Intake::CloseLink(const std::string& session_id) {
  ctx_.transport().ReleaseLink(ctx_.sessions().cGetSessionLink(session_id));
  auto lock = ctx_.sessions().Lock();
  ctx_.sessions().cDeleteSession(session_id);
}

void Intake::ReleaseLink(const std::shared_ptr<Connection>& socket) {
  ctx_.transport().ReleaseLink(socket);
  ctx_.pre_logon_links().Settled(socket->id());
}

void Intake::cUserNewConnect(const std::shared_ptr<Connection>& socket) {
  try {
    const std::string id = MakeSession(socket, kSessionClient);
    if (!id.empty()) {
      ctx_.handlers().logon->cOutUserConnect(id);
      // Once logged on, the link is served by the poll threads and this thread ends.
      if (ServeClient(std::make_unique<LinkReader>(*this, socket, id, kSessionClient))) return;
    }
    if (!ctx_.ShuttingDown() && !id.empty()) EndClientLink(id);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cUserNewConnect"));
  }
  ReleaseLink(socket);
}

void Intake::EndClientLink(const std::string& session_id) {
  bool exists = false;
  bool api_client = false;
  std::string uid;
  {
    auto lock = ctx_.sessions().Lock();
    if (const TSession* session = ctx_.sessions().cSearchSession(session_id)) {
      exists = true;
      api_client = session->ApiClient;
      uid = session->UID;
    }
  }
  if (!exists) return;
  ServerHandlers& h = ctx_.handlers();
  if (!api_client) {
    const auto user = h.directory->cSearchUser(uid);
    if (user && CompareIdText(user->session_id, session_id) == 0) {
      // Checked again as the status is set: a newer session of the user may have spoken since.
      if (h.presence->cSetOfflineOfSession(uid, session_id, kOfflineLostSignal)) {
        ctx_.log().cWriteLog(user->identity + " abrupt disconnect.");
        h.presence->cSetServerID(uid, "");
        h.presence->cOutStatus(uid, session_id);
      }
      h.chats->cLeaveUserChats(uid, session_id);
      ctx_.log().cWriteLog(user->identity + " user offline.");
    }
  }
  CloseLink(session_id);
}

void Intake::cPipeNewConnect(const std::shared_ptr<Connection>& socket) { ServeOnThread(socket, kSessionIncomingPipe); }

void Intake::cConsoleNewConnect(const std::shared_ptr<Connection>& socket) { ServeOnThread(socket, kSessionConsole); }

void Intake::ServeOnThread(const std::shared_ptr<Connection>& socket, int kind) {
  std::string id;
  try {
    id = MakeSession(socket, kind);
    if (!id.empty()) {
      GreetLink(kind, id);
      cThreadProcess(socket, id, kind);
    }
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), ConnectRoutine(kind)));
  }
  FinishLink(kind, id, socket);
}

void Intake::GreetLink(int kind, const std::string& session_id) {
  ServerHandlers& h = ctx_.handlers();
  switch (kind) {
    case kSessionClient: h.logon->cOutUserConnect(session_id); break;
    case kSessionConsole: h.console->cOutConsoleConnect(session_id); break;
    case kSessionIncomingPipe:
      ctx_.log().cWriteLog("An incoming pipe is attempting to connect from " + ctx_.transport().cGetSessionIP(session_id));
      h.pipes->cOutPipeConnect(session_id);
      break;
    default: break;
  }
}

void Intake::FinishLink(int kind, const std::string& session_id, const std::shared_ptr<Connection>& socket) {
  try {
    if (!ctx_.ShuttingDown()) {
      switch (kind) {
        case kSessionClient:
          if (!session_id.empty()) EndClientLink(session_id);
          break;
        case kSessionConsole:
          ctx_.log().cWriteLog(socket->peer_address() + " console has disconnected.");
          CloseLink(session_id);
          break;
        case kSessionIncomingPipe: EndPipeLink(session_id); break;
        default: break;
      }
    }
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), ConnectRoutine(kind)));
  }
  ReleaseLink(socket);
}

void Intake::EndPipeLink(const std::string& session_id) {
  bool existed = false;
  std::string name;
  std::string pid;
  if (!session_id.empty()) {
    auto lock = ctx_.sessions().Lock();
    if (TSession* session = ctx_.sessions().cSearchSession(session_id)) {
      existed = true;
      name = session->Name;
      pid = session->PID;
      session->PipeState = 2;
    }
  }
  ServerHandlers& h = ctx_.handlers();
  if (existed) {
    if (name.empty()) name = "Unknown";
    ctx_.log().cWriteLog(name + " Pipe: Incoming pipe has disconnected.");
    h.console->cOutConsolePipesAll();
    ctx_.log().cWriteLog(name + " Pipe: Incoming pipe abruptly setting users offline ...");
    for (const std::string& uid : h.directory->cGetUsersByPipe(pid)) {
      const auto user = h.directory->cSearchUser(uid);
      if (!user || user->status_code == kStatusOffline) continue;
      ctx_.log().cWriteLog(user->identity + " abrupt disconnect, pipe down.");
      h.presence->cSetStatus(uid, kStatusOffline, kOfflineLostSignal);
      h.presence->cSetServerID(uid, "");
      h.presence->cOutStatus(uid, session_id);
    }
    ctx_.log().cWriteLog(name + " Pipe: Incoming pipe done abruptly setting users offline.");
  }
  CloseLink(session_id);
  h.console->cOutConsolePipesAll();
}

// The reading state of one link: lines, reassembly, the pre-logon accounting and the sweep of
// unfinished packets, whichever thread reads it.
class Intake::LinkReader {
 public:
  LinkReader(Intake& intake, std::shared_ptr<Connection> socket, std::string session_id, int kind)
      : intake_(intake),
        socket_(std::move(socket)),
        session_id_(std::move(session_id)),
        kind_(kind),
        pre_logon_(kind == kSessionClient || kind == kSessionIncomingPipe || kind == kSessionConsole),
        open_limits_(joiner_.limits()),
        reader_(kMaxBytesWithoutEOL),
        next_sweep_(std::chrono::steady_clock::now() + intake.ctx_.link_limits().idle_check) {
    const LinkLimits& limits = intake.ctx_.link_limits();
    // An accepted link is held to the pre-logon bounds until its session has logged on: a few
    // KiB of its own, within the budget of all such links, of which an address holding less
    // than its even share still gets room.
    if (pre_logon_) {
      joiner_.set_limits({kPreLogonOpenPackets, limits.pre_logon_link_bytes});
      reader_.set_max(limits.pre_logon_link_bytes);
      FairBudget& budget = intake.pre_logon_budget_;
      share_ = {&budget, budget.Join(socket_->peer_address(), "pre-logon"), 0, limits.pre_logon_total_bytes};
    } else if (kind == kSessionOutgoingPipe) {
      // The server this one dialled is held as an incoming pipe is once logged on.
      JoinLoggedOn("pipe " + socket_->peer_address(), intake.PipeLinkBytes());
    }
  }
  ~LinkReader() {
    if (share_.budget != nullptr) share_.budget->Remove(share_.key.get(), counted_);
  }
  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

  const std::shared_ptr<Connection>& socket() const { return socket_; }
  const std::string& session_id() const { return session_id_; }
  int kind() const { return kind_; }
  bool pre_logon() const { return pre_logon_; }

  // False once too much has gathered without "EOL".
  bool Feed(ByteView bytes) {
    // A send-and-quit session's time counts from the last byte it sent: a large message over
    // a slow link is not cut off.
    if (quit_after_ > std::chrono::steady_clock::duration::zero()) end_by_ = std::chrono::steady_clock::now() + quit_after_;
    bool more = false;
    try {
      more = reader_.Feed(bytes, [this](ByteView line) { OnLine(line); }) && AccountLine();
    } catch (...) {
      ReadEnd();
      throw;
    }
    ReadEnd();
    return more;
  }

  void SweepIfDue(std::chrono::steady_clock::time_point now) {
    if (now < next_sweep_) return;
    next_sweep_ = now + intake_.ctx_.link_limits().idle_check;
    if (end_by_ != std::chrono::steady_clock::time_point{} && now >= end_by_) {
      end_by_ = {};
      quit_after_ = {};
      intake_.ctx_.log().cWriteLog("Security: The send-and-quit session of " + PrivateText(uid_) + " from " +
                                   socket_->peer_address() + " sent no message in time and was ended.");
      socket_->Disconnect();
      return;
    }
    if (joiner_.open_packets() > 0 && joiner_.DropIdle(now, intake_.ctx_.link_limits().unfinished_idle) > 0) Account();
  }

  // Served by a poll thread: records whose handling would wait go on later through `resume`,
  // or once their time has come through `defer`.
  void set_later(LinkResume resume, std::function<void(LaterStep)> defer) {
    later_.emplace(Intake::Later{std::move(resume), std::move(defer), false, order_, std::nullopt, false, nullptr});
  }
  // Shared with the work that fills it, which runs it itself once the link has ended.
  const std::shared_ptr<RecordOrder>& order() const { return order_; }
  // Handles nothing more until work run through `resume` lets it go on.
  bool paused() const { return later_ && (later_->paused || queue_wait_); }
  // Reads nothing more: paused, or as much staged as a link may hold while its commits are
  // under way, so that a slow disk slows the link's reading rather than growing the server.
  bool busy() const {
    return paused() || order_->places() >= kMostStagedRecords || order_->bytes() >= kMostStagedBytes;
  }
  // What the link holds staged, as the budget of all logged-on links counts it.
  std::size_t staged_charge() const {
    return pre_logon_ ? 0 : kStagedCopies * order_->bytes() + kStagedRecordCost * order_->places();
  }
  void set_poll_refused() { poll_refused_ = true; }
  bool may_poll() const { return kind_ == kSessionClient && !pre_logon_ && !poll_refused_ && !later_; }
  // A console or pipe served by a poll thread has logged on: what comes next waits for its own
  // thread.
  bool leaves_poll() const { return later_ && kind_ != kSessionClient && !pre_logon_; }
  // On its own thread from now on: what came meanwhile is dispatched first, in order.
  void LeavePoll() {
    later_.reset();
    poll_refused_ = true;
    for (const Bytes& record : held_raw_) {
      if (intake_.ctx_.ShuttingDown()) break;
      DispatchOne(record);
    }
    held_raw_.clear();
    ReadEnd();
  }

  // The work the link waited for has run: what came meanwhile is dispatched, in order, until
  // a record pauses the link again.
  void GoOn() {
    later_->paused = false;
    if (queue_wait_ && *queue_wait_) queue_wait_.reset();
    // A logon step that ran off the poll thread may have logged the session on.
    AfterDispatch();
    RunOrder();
    // A console or pipe polled until its logon keeps what it read meanwhile as it came.
    std::size_t done = 0;
    while (done < held_raw_.size() && !paused() && !leaves_poll()) {
      if (!intake_.ctx_.ShuttingDown()) DispatchOne(held_raw_[done]);
      ++done;
    }
    held_raw_.erase(held_raw_.begin(), held_raw_.begin() + static_cast<std::ptrdiff_t>(done));
  }

 private:
  // A record staged in its place, not handled yet.
  struct Held {
    std::uint64_t place;
    TaggedRecord record;
    std::int32_t number;
    // See Classify.
    bool passes = false;
    StagedMembers changes;
    std::string receipt;  // the message a receipt confirms
  };

  // What links of one stage hold together: a budget, the key whose share this link draws on
  // (none: only the budget counts), the floor each link keeps whatever the others hold, and the
  // bound of the budget.
  struct Share {
    FairBudget* budget = nullptr;
    std::shared_ptr<FairBudget::Key> key;
    std::size_t floor = 0;
    std::size_t total = 0;
  };

  void Account() {
    if (share_.budget == nullptr) return;
    const std::size_t now = joiner_.buffered_bytes() + line_counted_;
    if (now >= counted_) share_.budget->Add(share_.key.get(), now - counted_);
    else share_.budget->Remove(share_.key.get(), counted_ - now);
    counted_ = now;
  }

  // Before the logon, the line not yet ended counts with the link's packets: one that its share
  // cannot hold ends the link, as a line beyond the link's bound does. False then.
  bool AccountLine() {
    const std::size_t line = pre_logon_ ? reader_.buffered() : 0;
    if (share_.budget != nullptr && line > line_counted_ &&
        !share_.budget->Admits(share_.key.get(), line - line_counted_, share_.total)) {
      return false;
    }
    line_counted_ = line;
    Account();
    return true;
  }

  void MoveTo(Share share) {
    if (share_.budget != nullptr) share_.budget->Remove(share_.key.get(), counted_);
    counted_ = 0;
    line_counted_ = 0;
    share_ = std::move(share);
    Account();
  }

  // A logged-on link holds its largest record, and all of them one budget, shared fairly
  // among addresses and within each among users (client links), consoles and pipes.
  void JoinLoggedOn(const std::string& key, std::size_t link) {
    const LinkLimits& limits = intake_.ctx_.link_limits();
    FairBudget& budget = intake_.logged_on_budget_;
    MoveTo({&budget, budget.Join(socket_->peer_address(), key), limits.logged_on_floor_bytes,
            std::max(limits.logged_on_total_bytes, link)});
    joiner_.set_limits({open_limits_.max_open_packets, link});
  }

  // Said once a link's packet has gone for want of room, until one of its packets gets through.
  void NoteDropped() {
    if (told_) return;
    told_ = true;
    const std::string who = kind_ == kSessionClient ? "The user " + PrivateText(uid_)
                          : kind_ == kSessionConsole ? "A console"
                                                     : "A pipe";
    intake_.ctx_.log().cWriteLog("Unfinished packets fill the server's budget (" +
                                 std::to_string(share_.budget->bytes()) + " bytes): a packet from " + who +
                                 " at " + socket_->peer_address() + " was dropped.");
    ServerHandlers& h = intake_.ctx_.handlers();
    if (kind_ == kSessionClient) h.logon->cOutUserMsg(kPacketDroppedText, session_id_);
    else if (kind_ == kSessionConsole) h.console->cOutConsoleMsg(kPacketDroppedText, session_id_);
  }

  // A record of a link on a thread of its own, or of a console or pipe polled until its logon,
  // handled as it comes.
  void DispatchOne(ByteView payload) {
    const std::uint64_t queued = intake_.QueueWrites();
    intake_.Dispatch(kind_, payload, session_id_, later_ ? &*later_ : nullptr);
    // A pipe's records sync what they wrote themselves, once for the Messages of a read.
    if (!pipe_ && intake_.QueueWrites() != queued) AwaitQueueSync();
    AfterDispatch();
  }

  // A polled link's record: handled at once when nothing of the link waits, else staged in its
  // place, from where a Message may go ahead to its commit.
  void Stage(ByteView payload) {
    auto decoded = intake_.DecodeUserRecord(payload);
    if (!decoded) return;
    if (order_->Settled() && !paused()) {
      Handle(std::nullopt, decoded->record, decoded->number, nullptr);
      RunOrder();
      return;
    }
    const std::size_t bytes = decoded->record.size();
    held_.push_back({order_->Hold(bytes), std::move(decoded->record), decoded->number, false, {}, {}});
    Classify(held_.back());
    RunOrder();
  }

  // Routes a record now: at `place` when it has one, which then runs what the record leaves for
  // later (a Message's relay once its commit has ended), or nothing. `staged`: the member
  // changes of the link's records staged before it, not handled yet.
  void Handle(std::optional<std::uint64_t> place, TaggedRecord& record, std::int32_t number,
              const StagedMembers* staged) {
    if (place) order_->Begin(*place);
    later_->place = place;
    later_->staged = staged;
    later_->placed = false;
    const std::uint64_t queued = intake_.QueueWrites();
    try {
      intake_.RouteUserRecord(record, number, session_id_, &*later_);
    } catch (...) {
      if (place && !later_->placed) order_->Fill(*place, {});
      throw;
    }
    if (place && !later_->placed) order_->Fill(*place, {});
    later_->place.reset();
    later_->staged = nullptr;
    if (!queue_wait_ && intake_.QueueWrites() != queued) AwaitQueueSync();
    AfterDispatch();
  }

  // The Messages staged behind records that change nothing they depend on go to their commit
  // now, so that they join the one being gathered; their effects still wait for their places.
  // A Message is stored for the members its channel will have once the Joins and Leaves staged
  // before it are handled.
  void GoAhead() {
    if (held_messages_ == 0 || !later_ || later_->paused || intake_.ctx_.ShuttingDown()) return;
    StagedMembers staged;
    std::vector<std::string_view> receipts;
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->number == msg::kMessage) {
        // A receipt staged before it for the same id would let a stored row go that it may meet.
        const std::string mid(it->record.cGetString(kTagMessageId));
        if (!mid.empty() && std::any_of(receipts.begin(), receipts.end(), [&](std::string_view r) { return SameText(r, mid); })) {
          return;
        }
        --held_messages_;
        Held held = std::move(*it);
        it = held_.erase(it);
        Handle(held.place, held.record, held.number, &staged);
        continue;
      }
      if (!it->passes) return;
      staged.insert(staged.end(), it->changes.begin(), it->changes.end());
      if (!it->receipt.empty()) receipts.emplace_back(it->receipt);
      ++it;
    }
  }

  // Whether a later Message may go to its commit past the staged record, and what it changes
  // that such a Message depends on (its channel's members); a record that may change more (a
  // logon step, a chat record, a deletion...) holds the Messages after it back.
  void Classify(Held& held) {
    switch (held.number) {
      case msg::kMessage: ++held_messages_; return;
      case msg::kJoin:
      case msg::kLeave:
        intake_.ctx_.handlers().channels->cStagedMembers(held.record, held.number, session_id_, held.changes);
        held.passes = true;
        return;
      case msg::kMessageDelivered:
        held.receipt = held.record.cGetString(kTagMessageId);
        held.passes = true;
        return;
      case msg::kLeaveAll:
      case msg::kStatus:
      case msg::kSessionAck:
      case msg::kInform:
      case msg::kRequestStatus:
      case msg::kStatusMode:
      case msg::kRequestStatusTracking:
      case msg::kRequestStatusQuery:
      case msg::kMessageCheck:
      case msg::kMessageGet:
      case msg::kRunDelivered:
      case msg::kRebootDelivered:
      case msg::kTaskDelivered:
      case msg::kRemoteDelivered: held.passes = true; return;
      default: return;
    }
  }

  // The record handled wrote to a pipe's queue table: nothing more of the link is handled (and
  // so acknowledged) before the write is on the disk. A link served by a poll thread pauses
  // meanwhile; one on a thread of its own waits.
  void AwaitQueueSync() {
    PipeLink& pipes = *intake_.ctx_.handlers().pipes;
    if (!later_ || later_->paused) {
      pipes.SyncQueues();
      return;
    }
    auto synced = std::make_shared<bool>(false);
    queue_wait_ = synced;
    pipes.AfterQueueSynced([resume = later_->resume, synced] { resume([synced] { *synced = true; }); });
  }

  // The link's staged records in their order, as far as the commits before them have ended:
  // what a Message leaves for its place, and the records held until their turn. One that wrote
  // to a pipe's queue table holds back the rest until the write is on the disk.
  void RunOrder() {
    while (!paused()) {
      if (auto work = order_->Next()) {
        if (!*work) continue;
        const std::uint64_t queued = intake_.QueueWrites();
        RunCaught(*work);
        if (!queue_wait_ && intake_.QueueWrites() != queued) AwaitQueueSync();
        continue;
      }
      const auto place = order_->HeldFront();
      if (!place) break;
      Held held = std::move(held_.front());
      held_.pop_front();
      if (held.number == msg::kMessage) --held_messages_;
      if (intake_.ctx_.ShuttingDown()) {
        order_->Begin(*place);
        order_->Fill(*place, {});
        continue;
      }
      Handle(*place, held.record, held.number, nullptr);
    }
    GoAhead();
  }

  void ReadEnd() {
    if (pipe_) intake_.ctx_.handlers().pipes->cPipeReadEnd(session_id_);
  }

  void AfterDispatch() {
    if (pre_logon_ && Authenticated()) {
      pre_logon_ = false;
      intake_.ctx_.pre_logon_links().Settled(socket_->id());
      reader_.set_max(kMaxBytesWithoutEOL);
      // A logon may cost no more than a fresh UID (or, while accounts are off, a console's
      // empty one): a logged-on client, console or pipe is held to what its largest record
      // needs, and all of them to one budget.
      const std::string address = socket_->peer_address();
      if (kind_ == kSessionClient) JoinLoggedOn("user " + uid_, intake_.LoggedOnLinkBytes());
      else if (kind_ == kSessionConsole) JoinLoggedOn("console " + address, intake_.LoggedOnLinkBytes());
      else JoinLoggedOn("pipe " + address, intake_.PipeLinkBytes());
    }
  }

  // Whether the session has logged on; takes its time limit, if it has one, with it.
  bool Authenticated() {
    auto lock = intake_.ctx_.sessions().Lock();
    const TSession* session = intake_.ctx_.sessions().cSearchSession(session_id_);
    if (session == nullptr || !session->Authenticated) return false;
    end_by_ = session->EndBy;
    if (end_by_ != std::chrono::steady_clock::time_point{}) quit_after_ = end_by_ - std::chrono::steady_clock::now();
    uid_ = session->UID;
    return true;
  }

  void OnLine(ByteView line) {
    const auto split = SplitPacketLine(line, kUniqueIdLength);
    if (!split) return;
    // The rest of a dropped packet is no record: it goes too, up to its end line.
    if (!dropped_.empty()) {
      if (const auto it = dropped_.find(Bytes(split->id)); it != dropped_.end()) {
        if (split->chunk.empty()) dropped_.erase(it);
        return;
      }
    }
    // The links of a stage together hold a bounded amount beyond each one's floor; the packet
    // that would pass it goes.
    if (share_.budget != nullptr && !split->chunk.empty() &&
        joiner_.buffered_bytes() + split->chunk.size() > share_.floor &&
        !share_.budget->Admits(share_.key.get(), split->chunk.size(), share_.total)) {
      joiner_.Discard(split->id);
      Account();
      if (dropped_.size() >= joiner_.limits().max_open_packets) dropped_.clear();
      dropped_.emplace(split->id);
      if (!pre_logon_) NoteDropped();
      return;
    }
    auto packet = joiner_.Add(split->id, split->chunk);
    Account();
    if (!packet || intake_.ctx_.ShuttingDown()) return;
    told_ = false;
    // A client's records are staged in their order; a paused console's or pipe's wait for the
    // work it waits for, and then keep their order.
    if (later_ && kind_ == kSessionClient) Stage(*packet);
    else if (paused() || leaves_poll()) held_raw_.push_back(std::move(*packet));
    else DispatchOne(*packet);
  }

  Intake& intake_;
  const std::shared_ptr<Connection> socket_;
  const std::string session_id_;
  const int kind_;
  bool pre_logon_;
  PacketJoiner joiner_;
  const PacketJoiner::Limits open_limits_;
  LineReader reader_;
  Share share_;
  // This link's part of its share's budget, given back whatever way the link ends, and of it
  // the line not yet ended.
  std::size_t counted_ = 0;
  std::size_t line_counted_ = 0;
  // Packets dropped for want of room, whose end has not come yet.
  std::unordered_set<Bytes> dropped_;
  bool told_ = false;
  std::chrono::steady_clock::time_point next_sweep_;
  bool poll_refused_ = false;
  // A send-and-quit session's end, and its user for the line that says so.
  std::chrono::steady_clock::time_point end_by_{};
  std::chrono::steady_clock::duration quit_after_{};
  std::string uid_;
  const bool pipe_ = kind_ == kSessionIncomingPipe || kind_ == kSessionOutgoingPipe;
  std::optional<Intake::Later> later_;
  const std::shared_ptr<RecordOrder> order_ = std::make_shared<RecordOrder>();
  // Set once the queue write waited for is on the disk.
  std::shared_ptr<bool> queue_wait_;
  // Records staged and not handled yet, in their order (their places are held in order_), and
  // how many of them are Messages.
  std::deque<Held> held_;
  std::size_t held_messages_ = 0;
  // A console's or pipe's records read while it waits, as they came.
  std::vector<Bytes> held_raw_;
};

// A link served by a poll thread: a client link from its accept, or from its logon when it began
// on a thread of its own; a console or pipe link from its accept until its logon, when it goes on
// with a thread of its own (its handlers may wait, on the console's admin or the pipe's commits).
class Intake::PolledClient final : public PolledLink {
 public:
  // `greet`: the link has just been accepted, and the greeting goes before its first read.
  PolledClient(Intake& intake, std::unique_ptr<LinkReader> reader, bool greet = false)
      : intake_(intake), reader_(std::move(reader)), greet_(greet) {}
  // Back from a poller that would not take it: the link keeps its thread.
  std::unique_ptr<LinkReader> TakeReader() { return std::move(reader_); }

  int fd() const override { return reader_->socket()->fd(); }
  std::size_t ReadSize() const override {
    return static_cast<std::size_t>(std::max(1, intake_.ctx_.settings().TCPPacketSize.load()));
  }
  void OnAdopted(const PollHome& home) override {
    LinkResume resume = [home, order = reader_->order()](std::function<void()> work) {
      home.Run([work = std::move(work), order](PolledLink* link) {
        RunCaught(work);
        if (link != nullptr) return static_cast<PolledClient*>(link)->GoOn();
        // The link has ended: what its Messages send still goes, in their order; the records it
        // had not handled yet go with it.
        for (;;) {
          order->DropHeld();
          auto next = order->Next();
          if (!next) break;
          if (*next) RunCaught(*next);
        }
        return PollStep::kEnd;
      });
    };
    // The step waits as a timer of this poll thread, set once its alarm gives the time; the
    // step itself may wait (an earlier session's end), so it runs on a worker thread and the
    // link goes on after it.
    auto defer = [home, resume, &workers = intake_.ctx_.workers()](LaterStep step) {
      home.RunAt(std::chrono::steady_clock::time_point::max(), [run = std::move(step.run), resume, &workers](PolledLink* link) {
        if (link == nullptr) return PollStep::kEnd;
        if (workers.Start([run, resume] {
              try {
                run();
              } catch (const std::exception&) {
              }
              resume([] {});
            })) {
          return PollStep::kPause;
        }
        try {
          run();
        } catch (const std::exception&) {
        }
        return static_cast<PolledClient*>(link)->GoOn();
      });
      step.alarm->Listen([home](std::chrono::steady_clock::time_point at) { home.Retime(at); });
    };
    reader_->set_later(std::move(resume), std::move(defer));
    // Once logged on, a client link reads only while all links' staged records leave room, or
    // in its turn.
    if (reader_->kind() == kSessionClient) {
      share_.emplace(intake_.staging_budget_, kTurnPerReadByte * ReadSize(), [home] {
        home.Run([](PolledLink* link) { return link != nullptr ? static_cast<PolledClient*>(link)->TurnCame() : PollStep::kEnd; });
      });
    }
    if (greet_) {
      greet_ = false;
      try {
        intake_.GreetLink(reader_->kind(), reader_->session_id());
      } catch (const std::exception& e) {
        intake_.ctx_.log().cWriteLog(ExceptionText(e.what(), ConnectRoutine(reader_->kind())));
      }
    }
  }
  PollStep OnBytes(ByteView bytes) override {
    try {
      if (!reader_->Feed(bytes)) return PollStep::kEnd;
    } catch (const std::exception& e) {
      intake_.ctx_.log().cWriteLog(ExceptionText(e.what(), "cThreadProcess"));
      return PollStep::kEnd;
    }
    return Next(true);
  }
  bool Waiting() const override { return !reader_->order()->Settled(); }
  // A logged-on client link with bytes to read waits for its turn while the staged records of
  // all links fill their budget. With nothing to read it waits for nothing (its read finds
  // nothing, and it is asked again once bytes come), and its end is read at once.
  bool MayRead() override {
    if (!share_ || reader_->pre_logon() || share_->MayRead() || Unread() != Pending::kBytes) return true;
    share_->Wait();
    return false;
  }
  void OnSweep(std::chrono::steady_clock::time_point now) override { reader_->SweepIfDue(now); }
  void OnEnd() override {
    if (leaving_) intake_.ServeLoggedOn(std::move(reader_));
    else intake_.FinishLink(reader_->kind(), reader_->session_id(), reader_->socket());
  }

 private:
  PollStep GoOn() {
    try {
      reader_->GoOn();
    } catch (const std::exception& e) {
      intake_.ctx_.log().cWriteLog(ExceptionText(e.what(), "cThreadProcess"));
      return PollStep::kEnd;
    }
    return Next(false);
  }
  // `read`: after a read, which ends the link's turn if it had one.
  PollStep Next(bool read) {
    if (share_) {
      share_->Hold(reader_->staged_charge());
      if (read) share_->EndTurn();
    }
    if (reader_->busy()) {
      // Its own commits let it go on; a turn it had goes to the next.
      if (share_) share_->EndTurn();
      return PollStep::kPause;
    }
    // The poll thread lets go of a console or pipe that has logged on: OnEnd hands it over.
    leaving_ = reader_->leaves_poll();
    if (leaving_) return PollStep::kEnd;
    return MayRead() ? PollStep::kKeep : PollStep::kPause;
  }
  // The link's turn to read has come. Without bytes to read it gives the turn up: it waits for
  // one again once bytes come, and its end is read at once.
  PollStep TurnCame() {
    if (reader_->busy()) {
      share_->EndTurn();
      return PollStep::kPause;
    }
    if (Unread() != Pending::kBytes) share_->EndTurn();
    return PollStep::kKeep;
  }
  // What the link's next read finds: nothing yet, bytes, or its end (the peer's, or a failure).
  enum class Pending { kNothing, kBytes, kEnd };
  Pending Unread() const {
    char byte = 0;
    const ssize_t peeked = ::recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return Pending::kBytes;
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Pending::kNothing : Pending::kEnd;
  }

  Intake& intake_;
  std::unique_ptr<LinkReader> reader_;
  bool greet_ = false;
  bool leaving_ = false;
  // Its part of the budget of all logged-on links' staged records (a client link's).
  std::optional<StagingBudget::Share> share_;
};

bool Intake::AdoptLink(const std::shared_ptr<Connection>& socket, int kind) {
  if (!ctx_.link_limits().poll_logged_on || ctx_.ShuttingDown()) return false;
  try {
    const std::string id = MakeSession(socket, kind);
    if (id.empty()) return false;
    auto reader = std::make_unique<LinkReader>(*this, socket, id, kind);
    // The greeting goes from the poll thread, before the link's first read.
    auto back = ctx_.poller().Adopt(std::make_unique<PolledClient>(*this, std::move(reader), true));
    if (!back) return true;
    // No poll thread to be had: the link gets a thread of its own, and a session made afresh.
    auto lock = ctx_.sessions().Lock();
    ctx_.sessions().cDeleteSession(id);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), ConnectRoutine(kind)));
  }
  return false;
}

void Intake::ServeLoggedOn(std::unique_ptr<LinkReader> reader) {
  std::shared_ptr<LinkReader> link(std::move(reader));
  const bool started = !ctx_.ShuttingDown() && ctx_.workers().Start([this, link] {
    try {
      link->LeavePoll();
      ReadOnThread(*link);
    } catch (const std::exception& e) {
      ctx_.log().cWriteLog(ExceptionText(e.what(), "cThreadProcess"));
    }
    FinishLink(link->kind(), link->session_id(), link->socket());
  });
  // Without a thread of its own the link cannot go on.
  if (!started) FinishLink(link->kind(), link->session_id(), link->socket());
}

bool Intake::BeginReading(const std::shared_ptr<Connection>& socket) {
  std::lock_guard guard(reading_lock_);
  if (reading_stopped_) return false;
  reading_.emplace(socket.get(), socket);
  return true;
}

void Intake::EndReading(const Connection& socket) {
  {
    std::lock_guard guard(reading_lock_);
    reading_.erase(&socket);
  }
  reading_changed_.notify_all();
}

Intake::ReadEnd Intake::Parked(const Connection& socket) {
  EndReading(socket);
  std::unique_lock wait(reading_lock_);
  reading_changed_.wait(wait, [&] { return ctx_.ShuttingDown(); });
  return ReadEnd::kEnded;
}

std::size_t Intake::StopReading(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Connection>> links;
  {
    std::lock_guard guard(reading_lock_);
    reading_stopped_ = true;
    for (const auto& [raw, socket] : reading_) links.push_back(socket);
  }
  // A thread waiting in its read comes back at once, with what has come or with nothing; the
  // link still sends.
  for (const auto& socket : links) ::shutdown(socket->fd(), SHUT_RD);
  std::unique_lock wait(reading_lock_);
  reading_changed_.wait_for(wait, limit, [&] { return reading_.empty(); });
  return reading_.size();
}

void Intake::ReleaseStopped() {
  { std::lock_guard guard(reading_lock_); }
  reading_changed_.notify_all();
  // Nothing read from now on is handled.
  staging_budget_.Open();
}

Intake::ReadEnd Intake::ReadOnThread(LinkReader& reader) {
  // What was read is handled before the link looks whether reading has stopped; a link that
  // stopped waits for the shutdown flag instead of reading on.
  if (!BeginReading(reader.socket())) return Parked(*reader.socket());
  try {
    const LinkLimits& limits = ctx_.link_limits();
    // A read waits at most this long, so that unfinished packets of a silent link still go.
    const auto period = limits.idle_check;
    // A logged-on client link goes to the poll threads.
    const bool may_poll = reader.kind() == kSessionClient && limits.poll_logged_on;
    timeval wait{};
    wait.tv_sec = static_cast<time_t>(period.count() / 1000);
    wait.tv_usec = static_cast<suseconds_t>((period.count() % 1000) * 1000);
    ::setsockopt(reader.socket()->fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<char> buffer(static_cast<std::size_t>(std::max(1, ctx_.settings().TCPPacketSize.load())));
    for (;;) {
      if (ReadingStopped()) return Parked(*reader.socket());
      const ssize_t received = ::recv(reader.socket()->fd(), buffer.data(), buffer.size(), 0);
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        reader.SweepIfDue(std::chrono::steady_clock::now());
        continue;
      }
      if (received <= 0) break;
      if (!reader.Feed(ByteView(buffer.data(), static_cast<std::size_t>(received)))) break;
      reader.SweepIfDue(std::chrono::steady_clock::now());
      if (may_poll && reader.may_poll()) {
        EndReading(*reader.socket());
        return ReadEnd::kPoll;
      }
    }
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cThreadProcess"));
  }
  // A read cut short by the stop ends as one that found nothing more.
  if (ReadingStopped()) return Parked(*reader.socket());
  EndReading(*reader.socket());
  return ReadEnd::kEnded;
}

bool Intake::ServeClient(std::unique_ptr<LinkReader> reader) {
  while (ReadOnThread(*reader) == ReadEnd::kPoll) {
    if (ctx_.ShuttingDown()) return false;
    auto back = ctx_.poller().Adopt(std::make_unique<PolledClient>(*this, std::move(reader)));
    if (!back) return true;
    // No poll thread to be had: the link keeps this thread.
    reader = static_cast<PolledClient&>(*back).TakeReader();
    reader->set_poll_refused();
  }
  return false;
}

void Intake::cThreadProcess(const std::shared_ptr<Connection>& socket, const std::string& session_id, int kind) {
  LinkReader reader(*this, socket, session_id, kind);
  reader.set_poll_refused();
  ReadOnThread(reader);
}

void Intake::Dispatch(int kind, ByteView payload, const std::string& session_id, Later* later) {
  ServerHandlers& h = ctx_.handlers();
  switch (kind) {
    case kSessionClient: cUserDispatch(payload, session_id, later); break;
    case kSessionIncomingPipe:
    case kSessionConsole:
      // Polled until its logon: each record on a worker thread, as a client's logon steps.
      if (later == nullptr ||
          !OffPollThread([this, kind, kept = Bytes(payload), session_id] { return AcceptedDispatch(kind, kept, session_id); },
                         *later, kind == kSessionConsole ? "cConsoleDispatch" : "cPipeDispatch")) {
        if (auto step = AcceptedDispatch(kind, payload, session_id)) RunLater(std::move(*step), session_id, later);
      }
      break;
    case kSessionOutgoingPipe: h.pipes->cOutPipeDispatch(payload, session_id); break;
    case kSessionAudit: h.audit->cOutAuditDispatch(payload, session_id); break;
    default: break;
  }
}

std::optional<LaterStep> Intake::AcceptedDispatch(int kind, ByteView payload, const std::string& session_id) {
  ServerHandlers& h = ctx_.handlers();
  return kind == kSessionConsole ? h.console->cConsoleDispatch(payload, session_id)
                                 : h.pipes->cPipeDispatch(payload, session_id);
}

std::optional<Intake::Decoded> Intake::DecodeUserRecord(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  try {
    Bytes stream(payload);
    const std::int32_t marker = ServerCodec::cGetNetSum(stream);
    if (!ServerCodec::cWithoutNetSum(stream)) {
      ctx_.log().cWriteLog("cUserDispatch CRC32 check failed, indicates server processing or poor line conditions");
      return std::nullopt;
    }
    // Too short to hold the marker item, or no longer a record after deciphering: nothing
    // can be routed.
    if (stream.size() < 8) return std::nullopt;
    stream.resize(stream.size() - 8);
    if (!ctx_.codec().cDecryptNetSum(stream, marker) || stream.size() < kRecordBody) return std::nullopt;

    TaggedRecord record(std::move(stream));
    const std::int32_t number = record.ExtractInteger();
    return Decoded{std::move(record), number};
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cUserDispatch"));
  }
  return std::nullopt;
}

void Intake::cUserDispatch(ByteView payload, const std::string& session_id, Later* later) {
  if (auto decoded = DecodeUserRecord(payload)) RouteUserRecord(decoded->record, decoded->number, session_id, later);
}

void Intake::RouteUserRecord(TaggedRecord& record, std::int32_t number, const std::string& session_id, Later* later) {
  try {
    const bool trace = ctx_.settings().Trace.load() && number != msg::kSessionAck;
    if (trace) ctx_.log().cWriteLog("TRACE: cUserDispatch " + std::to_string(number) + " " + session_id);

    ServerHandlers& h = ctx_.handlers();
    switch (number) {
      case msg::kUserLogon:
      case msg::kSecurity:
      case msg::kIdentify:
      case msg::kConnectRequest:
      case msg::kUserQuery:
      case msg::kUserRegister:
        if (later == nullptr || !OffPollThread(record, number, session_id, *later)) {
          if (auto step = Logon(record, number, session_id)) RunLater(std::move(*step), session_id, later);
        }
        break;
      default: {
        if (!ctx_.sessions().cIsSessionAuthenticated(session_id) || ctx_.ShuttingDown()) return;
        bool report = true;
        switch (number) {
          case msg::kStatus: h.presence->cInStatus(AtBody(record), session_id); break;
          case msg::kRequestStatus: h.presence->cInUserRequestStatus(AtBody(record), session_id); break;
          case msg::kStatusMode: h.presence->cInUserStatusMode(AtBody(record), session_id); break;
          case msg::kRequestStatusTracking: h.presence->cInUserRequestStatusTracking(AtBody(record), session_id); break;
          case msg::kRequestStatusQuery: h.presence->cInUserRequestStatusQuery(AtBody(record), session_id); break;
          case msg::kPasswordChange:
            if (later == nullptr || !OffPollThread(record, number, session_id, *later)) {
              Logon(record, number, session_id);
            }
            break;
          case msg::kMessageCheck: h.messages->cInMessageCheck(AtBody(record), session_id); break;
          case msg::kMessageGet: h.messages->cInMessageGet(AtBody(record), session_id); break;
          case msg::kMessageDelivered:
            // A refused receipt is not reported either.
            report = h.messages->cInMessageDelivered(AtBody(record), session_id);
            break;
          case msg::kChatRoomGet: h.chats->cInChatRoomGet(AtBody(record), session_id); break;
          case msg::kChatHistoryGet: h.chats->cInChatHistoryGet(AtBody(record), session_id); break;
          case msg::kRunDelivered:
          case msg::kRebootDelivered:
          case msg::kTaskDelivered:
          case msg::kRemoteDelivered: break;
          default: cCommonDispatch(AtBody(record), number, session_id, later); break;
        }
        switch (number) {
          case msg::kMessageDelivered:
          case msg::kRunDelivered:
          case msg::kRebootDelivered:
          case msg::kTaskDelivered:
          case msg::kRemoteDelivered:
            if (report) h.audit->cOutStreamEchoAudit(AtBody(record), number);
            break;
          default: break;
        }
      }
    }
    if (trace) ctx_.log().cWriteLog("TRACE: cUserDispatched " + std::to_string(number) + " " + session_id);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cUserDispatch"));
  }
}

std::optional<LaterStep> Intake::Logon(TaggedRecord& record, std::int32_t number, const std::string& session_id) {
  LogonHandlers& logon = *ctx_.handlers().logon;
  switch (number) {
    case msg::kUserLogon: return logon.cInUserLogon(AtBody(record), session_id);
    case msg::kSecurity: logon.cInUserSecurity(AtBody(record), session_id); break;
    case msg::kIdentify: logon.cInUserIdentify(AtBody(record), session_id); break;
    case msg::kConnectRequest: logon.cInUserConnectRequest(AtBody(record), session_id); break;
    case msg::kUserQuery: logon.cInUserQuery(AtBody(record), session_id); break;
    case msg::kUserRegister: logon.cInUserRegister(AtBody(record), session_id); break;
    case msg::kPasswordChange: logon.cInUserChangePassword(AtBody(record), session_id); break;
    default: break;
  }
  return std::nullopt;
}

bool Intake::OffPollThread(TaggedRecord& record, std::int32_t number, const std::string& session_id, Later& later) {
  // The logon steps may wait for seconds (an earlier session's end, which may need this very
  // poll thread): on a thread of their own, the link paused meanwhile.
  auto kept = std::make_shared<TaggedRecord>(std::move(record));
  if (OffPollThread([this, kept, number, session_id] { return Logon(*kept, number, session_id); }, later,
                    "cUserDispatch")) {
    return true;
  }
  record = std::move(*kept);
  return false;
}

bool Intake::OffPollThread(std::function<std::optional<LaterStep>()> step, Later& later, const char* routine) {
  // A step that must wait for its time gives the thread back and waits as a timer of the poll
  // thread.
  const bool started =
      ctx_.workers().Start([this, step = std::move(step), resume = later.resume, defer = later.defer, routine] {
        std::optional<LaterStep> rest;
        try {
          rest = step();
        } catch (const std::exception& e) {
          ctx_.log().cWriteLog(ExceptionText(e.what(), routine));
        }
        if (rest && defer) defer(std::move(*rest));
        else resume([] {});
      });
  if (started) later.paused = true;
  return started;
}

void Intake::RunLater(LaterStep step, const std::string& session_id, Later* later) {
  if (later != nullptr && later->defer) {
    later->paused = true;
    later->defer(std::move(step));
    return;
  }
  // The link's own thread: it has nothing else to do meanwhile.
  const std::shared_ptr<Connection> link = ctx_.sessions().cGetSessionSocket(session_id);
  if (step.alarm->Wait([&] { return !link || ctx_.ShuttingDown() || link->Ended(); })) step.run();
}

void Intake::Echo(TaggedRecord& record, const std::string& session_id, bool queue) {
  ctx_.handlers().channels->cOutStreamEcho(AtBody(record), session_id, queue);
}

bool Intake::RelayMessage(TaggedRecord& record, const std::string& session_id, bool local) {
  // A resend of a copy stored before: a pipe that cannot take it now leaves the stored copy as it
  // is, and the sender unanswered.
  if (!local) return ctx_.handlers().channels->cOutStreamEchoPipes(AtBody(record), session_id);
  MessageHandlers& messages = *ctx_.handlers().messages;
  const bool relayed = ctx_.handlers().channels->cOutStreamEcho(AtBody(record), session_id, true);
  messages.cMessageRelayed(AtBody(record), session_id, relayed);
  return relayed;
}

void Intake::RoomEcho(TaggedRecord& record, const std::string& session_id) {
  ServerHandlers& h = ctx_.handlers();
  if (h.chats->cIsChatRoomPublic(AtBody(record))) {
    h.channels->cOutStreamEchoChannel(AtBody(record), "", session_id, false, true, true);
  } else {
    Echo(record, session_id, false);
  }
}

void Intake::ChatEcho(TaggedRecord& record, const std::string& session_id, bool room_wide) {
  // The chat area leaves the delivering session out; without it the channels echo as usual.
  if (ctx_.handlers().chats->cOutStreamEchoChat(AtBody(record), session_id, room_wide)) return;
  if (room_wide) RoomEcho(record, session_id);
  else Echo(record, session_id, false);
}

void Intake::MessageInOrder(TaggedRecord& record, const std::string& session_id, Later& later) {
  auto kept = std::make_shared<TaggedRecord>(std::move(record));
  auto relay = [this, kept, session_id](MessageHandlers::Fate fate) {
    if (fate.relay) RelayMessage(*kept, session_id, fate.local);
  };
  const std::shared_ptr<RecordOrder>& order = later.order;
  // Staged, it has its place already.
  const std::uint64_t place = later.place ? *later.place : order->Take(kept->size());
  later.placed = true;
  // The store's work once the commit has ended runs in the record's place.
  LinkResume in_place = [resume = later.resume, order, place](std::function<void()> work) {
    resume([order, place, work = std::move(work)]() mutable { order->Fill(place, std::move(work)); });
  };
  std::optional<MessageHandlers::Fate> fate;
  try {
    fate = ctx_.handlers().messages->cInMessage(AtBody(*kept), session_id, false, in_place, relay, later.staged);
  } catch (...) {
    order->Fill(place, [] {});
    throw;
  }
  if (fate) order->Fill(place, [relay, fate = *fate] { relay(fate); });
}

std::function<bool()> Intake::StagePipeMessage(TaggedRecord& record, const std::string& session_id) {
  try {
    if (!senders_.Allowed(record, msg::kMessage, session_id)) return [] { return true; };
    // The store's work once the commit has ended, handed over to this thread.
    struct Arrival {
      std::mutex lock;
      std::condition_variable came;
      std::optional<std::function<void()>> work;
      MessageHandlers::Fate fate;
    };
    auto arrival = std::make_shared<Arrival>();
    auto kept = std::make_shared<TaggedRecord>(std::move(record));
    LinkResume resume = [arrival](std::function<void()> work) {
      {
        std::lock_guard guard(arrival->lock);
        arrival->work = std::move(work);
      }
      arrival->came.notify_one();
    };
    auto fate = ctx_.handlers().messages->cInMessage(
        AtBody(*kept), session_id, true, resume, [arrival](MessageHandlers::Fate settled) { arrival->fate = settled; },
        nullptr);
    return [this, arrival, kept, session_id, fate]() mutable {
      try {
        if (!fate) {
          std::function<void()> work;
          {
            std::unique_lock wait(arrival->lock);
            arrival->came.wait(wait, [&] { return arrival->work.has_value(); });
            work = std::move(*arrival->work);
          }
          work();
          fate = arrival->fate;
        }
        // A message that went nowhere is not confirmed to the pipe it came from.
        if (fate->relay && !RelayMessage(*kept, session_id, fate->local)) fate->kept = false;
        return fate->kept;
      } catch (const std::exception& e) {
        ctx_.log().cWriteLog(ExceptionText(e.what(), "cCommonDispatch"));
        return false;
      }
    };
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cCommonDispatch"));
    return [] { return false; };
  }
}

void Intake::cCommonDispatch(TaggedRecord& record, std::int32_t number, const std::string& session_id,
                             Later* later) {
  try {
    if (!senders_.Allowed(record, number, session_id)) return;
    ServerHandlers& h = ctx_.handlers();
    switch (number) {
      case msg::kJoin: h.channels->cInJoin(AtBody(record), session_id); break;
      case msg::kLeave: h.channels->cInLeave(AtBody(record), session_id); break;
      case msg::kLeaveAll: h.channels->cInLeaveAll(AtBody(record), session_id); break;
      case msg::kMessage:
        // The echo follows the stored copy's commit, which a polled link's thread does not wait for.
        if (later != nullptr) MessageInOrder(record, session_id, *later);
        else if (h.messages->cInMessage(AtBody(record), session_id)) RelayMessage(record, session_id);
        break;
      case msg::kUserDelete:
        if (h.messages->cInUserDelete(AtBody(record), session_id)) {
          h.channels->cOutStreamEchoChannel(AtBody(record), "", session_id, false, true, true);
        }
        break;
      // A keep-alive names no channel: it goes nowhere.
      case msg::kSessionAck: break;
      case msg::kChatTitle:
        if (h.chats->cInChatTitleSet(AtBody(record), session_id)) ChatEcho(record, session_id, true);
        break;
      case msg::kChatKeys:
        if (h.chats->cInChatKeys(AtBody(record), session_id)) ChatEcho(record, session_id, false);
        break;
      case msg::kChatUserSet:
        if (h.chats->cInChatUserAdd(AtBody(record), session_id)) ChatEcho(record, session_id, false);
        break;
      case msg::kChatKey:
      case msg::kChatWindowShow:
      case msg::kChatUsersAnnounce:
      case msg::kChatUserListening:
      case msg::kChatUserWindowShow:
      case msg::kChatUserModerator:
      case msg::kChatUserParticipants:
      case msg::kChatUserExpel:
      case msg::kChatAnnounceState:
        if (h.chats->cInChatRelay(AtBody(record), number, session_id)) ChatEcho(record, session_id, false);
        break;
      case msg::kChatLeave:
        ChatEcho(record, session_id, true);
        h.chats->cInChatLeave(AtBody(record));
        break;
      case msg::kChatRoomSet: h.chats->cInChatRoomSet(AtBody(record), session_id); break;
      case msg::kChatUserLeave:
        if (h.chats->cInChatUserLeave(AtBody(record), session_id)) ChatEcho(record, session_id, false);
        break;
      case msg::kChatCountSet:
      case msg::kChatRoomDelete: ChatEcho(record, session_id, true); break;
      case msg::kChatPasswordSet:
        if (h.chats->cInChatRoomPasswordSet(AtBody(record), session_id)) ChatEcho(record, session_id, true);
        break;
      case msg::kChatJoinPasswordRequest: h.chats->cInChatJoinPasswordRequest(AtBody(record), session_id); break;
      case msg::kChatJoinUserRequest: h.chats->cInChatJoinUserRequest(AtBody(record), session_id); break;
      default: Echo(record, session_id, false); break;
    }
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cCommonDispatch"));
  }
}

}  // namespace tavrel::server
