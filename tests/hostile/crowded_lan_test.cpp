// The built TavrelS on a crowded LAN: many users behind one address, a reconnect storm after
// the network dropped, guessers beside honest users. Every user with the right password logs
// on, soon, and is never told to stay away; guesses of client, console and pipe passwords cost
// time; other users of the server's own machine administer it only with an account; a
// send-and-quit logon beside a running client, and fresh UIDs by the hundred, take nothing of
// another user's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <array>
#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/console/console_link.h"
#include "server/links/pipe_link.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"
#include "tests/server_chat/chat_server.h"
#include "tests/hostile/hostile_support.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::crowd_test {
namespace {

using namespace std::chrono_literals;
using pipe_test::Compose;
using pipe_test::Message;
using pipe_test::PipeServer;
using testing::ClientOptions;
using testing::LogonOutcome;
using testing::TestClient;
using testing::TestConsole;
namespace cm = testing::client_msg;
using Clock = std::chrono::steady_clock;

using User = PipeServer::UserRow;

class CrowdedServer : public ::testing::Test {
 protected:
  // A server whose every logon needs an account, with `count` users.
  void StartWithUsers(int count, const std::vector<std::string>& switches = {}) {
    server_.Configure([](store::ServerSettings& s) {
      s.Encrypt = 106;
      s.UserAccounts = true;
    });
    for (int i = 0; i < count; ++i) {
      users_.push_back({CreateUniqueID(), "user" + std::to_string(i), "pass-" + std::to_string(i) + "-word",
                        "User " + std::to_string(i)});
    }
    server_.AddUsers(users_);
    server_.Start(switches);
  }

  std::unique_ptr<TestClient> LogOn(const User& u, LogonOutcome& outcome, ClientOptions options = {},
                                    const std::string& password = {}) {
    outcome = LogonOutcome::kTimeout;
    return testing::Logon("127.0.0.1", server_.client_port(), u.uid, u.account,
                          password.empty() ? u.password : password, "", options, &outcome);
  }

  // Logged on and Available; the server has taken the status once its line is logged.
  std::unique_ptr<TestClient> Online(const User& u, ClientOptions options = {}) {
    LogonOutcome outcome{};
    auto client = LogOn(u, outcome, options);
    EXPECT_EQ(outcome, LogonOutcome::kApproved) << testing::OutcomeName(outcome);
    if (!client || outcome != LogonOutcome::kApproved) return nullptr;
    EXPECT_TRUE(client->SendStatus(testing::MakeStatus(u.uid, 1, "Available", u.identity)));
    return client;
  }

  struct Storm {
    std::vector<LogonOutcome> outcomes;
    std::vector<std::unique_ptr<TestClient>> clients;
    Clock::duration took{};
  };
  // Every listed user logs on again at once, each on a thread of its own.
  Storm LogOnAtOnce(const std::vector<const User*>& who) {
    Storm storm;
    storm.outcomes.resize(who.size(), LogonOutcome::kTimeout);
    storm.clients.resize(who.size());
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < who.size(); ++i) {
      threads.emplace_back([&, i] { storm.clients[i] = LogOn(*who[i], storm.outcomes[i]); });
    }
    for (auto& t : threads) t.join();
    storm.took = Clock::now() - started;
    return storm;
  }

  // Waits until that many "user online." lines are logged.
  bool WaitOnline(int times) const {
    return life_test::WaitUntil([&] {
      int n = 0;
      for (const auto& line : server_.Log()) n += line.ends_with(" user online.") ? 1 : 0;
      return n >= times;
    }, 30s);
  }

  static int Approved(const Storm& storm) {
    return static_cast<int>(std::count(storm.outcomes.begin(), storm.outcomes.end(), LogonOutcome::kApproved));
  }

  PipeServer server_{"crowded"};
  std::vector<User> users_;
};

class ReconnectStorm : public CrowdedServer, public ::testing::WithParamInterface<int> {};

