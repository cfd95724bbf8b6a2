// The logon handshake and presence against the built TavrelS program, each server in its own
// temporary folder with its own client port, and scripted clients on the loopback.
#include <gtest/gtest.h>

#include "platform/single_instance.h"
#include "protocol/status_record.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/road/logon.h"
#include "server/store/table_rows.h"
#include "tests/peer/test_client.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server::road_test {
namespace {

using namespace std::chrono_literals;
using life_test::ChildProcess;
using life_test::TempFolder;
using testing::ClientOptions;
using testing::LogonOutcome;
using testing::Received;
using testing::TestClient;
using testing::WireStep;
namespace cm = testing::client_msg;

// Start waits until the log holds this line exactly once, so the text has to match the line the
// server writes on start.
constexpr char kStarted[] = "Tavrel Server has started.";
// How long a drain keeps listening after the expected records, so that a duplicate or stray record
// would still show up in the result.
constexpr auto kQuiet = 300ms;

// One row of the user table, written by Seed before the program starts; each row gets STI 2, an
// Offline status and Type 1.
struct SeedUser {
  std::string uid;
  std::string identity;
  std::string account;
  std::string password;  // plain; stored in string-cipher form
  bool change_password = false;
};

class ServerProgram : public ::testing::Test {
 protected:
  // The server is stopped with SIGTERM and must exit with 0. The whole log is then scanned: any
  // line starting with "Exception:" fails the test, unless it ends with "] cGetIPAddress".
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Signal(SIGTERM));
      EXPECT_EQ(server_->Wait(), 0);
    }
    for (const auto& line : Log()) {
      EXPECT_FALSE(line.starts_with("Exception:") && !line.ends_with("] cGetIPAddress")) << line;
    }
  }

  // Settings and users written before the start, then the program started.
  void Start(const std::function<void(store::ServerSettings&)>& change, const std::vector<SeedUser>& users = {}) {
    // The reserved port becomes the client port; a port of 0 means no reservation was made, and
    // the test stops here.
    port_ = reserved_port_.port();
    ASSERT_GT(port_, 0);
    // The ephemeral ports are set first, then the client port, then the test's own change, so a
    // change can override either of them.
    life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
      life_test::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(port_);
      if (change) change(s);
    });
    // Seeding writes straight into the data folder's tables, before the child process is created.
    if (!users.empty()) Seed(users);
    const ChildProcess::Options options = life_test::ServerProcess(TAVREL_SERVER_PROGRAM, data_, locks_);
    server_ = std::make_unique<ChildProcess>(options);
    // The wait ends either on the start line or on the child's exit. The running check that
    // follows tells the two apart and prints the child's stderr on failure.
    ASSERT_TRUE(life_test::WaitUntil([&] { return life_test::Count(Log(), kStarted) == 1 || !server_->running(); }));
    ASSERT_TRUE(server_->running()) << life_test::ReadFile(data_ / "stderr");
  }

  void Seed(const std::vector<SeedUser>& users) {
    // Any error text reported by the store becomes a test failure rather than a silent skip.
    store::ServerTables tables(data_.path(), [](std::string_view text) { ADD_FAILURE() << text; });
    ASSERT_TRUE(tables.cCreateTDUser());
    {
      auto use = tables.Use(store::TableId::kUser);
      ASSERT_TRUE(use);
      for (const SeedUser& u : users) {
        // The Status column holds a built status record, here with code 2 and "Offline", in byte
        // form.
        const std::string status = BuildStatus(testing::MakeStatus(u.uid, 2, "Offline", u.identity)).bytes();
        const std::array<store::Field, 8> fields{{
            {"UID", u.uid},
            {"Identity", u.identity},
            {"STI", std::int64_t{2}},
            {"Status", status},
            {"Type", std::int64_t{1}},
            {"Account", u.account},
            {"Password", u.password.empty() ? std::string{} : cEncryptString(u.password)},
            {"ChangePassword", u.change_password},
        }};
        sqlite::Error error;
        ASSERT_TRUE(store::InsertRow(*use, store::kUserLayout, fields, error)) << error.message;
      }
    }
    // The tables are closed before Start launches the program.
    tables.CloseSharedTables();
  }

  // The log file is read again on each call, so the polling waits always see fresh lines.
  std::vector<std::string> Log() const { return life_test::LogTexts(data_ / "TavrelS.log"); }
  // The wait passes once at least one line counts as matching the text; it gives up after 20 s.
  bool WaitForLog(const std::string& text) {
    return life_test::WaitUntil([&] { return life_test::Count(Log(), text) > 0; }, 20s);
  }

  std::unique_ptr<TestClient> LogOn(const std::string& uid, const std::string& account = "",
                                    const std::string& password = "", const std::string& code = "",
                                    ClientOptions options = {}, LogonOutcome expected = LogonOutcome::kApproved) {
    // The outcome starts as kTimeout, so a client that never reports one shows up as a timeout.
    LogonOutcome outcome = LogonOutcome::kTimeout;
    auto client = testing::Logon("127.0.0.1", port_, uid, account, password, code, options, &outcome);
    // EXPECT rather than ASSERT: the client is returned even when the outcome differs, so refusal
    // tests can still read its last message and wait for the link to close.
    EXPECT_TRUE(client);
    EXPECT_EQ(outcome, expected) << testing::OutcomeName(outcome);
    return client;
  }

  // Session acks are dropped from the transcript. Each remaining step is compared as its sender
  // ('S' or 'C'), its message number and its marker.
  static std::vector<WireStep> Handshake(const TestClient& client) {
    std::vector<WireStep> steps = client.transcript();
    std::erase_if(steps, [](const WireStep& s) { return s.number == cm::kSessionAck; });
    return steps;
  }

  TempFolder data_{"tavrel-road-data"};
  TempFolder locks_{"tavrel-road-locks"};
  std::unique_ptr<ChildProcess> server_;
  life_test::ReservedPort reserved_port_;
  int port_ = 0;
};

