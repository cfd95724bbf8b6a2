// A long run of mixed traffic from many clients against the real server: messages with their
// receipts, status changes, joins and leaves, logoffs and logons with the fetch of what was
// stored meanwhile. Every message sent must arrive exactly once and intact, the server's resident
// memory must level off, and the server must stop clean (no sanitizer report).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "protocol/unique_id.h"
#include "tests/reliability/reliability_support.h"

namespace tavrel::server::reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 200;
constexpr int kWorkers = 8;
// Chance that a client acts on a worker's round (some 50 ms): about 80 actions a second in all.
constexpr double kActChance = 0.02;

struct Sent {
  int recipient = 0;
  std::string record;
  int copies = 0;  // copies received
  int asked = 0;   // MessageGet requests that named it
};

struct Tally {
  std::mutex lock;
  std::map<std::string, Sent> sent;
  std::atomic<int> messages{0}, receipts{0}, statuses{0}, joins{0}, logons{0}, logoffs{0}, requests{0},
      damaged{0}, misrouted{0}, failed_logons{0};
};

struct SoakClient {
  std::string uid;
  std::string identity;
  std::unique_ptr<TestClient> link;
  Clock::time_point back_at{};
  std::set<std::string> seen;       // ids received
  std::set<std::string> requested;  // ids asked for with MessageGet since the last logon
};

class Soak {
 public:
  Soak(RelayServer& server, std::vector<SoakClient>& clients, Tally& tally)
      : server_(server), clients_(clients), tally_(tally) {}

  // Handshake, status, and the check for stored messages; nothing read here is dropped.
  bool LogOn(SoakClient& c) {
    testing::LogonOutcome outcome = testing::LogonOutcome::kTimeout;
    c.link = testing::Logon("127.0.0.1", server_.client_port(), c.uid, "", "", "", {}, &outcome);
    if (!c.link || outcome != testing::LogonOutcome::kApproved) {
      c.link.reset();
      ++tally_.failed_logons;
      return false;
    }
    ++tally_.logons;
    c.requested.clear();
    c.link->SendStatus(testing::MakeStatus(c.uid, 1, "Available", c.identity));
    TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
    check.AddString(10, c.uid);
    c.link->Send(check);
    return true;
  }

  // Everything that has arrived for the client.
  void Drain(int index) {
    SoakClient& c = clients_[static_cast<std::size_t>(index)];
    while (c.link) {
      // The reader's layers each round the time left down to whole milliseconds: this waits
      // a millisecond or two when nothing is there, which also paces the workers' rounds.
      auto received = c.link->Read(5ms);
      if (!received) return;
      if (received->number == cm::kMessage) Take(index, *received);
      if (received->number == cm::kMessageItems) {
        TaggedRecord get = TaggedRecord::WithMessage(cm::kMessageGet);
        bool any = false;
        for (const std::string& mid : ValuesOf(received->record, 101)) {
          if (c.seen.contains(mid) || c.requested.contains(mid)) continue;
          get.AddString(101, mid);
          c.requested.insert(mid);
          any = true;
          std::lock_guard guard(tally_.lock);
          if (const auto it = tally_.sent.find(mid); it != tally_.sent.end()) ++it->second.asked;
        }
        if (any) c.link->Send(get);
      }
    }
  }