// The office's network dropped: every user's old link is still open at the server, with data
// queued that the client no longer reads, and every client logs on again at once from the
// same address with its right password, while one user mistypes.
TEST_P(ReconnectStorm, EveryoneBehindOneAddressLogsOnAgainWithinSeconds) {
  const int count = GetParam();
  StartWithUsers(count + 1);
  const User& sender = users_.back();
  auto mail = Online(sender);
  ASSERT_TRUE(mail);

  std::vector<std::unique_ptr<TestClient>> old_links;
  std::vector<const User*> who;
  ClientOptions stalling;
  stalling.receive_buffer = 4096;
  for (int i = 0; i < count; ++i) {
    old_links.push_back(Online(users_[i], stalling));
    ASSERT_TRUE(old_links.back());
    who.push_back(&users_[i]);
  }
  ASSERT_TRUE(WaitOnline(count + 1));
  // Data the old clients will never read waits at the server: for a small office more than
  // the links' buffers hold.
  const Bytes body(count <= 12 ? 1'000'000 : 64 * 1024, 'q');
  const int per_user = count <= 12 ? 6 : 1;
  for (int n = 0; n < per_user; ++n) {
    for (int i = 0; i < count; ++i) {
      Compose(*mail, users_[i].uid,
              Message(CreateUniqueID(), CreateUniqueID(), sender.uid, sender.identity, "queued", false, body));
    }
  }

  // One user mistypes the password meanwhile.
  std::thread typo([&] {
    LogonOutcome outcome{};
    auto link = LogOn(sender, outcome, {}, "pass-typo");
    EXPECT_EQ(outcome, LogonOutcome::kLogonFailed);
  });
  const Storm storm = LogOnAtOnce(who);
  typo.join();
  const double seconds = std::chrono::duration<double>(storm.took).count();
  std::cout << "FIGURES: reconnect storm of " << count << " users: approved=" << Approved(storm)
            << " seconds=" << seconds << std::endl;
  for (std::size_t i = 0; i < who.size(); ++i) {
    EXPECT_EQ(storm.outcomes[i], LogonOutcome::kApproved) << who[i]->account << " "
                                                          << testing::OutcomeName(storm.outcomes[i]);
  }
  EXPECT_LT(storm.took, 10s) << "the users were served one after another";
  EXPECT_EQ(server_.Count("Security: 127.0.0.1 access denied, too many logon attempts at once."), 0);
  for (auto& old : old_links) EXPECT_TRUE(old->WaitClosed(30s)) << "an earlier session stayed";
}

INSTANTIATE_TEST_SUITE_P(Office, ReconnectStorm, ::testing::Values(12, 100));

// A guesser behind the office's address keeps failing attempts open on many links; a user who
// logged on from that address before logs on again with the right password, every time and
// soon, and the guesses of each account are checked at its pace.
TEST_F(CrowdedServer, AGuesserBehindTheSameAddressLocksNobodyOut) {
  StartWithUsers(3);
  const User& alice = users_[0];
  LogonOutcome outcome{};
  {
    auto first = LogOn(alice, outcome);
    ASSERT_EQ(outcome, LogonOutcome::kApproved);
  }
  std::atomic<int> guesses{0}, checked{0};
  ClientOptions impatient;
  impatient.timeout = 3s;
  // Stopped and joined however the test ends.
  std::vector<std::jthread> guessers;
  for (int g = 0; g < 8; ++g) {
    guessers.emplace_back([&, g](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const User& target = users_[1 + g % 2];
        LogonOutcome guessed{};
        auto link = LogOn(target, guessed, impatient, "guess-" + std::to_string(guesses++));
        EXPECT_NE(guessed, LogonOutcome::kApproved);
        // Asked again for the account: the guess was checked (the log says only a few a minute).
        checked += guessed == LogonOutcome::kLogonFailed ? 1 : 0;
      }
    });
  }
  ASSERT_TRUE(life_test::WaitUntil([&] { return checked >= 6; }, 60s));
  for (int i = 0; i < 5; ++i) {
    const auto started = Clock::now();
    auto again = LogOn(alice, outcome);
    EXPECT_EQ(outcome, LogonOutcome::kApproved) << "try " << i << ": " << testing::OutcomeName(outcome);
    EXPECT_LT(Clock::now() - started, 5s) << "try " << i;
  }
  guessers.clear();
  const auto lines = server_.Log();
  EXPECT_EQ(life_test::Count(lines, "Security: 127.0.0.1 access denied, too many logon attempts at once."), 0);
  // Accounts not known at the address share its pace: six guesses at once, then after one, two,
  // four seconds and so on.
  EXPECT_LT(checked, 30);
}

