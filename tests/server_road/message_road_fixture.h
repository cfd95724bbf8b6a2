#pragma once
// The channels and the message store in-process: a server context on the loopback with the real
// directory, tables in a temporary folder, an injected clock, and recorders in place of the
// areas that are not built here (audit, pipes, e-mail, chat rooms, logon). Clients attach as
// scripted peers whose sessions are marked logged on, as the handshake would leave them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite_database.h"
#include "protocol/record_codec.h"
#include "server/base/handlers.h"
#include "server/base/server_codec.h"
#include "server/base/session_table.h"
#include "server/life/directory.h"
#include "server/road/channels.h"
#include "server/road/message_store.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/server_context.h"
#include "tests/peer/test_peer.h"
#include "tests/server/server_fixture.h"

namespace tavrel::server::test {

// A date-time that every test starts from: a whole number of seconds, exactly representable.
inline constexpr double kStartTime = 45000.5;
inline constexpr double kSecond = 1.0 / 86400.0;

struct AuditDelivery {
  std::string mid, uid, identity;
  std::int32_t state = 0;
  bool operator==(const AuditDelivery&) const = default;
};

// Records what the channels and the store hand to the areas of later parts.
class OuterAreas : public AuditLink, public PipeLink, public MailGateway, public ChatHandlers, public LogonHandlers {
 public:
  void cOutStreamEchoAudit(TaggedRecord& record, std::int32_t number) override {
    std::lock_guard guard(lock_);
    audited.push_back(number);
    (void)record;
  }
  void cOutMessageDeliveredAudit(const std::string& mid, const std::string& uid, const std::string& identity,
                                 std::int32_t state) override {
    std::lock_guard guard(lock_);
    deliveries.push_back({mid, uid, identity, state});
  }
  std::string cSearchPipe(const std::string& pid) override {
    std::lock_guard guard(lock_);
    auto it = pipe_sessions.find(pid);
    return it == pipe_sessions.end() ? std::string{} : it->second;
  }
  bool cOutStreamPipeQueue(ByteView record, const std::string& pid) override {
    std::lock_guard guard(lock_);
    queued.emplace_back(pid, Bytes(record));
    return true;
  }
  // Once KeepRecords is called, see there.
  PipeKeep cOutStreamPipeKeep(ByteView record, const std::string& pid, const std::string&) override {
    std::lock_guard guard(lock_);
    if (!keeps) return {};
    if (full_pipes.contains(pid) && TaggedRecord(Bytes(record)).MessageNumber() == 100) {
      return {PipeKeep::Result::kFailed, 0};
    }
    kept_rows.emplace_back(pid, Bytes(record));
    return {PipeKeep::Result::kKept, static_cast<std::int64_t>(kept_rows.size())};
  }
  void cOutStreamPipeKept(ByteView, const std::string& pid, std::int64_t rowid, const std::string&) override {
    std::lock_guard guard(lock_);
    handed.emplace_back(pid, rowid);
  }
  void cOutStreamPipeDrop(const std::string& pid, std::int64_t rowid) override {
    std::lock_guard guard(lock_);
    dropped.emplace_back(pid, rowid);
  }
  // A replayed row goes out through `replay_send` (set before use), as the pipe link sends it.
  bool cPipeQueueSend(const std::string& session_id, std::int64_t rowid, ByteView record) override {
    if (!replay_send || !replay_send(session_id, record)) return false;
    std::lock_guard guard(lock_);
    replayed.emplace_back(session_id, rowid);
    return true;
  }
  void cOutUserMsg(const std::string& text, const std::string& session_id) override {
    std::lock_guard guard(lock_);
    notices.emplace_back(session_id, text);
  }
  void cOutStreamEchoSMTP(const TaggedRecord& record) override {
    std::lock_guard guard(lock_);
    mailed.push_back(record.bytes());
  }
  bool cIsChatRoomPublic(const TaggedRecord& record) override {
    std::lock_guard guard(lock_);
    return public_rooms.contains(std::string(record.cGetString(105)));
  }
  void cOutUserDisconnect(const std::string& session_id, bool keep_location) override {
    std::lock_guard guard(lock_);
    disconnects.emplace_back(session_id, keep_location);
  }

