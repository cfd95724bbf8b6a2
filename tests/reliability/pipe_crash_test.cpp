// Two servers joined by a pipe: Sam on the sending server writes to Ruth on the receiving one
// while one of the two dies (SIGKILL) again and again and comes back. Every message the sending
// server took must reach Ruth; none may come to her twice in one life of her server (but for the
// answer to her own request that crossed the live copy), nor come
// back after her server had let it go, but in the life right after a death that cut its
// confirmation to the sending server off.
#include <atomic>
#include <mutex>
#include <thread>

#include "protocol/unique_id.h"
#include "tests/reliability/reliability_support.h"

namespace tavrel::server::reliability {
namespace {

using pipe_test::PipeServer;

// What Ruth got over all the lives of her server.
struct Tally {
  std::mutex lock;
  std::set<std::string> filed;
  std::map<std::string, int> confirmed;  // id -> the life of her server that took the confirmation
  // Confirmed, and her server no longer held it for her when it died.
  std::set<std::string> settled;
  int twice_in_one_life = 0;
  std::vector<std::string> twice;  // their ids and lives, to find them in the servers' logs
  // Listed at her logon while its live copy was on the way, and asked for before that copy came:
  // the server answers what she asked, and she files it once by its id.
  int crossed = 0;
  // A settled message offered again in the very next life: its confirmation to the sending
  // server was still on its way when the receiving one died (at least once, as for the
  // store's own commit window); Ruth files it once by its id.
  int offered_again = 0;
  int resurrected = 0;  // settled, and offered again any later

