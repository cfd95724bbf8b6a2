// The console link and the console's administration against the built TavrelS program, each
// server in its own temporary folder with its own ports, a scripted console and scripted
// clients on the loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <ostream>

#include "platform/single_instance.h"
#include "protocol/date_time.h"
#include "protocol/status_record.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/console/console_admin.h"
#include "server/store/data_tables.h"
#include "server/store/table_rows.h"
#include "tests/peer/test_client.h"
#include "tests/peer/test_console.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server::console_test {
namespace {

using namespace std::chrono_literals;
using life_test::ChildProcess;
using life_test::TempFolder;
using testing::ConsoleOutcome;
using testing::ConsoleReceived;
using testing::TestConsole;
namespace ct = testing::console_msg;
namespace at = console_admin_tag;
namespace st = setting_tag;

// Run counts this log line before and after a launch, so a start line left by an earlier run
// cannot end the wait early. kQuiet is how long a read waits when the test expects silence or
// drains a client.
constexpr char kStarted[] = "Tavrel Server has started.";
constexpr auto kQuiet = 300ms;
// This is the message a connected client receives when a console deletes a user; the deletion test
// waits for it by this number.
constexpr std::int32_t kClientUserDelete = 803;

// Copies each tag and value out of the record, in the record's own order and keeping repeated
// tags, so that tests can compare the tag order and the values after the record is gone.
std::vector<std::pair<std::int32_t, Bytes>> RecordPairs(const TaggedRecord& record) {
  std::vector<std::pair<std::int32_t, Bytes>> pairs;
  record.ForEachPair([&](std::int32_t tag, ByteView value) {
    pairs.emplace_back(tag, Bytes(value));
    return true;
  });
  return pairs;
}

// Each test gets its own data folder, lock folder and two reserved ports. Start writes the
// settings and accounts and then calls Run; Restart stops and reruns on the same folder, so stored
// data carries over; TearDown stops the program and scans its log.
class ConsoleProgram : public ::testing::Test {
 protected:
  // Stop runs before the scan so the log is complete. Any "Exception:" line fails the test unless
  // it ends with "] cGetIPAddress", which is tolerated.
  void TearDown() override {
    Stop();
    for (const auto& line : Log()) {
      EXPECT_FALSE(line.starts_with("Exception:") && !line.ends_with("] cGetIPAddress")) << line;
    }
  }

