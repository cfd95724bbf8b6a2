/*
 * Builds, for each test, one server whose services are constructed in member declaration order
 * from a temporary folder and then registered in the context's handler table, so records that
 * arrive on a link reach them. The constructor creates five tables, refreshes the settings from
 * them, gives the server an ID from CreateUniqueID and installs a newly generated RSA key together
 * with random symmetric keys. Tests may replace the settings or the keys afterwards. Listeners
 * start on the first Port call, and the helpers that log on consoles or clients, inject a link
 * under a chosen address, or seed accounts and users all work on this one context. The log helpers
 * reread the log file on every call, and the destructor stops the context before it closes the
 * tables.
 */
#pragma once
// A server in-process for the console tests: context, tables and settings in a temporary folder,
// the real directory, logon, presence, channels, message store, console link and console
// administration, the server's keys, and the console and client ports on the loopback. The
// administration of pipes and chat rooms and the audit link are recorders. Consoles are the
// scripted TestConsole, clients the scripted TestClient.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/rsa_key.h"
#include "protocol/status_record.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/base/connection.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/console/console_admin.h"
#include "server/console/console_link.h"
#include "server/life/directory.h"
#include "server/road/channels.h"
#include "server/road/logon.h"
#include "server/road/message_store.h"
#include "server/road/presence.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"
#include "server/transport/worker_threads.h"
#include "tests/peer/test_client.h"
#include "tests/peer/test_console.h"
#include "tests/server/server_fixture.h"

namespace tavrel::server::console_test {

using namespace std::chrono_literals;
using test::TempFolder;
using test::WaitFor;
using testing::ConsoleOutcome;
using testing::ConsoleReceived;
using testing::TestConsole;
namespace ct = testing::console_msg;

// How long Drain listens before a test takes silence to mean that the server sent nothing.
inline constexpr auto kQuiet = 300ms;
// UserDelete (803) as a client receives it.
inline constexpr std::int32_t kClientUserDelete = 803;

// The areas of later parts, recorded.
class LaterParts : public ConsoleExtensions, public AuditLink {
 public:
  // Each override records only its own name, so a test can check which area a console record was
  // routed to, and in what order.
  void cInConsolePipeGet(TaggedRecord&, const std::string&) override { Add("cInConsolePipeGet"); }
  void cInConsolePipeSet(TaggedRecord&, const std::string&) override { Add("cInConsolePipeSet"); }
  void cInConsolePipeDelete(TaggedRecord&, const std::string&) override { Add("cInConsolePipeDelete"); }
  void cInConsolePipeGraphTraffic(TaggedRecord&, const std::string&) override { Add("cInConsolePipeGraphTraffic"); }
  void cOutConsolePipesAll() override { Add("cOutConsolePipesAll"); }
  void cInConsoleChatsGet(TaggedRecord&, const std::string&) override { Add("cInConsoleChatsGet"); }
  void cInConsoleChatDelete(TaggedRecord&, const std::string&) override { Add("cInConsoleChatDelete"); }
  void cInConsoleChatModeratorSet(TaggedRecord&, const std::string&) override { Add("cInConsoleChatModeratorSet"); }
  void cInConsoleChatContentGet(TaggedRecord&, const std::string&) override { Add("cInConsoleChatContentGet"); }
  // The audit link's disconnect lands in the same list, as does the "dial audit" that the
  // fixture's ConsoleAdmin callback adds.
  void cDisconnectOutAudits() override { Add("cDisconnectOutAudits"); }

