// Whole headless clients in the test process against the built server: logon under the fixed
// key and under AES, messages with receipts and expiry, stored messages for a client that starts
// later, presence changes, the idle detector and a directory of 120 users.
#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace tavrel::e2e {
namespace {

using client::testing::SessionClient;
namespace cm = tavrel::testing::client_msg;
// One second expressed in days, the unit that NowAsDateTime and the message dates are subtracted
// in here. For example, 600 * kSecond is ten minutes.
constexpr double kSecond = 1.0 / 86400.0;

// Counts the status records for uid that carry code. Each match adds one, so two copies of the
// same change count as two, which lets a test check that a change arrived exactly once.
int StatusesOf(const std::vector<Received>& records, const std::string& uid, std::int32_t code) {
  int n = 0;
  for (const Received& r : records) {
    if (r.number == cm::kStatus) {
      const StatusRecord s = ReadStatus(r.record);
      n += s.uid == uid && s.status_code == code;
    }
  }
  return n;
}

// Drains a scripted client while the in-process clients keep running.
std::vector<Received> Drain(TestClient& c, int ms) {
  std::vector<Received> all;
  // The in-process clients run for ms first, so that anything they send has reached the scripted
  // client before its queue is read.
  client::testing::RunFor(ms);
  for (auto r : c.Drain(100ms)) all.push_back(std::move(r));
  return all;
}

// Collects until `done` holds, then half a second more, so that a second copy would show.
bool CollectUntil(TestClient& c, std::vector<Received>& seen, const std::function<bool()>& done) {
  // Each poll reads the scripted client for 20 ms before testing done, so records keep collecting
  // in seen while the condition is checked.
  const bool ok = Until([&] {
    for (auto& r : c.Drain(20ms)) seen.push_back(std::move(r));
    return done();
  });
  // These extra records are appended even when Until timed out. The result reports only whether
  // done came true.
  for (auto& r : Drain(c, 500)) seen.push_back(std::move(r));
  return ok;
}

class SessionE2E : public ServerFixture {};

// The parameter is the cipher code that the server is started with.
class LogonByCipher : public SessionE2E, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(LogonByCipher, ClientLogsOnAnnouncesItselfAndSeesOthers) {
  StartServer(GetParam());
  const std::string watcher_uid = CreateUniqueID();
  auto watcher = Scripted(watcher_uid, "Watcher");
  ASSERT_TRUE(watcher);
  SessionClient b;
  StartClient(b);
  // The session window counts as secured for every code except 106.
  EXPECT_EQ(b.rt().session_window().secured(), GetParam() != 106);
  EXPECT_EQ(b.rt().links().link().session_cipher_code, GetParam());
  // Both directions are checked: B must see the watcher online with code 1, and the watcher must
  // receive B's own code-1 status record.
  ASSERT_TRUE(Until([&] {
    client::TUser* w = b.rt().status().SearchUser(watcher_uid);
    return w != nullptr && w->StatusCode == 1;
  }));
  std::vector<Received> seen;
  ASSERT_TRUE(Until([&] {
    for (auto& r : watcher->Drain(20ms)) seen.push_back(std::move(r));
    return StatusesOf(seen, b.uid(), 1) > 0;
  }));
  // A server key pin is expected only when the session is secured.
  if (GetParam() != 106) {
    EXPECT_TRUE(client::ServerKeyPins(b.rt().store()).Pinned(b.location_id()));
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, LogonByCipher, ::testing::Values(106, 104));

TEST_F(SessionE2E, MessageIsFiledReceiptClearsTheStoredCopyAndReceiptRequestIsAnswered) {
  StartServer();
  const std::string a_uid = CreateUniqueID();
  auto a = Scripted(a_uid, "Anna");
  ASSERT_TRUE(a);
  auto b = std::make_unique<SessionClient>();
  const std::string b_uid = b->uid();
  StartClient(*b);
  // The record is addressed to B with subject "Budget". The receipt answered below is A's proof of
  // delivery.
  ASSERT_TRUE(SendMessage(*a, b_uid, MessageTo(CreateUniqueID(), a_uid, "Budget", NowAsDateTime(), true)));
  ASSERT_TRUE(Until([&] { return b->rt().panes().Rows(client::kFolderInbox).size() == 1; }));
  std::optional<Received> answer;
  ASSERT_TRUE(Until([&] {
    answer = a->ReadUntil(cm::kMessage, 50ms);
    return answer.has_value();
  }));
  // The answer is a kMessage whose subject wraps the original one and whose field 109 names B as
  // the one who received it.
  EXPECT_EQ(answer->record.cGetString(105), "Message Received: (Budget)");
  EXPECT_EQ(answer->record.cGetString(109), b_uid);

  // The receipt cleared B's stored copy: a later check finds nothing for B.
  b.reset();
  // The client is already destroyed, so a bare scripted logon under B's uid can ask the server
  // directly what it still holds.
  auto again = tavrel::testing::Logon("127.0.0.1", port_, b_uid, "", "", "");
  ASSERT_TRUE(again && again->approved());
  TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
  check.AddString(10, b_uid);
  ASSERT_TRUE(again->Send(check));
  // No kMessageItems within 1.5 s means the server kept nothing for B after the receipt.
  EXPECT_FALSE(again->ReadUntil(cm::kMessageItems, 1500ms));
}

TEST_F(SessionE2E, ExpiredMessageGetsNoInboxItemAndTheEdgeIsStillDelivered) {
  StartServer();
  const std::string a_uid = CreateUniqueID();
  auto a = Scripted(a_uid, "Anna");
  ASSERT_TRUE(a);
  SessionClient b;
  const double now = NowAsDateTime();
  // Pinning B's clock to the same now keeps its expiry reckoning in step with the message dates
  // built below.
  b.set_clock(now);
  StartClient(b);
  // Late is 660 seconds old and Edge is 600 seconds old, with identical fields 136 and 137. Only
  // Edge is expected in the inbox, so the boundary itself still counts as live.
  TaggedRecord late = MessageTo(CreateUniqueID(), a_uid, "Late", now - 660 * kSecond);
  late.AddBoolean(136, true).AddInteger(137, 10);
  ASSERT_TRUE(SendMessage(*a, b.uid(), late));
  TaggedRecord edge = MessageTo(CreateUniqueID(), a_uid, "Edge", now - 600 * kSecond);
  edge.AddBoolean(136, true).AddInteger(137, 10);
  ASSERT_TRUE(SendMessage(*a, b.uid(), edge));
  ASSERT_TRUE(Until([&] { return b.rt().panes().Rows(client::kFolderInbox).size() == 1; }));
  // Running another half second gives a late second row time to appear before the count is
  // asserted.
  client::testing::RunFor(500);
  const auto rows = b.rt().panes().Rows(client::kFolderInbox);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(b.rt().panes().Row(rows.front())->subject, "Edge");
}

// The recipient is a user of the server, or one it has never seen (whose first logon finds the
// message all the same).
class OfflineRecipient : public SessionE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(OfflineRecipient, GetsTheStoredMessageAfterItsLogon) {
  const bool known = GetParam();
  const std::string b_uid = CreateUniqueID();
  // With known set, B is seeded as a server user. Otherwise the server has never seen B's uid.
  StartServer(106, known ? std::vector<SeedUser>{{b_uid, "Bert"}} : std::vector<SeedUser>{});
  const std::string a_uid = CreateUniqueID();
  auto a = Scripted(a_uid, "Anna");
  ASSERT_TRUE(a);
  const TaggedRecord message = MessageTo(CreateUniqueID(), a_uid, "While you were out", NowAsDateTime());
  const std::string mid(message.cGetString(101));
  ASSERT_TRUE(SendMessage(*a, b_uid, message));
  // Stored before B logs on, so that B's check finds it.
  ASSERT_TRUE(Until([&] {
    const auto ids = StoredIds();
    return std::find(ids.begin(), ids.end(), mid) != ids.end();
  }));
  SessionClient b(b_uid);
  StartClient(b);
  ASSERT_TRUE(Until([&] { return b.rt().panes().Rows(client::kFolderInbox).size() == 1; })) << b.Log();
  EXPECT_EQ(b.rt().panes().Row(b.rt().panes().Rows(client::kFolderInbox).front())->subject, "While you were out");
  // Filed in MyHistory itself, not only in the pane.
  auto table = b.rt().history().OpenTDHistory(b.rt().history().path(), true);
  ASSERT_TRUE(table);
  // Exactly one Type 1 row is expected, which also rules out a second filing of the same message.
  auto count = table->Prepare("SELECT COUNT(*) FROM \"MyHistory\" WHERE \"Type\" = 1");
  ASSERT_EQ(count.Step(), sqlite::Statement::Result::kRow);
  EXPECT_EQ(count.Int(0), 1);
  int requests = 0;
  // The server logs one request line per offline-message check, so a count of one means B asked
  // only once.
  for (const std::string& line : Log()) requests += line.ends_with(" is requesting offline messages.");
  EXPECT_EQ(requests, 1);
}

INSTANTIATE_TEST_SUITE_P(Users, OfflineRecipient, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Known" : "NeverSeen"); });

TEST_F(SessionE2E, StatusChangeIsSeenOnceAndTheIdleDetectorGoesAwayAndBack) {
  StartServer();
  const std::string w_uid = CreateUniqueID();
  auto watcher = Scripted(w_uid, "Watcher");
  ASSERT_TRUE(watcher);
  SessionClient a;
  StartClient(a);
  // This discards the records from A's logon, so the counts below start from the status change
  // alone.
  Drain(*watcher, 500);
  a.rt().presence().ChangeStatus("Occupied", 1, true, true);
  std::vector<Received> seen;
  const auto occupied = [&] {
    int n = 0;
    for (const Received& r : seen) n += r.number == cm::kStatus && ReadStatus(r.record).status_text == "Occupied";
    return n;
  };
  ASSERT_TRUE(CollectUntil(*watcher, seen, [&] { return occupied() > 0; }));
  // After the extra half second of collecting, a second copy of the change would raise this above
  // one.
  EXPECT_EQ(occupied(), 1);

  client::OwnPresence& presence = a.rt().presence();
  a.idle().Activity();
  // A single Activity followed by 601 idle ticks is expected to take A away with code 4, exactly
  // once.
  for (int i = 0; i < 601; ++i) presence.TIdleTimer();
  ASSERT_TRUE(Until([&] {
    for (auto& r : watcher->Drain(20ms)) seen.push_back(std::move(r));
    return StatusesOf(seen, a.uid(), 4) == 1;
  }));
  a.idle().Activity();
  presence.TIdleTimer();
  ASSERT_TRUE(Until([&] {
    for (auto& r : watcher->Drain(20ms)) seen.push_back(std::move(r));
    // seen is not cleared at this point, so earlier code-1 records count too. The threshold of two
    // needs at least one more record after the return from idle.
    return StatusesOf(seen, a.uid(), 1) >= 2;
  }));

  presence.ChangeDisturb(true);
  // With disturb set, even 2000 ticks must produce no code 4. seen is cleared first, so only this
  // phase is counted.
  for (int i = 0; i < 2000; ++i) presence.TIdleTimer();
  seen.clear();
  ASSERT_TRUE(CollectUntil(*watcher, seen, [&] { return StatusesOf(seen, a.uid(), 3) > 0; }));
  EXPECT_EQ(StatusesOf(seen, a.uid(), 3), 1);
  EXPECT_EQ(StatusesOf(seen, a.uid(), 4), 0);
}

TEST_F(SessionE2E, ADirectoryOf120UsersArrivesInBatches) {
  std::vector<SeedUser> users;
  for (int i = 0; i < 120; ++i) users.push_back({CreateUniqueID(), "User " + std::to_string(i)});
  StartServer(106, users);
  SessionClient b;
  StartClient(b);
  // The directory holds 121 users: the 120 seeded ones plus B itself.
  ASSERT_TRUE(Until([&] { return b.rt().status().user_count() == 121; })) << b.rt().status().user_count();
  // The server logs the line after the last batch has left, so the client can be ahead of the log.
  const std::string identity = b.rt().state().run.OwnIdentity.empty() ? b.rt().status().SearchUser(b.uid())->Identity
                                                                      : b.rt().state().run.OwnIdentity;
  EXPECT_TRUE(Until([&] { return LogHas(identity + " status sent."); }));
}

}  // namespace
}  // namespace tavrel::e2e
