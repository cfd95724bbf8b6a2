// A client that stops reading while a sender keeps writing to it: with the queue limits on, the
// server drops what it cannot hand over instead of keeping it, so its resident memory levels off,
// and the deliveries between two other clients keep their pace.
#include <algorithm>
#include <atomic>
#include <thread>

#include "protocol/unique_id.h"
#include "tests/reliability/reliability_support.h"

namespace tavrel::server::reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kQueueBytes = 256 * 1024;
// Resident growth allowed once the stalled queue is full.
constexpr std::int64_t kGrowthKiB = 16 * 1024;
constexpr int kRounds = 15;
constexpr int kPerRound = 20;

// The time of one round: A sends kPerRound messages one after another, each read by B (who
// confirms it) before the next goes.
Clock::duration Round(TestClient& a, const std::string& ua, TestClient& b, const std::string& ub,
                      const std::string& channel, int& delivered) {
  Clock::duration total{};
  for (int i = 0; i < kPerRound; ++i) {
    const std::string mid = CreateUniqueID();
    const auto start = Clock::now();
    if (!a.Send(Message(channel, mid, ua, "Ann", "Ping " + mid, false))) return Clock::duration::max();
    std::optional<Received> got;
    while ((got = b.ReadUntil(cm::kMessage, 20s)) && got->record.cGetString(101) != mid) {
    }
    if (!got) return Clock::duration::max();
    total += Clock::now() - start;
    ++delivered;
    b.Send(Receipt(mid, ub, 2));
  }
  return total;
}

Clock::duration Median(std::vector<Clock::duration> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(SlowConsumer, StalledReaderNeitherGrowsTheServerNorSlowsOthers) {
  RelayServer server("slow-consumer");
  server.Configure([](store::ServerSettings& s) {
    s.AbortSize = true;
    s.AbortSizeThreshold = kQueueBytes;
    s.AbortTime = true;
    s.AbortTimeThreshold = 5;
    s.Trace = true;
  });
  // What a stalled reader costs the others is measured apart from the disk: the flood's synced
  // commits on a loaded machine would swamp it (their cost is a figure of bench/README).
  server.SetArguments({"/SYNC_COMMITS=0"});
  // Freed memory that the sanitizer holds back would read as growth.
  if (SanitizedServer()) server.SetEnvironment("ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=8");
  ASSERT_NO_FATAL_FAILURE(server.Start());

  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), us = CreateUniqueID(), ux = CreateUniqueID();
  auto a = server.Online(ua, "Ann");
  auto b = server.Online(ub, "Ben");
  auto sender = server.Online(us, "Sid");
  auto stalled = server.Online(ux, "Xia");
  ASSERT_TRUE(a && b && sender && stalled);
  const std::string pair_channel = CreateUniqueID(), flood_channel = CreateUniqueID();
  ASSERT_TRUE(a->Send(Join(pair_channel, ub)));
  ASSERT_TRUE(sender->Send(Join(flood_channel, ux)));

  // Sid writes to Xia at a steady pace all along. The baseline is taken while Xia reads, the
  // loaded rounds once she has stopped: the difference is what her stalling costs the others.
  const std::int64_t rss_start = ResidentKiB(server.pid());
  std::atomic<bool> stop{false}, xia_reads{true};
  std::atomic<int> flooded{0};
  std::atomic<std::int64_t> flooded_bytes{0};
  std::thread flood([&] {
    // Few large messages: the stalled queue fills fast while the server's work per message
    // (its stored copy) stays small, also in the sanitized build.
    const std::string padding(160 * 1024, 'f');
    auto next = Clock::now();
    while (!stop.load()) {
      const TaggedRecord m = Message(flood_channel, CreateUniqueID(), us, "Sid", "Flood " + padding, false);
      if (!sender->Send(m)) break;
      ++flooded;
      flooded_bytes += static_cast<std::int64_t>(m.size());
      next += 40ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::thread reader([&] {
    while (xia_reads.load()) stalled->Read(50ms);
  });
  std::vector<std::int64_t> rss;
  const auto sample_for = [&](Clock::duration span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      rss.push_back(ResidentKiB(server.pid()));
      std::this_thread::sleep_for(250ms);
    }
  };
  sample_for(1s);
  int delivered = 0;
  std::vector<Clock::duration> baseline, loaded;
  for (int r = 0; r < kRounds; ++r) baseline.push_back(Round(*a, ua, *b, ub, pair_channel, delivered));
  xia_reads = false;
  reader.join();
  // Past the kernel's buffers and the queue limit, then the rounds under load and the memory.
  sample_for(6s);
  const std::int64_t rss_settled = rss.back();
  const std::int64_t settled_bytes = flooded_bytes.load();
  for (int r = 0; r < kRounds; ++r) {
    loaded.push_back(Round(*a, ua, *b, ub, pair_channel, delivered));
    rss.push_back(ResidentKiB(server.pid()));
  }
  sample_for(SanitizedServer() ? 12s : 6s);
  stop = true;
  flood.join();
  const std::int64_t rss_end = rss.back();
  const std::int64_t rss_peak = *std::max_element(rss.begin(), rss.end());

  const auto log = server.Log();
  const int dropped = static_cast<int>(std::count_if(
      log.begin(), log.end(), [](const std::string& l) { return l.starts_with("TRACE: Abort session queue"); }));
  // What was written to Xia after her queue filled is more than the growth allowed; a queue
  // without a limit would have kept it all.
  const std::int64_t flooded_kib = flooded_bytes.load() / 1024;
  const std::int64_t after_settled_kib = (flooded_bytes.load() - settled_bytes) / 1024;
  EXPECT_GT(after_settled_kib, 2 * kGrowthKiB) << "the flood was too small to show anything";
  EXPECT_GT(dropped, 0) << "the queue limit never acted";
  EXPECT_LT(rss_end - rss_settled, kGrowthKiB) << "resident memory kept growing: " << rss_settled << " -> " << rss_end
                                              << " KiB";

  const auto base = Median(baseline), load = Median(loaded);
  // Loopback rounds of a few milliseconds jitter by more than their own length, and on two loaded
  // cores by tens of times that; a floor far below the seconds a held-up server costs keeps the
  // comparison about the server, not the scheduler.
  const auto floor = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(500));
  // A server held up by the stalled queue delays each round by seconds, until its abort time; the
  // flood's own work may take a share of two loaded cores, so the bound leaves room for that.
  EXPECT_LE(load, 4 * std::max(base, floor)) << "baseline " << Ms(base) << " ms, loaded " << Ms(load) << " ms";

  stalled->Close();
  EXPECT_EQ(server.StopWith(SIGTERM), 0);
  std::cout << "FIGURES: slow-consumer flood_messages=" << flooded.load() << " flood_kib=" << flooded_kib
            << " dropped_lines=" << dropped << " pair_sent=" << 2 * kRounds * kPerRound << " pair_received=" << delivered
            << " baseline_round_ms=" << Ms(base) << " loaded_round_ms=" << Ms(load) << " rss_start_kib=" << rss_start
            << " rss_settled_kib=" << rss_settled << " rss_end_kib=" << rss_end << " rss_peak_kib=" << rss_peak
            << " lost=" << 2 * kRounds * kPerRound - delivered << std::endl;
}

}  // namespace
}  // namespace tavrel::server::reliability