  std::vector<std::int32_t> Audited() {
    std::lock_guard guard(lock_);
    return audited;
  }
  std::vector<AuditDelivery> Deliveries() {
    std::lock_guard guard(lock_);
    return deliveries;
  }
  std::vector<std::pair<std::string, Bytes>> Queued() {
    std::lock_guard guard(lock_);
    return queued;
  }
  std::vector<Bytes> Mailed() {
    std::lock_guard guard(lock_);
    return mailed;
  }
  std::vector<std::pair<std::string, bool>> Disconnects() {
    std::lock_guard guard(lock_);
    return disconnects;
  }
  // From now on records are kept as the pipe link keeps them, with no room for a Message in the
  // queues of `full`.
  void KeepRecords(std::set<std::string> full) {
    std::lock_guard guard(lock_);
    keeps = true;
    full_pipes = std::move(full);
  }
  std::vector<std::pair<std::string, Bytes>> KeptRows() {
    std::lock_guard guard(lock_);
    return kept_rows;
  }
  std::vector<std::pair<std::string, std::int64_t>> Handed() {
    std::lock_guard guard(lock_);
    return handed;
  }
  std::vector<std::pair<std::string, std::int64_t>> Dropped() {
    std::lock_guard guard(lock_);
    return dropped;
  }
  std::vector<std::pair<std::string, std::int64_t>> Replayed() {
    std::lock_guard guard(lock_);
    return replayed;
  }
  std::vector<std::pair<std::string, std::string>> Notices() {
    std::lock_guard guard(lock_);
    return notices;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    audited.clear();
    deliveries.clear();
    queued.clear();
    mailed.clear();
    disconnects.clear();
  }

  std::map<std::string, std::string> pipe_sessions;  // pid -> session, set before use
  std::set<std::string> public_rooms;
  std::function<bool(const std::string& session_id, ByteView record)> replay_send;


 private:
  std::mutex lock_;
  std::vector<std::int32_t> audited;
  std::vector<AuditDelivery> deliveries;
  std::vector<std::pair<std::string, Bytes>> queued;
  std::vector<Bytes> mailed;
  std::vector<std::pair<std::string, bool>> disconnects;
  std::vector<std::pair<std::string, Bytes>> kept_rows;
  std::vector<std::pair<std::string, std::int64_t>> handed;
  std::vector<std::pair<std::string, std::int64_t>> dropped;
  std::vector<std::pair<std::string, std::int64_t>> replayed;
  std::vector<std::pair<std::string, std::string>> notices;
  bool keeps = false;
  std::set<std::string> full_pipes;
};

// A scripted client whose session is logged on as `uid`.
struct Attached {
  std::string uid;
  std::string session_id;
  std::unique_ptr<testing::TestPeer> peer;

  bool Send(const TaggedRecord& record) { return peer->SendRecord(record, 106); }
  // The next record of the number, skipping others; none when nothing comes in time.
  std::optional<TaggedRecord> ReadNumber(std::int32_t number, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto record = peer->ReadRecord(left);
      if (!record) return std::nullopt;
      if (record->MessageNumber() == number) return record;
    }
  }
  // The bytes of the next record of the number; empty when none comes.
  Bytes ReadBytes(std::int32_t number) {
    auto record = ReadNumber(number);
    return record ? record->bytes() : Bytes{};
  }
  // Everything that arrives until the link has been quiet for the time.
  std::vector<TaggedRecord> Drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<TaggedRecord> records;
    while (auto record = peer->ReadRecord(quiet)) records.push_back(std::move(*record));
    return records;
  }
};

class MessageRoadFixture : public ::testing::Test {
 protected:
  MessageRoadFixture() { Open(); }
  ~MessageRoadFixture() override { Close(); }

  // Builds the server's parts over the folder (again after Close, as a restart does).
  void Open() {
    ctx_ = std::make_unique<ServerContext>(ServerOptions{folder_.path(), {}});
    tables_ = std::make_unique<store::ServerTables>(folder_.path(),
                                                    [this](std::string_view text) { ctx_->log().cWriteLog(text); });
    settings_ = std::make_unique<store::SettingsTable>(*tables_);
    data_ = std::make_unique<store::DataTables>(*tables_);
    directory_ = std::make_unique<Directory>(*ctx_, *tables_, *data_,
                                             [this] { return settings_->Snapshot()->RunningEncrypt; });
    directory_area_ = std::make_unique<DirectoryArea>(*directory_);
    const auto clock = [this] { return now_.load(); };
    channels_ = std::make_unique<Channels>(*ctx_, *directory_, *settings_, *tables_, clock);
    store_ = std::make_unique<MessageStore>(*ctx_, *directory_, *channels_, *settings_, *tables_, clock);
    ServerHandlers& h = ctx_->handlers();
    h.directory = directory_area_.get();
    h.channels = channels_.get();
    h.messages = store_.get();
    h.audit = &outer_;
    h.pipes = &outer_;
    h.mail = &outer_;
    h.chats = &outer_;
    h.logon = &outer_;
    for (const auto id : {store::TableId::kMessage, store::TableId::kUser}) ASSERT_TRUE(tables_->StartTable(id));
  }

