// Many logged-on links writing while every sync of the disk is slow: each link stages what
// it reads until its commits end, and all of them together stay within the server's budget, so
// its memory stays bounded however slow the disk. No link is dropped, each has everything it sent
// taken in the end, and every message is stored.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <thread>

#include "protocol/unique_id.h"
#include "tests/reliability/reliability_support.h"

namespace tavrel::server::reliability {
namespace {

// The links, and what each sends: more than a link may stage on its own (512 KiB), so that
// without the budget they would hold some 40 MiB together. TAVREL_STAGING_LINKS runs as many
// links against the server's own budget (5,000 for the full case), each sending fewer: the
// server alone would stage some 800 MiB of them.
constexpr int kLinks = 24;
constexpr int kMessages = 300;
constexpr int kFullMessages = 20;
constexpr int kLogonsAtOnce = 32;
constexpr std::size_t kBody = 2000;
constexpr std::size_t kSmallBudget = 4u << 20;
// Beyond the budget: what the server's caches keep of the stored messages and a read in hand.
constexpr std::int64_t kSlackKiB = 12 << 10;
// The full case's bound of the server's growth.
constexpr std::int64_t kFullBoundKiB = 1 << 20;

TEST(StagingUnderSlowSyncs, ManyWritingLinksStayWithinTheBudgetAndAllGoOn) {
  const char* links_text = std::getenv("TAVREL_STAGING_LINKS");
  const int links = links_text != nullptr && std::atoi(links_text) > 0 ? std::atoi(links_text) : kLinks;
  const bool full = links_text != nullptr;
  const int messages = full ? kFullMessages : kMessages;
  RelayServer server("staging-budget");
  // The full case's syncs as slow as a loaded disk's; the small one's a quarter of that, so that
  // its commits (a few of them fill the small budget) do not take long.
  if (!SlowDisk(server, full ? 200ms : 50ms)) GTEST_SKIP() << "the fault shim is not built here";
  if (!full) server.SetEnvironment("TAVREL_STAGING_BUDGET", std::to_string(kSmallBudget));
  server.Configure();
  ASSERT_NO_FATAL_FAILURE(server.Start());
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GT(files.rlim_cur, static_cast<rlim_t>(links) + 64) << "too few descriptors for the links";

  const std::string recipient = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(server.MakeOfflineUser(recipient, "Ruth"));
  // Each link on a thread of its own, a few logging on at a time (one address holds at most 256
  // links before their logon); each reads what the others' logons tell it until all are on, so
  // that it does not fill the socket buffers, and then writes.
  std::counting_semaphore<kLogonsAtOnce> logging_on(kLogonsAtOnce);
  std::atomic<int> online{0}, failed{0}, finished{0}, fenced{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < links; ++i) {
    writers.emplace_back([&, i] {
      const std::string uid = CreateUniqueID(), identity = "Writer " + std::to_string(i);
      logging_on.acquire();
      auto client = server.Online(uid, identity);
      const bool joined = client && client->Send(Join(uid, recipient));
      logging_on.release();
      failed += joined ? 0 : 1;
      ++online;
      while (joined && !go.load()) client->Read(20ms);
      bool sent = joined;
      const Bytes body(kBody, 'w');
      for (int m = 0; m < messages && sent; ++m) sent = client->Send(Message(uid, CreateUniqueID(), uid, "Writer", "m", false, body));
      // Answered once everything the link sent has been handled, its messages' commits ended.
      if (sent && Fence(*client, identity, uid)) ++fenced;
      ++finished;
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return online.load() == links; }, full ? 600s : 60s));
  EXPECT_EQ(failed.load(), 0);
  const std::int64_t before = ResidentKiB(server.pid());
  const auto started = std::chrono::steady_clock::now();
  go = true;
  std::int64_t peak = before;
  while (finished.load() < links) {
    peak = std::max(peak, ResidentKiB(server.pid()));
    std::this_thread::sleep_for(20ms);
  }
  for (auto& writer : writers) writer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto log = server.Log();
  const bool filled = std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("Records the logged-on links have staged fill the server's budget (");
  });
  std::cout << "FIGURES: " << links << " links writing " << messages << " messages of " << kBody
            << " bytes each beside " << (full ? 200 : 50) << " ms syncs: resident KiB " << before << " -> " << peak << " (+"
            << (peak - before) / 1024 << " MiB), budget " << (full ? "the server's own" : "4 MiB") << ", taken in "
            << seconds << " s" << std::endl;
  EXPECT_EQ(fenced.load(), links) << "links that did not have all they sent taken";
  EXPECT_TRUE(filled) << "the links never filled the budget";
  EXPECT_LE(peak - before, full ? kFullBoundKiB : static_cast<std::int64_t>(kSmallBudget >> 10) + kSlackKiB);

  ASSERT_EQ(server.StopWith(SIGTERM), 0);
  EXPECT_EQ(StoredMessages(server.folder()).size(), static_cast<std::size_t>(links) * messages);
}

}  // namespace
}  // namespace tavrel::server::reliability
