/*
 * Builds a ServerContext in a fresh temporary folder whose handler areas all point at one
 * Recorder. The Recorder logs every call it gets as a route string with the session id and a copy
 * of the record, and it answers directory lookups from tables the test fills in. ServerFixture
 * gives the context a clock that reads fake_now_ when that is zero or above and the steady clock
 * otherwise, then installs the recorder's handlers. Tests start listeners on first use through
 * Connect, then poll with WaitFor, WaitForSession, WaitForRoute or WaitForLog for the effects of
 * the server's threads. The recorder reaches back into the context only to mark sessions
 * authenticated on logon, and teardown stops the context before the recorder is destroyed.
 */
#pragma once
// A server context in a temporary folder with every handler area replaced by a recorder, and
// helpers to start its ports on the loopback and wait for what it does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/base/connection.h"
#include "server/base/handlers.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/transport/link_poller.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"
#include "server/transport/worker_threads.h"
#include "tests/peer/test_peer.h"

namespace tavrel::server::test {

using namespace std::chrono_literals;

// Waits for a condition, polling; false when it does not hold within the time.
template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  // The predicate is checked before the deadline, so one that already holds returns true even with
  // a zero timeout. Each failed check sleeps 2 ms, so a 10 s timeout means at most about 5000
  // checks.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One recorded handler call. The route also carries any arguments the handler formats into it, so
// tests compare whole strings such as "cOutStatus u1".
struct Call {
  std::string route;  // handler name and its flags, e.g. "cOutStreamEcho queue=1"
  std::string session_id;
  Bytes record;             // the record as the handler got it
  std::size_t position = 0; // the record's read position at the call
};

// Every handler area at once: records each call, answers queries from its tables.
class Recorder : public LogonHandlers,
                 public DirectoryService,
                 public PresenceHandlers,
                 public ChannelHandlers,
                 public MessageHandlers,
                 public ChatHandlers,
                 public ConsoleLink,
                 public PipeLink,
                 public AuditLink,
                 public MailGateway {
 public:
  // Keeps the context only so the logon handler can reach its session table.
  explicit Recorder(ServerContext& ctx) : ctx_(ctx) {}

  // Hands this one object over as each of the ten handler areas. The context then calls the
  // recorder from its own threads, which is why every table below is guarded by lock_.
  ServerHandlers Handlers() { return {this, this, this, this, this, this, this, this, this, this}; }

  // Returns a copy taken under the lock, so the test can inspect it while server threads keep
  // appending.
  std::vector<Call> Calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  std::vector<std::string> Routes() {
    std::lock_guard guard(lock_);
    std::vector<std::string> routes;
    for (const Call& call : calls_) routes.push_back(call.route);
    return routes;
  }
  // Matches the whole route exactly, so flags such as "queue=1" must be part of the expected
  // string.
  bool Saw(const std::string& route) {
    std::lock_guard guard(lock_);
    for (const Call& call : calls_) {
      if (call.route == route) return true;
    }
    return false;
  }
  bool WaitForRoute(const std::string& route, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&] { return Saw(route); }, timeout);
  }
  // Drops only the recorded calls. Users, IPs, pipe users, deferred messages and staged lists
  // stay.
  void Clear() {
    std::lock_guard guard(lock_);
    calls_.clear();
  }

  // Directory contents.
  void SetUser(const UserSnapshot& user) {
    std::lock_guard guard(lock_);
    // Keyed by uid, so a second snapshot for the same uid replaces the first.
    users_[user.uid] = user;
  }
  void SetPipeUsers(const std::string& pid, std::vector<std::string> uids) {
    std::lock_guard guard(lock_);
    pipe_users_[pid] = std::move(uids);
  }
  void SetUserIP(const std::string& uid, const std::string& ip) {
    std::lock_guard guard(lock_);
    user_ips_[uid] = ip;
  }
  // The single answer cIsChatRoomPublic gives for every room.
  std::atomic<bool> public_room{false};
  // What the message handlers answer: false refuses the record.
  std::atomic<bool> accept{true};

  // Logon: a UserLogon authenticates the session, as the real handshake does once it succeeds.
  void cOutUserConnect(const std::string& s) override { Add("cOutUserConnect", s); }
  // The call is recorded before any hold, so a test can see "cInUserLogon" while the logon is
  // still held by hold_logon. If the session has already been deleted, nothing is marked.
  std::optional<LaterStep> cInUserLogon(TaggedRecord& r, const std::string& s) override {
    Add("cInUserLogon", s, &r);
    while (hold_logon.load()) std::this_thread::sleep_for(1ms);
    // The session table's lock is held across both the search and the flag write.
    auto lock = ctx_.sessions().Lock();
    if (TSession* session = ctx_.sessions().cSearchSession(s)) session->Authenticated = true;
    return std::nullopt;
  }
  void cInUserSecurity(TaggedRecord& r, const std::string& s) override { Add("cInUserSecurity", s, &r); }
  void cInUserIdentify(TaggedRecord& r, const std::string& s) override { Add("cInUserIdentify", s, &r); }
  void cInUserConnectRequest(TaggedRecord& r, const std::string& s) override { Add("cInUserConnectRequest", s, &r); }
  void cInUserQuery(TaggedRecord& r, const std::string& s) override { Add("cInUserQuery", s, &r); }
  void cInUserRegister(TaggedRecord& r, const std::string& s) override { Add("cInUserRegister", s, &r); }
  void cInUserChangePassword(TaggedRecord& r, const std::string& s) override { Add("cInUserChangePassword", s, &r); }

  // Returns a copy of the stored snapshot, or nullopt for a uid never given to SetUser.
  std::optional<UserSnapshot> cSearchUser(const std::string& uid) override {
    std::lock_guard guard(lock_);
    auto it = users_.find(uid);
    if (it == users_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> cGetUsersByPipe(const std::string& pid) override {
    std::lock_guard guard(lock_);
    auto it = pipe_users_.find(pid);
    // An unknown pipe id yields an empty list rather than an error.
    return it == pipe_users_.end() ? std::vector<std::string>{} : it->second;
  }
  // Goes through cSearchUser, so lock_ is taken there and not here. An unknown uid gives an empty
  // identity.
  std::string cGetUserIdentity(const std::string& uid) override {
    auto user = cSearchUser(uid);
    return user ? user->identity : std::string{};
  }
  // An unknown uid gives an empty string.
  std::string cGetUserIP(const std::string& uid) override {
    std::lock_guard guard(lock_);
    auto it = user_ips_.find(uid);
    return it == user_ips_.end() ? std::string{} : it->second;
  }

  void cInStatus(TaggedRecord& r, const std::string& s) override { Add("cInStatus", s, &r); }
  void cInUserRequestStatus(TaggedRecord& r, const std::string& s) override { Add("cInUserRequestStatus", s, &r); }
  void cInUserStatusMode(TaggedRecord& r, const std::string& s) override { Add("cInUserStatusMode", s, &r); }
  void cInUserRequestStatusTracking(TaggedRecord& r, const std::string& s) override {
    Add("cInUserRequestStatusTracking", s, &r);
  }
  void cInUserRequestStatusQuery(TaggedRecord& r, const std::string& s) override {
    Add("cInUserRequestStatusQuery", s, &r);
  }
  // Recorded with an empty session id, with all arguments in the route. For example, uid "u1",
  // code 2 and text "bye" give "cSetStatus u1 2 bye".
  void cSetStatus(const std::string& uid, std::int32_t code, const std::string& text) override {
    Add("cSetStatus " + uid + " " + std::to_string(code) + " " + text, "");
  }
  void cSetServerID(const std::string& uid, const std::string& id) override {
    // The brackets keep an empty id visible, as "cSetServerID u1 []".
    Add("cSetServerID " + uid + " [" + id + "]", "");
  }
  // Refuses when the uid is unknown, its stored status_code is already 2, or its stored session
  // differs from s. It records cSetStatus(uid, 2, text) but leaves the stored snapshot unchanged,
  // so a repeated call for the same user succeeds again.
  bool cSetOfflineOfSession(const std::string& uid, const std::string& s, const std::string& text) override {
    {
      std::lock_guard guard(lock_);
      const auto it = users_.find(uid);
      if (it == users_.end() || it->second.status_code == 2 || it->second.session_id != s) return false;
    }
    // Runs only after the guard's scope has ended, because cSetStatus reaches Add, which takes
    // lock_ again, and std::mutex cannot be locked twice by one thread.
    cSetStatus(uid, 2, text);
    return true;
  }
  void cOutStatus(const std::string& uid, const std::string& s) override { Add("cOutStatus " + uid, s); }

  void cInJoin(TaggedRecord& r, const std::string& s) override { Add("cInJoin", s, &r); }
  void cInLeave(TaggedRecord& r, const std::string& s) override { Add("cInLeave", s, &r); }
  void cInLeaveAll(TaggedRecord& r, const std::string& s) override { Add("cInLeaveAll", s, &r); }
  bool cOutStreamEcho(TaggedRecord& r, const std::string& s, bool queue) override {
    // A bool passed to std::to_string is promoted to int, so the flag shows as "1" or "0".
    Add("cOutStreamEcho queue=" + std::to_string(queue), s, &r);
    return true;
  }
  bool cOutStreamEchoChannel(TaggedRecord& r, const std::string& channel, const std::string& s, bool queue, bool local,
                             bool pipes) override {
    // For example, channel "c1" with queue true, local false and pipes true records
    // "cOutStreamEchoChannel [c1] queue=1 local=0 pipes=1".
    Add("cOutStreamEchoChannel [" + channel + "] queue=" + std::to_string(queue) + " local=" + std::to_string(local) +
            " pipes=" + std::to_string(pipes),
        s, &r);
    return true;
  }

  // Records the Message, then answers with whatever accept holds at that moment.
  bool cInMessage(TaggedRecord& r, const std::string& s) override {
    Add("cInMessage", s, &r);
    return accept.load();
  }
  // With `defer_messages` set, a link served by a poll thread gets its Message settled only
  // when the test calls SettleMessage, as the store does once its commit has ended.
  std::atomic<bool> defer_messages{false};
  // Every Message first appends its staged member changes, or an empty list when none are given,
  // to staged_seen_, whether or not it is deferred. Without deferral, it delegates to the
  // two-argument overload, which records the call and supplies the first field of the returned
  // Fate. With deferral, it records the call itself, queues a settlement and returns nullopt.
  std::optional<Fate> cInMessage(TaggedRecord& r, const std::string& s, bool from_pipe, const LinkResume& resume,
                                 std::function<void(Fate)> settled, const StagedMembers* staged) override {
    (void)from_pipe;
    {
      std::lock_guard guard(lock_);
      staged_seen_.push_back(staged != nullptr ? *staged : StagedMembers{});
    }
    if (!defer_messages.load()) return Fate{cInMessage(r, s), true};
    Add("cInMessage", s, &r);
    std::lock_guard guard(lock_);
    // The closure captures accept as it was on arrival. SettleMessage's optional value overrides
    // that capture, and the result reaches settled only through resume. For example, if accept was
    // true on arrival, SettleMessage(0, false) ends in Fate{false, false}.
    deferred_.push_back([resume, settled = std::move(settled), relay = accept.load()](std::optional<bool> told) {
      resume([settled, relay = told.value_or(relay)] { settled(Fate{relay, relay}); });
    });
    return std::nullopt;
  }
  std::size_t DeferredMessages() {
    std::lock_guard guard(lock_);
    return deferred_.size();
  }
  // Settles the deferred Message at `index` among those not settled yet, oldest first; `relay`
  // false as a commit that failed (the store refuses it), else as `accept` was when it came.
  void SettleMessage(std::size_t index = 0, std::optional<bool> relay = std::nullopt) {
    // The closure is moved out under the lock and run after the lock is released, because resume
    // and settled run code outside this class that may call back into the recorder.
    std::function<void(std::optional<bool>)> settle;
    {
      std::lock_guard guard(lock_);
      // The index counts only entries still pending. Each erase shifts the rest forward, so index
      // 0 always names the oldest one left.
      const auto it = deferred_.begin() + static_cast<std::ptrdiff_t>(index);
      settle = std::move(*it);
      deferred_.erase(it);
    }
    settle(relay);
  }
  // The member changes staged before each Message handed to the store, in order.
  std::vector<StagedMembers> StagedSeen() {
    std::lock_guard guard(lock_);
    return staged_seen_;
  }
  // A Join's members, as the channels would add them.
  void cStagedMembers(const TaggedRecord& r, std::int32_t number, const std::string&, StagedMembers& staged) override {
    if (number != 1) return;
    const auto ids = r.cGetStrings(9);
    if (ids.empty()) return;
    for (const Bytes& uid : r.cGetStrings(10)) staged.push_back({ids.back(), uid, true});
  }
  // While set, a UserLogon waits (after it is recorded), as one held by the failed-logon delay.
  std::atomic<bool> hold_logon{false};
  void cInMessageCheck(TaggedRecord& r, const std::string& s) override { Add("cInMessageCheck", s, &r); }
  void cInMessageGet(TaggedRecord& r, const std::string& s) override { Add("cInMessageGet", s, &r); }
  bool cInMessageDelivered(TaggedRecord& r, const std::string& s) override {
    Add("cInMessageDelivered", s, &r);
    return accept.load();
  }
  bool cInUserDelete(TaggedRecord& r, const std::string& s) override {
    Add("cInUserDelete", s, &r);
    return accept.load();
  }

  void cInChatRoomGet(TaggedRecord& r, const std::string& s) override { Add("cInChatRoomGet", s, &r); }
  void cInChatHistoryGet(TaggedRecord& r, const std::string& s) override { Add("cInChatHistoryGet", s, &r); }
  bool cInChatTitleSet(TaggedRecord& r, const std::string& s) override {
    Add("cInChatTitleSet", s, &r);
    return accept.load();
  }
  bool cInChatKeys(TaggedRecord& r, const std::string& s) override {
    Add("cInChatKeys", s, &r);
    return accept.load();
  }
  bool cInChatUserAdd(TaggedRecord& r, const std::string& s) override {
    Add("cInChatUserAdd", s, &r);
    return accept.load();
  }
  // This handler gets no session, so the call is recorded with an empty session id.
  void cInChatLeave(TaggedRecord& r) override { Add("cInChatLeave", "", &r); }
  void cInChatRoomSet(TaggedRecord& r, const std::string& s) override { Add("cInChatRoomSet", s, &r); }
  bool cInChatUserLeave(TaggedRecord& r, const std::string& s) override {
    Add("cInChatUserLeave", s, &r);
    return accept.load();
  }
  bool cInChatRoomPasswordSet(TaggedRecord& r, const std::string& s) override {
    Add("cInChatRoomPasswordSet", s, &r);
    return accept.load();
  }
  void cInChatJoinPasswordRequest(TaggedRecord& r, const std::string& s) override {
    Add("cInChatJoinPasswordRequest", s, &r);
  }
  void cInChatJoinUserRequest(TaggedRecord& r, const std::string& s) override { Add("cInChatJoinUserRequest", s, &r); }
  // Not recorded; it only reports the value of public_room.
  bool cIsChatRoomPublic(const TaggedRecord&) override { return public_room.load(); }
  void cLeaveUserChats(const std::string& uid, const std::string& s) override { Add("cLeaveUserChats " + uid, s); }

  void cOutConsoleConnect(const std::string& s) override { Add("cOutConsoleConnect", s); }
  // A packet is recorded whole with position 0, and no later step is returned.
  std::optional<LaterStep> cConsoleDispatch(ByteView packet, const std::string& s) override {
    AddPacket("cConsoleDispatch", s, packet);
    return std::nullopt;
  }
  void cOutConsolePipesAll() override { Add("cOutConsolePipesAll", ""); }

  void cOutPipeConnect(const std::string& s) override { Add("cOutPipeConnect", s); }
  std::optional<LaterStep> cPipeDispatch(ByteView packet, const std::string& s) override {
    AddPacket("cPipeDispatch", s, packet);
    return std::nullopt;
  }
  void cOutPipeDispatch(ByteView packet, const std::string& s) override { AddPacket("cOutPipeDispatch", s, packet); }

  // The number goes into the route, and the session id is left empty.
  void cOutStreamEchoAudit(TaggedRecord& r, std::int32_t number) override {
    Add("cOutStreamEchoAudit " + std::to_string(number), "", &r);
  }
  void cOutAuditDispatch(ByteView packet, const std::string& s) override { AddPacket("cOutAuditDispatch", s, packet); }

 private:
  // Copies the record's bytes and read position at the moment of the call, so later reads by the
  // server do not change what the test sees. A call without a record keeps empty bytes and
  // position 0.
  void Add(std::string route, const std::string& session_id, TaggedRecord* record = nullptr) {
    std::lock_guard guard(lock_);
    Call call{std::move(route), session_id, {}, 0};
    if (record != nullptr) {
      call.record = record->bytes();
      call.position = record->position();
    }
    calls_.push_back(std::move(call));
  }
  // Copies the viewed bytes into the Call, so the entry does not depend on the packet buffer after
  // the handler returns.
  void AddPacket(std::string route, const std::string& session_id, ByteView packet) {
    std::lock_guard guard(lock_);
    calls_.push_back(Call{std::move(route), session_id, Bytes(packet), 0});
  }

  ServerContext& ctx_;
  std::mutex lock_;
  std::vector<Call> calls_;
  // Pending Message settlements, oldest first. Each is removed by SettleMessage before it runs.
  std::vector<std::function<void(std::optional<bool>)>> deferred_;
  // One entry per Message the four-argument-plus overload saw, in arrival order.
  std::vector<StagedMembers> staged_seen_;
  std::map<std::string, UserSnapshot> users_;
  std::map<std::string, std::vector<std::string>> pipe_users_;
  std::map<std::string, std::string> user_ips_;
};

// A unique empty folder, removed with everything in it.
class TempFolder {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder. path_ is set only when
  // that succeeds.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-server-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload of remove_all reports failures there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A trailing carriage return is stripped, so lines written with CRLF compare equal to their text.
// A file that cannot be opened gives an empty vector.
inline std::vector<std::string> ReadLogLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The text of a log line, after "[YYYY-MM-DD HH:MM:SS] ".
inline std::string LogText(const std::string& line) { return line.size() >= 22 ? line.substr(22) : std::string{}; }

// Each test gets its own folder, context and recorder. Members are declared so that the folder
// exists before the context is built.
class ServerFixture : public ::testing::Test {
 protected:
  // link_limits and poll_threads go straight into ServerOptions. With the default of 0 poll
  // threads, the deferred-Message path in Recorder is not reached, because it concerns links
  // served by a poll thread.
  explicit ServerFixture(LinkLimits link_limits = {}, std::size_t poll_threads = 0) {
    ctx_ = std::make_unique<ServerContext>(ServerOptions{folder_.path(),
                                                         [this] {
                                                           // Setting fake_now_ to 5000, for example, makes the
                                                           // context's clock read 5000 until it is changed.
                                                           // Setting it back to -1 returns to RealTicks.
                                                           const std::int64_t fake = fake_now_.load();
                                                           return fake >= 0 ? fake : RealTicks();
                                                         },
                                                         link_limits, poll_threads});
    recorder_ = std::make_unique<Recorder>(*ctx_);
    // Installed after both objects exist, because the recorder needs the context for its session
    // lookups.
    ctx_->handlers() = recorder_->Handlers();
  }
  ~ServerFixture() override {
    ctx_->Stop();  // the recorder must outlive the threads that call it
    // Resetting here destroys the context before recorder_. Otherwise recorder_, which is declared
    // later, would be destroyed first.
    ctx_.reset();
  }

  // Milliseconds on the steady clock. fake_now_ replaces this value unchanged, so tests give it in
  // the same unit.
  static std::int64_t RealTicks() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::string LogPath() const { return ctx_->log().path(); }
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    for (const auto& line : ReadLogLines(LogPath())) texts.push_back(LogText(line));
    return texts;
  }
  // Rereads the whole file on every call and compares only the text after the timestamp, as an
  // exact match.
  bool Logged(const std::string& text) const {
    for (const auto& t : LogTexts()) {
      if (t == text) return true;
    }
    return false;
  }
  bool WaitForLog(const std::string& text) const {
    return WaitFor([&] { return Logged(text); });
  }

  // The listener is started only the first time, on port 0 of the loopback. The port is then read
  // back from the context. Returns nullptr if starting fails. receive_buffer and source are passed
  // to the peer unchanged.
  std::unique_ptr<testing::TestPeer> Connect(LinkPort which, int receive_buffer = 0, const std::string& source = {}) {
    if (ctx_->ListenerPort(which) == 0 && !ctx_->StartListener(which, 0, "127.0.0.1")) return nullptr;
    return testing::TestPeer::Connect("127.0.0.1", ctx_->ListenerPort(which), receive_buffer, source);
  }

  std::vector<std::string> SessionsOfKind(int kind) { return ctx_->sessions().cGetSessionsByType(kind); }

  // The id of the one session of the kind, waiting until it is there.
  // Also waits for the link's greeting, which follows the session's creation.
  std::string WaitForSession(int kind) {
    // Waits until exactly one session of the kind exists. If that never happens within WaitFor's
    // timeout, id stays empty and the greeting wait is skipped.
    std::string id;
    WaitFor([&] {
      const auto ids = SessionsOfKind(kind);
      if (ids.size() != 1) return false;
      id = ids.front();
      return true;
    });
    // Only the client, console and incoming-pipe kinds have a greeting to wait for. Any other kind
    // returns as soon as its session is seen.
    const char* greeting = kind == kSessionClient    ? "cOutUserConnect"
                           : kind == kSessionConsole ? "cOutConsoleConnect"
                           : kind == kSessionIncomingPipe ? "cOutPipeConnect"
                                                          : nullptr;
    if (!id.empty() && greeting != nullptr) recorder_->WaitForRoute(greeting);
    return id;
  }

  // Waits until no link is left: sessions deleted and every connection and send thread ended.
  bool WaitForNoLinks() {
    // All six counts must be empty or zero in the same check.
    return WaitFor([&] {
      return ctx_->sessions().cGetSessionsByType(kSessionClient).empty() &&
             ctx_->sessions().cGetSessionsByType(kSessionConsole).empty() &&
             ctx_->sessions().cGetSessionsByType(kSessionIncomingPipe).empty() && ctx_->workers().Running() == 0 &&
             ctx_->poller().LinkCount() == 0 && ctx_->transport().SendThreadCount() == 0;
    });
  }

  TempFolder folder_;
  // -1 means the real clock. Any value of zero or above is returned as the current time.
  std::atomic<std::int64_t> fake_now_{-1};
  std::unique_ptr<ServerContext> ctx_;
  std::unique_ptr<Recorder> recorder_;
};

}  // namespace tavrel::server::test
