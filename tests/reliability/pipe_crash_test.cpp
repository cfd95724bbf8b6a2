// Two servers joined by a pipe: Sam on the sending server writes to Ruth on the receiving one
// while one of the two dies (SIGKILL) again and again and comes back. Every message the sending
// server took must reach Ruth; none may come to her twice in one life of her server (but for the
// answer to her own request that crossed the live copy), nor come back after her server had let
// it go, even when a death cut its confirmation to the sending server off.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "protocol/unique_id.h"
#include "tests/reliability/reliability_support.h"
#include "tests/server_pipes/pipe_peer.h"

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
  // server was still on its way when the receiving one died, and the resend was taken anew.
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

// The run's random choices, from a seed that is printed so that a failing run can be repeated.
class RunChoices {
 public:
  RunChoices() : seed_(RunSeed()), random_(seed_) {
    std::cout << "seed " << seed_ << " (TAVREL_RELIABILITY_SEED repeats the run)\n";
  }
  std::uint32_t seed() const { return seed_; }
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

 private:
  std::uint32_t seed_;
  std::mt19937 random_;
};

// Sam writes to Ruth without a pause (one message each `pause`) until stopped.
class Flood {
 public:
  Flood(TestClient& sam, const std::string& sam_uid, const std::string& ruth_uid, const std::string& label,
        std::chrono::milliseconds pause) {
    thread_ = std::thread([&sam, sam_uid, ruth_uid, label, pause, this] {
      for (int i = 0; !stop_; ++i) {
        const std::string mid = CreateUniqueID();
        {
          std::lock_guard lock(lock_);
          sent_.insert(mid);
        }
        Compose(sam, ruth_uid, Message(CreateUniqueID(), mid, sam_uid, "Sam", label + " " + std::to_string(i), false));
        std::this_thread::sleep_for(pause);
      }
    });
  }
  ~Flood() { Stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The ids sent so far.
  std::set<std::string> Sent() {
    std::lock_guard lock(lock_);
    return sent_;
  }

 private:
  std::mutex lock_;
  std::set<std::string> sent_;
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
  // More by hand: TAVREL_RELIABILITY_KILLS.
  const int kills = SecondsFromEnvironment("TAVREL_RELIABILITY_KILLS", c.kills);
  RunChoices choices;
  const std::uint32_t seed = choices.seed();
  const auto pick = [&](int low, int high) { return choices.Pick(low, high); };

  // The server that dies is the one that dials: it dials again as soon as it is back.
  PipeServer sender("sender"), receiver("receiver");
  PipeServer& dialler = c.kill_receiver ? receiver : sender;
  PipeServer& acceptor = c.kill_receiver ? sender : receiver;
  PipeServer& victim = dialler;
  RunProgramUnderTest({&sender, &receiver});
  const store::PipeRow pipe = JoinByPipe(dialler, acceptor, "Kill");
  const std::string synced = "Kill Pipe: Sending pipe queue complete.";

  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  // Ruth is a user of her server from an earlier start.
  ASSERT_NO_FATAL_FAILURE(MeetOnce(receiver, ruth_uid, "Ruth"));
  receiver.Stop();

  std::map<std::string, std::string> sent;  // id -> record bytes
  std::mutex sent_lock;
  std::set<std::string> owed;       // taken by the sending server
  Tally tally;
  std::unique_ptr<TestClient> sam, ruth;
  std::unique_ptr<Reader> reader;

  ASSERT_NO_FATAL_FAILURE(acceptor.Start());
  for (int life = 0; life <= kills && !::testing::Test::HasFatalFailure(); ++life) {
    const bool last = life == kills;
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
  std::cout << "FIGURES: pipe " << c.name << " kills=" << kills << " seed=" << seed << " sent=" << sent.size()
            << " owed=" << owed.size() << " filed=" << tally.filed.size() << " lost=" << lost
            << " twice_in_one_life=" << tally.twice_in_one_life << " crossed=" << tally.crossed
            << " offered_again=" << tally.offered_again
            << " resurrected=" << tally.resurrected
            << " corrupt=" << tally.corrupt << std::endl;
  EXPECT_EQ(lost, 0) << "messages the sending server took that never reached Ruth";
  EXPECT_EQ(tally.twice_in_one_life, 0) << ::testing::PrintToString(tally.twice);
  EXPECT_EQ(tally.offered_again + tally.resurrected, 0) << "messages Ruth's server had let go of came back";
  EXPECT_EQ(tally.corrupt, 0);
  sender.ExpectNoExceptions();
  receiver.ExpectNoExceptions();
}

INSTANTIATE_TEST_SUITE_P(Kills, PipeUnderKills,
                         ::testing::Values(KillCase{"receiver", true, 10}, KillCase{"sender", false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a link that drops between a send and what follows it ----

// A dials B. A's send of Sam's message to Ruth is held (the fault shim) right after its write
// while B, stopped before it could read it, is killed and A has taken the link's end in. The
// message B never read stays in A's queue and reaches Ruth once B is back.
TEST(PipeDropBetweenSendAndRelease, TheMessageStaysQueuedAndArrives) {
  if (!FaultShim::Available()) GTEST_SKIP() << "no fault shim where the server is sanitized";
  PipeServer a("A"), b("B");
  RunProgramUnderTest({&a, &b});
  const store::PipeRow a_to_b = JoinByPipe(a, b, "AB", "FromA");
  SendHold hold(a, b.pipe_port(), 2000, "AB Pipe: Outgoing pipe has disconnected.");
  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(MeetOnce(b, ruth_uid, "Ruth"));
  ASSERT_NO_FATAL_FAILURE(a.Start());
  ASSERT_TRUE(a.WaitLog("AB Pipe: Sending pipe queue complete."));
  auto sam = a.Online(sam_uid, "Sam");
  ASSERT_TRUE(sam);

  ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
  hold.Arm();
  const std::string mid = CreateUniqueID();
  Compose(*sam, ruth_uid, Message(CreateUniqueID(), mid, sam_uid, "Sam", "Held " + std::string(4000, 'h'), false));
  ASSERT_TRUE(hold.WaitHeld()) << "the message was never sent to B";
  ASSERT_TRUE(b.Kill());
  ASSERT_TRUE(a.WaitLog("AB Pipe: Outgoing pipe has disconnected."));

  const int replays = a.Count("AB Pipe: Sending pipe queue complete.");
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_TRUE(a.WaitLog("AB Pipe: Sending pipe queue complete.", replays + 1));
  EXPECT_TRUE(WaitUntil([&] { return QueuedMessageIds(a.folder(), a_to_b.PID).empty(); }));
  auto ruth = b.Online(ruth_uid, "Ruth");
  ASSERT_TRUE(ruth);
  const Fetched fetched = FetchStored(*ruth, ruth_uid);
  EXPECT_TRUE(fetched.got.contains(mid)) << "the message B never read was let go by A";
  a.ExpectNoExceptions();
}

// ---- a receiving server that dies before its confirmation goes ----

// B dials A. B takes Sam's message to Ruth and hands it to her; then the thread that would confirm
// it to A is held (the fault shim), while Ruth confirms the message and B lets its copy go. B dies.
// Back again, B knows A's resend as the message it took before: it stores and offers it to
// nobody, and confirms it, so that A's copy goes.
TEST(PipeReceiverDeathBeforeItsConfirmation, TheResentMessageIsNotOfferedAgain) {
  if (!FaultShim::Available()) GTEST_SKIP() << "no fault shim where the server is sanitized";
  PipeServer a("A"), b("B");
  RunProgramUnderTest({&a, &b});
  const store::PipeRow b_to_a = JoinByPipe(b, a, "BA", "FromB");
  // B's next large send once armed: the message to Ruth, from the thread that confirms it next.
  SendHold hold(b, 0, 2000, "held until B dies");
  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(a.Start());
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_TRUE(a.WaitLog("BA Pipe: Sending pipe queue complete."));
  auto sam = a.Online(sam_uid, "Sam");
  auto ruth = b.Online(ruth_uid, "Ruth");
  ASSERT_TRUE(sam && ruth);
  ASSERT_TRUE(PipeServer::WaitStatus(*sam, ruth_uid, 1, "Available"));

  hold.Arm();
  const std::string mid = CreateUniqueID();
  Compose(*sam, ruth_uid, Message(CreateUniqueID(), mid, sam_uid, "Sam", "Once " + std::string(4000, 'o'), false));
  const auto delivered = ruth->ReadUntil(cm::kMessage);
  ASSERT_TRUE(delivered);
  ASSERT_EQ(delivered->record.cGetString(101), mid);
  ASSERT_TRUE(hold.WaitHeld());
  ASSERT_TRUE(ruth->Send(Receipt(mid, ruth_uid, 2)));
  ASSERT_TRUE(WaitUntil([&] { return !StoredMessages(b.folder()).contains(mid); })) << "B kept its copy";
  ASSERT_TRUE(QueuedMessageIds(a.folder(), b_to_a.PID).contains(mid)) << "the confirmation reached A";
  ruth.reset();
  ASSERT_TRUE(b.Kill());

  const int replays = a.Count("BA Pipe: Sending pipe queue complete.");
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_TRUE(a.WaitLog("BA Pipe: Sending pipe queue complete.", replays + 1));
  EXPECT_TRUE(WaitUntil([&] { return QueuedMessageIds(a.folder(), b_to_a.PID).empty(); }))
      << "B never confirmed the resend";
  EXPECT_FALSE(StoredMessages(b.folder()).contains(mid)) << "stored for Ruth again";
  a.ExpectNoExceptions();
  b.ExpectNoExceptions();
}

// ---- a receiver that takes nothing in for a while ----

// B dials A and is stopped (SIGSTOP) while Sam sends Ruth on B many messages: B confirms nothing
// for longer than A waits before it sends a message again. A sends the oldest alone, to learn
// whether B refuses or is only slow, not the whole queue again; once B goes on, every message
// arrives and A's queue empties, and B has read one copy of each and a few probes.
TEST(PipeToAStalledReceiver, ResendsDoNotPileUp) {
  if (!FaultShim::Available()) GTEST_SKIP() << "no fault shim where the server is sanitized";
  constexpr int kMessages = 200;
  PipeServer a("A"), b("B");
  RunProgramUnderTest({&a, &b});
  const store::PipeRow b_to_a = JoinByPipe(b, a, "BA", "FromB");
  FaultShim shim(b);
  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(MeetOnce(b, ruth_uid, "Ruth"));
  b.Stop();
  ASSERT_NO_FATAL_FAILURE(a.Start());
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_TRUE(a.WaitLog("BA Pipe: Sending pipe queue complete."));
  auto sam = a.Online(sam_uid, "Sam");
  ASSERT_TRUE(sam);
  ASSERT_TRUE(PipeServer::WaitStatus(*sam, ruth_uid, 2));
  const auto queued = [&] { return QueuedMessageIds(a.folder(), b_to_a.PID).size(); };
  std::set<std::string> sent;
  const auto compose = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string mid = CreateUniqueID();
      sent.insert(mid);
      Compose(*sam, ruth_uid, Message(CreateUniqueID(), mid, sam_uid, "Sam", "Stalled " + std::string(2000, 's'), false));
    }
  };
  const auto stored = [&] { return StoredMessages(b.folder()).size(); };
  // What B reads of one message, its join and its channel's end.
  const std::uint64_t start = shim.BytesRead(a.pipe_port());
  compose(1);
  ASSERT_TRUE(WaitUntil([&] { return stored() == 1 && queued() == 0; }));
  ASSERT_TRUE(Fence(*sam, "Sam", sam_uid));
  const std::uint64_t one = shim.BytesRead(a.pipe_port()) - start;

  ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
  compose(kMessages);
  const auto resent = [&] {
    const auto log = a.Log();
    return std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.ends_with(" queued message(s) the other server has not confirmed are sent again.");
    });
  };
  ASSERT_TRUE(WaitUntil(resent, 60s)) << "A never sent anything again";
  ASSERT_EQ(::kill(b.pid(), SIGCONT), 0);
  const std::uint64_t stalled = shim.BytesRead(a.pipe_port());
  EXPECT_TRUE(WaitUntil([&] { return queued() == 0 && stored() == sent.size(); }, 60s))
      << queued() << " left in A's queue, " << stored() << " of " << sent.size() << " stored for Ruth";
  const std::uint64_t read = shim.BytesRead(a.pipe_port()) - stalled;
  // Copies beyond one of each: the probes of the stall, one per quiet while; a slow B that goes on
  // confirming what it reads is sent nothing more, however long it takes. The bound is a count
  // that neither the queue's length nor the time B takes moves.
  const double extra = static_cast<double>(read) / static_cast<double>(one) - kMessages;
  std::cout << "FIGURES: stalled receiver messages=" << kMessages << " bytes_per_message=" << one
            << " bytes_read=" << read << " copies=" << static_cast<double>(read) / static_cast<double>(one * kMessages)
            << " extra_copies=" << extra << std::endl;
  EXPECT_EQ(a.Count("BA Pipe: 1 queued message(s) the other server has not confirmed are sent again."), 1);
  EXPECT_LT(extra, 20.0) << "B read the queue more than once";
  a.ExpectNoExceptions();
  b.ExpectNoExceptions();
}

// ---- a middle server that forgot where a user lives ----

struct MiddleCase {
  const char* name;
  bool death_under_replay;  // the middle server dies again while it takes the replay
  bool death_after_replay;  // ... or once it has taken it all, before the far server is back
};

void PrintTo(const MiddleCase& c, std::ostream* os) { *os << c.name; }

class MiddleServer : public ::testing::TestWithParam<MiddleCase> {};

// A dials B, B dials C; Ruth is a user of C. B learns of her and dies before it writes its user
// table; A takes Sam's messages to her while B is down, and replays them to B once it is back,
// while C is still down. What B confirmed to A must reach Ruth once C is back.
TEST_P(MiddleServer, WhatTheMiddleServerConfirmedReachesTheUserBehindItsOtherPipe) {
  const MiddleCase& c = GetParam();
  constexpr int kMessages = 50;
  PipeServer a("A"), b("B"), far("C");
  RunProgramUnderTest({&a, &b, &far});
  const store::PipeRow a_to_b = pipe_test::Pipe("AB", "", b.pipe_address());
  a.AddPipes({a_to_b});
  b.AddPipes({pipe_test::Pipe("FromA", "127.0.0.1", ""), pipe_test::Pipe("BC", "", far.pipe_address())});
  far.AddPipes({pipe_test::Pipe("FromB", "127.0.0.1", "")});
  ASSERT_NO_FATAL_FAILURE(far.Start());
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_NO_FATAL_FAILURE(a.Start());
  ASSERT_TRUE(b.WaitLog("BC Pipe: Outgoing pipe is connected."));
  ASSERT_TRUE(a.WaitLog("AB Pipe: Outgoing pipe is connected."));

  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  auto sam = a.Online(sam_uid, "Sam");
  ASSERT_TRUE(sam);
  {
    auto ruth = far.Online(ruth_uid, "Ruth");
    ASSERT_TRUE(ruth);
    // Her status has crossed B: B knows where she lives, for now in memory only.
    ASSERT_TRUE(PipeServer::WaitStatus(*sam, ruth_uid, 1, "Available"));
  }
  ASSERT_TRUE(b.Kill());
  far.Stop();
  ASSERT_TRUE(a.WaitLog("AB Pipe: Outgoing pipe has disconnected."));

  std::set<std::string> sent;
  for (int i = 0; i < kMessages; ++i) {
    const std::string mid = CreateUniqueID();
    sent.insert(mid);
    Compose(*sam, ruth_uid, Message(CreateUniqueID(), mid, sam_uid, "Sam", "Middle " + std::to_string(i), false));
  }
  // What A took waits in its queue for B.
  std::set<std::string> taken;
  EXPECT_TRUE(WaitUntil([&] {
    taken = QueuedMessageIds(a.folder(), a_to_b.PID);
    return taken.size() == sent.size();
  }, 30s)) << taken.size() << " of " << sent.size() << " queued";

  ASSERT_NO_FATAL_FAILURE(b.Start());
  std::size_t left_at_death = 0;
  if (c.death_under_replay) {
    // Once B has confirmed some of the replay and not all of it.
    EXPECT_TRUE(WaitUntil([&] {
      left_at_death = QueuedMessageIds(a.folder(), a_to_b.PID).size();
      return left_at_death < taken.size();
    }, 60s));
    ASSERT_TRUE(b.Kill());
    ASSERT_NO_FATAL_FAILURE(b.Start());
  }
  EXPECT_TRUE(WaitUntil([&] { return QueuedMessageIds(a.folder(), a_to_b.PID).empty(); }, 60s))
      << "B confirmed " << taken.size() - QueuedMessageIds(a.folder(), a_to_b.PID).size() << " of " << taken.size();
  if (c.death_after_replay) {
    ASSERT_TRUE(b.Kill());
    ASSERT_NO_FATAL_FAILURE(b.Start());
  }

  // C comes back: B learns again where Ruth lives.
  ASSERT_NO_FATAL_FAILURE(far.Start());
  const auto stored_at_far = [&] {
    int n = 0;
    for (const auto& [mid, record] : StoredMessages(far.folder())) n += taken.contains(mid) ? 1 : 0;
    return n;
  };
  WaitUntil([&] { return stored_at_far() == static_cast<int>(taken.size()); }, 60s);
  auto ruth = far.Online(ruth_uid, "Ruth");
  ASSERT_TRUE(ruth);
  const Fetched fetched = stored_at_far() == 0 ? Fetched{} : FetchStored(*ruth, ruth_uid);
  int lost = 0, duplicated = 0;
  for (const std::string& mid : taken) {
    const auto it = fetched.got.find(mid);
    if (it == fetched.got.end()) ++lost;
    else duplicated += static_cast<int>(it->second.size()) - 1;
  }
  std::cout << "FIGURES: middle " << c.name << " sent=" << sent.size() << " acknowledged=" << taken.size()
            << " unconfirmed_at_death=" << left_at_death
            << " reached=" << fetched.got.size() << " lost=" << lost << " duplicated=" << duplicated << std::endl;
  EXPECT_EQ(lost, 0) << "messages A handed over that never reached Ruth";
  EXPECT_EQ(duplicated, 0);
  for (PipeServer* s : {&a, &b, &far}) s->ExpectNoExceptions();
}

INSTANTIATE_TEST_SUITE_P(Deaths, MiddleServer,
                         ::testing::Values(MiddleCase{"DiesBeforeTheReplay", false, false},
                                           MiddleCase{"DiesUnderTheReplay", true, false},
                                           MiddleCase{"DiesAfterTheReplay", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the middle of a line of three under deaths ----

// A - B - C, B dialling both, so that it is back on both as soon as it starts. Sam on A writes to
// Ruth on C without a pause while B dies (SIGKILL) again and again and comes back a moment later:
// what A took meanwhile reaches B in A's replay, at times before C has told B again where Ruth
// lives. Ruth, counted on her own, gets every message A took, once.
TEST(MiddleServerUnderKills, EveryMessageReachesTheFarUserOnce) {
  // More by hand: TAVREL_RELIABILITY_KILLS.
  const int kills = SecondsFromEnvironment("TAVREL_RELIABILITY_KILLS", 4);
  RunChoices choices;
  const std::uint32_t seed = choices.seed();
  const auto pick = [&](int low, int high) { return choices.Pick(low, high); };
  PipeServer a("A"), b("B"), far("C");
  RunProgramUnderTest({&a, &b, &far});
  const store::PipeRow b_to_a = pipe_test::Pipe("BA", "", a.pipe_address());
  const store::PipeRow b_to_c = pipe_test::Pipe("BC", "", far.pipe_address());
  b.AddPipes({b_to_a, b_to_c});
  a.AddPipes({pipe_test::Pipe("FromB", "127.0.0.1", "")});
  far.AddPipes({pipe_test::Pipe("FromB", "127.0.0.1", "")});
  ASSERT_NO_FATAL_FAILURE(a.Start());
  ASSERT_NO_FATAL_FAILURE(far.Start());
  ASSERT_NO_FATAL_FAILURE(b.Start());
  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  auto ruth = far.Online(ruth_uid, "Ruth");
  auto sam = a.Online(sam_uid, "Sam");
  ASSERT_TRUE(ruth && sam);
  ASSERT_TRUE(PipeServer::WaitStatus(*sam, ruth_uid, 1, "Available"));

  std::mutex lock;
  std::map<std::string, int> copies;  // what Ruth got
  std::atomic<bool> stop_reading{false};
  std::thread reader([&] {
    while (!stop_reading) {
      const auto received = ruth->Read(50ms);
      if (!received || received->number != cm::kMessage) continue;
      const std::string mid(received->record.cGetString(101));
      {
        std::lock_guard guard(lock);
        ++copies[mid];
      }
      ruth->Send(Receipt(mid, ruth_uid, 2));
    }
  });
  Flood flood(*sam, sam_uid, ruth_uid, "Middle", 2ms);
  for (int kill = 0; kill < kills && !::testing::Test::HasFailure(); ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(200, 1500)));
    EXPECT_TRUE(b.Kill()) << "death " << kill;
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 300)));
    EXPECT_NO_FATAL_FAILURE(b.Start()) << "death " << kill;
  }
  flood.Stop();
  const std::set<std::string> taken = flood.Sent();
  const auto all_arrived = [&] {
    std::lock_guard guard(lock);
    return std::all_of(taken.begin(), taken.end(), [&](const std::string& mid) { return copies.contains(mid); });
  };
  WaitUntil(all_arrived, 120s);
  // The queues empty as the confirmations come (the last messages of the flood among them).
  const auto drained_from = std::chrono::steady_clock::now();
  const auto left = [&] {
    return QueuedMessageIds(a.folder(), b_to_a.PID).size() + QueuedMessageIds(b.folder(), b_to_c.PID).size();
  };
  EXPECT_TRUE(WaitUntil([&] { return left() == 0; }, 300s)) << left() << " messages left in the queues";
  const auto drained_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - drained_from).count();
  stop_reading = true;
  reader.join();
  int lost = 0, twice = 0;
  for (const std::string& mid : taken) {
    const auto it = copies.find(mid);
    if (it == copies.end()) ++lost;
    else twice += it->second > 1 ? 1 : 0;
  }
  std::cout << "FIGURES: middle kills=" << kills << " seed=" << seed << " sent=" << taken.size() << " lost=" << lost
            << " more_than_once=" << twice << " queues_drained_in_s=" << drained_s << std::endl;
  EXPECT_EQ(lost, 0) << "messages A took that never reached Ruth";
  EXPECT_EQ(twice, 0) << "messages Ruth got more than once";
  for (PipeServer* s : {&a, &b, &far}) s->ExpectNoExceptions();
}

