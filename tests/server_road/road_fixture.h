/*
 * Builds a whole server inside the test process for each RoadServer test. The constructor creates
 * the tables, settings, directory, logon and presence services over one ServerContext, then
 * registers them and the two recorders as the context's handlers and installs a new RSA key with
 * random session keys. The client listener opens on first use of Port(). Tests drive the server
 * through TestClient connections and check it through the directory lock, the session table and
 * the log file. The logon service's change-password callback only queues UIDs, and
 * ProcessChangePassword handles them when a test calls it.
 */
#pragma once
// A server in-process for the logon and presence tests: context, tables and settings in a
// temporary folder, the real directory, logon and presence services, the server's keys, and the
// client port on the loopback. Clients are the scripted TestClient.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/rsa_key.h"
#include "protocol/status_record.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/base/connection.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/life/directory.h"
#include "server/road/logon.h"
#include "server/road/presence.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/transport/server_context.h"
#include "tests/peer/test_client.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server::road_test {

using namespace std::chrono_literals;
using life_test::TempFolder;

// Polls until the condition holds; false when it does not within the time.
template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  // Forwards to life_test::WaitUntil with a default limit of ten seconds.
  return life_test::WaitUntil(predicate, timeout);
}
using testing::ClientOptions;
using testing::LogonOutcome;
using testing::TestClient;
namespace cm = testing::client_msg;

// Records the notices the presence service hands to the message store.
class NoticeRecorder : public MessageHandlers {
 public:
  // One captured notice, with its fields and lines copied in when recorded.
  struct Notice {
    std::string recipient, sender, subject;
    std::vector<std::string> lines;
  };
  void cOutMessage(const std::string& recipient, const std::string& sender, const std::string& subject,
                   const std::vector<std::string>& lines) override {
    // The mutex keeps recording and reading the vector from apart from each other.
    std::lock_guard guard(lock_);
    notices_.push_back({recipient, sender, subject, lines});
  }
  // Returns a copy, so the test reads it without holding the lock.
  std::vector<Notice> notices() {
    std::lock_guard guard(lock_);
    return notices_;
  }

 private:
  std::mutex lock_;
  std::vector<Notice> notices_;
};

// Records audit reports.
class AuditRecorder : public AuditLink {
 public:
  // Stores the report number with the record's bytes as they were at the time of the call.
  void cOutStreamEchoAudit(TaggedRecord& record, std::int32_t number) override {
    std::lock_guard guard(lock_);
    reports_.emplace_back(number, record.bytes());
  }
  std::vector<std::pair<std::int32_t, Bytes>> reports() {
    std::lock_guard guard(lock_);
    return reports_;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::int32_t, Bytes>> reports_;
};

inline std::string NewId() { return CreateUniqueID(); }

class RoadServer : public ::testing::Test {
 protected:
  // The gate's waits are off unless a test sets its pace.
  explicit RoadServer(LogonOptions logon_options = {.disconnect_flush_limit = 5000ms}, LinkLimits link_limits = {},
                      LogonPace pace = {.shortest = 0ms})
      : gate_(pace),
        ctx_(ServerOptions{folder_.path(), {}, link_limits}),
        tables_(folder_.path(), [this](std::string_view text) { ctx_.log().cWriteLog(text); }),
        settings_(tables_),
        data_(tables_),
        directory_(ctx_, tables_, data_, [this] { return settings_.Snapshot()->RunningEncrypt; }),
        area_(directory_),
        logon_(ctx_, directory_, settings_, tables_, gate_,
               [this](const std::string& uid) {
                 // Only records the UID under queue_lock_, so the test decides when
                 // ProcessChangePassword acts on it.
                 std::lock_guard guard(queue_lock_);
                 change_password_queue_.push_back(uid);
               },
               logon_options),
        presence_(ctx_, directory_, settings_) {
    // Creates the setting and user tables and loads the settings before the server ID is written
    // into them.
    EXPECT_TRUE(tables_.cCreateTDSetting());
    EXPECT_TRUE(tables_.cCreateTDUser());
    settings_.cRefreshTDSetting();
    // Each fixture gets a new unique server ID.
    server_id_ = NewId();
    settings_.Update([&](store::ServerSettings& s) { s.ID = server_id_; });
    ServerHandlers& h = ctx_.handlers();
    h.logon = &logon_;
    h.presence = &presence_;
    h.directory = &area_;
    h.messages = &notices_;
    h.audit = &audit_;
    // A fresh RSA key for each fixture; a test can install another one through SetKeys.
    server_key_ = std::make_shared<RsaKey>();
    EXPECT_TRUE(server_key_->Generate());
    SetKeys(server_key_);
  }
  ~RoadServer() override {
    // Stops the context before the shared tables close. The members themselves are destroyed after
    // this body, in reverse declaration order.
    ctx_.Stop();
    tables_.CloseSharedTables();
  }

