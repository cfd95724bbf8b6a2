// A sender floods a recipient, so that the server stores every message; the server dies
// (SIGKILL at a seeded random point) or is stopped (SIGTERM) in the middle. The tables it
// leaves must be sound, and after a restart the recipient must get every message that the
// table held at the moment of death, each once and byte for byte as sent. A second test kills
// one server many times over while messages are sent, relayed and confirmed.
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/unique_id.h"
#include "tests/reliability/reliability_support.h"

namespace tavrel::server::reliability {
namespace {

struct StopCase {
  const char* name;
  int signal;
  std::uint32_t salt;  // varies the seeded stop point between the cases
  // The recipient comes online after the flood, fetches and confirms it all; the stop comes this
  // long after the last confirmation, while the rows' deletions may still wait for a commit.
  std::optional<std::chrono::milliseconds> after_receipt;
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
  // second later, so that the stop meets the server between, inside or after its writes of the
  // rows and of the recipient's list; or a set time after the online recipient has confirmed
  // the last of them.
  const int stop_at = std::uniform_int_distribution<int>(10, 400)(random);
  const auto extra = c.after_receipt ? std::chrono::microseconds(*c.after_receipt)
                                     : std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1'000'000)(random));

  RelayServer server(std::string("store-") + c.name);
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID(), recipient = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(recipient, "Ruth"));
  // The recipient is known from the last start; what follows is new since it.
  ASSERT_EQ(server.StopWith(SIGTERM), 0);
  ASSERT_NO_FATAL_FAILURE(server.Start());

  std::map<std::string, std::string> sent;  // id -> record bytes
  std::map<std::string, std::vector<std::string>> got_before;  // fetched before the stop
  {
    auto a = server.Online(sender, "Sam");
    ASSERT_TRUE(a);
    const std::string channel = CreateUniqueID();
    ASSERT_TRUE(a->Send(Join(channel, recipient)));
    std::mutex sent_lock;
    // Sam writes until the link breaks or the flood ends; the stop comes from here meanwhile.
    // Before confirmations the flood ends, so that their deletions have no later row to ride with.
    const int flood_limit = c.after_receipt ? stop_at : kFloodLimit;
    std::thread flood([&] {
      for (int i = 0; i < flood_limit; ++i) {
        const std::string mid = CreateUniqueID();
        // Bodies of different sizes, each naming its own id, so any mix-up shows.
        const TaggedRecord message = Message(
            channel, mid, sender, "Sam", "Flood " + std::to_string(i) + " " + mid + std::string(i % 700, 'x'), false);
        {
          std::lock_guard lock(sent_lock);
          sent[mid] = message.bytes();
        }
        if (!a->Send(message)) break;
        // Paced so that the flood spans several of the server's list saves.
        std::this_thread::sleep_for(3ms);
      }
    });
    const bool reached =
        WaitUntil([&] { return StoredMessages(server.folder()).size() >= std::size_t(stop_at); }, 30s);
    EXPECT_TRUE(reached) << "the flood was not stored";
    if (c.after_receipt) {
      flood.join();
      auto online = server.Online(recipient, "Ruth");
      ASSERT_TRUE(online);
      const Fetched first = FetchStored(*online, recipient);
      EXPECT_EQ(first.got.size(), sent.size()) << "the flood before the stop";
      got_before = first.got;
    }
    std::this_thread::sleep_for(extra);
    const auto code = server.StopWith(c.signal);
    if (flood.joinable()) flood.join();
    if (c.signal == SIGTERM) EXPECT_EQ(code, 0) << "a stop under load ends clean";
    else EXPECT_EQ(code, -1);
  }

  TempFolder snapshot("tavrel-rel-snapshot");
  CopyFiles(server.folder(), snapshot.path());
  EXPECT_EQ(TableProblems(snapshot.path()), std::vector<std::string>{});
  // Every row the table holds is owed to the recipient, whatever the recipient's list says.
  const auto stored = StoredMessages(snapshot.path());
  int corrupt = 0;
  for (const auto& [mid, record] : stored) {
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
  // A message whose confirmation the table had taken (its row gone) never comes back.
  int resurrected = 0;
  for (const auto& [mid, copies] : fetched.got) resurrected += stored.contains(mid) ? 0 : 1;
  for (const auto& [mid, copies] : got_before) {
    duplicated += static_cast<int>(copies.size()) - 1;
    const auto it = sent.find(mid);
    for (const std::string& copy : copies) damaged += (it == sent.end() || copy != it->second) ? 1 : 0;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(resurrected, 0) << "delivered ids that the table did not hold";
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
            << " fetched_before=" << got_before.size() << " rows_at_stop=" << stored.size()
            << " received=" << received << " faults_injected=1 (signal " << c.signal << " at " << stop_at
            << (c.after_receipt ? " confirmed)" : " stored)") << " corrupt=" << corrupt + damaged
            << " duplicated=" << duplicated << " resurrected=" << resurrected << " lost=" << lost << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Stops, StoreUnderStop,
                         ::testing::Values(StopCase{"kill1", SIGKILL, 0x1111u, std::nullopt},
                                           StopCase{"kill2", SIGKILL, 0x2222u, std::nullopt},
                                           StopCase{"kill3", SIGKILL, 0x3333u, std::nullopt},
                                           StopCase{"term", SIGTERM, 0x4444u, std::nullopt},
                                           StopCase{"receipt2ms", SIGKILL, 0x5555u, 2ms},
                                           StopCase{"receipt30ms", SIGKILL, 0x6666u, 30ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- many deaths of one server ----

// A recipient as the real client behaves: it files each message by its id and confirms it;
// a message offered again after a death is confirmed again without being filed twice.
struct Recipient {
  Recipient(std::string u, std::string name) : uid(std::move(u)), identity(std::move(name)) {}
  std::string uid;
  std::string identity;
  std::mutex lock;  // over `filed` while a link reads

  std::map<std::string, std::string> filed;  // id -> record as first received
  std::set<std::string> confirmed;
  // Confirmed, and the table at a death no longer held it for this recipient.
  std::set<std::string> settled;
  int duplicated = 0;    // offered twice by one life of the server
  int resurrected = 0;   // offered again after the table had taken the confirmation
  int offered_again = 0; // offered again after a death that came before the confirmation's commit
  int corrupt = 0;
  // When each message was first confirmed, how long before the next death that was, and the
  // messages offered again: each must have been confirmed within the commit window of a death.
  std::map<std::string, std::chrono::steady_clock::time_point> confirmed_at;
  std::map<std::string, std::chrono::steady_clock::duration> confirmed_before_death;
  std::vector<std::string> offered_again_ids;
};

// A receipt's deletion rides with the next commit, at most the store's linger (20 ms) later; the
// rest is the time a loaded machine takes to read the receipt and write the commit.
std::chrono::milliseconds CommitWindow() { return SanitizedServer() ? 1000ms : 250ms; }

// One life's link of a recipient: asks for what waits, fetches and confirms it, and confirms
// what comes live, until told to stop.
class RecipientLink {
 public:
  RecipientLink(TestClient& client, Recipient& who, const std::map<std::string, std::string>& sent,
                std::mutex& sent_lock)
      : client_(client), who_(who), sent_(sent), sent_lock_(sent_lock) {
    thread_ = std::thread([this] { Run(); });
  }
  ~RecipientLink() { Stop(); }
  RecipientLink(const RecipientLink&) = delete;
  RecipientLink& operator=(const RecipientLink&) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
    check.AddString(10, who_.uid);
    if (!client_.Send(check)) return;
    std::set<std::string> this_life;
    while (!stop_) {
      auto received = client_.Read(50ms);
      if (!received) continue;
      if (received->number == cm::kMessageItems) {
        if (const auto get = GetListed(received->record, this_life); get && !client_.Send(*get)) break;
        continue;
      }
      if (received->number != cm::kMessage) continue;
      const std::string mid(received->record.cGetString(101));
      const std::string bytes = received->record.bytes();
      {
        std::lock_guard lock(sent_lock_);
        const auto it = sent_.find(mid);
        if (it == sent_.end() || it->second != bytes) ++who_.corrupt;
      }
      if (!this_life.insert(mid).second) ++who_.duplicated;
      else if (who_.settled.contains(mid)) ++who_.resurrected;
      else if (who_.confirmed.contains(mid)) {
        ++who_.offered_again;
        who_.offered_again_ids.push_back(mid);
      }
      {
        std::lock_guard lock(who_.lock);
        who_.filed.emplace(mid, bytes);
      }
      if (!client_.Send(Receipt(mid, who_.uid, 2))) break;
      who_.confirmed.insert(mid);
      who_.confirmed_at.try_emplace(mid, std::chrono::steady_clock::now());
    }
  }

  TestClient& client_;
  Recipient& who_;
  const std::map<std::string, std::string>& sent_;
  std::mutex& sent_lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(StoreUnderKills, EveryAcknowledgedMessageIsDeliveredOnceAcrossManyDeaths) {
  const std::uint32_t seed = RunSeed();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << " (TAVREL_RELIABILITY_SEED repeats the run)\n";
  // Fewer where the server is sanitized, whose every start takes several times as long.
  const int kills = SecondsFromEnvironment("TAVREL_RELIABILITY_KILLS", SanitizedServer() ? 15 : 50);
  const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  RelayServer server("store-kills");
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID();
  // Every message goes to both: one is online in every life, the other only in some.
  Recipient ruth(CreateUniqueID(), "Ruth"), rose(CreateUniqueID(), "Rose");
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(ruth.uid, ruth.identity));
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(rose.uid, rose.identity));
  ASSERT_EQ(server.StopWith(SIGTERM), 0);

  std::map<std::string, std::string> sent;  // id -> record bytes
  std::mutex sent_lock;
  std::set<std::string> acknowledged;  // held by the table at a death, or relayed by the server
  int corrupt_rows = 0;
  int table_problems = 0;
  int message_number = 0;
  std::chrono::steady_clock::time_point death;
  for (int life = 0; life <= kills && !::testing::Test::HasFatalFailure(); ++life) {
    const bool last = life == kills;
    ASSERT_NO_FATAL_FAILURE(server.Start());
    auto ruth_link = server.Online(ruth.uid, ruth.identity);
    ASSERT_TRUE(ruth_link);
    std::unique_ptr<TestClient> rose_link;
    if (last || pick(0, 1) == 1) {
      rose_link = server.Online(rose.uid, rose.identity);
      ASSERT_TRUE(rose_link);
    }
    {
      RecipientLink ruth_reads(*ruth_link, ruth, sent, sent_lock);
      std::optional<RecipientLink> rose_reads;
      if (rose_link) rose_reads.emplace(*rose_link, rose, sent, sent_lock);
      if (last) {
        // Everything acknowledged reaches both, and their confirmations empty the table.
        const auto all_filed = [&](Recipient& r) {
          std::lock_guard lock(r.lock);
          return std::all_of(acknowledged.begin(), acknowledged.end(), [&](const std::string& mid) {
            return r.filed.contains(mid);
          });
        };
        WaitUntil([&] { return all_filed(ruth) && all_filed(rose); }, 30s);
        EXPECT_TRUE(WaitUntil([&] { return StoredMessages(server.folder()).empty(); }, 30s))
            << StoredMessages(server.folder()).size() << " stored rows left";
        ruth_reads.Stop();
        if (rose_reads) rose_reads->Stop();
        EXPECT_EQ(server.StopWith(SIGTERM), 0);
        break;
      }
      auto sam = server.Online(sender, "Sam");
      ASSERT_TRUE(sam);
      const std::string channel = CreateUniqueID();
      ASSERT_TRUE(sam->Send(Join(channel, ruth.uid)));
      ASSERT_TRUE(sam->Send(Join(channel, rose.uid)));
      std::atomic<int> sent_now{0};
      std::thread flood([&] {
        for (int i = 0; i < 400; ++i) {
          const std::string mid = CreateUniqueID();
          const int n = message_number + i;
          const TaggedRecord message =
              Message(channel, mid, sender, "Sam", "Kill " + std::to_string(n) + " " + mid + std::string(n % 300, 'k'),
                      false);
          {
            std::lock_guard lock(sent_lock);
            sent[mid] = message.bytes();
          }
          if (!sam->Send(message)) break;
          ++sent_now;
          std::this_thread::sleep_for(1ms);
        }
      });
      // The death comes after a random number of messages and a random moment more: mostly
      // within the relay and the confirmations' commits, now and then across a list save.
      const int after_messages = pick(0, 80);
      const auto extra = pick(0, 9) == 0 ? std::chrono::microseconds(pick(0, 1'200'000))
                                         : std::chrono::microseconds(pick(0, 25'000));
      WaitUntil([&] { return sent_now >= after_messages; }, 20s);
      std::this_thread::sleep_for(extra);
      death = std::chrono::steady_clock::now();
      EXPECT_EQ(server.StopWith(SIGKILL), -1);
      flood.join();
      message_number += sent_now;
    }
    for (Recipient* r : {&ruth, &rose}) {
      for (const auto& [mid, at] : r->confirmed_at) r->confirmed_before_death.try_emplace(mid, death - at);
    }
    // What the table held at the death is owed to every recipient it names.
    TempFolder snapshot("tavrel-rel-snapshot");
    CopyFiles(server.folder(), snapshot.path());
    table_problems += static_cast<int>(TableProblems(snapshot.path()).size());
    const auto rows = StoredRows(snapshot.path());
    for (const auto& [mid, row] : rows) {
      acknowledged.insert(mid);
      std::lock_guard lock(sent_lock);
      const auto it = sent.find(mid);
      corrupt_rows += (it == sent.end() || it->second != row.record) ? 1 : 0;
    }
    for (Recipient* r : {&ruth, &rose}) {
      for (const auto& [mid, record] : r->filed) acknowledged.insert(mid);
      for (const std::string& mid : r->confirmed) {
        const auto it = rows.find(mid);
        if (it == rows.end() || !WaitsFor(it->second, r->uid)) r->settled.insert(mid);
      }
    }
  }

  int lost = 0;
  for (const Recipient* r : {&ruth, &rose}) {
    for (const std::string& mid : acknowledged) lost += r->filed.contains(mid) ? 0 : 1;
  }
  const int duplicated = ruth.duplicated + rose.duplicated;
  const int resurrected = ruth.resurrected + rose.resurrected;
  const int corrupt = corrupt_rows + ruth.corrupt + rose.corrupt;
  int offered_late = 0;
  std::chrono::steady_clock::duration latest{};
  for (const Recipient* r : {&ruth, &rose}) {
    for (const std::string& mid : r->offered_again_ids) {
      const auto it = r->confirmed_before_death.find(mid);
      const auto age = it != r->confirmed_before_death.end() ? it->second : std::chrono::steady_clock::duration::max();
      latest = std::max(latest, age);
      offered_late += age > CommitWindow() ? 1 : 0;
    }
  }
  // Nothing the table held was lost: no start may say otherwise.
  int missing_said = 0;
  for (const std::string& line : server.Log()) {
    missing_said += line.find(" stored messages") != std::string::npos && line.ends_with(" are missing") ? 1 : 0;
  }
  std::cout << "FIGURES: store kills=" << kills << " seed=" << seed << " sent=" << sent.size()
            << " missing_said=" << missing_said
            << " acknowledged=" << acknowledged.size() << " corrupt=" << corrupt << " duplicated=" << duplicated
            << " resurrected=" << resurrected << " offered_again=" << ruth.offered_again + rose.offered_again
            << " offered_again_confirmed_before_death_max_ms="
            << std::chrono::duration_cast<std::chrono::milliseconds>(latest).count() << " lost=" << lost << " table_problems=" << table_problems << std::endl;
  EXPECT_EQ(table_problems, 0);
  EXPECT_EQ(corrupt, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(resurrected, 0) << "confirmed messages the table had let go of came back";
  EXPECT_EQ(offered_late, 0) << "messages offered again that were confirmed longer than "
                             << CommitWindow().count() << " ms before a death";
  EXPECT_EQ(lost, 0) << "acknowledged messages a recipient never got";
  EXPECT_EQ(missing_said, 0) << "starts that counted stored messages missing when none were";
}

// ---- recipients the server met moments before a death, or never ----

struct NewRecipientCase {
  const char* name;
  bool met;            // logged on once (and gone) before the messages
  bool death_between;  // the server dies after the messages (else after the meeting, before them)
  int cycles;
};

void PrintTo(const NewRecipientCase& c, std::ostream* os) { *os << c.name; }

class NewRecipient : public ::testing::TestWithParam<NewRecipientCase> {};

// Each cycle a recipient new to the server: met (logged on once and gone) or not, messages to
// it, and a death of the server before its next save of the user table (0.4 s at most after the
// meeting or the messages). Every message the table holds reaches the recipient at its next
// logon, once, with no further restart.
TEST_P(NewRecipient, EveryStoredMessageIsPickedUpAtTheNextLogon) {
  const NewRecipientCase& c = GetParam();
  const std::uint32_t seed = RunSeed();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << " (TAVREL_RELIABILITY_SEED repeats the run)\n";
  constexpr int kMessages = 30;
  RelayServer server(std::string("store-new-recipient-") + c.name);
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(sender, "Sam"));
  const auto die = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
    EXPECT_EQ(server.StopWith(SIGKILL), -1);
    ASSERT_NO_FATAL_FAILURE(server.Start());
  };

  int stored = 0, lost = 0, duplicated = 0, corrupt = 0, deaths = 0;
  for (int cycle = 0; cycle < c.cycles && !::testing::Test::HasFatalFailure(); ++cycle) {
    const std::string recipient = CreateUniqueID();
    if (c.met) {
      ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(recipient, "New"));
      if (!c.death_between) {
        ASSERT_NO_FATAL_FAILURE(die());
        ++deaths;
      }
    }
    std::map<std::string, std::string> sent;
    {
      auto sam = server.Online(sender, "Sam");
      ASSERT_TRUE(sam);
      const std::string channel = CreateUniqueID();
      ASSERT_TRUE(sam->Send(Join(channel, recipient)));
      for (int i = 0; i < kMessages; ++i) {
        const std::string mid = CreateUniqueID();
        const TaggedRecord message = Message(channel, mid, sender, "Sam", "New " + std::to_string(i) + " " + mid, false);
        sent[mid] = message.bytes();
        ASSERT_TRUE(sam->Send(message));
      }
      if (!c.death_between) {
        // Nothing more happens to the server before the logon: every message is stored first.
        EXPECT_TRUE(WaitUntil([&] {
          const auto rows = StoredMessages(server.folder());
          return std::all_of(sent.begin(), sent.end(), [&](const auto& m) { return rows.contains(m.first); });
        }, 30s));
      }
    }
    if (c.death_between) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
      EXPECT_EQ(server.StopWith(SIGKILL), -1);
      ++deaths;
    }
    // What the table holds is owed to the recipient.
    std::map<std::string, std::string> owed;
    for (const auto& [mid, record] : StoredMessages(server.folder())) {
      if (!sent.contains(mid)) continue;
      owed[mid] = sent[mid];
      corrupt += record != sent[mid] ? 1 : 0;
    }
    stored += static_cast<int>(owed.size());
    if (!server.running()) {
      ASSERT_NO_FATAL_FAILURE(server.Start());
    }
    auto link = server.Online(recipient, "New");
    ASSERT_TRUE(link);
    Fetched fetched = owed.empty() ? Fetched{} : FetchStored(*link, recipient);
    // A row is in the table a moment before its commit's completion lists it for the recipient:
    // one the recipient's check came too early for reaches it live once listed.
    std::set<std::string> unfetched;
    for (const auto& entry : owed)
      if (!fetched.got.contains(entry.first)) unfetched.insert(entry.first);
    const auto live_until = std::chrono::steady_clock::now() + 20s;
    while (!unfetched.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(live_until - std::chrono::steady_clock::now());
      const auto message = left.count() > 0 ? link->ReadUntil(cm::kMessage, left) : std::nullopt;
      if (!message) break;
      const std::string mid(message->record.cGetString(101));
      fetched.got[mid].push_back(message->record.bytes());
      unfetched.erase(mid);
      link->Send(Receipt(mid, recipient, 2));
    }
    for (const auto& [mid, record] : owed) {
      const auto it = fetched.got.find(mid);
      if (it == fetched.got.end()) {
        ++lost;
        continue;
      }
      duplicated += static_cast<int>(it->second.size()) - 1;
      corrupt += it->second.front() != record ? 1 : 0;
    }
  }
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
  std::cout << "FIGURES: store new-recipient " << c.name << " cycles=" << c.cycles << " deaths=" << deaths
            << " seed=" << seed << " stored=" << stored << " lost=" << lost << " duplicated=" << duplicated
            << " corrupt=" << corrupt << std::endl;
  EXPECT_GT(stored, 0) << "no message was stored";
  EXPECT_EQ(lost, 0) << "stored messages to a new recipient it did not get at its next logon";
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(corrupt, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, NewRecipient,
    ::testing::Values(NewRecipientCase{"MessagesThenDeath", true, true, 12},
                      NewRecipientCase{"MetThenDeathThenMessages", true, false, 8},
                      NewRecipientCase{"NeverSeen", false, false, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a stop under a flood ----

// A flood from one sender to an offline recipient, stopped with SIGTERM at a random moment,
// six times. The fault shim counts the bytes the server read of the sender's link: every
// message the server had read must be stored when it has stopped, none dropped half-way.
TEST(StoreUnderSigterm, EveryMessageTheServerHadReadIsStoredAfterASigterm) {
  if (!FaultShim::Available()) GTEST_SKIP() << "no fault shim where the server is sanitized";
  const std::uint32_t seed = RunSeed();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << " (TAVREL_RELIABILITY_SEED repeats the run)\n";
  constexpr int kStops = 6;
  RelayServer server("store-sigterms");
  FaultShim shim(server);
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID(), recipient = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(recipient, "Ruth"));
  int read = 0, dropped = 0, sent_total = 0;
  for (int stop = 0; stop < kStops && !::testing::Test::HasFatalFailure(); ++stop) {
    if (!server.running()) {
      ASSERT_NO_FATAL_FAILURE(server.Start());
    }
    auto sam = server.Online(sender, "Sam");
    ASSERT_TRUE(sam);
    const std::string channel = CreateUniqueID();
    ASSERT_TRUE(sam->Send(Join(channel, recipient)));
    // Everything Sam sent so far has been read: the flood's bytes are counted from here.
    ASSERT_TRUE(Fence(*sam, "Ruth", recipient));
    const int port = sam->peer().local_port();
    const std::uint64_t before = shim.BytesRead(port);
    // Each message's id and where its bytes end in Sam's stream after the fence.
    std::vector<std::pair<std::string, std::uint64_t>> ends;
    std::mutex ends_lock;
    std::atomic<int> sent{0};
    std::thread flood([&] {
      std::uint64_t offset = 0;
      for (int i = 0; i < 20000; ++i) {
        const std::string mid = CreateUniqueID();
        const TaggedRecord message =
            Message(channel, mid, sender, "Sam", "Stop " + std::to_string(i) + " " + std::string(i % 500, 's'), false);
        const Bytes wire = testing::TestPeer::Frame(sam->peer().Envelope(message, sam->cipher_code())).Joined();
        offset += wire.size();
        {
          std::lock_guard lock(ends_lock);
          ends.emplace_back(mid, offset);
        }
        if (!sam->peer().SendRaw(wire)) break;
        ++sent;
      }
    });
    WaitUntil([&] { return sent >= 50; }, 20s);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
    EXPECT_EQ(server.StopWith(SIGTERM), 0) << "a stop under a flood ends clean";
    sam->Close();
    flood.join();
    const std::uint64_t taken = shim.BytesRead(port) - before;
    const auto stored = StoredMessages(server.folder());
    int read_now = 0, dropped_now = 0;
    for (const auto& [mid, end] : ends) {
      if (end > taken) break;
      ++read_now;
      dropped_now += stored.contains(mid) ? 0 : 1;
    }
    std::cout << "stop " << stop << ": sent " << sent << ", read " << read_now << ", dropped " << dropped_now << "\n";
    read += read_now;
    dropped += dropped_now;
    sent_total += sent;
  }
  std::cout << "FIGURES: store sigterms=" << kStops << " seed=" << seed << " sent=" << sent_total << " read=" << read
            << " read_but_dropped=" << dropped << std::endl;
  EXPECT_GT(read, 0);
  EXPECT_EQ(dropped, 0) << "messages the server had read and dropped at its stop";
}

// ---- a stop while a drain's confirmations are written ----

// Rows stored for `uid`, as a flood before the start would have left them: id -> record. The
// bodies are `body_bytes` long when given.
std::map<std::string, std::string> SeedStored(const std::string& folder, const std::string& uid, int count,
                                              std::size_t body_bytes = 0) {
  std::map<std::string, std::string> rows;
  store::ServerTables tables(folder, [](std::string_view text) { ADD_FAILURE() << text; });
  EXPECT_TRUE(tables.cCreateTDMessage());
  {
    auto use = tables.Use(store::TableId::kMessage);
    EXPECT_TRUE(use);
    if (!use) return rows;
    const std::string channel = CreateUniqueID(), sender = CreateUniqueID();
    const std::string recipients = store::EncodeTextList(std::vector<std::string>{uid});
    sqlite::Transaction transaction(*use);
    std::mt19937 random(static_cast<std::uint32_t>(count));
    for (int i = 0; i < count; ++i) {
      const std::string mid = CreateUniqueID();
      // Bodies that do not shrink in the envelope.
      Bytes body(body_bytes, ' ');
      for (char& c : body) c = static_cast<char>('a' + random() % 26);
      const TaggedRecord message = Message(channel, mid, sender, "Sam", "Drain " + std::to_string(i), false, body);
      const std::vector<store::Field> fields{
          {"ID", mid}, {"Logged", 45000.0}, {"Message", message.bytes()}, {"Recipients", recipients}};
      sqlite::Error error;
      EXPECT_TRUE(store::InsertRow(*use, store::kMessageLayout, fields, error)) << error.message;
      rows[mid] = message.bytes();
    }
    EXPECT_TRUE(transaction.Commit());
  }
  tables.CloseSharedTables();
  return rows;
}

// The server on one processor beside a thread of this test that never sleeps, as on a one-core
// machine kept busy: every thread it has now (those it makes later start from these).
class BusyCore {
 public:
  explicit BusyCore(pid_t pid) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    int core = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) core = CPU_ISSET(c, &mine) ? c : core;
    if (core < 0) return;
    CPU_ZERO(&one_);
    CPU_SET(core, &one_);
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      pinned_ += ::sched_setaffinity(std::atoi(it->path().filename().c_str()), sizeof one_, &one_) == 0 ? 1 : 0;
    }
    spin_ = std::thread([this] {
      ::sched_setaffinity(0, sizeof one_, &one_);
      std::uint64_t turns = 0;
      while (!stop_.load(std::memory_order_relaxed)) ++turns;
      spun_ = turns;
    });
  }
  ~BusyCore() {
    stop_ = true;
    if (spin_.joinable()) spin_.join();
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;
  int pinned() const { return pinned_; }

 private:
  cpu_set_t one_{};
  int pinned_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> spun_{0};
  std::thread spin_;
};

// A recipient fetches its stored messages with one MessageGet, confirms most of them at once
// and makes sure the server has read every confirmation, while another user's messages are
// relayed live to a third who never confirms them; SIGTERM follows at once, with one more
// MessageGet of every id on its way, on a disk whose every sync takes 200 ms (where the fault
// shim is there). Several stops in a row: each ends clean within 30 seconds, writes every
// confirmation's deletion before its tables close, deletes nothing unconfirmed, keeps every
// message it relayed, and leaves nothing in its working folder. With
// TAVREL_RELIABILITY_BUSY_CORE=1 the server runs on one processor beside a busy loop.
TEST(StoreUnderSigterm, ADrainsConfirmationsAreAllWrittenByABoundedStop) {
  const std::uint32_t seed = RunSeed();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << " (TAVREL_RELIABILITY_SEED repeats the run)\n";
  RelayServer server("drain-stops");
  TempFolder working("tavrel-rel-cwd");
  server.SetWorkingFolder(working.path());
  // Slow enough that thousands of deletions outlast the stop's first steps; 0 for none. Without
  // it (a sanitized server) the drain is longer.
  const char* sync_ms = std::getenv("TAVREL_RELIABILITY_SYNC_MS");
  const bool slow = SlowDisk(server, std::chrono::milliseconds(sync_ms != nullptr ? std::atoi(sync_ms) : 200));
  const int stops = SecondsFromEnvironment("TAVREL_RELIABILITY_DRAIN_STOPS", 2);
  const int drained = SecondsFromEnvironment("TAVREL_RELIABILITY_DRAIN", slow ? 3000 : 10000);
  const bool busy_core = SecondsFromEnvironment("TAVREL_RELIABILITY_BUSY_CORE", 0) > 0;
  // What a stop may take, whatever the disk: well inside the service unit's TimeoutStopSec.
  constexpr auto kStopLimit = 30s;
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID(), recipient = CreateUniqueID(), rose = CreateUniqueID();
  // The fence's user stays offline: no status of its own comes before the fence's answer, as
  // Sam's, online meanwhile, may.
  const std::string fence = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(fence, "Fenna"));
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(recipient, "Ruth"));
  ASSERT_EQ(server.StopWith(SIGTERM), 0);
  int crashes = 0, confirmed_left = 0, unconfirmed_gone = 0, confirmed_total = 0, relayed_total = 0, relayed_lost = 0;
  std::chrono::steady_clock::duration longest{};
  int late = 0;
  for (int stop = 0; stop < stops && !::testing::Test::HasFatalFailure(); ++stop) {
    const auto rows = SeedStored(server.folder(), recipient, drained);
    ASSERT_NO_FATAL_FAILURE(server.Start());
    std::optional<BusyCore> busy;
    if (busy_core) {
      busy.emplace(server.pid());
      ASSERT_GT(busy->pinned(), 0);
    }
    auto ruth = server.Online(recipient, "Ruth");
    auto rose_link = server.Online(rose, "Rose");
    auto sam = server.Online(sender, "Sam");
    ASSERT_TRUE(ruth && rose_link && sam);
    // Sam's messages reach Rose live until the stop: relayed, so acknowledged.
    const std::string channel = CreateUniqueID();
    ASSERT_TRUE(sam->Send(Join(channel, rose)));
    std::atomic<bool> flooding{true};
    std::set<std::string> relayed;
    std::thread flood([&] {
      for (int i = 0; flooding && i < 100000; ++i) {
        if (!sam->Send(Message(channel, CreateUniqueID(), sender, "Sam", "Live " + std::to_string(i), false))) break;
        std::this_thread::sleep_for(2ms);
      }
    });
    std::atomic<bool> reading{true};
    std::thread rose_reads([&] {
      while (reading) {
        const auto received = rose_link->Read(20ms);
        if (received && received->number == cm::kMessage) relayed.insert(std::string(received->record.cGetString(101)));
      }
    });
    const auto checked = CheckStored(*ruth, recipient, 30s);
    ASSERT_TRUE(checked);
    const std::vector<std::string>& listed = *checked;
    ASSERT_EQ(listed.size(), rows.size());
    TaggedRecord get = TaggedRecord::WithMessage(cm::kMessageGet);
    for (const std::string& mid : listed) get.AddString(101, mid);
    ASSERT_TRUE(ruth->Send(get));
    for (std::size_t i = 0; i < listed.size(); ++i) ASSERT_TRUE(ruth->ReadUntil(cm::kMessage, 60s)) << i;
    const auto confirm = static_cast<std::size_t>(
        std::uniform_int_distribution<int>(static_cast<int>(listed.size() * 3 / 4), static_cast<int>(listed.size()))(random));
    for (std::size_t i = 0; i < confirm; ++i) ASSERT_TRUE(ruth->Send(Receipt(listed[i], recipient, 2)));
    ASSERT_TRUE(Fence(*ruth, "Fenna", fence));
    // A request the stop leaves unanswered: the server reads nothing for a link it has closed.
    ASSERT_TRUE(ruth->Send(get));
    const auto stop_began = std::chrono::steady_clock::now();
    const auto code = server.StopWith(SIGTERM);
    const auto took = std::chrono::steady_clock::now() - stop_began;
    busy.reset();
    flooding = false;
    flood.join();
    reading = false;
    rose_reads.join();
    longest = std::max(longest, took);
    late += took > kStopLimit ? 1 : 0;
    EXPECT_EQ(code, 0) << "the stop ended by " << (code ? std::to_string(*code) : "nothing") << "\n"
                       << server.StandardError().substr(0, 4000);
    EXPECT_LE(took, kStopLimit);
    crashes += code == 0 ? 0 : 1;
    ruth->Close();
    const auto left = StoredMessages(server.folder());
    int confirmed_left_now = 0, unconfirmed_gone_now = 0, relayed_lost_now = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (i < confirm) confirmed_left_now += left.contains(listed[i]) ? 1 : 0;
      else unconfirmed_gone_now += left.contains(listed[i]) ? 0 : 1;
    }
    for (const std::string& mid : relayed) relayed_lost_now += left.contains(mid) ? 0 : 1;
    std::cout << "stop " << stop << ": took " << std::chrono::duration<double>(took).count() << " s, confirmed "
              << confirm << " of " << listed.size() << ", left " << confirmed_left_now << ", unconfirmed gone "
              << unconfirmed_gone_now << ", relayed " << relayed.size() << ", relayed lost " << relayed_lost_now << "\n";
    confirmed_left += confirmed_left_now;
    unconfirmed_gone += unconfirmed_gone_now;
    confirmed_total += static_cast<int>(confirm);
    relayed_total += static_cast<int>(relayed.size());
    relayed_lost += relayed_lost_now;
    // What the next stop drains is its own.
    {
      sqlite::Error error;
      auto db = sqlite::Database::Open(fs::path(server.folder()) / "TDMessage", sqlite::Database::Access::kReadWrite,
                                       &error);
      ASSERT_TRUE(db && db->Execute("DELETE FROM \"TDMessage\"")) << error.message;
    }
    for (const auto& entry : fs::directory_iterator(working.path())) {
      ADD_FAILURE() << "a file left in the server's working folder: " << entry.path().filename() << "\n"
                    << life_test::ReadFile(entry.path()).substr(0, 300);
      fs::remove(entry.path());
    }
  }
  std::cout << "FIGURES: store drain-stops=" << stops << " drained=" << drained << " slow_disk=" << slow
            << " busy_core=" << busy_core << " seed=" << seed
            << " longest_stop_s=" << std::chrono::duration<double>(longest).count() << " late=" << late
            << " confirmed=" << confirmed_total << " crashes=" << crashes << " confirmed_rows_left=" << confirmed_left
            << " unconfirmed_rows_gone=" << unconfirmed_gone << " relayed=" << relayed_total
            << " relayed_lost=" << relayed_lost << std::endl;
  EXPECT_EQ(crashes, 0);
  EXPECT_EQ(late, 0) << "stops that took longer than " << kStopLimit.count() << " s";
  EXPECT_EQ(confirmed_left, 0) << "confirmed rows the next start would offer again";
  EXPECT_EQ(unconfirmed_gone, 0);
  EXPECT_GT(relayed_total, 0) << "nothing was relayed during the drains";
  EXPECT_EQ(relayed_lost, 0) << "messages relayed before the stop and lost by it";
}