// ---- a sending server on a full disk ----

// Sam writes Ruth `count` messages of 4 KB each; their ids.
std::set<std::string> ComposeLarge(TestClient& sam, const std::string& sam_uid, const std::string& ruth_uid, int count) {
  std::set<std::string> sent;
  for (int i = 0; i < count; ++i) {
    const std::string mid = CreateUniqueID();
    sent.insert(mid);
    Compose(sam, ruth_uid,
            Message(CreateUniqueID(), mid, sam_uid, "Sam", "Full " + std::to_string(i) + " " + std::string(4000, 'f'),
                    false));
  }
  return sent;
}

// A's data folder is a small disk; B is down. Sam on A writes to Ruth on B until the disk is
// full: each message A acknowledges waits in its queue table for B, the others are refused to
// Sam by their ids. Once room returns and B is back, every message not refused reaches Ruth.
TEST(PipeSenderOnAFullDisk, EveryMessageNotRefusedByItsIdReachesTheRecipient) {
  constexpr int kMessages = 400;
  PipeServer a("A"), b("B");
  SmallDisk disk;
  if (const auto why = disk.Mount(a.folder(), "3m")) GTEST_SKIP() << "no small disk here: " << *why;
  TempFolder outside("tavrel-rel-stderr");
  a.SetStandardErrorFile((fs::path(outside.path()) / "stderr").string());
  RunProgramUnderTest({&a, &b});
  const store::PipeRow a_to_b = JoinByPipe(a, b, "AB", "FromA");
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_NO_FATAL_FAILURE(a.Start());
  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  auto sam = a.Online(sam_uid, "Sam");
  ASSERT_TRUE(sam);
  {
    auto ruth = b.Online(ruth_uid, "Ruth");
    ASSERT_TRUE(ruth);
    ASSERT_TRUE(PipeServer::WaitStatus(*sam, ruth_uid, 1, "Available"));
  }
  b.Stop();
  ASSERT_TRUE(PipeServer::WaitStatus(*sam, ruth_uid, 2));

  const std::set<std::string> sent = ComposeLarge(*sam, sam_uid, ruth_uid, kMessages);
  std::set<std::string> refused;
  int unnamed = 0;
  // Every message is settled: waiting in A's queue, or refused to Sam.
  const auto queued = [&] { return QueuedMessageIds(a.folder(), a_to_b.PID); };
  std::size_t waiting = 0;
  const bool settled = WaitUntil([&] {
    while (auto received = sam->Read(10ms)) {
      if (received->number != cm::kMsg) continue;
      const auto mid = RefusedMessageId(std::string(received->record.cGetString(16)));
      if (!mid) continue;
      if (mid->empty()) ++unnamed;
      else refused.insert(*mid);
    }
    waiting = queued().size();
    return waiting + refused.size() + static_cast<std::size_t>(unnamed) == sent.size();
  }, 60s);
  EXPECT_TRUE(settled) << waiting << " waiting and " << refused.size() + unnamed << " refused of " << sent.size();
  EXPECT_GT(refused.size(), 0u) << "the disk never filled";
  EXPECT_EQ(unnamed, 0) << "refusals that do not say which message";

  ASSERT_TRUE(disk.Resize("32m"));
  ASSERT_NO_FATAL_FAILURE(b.Start());
  EXPECT_TRUE(WaitUntil([&] { return queued().empty(); }, 60s)) << queued().size() << " left in A's queue";
  auto ruth = b.Online(ruth_uid, "Ruth");
  ASSERT_TRUE(ruth);
  const Fetched fetched = FetchStored(*ruth, ruth_uid);
  int lost = 0, refused_delivered = 0, duplicated = 0;
  for (const std::string& mid : sent) {
    const auto it = fetched.got.find(mid);
    const bool was_refused = refused.contains(mid);
    if (it == fetched.got.end()) lost += was_refused ? 0 : 1;
    else {
      refused_delivered += was_refused ? 1 : 0;
      duplicated += static_cast<int>(it->second.size()) - 1;
    }
  }
  std::cout << "FIGURES: pipe full-disk sent=" << sent.size() << " refused_by_id=" << refused.size()
            << " unnamed_refusals=" << unnamed << " acknowledged=" << sent.size() - refused.size() - unnamed
            << " reached=" << fetched.got.size() << " lost=" << lost << " refused_but_delivered=" << refused_delivered
            << " duplicated=" << duplicated << std::endl;
  EXPECT_EQ(lost, 0) << "acknowledged messages that never reached Ruth";
  EXPECT_EQ(refused_delivered, 0) << "messages refused to Sam that were delivered all the same";
  EXPECT_EQ(duplicated, 0);
  EXPECT_NE(a.StandardError().find("could not be stored and was not delivered."), std::string::npos)
      << "the failure reaches the standard error while the log's disk is full";
}