  void SetKeys(std::shared_ptr<const RsaKey> rsa) {
    ServerKeys keys;
    keys.rsa = std::move(rsa);
    // Only the stream key is resized first; des, des3 and aes are filled at the sizes they already
    // have.
    keys.stream_key.resize(kServerStreamKeySize);
    EXPECT_TRUE(RandomBytes(keys.des.data(), keys.des.size()) && RandomBytes(keys.des3.data(), keys.des3.size()) &&
                RandomBytes(keys.aes.data(), keys.aes.size()) &&
                RandomBytes(keys.stream_key.data(), keys.stream_key.size()));
    ctx_.codec().SetKeys(std::move(keys));
  }

  void Set(const std::function<void(store::ServerSettings&)>& change) { settings_.Update(change); }
  void SetEncrypt(std::int32_t code) {
    // Sets both codes, because directory_ reads RunningEncrypt through the lambda given to it in
    // the constructor.
    Set([code](store::ServerSettings& s) { s.Encrypt = s.RunningEncrypt = code; });
  }

  int Port() {
    // Starts the listener on the first call, on port 0 of the loopback, so the system picks a free
    // port; later calls return that same port.
    if (ctx_.ListenerPort(LinkPort::kClient) == 0) {
      EXPECT_TRUE(ctx_.StartListener(LinkPort::kClient, 0, "127.0.0.1"));
    }
    return ctx_.ListenerPort(LinkPort::kClient);
  }

  std::unique_ptr<TestClient> Connect(ClientOptions options = {}) {
    return TestClient::Connect("127.0.0.1", Port(), options);
  }

  // The whole handshake; expects it to end as `expected`.
  std::unique_ptr<TestClient> LogOn(const std::string& uid, const std::string& account = "",
                                    const std::string& password = "", const std::string& code = "",
                                    ClientOptions options = {}, LogonOutcome expected = LogonOutcome::kApproved) {
    // Starts as kTimeout, so if testing::Logon leaves it unchanged the failure reports a timeout.
    LogonOutcome outcome = LogonOutcome::kTimeout;
    auto client = testing::Logon("127.0.0.1", Port(), uid, account, password, code, options, &outcome);
    EXPECT_TRUE(client);
    EXPECT_EQ(outcome, expected) << testing::OutcomeName(outcome) << " instead of " << testing::OutcomeName(expected);
    return client;
  }

  // A logged-on client that has announced itself: Status, then (optionally) RequestStatus.
  std::unique_ptr<TestClient> Online(const std::string& uid, const std::string& identity,
                                     const std::string& version = "3.5.0.0", ClientOptions options = {}) {
    // The version is used twice: it goes into the logon options and into the announced status.
    options.client_version = version;
    auto client = LogOn(uid, "", "", "", options);
    if (client) {
      // Announces the user with the same UID, identity and version it logged on with.
      EXPECT_TRUE(client->SendStatus(testing::MakeStatus(uid, 1, "Available", identity, version)));
    }
    return client;
  }