// Only single kStatus records are counted; statuses packed into batches are not.
int CountStatusesOf(const std::vector<Received>& records, const std::string& uid) {
  return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const Received& r) {
    return r.number == cm::kStatus && r.record.cGetString(status_tag::kUID) == uid;
  }));
}

// Everything until a status of the user has come, and until the link has been quiet for kQuiet
// after it, so that a second copy would show too.
std::vector<Received> CollectStatusOf(TestClient& client, const std::string& uid) {
  std::vector<Received> seen;
  // The wait's result is ignored: if no status of the user arrives, the returned records hold
  // none, and the caller's count of 1 fails instead.
  life_test::WaitUntil([&] {
    for (Received& r : client.Drain(20ms)) seen.push_back(std::move(r));
    return CountStatusesOf(seen, uid) > 0;
  });
  for (Received& r : client.Drain(kQuiet)) seen.push_back(std::move(r));
  return seen;
}

TEST_F(ServerProgram, FixedKeyHandshakeCompletes) {
  Start({});
  auto client = LogOn(CreateUniqueID());
  ASSERT_TRUE(client && client->approved());
  // Under the fixed key, every step of the handshake carries marker 24, and no session key is
  // handed out.
  const std::vector<WireStep> expected{{'S', 200, 24}, {'C', 208, 24}, {'S', 203, 24}, {'C', 203, 24},
                                       {'S', 207, 24}, {'C', 207, 24}, {'S', 205, 24}};
  EXPECT_EQ(Handshake(*client), expected);
  EXPECT_TRUE(client->session_key().empty());
}