// ---- a receiving server whose disk fills and empties ----

// A dials B, whose data folder is a small disk. Sam on A writes to Ruth on B until B's disk is
// full: B stores what it can and confirms only that; A keeps the rest. Once B has room again,
// without a restart of either, A's queue drains and Ruth gets every message once.
TEST(PipeReceiverOnAFullDisk, TheSenderDeliversOnceTheReceiverHasRoomAgain) {
  constexpr int kMessages = 400;
  PipeServer a("A"), b("B");
  SmallDisk disk;
  if (const auto why = disk.Mount(b.folder(), "3m")) GTEST_SKIP() << "no small disk here: " << *why;
  TempFolder outside("tavrel-rel-stderr");
  b.SetStandardErrorFile((fs::path(outside.path()) / "stderr").string());
  RunProgramUnderTest({&a, &b});
  const store::PipeRow a_to_b = JoinByPipe(a, b, "AB", "FromA");
  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(MeetOnce(b, ruth_uid, "Ruth"));
  ASSERT_NO_FATAL_FAILURE(a.Start());
  ASSERT_TRUE(a.WaitLog("AB Pipe: Sending pipe queue complete."));
  auto sam = a.Online(sam_uid, "Sam");
  ASSERT_TRUE(sam);
  ASSERT_TRUE(PipeServer::WaitStatus(*sam, ruth_uid, 2));

  const std::set<std::string> sent = ComposeLarge(*sam, sam_uid, ruth_uid, kMessages);
  ASSERT_TRUE(Fence(*sam, "Sam", sam_uid));
  const auto queued = [&] { return QueuedMessageIds(a.folder(), a_to_b.PID); };
  ASSERT_TRUE(WaitUntil([&] { return b.StandardError().find("could not be stored") != std::string::npos; }, 60s))
      << "B's disk never filled";
  EXPECT_FALSE(queued().empty());

  ASSERT_TRUE(disk.Resize("32m"));
  const auto room = std::chrono::steady_clock::now();
  // Some 15 s on a loaded machine; the bound only ends a failure (a sender that sent the refused
  // messages one probe at a time would take over an hour).
  const bool drained = WaitUntil([&] { return queued().empty(); }, 90s);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - room);
  EXPECT_TRUE(drained) << queued().size() << " left in A's queue";
  auto ruth = b.Online(ruth_uid, "Ruth");
  ASSERT_TRUE(ruth);
  const Fetched fetched = FetchStored(*ruth, ruth_uid);
  int lost = 0, doubled = 0;
  for (const std::string& mid : sent) {
    const auto it = fetched.got.find(mid);
    if (it == fetched.got.end()) ++lost;
    else doubled += static_cast<int>(it->second.size()) - 1;
  }
  std::cout << "FIGURES: pipe receiver full-disk sent=" << sent.size() << " drained_in_s=" << seconds.count()
            << " reached=" << fetched.got.size() << " lost=" << lost << " doubled=" << doubled << std::endl;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
}

