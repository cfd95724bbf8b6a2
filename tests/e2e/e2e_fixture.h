#pragma once
// The built server program in a temporary folder with its own client port, users written into
// its table before the start, scripted clients and whole headless clients on the loopback.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/single_instance.h"
#include "platform/sqlite/sqlite_database.h"
#include "protocol/status_record.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"
#include "session_fixture.h"
#include "tests/peer/test_client.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::e2e {

using namespace std::chrono_literals;
using server::life_test::ChildProcess;
using server::life_test::TempFolder;
using tavrel::testing::LogonOutcome;
using tavrel::testing::Received;
using tavrel::testing::TestClient;

using ClosedTcpPort = server::life_test::ClosedPort;

struct SeedUser {
  std::string uid;
  std::string identity;
  std::string account = {};
  std::string password = {};  // plain; stored in string-cipher form
};

// Runs the event loop of the in-process clients while waiting.
inline bool Until(const std::function<bool()>& done, int timeout_ms = 60000) {
  return client::testing::WaitUntil(done, timeout_ms);
}

class ServerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Signal(SIGTERM));
      EXPECT_EQ(server_->Wait(), 0);
    }
  }

  void StartServer(std::int32_t encrypt = 106, const std::vector<SeedUser>& users = {},
                   const std::function<void(store::ServerSettings&)>& more = {}) {
    ASSERT_GT(port_, 0);
    if (!users.empty()) Seed(users);
    server::life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
      server::life_test::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(port_);
      s.Encrypt = encrypt;
      if (more) more(s);
    });
    server_ = std::make_unique<ChildProcess>(ServerOptions());
    ASSERT_TRUE(server::life_test::WaitUntil(
        [&] { return server::life_test::Count(Log(), "Tavrel Server has started.") == 1 || !server_->running(); }));
    ASSERT_TRUE(server_->running()) << server::life_test::ReadFile(data_ / "stderr");
  }
  // The server stopped as the system stops it, and started again on what its folder holds.
  void StopServer() {
    ASSERT_TRUE(server_);
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), 0);
    server_.reset();
  }
  void StartServerAgain() {
    const int starts = server::life_test::Count(Log(), "Tavrel Server has started.");
    server_ = std::make_unique<ChildProcess>(ServerOptions());
    ASSERT_TRUE(server::life_test::WaitUntil(
        [&] { return server::life_test::Count(Log(), "Tavrel Server has started.") > starts || !server_->running(); }));
    ASSERT_TRUE(server_->running()) << server::life_test::ReadFile(data_ / "stderr");
  }
  std::vector<std::string> StoredIds() const { return server::life_test::StoredMessageIds(data_.path()); }

  void Seed(const std::vector<SeedUser>& users) {
    store::ServerTables tables(data_.path(), [](std::string_view text) { ADD_FAILURE() << text; });
    ASSERT_TRUE(tables.cCreateTDUser());
    {
      auto use = tables.Use(store::TableId::kUser);
      ASSERT_TRUE(use);
      for (const SeedUser& u : users) {
        const std::string status = BuildStatus(tavrel::testing::MakeStatus(u.uid, 2, "Offline", u.identity)).bytes();
        const std::array<store::Field, 8> fields{{{"UID", u.uid},
                                                          {"Identity", u.identity},
                                                          {"STI", std::int64_t{2}},
                                                          {"Status", status},
                                                          {"Type", std::int64_t{1}},
                                                          {"Account", u.account},
                                                          {"Password", u.password.empty() ? std::string{} : cEncryptString(u.password)},
                                                          {"ChangePassword", false}}};
        sqlite::Error error;
        ASSERT_TRUE(store::InsertRow(*use, store::kUserLayout, fields, error)) << error.message;
      }
    }
    tables.CloseSharedTables();
  }

  std::vector<std::string> Log() const { return server::life_test::LogTexts(data_ / "TavrelS.log"); }
  bool LogHas(const std::string& text) { return server::life_test::Count(Log(), text) > 0; }
  // The server's last lines, for a failure.
  std::string ServerTail() const {
    const auto lines = Log();
    std::string text = "\n---- server log ----\n";
    for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A scripted client logged on with the UID; it announces itself Available.
  // Returns once the server has taken that status, so that the user is online there.
  std::unique_ptr<TestClient> Scripted(const std::string& uid, const std::string& identity) {
    LogonOutcome outcome = LogonOutcome::kTimeout;
    auto c = tavrel::testing::Logon("127.0.0.1", port_, uid, "", "", "", {}, &outcome);
    EXPECT_EQ(outcome, LogonOutcome::kApproved) << tavrel::testing::OutcomeName(outcome);
    if (c) {
      const std::size_t from = Log().size();
      c->SendStatus(tavrel::testing::MakeStatus(uid, 1, "Available", identity));
      EXPECT_TRUE(Until([&] {
        return LoggedSince(from, [&](const std::string& line) {
          return line == identity + " user online." || line.starts_with(identity + " status changed.");
        });
      })) << ServerTail();
    }
    return c;
  }
  // Another user's session comes and goes (it logs on, announces itself and ends), without
  // running the events of this process: its clients wait meanwhile.
  void PassingSession(const std::string& identity) {
    LogonOutcome outcome = LogonOutcome::kTimeout;
    const std::string uid = CreateUniqueID();
    auto passing = tavrel::testing::Logon("127.0.0.1", port_, uid, "", "", "", {}, &outcome);
    ASSERT_EQ(outcome, LogonOutcome::kApproved);
    ASSERT_TRUE(passing->SendStatus(tavrel::testing::MakeStatus(uid, 1, "Available", identity)));
    ASSERT_TRUE(server::life_test::WaitUntil([&] { return LogHas(identity + " user online."); })) << ServerTail();
    passing->Close();
  }
  // A headless client in this process, logged on to the server.
  // Returns once the server has taken its first status, so that channels reach it live. Only
  // this client's own line counts: another user's status taken meanwhile says nothing of it.
  void StartClient(client::testing::SessionClient& c, std::vector<std::string> arguments = {"/SUPPRESS"}) {
    const std::size_t from = Log().size();
    c.AddLocation(address());
    c.Start(std::move(arguments));
    ASSERT_TRUE(Until([&] {
      if (!c.rt().session().approved()) return false;
      const std::string online = c.rt().presence().StatusIdentity() + " user online.";
      return LoggedSince(from, [&](const std::string& line) { return line == online; });
    })) << c.Log() << ServerTail();
  }
  // A server log line from line `from` on that satisfies `match`.
  bool LoggedSince(std::size_t from, const std::function<bool(const std::string&)>& match) const {
    const auto lines = Log();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (match(lines[i])) return true;
    return false;
  }
  int OnlineLines() {
    int n = 0;
    for (const std::string& line : Log()) n += line.ends_with(" user online.");
    return n;
  }

  ChildProcess::Options ServerOptions() const {
    ChildProcess::Options options = server::life_test::ServerProcess(TAVREL_SERVER_PROGRAM, data_, locks_);
    for (const auto& [name, value] : server_environment_) options.environment[name] = value;
    return options;
  }

  // More of the server's environment, for the starts that follow.
  std::map<std::string, std::string> server_environment_;
  TempFolder data_{"tavrel-e2e-data"};
  TempFolder locks_{"tavrel-e2e-locks"};
  std::unique_ptr<ChildProcess> server_;
  // Held for the fixture's life, so that no parallel test takes it before the server binds it.
  server::life_test::ReservedPort reserved_port_;
  int port_ = reserved_port_.port();
};

// A Message record as a composer builds it, after a Join of the recipients to its channel.
inline TaggedRecord MessageTo(const std::string& channel, const std::string& sender_uid, const std::string& subject,
                              double sent, bool receipt = false) {
  TaggedRecord r = TaggedRecord::WithMessage(100);
  r.AddString(9, channel).AddString(101, CreateUniqueID()).AddString(103, "Anna").AddString(109, sender_uid);
  r.AddString(105, subject).AddDateTime(106, sent).AddBoolean(5, receipt);
  r.AddStream(104, "<html><body>Hello</body></html>");
  return r;
}

inline bool SendMessage(TestClient& from, const std::string& to_uid, const TaggedRecord& message) {
  TaggedRecord join = TaggedRecord::WithMessage(1);
  join.AddString(9, message.cGetString(9)).AddString(10, to_uid);
  return from.Send(join) && from.Send(message);
}

}  // namespace tavrel::e2e