// A backlog read in many statements: a user back from a long absence takes thousands of stored
// messages with one MessageGet. Every one arrives, once, oldest first, a request behind it is
// answered after it, and while the user has read none of them yet another user's message is
// relayed.
TEST(StoredBacklog, ALargeDrainArrivesWholeInOrderOnceAndOthersAreRelayedMeanwhile) {
  RelayServer server("backlog");
  const int count = SecondsFromEnvironment("TAVREL_RELIABILITY_BACKLOG", 5000);
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID(), ruth = CreateUniqueID(), rose = CreateUniqueID();
  const std::string fence = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(fence, "Fenna"));
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(ruth, "Ruth"));
  ASSERT_EQ(server.StopWith(SIGTERM), 0);
  const auto rows = SeedStored(server.folder(), ruth, count);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto ruth_link = server.Online(ruth, "Ruth");
  auto rose_link = server.Online(rose, "Rose");
  auto sam = server.Online(sender, "Sam");
  ASSERT_TRUE(ruth_link && rose_link && sam);

  const auto checked = CheckStored(*ruth_link, ruth, 60s);
  ASSERT_TRUE(checked);
  const std::vector<std::string>& listed = *checked;
  ASSERT_EQ(listed.size(), rows.size());
  TaggedRecord get = TaggedRecord::WithMessage(cm::kMessageGet);
  for (const std::string& mid : listed) get.AddString(101, mid);
  ASSERT_TRUE(ruth_link->Send(get));
  // A small request behind the large one is answered after it.
  constexpr std::size_t kAgain = 10;
  TaggedRecord again = TaggedRecord::WithMessage(cm::kMessageGet);
  for (std::size_t i = 0; i < kAgain; ++i) again.AddString(101, listed[i]);
  ASSERT_TRUE(ruth_link->Send(again));

  // Ruth reads nothing until Rose has Sam's message.
  const std::string channel = CreateUniqueID(), live = CreateUniqueID();
  Compose(*sam, rose, Message(channel, live, sender, "Sam", "Meanwhile", false));
  bool relayed = false;
  while (!relayed) {
    const auto received = rose_link->ReadUntil(cm::kMessage, 60s);
    ASSERT_TRUE(received) << "Sam's message did not reach Rose beside the drain";
    relayed = received->record.cGetString(101) == live;
  }

  std::vector<std::string> got;
  std::map<std::string, int> copies;
  while (got.size() < listed.size() + kAgain) {
    const auto received = ruth_link->ReadUntil(cm::kMessage, 60s);
    if (!received) break;
    const std::string mid(received->record.cGetString(101));
    got.push_back(mid);
    if (++copies[mid] == 1) {
      EXPECT_EQ(received->record.bytes(), rows.at(mid)) << mid;
    }
  }
  // Nothing more follows the last: every record up to the answer of a question asked now.
  TaggedRecord query = TaggedRecord::WithMessage(cm::kRequestStatusQuery);
  query.AddString(9, "").AddString(138, "Fenna");
  ASSERT_TRUE(ruth_link->Send(query));
  for (;;) {
    const auto received = ruth_link->Read(60s);
    ASSERT_TRUE(received) << "no answer to the question after the drain";
    if (received->number == cm::kStatus && ReadStatus(received->record).uid == fence) break;
    if (received->number != cm::kMessage) continue;
    const std::string mid(received->record.cGetString(101));
    got.push_back(mid);
    ++copies[mid];
  }
  // MessageItems lists the newest first; they are sent oldest first, each once, and then the
  // ten asked for again.
  std::vector<std::string> expected(listed.rbegin(), listed.rend());
  expected.insert(expected.end(), std::make_reverse_iterator(listed.begin() + kAgain),
                  std::make_reverse_iterator(listed.begin()));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the backlog came in another order";
  int wrong_copies = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    wrong_copies += copies[listed[i]] == (i < kAgain ? 2 : 1) ? 0 : 1;
  }
  EXPECT_EQ(wrong_copies, 0);
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
}