// ---- a pipe queue whose syncs fail ----

// A's syncs of its queue's log for B fail (the fault shim, as a disk that could not write the log
// back) while Sam writes to Ruth on B, which is down; before and after, they work.
// A's power is cut. Every message A did not refuse to Sam by its id reaches Ruth.
TEST(PipeQueueWhoseSyncsFail, EveryMessageNotRefusedByItsIdSurvivesAPowerCut) {
  if (!FaultShim::Available()) GTEST_SKIP() << "no fault shim where the server is sanitized";
  constexpr int kFailing = 100, kAround = 20;
  PipeServer a("A"), b("B");
  RunProgramUnderTest({&a, &b});
  const store::PipeRow a_to_b = JoinByPipe(a, b, "AB", "FromA");
  FaultShim shim(a, store::PipeQueueName(a_to_b.PID) + "-wal");
  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(MeetOnce(b, ruth_uid, "Ruth"));
  ASSERT_NO_FATAL_FAILURE(a.Start());
  ASSERT_TRUE(a.WaitLog("AB Pipe: Outgoing pipe is connected."));
  auto sam = a.Online(sam_uid, "Sam");
  ASSERT_TRUE(sam);
  ASSERT_TRUE(PipeServer::WaitStatus(*sam, ruth_uid, 2));
  b.Stop();
  ASSERT_TRUE(a.WaitLog("AB Pipe: Outgoing pipe has disconnected."));

  std::set<std::string> sent, refused;
  const auto compose = [&](int count, const std::string& label) {
    for (int i = 0; i < count; ++i) {
      const std::string mid = CreateUniqueID();
      sent.insert(mid);
      Compose(*sam, ruth_uid, Message(CreateUniqueID(), mid, sam_uid, "Sam", label + std::to_string(i), false));
    }
    // Sam's answers up to the fence: the refusals of what was sent so far.
    TaggedRecord query = TaggedRecord::WithMessage(cm::kRequestStatusQuery);
    query.AddString(9, "").AddString(138, "Sam");
    ASSERT_TRUE(sam->Send(query));
    for (;;) {
      const auto received = sam->Read(20s);
      ASSERT_TRUE(received) << "no answer to the fence";
      if (received->number == cm::kStatus && ReadStatus(received->record).uid == sam_uid) break;
      if (received->number != cm::kMsg) continue;
      if (const auto mid = RefusedMessageId(std::string(received->record.cGetString(16)))) refused.insert(*mid);
    }
  };
  // The queue's log holds commits already: the engine writes on without syncing it.
  ASSERT_NO_FATAL_FAILURE(compose(kAround, "Before "));
  shim.SetSyncsFailing(true);
  ASSERT_NO_FATAL_FAILURE(compose(kFailing, "Failing "));
  shim.SetSyncsFailing(false);
  ASSERT_NO_FATAL_FAILURE(compose(kAround, "After "));
  const std::string queue = store::PipeQueueName(a_to_b.PID);
  EXPECT_GT(a.CountStarting("The pipe queue " + queue + " could not be synced to the disk [Input/output error]: "), 0);
  EXPECT_EQ(a.Count("The pipe queue " + queue + " is synced to the disk again."), 1);

  ASSERT_TRUE(a.Kill());
  shim.CutPower();
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_NO_FATAL_FAILURE(a.Start());
  EXPECT_TRUE(WaitUntil([&] { return QueuedMessageIds(a.folder(), a_to_b.PID).empty(); }, 60s));
  auto ruth = b.Online(ruth_uid, "Ruth");
  ASSERT_TRUE(ruth);
  const Fetched fetched = FetchStored(*ruth, ruth_uid);
  int lost = 0;
  for (const std::string& mid : sent) lost += refused.contains(mid) || fetched.got.contains(mid) ? 0 : 1;
  std::cout << "FIGURES: pipe queue failing syncs sent=" << sent.size() << " refused_by_id=" << refused.size()
            << " acknowledged=" << sent.size() - refused.size() << " reached=" << fetched.got.size()
            << " acknowledged_and_lost=" << lost << std::endl;
  EXPECT_EQ(lost, 0) << "acknowledged messages gone after the power cut";
}

