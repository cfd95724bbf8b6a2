// A sender floods a recipient who is offline, so that the server stores every message; the
// server dies (SIGKILL at a seeded random point) or is stopped (SIGTERM) in the middle. The
// tables it leaves must be sound, and after a restart the recipient must get every message that
// the table held at the moment of death, each once and byte for byte as sent.
#include <thread>

#include "protocol/unique_id.h"
#include "tests/reliability/reliability_support.h"

namespace tavrel::server::reliability {
namespace {

struct StopCase {
  const char* name;
  int signal;
  std::uint32_t salt;  // varies the seeded stop point between the cases
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoreUnderStop : public ::testing::TestWithParam<StopCase> {};

constexpr int kFloodLimit = 1500;

TEST_P(StoreUnderStop, EveryStoredMessageReachesItsRecipientOnce) {
  const StopCase& c = GetParam();
  const std::uint32_t seed = RunSeed() ^ c.salt;
  std::mt19937 random(seed);
  std::cout << "seed " << seed << " (TAVREL_RELIABILITY_SEED=" << (seed ^ c.salt) << " repeats the run)\n";
  // Stop once the server has stored a random number of the messages, and a random part of a
  // second later, so that the stop meets the server between, inside or after its writes of
  // the rows and of the recipient's list.
  const int stop_at_stored = std::uniform_int_distribution<int>(10, 400)(random);
  const auto extra = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1'000'000)(random));

  RelayServer server(std::string("store-") + c.name);
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID(), recipient = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(recipient, "Ruth"));
  // The recipient is known from the last start; what follows is new since it.
  ASSERT_EQ(server.StopWith(SIGTERM), 0);
  ASSERT_NO_FATAL_FAILURE(server.Start());

  std::map<std::string, std::string> sent;  // id -> record bytes
  {
    auto a = server.Online(sender, "Sam");
    ASSERT_TRUE(a);
    const std::string channel = CreateUniqueID();
    ASSERT_TRUE(a->Send(Join(channel, recipient)));
    // Sam writes until the link breaks or the flood ends; the stop comes from here meanwhile.
    std::thread flood([&] {
      for (int i = 0; i < kFloodLimit; ++i) {
        const std::string mid = CreateUniqueID();
        // Bodies of different sizes, each naming its own id, so any mix-up shows.
        const TaggedRecord message = Message(
            channel, mid, sender, "Sam", "Flood " + std::to_string(i) + " " + mid + std::string(i % 700, 'x'), false);
        if (!a->Send(message)) break;
        sent[mid] = message.bytes();
        // Paced so that the flood spans several of the server's list saves.
        std::this_thread::sleep_for(3ms);
      }
    });
    // The recipient's list names what is stored within a second or so, not at a ten-minute save.
    const bool listed = WaitUntil(
        [&] { return StoredMessagesFor(server.folder(), recipient).size() >= std::size_t(stop_at_stored); }, 30s);
    EXPECT_TRUE(listed) << "the stored messages did not reach the recipient's list";
    std::this_thread::sleep_for(extra);
    const auto code = server.StopWith(c.signal);
    flood.join();
    if (c.signal == SIGTERM) EXPECT_EQ(code, 0) << "a stop under load ends clean";
    else EXPECT_EQ(code, -1);
  }

  TempFolder snapshot("tavrel-rel-snapshot");
  CopyFiles(server.folder(), snapshot.path());
  EXPECT_EQ(TableProblems(snapshot.path()), std::vector<std::string>{});
  const auto rows = StoredMessages(snapshot.path());
  const auto stored = StoredMessagesFor(snapshot.path(), recipient);
  int corrupt = 0;
  for (const auto& [mid, record] : rows) {
    const auto it = sent.find(mid);
    corrupt += (it == sent.end() || it->second != record) ? 1 : 0;
  }
  EXPECT_EQ(corrupt, 0) << "stored rows that differ from what was sent";

  ASSERT_NO_FATAL_FAILURE(server.Start());
  EXPECT_EQ(TableProblems(server.folder()), std::vector<std::string>{});
  auto b = server.Online(recipient, "Ruth");
  ASSERT_TRUE(b);
  const Fetched fetched = stored.empty() ? Fetched{} : FetchStored(*b, recipient);
  int lost = 0, duplicated = 0, damaged = 0;
  for (const auto& [mid, record] : stored) {
    const auto it = fetched.got.find(mid);
    if (it == fetched.got.end()) {
      ++lost;
      continue;
    }
    duplicated += static_cast<int>(it->second.size()) - 1;
    for (const std::string& copy : it->second) damaged += copy != record ? 1 : 0;
  }
  int unknown = 0;
  for (const auto& [mid, copies] : fetched.got) unknown += stored.contains(mid) ? 0 : 1;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(unknown, 0) << "delivered ids that the table did not hold";
  // The receipts clear every stored copy.
  const auto left = [&] {
    std::size_t count = 0;
    for (const auto& [mid, record] : StoredMessages(server.folder())) count += stored.contains(mid) ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] { return left() == 0; }, 30s)) << left() << " stored rows left";
  EXPECT_EQ(server.StopWith(SIGTERM), 0);

  std::size_t received = 0;
  for (const auto& [mid, copies] : fetched.got) received += copies.size();
  std::cout << "FIGURES: store " << c.name << " seed=" << seed << " sent=" << sent.size()
            << " rows_at_stop=" << rows.size() << " stored_at_stop=" << stored.size() << " received=" << received << " faults_injected=1 (signal "
            << c.signal << " at " << stop_at_stored << " stored) corrupt=" << corrupt << " duplicated=" << duplicated
            << " lost=" << lost << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Stops, StoreUnderStop,
                         ::testing::Values(StopCase{"kill1", SIGKILL, 0x1111u}, StopCase{"kill2", SIGKILL, 0x2222u},
                                           StopCase{"kill3", SIGKILL, 0x3333u}, StopCase{"term", SIGTERM, 0x4444u}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::server::reliability