// A stop while stored messages wait on a link: the server hands out none of them once the stop
// has begun, and reads the receipts of what the sockets held as it began. Ruth takes and
// confirms a first part, asks for the rest and reads nothing until the stop has begun; what she
// gets then is only what the sockets held, and she confirms it. Sam's live messages, on a disk
// whose every sync takes 200 ms (where the fault shim is there), keep the stop busy. After the
// restart the rest is offered again, and nothing she confirmed is.
TEST(StoreUnderSigterm, AStopHandsOutNoStoredMessageWhoseReceiptItWouldNotRead) {
  RelayServer server("stop-offers");
  const char* sync_ms = std::getenv("TAVREL_RELIABILITY_SYNC_MS");
  const bool slow = SlowDisk(server, std::chrono::milliseconds(sync_ms != nullptr ? std::atoi(sync_ms) : 200));
  const int count = SecondsFromEnvironment("TAVREL_RELIABILITY_DRAIN", 4000);
  // Enough bytes that the sockets hold a small share of them.
  constexpr std::size_t kBody = 8000;
  constexpr int kFirst = 200;
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID(), ruth = CreateUniqueID(), rose = CreateUniqueID();
  const std::string fence = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(fence, "Fenna"));
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(ruth, "Ruth"));
  ASSERT_EQ(server.StopWith(SIGTERM), 0);
  const auto rows = SeedStored(server.folder(), ruth, count, kBody);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  // Ruth's socket keeps what it is given to a small share of the rest.
  testing::ClientOptions small_buffer;
  small_buffer.receive_buffer = 64 * 1024;
  auto ruth_link = server.Online(ruth, "Ruth", small_buffer);
  auto rose_link = server.Online(rose, "Rose");
  auto sam = server.Online(sender, "Sam");
  ASSERT_TRUE(ruth_link && rose_link && sam);

  const auto checked = CheckStored(*ruth_link, ruth, 60s);
  ASSERT_TRUE(checked);
  const std::vector<std::string>& listed = *checked;
  ASSERT_EQ(listed.size(), rows.size());
  // The first part: taken, confirmed, and the confirmations read by the server.
  TaggedRecord first = TaggedRecord::WithMessage(cm::kMessageGet);
  for (int i = 0; i < kFirst; ++i) first.AddString(101, listed[i]);
  ASSERT_TRUE(ruth_link->Send(first));
  std::set<std::string> confirmed;
  while (confirmed.size() < static_cast<std::size_t>(kFirst)) {
    const auto received = ruth_link->ReadUntil(cm::kMessage, 60s);
    ASSERT_TRUE(received) << confirmed.size();
    const std::string mid(received->record.cGetString(101));
    ASSERT_TRUE(ruth_link->Send(Receipt(mid, ruth, 2)));
    confirmed.insert(mid);
  }
  ASSERT_TRUE(Fence(*ruth_link, "Fenna", fence));
  // The rest, handed to Ruth's link while she reads nothing.
  TaggedRecord rest = TaggedRecord::WithMessage(cm::kMessageGet);
  for (std::size_t i = kFirst; i < listed.size(); ++i) rest.AddString(101, listed[i]);
  ASSERT_TRUE(ruth_link->Send(rest));
  const std::string handed = "Ruth " + std::to_string(listed.size() - kFirst) + " messages sent.";
  ASSERT_TRUE(WaitUntil([&] { return server.Count(handed) > 0; }, 120s)) << handed;

  const std::string channel = CreateUniqueID();
  ASSERT_TRUE(sam->Send(Join(channel, rose)));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (int i = 0; flooding && i < 100000; ++i) {
      if (!sam->Send(Message(channel, CreateUniqueID(), sender, "Sam", "Live " + std::to_string(i), false))) break;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread rose_reads([&] {
    while (rose_link->Read(1s)) {
    }
  });
  // Ruth reads from the moment the stop has begun to the link's end, confirming each message.
  std::set<std::string> during_stop;
  std::atomic<bool> stop_begun{false};
  std::thread ruth_reads([&] {
    while (!stop_begun) std::this_thread::sleep_for(5ms);
    while (const auto received = ruth_link->Read(60s)) {
      if (received->number != cm::kMessage) continue;
      const std::string mid(received->record.cGetString(101));
      during_stop.insert(mid);
      ruth_link->Send(Receipt(mid, ruth, 2));
    }
  });
  const int stops_before = server.Count("Tavrel Server is shutting down ...");
  std::thread watch([&] {
    WaitUntil([&] { return server.Count("Tavrel Server is shutting down ...") > stops_before; }, 120s);
    stop_begun = true;
  });
  std::this_thread::sleep_for(300ms);  // Sam's flood under way
  const auto code = server.StopWith(SIGTERM);
  watch.join();
  stop_begun = true;
  flooding = false;
  flood.join();
  ruth_reads.join();
  rose_reads.join();
  EXPECT_EQ(code, 0) << server.StandardError().substr(0, 4000);

  const auto left = StoredMessages(server.folder());
  int confirmed_left = 0;
  for (const std::string& mid : confirmed) confirmed_left += left.contains(mid) ? 1 : 0;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto again = server.Online(ruth, "Ruth");
  ASSERT_TRUE(again);
  const Fetched fetched = FetchStored(*again, ruth);
  int offered_confirmed = 0, offered_again_had = 0, lost = 0;
  for (const std::string& mid : fetched.listed) {
    offered_confirmed += confirmed.contains(mid) ? 1 : 0;
    offered_again_had += during_stop.contains(mid) ? 1 : 0;
  }
  // Every message reached Ruth: before the stop, during it, or after the restart.
  for (const std::string& mid : listed) {
    lost += confirmed.contains(mid) || during_stop.contains(mid) || fetched.got.contains(mid) ? 0 : 1;
  }
  const std::size_t unconfirmed = listed.size() - confirmed.size();
  std::cout << "FIGURES: store stop-offers slow_disk=" << slow << " stored=" << listed.size()
            << " confirmed_before=" << confirmed.size() << " received_during_stop=" << during_stop.size()
            << " offered_again=" << fetched.listed.size() << " offered_again_had=" << offered_again_had
            << " offered_again_confirmed=" << offered_confirmed << " confirmed_rows_left=" << confirmed_left
            << " lost=" << lost << std::endl;
  EXPECT_EQ(confirmed_left, 0);
  EXPECT_EQ(offered_confirmed, 0) << "messages confirmed before the stop offered again";
  EXPECT_EQ(offered_again_had, 0) << "messages confirmed during the stop offered again";
  EXPECT_EQ(lost, 0) << "messages that never reached Ruth";
  // What reached Ruth during the stop is what the sockets held as it began, a share of the
  // megabytes that waited on the link: the rest is offered after the restart, once.
  EXPECT_LT(during_stop.size(), unconfirmed / 2) << "stored messages handed out during the stop";
  EXPECT_EQ(fetched.got.size(), fetched.listed.size());
  for (const auto& [mid, copies] : fetched.got) EXPECT_EQ(copies.size(), 1u) << mid;
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
}