  int corrupt = 0;
};

// Ruth as the real client behaves: files each message by its id and confirms it, and asks for
// what waits after her logon.
class Reader {
 public:
  Reader(TestClient& client, std::string uid, int life, Tally& tally, const std::map<std::string, std::string>& sent,
         std::mutex& sent_lock)
      : client_(client), uid_(std::move(uid)), life_(life), tally_(tally), sent_(sent), sent_lock_(sent_lock) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Reader() { Stop(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
    check.AddString(10, uid_);
    if (!client_.Send(check)) return;
    std::set<std::string> this_life;
    // Asked for before any copy came: one more copy of each is the answer, not an offer.
    std::set<std::string> answer_due;
    while (!stop_) {
      auto received = client_.Read(50ms);
      if (!received) continue;
      if (received->number == cm::kMessageItems) {
        if (const auto get = GetListed(received->record, this_life)) {
          for (const std::string& asked : ValuesOf(*get, 101)) answer_due.insert(asked);
          if (!client_.Send(*get)) break;
        }
        continue;
      }
      if (received->number != cm::kMessage) continue;
      const std::string mid(received->record.cGetString(101));
      bool corrupt = false;
      {
        std::lock_guard lock(sent_lock_);
        const auto it = sent_.find(mid);
        corrupt = it == sent_.end() || it->second != received->record.bytes();
      }
      {
        std::lock_guard lock(tally_.lock);
        tally_.corrupt += corrupt ? 1 : 0;
        if (!this_life.insert(mid).second) {
          if (answer_due.erase(mid) > 0) {
            ++tally_.crossed;
          } else {
            ++tally_.twice_in_one_life;
            tally_.twice.push_back(mid + " (life " + std::to_string(life_) + ")");
          }
        } else if (tally_.settled.contains(mid)) ++(tally_.confirmed[mid] == life_ - 1 ? tally_.offered_again : tally_.resurrected);
        tally_.filed.insert(mid);
      }
      if (!client_.Send(Receipt(mid, uid_, 2))) break;
      std::lock_guard lock(tally_.lock);
      tally_.confirmed[mid] = life_;
    }
  }

  TestClient& client_;
  const std::string uid_;
  const int life_;
  Tally& tally_;
  const std::map<std::string, std::string>& sent_;
  std::mutex& sent_lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct KillCase {
  const char* name;
  bool kill_receiver;  // else the sending server dies
  int kills;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class PipeUnderKills : public ::testing::TestWithParam<KillCase> {};

TEST_P(PipeUnderKills, EveryMessageTheSenderTookReachesTheRecipientOnce) {
  const KillCase& c = GetParam();
  const std::uint32_t seed = RunSeed();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << " (TAVREL_RELIABILITY_SEED repeats the run)\n";
  const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  // The server that dies is the one that dials: it dials again as soon as it is back.
  PipeServer sender("sender"), receiver("receiver");
  PipeServer& dialler = c.kill_receiver ? receiver : sender;
  PipeServer& acceptor = c.kill_receiver ? sender : receiver;
  PipeServer& victim = dialler;
  for (PipeServer* s : {&sender, &receiver}) {
    s->UseProgram(ServerProgram());
    s->Configure({});
  }
  const store::PipeRow pipe = pipe_test::Pipe("Kill", "", acceptor.pipe_address());
  dialler.AddPipes({pipe});
  acceptor.AddPipes({pipe_test::Pipe("Back", "127.0.0.1", "")});
  const std::string synced = "Kill Pipe: Sending pipe queue complete.";

  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  // Ruth is a user of her server from an earlier start.
  ASSERT_NO_FATAL_FAILURE(receiver.Start());
  {
    auto once = receiver.Online(ruth_uid, "Ruth");
    ASSERT_TRUE(once);
    once->Close();
    ASSERT_TRUE(receiver.WaitLog("Ruth user offline."));
  }
  receiver.Stop();

  std::map<std::string, std::string> sent;  // id -> record bytes
  std::mutex sent_lock;
  std::set<std::string> owed;       // taken by the sending server
  Tally tally;
  std::unique_ptr<TestClient> sam, ruth;
  std::unique_ptr<Reader> reader;

  ASSERT_NO_FATAL_FAILURE(acceptor.Start());
  for (int life = 0; life <= c.kills && !::testing::Test::HasFatalFailure(); ++life) {
    const bool last = life == c.kills;
    const int synced_before = sender.Count(synced);
    ASSERT_NO_FATAL_FAILURE(victim.Start());
    ASSERT_TRUE(WaitUntil([&] { return sender.Count(synced) > synced_before; }, 30s)) << "life " << life;
    if (!ruth) {
      if (reader) reader.reset();
      ruth = receiver.Online(ruth_uid, "Ruth");
      ASSERT_TRUE(ruth);
    }
    if (!sam) {
      sam = sender.Online(sam_uid, "Sam");
      ASSERT_TRUE(sam);
    }
    ASSERT_TRUE(PipeServer::WaitStatus(*sam, ruth_uid, 1, "Available")) << "life " << life;
    if (!reader) reader = std::make_unique<Reader>(*ruth, ruth_uid, life, tally, sent, sent_lock);
    if (last) break;

    std::atomic<int> sent_now{0};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      for (int i = 0; i < 150 && !stop; ++i) {
        const std::string mid = CreateUniqueID();
        const TaggedRecord message = Message(CreateUniqueID(), mid, sam_uid, "Sam",
                                             "Pipe " + std::to_string(i) + " " + mid + std::string(i % 200, 'p'), false);
        {
          std::lock_guard lock(sent_lock);
          sent[mid] = message.bytes();
        }
        const std::string channel(message.cGetString(9));
        if (!sam->Send(pipe_test::Join(channel, ruth_uid)) || !sam->Send(message) ||
            !sam->Send(pipe_test::LeaveAll(channel))) {
          break;
        }
        ++sent_now;
        std::this_thread::sleep_for(1ms);
      }
    });
    // Mostly within the relay of the last few messages, now and then a while after. The sending
    // server dies once Ruth has some of them, so that it has relayed messages in flight.
    const int after_messages = pick(0, 60);
    const auto extra = pick(0, 9) == 0 ? std::chrono::microseconds(pick(0, 500'000))
                                       : std::chrono::microseconds(pick(0, 25'000));
    const auto filed_count = [&] {
      std::lock_guard lock(tally.lock);
      return tally.filed.size();
    };
    const std::size_t filed_before = filed_count();
    WaitUntil([&] {
      return c.kill_receiver ? sent_now >= after_messages
                             : filed_count() >= filed_before + static_cast<std::size_t>(after_messages) / 2;
    }, 20s);
    std::this_thread::sleep_for(extra);
    EXPECT_TRUE(victim.Kill());
    stop = true;
    flood.join();

    if (c.kill_receiver) {
      // The sender lives on: all it was given is owed. What Ruth's server no longer held for her
      // is settled, and must not come back.
      reader.reset();
      ruth.reset();
      std::lock_guard lock(sent_lock);
      for (const auto& [mid, record] : sent) owed.insert(mid);
      // Read from a copy, as a restarted server would find the files.
      TempFolder snapshot("tavrel-rel-snapshot");
      CopyFiles(receiver.folder(), snapshot.path());
      const auto rows = StoredRows(snapshot.path());
      std::lock_guard tally_lock(tally.lock);
      for (const auto& confirmed : tally.confirmed) {
        const std::string& mid = confirmed.first;
        const auto it = rows.find(mid);
        if (it == rows.end() || !WaitsFor(it->second, ruth_uid)) tally.settled.insert(mid);
      }
    } else {
      // What the sender had written down before it died is owed, and what Ruth had already.
      sam.reset();
      for (const std::string& mid : QueuedMessageIds(sender.folder(), pipe.PID)) owed.insert(mid);
      std::lock_guard tally_lock(tally.lock);
      for (const std::string& mid : tally.filed) owed.insert(mid);
    }
  }

  // Every owed message reaches Ruth, and the sender's queue table empties as she has them.
  const auto all_filed = [&] {
    std::lock_guard lock(tally.lock);
    return std::all_of(owed.begin(), owed.end(), [&](const std::string& mid) { return tally.filed.contains(mid); });
  };
  // The bounds only end a failure: a sanitized pair on a loaded machine takes its time.
  WaitUntil(all_filed, 120s);
  EXPECT_TRUE(WaitUntil([&] { return QueuedMessageIds(sender.folder(), pipe.PID).empty(); }, 120s))
      << QueuedMessageIds(sender.folder(), pipe.PID).size() << " queued messages left";
  if (reader) reader->Stop();

  int lost = 0;
  std::lock_guard lock(tally.lock);
  for (const std::string& mid : owed) lost += tally.filed.contains(mid) ? 0 : 1;
  std::cout << "FIGURES: pipe " << c.name << " kills=" << c.kills << " seed=" << seed << " sent=" << sent.size()
            << " owed=" << owed.size() << " filed=" << tally.filed.size() << " lost=" << lost
            << " twice_in_one_life=" << tally.twice_in_one_life << " crossed=" << tally.crossed
            << " offered_again=" << tally.offered_again
            << " resurrected=" << tally.resurrected
            << " corrupt=" << tally.corrupt << std::endl;
  EXPECT_EQ(lost, 0) << "messages the sending server took that never reached Ruth";
  EXPECT_EQ(tally.twice_in_one_life, 0) << ::testing::PrintToString(tally.twice);
  EXPECT_EQ(tally.resurrected, 0) << "messages Ruth's server had let go of came back later than the next life";
  EXPECT_EQ(tally.corrupt, 0);
  sender.ExpectNoExceptions();
  receiver.ExpectNoExceptions();
}

INSTANTIATE_TEST_SUITE_P(Kills, PipeUnderKills,
                         ::testing::Values(KillCase{"receiver", true, 10}, KillCase{"sender", false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::server::reliability