  // Settings and accounts written before the first start, then the program started.
  void Start(const std::function<void(store::ServerSettings&)>& change,
             const std::vector<store::AccountRow>& accounts = {}) {
    // A port of zero means the reservation gave nothing, and the test stops there.
    client_port_ = reserved_client_port_.port();
    console_port_ = reserved_console_port_.port();
    ASSERT_GT(client_port_, 0);
    ASSERT_GT(console_port_, 0);
    // Ephemeral ports are set first, then the two ports the test connects to, and the caller's
    // change last, so it can override any of them.
    life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
      life_test::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(client_port_);
      s.PortSREMD = std::to_string(console_port_);
      if (change) change(s);
    });
    // The account table is created and filled only when accounts are given. It is closed before
    // the launch so the program opens it itself.
    if (!accounts.empty()) {
      // Any error text the tables report becomes a test failure.
      store::ServerTables tables(data_.path(), [](std::string_view text) { ADD_FAILURE() << text; });
      ASSERT_TRUE(tables.cCreateTDAccount());
      store::DataTables data(tables);
      ASSERT_TRUE(data.cSaveTDAccounts(accounts));
      tables.CloseSharedTables();
    }
    Run();
  }

  // Starts the program on what the folder holds.
  void Run() {
    // The wait ends either on one more start line or on the process exiting. The assertion after
    // it tells these apart and prints the program's stderr.
    const int starts = life_test::Count(Log(), kStarted);
    const ChildProcess::Options options = life_test::ServerProcess(TAVREL_SERVER_PROGRAM, data_, locks_);
    server_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(life_test::WaitUntil(
        [&] { return life_test::Count(Log(), kStarted) == starts + 1 || !server_->running(); }));
    ASSERT_TRUE(server_->running()) << life_test::ReadFile(data_ / "stderr");
  }

  // Does nothing when no program runs, so the Stop in TearDown after an explicit Stop is harmless.
  // SIGTERM must lead to exit code 0.
  void Stop() {
    if (!server_) return;
    EXPECT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), 0);
    server_.reset();
  }

  void Restart() {
    Stop();
    Run();
  }

  // Rereads the whole log file on each call; LogContains matches the piece anywhere inside a line.
  std::vector<std::string> Log() const { return life_test::LogTexts(data_ / "TavrelS.log"); }
  bool LogContains(const std::string& piece) const {
    for (const auto& line : Log()) {
      if (line.find(piece) != std::string::npos) return true;
    }
    return false;
  }

  // Empty account and password suit servers without console accounts. The outcome starts as
  // kTimeout, so a logon that never reports shows up as a mismatch. The console is returned even
  // when refused, so callers can read its last message.
  std::unique_ptr<TestConsole> LogOnConsole(const std::string& account = "", const std::string& password = "",
                                            ConsoleOutcome expected = ConsoleOutcome::kApproved) {
    ConsoleOutcome outcome = ConsoleOutcome::kTimeout;
    auto console = testing::ConsoleLogon("127.0.0.1", console_port_, account, password, {}, &outcome);
    EXPECT_TRUE(console);
    EXPECT_EQ(outcome, expected) << testing::ConsoleOutcomeName(outcome);
    return console;
  }

  // Logs a client on with empty credentials, sends status 1 "Available", and waits until the
  // server echoes that status back.
  std::unique_ptr<testing::TestClient> Online(const std::string& uid, const std::string& identity) {
    testing::LogonOutcome outcome = testing::LogonOutcome::kTimeout;
    auto client = testing::Logon("127.0.0.1", client_port_, uid, "", "", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::LogonOutcome::kApproved);
    if (client) {
      EXPECT_TRUE(client->SendStatus(testing::MakeStatus(uid, 1, "Available", identity)));
      // The own status comes back once the server has taken it: a client logged on later does
      // not get it.
      EXPECT_TRUE(life_test::WaitUntil([&] {
        const auto status = client->ReadUntil(testing::client_msg::kStatus, 1s);
        return status && status->record.cGetString(status_tag::kUID) == uid;
      })) << identity << " never saw its own status";
    }
    return client;
  }

  // The answer to a request on an approved console.
  static std::optional<ConsoleReceived> Ask(TestConsole& console, const TaggedRecord& request, std::int32_t answer) {
    EXPECT_TRUE(console.Send(request));
    return console.ReadUntil(answer);
  }

  // The folders outlive every Restart within a test; the ports are reserved once per test.
  TempFolder data_{"tavrel-console-data"};
  TempFolder locks_{"tavrel-console-locks"};
  std::unique_ptr<ChildProcess> server_;
  life_test::ReservedPort reserved_client_port_;
  life_test::ReservedPort reserved_console_port_;
  int client_port_ = 0;
  int console_port_ = 0;
};

// code is stored as the Encrypt setting; console_accounts decides whether a console must log on
// with an account.
struct HandshakeCase {
  std::int32_t code;
  bool console_accounts;
};
// Gives gtest a readable description of each case in failure output.
void PrintTo(const HandshakeCase& c, std::ostream* out) {
  *out << c.code << (c.console_accounts ? " with console accounts" : " without console accounts");
}

class ConsoleProgramHandshake : public ConsoleProgram, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(ConsoleProgramHandshake, ApprovesTheRightConsoleAndClosesTheOthers) {
  const auto code = GetParam().code;
  const auto accounts = GetParam().console_accounts;
  // admin, with its first flag set, is approved; piper, with only its second flag set, is refused
  // later despite the right password.
  Start([&](store::ServerSettings& s) { s.Encrypt = code;
    s.ConsoleAccounts = accounts; },
        {{"admin", cEncryptString("admin-password"), true, false},
         {"piper", cEncryptString("piper-password"), false, true}});