  void Act(int index, std::mt19937& random) {
    SoakClient& c = clients_[static_cast<std::size_t>(index)];
    const int roll = std::uniform_int_distribution<int>(0, 99)(random);
    if (roll < 60) {
      int to = std::uniform_int_distribution<int>(0, kClients - 2)(random);
      if (to >= index) ++to;
      const std::string mid = CreateUniqueID();
      const std::string size(static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 2000)(random)), 's');
      const TaggedRecord message =
          Message(CreateUniqueID(), mid, c.uid, c.identity, "Soak " + mid + " " + size, false);
      {
        std::lock_guard guard(tally_.lock);
        tally_.sent[mid] = Sent{to, message.bytes()};
      }
      ++tally_.messages;
      Compose(*c.link, clients_[static_cast<std::size_t>(to)].uid, message);
    } else if (roll < 70) {
      static const char* const kTexts[] = {"Available", "Away", "Busy", "In a meeting"};
      const int pick = std::uniform_int_distribution<int>(0, 3)(random);
      c.link->SendStatus(testing::MakeStatus(c.uid, pick == 0 ? 1 : 3, kTexts[pick], c.identity));
      ++tally_.statuses;
    } else if (roll < 85) {
      const std::string channel = CreateUniqueID();
      c.link->Send(Join(channel, c.uid));
      c.link->Send(LeaveAll(channel));
      ++tally_.joins;
    } else if (roll < 87) {
      c.link->Send(BuildRequestStatus());
      ++tally_.requests;
    } else if (roll < 90) {
      // Gone without a word; back after a while to fetch what was kept.
      c.link->Close();
      c.link.reset();
      c.back_at = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 3000)(random));
      ++tally_.logoffs;
    }
  }

 private:
  void Take(int index, const Received& received) {
    SoakClient& c = clients_[static_cast<std::size_t>(index)];
    const std::string mid(received.record.cGetString(101));
    {
      std::lock_guard guard(tally_.lock);
      const auto it = tally_.sent.find(mid);
      if (it == tally_.sent.end() || it->second.recipient != index) {
        ++tally_.misrouted;
        return;
      }
      if (it->second.record != received.record.bytes()) ++tally_.damaged;
      ++it->second.copies;
    }
    c.seen.insert(mid);
    c.link->Send(Receipt(mid, c.uid, 2));
    ++tally_.receipts;
  }

  RelayServer& server_;
  std::vector<SoakClient>& clients_;
  Tally& tally_;
};

