// The power fails on the client's PC while messages arrive: the headless client program is killed
// and its history becomes what its syncs had put on the disk (the fault shim, as the server's
// power-cut tests use it). Every message the server let go after the client confirmed it is in
// the history after the cut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "e2e_fixture.h"
#include "platform/sqlite/sqlite_database.h"
#include "tests/e2e/client_folder.h"
#include "tests/e2e/message_flood.h"
#include "tests/reliability/power_cut.h"

namespace tavrel::e2e {
namespace {

namespace cm = tavrel::testing::client_msg;

// The message ids of the received messages in the history, as the client's next start finds
// them: a journal left by a commit that had not ended is rolled back first.
std::set<std::string> HistoryIds(const std::filesystem::path& history) {
  std::set<std::string> ids;
  sqlite::Error error;
  auto db = sqlite::Database::Open(history, sqlite::Database::Access::kReadWrite, &error);
  EXPECT_TRUE(db) << error.message;
  if (!db) return ids;
  auto select = db->Prepare("SELECT \"Stream\" FROM \"MyHistory\" WHERE \"Type\" <> 3");
  while (select.Step() == sqlite::Statement::Result::kRow)
    ids.insert(std::string(TaggedRecord(select.Bytes(0)).cGetString(101)));
  EXPECT_EQ(select.error().code, 0) << select.error().message;
  return ids;
}

int CutsFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

class ClientPowerCuts : public ServerFixture {};

TEST_F(ClientPowerCuts, EveryMessageTheServerLetGoIsInTheHistoryAfterACut) {
  if (!testing::PowerCut::Available()) GTEST_SKIP() << "no fault shim where the programs are sanitized";
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";
  const int cuts = CutsFromEnvironment("TAVREL_CLIENT_POWER_CUTS", 3);
  StartServer(106, {});
  auto sender = Scripted(CreateUniqueID(), "Sam");
  ASSERT_TRUE(sender);
  // Takes the message that shows the server's table settled after a cut.
  auto watcher = Scripted(CreateUniqueID(), "Wes");
  ASSERT_TRUE(watcher);
  const std::string user_uid = CreateUniqueID();
  TempFolder dir{"tavrel-e2e-power"};
  test_support::WriteClientFolder(dir.path(), user_uid, address(), TAVREL_HEADLESS_PROGRAM);
  const std::filesystem::path history = dir / "program/MyHistory";
  testing::PowerCut power(dir / "program", "MyHistory");
  const std::string channel = CreateUniqueID();

  int let_go = 0, lost = 0, cuts_losing = 0;
  for (int cut = 0; cut < cuts && !HasFatalFailure(); ++cut) {
    const int online_before = OnlineLines();
    auto run = test_support::ClientRun(dir.path(), {"/SUPPRESS"}, client::testing::FreeUdpPort());
    for (const auto& [name, value] : power.Environment()) run.environment[name] = value;
    ChildProcess client(run);
    ASSERT_TRUE(Until([&] { return OnlineLines() > online_before; }, 60000))
        << server::life_test::ReadFile(dir / "stderr") << ServerTail();
    ASSERT_TRUE(std::filesystem::exists(history)) << "the history is not where the cut is watched";
    TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
    join.AddString(9, channel).AddString(10, user_uid);
    ASSERT_TRUE(sender->Send(join));
    // Messages keep coming, at a pace the client keeps up with, while the power fails at a random
    // moment among them: most likely while the client waits for the next one.
    MessageFlood flood(*sender, channel, "Cut " + std::to_string(cut), 200, 30ms);
    ASSERT_TRUE(Until([&] { return flood.count() >= 5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    ASSERT_TRUE(client.Signal(SIGKILL));
    client.Wait(60s);
    power.Cut();
    const std::set<std::string> sent = flood.Stop();
    // Once the server has seen the client go, everything it read of it is handled; a message
    // sent after the flood is stored after each of the flood's rows and of the deletions queued
    // before it, so once the watcher has it the table says what the server let go.
    ASSERT_TRUE(Until([&] {
      int offline = 0;
      for (const std::string& line : Log()) offline += line.ends_with(" user offline.") ? 1 : 0;
      return offline > cut;
    })) << ServerTail();
    const TaggedRecord barrier = MessageTo(CreateUniqueID(), sender->uid(), "Settled", 45000.0);
    ASSERT_TRUE(SendMessage(*sender, watcher->uid(), barrier));
    for (;;) {
      const auto message = watcher->ReadUntil(cm::kMessage, 30s);
      ASSERT_TRUE(message) << ServerTail();
      const std::string mid(message->record.cGetString(101));
      TaggedRecord receipt = TaggedRecord::WithMessage(cm::kMessageDelivered);
      receipt.AddString(101, mid).AddString(10, watcher->uid()).AddInteger(122, 2);
      ASSERT_TRUE(watcher->Send(receipt));
      if (mid == barrier.cGetString(101)) break;
    }
    std::set<std::string> stored;
    for (const std::string& id : StoredIds()) stored.insert(id);
    const auto filed = HistoryIds(history);
    int let_go_now = 0, lost_now = 0;
    for (const std::string& mid : sent) {
      if (stored.contains(mid)) continue;
      ++let_go_now;
      lost_now += filed.contains(mid) ? 0 : 1;
    }
    std::cout << "cut " << cut << ": sent " << sent.size() << ", let go " << let_go_now << ", lost " << lost_now << "\n";
    let_go += let_go_now;
    lost += lost_now;
    cuts_losing += lost_now > 0 ? 1 : 0;
  }
  std::cout << "FIGURES: client power-cuts=" << cuts << " seed=" << seed << " let_go=" << let_go << " lost=" << lost
            << " cuts_losing=" << cuts_losing << std::endl;
  EXPECT_GT(let_go, 0) << "nothing was let go before a cut: the cuts prove nothing";
  EXPECT_EQ(lost, 0) << "messages the server let go and the history lost in a power cut";
}

}  // namespace
}  // namespace tavrel::e2e