// ---- power cuts of a receiving server that was frozen first ----

// One user writing on without a pause: a few messages, then a fence; what came before an answered
// fence and was not refused is acknowledged. Stops at its client's end.
class FencedSender {
 public:
  // `per_fence` messages between two fences, `pause` after each fence.
  FencedSender(std::unique_ptr<TestClient> client, std::string uid, std::string name, std::string to,
               std::string label, int per_fence = 3, std::chrono::milliseconds pause = 10ms)
      : client_(std::move(client)), uid_(std::move(uid)), name_(std::move(name)), to_(std::move(to)),
        label_(std::move(label)), per_fence_(per_fence), pause_(pause) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FencedSender() { Stop(); }
  FencedSender(const FencedSender&) = delete;
  FencedSender& operator=(const FencedSender&) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::set<std::string> Acknowledged() {
    std::lock_guard lock(lock_);
    return acknowledged_;
  }

 private:
  void Run() {
    for (int round = 0; !stop_; ++round) {
      std::set<std::string> sent;
      for (int i = 0; i < per_fence_; ++i) {
        const std::string mid = CreateUniqueID();
        sent.insert(mid);
        const TaggedRecord message = Message(CreateUniqueID(), mid, uid_, name_,
                                             label_ + " " + std::to_string(round) + "." + std::to_string(i), false);
        const std::string channel(message.cGetString(9));
        if (!client_->Send(pipe_test::Join(channel, to_)) || !client_->Send(message) ||
            !client_->Send(pipe_test::LeaveAll(channel))) {
          return;
        }
      }
      TaggedRecord query = TaggedRecord::WithMessage(cm::kRequestStatusQuery);
      query.AddString(9, "").AddString(138, name_);
      if (!client_->Send(query)) return;
      for (;;) {
        const auto received = client_->Read(20s);
        if (!received) return;
        if (received->number == cm::kStatus && ReadStatus(received->record).uid == uid_) break;
        if (received->number != cm::kMsg) continue;
        if (const auto mid = RefusedMessageId(std::string(received->record.cGetString(16)))) sent.erase(*mid);
      }
      {
        std::lock_guard lock(lock_);
        acknowledged_.merge(sent);
      }
      std::this_thread::sleep_for(pause_);
    }
  }