// The disk stalls as the server is told to stop: no sync ends until the test lets it. The stop
// still ends within 30 seconds, where it stands, and says so; the tables are then as after a
// crash, and the next start finds every message the server relayed and every one it was keeping
// for an offline recipient.
TEST(StoreUnderSigterm, AStopOnAStalledDiskEndsInTimeAndLosesNothingAcknowledged) {
  if (!FaultShim::Available()) GTEST_SKIP() << "no fault shim where the server is sanitized";
  RelayServer server("stalled-stop");
  TempFolder switches("tavrel-rel-stall");
  const fs::path stall = fs::path(switches.path()) / "stall";
#ifdef TAVREL_FAULT_SHIM
  server.SetEnvironment("LD_PRELOAD", TAVREL_FAULT_SHIM);
#endif
  server.SetEnvironment("TAVREL_SHIM_STALL_SYNCS", stall.string());
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const std::string sender = CreateUniqueID(), ruth = CreateUniqueID(), rose = CreateUniqueID();
  const std::string fence = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(fence, "Fenna"));
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(ruth, "Ruth"));
  auto rose_link = server.Online(rose, "Rose");
  auto sam = server.Online(sender, "Sam");
  ASSERT_TRUE(rose_link && sam);
  const std::string channel = CreateUniqueID();
  ASSERT_TRUE(sam->Send(Join(channel, ruth)));
  ASSERT_TRUE(sam->Send(Join(channel, rose)));
  constexpr int kSent = 200;
  std::set<std::string> sent;
  for (int i = 0; i < kSent; ++i) {
    const std::string mid = CreateUniqueID();
    sent.insert(mid);
    ASSERT_TRUE(sam->Send(Message(channel, mid, sender, "Sam", "Stalled " + std::to_string(i), false)));
  }
  std::set<std::string> relayed;
  while (relayed.size() < sent.size()) {
    const auto received = rose_link->Read(30s);
    ASSERT_TRUE(received) << relayed.size() << " of " << kSent << " relayed";
    if (received->number == cm::kMessage) relayed.insert(std::string(received->record.cGetString(101)));
  }
  ASSERT_TRUE(Fence(*sam, "Fenna", fence));
  std::ofstream(stall).put('1');
  const auto stop_began = std::chrono::steady_clock::now();
  const auto code = server.StopWith(SIGTERM);
  const auto took = std::chrono::steady_clock::now() - stop_began;
  fs::remove(stall);
  EXPECT_LE(took, 30s) << "the stop waited for the stalled disk";
  EXPECT_EQ(code, 1) << "the stop did not end where it stood";
  EXPECT_EQ(server.Count("Tavrel Server did not stop within 25 seconds: it ends now, and its next start takes up what "
                         "the tables hold."),
            1);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  const auto stored = StoredMessages(server.folder());
  int lost = 0;
  for (const std::string& mid : relayed) lost += stored.contains(mid) ? 0 : 1;
  EXPECT_EQ(lost, 0) << "relayed messages the stalled stop lost";
  auto ruth_link = server.Online(ruth, "Ruth");
  ASSERT_TRUE(ruth_link);
  const Fetched fetched = FetchStored(*ruth_link, ruth);
  int missing = 0;
  for (const std::string& mid : sent) missing += fetched.got.contains(mid) ? 0 : 1;
  EXPECT_EQ(missing, 0) << "messages kept for the offline recipient that the stalled stop lost";
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
  std::cout << "FIGURES: stalled stop took_s=" << std::chrono::duration<double>(took).count() << " code="
            << (code ? *code : -2) << " relayed=" << relayed.size() << " lost=" << lost << " missing=" << missing
            << std::endl;
}