  auto console = accounts ? LogOnConsole("admin", "admin-password") : LogOnConsole();
  ASSERT_TRUE(console);
  EXPECT_EQ(console->cipher_code(), code);
  EXPECT_EQ(console->account_required(), std::optional<bool>(accounts));
  // Every code other than 106 is expected to yield a 16-byte session key and different values on
  // the two middle steps. The last step's value is code - 101 + 19, so 24 for 106 and 22 for 104.
  const bool block = code != 106;
  const std::vector<TestConsole::Step> expected{
      {'S', ct::kUserConnect, 24}, {'C', ct::kIdentify, 24},        {'S', ct::kUserLogon, 24},
      {'C', ct::kUserLogon, block ? 19 : 24}, {'S', ct::kSecurity, block ? 19 : 24}, {'C', ct::kSecurity, 24},
      {'S', ct::kApproved, code - 101 + 19}};
  EXPECT_EQ(console->transcript(), expected);
  EXPECT_EQ(console->session_key().size(), block ? 16u : 0u);
  // A settings round trip shows the approved console is actually served.
  EXPECT_TRUE(Ask(*console, TaggedRecord::WithMessage(ct::kSettingGet), ct::kSettingSet));

  // Both a wrong password and a refused account end in "Access denied.", a closed connection and
  // one security line each, two in all.
  if (accounts) {
    for (const auto& [account, password] : std::vector<std::pair<std::string, std::string>>{
             {"admin", "wrong-password"}, {"piper", "piper-password"}}) {
      SCOPED_TRACE(account);
      auto refused = LogOnConsole(account, password, ConsoleOutcome::kDisconnected);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->last_msg(), "Access denied.");
      EXPECT_TRUE(refused->WaitClosed());
    }
    EXPECT_TRUE(life_test::WaitUntil([&] { return life_test::Count(Log(), "Security: 127.0.0.1 access denied.") == 2; }));
  }
  // Neither the plain nor the enciphered form of any password may reach the log.
  for (const std::string secret : {"admin-password", "wrong-password", "piper-password"}) {
    EXPECT_FALSE(LogContains(secret)) << secret;
    EXPECT_FALSE(LogContains(cEncryptString(secret))) << secret;
  }
}

// Four cases; the name generator gives names such as "106WithAccounts".
INSTANTIATE_TEST_SUITE_P(CipherAndAccounts, ConsoleProgramHandshake,
                         ::testing::Values(HandshakeCase{106, false}, HandshakeCase{106, true},
                                           HandshakeCase{104, false}, HandshakeCase{104, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.code) +
                                  (info.param.console_accounts ? "WithAccounts" : "WithoutAccounts");
                         });

// A user's logon and going offline reach each approved console at once as that user's entry of
// the user list (801, the user alone): the new logon time and presence show there without asking
// again. A console whose logon is not done hears nothing of users.
TEST_F(ConsoleProgram, ALogonAndGoingOfflineReachTheApprovedConsolesAtOnce) {
  // With no change, the program starts on the default settings, and consoles need no account.
  Start({});
  auto console = LogOnConsole();
  ASSERT_TRUE(console);
  // This console reads the connect message but never logs on.
  auto waiting = TestConsole::Connect("127.0.0.1", console_port_);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->ReadConnect());
  const std::string uid = CreateUniqueID();
  // The entry of the user that the console hears next with that status code.
  const auto heard = [&](std::int32_t code) {
    std::vector<std::pair<std::int32_t, Bytes>> entry;
    life_test::WaitUntil([&] {
      const auto list = console->ReadUntil(ct::kUsersGroupsSet, 1s);
      if (!list) return false;
      entry = RecordPairs(list->record);
      const auto sti = std::find_if(entry.begin(), entry.end(), [](const auto& pair) { return pair.first == at::kSTI; });
      return !entry.empty() && entry.front().second == uid && sti != entry.end() && AsInteger(sti->second) == code;
    });
    return entry;
  };
  // Since 1.0 / 86400 is one second when the value counts days, the check allows one second of
  // clock rounding.
  const double before = NowAsDateTime();
  auto client = Online(uid, "Dora");
  ASSERT_TRUE(client);
  const auto online = heard(1);
  ASSERT_FALSE(online.empty()) << "no entry of the user came";
  // A single UID tag shows the list holds this user alone.
  EXPECT_EQ(std::count_if(online.begin(), online.end(), [](const auto& pair) { return pair.first == at::kUID; }), 1);
  const auto logon = std::find_if(online.begin(), online.end(), [](const auto& pair) { return pair.first == at::kLastLogon; });
  ASSERT_NE(logon, online.end());
  EXPECT_GE(AsDateTime(logon->second), before - 1.0 / 86400);
  // The unfinished console must stay silent for all of kQuiet.
  EXPECT_FALSE(waiting->ReadUntil(ct::kUsersGroupsSet, kQuiet)) << "a console not logged on heard of a user";
  // Signed off: offline (2), with the logon time it had.
  ASSERT_TRUE(client->SendStatus(testing::MakeStatus(uid, 2, "Offline", "Dora")));
  // The same STI tag now carries 2, and the logon time must be the one heard at logon.
  const auto offline = heard(2);
  ASSERT_FALSE(offline.empty()) << "the user's going offline never came";
  EXPECT_EQ(*std::find_if(offline.begin(), offline.end(), [](const auto& pair) { return pair.first == at::kLastLogon; }),
            *logon);
}