  std::unique_ptr<TestClient> client_;
  const std::string uid_, name_, to_, label_;
  const int per_fence_;
  const std::chrono::milliseconds pause_;
  std::mutex lock_;
  std::set<std::string> acknowledged_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// B dials A; Sam on A writes to Ruth on B, and Bob on B to Alice on A, all the while. Again and
// again B is frozen (SIGSTOP) with its link open and unread, then killed and started from what it
// had synced, as a power cut leaves a disk. Every message either server acknowledged reaches its
// recipient, and A lets go of no message B did not confirm.
TEST(PipesBothWaysUnderPowerCuts, EveryAcknowledgedMessageReachesItsRecipient) {
  if (!FaultShim::Available()) GTEST_SKIP() << "no fault shim where the server is sanitized";
  // More by hand: TAVREL_RELIABILITY_PIPE_CUTS.
  const int cuts = SecondsFromEnvironment("TAVREL_RELIABILITY_PIPE_CUTS", 6);
  // The recipients take what waits for them every so many cuts, so that the stores stay small.
  constexpr int kDrainEvery = 25;
  RunChoices choices;
  const std::uint32_t seed = choices.seed();
  const auto pick = [&](int low, int high) { return choices.Pick(low, high); };
  PipeServer a("A"), b("B");
  RunProgramUnderTest({&a, &b});
  const store::PipeRow b_to_a = JoinByPipe(b, a, "BA", "FromB");
  FaultShim shim(b);
  const std::string synced = "BA Pipe: Sending pipe queue complete.";
  const std::string sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  const std::string bob_uid = CreateUniqueID(), alice_uid = CreateUniqueID();
  ASSERT_NO_FATAL_FAILURE(MeetOnce(b, ruth_uid, "Ruth"));
  b.Stop();
  ASSERT_NO_FATAL_FAILURE(MeetOnce(a, alice_uid, "Alice"));
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_TRUE(a.WaitLog(synced));
  ASSERT_TRUE(a.WaitLog("Ruth new user created."));
  ASSERT_TRUE(b.WaitLog("Alice new user created."));

  auto sam_client = a.Online(sam_uid, "Sam");
  ASSERT_TRUE(sam_client);
  FencedSender sam(std::move(sam_client), sam_uid, "Sam", ruth_uid, "To Ruth", 3, 20ms);
  std::set<std::string> to_alice;  // acknowledged by B
  std::map<std::string, int> reached;
  const auto drain = [&](PipeServer& server, const std::string& uid, const std::string& name) {
    auto client = server.Online(uid, name);
    ASSERT_TRUE(client) << name;
    for (const auto& [mid, copies] : FetchStored(*client, uid).got) reached[mid] += static_cast<int>(copies.size());
  };

  for (int cut = 0; cut < cuts && !::testing::Test::HasFatalFailure(); ++cut) {
    auto bob_client = b.Online(bob_uid, "Bob");
    ASSERT_TRUE(bob_client) << "cut " << cut;
    FencedSender bob(std::move(bob_client), bob_uid, "Bob", alice_uid, "To Alice");
    // Traffic both ways for a moment; then B freezes with its socket open and unread while A
    // goes on taking Sam's messages, and dies.
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(20, 300)));
    ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(70, 400)));
    ASSERT_TRUE(b.Kill()) << "cut " << cut;
    shim.CutPower();
    bob.Stop();
    to_alice.merge(bob.Acknowledged());

    const int synced_before = a.Count(synced);
    ASSERT_NO_FATAL_FAILURE(b.Start());
    ASSERT_TRUE(WaitUntil([&] { return a.Count(synced) > synced_before; }, 60s)) << "cut " << cut;
    if ((cut + 1) % kDrainEvery == 0) {
      ASSERT_NO_FATAL_FAILURE(drain(b, ruth_uid, "Ruth"));
      ASSERT_NO_FATAL_FAILURE(drain(a, alice_uid, "Alice"));
    }
  }
  sam.Stop();
  const std::set<std::string> to_ruth = sam.Acknowledged();

  // Both queues empty as the other side confirms; then each recipient takes the rest. A long run
  // leaves tens of thousands queued, which a loaded pair takes minutes to settle: only a queue that
  // stops shrinking is a failure.
  const auto drains = [](const std::function<std::size_t()>& left) {
    std::size_t least = left();
    auto moved = std::chrono::steady_clock::now();
    while (least > 0) {
      std::this_thread::sleep_for(1s);
      const std::size_t now_left = left();
      if (now_left < least) {
        least = now_left;
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > 120s) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(drains([&] { return QueuedMessageIds(a.folder(), b_to_a.PID).size(); }))
      << QueuedMessageIds(a.folder(), b_to_a.PID).size() << " left in A's queue";
  EXPECT_TRUE(drains([&] { return QueuedMessageIds(b.folder(), b_to_a.PID).size(); }))
      << QueuedMessageIds(b.folder(), b_to_a.PID).size() << " left in B's queue";
  ASSERT_NO_FATAL_FAILURE(drain(b, ruth_uid, "Ruth"));
  ASSERT_NO_FATAL_FAILURE(drain(a, alice_uid, "Alice"));

  const auto lost_of = [&](const std::set<std::string>& acknowledged, std::vector<std::string>& lost) {
    for (const std::string& mid : acknowledged) {
      if (!reached.contains(mid)) lost.push_back(mid);
    }
  };
  std::vector<std::string> lost_to_ruth, lost_to_alice;
  lost_of(to_ruth, lost_to_ruth);
  lost_of(to_alice, lost_to_alice);
  const auto unconfirmed = [](const PipeServer& server) {
    const auto log = server.Log();
    return std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.find(" without a confirmation:") != std::string::npos;
    });
  };
  std::cout << "FIGURES: pipe power cuts cuts=" << cuts << " seed=" << seed << " acknowledged_to_ruth="
            << to_ruth.size() << " acknowledged_to_alice=" << to_alice.size() << " reached=" << reached.size()
            << " lost_to_ruth=" << lost_to_ruth.size() << " lost_to_alice=" << lost_to_alice.size()
            << " unconfirmed_lines_a=" << unconfirmed(a) << " unconfirmed_lines_b=" << unconfirmed(b) << std::endl;
  EXPECT_TRUE(lost_to_ruth.empty()) << "acknowledged by A, never reached Ruth: " << ::testing::PrintToString(lost_to_ruth);
  EXPECT_TRUE(lost_to_alice.empty()) << "acknowledged by B, never reached Alice: "
                                     << ::testing::PrintToString(lost_to_alice);
  EXPECT_EQ(unconfirmed(a), 0) << "A let messages go that B never confirmed";
  EXPECT_EQ(unconfirmed(b), 0) << "B let messages go that A never confirmed";
  a.ExpectNoExceptions();
  b.ExpectNoExceptions();
}