// ---- power cuts ----

// A flood from one sender to a recipient who takes it live and never confirms it; the power
// fails at a random moment (the server killed, its files cut back to what had been synced by
// the fault shim). Every message relayed before the cut is offered to the recipient after it.
// The same cuts with the commits left to the system's cache (/SYNC_COMMITS=0) must lose
// messages: otherwise the cuts would not model a power cut at all.
struct CutFigures {
  int cuts = 0;
  int acknowledged = 0;
  int lost = 0;
};

CutFigures CutPowerUnderFlood(bool sync_commits, int cuts, std::mt19937& random) {
  CutFigures figures;
  RelayServer server(sync_commits ? "power-cuts" : "power-cuts-unsynced");
  FaultShim shim(server);
  if (!sync_commits) server.SetArguments({"/SYNC_COMMITS=0"});
  server.Configure();
  const std::string sender = CreateUniqueID(), recipient = CreateUniqueID();
  std::set<std::string> owed;  // relayed before the last cut
  for (int cut = 0; cut <= cuts && !::testing::Test::HasFatalFailure(); ++cut) {
    server.Start();
    if (::testing::Test::HasFatalFailure()) break;
    auto rose = server.Online(recipient, "Rose");
    if (!rose) break;
    if (cut > 0) {
      const bool any = !StoredMessages(server.folder()).empty();
      const Fetched fetched = any ? FetchStored(*rose, recipient) : Fetched{};
      for (const std::string& mid : owed) figures.lost += fetched.got.contains(mid) ? 0 : 1;
      owed.clear();
    }
    if (cut == cuts) {
      EXPECT_EQ(server.StopWith(SIGTERM), 0);
      break;
    }
    auto sam = server.Online(sender, "Sam");
    if (!sam) break;
    const std::string channel = CreateUniqueID();
    EXPECT_TRUE(sam->Send(Join(channel, recipient)));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      for (int i = 0; i < 20000 && !stop; ++i) {
        const std::string mid = CreateUniqueID();
        if (!sam->Send(Message(channel, mid, sender, "Sam", "Cut " + std::to_string(i) + std::string(i % 900, 'c'), false)))
          break;
        if (i % 8 == 7) std::this_thread::sleep_for(1ms);
      }
    });
    // The cut comes a random moment into the flood, once something has been relayed (a loaded
    // disk may take its time over the first syncs); the bound only ends a failure.
    std::set<std::string> live;
    const auto start = std::chrono::steady_clock::now();
    const auto cut_after = std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 600)(random));
    while ((live.empty() || std::chrono::steady_clock::now() - start < cut_after) &&
           std::chrono::steady_clock::now() - start < 30s) {
      const auto received = rose->Read(10ms);
      if (received && received->number == cm::kMessage) live.insert(std::string(received->record.cGetString(101)));
    }
    EXPECT_EQ(server.StopWith(SIGKILL), -1);
    stop = true;
    flood.join();
    shim.CutPower();
    figures.acknowledged += static_cast<int>(live.size());
    ++figures.cuts;
    owed = std::move(live);
  }
  return figures;
}