  // The lock is needed because the server's threads call in here while the test thread polls Calls
  // inside WaitFor.
  void Add(std::string call) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so the caller can compare it after the lock is released.
  std::vector<std::string> Calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    calls_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> calls_;
};

inline std::string NewId() { return CreateUniqueID(); }

// The gtest base for the console tests. Each test gets its own folder, tables, context and keys,
// and a subclass passes other console options or a logon pace to its constructor.
class ConsoleServer : public ::testing::Test {
 protected:
  // The gate's waits are off unless a test sets its pace.
  explicit ConsoleServer(ConsoleOptions options = {.handshake_timeout = 20s, .disconnect_flush_limit = 5s},
                         LogonPace pace = {.shortest = 0ms})
      : gate_(pace),
        ctx_(ServerOptions{folder_.path(), {}}),
        tables_(folder_.path(), [this](std::string_view text) { ctx_.log().cWriteLog(text); }),
        settings_(tables_),
        data_(tables_),
        directory_(ctx_, tables_, data_, [this] { return settings_.Snapshot()->RunningEncrypt; }),
        area_(directory_),
        logon_(ctx_, directory_, settings_, tables_, gate_, {}),
        presence_(ctx_, directory_, settings_),
        channels_(ctx_, directory_, settings_, tables_),
        messages_(ctx_, directory_, channels_, settings_, tables_),
        admin_(ctx_, directory_, settings_, tables_, data_, [this] { later_.Add("dial audit"); }),
        console_(ctx_, directory_, settings_, admin_, gate_, options) {
    // The tables must exist before cRefreshTDSetting reads the settings table and before any
    // service stores rows.
    EXPECT_TRUE(tables_.cCreateTDSetting());
    EXPECT_TRUE(tables_.cCreateTDUser());
    EXPECT_TRUE(tables_.cCreateTDAccount());
    EXPECT_TRUE(tables_.cCreateTDProfile());
    EXPECT_TRUE(tables_.cCreateTDMessage());
    settings_.cRefreshTDSetting();
    // Gives the server an ID of its own, taken from a new unique ID.
    settings_.Update([](store::ServerSettings& s) { s.ID = NewId(); });
    // The directory slot is given the DirectoryArea wrapper, not the Directory itself, and the
    // audit slot is given the recorder.
    ServerHandlers& h = ctx_.handlers();
    h.logon = &logon_;
    h.presence = &presence_;
    h.directory = &area_;
    h.channels = &channels_;
    h.messages = &messages_;
    h.console = &console_;
    h.audit = &later_;
    // Without this, pipe and chat records from a console would have no recorder to reach, and
    // LaterPartsGetTheirRecords could not see them.
    console_.SetExtensions(later_);
    server_key_ = std::make_shared<RsaKey>();
    EXPECT_TRUE(server_key_->Generate());
    // The key is kept in server_key_, so a test can still reach the server's own RSA key after
    // SetKeys.
    SetKeys(server_key_);
  }
  ~ConsoleServer() override {
    // The context is stopped before the shared tables are closed, in that order.
    ctx_.Stop();
    tables_.CloseSharedTables();
  }

  // Replaces the codec's whole key set. A null RSA key is accepted, which is how a test makes the
  // server lack a key. The stream key is resized to kServerStreamKeySize, and every symmetric key
  // is filled with random bytes.
  void SetKeys(std::shared_ptr<const RsaKey> rsa) {
    ServerKeys keys;
    keys.rsa = std::move(rsa);
    keys.stream_key.resize(kServerStreamKeySize);
    EXPECT_TRUE(RandomBytes(keys.des.data(), keys.des.size()) && RandomBytes(keys.des3.data(), keys.des3.size()) &&
                RandomBytes(keys.aes.data(), keys.aes.size()) &&
                RandomBytes(keys.stream_key.data(), keys.stream_key.size()));
    ctx_.codec().SetKeys(std::move(keys));
  }

  void Set(const std::function<void(store::ServerSettings&)>& change) { settings_.Update(change); }
  // Sets Encrypt and RunningEncrypt to the same code. The directory reads RunningEncrypt through
  // the lambda it was built with.
  void SetEncrypt(std::int32_t code) {
    Set([code](store::ServerSettings& s) { s.Encrypt = s.RunningEncrypt = code; });
  }

  int Port(LinkPort which) {
    if (ctx_.ListenerPort(which) == 0) {
      EXPECT_TRUE(ctx_.StartListener(which, 0, "127.0.0.1"));
    }
    return ctx_.ListenerPort(which);
  }

  // A system account as the loader would leave it.
  void AddAccount(const std::string& account, const std::string& password, bool console, bool pipe = false) {
    auto lock = directory_.LockAccounts();
    TSysAccount& entry = directory_.cAddAccount(account);
    entry.Password = cEncryptString(password);
    entry.Console = console;
    entry.Pipe = pipe;
  }

  // A console through the whole handshake on the loopback; expects it to end as `expected`.
  std::unique_ptr<TestConsole> LogOnConsole(const std::string& account = "", const std::string& password = "",
                                            ConsoleOutcome expected = ConsoleOutcome::kApproved,
                                            testing::ConsoleOptions options = {}) {
    // Starts as kTimeout, so a logon that never reports an outcome shows up as a time-out in the
    // check below.
    ConsoleOutcome outcome = ConsoleOutcome::kTimeout;
    auto console = testing::ConsoleLogon("127.0.0.1", Port(LinkPort::kConsole), account, password, options, &outcome);
    EXPECT_TRUE(console);
    EXPECT_EQ(outcome, expected) << testing::ConsoleOutcomeName(outcome) << " instead of "
                                 << testing::ConsoleOutcomeName(expected);
    // The console is returned even when the outcome was not the expected one, so refused cases can
    // still read last_msg and wait for the close.
    return console;
  }