TEST(Soak, MixedTrafficFromManyClientsLosesNothingAndLevelsOff) {
  const int seconds = SecondsFromEnvironment("TAVREL_SOAK_SECONDS", 120);
  const std::uint32_t seed = RunSeed();
  std::cout << "seed " << seed << " (TAVREL_RELIABILITY_SEED repeats it), " << seconds << " s" << std::endl;

  RelayServer server("soak");
  server.Configure();
  // A small quarantine, so that memory the sanitizer holds back does not read as growth.
  if (SanitizedServer()) server.SetEnvironment("ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=32");
  ASSERT_NO_FATAL_FAILURE(server.Start());

  std::vector<SoakClient> clients(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients[static_cast<std::size_t>(i)].uid = CreateUniqueID();
    clients[static_cast<std::size_t>(i)].identity = "Soak" + std::to_string(i);
  }
  Tally tally;
  Soak soak(server, clients, tally);
  const auto each_worker = [&](const std::function<void(int worker)>& work) {
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) threads.emplace_back(work, w);
    for (auto& t : threads) t.join();
  };
  const auto owned = [](int worker, int index) { return index % kWorkers == worker; };

  each_worker([&](int w) {
    for (int i = 0; i < kClients; ++i)
      if (owned(w, i)) soak.LogOn(clients[static_cast<std::size_t>(i)]);
  });
  ASSERT_EQ(tally.failed_logons.load(), 0);

  // Memory once a second while the traffic runs.
  std::vector<std::int64_t> rss;
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running.load()) {
      rss.push_back(ResidentKiB(server.pid()));
      std::this_thread::sleep_for(1s);
    }
  });

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  each_worker([&](int w) {
    std::mt19937 random(seed + static_cast<std::uint32_t>(w));
    std::bernoulli_distribution act(kActChance);
    while (Clock::now() < end) {
      for (int i = 0; i < kClients; ++i) {
        if (!owned(w, i)) continue;
        SoakClient& c = clients[static_cast<std::size_t>(i)];
        if (!c.link) {
          if (Clock::now() >= c.back_at) soak.LogOn(c);
          continue;
        }
        soak.Drain(i);
        if (c.link && act(random)) soak.Act(i, random);
      }
    }
  });
  running = false;
  sampler.join();

  // Everyone back on line, then read until every message has come or nothing more comes.
  const auto missing = [&] {
    std::lock_guard guard(tally.lock);
    return static_cast<int>(std::count_if(tally.sent.begin(), tally.sent.end(),
                                          [](const auto& s) { return s.second.copies == 0; }));
  };
  const auto settle_end = Clock::now() + 90s;
  each_worker([&](int w) {
    while (Clock::now() < settle_end && missing() > 0) {
      for (int i = 0; i < kClients; ++i) {
        if (!owned(w, i)) continue;
        SoakClient& c = clients[static_cast<std::size_t>(i)];
        if (!c.link) soak.LogOn(c);
        soak.Drain(i);
      }
    }
    // The last receipts go out before anyone leaves.
    for (int i = 0; i < kClients; ++i)
      if (owned(w, i)) soak.Drain(i);
  });

  int lost = 0, duplicated = 0, overlapped = 0, fetched = 0;
  std::size_t received = 0;
  {
    std::lock_guard guard(tally.lock);
    for (const auto& [mid, s] : tally.sent) {
      lost += s.copies == 0 ? 1 : 0;
      // A live copy still on its way when a fetch asked for the stored one is the protocol's
      // overlap (a client keeps the first); a copy beyond one per request is the server's fault.
      duplicated += std::max(s.copies - 1 - s.asked, 0);
      overlapped += s.copies > 1 && s.asked > 0 ? 1 : 0;
      received += s.copies > 0 ? 1 : 0;
      fetched += s.copies > 0 && s.asked > 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(tally.damaged.load(), 0);
  EXPECT_EQ(tally.misrouted.load(), 0);
  EXPECT_EQ(tally.failed_logons.load(), 0);
  // Every receipt has cleared its stored copy.
  EXPECT_TRUE(WaitUntil([&] { return StoredMessages(server.folder()).empty(); }, 30s))
      << StoredMessages(server.folder()).size() << " rows left";
  for (auto& c : clients) c.link.reset();

  // Growth over the second half of the run against the first (which holds the warm-up).
  ASSERT_GE(rss.size(), 4u);
  const std::size_t half = rss.size() / 2;
  const std::int64_t first_growth = rss[half] - rss.front();
  const std::int64_t second_growth = rss.back() - rss[half];
  EXPECT_LE(second_growth, std::max<std::int64_t>(first_growth / 2, 0) + 24 * 1024)
      << "RSS KiB: start " << rss.front() << ", half " << rss[half] << ", end " << rss.back();

  const auto code = server.StopWith(SIGTERM);
  const std::string report = server.StandardError();
  EXPECT_EQ(code, 0) << report.substr(0, 20000);
  for (const char* mark : {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error"})
    EXPECT_EQ(report.find(mark), std::string::npos) << report.substr(0, 20000);

  std::cout << "FIGURES: soak clients=" << kClients << " seconds=" << seconds << " seed=" << seed
            << " messages_sent=" << tally.messages.load() << " messages_received=" << received
            << " receipts=" << tally.receipts.load() << " statuses=" << tally.statuses.load()
            << " join_leave=" << tally.joins.load() << " status_requests=" << tally.requests.load()
            << " logons=" << tally.logons.load() << " logoffs=" << tally.logoffs.load()
            << " fetched_after_logon=" << fetched << " fetch_overlap=" << overlapped << " duplicated=" << duplicated << " damaged=" << tally.damaged.load()
            << " rss_start_kib=" << rss.front() << " rss_half_kib=" << rss[half] << " rss_end_kib=" << rss.back()
            << " lost=" << lost << std::endl;
}

}  // namespace
}  // namespace tavrel::server::reliability