  // A user in the directory with a stored status of its own (as loaded at start-up).
  void AddUser(const std::string& uid, const std::string& identity, const std::string& account = "",
               const std::string& password = "", bool change_password = false) {
    {
      // The users lock is held only while the record is filled in. Its scope ends before
      // presence_.cBuildUser runs.
      auto lock = directory_.LockUsers();
      TUser& user = directory_.cAddUser(uid);
      user.Identity = identity;
      user.Type = kUserTypeLocal;
      user.STI = kStatusOffline;
      user.Account = account;
      // An empty password is stored as empty bytes; any other password is stored encrypted.
      user.Password = password.empty() ? Bytes{} : cEncryptString(password);
      user.ChangePassword = change_password;
      user.Status = BuildStatus(testing::MakeStatus(uid, 2, "Offline", identity)).bytes();
    }
    presence_.cBuildUser(uid);
  }

  // What the 1-second timer does with the change-password queue.
  void ProcessChangePassword() {
    // Swapping under the lock takes the whole queue and leaves it empty. UIDs queued during the
    // loop wait for the next call.
    std::vector<std::string> queued;
    {
      std::lock_guard guard(queue_lock_);
      queued.swap(change_password_queue_);
    }
    for (const std::string& uid : queued) {
      std::string session;
      {
        auto lock = directory_.LockUsers();
        // For a UID missing from the directory, the session stays empty and is still passed to
        // cOutUserChangePassword.
        if (const TUser* user = directory_.cSearchUser(uid)) session = user->SessionID;
      }
      logon_.cOutUserChangePassword(session);
    }
  }

  std::string SessionOf(const std::string& uid) {
    auto lock = directory_.LockUsers();
    const TUser* user = directory_.cSearchUser(uid);
    // Returns an empty string when the UID is not in the directory.
    return user != nullptr ? user->SessionID : std::string{};
  }

  // The session of the client whose logon named this UID.
  std::string SessionByUID(const std::string& uid) {
    // Returns the first client session whose UID matches, compared with SameText; returns empty
    // when none matches.
    for (const std::string& id : ctx_.sessions().cGetSessionsByType(kSessionClient)) {
      if (SameText(ctx_.sessions().cGetSessionUID(id), uid)) return id;
    }
    return {};
  }

  // The session of a connected client, found by the client's port.
  std::string SessionOfClient(TestClient& client) {
    std::string found;
    // Matches a server session's peer port to the client's local port. The result is empty if no
    // session matches within the ten-second wait.
    WaitFor([&] {
      // The session table stays locked while each poll scans it.
      auto lock = ctx_.sessions().Lock();
      for (std::size_t i = 0; i < ctx_.sessions().Count(); ++i) {
        const TSession& s = ctx_.sessions().At(i);
        if (s.ServerThread && s.ServerThread->peer_port() == client.peer().local_port()) found = s.SessionID;
      }
      return !found.empty();
    });
    return found;
  }

  // Reads the log file again on every call.
  std::vector<std::string> LogTexts() { return life_test::LogTexts(ctx_.log().path()); }
  int LogCount(const std::string& text) {
    const auto texts = LogTexts();
    // Counts only entries that equal the text exactly.
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
  }
  bool WaitForLog(const std::string& text) {
    return WaitFor([&] { return LogCount(text) > 0; });
  }
  bool LoggedStartingWith(const std::string& prefix) {
    for (const auto& t : LogTexts()) {
      if (t.starts_with(prefix)) return true;
    }
    return false;
  }

  // Members are constructed in declaration order, so folder_ comes first because ctx_ and tables_
  // use its path. The tables come before the settings and data, and directory_ before the services
  // that use it.
  TempFolder folder_{"tavrel-road"};
  // Declared ahead of logon_, which receives it in the constructor.
  LogonGate gate_;
  ServerContext ctx_;
  store::ServerTables tables_;
  store::SettingsTable settings_;
  store::DataTables data_;
  Directory directory_;
  DirectoryArea area_;
  Logon logon_;
  Presence presence_;
  NoticeRecorder notices_;
  AuditRecorder audit_;
  std::shared_ptr<RsaKey> server_key_;
  std::string server_id_;
  // Guards the queue, which is shared by the logon callback and ProcessChangePassword.
  std::mutex queue_lock_;
  std::vector<std::string> change_password_queue_;
};

}  // namespace tavrel::server::road_test