TEST(StoreUnderPowerCuts, EveryMessageRelayedBeforeACutIsOfferedAfterIt) {
  if (!FaultShim::Available()) GTEST_SKIP() << "no fault shim where the server is sanitized";
  const std::uint32_t seed = RunSeed();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << " (TAVREL_RELIABILITY_SEED repeats the run)\n";
  const int cuts = SecondsFromEnvironment("TAVREL_RELIABILITY_CUTS", 24);
  const CutFigures synced = CutPowerUnderFlood(true, cuts, random);
  const CutFigures unsynced = CutPowerUnderFlood(false, 4, random);
  std::cout << "FIGURES: store power-cuts seed=" << seed << " cuts=" << synced.cuts
            << " acknowledged=" << synced.acknowledged << " lost=" << synced.lost
            << " control_unsynced_cuts=" << unsynced.cuts << " control_acknowledged=" << unsynced.acknowledged
            << " control_lost=" << unsynced.lost << std::endl;
  EXPECT_EQ(synced.cuts, cuts);
  EXPECT_GT(synced.acknowledged, 0);
  EXPECT_EQ(synced.lost, 0) << "messages relayed before a power cut and never offered after it";
  EXPECT_GT(unsynced.lost, 0) << "the cuts lose nothing even where commits are not synced: they model no power cut";
}