TEST_F(ConsoleProgram, AddedUserIsListedSurvivesARestartAndIsDeletedEverywhere) {
  Start({});
  const std::string uid = CreateUniqueID();
  auto console = LogOnConsole();
  ASSERT_TRUE(console);
  // The add carries an empty RID and a fixed logon time, both of which are checked when the user
  // is listed back.
  TaggedRecord add = TaggedRecord::WithMessage(ct::kUserAdd);
  add.AddString(at::kRID, "")
      .AddDateTime(at::kLastLogon, 45001.5)
      .AddInteger(at::kType, 1)
      .AddString(at::kUID, uid)
      .AddString(at::kIdentity, "Carol")
      .AddString(at::kAccount, "carol")
      .AddString(at::kPassword, cEncryptString("carol-pw"))
      .AddBoolean(at::kChangePassword, true);
  ASSERT_TRUE(console->Send(add));

  // These are the tags of one user's entry in the order the list sends them; the indices used
  // below follow this order.
  const std::vector<std::int32_t> order{at::kUID,     at::kIdentity, at::kSTI,     at::kType,    at::kRID,
                                        at::kLastLogon, at::kSIP,    at::kEMail,   at::kVersion, at::kAccount,
                                        at::kPassword, at::kChangePassword};
  // Asks for the full list and keeps the pairs from this user's UID tag up to the next UID tag.
  // The result is empty if the list never came or the user is absent.
  const auto entry_of = [&](TestConsole& c) {
    const auto list = Ask(c, TaggedRecord::WithMessage(ct::kUsersGroupsGet), ct::kUsersGroupsSet);
    std::vector<std::pair<std::int32_t, Bytes>> entry;
    if (!list) return entry;
    bool inside = false;
    for (auto& pair : RecordPairs(list->record)) {
      if (pair.first == at::kUID) inside = pair.second == uid;
      if (inside) entry.push_back(std::move(pair));
    }
    return entry;
  };
  const auto listed = entry_of(*console);
  std::vector<std::int32_t> tags;
  for (const auto& [tag, value] : listed) tags.push_back(tag);
  EXPECT_EQ(tags, order);
  ASSERT_EQ(listed.size(), order.size());
  EXPECT_EQ(listed[1].second, "Carol");
  // The new user is listed with STI 2, the value the offline status carries.
  EXPECT_EQ(AsInteger(listed[2].second), 2);
  EXPECT_EQ(AsDateTime(listed[5].second), 45001.5);
  EXPECT_EQ(listed[9].second, "carol");
  EXPECT_EQ(listed[10].second, cEncryptString("carol-pw"));
  EXPECT_TRUE(AsBoolean(listed[11].second));
  EXPECT_TRUE(LogContains("Carol new user created from console."));

  // The console is closed first so the program stops with no console attached.
  console.reset();
  Restart();
  console = LogOnConsole();
  ASSERT_TRUE(console);
  // After the restart the entry must match byte for byte, tag order included.
  EXPECT_EQ(entry_of(*console), listed);

  // The deletion reaches a connected client and the user is gone, also after a restart.
  const std::string watcher = CreateUniqueID();
  auto client = Online(watcher, "Watcher");
  ASSERT_TRUE(client);
  // Draining clears the messages of the watcher's own logon before the deletion is sent.
  client->Drain(kQuiet);
  TaggedRecord remove = TaggedRecord::WithMessage(ct::kUserDelete);
  remove.AddString(at::kDeleteUID, uid);
  ASSERT_TRUE(console->Send(remove));
  const auto notice = client->ReadUntil(kClientUserDelete);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->record.cGetString(at::kDeleteUID), uid);
  // The user is gone from the list right away, not only after the restart.
  EXPECT_TRUE(entry_of(*console).empty());

  client.reset();
  console.reset();
  Restart();
  console = LogOnConsole();
  ASSERT_TRUE(console);
  EXPECT_TRUE(entry_of(*console).empty());
  // The stored password's enciphered form never appears in the log.
  EXPECT_FALSE(LogContains(cEncryptString("carol-pw")));
}