// ---- a peer that never confirms ----

// A server at the other end of the pipe that speaks the pipe link as it was first made, and so
// never confirms what it takes, dials ours; ours restarts three times (stopped and killed in
// turn), with messages sent live and messages queued while the peer is away in every life. The
// peer gets each message once.
TEST(PipeToAPeerThatNeverConfirms, EachMessageArrivesOnceAcrossRestarts) {
  constexpr int kRestarts = 3;
  constexpr int kPerPhase = 10;
  PipeServer ours("ours");
  ours.UseProgram(ServerProgram());
  ours.Configure({});
  ours.AddPipes({pipe_test::Pipe("Back", "127.0.0.1", "")});
  const std::string peer_pid = CreateUniqueID(), sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  const std::string synced = "Old Pipe: Sending pipe queue complete.";

  std::map<std::string, int> arrivals;  // message id -> copies the peer got
  std::set<std::string> sent;
  // The peer reads until the server's last request of the synchronisation (after its queue), or
  // until `done` holds.
  const auto read = [&](pipe_test::ScriptedPipePeer& peer, const std::function<bool()>& done, bool to_sync_end) {
    return WaitUntil([&] {
      while (auto record = peer.Read(10ms)) {
        if (record->MessageNumber() == cm::kMessage) ++arrivals[std::string(record->cGetString(101))];
        if (record->MessageNumber() == pipe_test::pipe_msg_number::kRequestChatRooms) to_sync_end = false;
      }
      return !to_sync_end && done();
    }, 30s);
  };
  const auto compose = [&](TestClient& sam, const std::string& label) {
    std::set<std::string> ids;
    for (int i = 0; i < kPerPhase; ++i) {
      const std::string mid = CreateUniqueID();
      ids.insert(mid);
      Compose(sam, ruth_uid, Message(CreateUniqueID(), mid, sam_uid, "Sam", label + " " + std::to_string(i), false));
    }
    sent.insert(ids.begin(), ids.end());
    return ids;
  };
  const auto all_arrived = [&](const std::set<std::string>& ids) {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& mid) { return arrivals.contains(mid); });
  };

  for (int life = 0; life <= kRestarts && !::testing::Test::HasFatalFailure(); ++life) {
    const int synced_before = ours.Count(synced);
    ASSERT_NO_FATAL_FAILURE(ours.Start());
    auto peer = pipe_test::ScriptedPipePeer::Dial(ours.pipe_port(), peer_pid, "Old");
    ASSERT_TRUE(peer) << "life " << life;
    ASSERT_TRUE(peer->SendStatus(ruth_uid, "Ruth"));
    ASSERT_TRUE(WaitUntil([&] { return ours.Count(synced) > synced_before; })) << "life " << life << ": no replay";
    // What waited for the peer comes in the synchronisation's replay.
    EXPECT_TRUE(read(*peer, [] { return true; }, true)) << "life " << life;
    if (life == kRestarts) break;

    auto sam = ours.Online(sam_uid, "Sam");
    ASSERT_TRUE(sam) << "life " << life;
    // Sam writes once the server knows Ruth behind the peer, as a user who sees her there.
    ASSERT_TRUE(PipeServer::WaitStatus(*sam, ruth_uid, 2)) << "life " << life << ": Ruth not seen";
    const std::set<std::string> live = compose(*sam, "Live " + std::to_string(life));
    EXPECT_TRUE(read(*peer, [&] { return all_arrived(live) && ours.QueuedRows(peer_pid) == 0; }, false))
        << "life " << life << ": " << ours.QueuedRows(peer_pid) << " rows left";
    // The peer goes away; what follows waits in the queue table for it.
    const int lost_before = ours.Count("Old Pipe: Incoming pipe has disconnected.");
    peer->Close();
    ASSERT_TRUE(WaitUntil([&] { return ours.Count("Old Pipe: Incoming pipe has disconnected.") > lost_before; }))
        << "life " << life;
    compose(*sam, "Queued " + std::to_string(life));
    // Each queued message is kept with the Join that names its channel's members.
    EXPECT_TRUE(WaitUntil([&] { return ours.QueuedRows(peer_pid) == 2 * kPerPhase; }))
        << "life " << life << ": " << ours.QueuedRows(peer_pid) << " rows queued";
    sam.reset();
    if (life % 2 == 0) ours.Stop();
    else ASSERT_TRUE(ours.Kill());
  }
  ours.Stop();

  int missing = 0, twice = 0;
  for (const std::string& mid : sent) {
    const auto it = arrivals.find(mid);
    if (it == arrivals.end()) ++missing;
    else twice += it->second > 1 ? 1 : 0;
  }
  std::cout << "FIGURES: non-confirming peer restarts=" << kRestarts << " sent=" << sent.size()
            << " arrived=" << arrivals.size() << " missing=" << missing << " more_than_once=" << twice << std::endl;
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0) << "messages the peer got more than once";
  ours.ExpectNoExceptions();
}