// A user behind a pipe whose other server never answers: what a sender writes to the user waits
// in the pipe's queue table. Every message the server acknowledged before a power cut (answered
// a later record of the sender) is in the queue after it.
CutFigures CutPowerUnderQueuedFlood(bool sync_commits, int cuts, std::mt19937& random) {
  CutFigures figures;
  RelayServer server(sync_commits ? "queue-power-cuts" : "queue-power-cuts-unsynced");
  FaultShim shim(server);
  if (!sync_commits) server.SetArguments({"/SYNC_COMMITS=0"});
  server.Configure();
  const std::string sender = CreateUniqueID(), recipient = CreateUniqueID(), pid = CreateUniqueID();
  // A user of this server whose status a question asks for, so that its answer is told apart,
  // met in a life before the cuts.
  const std::string asked = CreateUniqueID();
  {
    store::ServerTables tables(server.folder(), [](std::string_view) {});
    EXPECT_TRUE(tables.cCreateTDUser());
    store::UserRow ruth;
    ruth.UID = recipient;
    ruth.Identity = "Ruth";
    ruth.STI = 2;
    ruth.Type = 3;  // reached through an outgoing pipe
    ruth.PID = pid;
    EXPECT_TRUE(store::DataTables(tables).cSaveTDUser(ruth));
  }
  server.Start();
  server.MakeOfflineUser(asked, "Rose");
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
  for (int cut = 0; cut < cuts && !::testing::Test::HasFatalFailure(); ++cut) {
    server.Start();
    if (::testing::Test::HasFatalFailure()) break;
    auto sam = server.Online(sender, "Sam");
    if (!sam) break;
    const std::string channel = CreateUniqueID();
    EXPECT_TRUE(sam->Send(Join(channel, recipient)));
    // Whatever Rose's status came with the logon has come before this answer.
    EXPECT_TRUE(Fence(*sam, "Rose", asked));
    // A question about Rose goes after every ten messages; its answer acknowledges them. The
    // client is written and read by one thread (its link's state is not shared across threads).
    std::mutex lock;
    std::vector<std::string> sent;
    std::vector<std::size_t> asked_after;  // messages sent before each question
    std::atomic<std::size_t> answered{0};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      TaggedRecord question = TaggedRecord::WithMessage(cm::kRequestStatusQuery);
      question.AddString(9, "").AddString(138, "Rose");
      for (int i = 0; i < 20000 && !stop; ++i) {
        const std::string mid = CreateUniqueID();
        {
          std::lock_guard guard(lock);
          sent.push_back(mid);
        }
        if (!sam->Send(Message(channel, mid, sender, "Sam", "Queued " + std::to_string(i), false))) break;
        if (i % 10 != 9) continue;
        {
          std::lock_guard guard(lock);
          asked_after.push_back(sent.size());
        }
        if (!sam->Send(question)) break;
        // Sam waits for the answer, as a sender waits to be told its message went.
        bool told = false;
        while (!told && !stop) {
          const auto received = sam->Read(50ms);
          if (!received) {
            if (sam->peer().closed()) break;
            continue;
          }
          told = received->number == cm::kStatus && ReadStatus(received->record).uid == asked;
        }
        if (!told) break;
        ++answered;
      }
    });
    // As for the relayed flood: a random moment in, once a question has been answered.
    const auto start = std::chrono::steady_clock::now();
    const auto cut_after = std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 600)(random));
    WaitUntil([&] { return answered > 0 && std::chrono::steady_clock::now() - start >= cut_after; }, 30s);
    EXPECT_EQ(server.StopWith(SIGKILL), -1);
    stop = true;
    flood.join();
    shim.CutPower();
    const auto queued = QueuedMessageIds(server.folder(), pid);
    std::lock_guard guard(lock);
    const std::size_t told = answered.load();
    const std::size_t acknowledged = told == 0 ? 0 : asked_after[std::min(told, asked_after.size()) - 1];
    for (std::size_t i = 0; i < acknowledged; ++i) figures.lost += queued.contains(sent[i]) ? 0 : 1;
    figures.acknowledged += static_cast<int>(acknowledged);
    ++figures.cuts;
  }
  return figures;
}