// Checks that a group change made from a console reaches another online client as the member's
// rebuilt status.
TEST_F(ConsoleProgram, GroupChangesSendTheRebuiltStatuses) {
  Start({});
  const std::string member = CreateUniqueID();
  const std::string viewer = CreateUniqueID();
  auto member_client = Online(member, "Member");
  auto viewer_client = Online(viewer, "Viewer");
  ASSERT_TRUE(member_client && viewer_client);
  // The viewer is drained so that next_groups sees only statuses sent after the group changes.
  viewer_client->Drain(kQuiet);
  auto console = LogOnConsole();
  ASSERT_TRUE(console);

  const auto next_groups = [&] {
    for (;;) {
      auto status = viewer_client->ReadUntil(testing::client_msg::kStatus);
      if (!status) return std::vector<std::string>{"<none>"};
      const StatusRecord parsed = ReadStatus(status->record);
      if (parsed.uid == member) return parsed.groups;
    }
  };
  TaggedRecord add = TaggedRecord::WithMessage(ct::kGroupsAdd);
  add.AddString(at::kGroupUID, member).AddString(at::kGroupsPath, "G=Sales");
  ASSERT_TRUE(console->Send(add));
  // The member's status lists the new group.
  EXPECT_EQ(next_groups(), std::vector<std::string>{"G=Sales"});

  TaggedRecord rename = TaggedRecord::WithMessage(ct::kGroupsRename);
  rename.AddString(at::kGroupUID, member).AddString(at::kOldPath, "G=Sales").AddString(at::kNewPath, "G=Support");
  ASSERT_TRUE(console->Send(rename));
  // The rename replaces the old path in the member's status.
  EXPECT_EQ(next_groups(), std::vector<std::string>{"G=Support"});
}