  // Stops the links and writes the users, then frees everything but the folder.
  void Close() {
    if (!ctx_) return;
    ctx_->Stop();
    directory_->cSaveTDUserAll();
    tables_->CloseSharedTables();
    store_.reset();
    channels_.reset();
    directory_area_.reset();
    directory_.reset();
    data_.reset();
    settings_.reset();
    tables_.reset();
    ctx_.reset();
  }

  // The loading of the start-up: stored messages, then users with their pending ids.
  void Load() {
    TextSet stored;
    for (const std::string& id : data_->cRefreshTDMessage()) {
      stored.insert(id);
      auto lock = store_->LockMessages();
      store_->cAddMessage(id);
    }
    directory_->LoadUsers(data_->cRefreshTDUser(), stored, [this](const std::string& id, const std::string& uid) {
      auto lock = store_->LockMessages();
      store_->cAddMessageUser(id, uid);
    });
  }

  // A user of the directory with the given type, status and version (no session).
  void AddUser(const std::string& uid, const std::string& identity, std::int32_t type = kUserTypeLocal,
               std::int32_t status = kStatusOffline, const std::string& version = "3.5.0.0",
               const std::string& pid = {}) {
    auto lock = directory_->LockUsers();
    TUser& user = directory_->cAddUser(uid);
    user.UID = uid;
    user.Identity = identity;
    user.Type = type;
    user.STI = status;
    user.Version = version;
    user.PID = pid;
    user.Dirty = true;
  }

