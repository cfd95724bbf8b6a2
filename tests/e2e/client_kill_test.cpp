// The headless client program killed (SIGKILL) at random moments while messages arrive: every
// message the server took a confirmation for (its stored copy gone) is in the client's history,
// and once the client has run to the end every message sent is there exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "e2e_fixture.h"
#include "platform/sqlite/sqlite_database.h"
#include "tests/e2e/client_folder.h"
#include "tests/e2e/message_flood.h"

namespace tavrel::e2e {
namespace {

namespace cm = tavrel::testing::client_msg;

// The message ids of every received message in a client's MyHistory, with how often each is
// there. The table is found under the folder, wherever the client keeps its personal files.
std::map<std::string, int> FiledIds(const std::filesystem::path& folder) {
  std::map<std::string, int> ids;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().filename() != "MyHistory") continue;
    // Read-write: a client killed within a transaction leaves a journal to roll back first, as
    // its next start does.
    sqlite::Error error;
    auto db = sqlite::Database::Open(entry.path(), sqlite::Database::Access::kReadWrite, &error);
    EXPECT_TRUE(db) << error.message;
    if (!db) continue;
    auto select = db->Prepare("SELECT \"Stream\" FROM \"MyHistory\" WHERE \"Type\" <> 3");
    sqlite::Statement::Result result;
    while ((result = select.Step()) == sqlite::Statement::Result::kRow)
      ++ids[std::string(TaggedRecord(select.Bytes(0)).cGetString(101))];
    EXPECT_EQ(result, sqlite::Statement::Result::kDone) << select.error().message;
  }
  return ids;
}

class ClientKills : public ServerFixture {};

TEST_F(ClientKills, EveryMessageTheClientConfirmedIsInItsHistoryOnce) {
  std::random_device seed_source;
  const std::uint32_t seed = seed_source();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";
  StartServer(106, {});
  auto sender = Scripted(CreateUniqueID(), "Sam");
  ASSERT_TRUE(sender);
  // Gets every message too, and confirms it at once.
  auto watcher = Scripted(CreateUniqueID(), "Wes");
  ASSERT_TRUE(watcher);
  std::set<std::string> watched;
  const std::string user_uid = CreateUniqueID();
  TempFolder dir{"tavrel-e2e-kills"};
  test_support::WriteClientFolder(dir.path(), user_uid, address(), TAVREL_HEADLESS_PROGRAM);
  const std::string channel = CreateUniqueID();

  std::set<std::string> sent;
  int missing_confirmed = 0;
  constexpr int kKills = 5;
  for (int life = 0; life <= kKills; ++life) {
    const int online_before = OnlineLines();
    ChildProcess client(test_support::ClientRun(dir.path(), {"/SUPPRESS"}, client::testing::FreeUdpPort()));
    // A start under a sanitizer on a loaded machine takes its time; the wait only bounds a failure.
    ASSERT_TRUE(Until([&] { return OnlineLines() > online_before; }, 60000))
        << server::life_test::ReadFile(dir / "stderr") << ServerTail();
    if (life == kKills) {
      // The last run confirms whatever is still stored, and closes.
      EXPECT_TRUE(Until([&] { return StoredIds().empty(); }, 60000)) << StoredIds().size() << " stored";
      ASSERT_TRUE(client.Signal(SIGTERM));
      EXPECT_EQ(client.Wait(60s), 0);
      break;
    }
    for (const std::string& member : {user_uid, watcher->uid()}) {
      TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
      join.AddString(9, channel).AddString(10, member);
      ASSERT_TRUE(sender->Send(join));
    }
    // Messages keep coming while the client is killed at a random moment among them.
    MessageFlood flood(*sender, channel, "Kill " + std::to_string(life), 200, 3ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(random)));
    ASSERT_TRUE(client.Signal(SIGKILL));
    client.Wait(60s);
    const auto& flooded = flood.Stop();
    sent.insert(flooded.begin(), flooded.end());
    // A message reaches the watcher once its stored copy is committed: once the watcher has
    // them all, each is stored or confirmed by both.
    while (!std::includes(watched.begin(), watched.end(), sent.begin(), sent.end())) {
      const auto message = watcher->ReadUntil(cm::kMessage, 30s);
      ASSERT_TRUE(message) << ServerTail();
      const std::string mid(message->record.cGetString(101));
      watched.insert(mid);
      TaggedRecord receipt = TaggedRecord::WithMessage(cm::kMessageDelivered);
      receipt.AddString(101, mid).AddString(10, watcher->uid()).AddInteger(122, 2);
      ASSERT_TRUE(watcher->Send(receipt));
    }
    // What the server no longer holds was confirmed: the client filed it first.
    std::set<std::string> stored;
    for (const std::string& id : StoredIds()) stored.insert(id);
    const auto filed = FiledIds(dir.path());
    for (const std::string& mid : sent) {
      if (!stored.contains(mid) && !filed.contains(mid)) ++missing_confirmed;
    }
    // The server sees the link gone before the next start's logon counts.
    EXPECT_TRUE(Until([&] {
      int offline = 0;
      for (const std::string& line : Log()) offline += line.ends_with(" user offline.") ? 1 : 0;
      return offline > life;
    })) << ServerTail();
  }
  const auto filed = FiledIds(dir.path());
  int lost = 0, twice = 0;
  for (const std::string& mid : sent) {
    const auto it = filed.find(mid);
    if (it == filed.end()) ++lost;
    else twice += it->second > 1 ? 1 : 0;
  }
  std::cout << "FIGURES: client kills=" << kKills << " seed=" << seed << " sent=" << sent.size()
            << " confirmed_not_filed=" << missing_confirmed << " lost=" << lost << " filed_twice=" << twice << std::endl;
  EXPECT_EQ(missing_confirmed, 0) << "confirmed messages missing from the history at a kill";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
}

}  // namespace
}  // namespace tavrel::e2e