TEST_F(ServerProgram, AesHandshakeSignsTheKeyAndSwitchesToTheSessionCipher) {
  Start([](store::ServerSettings& s) { s.Encrypt = 104; });
  const std::string uid = CreateUniqueID();
  auto client = LogOn(uid);
  ASSERT_TRUE(client && client->approved());
  EXPECT_TRUE(client->server_key_verified());
  EXPECT_EQ(client->cipher_code(), 104);
  // With cipher 104, the client's 203 and the server's 207 carry marker 19, and the Approved 205
  // carries marker 22. Together with the 16-byte session key, this shows the switch to the session
  // cipher.
  const std::vector<WireStep> expected{{'S', 200, 24}, {'C', 208, 24}, {'S', 203, 24}, {'C', 203, 19},
                                       {'S', 207, 19}, {'C', 207, 24}, {'S', 205, 22}};
  EXPECT_EQ(Handshake(*client), expected);
  EXPECT_EQ(client->session_key().size(), 16u);

  ASSERT_TRUE(client->SendStatus(testing::MakeStatus(uid, 1, "Available", "Aes User")));
  const auto status = client->ReadUntil(cm::kStatus);
  ASSERT_TRUE(status);
  // Records after approval stay under the session cipher: the status fan-out also comes back with
  // marker 22.
  EXPECT_EQ(status->marker, 22);
  EXPECT_EQ(status->record.cGetString(status_tag::kStatusText), "Available");
}

TEST_F(ServerProgram, WrongGlobalCodeIsDeniedAndTheLinkCloses) {
  Start([](store::ServerSettings& s) { s.GlobalCode = "Sesame"; });
  // The code "Open" differs from the configured "Sesame". The client is told "Access denied."
  // without keeping its location, and the server then closes the link.
  auto refused = LogOn(CreateUniqueID(), "", "", "Open", {}, LogonOutcome::kDisconnected);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->last_msg(), "Access denied.");
  EXPECT_EQ(refused->last_keep_location(), false);
  EXPECT_TRUE(refused->WaitClosed());
  EXPECT_TRUE(WaitForLog("Security: 127.0.0.1 access denied."));

  // A new link with the right code is admitted after the refusal.
  auto admitted = LogOn(CreateUniqueID(), "", "", "Sesame");
  EXPECT_TRUE(admitted && admitted->approved());
}

TEST_F(ServerProgram, AccountsRefuseABadPasswordAndAskAFlaggedUserForANewOne) {
  // The final true sets the ChangePassword flag, which makes the server ask Ivy for a new password
  // once she is online.
  const SeedUser ivy{CreateUniqueID(), "Ivy", "ivy", "ivy-pass", true};
  Start([](store::ServerSettings& s) { s.UserAccounts = true; }, {ivy});

  // A wrong password yields kLogonFailed and a security line in the log.
  LogOn(ivy.uid, "ivy", "wrong", "", {}, LogonOutcome::kLogonFailed);
  EXPECT_TRUE(WaitForLog("Security: 127.0.0.1 access denied, invalid logon."));

  // The client offers a fresh UID; the server replaces it with the UID of the account's owner.
  auto client = LogOn(CreateUniqueID(), "ivy", "ivy-pass");
  ASSERT_TRUE(client && client->approved());
  EXPECT_EQ(client->uid(), ivy.uid) << "the account names the user";
  ASSERT_TRUE(client->SendStatus(testing::MakeStatus(ivy.uid, 1, "Available", "Ivy")));
  const auto ask = client->ReadUntil(cm::kPasswordChange, 20s);
  ASSERT_TRUE(ask) << "the timer relays the change-password queue";
  TaggedRecord answer = TaggedRecord::WithMessage(cm::kPasswordChange);
  // The answer carries the new password in string-cipher form; once the change is logged, a new
  // logon with that password must be approved.
  answer.AddString(logon_msg::tag::kPassword, cEncryptString("fresh-pass"));
  ASSERT_TRUE(client->Send(answer));
  EXPECT_TRUE(WaitForLog("Ivy has changed password."));
  client->Close();

  auto again = LogOn(CreateUniqueID(), "ivy", "fresh-pass");
  EXPECT_TRUE(again && again->approved());
}