TEST_F(ConsoleProgram, EverySettingReadsBackAndSurvivesARestart) {
  Start({});
  auto console = LogOnConsole();
  ASSERT_TRUE(console);

  // Values the restarted server can run with: its own ports, a log, no account for consoles.
  TaggedRecord set = TaggedRecord::WithMessage(ct::kSettingSet);
  set.AddString(st::kGlobalCode, "global-code-text").AddInteger(st::kChatMemoryBuffer, 77);
  set.AddBoolean(st::kConsoleLog, true).AddBoolean(st::kUsersMessage, true).AddString(st::kUsersUID, "{uid}");
  set.AddBoolean(st::kUsersProfile, true).AddString(st::kUsersRID, "{rid}");
  // The pipe and UDP ports are set to "0".
  set.AddString(st::kPortSCOND, std::to_string(client_port_)).AddString(st::kPortSREMD, std::to_string(console_port_));
  set.AddString(st::kPortSPIPED, "0").AddString(st::kPortSUDP, "0").AddInteger(st::kEncrypt, 104);
  set.AddBoolean(st::kUserAccounts, true).AddBoolean(st::kPipeAccounts, true).AddBoolean(st::kConsoleAccounts, false);
  set.AddBoolean(st::kUserRegistrations, false).AddBoolean(st::kMessagePurge, true);
  set.AddDateTime(st::kMessagePurgeInterval, 1.04166).AddBoolean(st::kMessageSize, true);
  set.AddInteger(st::kMessageSizeBytes, 123456).AddBoolean(st::kTrace, true).AddBoolean(st::kAbortTime, true);
  set.AddInteger(st::kAbortTimeThreshold, 3600).AddBoolean(st::kAbortSize, false);
  set.AddInteger(st::kAbortSizeThreshold, 99999999).AddBoolean(st::kAuditEnable, true);
  set.AddString(st::kAuditIP, "127.0.0.1:1").AddString(st::kAuditLoc, "loc").AddString(st::kAuditOrg, "org");
  set.AddBoolean(st::kAuditMessage, false).AddBoolean(st::kAuditStatus, false).AddBoolean(st::kAuditChat, false);
  set.AddBoolean(st::kAuditAppShare, false).AddBoolean(st::kAuditVoice, false).AddBoolean(st::kAuditRemote, false);
  set.AddBoolean(st::kAuditAdmin, false).AddString(st::kAuditName, "name").AddString(st::kAuditAccount, "audit");
  set.AddString(st::kAuditPassword, cEncryptString("audit-secret")).AddInteger(st::kAuditDays, 30);
  set.AddBoolean(st::kAuditQueueEnable, true).AddBoolean(st::kSMTPEnable, false).AddString(st::kSMTPIP, "smtp");
  set.AddString(st::kSMTPAccount, "mail").AddString(st::kSMTPPassword, cEncryptString("smtp-secret"));
  set.AddInteger(st::kSMTPMinutes, 15).AddInteger(st::kSMTPAttempts, 9);
  ASSERT_TRUE(console->Send(set));

  std::map<std::int32_t, Bytes> sent;
  for (const auto& [tag, value] : RecordPairs(set)) sent[tag] = value;
  // The record carries 47 distinct tags, so each one maps to a single sent value.
  ASSERT_EQ(sent.size(), 47u);
  // The answer's tag order, which differs from the order sent; for example, 152 comes between 121
  // and 122.
  const std::vector<std::int32_t> order{100, 102, 104, 108, 109, 110, 111, 112, 113, 114, 116, 118,
                                        119, 120, 121, 152, 122, 123, 125, 126, 137, 127, 128, 141,
                                        142, 143, 129, 130, 132, 131, 133, 138, 139, 134, 140, 144,
                                        153, 146, 147, 148, 149, 150, 151, 154, 155, 156, 157};
  // Every value read back must equal the one sent, and the tags must come in the expected order.
  const auto check = [&](TestConsole& c) {
    const auto answer = Ask(c, TaggedRecord::WithMessage(ct::kSettingGet), ct::kSettingSet);
    ASSERT_TRUE(answer);
    std::vector<std::int32_t> tags;
    for (const auto& [tag, value] : RecordPairs(answer->record)) {
      tags.push_back(tag);
      EXPECT_EQ(value, sent[tag]) << "tag " << tag;
    }
    EXPECT_EQ(tags, order);
  };
  check(*console);
  // The audit queue was enabled in the settings sent, and its start shows in the log.
  EXPECT_TRUE(life_test::WaitUntil([&] { return LogContains("Audit queue has started."); }));

  // The stored cipher code runs from the next start on.
  console.reset();
  Restart();
  console = LogOnConsole();
  ASSERT_TRUE(console);
  // Encrypt 104 was stored by the console and takes effect for consoles at this start.
  EXPECT_EQ(console->cipher_code(), 104);
  check(*console);
  // Settings secrets must appear in the log neither plain nor enciphered.
  for (const std::string secret : {"audit-secret", "smtp-secret", "global-code-text"}) {
    EXPECT_FALSE(LogContains(secret)) << secret;
    EXPECT_FALSE(LogContains(cEncryptString(secret))) << secret;
  }
}

TEST_F(ConsoleProgram, AccountsSetWithoutEntriesEmptiesTheTable) {
  Start({}, {{"one", cEncryptString("1"), true, false}, {"two", cEncryptString("2"), false, true}});
  auto console = LogOnConsole();
  ASSERT_TRUE(console);
  auto before = Ask(*console, TaggedRecord::WithMessage(ct::kAccountsGet), ct::kAccountsSet);
  ASSERT_TRUE(before);
  // Two accounts give eight pairs, four per account.
  EXPECT_EQ(RecordPairs(before->record).size(), 8u);

  // An accounts set with no pairs at all empties the table rather than being ignored.
  ASSERT_TRUE(console->Send(TaggedRecord::WithMessage(ct::kAccountsSet)));
  auto after = Ask(*console, TaggedRecord::WithMessage(ct::kAccountsGet), ct::kAccountsSet);
  ASSERT_TRUE(after);
  EXPECT_TRUE(RecordPairs(after->record).empty());

  console.reset();
  Stop();
  // Reading the table directly after the stop shows the emptying was stored, not just kept in
  // memory.
  store::ServerTables tables(data_.path(), [](std::string_view) {});
  store::DataTables data(tables);
  EXPECT_TRUE(data.cRefreshTDAccount().empty());
  tables.CloseSharedTables();
}

}  // namespace
}  // namespace tavrel::server::console_test