int Mentions(const PipeServer& server, std::string_view text) {
  const auto lines = server.Log();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

bool Acknowledged(testing::TestPeer& peer) {
  return life_test::WaitUntil([&] { return peer.Unacknowledged() == 0; }, 30s);
}

// One user's send-and-quit links fill the budget for unfinished packets: another user's large
// message still gets through, a packet of the hog that found no room goes, it is said once a
// link in the log and to that link, and the rest of a dropped packet is no damaged record.
TEST_F(CrowdedServer, OneUsersUnfinishedPacketsLeaveRoomForAnothersMessage) {
  StartWithUsers(3);
  const User &mallory = users_[0], &alice = users_[1], &bob = users_[2];
  auto to = Online(bob);
  auto from = Online(alice);
  ASSERT_TRUE(to && from);
  ClientOptions quit;
  quit.api_client = true;
  std::vector<std::unique_ptr<TestClient>> hogs;
  std::vector<Bytes> ends;
  // Ten links each just short of a link's bound hold more than the whole budget; in small
  // packets, so that what the budget turns away leaves it full.
  TaggedRecord keep_alive = TaggedRecord::WithMessage(cm::kSessionAck);
  keep_alive.AddStream(104, Bytes(100'000, 'm'));
  for (int i = 0; i < 10; ++i) {
    LogonOutcome outcome{};
    hogs.push_back(LogOn(mallory, outcome, quit));
    ASSERT_EQ(outcome, LogonOutcome::kApproved) << testing::OutcomeName(outcome);
    TestClient& hog = *hogs.back();
    const Bytes packet = hog.peer().Envelope(keep_alive, hog.cipher_code());
    Bytes unfinished;
    for (int n = 0; n < 70; ++n) {
      testing::PacketLines lines = testing::TestPeer::Frame(packet);
      ends.push_back(lines.lines.back());
      lines.lines.pop_back();
      for (const Bytes& line : lines.lines) unfinished += line;
    }
    ASSERT_TRUE(hog.peer().SendRaw(unfinished));
  }
  for (auto& hog : hogs) ASSERT_TRUE(Acknowledged(hog->peer()));
  constexpr std::string_view kFull = "Unfinished packets fill the server's budget";
  EXPECT_TRUE(life_test::WaitUntil([&] { return Mentions(server_, kFull) > 0; })) << "the drop went unsaid";

  const std::string mid = CreateUniqueID();
  Compose(*from, bob.uid, Message(CreateUniqueID(), mid, alice.uid, alice.identity, "large", false, Bytes(1'000'000, 'a')));
  const auto got = to->ReadUntil(cm::kMessage, 30s);
  ASSERT_TRUE(got) << "another user's message was dropped";
  EXPECT_EQ(got->record.cGetString(101), mid);

  int told = 0;
  for (auto& hog : hogs) {
    while (auto notice = hog->Read(200ms)) told += notice->number == cm::kMsg;
  }
  EXPECT_GE(told, 1) << "no sender was told";
  const int said = Mentions(server_, kFull);
  EXPECT_LE(said, static_cast<int>(hogs.size())) << "said more than once for a link";

  // The hogs finish their packets: those that went are no records, the others are.
  for (std::size_t i = 0; i < hogs.size(); ++i) {
    Bytes rest;
    for (std::size_t n = i * 70; n < (i + 1) * 70; ++n) rest += ends[n];
    ASSERT_TRUE(hogs[i]->peer().SendRaw(rest));
  }
  // A last message of each hog shows that the server has read all it sent.
  for (auto& hog : hogs) Compose(*hog, bob.uid, Message(CreateUniqueID(), CreateUniqueID(), mallory.uid, mallory.identity, "done", false));
  for (std::size_t n = 0; n < hogs.size(); ++n) ASSERT_TRUE(to->ReadUntil(cm::kMessage, 30s)) << n;
  EXPECT_EQ(Mentions(server_, "CRC32 check failed"), 0) << "the rest of a dropped packet was taken as a record";
  EXPECT_EQ(Mentions(server_, kFull), said);
}

// One guess that waits for its answer however long the server takes, as a patient guesser's
// link does, and goes when told to stop. Whether it was let in.
// `sent` counts the guesses on their way.
bool Guess(int port, const std::string& source, const std::string& uid, const std::string& account,
           const std::string& password, const std::string& code, const std::atomic<bool>& stop,
           std::atomic<int>* sent = nullptr) {
  ClientOptions from;
  from.source_address = source;
  auto link = TestClient::Connect("127.0.0.1", port, from);
  if (!link || !link->ReadConnect() || !link->SendIdentify() || !link->ReadLogonRequest() ||
      !link->SendLogon(uid, account, password, code))
    return false;
  if (sent != nullptr) ++*sent;
  while (!stop && !link->peer().closed()) {
    if (const auto answer = link->Read(200ms)) return answer->number == cm::kSecurity;
  }
  return false;
}

// Strangers who know an account's name lock its owner out nowhere: while guesses of it come
// from 36 addresses, the owner's right password from an address it logged on from before is
// taken at once, every time, and the guesses from all of them together come at one pace.
TEST_F(CrowdedServer, GuessesOfAnAccountFromEverywhereLeaveItsOwnerIn) {
  StartWithUsers(1);
  const User& alice = users_[0];
  LogonOutcome outcome{};
  {
    auto first = LogOn(alice, outcome);
    ASSERT_EQ(outcome, LogonOutcome::kApproved);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> guessers;
  const auto started = Clock::now();
  for (int g = 0; g < 36; ++g) {
    guessers.emplace_back([&, g] {
      const std::string from = "127.0.0." + std::to_string(2 + g);
      for (int n = 0; !stop; ++n) {
        EXPECT_FALSE(Guess(server_.client_port(), from, alice.uid, alice.account,
                           "guess-" + std::to_string(g) + "-" + std::to_string(n), "", stop));
      }
    });
  }
  EXPECT_TRUE(life_test::WaitUntil([&] { return Mentions(server_, "access denied, invalid logon.") >= 3; }, 60s));
  for (int i = 0; i < 10; ++i) {
    const auto started = Clock::now();
    auto again = LogOn(alice, outcome);
    EXPECT_EQ(outcome, LogonOutcome::kApproved) << "try " << i << ": " << testing::OutcomeName(outcome);
    EXPECT_LT(Clock::now() - started, 5s) << "try " << i;
  }
  stop = true;
  for (auto& t : guessers) t.join();
  // The guesses are still paced: from all addresses together, three at once, then after one,
  // two, four seconds and so on.
  const int denied = Mentions(server_, "access denied, invalid logon.");
  EXPECT_GT(denied, 0);
  EXPECT_LE(denied, Clock::now() - started < 30s ? 8 : 10);
}

// A logon that waits its turn behind guesses of its account is not closed meanwhile for having
// taken longer than the pre-logon timeout: it is answered once its turn comes.
TEST_F(CrowdedServer, ALogonWaitingItsTurnOutlastsThePreLogonTimeout) {
  constexpr auto kPreLogonTimeout = 2s;
  StartWithUsers(1, {"/TCP_TIMEOUT=2000"});
  const User& bob = users_[0];
  // Five guesses of an account that never logged on from here: the last two wait their turns,
  // one and three seconds on, and the right password's comes four seconds after those.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> guessers;
  for (int g = 0; g < 5; ++g) {
    guessers.emplace_back([&, g] {
      EXPECT_FALSE(Guess(server_.client_port(), "127.0.0.1", bob.uid, bob.account, "guess-" + std::to_string(g), "",
                         stop, &sent));
    });
  }
  ASSERT_TRUE(life_test::WaitUntil([&] { return sent == 5; }));
  LogonOutcome outcome{};
  const auto started = Clock::now();
  auto honest = LogOn(bob, outcome, {}, bob.password);
  EXPECT_EQ(outcome, LogonOutcome::kApproved) << testing::OutcomeName(outcome);
  // Against the timeout itself: on a loaded machine the guesses' turns may have begun well before
  // the logon was sent, so it waits less than the four seconds it would on a quiet one.
  EXPECT_GT(Clock::now() - started, kPreLogonTimeout) << "the logon did not wait past the timeout: the case shows nothing";
  stop = true;
  for (auto& t : guessers) t.join();
}

// Behind one address, clients still holding an old global code keep failing; the rightly set
// client at that address, which logged on from it before, is let in at once every time.
TEST(CodeGuess, ClientsWithAnOldCodeBehindTheAddressLeaveTheRightOneIn) {
  PipeServer server("code");
  server.Configure([](store::ServerSettings& s) { s.GlobalCode = "new-code"; });
  server.Start();
  const std::string owner = CreateUniqueID();
  LogonOutcome outcome{};
  testing::Logon("127.0.0.1", server.client_port(), owner, "", "", "new-code", {}, &outcome);
  ASSERT_EQ(outcome, LogonOutcome::kApproved) << testing::OutcomeName(outcome);

  std::atomic<bool> stop{false};
  std::vector<std::thread> stale;
  for (int c = 0; c < 10; ++c) {
    stale.emplace_back([&] {
      const std::string uid = CreateUniqueID();
      while (!stop) EXPECT_FALSE(Guess(server.client_port(), "127.0.0.1", uid, "", "", "old-code", stop));
    });
  }
  EXPECT_TRUE(server.WaitLog("Security: An invalid global security code was received from 127.0.0.1", 4));
  for (int i = 0; i < 10; ++i) {
    const auto started = Clock::now();
    testing::Logon("127.0.0.1", server.client_port(), owner, "", "", "new-code", {}, &outcome);
    EXPECT_EQ(outcome, LogonOutcome::kApproved) << "try " << i << ": " << testing::OutcomeName(outcome);
    EXPECT_LT(Clock::now() - started, 5s) << "try " << i;
  }
  stop = true;
  for (auto& t : stale) t.join();
}

// With accounts off, a send-and-quit logon of an online user's UID from the user's own address
// only sends: asking for statuses and messages and announcing a status gets it nothing of the
// user's, and the running client keeps every delivery while it lasts and after it has gone.
TEST(SendAndQuit, ALogonBesideTheRunningClientOnlySends) {
  PipeServer server("quit");
  server.Configure({});
  server.Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID();
  auto alice = server.Online(ua, "Alice");
  auto bob = server.Online(ub, "Bob");
  ASSERT_TRUE(alice && bob);
  ClientOptions quit;
  quit.api_client = true;
  LogonOutcome outcome{};
  auto script = testing::Logon("127.0.0.1", server.client_port(), ua, "", "", "", quit, &outcome);
  ASSERT_EQ(outcome, LogonOutcome::kApproved) << testing::OutcomeName(outcome);
  constexpr std::string_view kAsked = "Alice requesting status.";
  const int asked = server.Count(kAsked);
  ASSERT_TRUE(script->SendStatus(testing::MakeStatus(ua, 1, "Available", "Alice")));
  ASSERT_TRUE(script->Send(BuildRequestStatus()));
  TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
  check.AddString(10, ua);
  ASSERT_TRUE(script->Send(check));
  const std::string dropped_check =
      "Security: MessageCheck from a send-and-quit session of Alice was dropped: the user is online through another "
      "session.";
  // The script's records are taken in order: once the last is, so is its status.
  ASSERT_TRUE(life_test::WaitUntil([&] { return server.Count(dropped_check) > 0 || server.Count(kAsked) > asked; }));

  const auto expect_delivered = [&](const std::string& subject) {
    const std::string mid = CreateUniqueID();
    Compose(*bob, ua, Message(CreateUniqueID(), mid, ub, "Bob", subject, true));
    const auto got = alice->ReadUntil(cm::kMessage, 30s);
    ASSERT_TRUE(got) << subject << ": the running client did not get it";
    EXPECT_EQ(got->record.cGetString(101), mid) << subject;
  };
  expect_delivered("meanwhile");
  // Bob changes his status: the running client hears of it, the script does not.
  ASSERT_TRUE(bob->SendStatus(testing::MakeStatus(ub, 3, "Busy", "Bob")));
  EXPECT_TRUE(PipeServer::WaitStatus(*alice, ub, 3, "Busy"));

  Compose(*script, ub, Message(CreateUniqueID(), CreateUniqueID(), ua, "Alice", "from the script", false));
  ASSERT_TRUE(bob->ReadUntil(cm::kMessage, 30s));
  // Its message taken, the script is told to go: whatever the server sent it came before that.
  int of_the_user = 0;
  bool told_to_go = false;
  while (auto got = script->Read(30s)) {
    if ((told_to_go = got->number == cm::kUserDisconnect)) break;
    of_the_user += got->number == cm::kMessage || got->number == cm::kStatus || got->number == cm::kStatusBatch ||
                   got->number == cm::kMessageItems;
  }
  EXPECT_TRUE(told_to_go) << "the send-and-quit session was not ended after its message";
  EXPECT_EQ(of_the_user, 0) << "the send-and-quit session received the user's records";
  expect_delivered("after");
  EXPECT_EQ(server.Count(kAsked), asked) << "the script's status request was answered";
  EXPECT_EQ(server.Count("Security: A status of " + ua +
                         " from a send-and-quit session at 127.0.0.1 was ignored: the user is online through another "
                         "session."),
            1);
}

// Names cost nothing: 150 fresh UIDs from one address, each holding a large unfinished packet,
// leave another address's user room for a 1 MB message.
TEST(UnfinishedPackets, FreshUidsOfOneAddressLeaveAnotherAddressItsShare) {
  PipeServer server("budget");
  server.Configure({});
  server.Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID();
  auto alice = server.Online(ua, "Alice");
  auto bob = server.Online(ub, "Bob");
  ASSERT_TRUE(alice && bob);

  ClientOptions stranger;
  stranger.source_address = "127.0.0.2";
  TaggedRecord filler = TaggedRecord::WithMessage(cm::kSessionAck);
  filler.AddStream(104, Bytes(600'000, 'f'));
  std::vector<std::unique_ptr<TestClient>> hogs;
  for (int i = 0; i < 150; ++i) {
    LogonOutcome outcome{};
    hogs.push_back(testing::Logon("127.0.0.1", server.client_port(), CreateUniqueID(), "", "", "", stranger, &outcome));
    ASSERT_EQ(outcome, LogonOutcome::kApproved) << i << " " << testing::OutcomeName(outcome);
    TestClient& hog = *hogs.back();
    testing::PacketLines lines = testing::TestPeer::Frame(hog.peer().Envelope(filler, hog.cipher_code()));
    lines.lines.pop_back();
    Bytes unfinished;
    for (const Bytes& line : lines.lines) unfinished += line;
    ASSERT_TRUE(hog.peer().SendRaw(unfinished));
  }
  for (auto& hog : hogs) ASSERT_TRUE(Acknowledged(hog->peer()));
  EXPECT_TRUE(life_test::WaitUntil([&] { return Mentions(server, "Unfinished packets fill the server's budget") > 0; }))
      << "the strangers never filled the budget";

  const std::string mid = CreateUniqueID();
  Compose(*alice, ub, Message(CreateUniqueID(), mid, ua, "Alice", "large", false, Bytes(1'000'000, 'a')));
  const auto got = bob->ReadUntil(cm::kMessage, 30s);
  ASSERT_TRUE(got) << "another address's user's message was dropped";
  EXPECT_EQ(got->record.cGetString(101), mid);
}

// A pipe carries the records of the other server's users, whose body limit may be larger than
// this server's: a message above this server's limit crosses the pipe whichever side dialled.
TEST(PipeRecords, AMessageAboveThisServersLimitCrossesThePipeWhicheverSideDialled) {
  for (const bool a_dials : {false, true}) {
    SCOPED_TRACE(a_dials ? "A dials B" : "B dials A");
    PipeServer a("A"), b("B");
    a.Configure([](store::ServerSettings& s) {
      s.MessageSize = true;
      s.MessageSizeBytes = 1'000'000;
    });
    b.Configure({});
    PipeServer& dialler = a_dials ? a : b;
    PipeServer& accepter = a_dials ? b : a;
    accepter.AddPipes({pipe_test::Pipe("In", "127.0.0.1", "")});
    dialler.AddPipes({pipe_test::Pipe("Out", "", accepter.pipe_address())});
    accepter.Start();
    dialler.Start();
    ASSERT_TRUE(dialler.WaitLog("Out Pipe: Outgoing pipe is connected."));
    const std::string ua = CreateUniqueID(), ub = CreateUniqueID();
    auto alice = a.Online(ua, "Alice");
    auto bob = b.Online(ub, "Bob");
    ASSERT_TRUE(alice && bob);
    ASSERT_TRUE(PipeServer::WaitStatus(*bob, ua, 1, "Available"));
    ASSERT_TRUE(PipeServer::WaitStatus(*alice, ub, 1, "Available"));

    const std::string mid = CreateUniqueID();
    Compose(*bob, ua, Message(CreateUniqueID(), mid, ub, "Bob", "large", false, Bytes(3'000'000, 'p')));
    const auto got = alice->ReadUntil(cm::kMessage, 30s);
    ASSERT_TRUE(got) << "the pipe dropped the message";
    EXPECT_EQ(got->record.cGetString(101), mid);
  }
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in own{};
  socklen_t size = sizeof own;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) == 0 ? ntohs(own.sin_port) : 0;
}

// Whether the kernel's table lists 127.0.0.1:`port` as a closing socket in TIME_WAIT.
bool InTimeWait(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string slot, here, there, state, rest;
  std::getline(table, rest);
  while (table >> slot >> here >> there >> state && std::getline(table, rest)) {
    if (here == local && state == "06") return true;
  }
  return false;
}

// Without console accounts, a console on the server's machine logs on without an account only
// when it runs as root or as the server's user; another local user's console is asked for one.
TEST(LocalConsole, AnotherLocalUserNeedsAnAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
  PipeServer server("console");
  server.Configure({});
  server.AddAccounts({{"boss", cEncryptString("right"), true, false}});
  server.Start();

  auto own = TestConsole::Adopt(ConnectAs(::geteuid(), server.console_port()));
  ASSERT_TRUE(own);
  EXPECT_EQ(testing::RunConsoleHandshake(*own, "", ""), testing::ConsoleOutcome::kApproved);

  const uid_t stranger = 65534;
  auto other = TestConsole::Adopt(ConnectAs(stranger, server.console_port()));
  ASSERT_TRUE(other);
  EXPECT_EQ(testing::RunConsoleHandshake(*other, "", ""), testing::ConsoleOutcome::kDisconnected);
  EXPECT_TRUE(server.WaitLog("Security: A console of another local user attempted to logon without an account from "
                             "127.0.0.1"));
  EXPECT_TRUE(other->WaitClosed());

  auto with_account = TestConsole::Adopt(ConnectAs(stranger, server.console_port()));
  ASSERT_TRUE(with_account);
  EXPECT_EQ(testing::RunConsoleHandshake(*with_account, "boss", "right"), testing::ConsoleOutcome::kApproved);
}

// A closed link's leftover row in the kernel's table (TIME_WAIT, listed as root's) vouches for
// nobody: another local user who closed a link from 127.0.0.1:Q and comes again from
// 127.0.0.2:Q is still that user.
TEST(LocalConsole, AClosedLinksLeftoverVouchesForNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
  PipeServer server("console");
  server.Configure({});
  server.Start();
  const uid_t stranger = 65534;
  // The port comes again from 127.0.0.2, held there from the start: other tests' sockets may take
  // any port of that address meanwhile.
  int first = -1, second = -1;
  for (int tries = 0; tries < 20 && second < 0; ++tries) {
    if (first >= 0) ::close(first);
    first = ConnectAs(stranger, server.console_port());
    ASSERT_GE(first, 0);
    second = BoundAs(stranger, {INADDR_LOOPBACK + 1, LocalPort(first)});
  }
  ASSERT_GE(second, 0) << "no port of 127.0.0.1 was free on 127.0.0.2 too";
  const std::uint16_t port = LocalPort(first);
  {
    auto closing = TestConsole::Adopt(first);
    ASSERT_TRUE(closing && closing->ReadConnect());
    // Our side ends first and reads to the end: a close with bytes unread would reset the
    // link, which leaves no TIME_WAIT row.
    ::shutdown(first, SHUT_WR);
    ASSERT_TRUE(closing->WaitClosed());
    closing->Close();
  }
  ASSERT_TRUE(life_test::WaitUntil([&] { return InTimeWait(port); }, 30s)) << "no TIME_WAIT row for " << port;

  auto again = TestConsole::Adopt(Connected(second, server.console_port()));
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::RunConsoleHandshake(*again, "", ""), testing::ConsoleOutcome::kDisconnected);
  EXPECT_TRUE(server.WaitLog("Security: A console of another local user attempted to logon without an account from "
                             "127.0.0.2"));
}

// A console of the server's own machine that comes through one of its LAN addresses is no
// loopback console: it is refused, and told how to get in.
TEST(LocalConsole, AConsoleThroughTheMachinesLanAddressIsToldToUseLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
  constexpr in_addr_t kLan = (10u << 24) | (254u << 16) | (7u << 8) | 1u;  // 10.254.7.1
  // In a namespace of this thread's own, whose loopback device also holds a LAN address; the
  // server started from this thread lives there too.
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(control, 0);
    ifreq up{};
    std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
    up.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    ASSERT_EQ(::ioctl(control, SIOCSIFFLAGS, &up), 0) << std::strerror(errno);
    ifreq lan{};
    std::strncpy(lan.ifr_name, "lo:1", IFNAMSIZ - 1);
    const sockaddr_in address = V4(kLan, 0);
    std::memcpy(&lan.ifr_addr, &address, sizeof address);
    ASSERT_EQ(::ioctl(control, SIOCSIFADDR, &lan), 0) << std::strerror(errno);
    ::close(control);

    PipeServer server("console");
    server.Configure({});
    server.Start();
    auto lan_console = TestConsole::Adopt(ConnectAs(::geteuid(), server.console_port(), {kLan, 0, kLan}));
    ASSERT_TRUE(lan_console);
    EXPECT_EQ(testing::RunConsoleHandshake(*lan_console, "", ""), testing::ConsoleOutcome::kDisconnected);
    EXPECT_EQ(lan_console->last_msg(), kConsoleLocalOnlyText);
    EXPECT_TRUE(server.WaitLog("Security: 10.254.7.1 access denied."));
    // The same user through loopback is trusted.
    server.Console();
  }).join();
}

// A server that links with wrong pipe passwords is paced as a client or a console would be:
// however soon it dials again (here at each change of its pipe), its account's checks from its
// address come at the gate's times, the fourth a second after the third.
TEST(PipeGuess, WrongPipePasswordsAreCheckedAtThePace) {
  PipeServer a("A"), d("D");
  a.Configure([](store::ServerSettings& s) { s.PipeAccounts = true; });
  d.Configure({});
  a.AddAccounts({{"piper", cEncryptString("right"), false, true}});
  a.AddPipes({pipe_test::Pipe("FromD", "127.0.0.1", "")});
  const store::PipeRow to_a = pipe_test::Pipe("ToA", "", a.pipe_address(), true, "piper", "wrong");
  d.AddPipes({to_a});
  a.Start();
  d.Start();
  const std::string checked = "Security: A pipe attempted to logon with an invalid account piper from 127.0.0.1";
  ASSERT_TRUE(a.WaitLog(checked));
  auto console = d.Console();
  ASSERT_TRUE(console);
  for (int n = 2; n <= 4; ++n) {
    ASSERT_TRUE(d.WaitLog(kPipeAccessDeniedText, n - 1));
    const auto asked = Clock::now();
    const pipe_test::ListedPipe changed{to_a.PID, "ToA", 3, "", a.pipe_address(), true, 0, "piper",
                                        cEncryptString("wrong-" + std::to_string(n))};
    ASSERT_TRUE(console->Send(pipe_test::PipeSetRecord({changed})));
    ASSERT_TRUE(a.WaitLog(checked, n));
    if (n == 4) {
      EXPECT_GE(Clock::now() - asked, 800ms) << "the fourth check came before its turn";
    }
  }
}

// A user of another server joins a public room: the room's count goes to every member once, and
// never back over the pipe the join came from, whose server counted the join itself.
TEST(PipeChat, AJoinersCountIsNotSentBackOverThePipe) {
  PipeServer a("A"), b("B");
  a.Configure({});
  b.Configure({});
  a.AddPipes({pipe_test::Pipe("FromB", "127.0.0.1", "")});
  b.AddPipes({pipe_test::Pipe("BtoA", "", a.pipe_address())});
  a.Start();
  b.Start();
  ASSERT_TRUE(b.WaitLog("BtoA Pipe: Outgoing pipe is connected."));
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), lobby = CreateUniqueID();
  auto alice = a.Online(ua, "Alice");
  auto bob = b.Online(ub, "Bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(PipeServer::WaitStatus(*bob, ua, 1, "Available"));
  ASSERT_TRUE(PipeServer::WaitStatus(*alice, ub, 1, "Available"));
  ASSERT_TRUE(alice->Send(chat_test::Join(lobby, {ua, ub})));
  ASSERT_TRUE(alice->Send(chat_test::RoomSet(lobby, "Lobby", ua, true)));
  ASSERT_TRUE(alice->Send(chat_test::UserSet(lobby, ua, "Alice")));
  ASSERT_TRUE(b.WaitLog("Alice joined the chat room Lobby"));
  const auto counts_for = [&](TestClient& client, std::chrono::milliseconds quiet) {
    std::vector<std::int64_t> counts;
    while (auto got = client.Read(quiet)) {
      if (got->number == chat_msg::kChatCountSet && got->record.cGetString(chat_tag::kCID) == lobby)
        counts.push_back(got->record.cGetInteger(chat_tag::kUserCount));
    }
    return counts;
  };
  counts_for(*bob, 500ms);  // what Alice's join brought
  counts_for(*alice, 10ms);

  ASSERT_TRUE(bob->Send(chat_test::Join(lobby, {ub, ua})));
  ASSERT_TRUE(bob->Send(chat_test::UserSet(lobby, ub, "Bob")));
  ASSERT_TRUE(a.WaitLog("Bob joined the chat room Lobby"));
  EXPECT_EQ(counts_for(*bob, 1500ms), std::vector<std::int64_t>{2});
  // Alice hears both servers' count of the join: the same.
  const auto alices = counts_for(*alice, 500ms);
  EXPECT_FALSE(alices.empty());
  for (const std::int64_t count : alices) EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace tavrel::server::crowd_test