TEST_F(ServerProgram, StatusesFanOutReachNewAndOldClientsAndALostSignalIsPublished) {
  std::vector<SeedUser> users;
  // The users have no account and no password, so each one is only an Offline row to report.
  for (int i = 0; i < 120; ++i) users.push_back({CreateUniqueID(), "User " + std::to_string(i), "", ""});
  Start({}, users);
  std::vector<std::string> in_order;
  for (const auto& u : users) in_order.push_back(u.uid);
  // The statuses are expected in the order of sorted UIDs, whether they come in batches or one by
  // one.
  std::sort(in_order.begin(), in_order.end());
  const std::string ann = users[0].uid, bob = users[1].uid;

  // Ann's client is new enough for batches: 1, 50, 50 and 19 users.
  ClientOptions recent;
  recent.client_version = "3.0.3.465";
  auto cann = LogOn(ann, "", "", "", recent);
  ASSERT_TRUE(cann);
  ASSERT_TRUE(cann->SendStatus(testing::MakeStatus(ann, 1, "Available", "User 0", "3.0.3.465")));
  ASSERT_TRUE(cann->ReadUntil(cm::kStatus));
  ASSERT_TRUE(cann->Send(BuildRequestStatus()));
  std::vector<std::size_t> sizes;
  std::vector<std::string> seen;
  // Exactly four batch records are read. Each one is unpacked and its UIDs are appended in the
  // order they arrive.
  for (int i = 0; i < 4; ++i) {
    const auto batch = cann->ReadUntil(cm::kStatusBatch);
    ASSERT_TRUE(batch);
    const auto statuses = ReadStatusBatch(batch->record);
    ASSERT_TRUE(statuses);
    sizes.push_back(statuses->size());
    for (const Bytes& s : *statuses) seen.push_back(ReadStatus(TaggedRecord(s)).uid);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 50, 50, 19}));
  EXPECT_EQ(seen, in_order);

  // Bob's older client gets them record by record.
  ClientOptions older;
  // One build lower than Ann's client, which is enough to get the statuses record by record
  // instead of in batches.
  older.client_version = "3.0.3.464";
  auto cbob = LogOn(bob, "", "", "", older);
  ASSERT_TRUE(cbob);
  ASSERT_TRUE(cbob->SendStatus(testing::MakeStatus(bob, 1, "Available", "User 1", "3.0.3.464")));
  ASSERT_TRUE(cbob->ReadUntil(cm::kStatus));
  // Bob's own fan-out is drained first, so that it does not count among the 120 statuses read
  // next.
  cbob->Drain(kQuiet);
  ASSERT_TRUE(cbob->Send(BuildRequestStatus()));
  seen.clear();
  for (int i = 0; i < 120; ++i) {
    const auto status = cbob->ReadUntil(cm::kStatus);
    ASSERT_TRUE(status) << i;
    seen.push_back(status->record.cGetString(status_tag::kUID));
  }
  EXPECT_EQ(seen, in_order);
  // After the 120 statuses, nothing else may arrive within kQuiet.
  EXPECT_TRUE(cbob->Drain(kQuiet).empty());

  // A change reaches each allowed session once.
  cann->Drain(kQuiet);
  ASSERT_TRUE(cann->SendStatus(testing::MakeStatus(ann, 4, "Away", "User 0", "3.0.3.465")));
  EXPECT_EQ(CountStatusesOf(CollectStatusOf(*cbob, ann), ann), 1);
  EXPECT_EQ(CountStatusesOf(CollectStatusOf(*cann, ann), ann), 1);

  // Ann's link dies without a sign-off.
  cann->Close();
  const auto lost = cbob->ReadUntil(cm::kStatus);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->record.cGetString(status_tag::kUID), ann);
  EXPECT_EQ(lost->record.cGetInteger(status_tag::kStatusCode), 2);
  EXPECT_EQ(lost->record.cGetString(status_tag::kStatusText), "Offline (Lost Signal)");
  EXPECT_TRUE(WaitForLog("User 0 abrupt disconnect."));
}

}  // namespace
}  // namespace tavrel::server::road_test