  // A console whose link the server sees as coming from `address`: one end of a socket pair
  // handed to the console port's connect handler, as the listener would.
  std::unique_ptr<TestConsole> InjectConsole(const std::string& address) {
    // fds[0] becomes the server side of the link, reported as coming from `address`. fds[1] goes
    // to the TestConsole. The connect handler runs on a worker thread, so the test drives the
    // handshake itself afterwards.
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto link = ctx_.transport().MakeConnection(fds[0], address, 40000);
    EXPECT_TRUE(ctx_.workers().Start([this, link] { ctx_.intake().cConsoleNewConnect(link); }));
    return TestConsole::Adopt(fds[1]);
  }

  // A logged-on client that has announced itself with a Status.
  std::unique_ptr<testing::TestClient> Online(const std::string& uid, const std::string& identity) {
    // The logon uses the client port and an empty password, and the test expects it to be approved
    // before the Status is sent.
    testing::LogonOutcome outcome = testing::LogonOutcome::kTimeout;
    auto client = testing::Logon("127.0.0.1", Port(LinkPort::kClient), uid, "", "", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::LogonOutcome::kApproved);
    if (client) {
      // Announces status code 1 with the text "Available" under the given identity.
      EXPECT_TRUE(client->SendStatus(testing::MakeStatus(uid, 1, "Available", identity)));
      // The own status comes back once the server has taken it: a client logged on later does
      // not get it.
      EXPECT_TRUE(WaitFor([&] {
        const auto status = client->ReadUntil(testing::client_msg::kStatus, 1s);
        return status && status->record.cGetString(status_tag::kUID) == uid;
      }, 60s)) << identity << " never saw its own status";
    }
    // Waits on top of that until the directory holds a session ID for the UID, so callers can use
    // SessionOf at once.
    EXPECT_TRUE(WaitFor([&] { return !SessionOf(uid).empty(); }));
    return client;
  }

  // A user in the directory as the loader leaves it, with a stored status of its own.
  void AddUser(const std::string& uid, const std::string& identity, std::int32_t type = kUserTypeLocal) {
    {
      // The braces release the users lock before cBuildUser runs on the finished entry.
      auto lock = directory_.LockUsers();
      TUser& user = directory_.cAddUser(uid);
      user.Identity = identity;
      user.Type = type;
      user.STI = kStatusOffline;
      // Status holds the encoded bytes of a status record with code 2 and the text "Offline",
      // built for this user.
      user.Status = BuildStatus(testing::MakeStatus(uid, 2, "Offline", identity)).bytes();
    }
    presence_.cBuildUser(uid);
  }

  // Returns an empty string both for an unknown UID and for a user with no session.
  std::string SessionOf(const std::string& uid) {
    auto lock = directory_.LockUsers();
    const TUser* user = directory_.cSearchUser(uid);
    return user != nullptr ? user->SessionID : std::string{};
  }

  // The TDUser rows with this UID.
  std::vector<store::UserRow> UserRows(const std::string& uid) {
    std::vector<store::UserRow> rows;
    // Rereads the user table on every call, so the result shows what was written, not the
    // directory's memory.
    for (auto& row : data_.cRefreshTDUser()) {
      if (SameText(row.UID, uid)) rows.push_back(std::move(row));
    }
    return rows;
  }

  std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    // Reads the whole log file again on each call. LogCount matches whole lines exactly, while
    // LogContains matches any part of a line.
    for (const auto& line : test::ReadLogLines(ctx_.log().path())) texts.push_back(test::LogText(line));
    return texts;
  }
  int LogCount(const std::string& text) {
    const auto texts = LogTexts();
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
  }
  // Succeeds once at least one line equals the text exactly, within WaitFor's default wait.
  bool WaitForLog(const std::string& text) {
    return WaitFor([&] { return LogCount(text) > 0; });
  }
  bool LogContains(const std::string& piece) {
    for (const auto& t : LogTexts()) {
      if (t.find(piece) != std::string::npos) return true;
    }
    return false;
  }

  // Declared first, so its path exists before ctx_ and tables_ are built from it.
  TempFolder folder_;
  // Built from the pace and shared by logon_ and console_, so both check logons through one gate.
  LogonGate gate_;
  ServerContext ctx_;
  store::ServerTables tables_;
  store::SettingsTable settings_;
  store::DataTables data_;
  Directory directory_;
  DirectoryArea area_;
  Logon logon_;
  Presence presence_;
  Channels channels_;
  MessageStore messages_;
  // Declared before admin_ and console_, which are given it or a callback into it.
  LaterParts later_;
  ConsoleAdmin admin_;
  ConsoleLinkService console_;
  std::shared_ptr<RsaKey> server_key_;
};

}  // namespace tavrel::server::console_test