TEST(StoreUnderPowerCuts, EveryQueuedMessageAcknowledgedBeforeACutIsQueuedAfterIt) {
  if (!FaultShim::Available()) GTEST_SKIP() << "no fault shim where the server is sanitized";
  const std::uint32_t seed = RunSeed();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << " (TAVREL_RELIABILITY_SEED repeats the run)\n";
  const CutFigures synced = CutPowerUnderQueuedFlood(true, 12, random);
  const CutFigures unsynced = CutPowerUnderQueuedFlood(false, 4, random);
  std::cout << "FIGURES: store queue-power-cuts seed=" << seed << " cuts=" << synced.cuts
            << " acknowledged=" << synced.acknowledged << " lost=" << synced.lost
            << " control_unsynced_cuts=" << unsynced.cuts << " control_acknowledged=" << unsynced.acknowledged
            << " control_lost=" << unsynced.lost << std::endl;
  EXPECT_EQ(synced.cuts, 12);
  EXPECT_GT(synced.acknowledged, 0);
  EXPECT_EQ(synced.lost, 0) << "queued messages acknowledged before a power cut and gone after it";
  EXPECT_GT(unsynced.lost, 0) << "the cuts lose nothing even where commits are not synced: they model no power cut";
}

}  // namespace
}  // namespace tavrel::server::reliability