  // Connects a scripted client and logs its session on as the user, online.
  Attached Attach(const std::string& uid, const std::string& identity, const std::string& version = "3.5.0.0",
                  bool api_client = false) {
    Attached client;
    client.uid = uid;
    if (ctx_->ListenerPort(LinkPort::kClient) == 0) {
      EXPECT_TRUE(ctx_->StartListener(LinkPort::kClient, 0, "127.0.0.1"));
    }
    const auto before = ctx_->sessions().cGetSessionsByType(kSessionClient);
    client.peer = testing::TestPeer::Connect("127.0.0.1", ctx_->ListenerPort(LinkPort::kClient));
    EXPECT_TRUE(client.peer);
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& id : ctx_->sessions().cGetSessionsByType(kSessionClient)) {
        if (std::find(before.begin(), before.end(), id) == before.end()) client.session_id = id;
      }
      return !client.session_id.empty();
    }));
    {
      auto lock = ctx_->sessions().Lock();
      TSession* session = ctx_->sessions().cSearchSession(client.session_id);
      session->Authenticated = true;
      session->SecurityAck = true;
      session->UID = uid;
      session->ClientVersion = version;
      session->ApiClient = api_client;
    }
    AddUser(uid, identity, kUserTypeLocal, 1, version);
    {
      auto lock = directory_->LockUsers();
      directory_->cSearchUser(uid)->SessionID = client.session_id;
    }
    return client;
  }

  // Connects a peer on the pipe port; its incoming-pipe session serves the pipe id.
  Attached AttachPipe(const std::string& pid) {
    Attached pipe;
    pipe.uid = pid;
    if (ctx_->ListenerPort(LinkPort::kPipe) == 0) {
      EXPECT_TRUE(ctx_->StartListener(LinkPort::kPipe, 0, "127.0.0.1"));
    }
    pipe.peer = testing::TestPeer::Connect("127.0.0.1", ctx_->ListenerPort(LinkPort::kPipe));
    EXPECT_TRUE(pipe.peer);
    EXPECT_TRUE(WaitFor([&] {
      const auto ids = ctx_->sessions().cGetSessionsByType(kSessionIncomingPipe);
      if (ids.empty()) return false;
      pipe.session_id = ids.back();
      return true;
    }));
    {
      auto lock = ctx_->sessions().Lock();
      TSession* session = ctx_->sessions().cSearchSession(pipe.session_id);
      session->Authenticated = true;
      session->SecurityAck = true;
      session->PID = pid;
      session->Name = "East";
    }
    outer_.pipe_sessions[pid] = pipe.session_id;
    return pipe;
  }

  static TaggedRecord Join(const std::string& channel, const std::vector<std::string>& members) {
    TaggedRecord join = TaggedRecord::WithMessage(1);
    join.AddString(9, channel);
    for (const auto& member : members) join.AddString(10, member);
    return join;
  }
  static TaggedRecord LeaveAll(const std::string& channel) {
    TaggedRecord leave = TaggedRecord::WithMessage(3);
    leave.AddString(9, channel);
    return leave;
  }
  static TaggedRecord Message(const std::string& channel, const std::string& mid, const std::string& sender,
                              const std::string& subject = "Lunch") {
    TaggedRecord message = TaggedRecord::WithMessage(100);
    message.AddString(9, channel)
        .AddString(101, mid)
        .AddString(102, "Bob")
        .AddString(103, "Alice")
        .AddString(105, subject)
        .AddString(109, sender)
        .AddStream(104, "<html><body>Noon?</body></html>");
    return message;
  }
  static TaggedRecord Receipt(const std::string& mid, const std::string& uid, std::int32_t state) {
    TaggedRecord receipt = TaggedRecord::WithMessage(405);
    receipt.AddString(101, mid).AddString(10, uid).AddString(17, "Bob").AddInteger(122, state).AddDateTime(123, 1.0);
    return receipt;
  }
  // Runs a record through the client link's dispatcher as the session would deliver it.
  void Deliver(const TaggedRecord& record, const std::string& session_id) {
    Bytes packet = record.bytes();
    ASSERT_TRUE(ctx_->codec().cEncryptNetSum(packet, 106, session_id));
    ctx_->intake().cUserDispatch(packet, session_id);
  }
  // Through the routing the pipe links share.
  void DeliverFromPipe(const TaggedRecord& record, const std::string& session_id) {
    TaggedRecord copy(record.bytes());
    copy.Seek(8);
    ctx_->intake().cCommonDispatch(copy, copy.MessageNumber(), session_id);
  }

  // TDMessage rows: id -> Message blob.
  std::map<std::string, Bytes> StoredRows() {
    std::map<std::string, Bytes> rows;
    store::TableUse use = tables_->Use(store::TableId::kMessage);
    sqlite::Error error;
    EXPECT_TRUE(store::ReadRows(*use, store::kMessageLayout, [&](const store::RowView& row) {
      rows[row.Text("ID")] = row.Blob("Message");
      return true;
    }, error));
    return rows;
  }
  // Recipients waiting for the message; none when it is not listed.
  std::optional<std::vector<std::string>> Pending(const std::string& mid) {
    auto lock = store_->LockMessages();
    const TextSet* recipients = store_->cSearchMessage(mid);
    if (recipients == nullptr) return std::nullopt;
    return std::vector<std::string>(recipients->begin(), recipients->end());
  }
  std::vector<std::string> UserPending(const std::string& uid) {
    auto lock = directory_->LockUsers();
    const TUser* user = directory_->cSearchUser(uid);
    return user == nullptr ? std::vector<std::string>{} : std::vector<std::string>(user->Messages.begin(), user->Messages.end());
  }

  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    for (const auto& line : ReadLogLines(ctx_->log().path())) texts.push_back(LogText(line));
    return texts;
  }
  int LogCount(const std::string& text) const {
    int n = 0;
    for (const auto& t : LogTexts()) n += t == text ? 1 : 0;
    return n;
  }
  bool LoggedStarting(const std::string& prefix) const {
    for (const auto& t : LogTexts()) {
      if (t.starts_with(prefix)) return true;
    }
    return false;
  }

  TempFolder folder_;
  std::atomic<double> now_{kStartTime};
  OuterAreas outer_;
  std::unique_ptr<ServerContext> ctx_;
  std::unique_ptr<store::ServerTables> tables_;
  std::unique_ptr<store::SettingsTable> settings_;
  std::unique_ptr<store::DataTables> data_;
  std::unique_ptr<Directory> directory_;
  std::unique_ptr<DirectoryArea> directory_area_;
  std::unique_ptr<Channels> channels_;
  std::unique_ptr<MessageStore> store_;
};

// GUID-shaped ids for the tests.
inline std::string Id(char c) {
  std::string id = "{00000000-0000-0000-0000-000000000000}";
  for (std::size_t i = 1; i + 1 < id.size(); ++i) {
    if (id[i] != '-') id[i] = c;
  }
  return id;
}

}  // namespace tavrel::server::test