// The same peer ends its link again and again while Sam writes to Ruth behind it, mostly while
// messages are on their way: it sends nothing more, reads whatever the server wrote before it saw
// the end, and dials again. Each message the server took arrives once.
TEST(PipeToAPeerThatNeverConfirms, EachMessageArrivesOnceAcrossDrops) {
  // More by hand: TAVREL_RELIABILITY_DROPS.
  const int drops = SecondsFromEnvironment("TAVREL_RELIABILITY_DROPS", 6);
  RunChoices choices;
  const std::uint32_t seed = choices.seed();
  const auto pick = [&](int low, int high) { return choices.Pick(low, high); };
  PipeServer ours("ours");
  ours.UseProgram(ServerProgram());
  ours.Configure({});
  ours.AddPipes({pipe_test::Pipe("Back", "127.0.0.1", "")});
  const std::string peer_pid = CreateUniqueID(), sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();
  const std::string ended = "Old Pipe: Incoming pipe has disconnected.";
  ASSERT_NO_FATAL_FAILURE(ours.Start());
  auto sam = ours.Online(sam_uid, "Sam");
  ASSERT_TRUE(sam);

  std::map<std::string, int> arrivals;  // message id -> copies the peer got
  const auto take = [&](const TaggedRecord& record) {
    if (record.MessageNumber() == cm::kMessage) ++arrivals[std::string(record.cGetString(101))];
  };
  std::unique_ptr<Flood> flood;
  for (int life = 0; life < drops && !::testing::Test::HasFatalFailure(); ++life) {
    const int ended_before = ours.Count(ended);
    auto peer = pipe_test::ScriptedPipePeer::Dial(ours.pipe_port(), peer_pid, "Old");
    ASSERT_TRUE(peer) << "life " << life;
    ASSERT_TRUE(peer->SendStatus(ruth_uid, "Ruth"));
    if (life == 0) {
      ASSERT_TRUE(ours.WaitLog("Ruth new user created."));
      flood = std::make_unique<Flood>(*sam, sam_uid, ruth_uid, "Drop", 3ms);
    }
    // Some messages in this life, then the end a moment later.
    const std::size_t wanted = arrivals.size() + static_cast<std::size_t>(pick(1, 60));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pick(0, 20));
    EXPECT_TRUE(WaitUntil([&] {
      while (auto record = peer->Read(5ms)) take(*record);
      return arrivals.size() >= wanted && std::chrono::steady_clock::now() >= until;
    }, 30s)) << "life " << life;
    peer->FinishSending();
    EXPECT_TRUE(WaitUntil([&] {
      while (auto record = peer->Read(5ms)) take(*record);
      return peer->closed();
    }, 30s)) << "life " << life;
    ASSERT_TRUE(WaitUntil([&] { return ours.Count(ended) > ended_before; })) << "life " << life;
  }

  ASSERT_TRUE(flood);
  flood->Stop();
  const std::set<std::string> sent = flood->Sent();
  // The last link takes the rest.
  auto peer = pipe_test::ScriptedPipePeer::Dial(ours.pipe_port(), peer_pid, "Old");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->SendStatus(ruth_uid, "Ruth"));
  const auto all_arrived = [&] {
    return std::all_of(sent.begin(), sent.end(), [&](const std::string& mid) { return arrivals.contains(mid); });
  };
  WaitUntil([&] {
    while (auto record = peer->Read(5ms)) take(*record);
    return all_arrived() && ours.QueuedRows(peer_pid) == 0;
  }, 60s);
  int missing = 0, twice = 0;
  for (const std::string& mid : sent) {
    const auto it = arrivals.find(mid);
    if (it == arrivals.end()) ++missing;
    else twice += it->second > 1 ? 1 : 0;
  }
  std::cout << "FIGURES: non-confirming peer drops=" << drops << " seed=" << seed << " sent=" << sent.size()
            << " arrived=" << arrivals.size() << " missing=" << missing << " more_than_once=" << twice
            << " rows_left=" << ours.QueuedRows(peer_pid) << std::endl;
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0) << "messages the peer got more than once";
  EXPECT_EQ(ours.QueuedRows(peer_pid), 0);
  // Each went without a confirmation, and the log names it.
  const auto named = [&] {
    std::set<std::string> ids;
    const std::string said = " without a confirmation:";
    for (const std::string& line : ours.Log()) {
      const auto at = line.find(said);
      if (at == std::string::npos) continue;
      std::istringstream words(line.substr(at + said.size()));
      for (std::string id; words >> id;) ids.insert(id);
    }
    return ids;
  };
  EXPECT_TRUE(WaitUntil([&] {
    const std::set<std::string> ids = named();
    return std::includes(ids.begin(), ids.end(), sent.begin(), sent.end());
  }, 30s)) << "messages that went unconfirmed without a word in the log";
  ours.ExpectNoExceptions();
}

// The same peer, while the server dies (SIGKILL) again and again in the middle of Sam's messages
// to Ruth behind it. Every message the server acknowledged arrives; the copies that arrive twice
// are counted: a row goes as soon as its packet is written, so that only a death between the
// write and the row's deletion sends one again.
TEST(PipeToAPeerThatNeverConfirms, EachAcknowledgedMessageArrivesAcrossKillsOfTheSender) {
  // More by hand: TAVREL_RELIABILITY_SENDER_KILLS.
  const int kills = SecondsFromEnvironment("TAVREL_RELIABILITY_SENDER_KILLS", 4);
  RunChoices choices;
  const std::uint32_t seed = choices.seed();
  const auto pick = [&](int low, int high) { return choices.Pick(low, high); };
  PipeServer ours("ours");
  ours.UseProgram(ServerProgram());
  ours.Configure({});
  ours.AddPipes({pipe_test::Pipe("Back", "127.0.0.1", "")});
  const std::string peer_pid = CreateUniqueID(), sam_uid = CreateUniqueID(), ruth_uid = CreateUniqueID();

  std::map<std::string, int> arrivals;  // message id -> copies the peer got
  std::set<std::string> acknowledged;
  const auto take = [&](pipe_test::ScriptedPipePeer& peer) {
    while (auto record = peer.Read(5ms)) {
      if (record->MessageNumber() == cm::kMessage) ++arrivals[std::string(record->cGetString(101))];
    }
  };
  const auto all_arrived = [&] {
    return std::all_of(acknowledged.begin(), acknowledged.end(),
                       [&](const std::string& mid) { return arrivals.contains(mid); });
  };
  for (int life = 0; life <= kills && !::testing::Test::HasFatalFailure(); ++life) {
    ASSERT_NO_FATAL_FAILURE(ours.Start());
    auto peer = pipe_test::ScriptedPipePeer::Dial(ours.pipe_port(), peer_pid, "Old");
    ASSERT_TRUE(peer) << "life " << life;
    ASSERT_TRUE(peer->SendStatus(ruth_uid, "Ruth"));
    if (life == 0) {
      ASSERT_TRUE(ours.WaitLog("Ruth new user created."));
    }
    if (life == kills) {
      // The last life takes the rest.
      WaitUntil([&] {
        take(*peer);
        return all_arrived() && ours.QueuedRows(peer_pid) == 0;
      }, 60s);
      break;
    }
    auto sam = ours.Online(sam_uid, "Sam");
    ASSERT_TRUE(sam) << "life " << life;
    // Many at a time, so that some are on their way at each death.
    FencedSender sender(std::move(sam), sam_uid, "Sam", ruth_uid, "Kill " + std::to_string(life), 50, 0ms);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pick(100, 600));
    while (std::chrono::steady_clock::now() < until) take(*peer);
    ASSERT_TRUE(ours.Kill()) << "life " << life;
    sender.Stop();
    acknowledged.merge(sender.Acknowledged());
    EXPECT_TRUE(WaitUntil([&] {
      take(*peer);
      return peer->closed();
    }, 30s)) << "life " << life;
  }
  ours.Stop();
  int missing = 0, twice = 0;
  for (const std::string& mid : acknowledged) missing += arrivals.contains(mid) ? 0 : 1;
  for (const auto& [mid, copies] : arrivals) twice += copies > 1 ? 1 : 0;
  std::cout << "FIGURES: non-confirming peer sender kills=" << kills << " seed=" << seed
            << " acknowledged=" << acknowledged.size() << " arrived=" << arrivals.size() << " missing=" << missing
            << " more_than_once=" << twice << std::endl;
  EXPECT_EQ(missing, 0) << "acknowledged messages that never reached the peer";
  ours.ExpectNoExceptions();
}

}  // namespace
}  // namespace tavrel::server::reliability
