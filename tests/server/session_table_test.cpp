/*
 * Tests of the session table, which stores one record per session id, matched without regard to
 * letter case and kept in case-blind id order. The tests build records through cAddSession, set
 * fields or call the table's setters, and then query with accessors for sockets, byte counters,
 * server ids, UIDs, status audiences and pipe sessions. Most tests hold Lock() while they use the
 * raw TSession pointers returned by cAddSession or cSearchSession, and release it before calling
 * accessors that take only an id. Live links come from local socket pairs, and each test closes
 * the far ends it opened.
 */
#include "server/base/session_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "protocol/rsa_key.h"
#include "server/base/connection.h"
#include "server/base/server_log.h"
#include "server/base/server_settings.h"
#include "tests/server/server_fixture.h"

namespace tavrel::server::test {
namespace {

// Lets a test decide what an outgoing pipe's client thread reports as its TCP link, and change
// that after the session was added.
class FakeClientThread : public ClientThread {
 public:
  // Null until a test assigns it; TcpClient hands it back unchanged.
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> TcpClient() const override { return client; }
};

// Wraps fds[0] of a fresh Unix socket pair in a Connection with the given id and a loopback
// address, and passes fds[1] back through other_end; the caller must close that end.
std::shared_ptr<Connection> PairConnection(std::uint64_t id, int& other_end) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  other_end = fds[1];
  return std::make_shared<Connection>(id, fds[0], "127.0.0.1", 4000);
}

// Members are built in declaration order: the log needs folder_ and settings_ to exist first, and
// the table needs the log.
class SessionTableTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  ServerSettings settings_;
  ServerLog log_{folder_.path() + "/TavrelS.log", settings_};
  SessionTable table_{log_};
};

TEST_F(SessionTableTest, AddFindsTheExistingRecordWhateverTheLetterCase) {
  auto lock = table_.Lock();
  TSession* first = table_.cAddSession("{AB12CD34-0000-0000-0000-000000000001}");
  ASSERT_NE(first, nullptr);
  first->Kind = kSessionClient;
  first->UID = "U1";
  // A second add whose id differs only in case returns the existing record untouched, so the UID
  // set earlier survives and the count stays at one.
  EXPECT_EQ(table_.cAddSession("{ab12cd34-0000-0000-0000-000000000001}"), first);
  EXPECT_EQ(table_.cSearchSession("{AB12cd34-0000-0000-0000-000000000001}"), first);
  EXPECT_EQ(table_.Count(), 1u);
  EXPECT_EQ(first->UID, "U1");
}

TEST_F(SessionTableTest, KeptInAscendingOrderOfTheIdWithoutRegardToCase) {
  // Case-blind order gives A, b, c, D, where plain byte order would put A and D before b and c;
  // kind 5 matches no session, so its list is empty.
  for (const char* id : {"c", "A", "b", "D"}) table_.cAddSession(id)->Kind = kSessionConsole;
  EXPECT_EQ(table_.cGetSessionsByType(kSessionConsole), (std::vector<std::string>{"A", "b", "c", "D"}));
  EXPECT_TRUE(table_.cGetSessionsByType(5).empty());
}

// A client session's socket is its ServerThread, and an outgoing pipe's socket is its client
// thread's TcpClient; a missing thread, an unknown id or a disconnected link gives null.
TEST_F(SessionTableTest, SocketOnlyForAConnectedLink) {
  int other = -1;
  auto connection = PairConnection(1, other);
  auto dialler = std::make_shared<FakeClientThread>();
  {
    auto lock = table_.Lock();
    table_.cAddSession("client without thread")->Kind = kSessionClient;
    TSession* accepted = table_.cAddSession("client");
    accepted->Kind = kSessionClient;
    accepted->ServerThread = connection;
    TSession* pipe = table_.cAddSession("pipe");
    pipe->Kind = kSessionOutgoingPipe;
    pipe->ClientThread = dialler;
    table_.cAddSession("pipe without thread")->Kind = kSessionOutgoingPipe;
  }
  EXPECT_EQ(table_.cGetSessionSocket("client"), connection);
  EXPECT_EQ(table_.cGetSessionSocket("client without thread"), nullptr);
  EXPECT_EQ(table_.cGetSessionSocket("unknown"), nullptr);
  EXPECT_EQ(table_.cGetSessionSocket("pipe without thread"), nullptr);
  EXPECT_EQ(table_.cGetSessionSocket("pipe"), nullptr);  // its TCP client is not there yet

  int other2 = -1;
  dialler->client = PairConnection(2, other2);
  EXPECT_EQ(table_.cGetSessionSocket("pipe"), dialler->client);
  dialler->client->Disconnect();
  // The Connection object still exists here; only its disconnected state makes the lookup return
  // null.
  EXPECT_EQ(table_.cGetSessionSocket("pipe"), nullptr);
  connection->Disconnect();
  EXPECT_EQ(table_.cGetSessionSocket("client"), nullptr);
  ::close(other);
  ::close(other2);
}

// Each step adds 10 bytes, traced cumulatively: message 4 adds to the total and status (10, 10,
// 0), message 100 adds to the total and message (20, 10, 10), and message 5 adds only to the total
// (30, 10, 10).
TEST_F(SessionTableTest, TrafficCountersByMessageNumber) {
  table_.cAddSession("s");
  struct Step {
    std::int32_t number;
    std::int64_t total, status, message;
  };
  for (const Step& step : {Step{4, 10, 10, 0}, Step{100, 20, 10, 10}, Step{5, 30, 10, 10}}) {
    table_.cSetSessionBytes("s", step.number, 10, 0);
    // The lock is scoped to one loop pass, so the next cSetSessionBytes runs without the test
    // holding it.
    auto lock = table_.Lock();
    const TSession* s = table_.cSearchSession("s");
    EXPECT_EQ(s->BytesTotal, step.total) << step.number;
    EXPECT_EQ(s->StatusBytes, step.status) << step.number;
    EXPECT_EQ(s->MessageBytes, step.message) << step.number;
  }
  table_.cSetSessionBytes("unknown", 4, 10, 0);  // no error, nothing made
  EXPECT_EQ(table_.Count(), 1u);
}

// Every accessor gives its empty value for an unknown id, and deleting an unknown id does nothing.
TEST_F(SessionTableTest, AccessorsGiveEmptyValuesForAnUnknownSession) {
  EXPECT_EQ(table_.cGetSessionType("x"), 0);
  EXPECT_EQ(table_.cGetSessionUID("x"), "");
  EXPECT_EQ(table_.cGetSessionPID("x"), "");
  EXPECT_EQ(table_.cGetSessionName("x"), "");
  EXPECT_FALSE(table_.cIsSessionAuthenticated("x"));
  table_.cDeleteSession("x");
  EXPECT_EQ(table_.cGetSessionFromServer("S1"), "");
}

// Only pipe kinds, incoming or outgoing, are searched, and ServerID is compared with case, so
// client 1 is skipped for S1 and s1 finds only session 3.
TEST_F(SessionTableTest, ServerIdFindsTheFirstPipeSessionExactly) {
  {
    auto lock = table_.Lock();
    TSession* client = table_.cAddSession("1");
    client->Kind = kSessionClient;
    client->ServerID = "S1";
    TSession* pipe = table_.cAddSession("2");
    pipe->Kind = kSessionOutgoingPipe;
    pipe->ServerID = "S1";
    TSession* other = table_.cAddSession("3");
    other->Kind = kSessionIncomingPipe;
    other->ServerID = "s1";
  }
  EXPECT_EQ(table_.cGetSessionFromServer("S1"), "2");
  EXPECT_EQ(table_.cGetSessionFromServer("s1"), "3");
}

TEST_F(SessionTableTest, DeletingASessionLetsGoOfItsCipherObjectsAndLists) {
  auto key = std::make_shared<RsaKey>();
  // The weak pointer shows whether the deleted record held the last owning reference to the key.
  std::weak_ptr<const RsaKey> watch = key;
  {
    auto lock = table_.Lock();
    TSession* s = table_.cAddSession("s");
    s->RSA = std::move(key);
    s->DES = DesKey{};
    s->Subscribed = {"U1", "U2"};
  }
  EXPECT_FALSE(watch.expired());
  // Deleting by an upper-case id removes the lower-case record.
  table_.cDeleteSession("S");
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(table_.Count(), 0u);
  auto lock = table_.Lock();
  EXPECT_EQ(table_.cSearchSession("s"), nullptr);
  TSession* again = table_.cAddSession("s");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(table_.cSearchSession("S"), again);
  EXPECT_TRUE(again->Subscribed.empty());
}

// The client sessions of a user are found by its UID, whatever the letter case, and no longer
// once deleted or logged on as another user.
TEST_F(SessionTableTest, ClientSessionsAreFoundByTheirUid) {
  auto lock = table_.Lock();
  TSession* a = table_.cAddSession("{A}");
  TSession* b = table_.cAddSession("{B}");
  TSession* c = table_.cAddSession("{C}");
  // UIDs are matched without case, and setting b again moves it from {uid-1} to {uid-2}.
  table_.SetClientUID(*a, "{uid-1}");
  table_.SetClientUID(*b, "{UID-1}");
  table_.SetClientUID(*c, "{uid-2}");
  EXPECT_EQ(table_.ClientSessionsOf("{Uid-1}").size(), 2u);
  table_.SetClientUID(*b, "{uid-2}");
  ASSERT_EQ(table_.ClientSessionsOf("{uid-1}"), std::vector<TSession*>{a});
  EXPECT_EQ(b->UID, "{uid-2}");
  table_.cDeleteSession("{a}");
  EXPECT_TRUE(table_.ClientSessionsOf("{uid-1}").empty());
  // After a is deleted, {uid-2} still holds b and c.
  EXPECT_EQ(table_.ClientSessionsOf("{uid-2}").size(), 2u);
}

// A status goes to the pipes, the clients that see everybody and the clients tracking its
// user, each once, as their kind and mode stand now; a deleted session is gone from all of it.
TEST_F(SessionTableTest, TheStatusAudienceFollowsKindModeAndTrackedUsers) {
  auto lock = table_.Lock();
  const auto make = [&](const char* id, int kind, int mode) {
    TSession* s = table_.cAddSession(id);
    table_.SetKind(*s, kind);
    table_.SetStatusMode(*s, mode);
    return s;
  };
  TSession* pipe = make("pipe", kSessionOutgoingPipe, 0);
  TSession* everybody = make("everybody", kSessionClient, kStatusModeEverybody);
  TSession* tracker = make("tracker", kSessionClient, kStatusModeTracked);
  TSession* nobody = make("nobody", kSessionClient, 0);
  // A console in everybody mode is still left out, since only pipes and clients are in an
  // audience.
  make("console", kSessionConsole, kStatusModeEverybody);
  // The second subscription differs only in case and is dropped; nobody's subscription does not
  // count because its mode is 0.
  table_.AddSubscription(*tracker, "{U1}");
  table_.AddSubscription(*tracker, "{u1}");
  table_.AddSubscription(*nobody, "{U1}");
  EXPECT_EQ(tracker->Subscribed, std::vector<std::string>{"{U1}"});
  // StatusAudience gives no set order, so both sides are sorted as pointers before comparing.
  const auto audience = [&](std::string_view uid) {
    auto found = table_.StatusAudience(uid);
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto sorted = [](std::vector<TSession*> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(audience("{u1}"), sorted({pipe, everybody, tracker}));
  EXPECT_EQ(audience("{U2}"), sorted({pipe, everybody}));

  // Modes change both ways; a tracker that comes to see everybody is there once.
  table_.SetStatusMode(*tracker, kStatusModeEverybody);
  table_.SetStatusMode(*everybody, kStatusModeTracked);
  // Now tracker sees everybody, everybody tracks with an empty list, and pipe is a console, so
  // only tracker remains and appears once.
  table_.SetKind(*pipe, kSessionConsole);
  EXPECT_EQ(audience("{U1}"), std::vector<TSession*>{tracker});

  // A cleared list is tracked again without a second entry.
  table_.SetStatusMode(*tracker, kStatusModeTracked);
  SessionTable::cClearSession(*tracker);
  table_.AddSubscription(*tracker, "{U1}");
  EXPECT_EQ(audience("{U1}"), std::vector<TSession*>{tracker});
  // One tracking entry after the clear and the re-add means the clear left no stale entry behind.
  EXPECT_EQ(tracker->TrackEntries.size(), 1u);

  table_.cDeleteSession("tracker");
  table_.cDeleteSession("pipe");
  table_.SetKind(*table_.cAddSession("pipe"), kSessionIncomingPipe);
  EXPECT_EQ(audience("{U1}"), std::vector<TSession*>{table_.cSearchSession("pipe")});
}

// The session of a pipe: of those in table order, the first incoming one with a live link, else
// the first incoming one, else the first outgoing one; sessions are added out of table order.
TEST_F(SessionTableTest, ThePipeSessionIsChosenInTableOrder) {
  // Peer descriptors of the live links; PairConnection writes into back() right after each push.
  std::vector<int> other_ends;
  std::map<std::string, std::shared_ptr<Connection>> links;
  const auto add = [&](const char* id, int kind, const char* pid, bool live) {
    auto lock = table_.Lock();
    TSession* s = table_.cAddSession(id);
    table_.SetKind(*s, kind);
    s->PID = pid;
    if (live) {
      other_ends.push_back(-1);
      s->ServerThread = links[id] = PairConnection(links.size() + 1, other_ends.back());
    }
  };
  // These non-pipe sessions carry {P1} and live links but are never chosen.
  add("x-client", kSessionClient, "{P1}", true);
  add("x-console", kSessionConsole, "{P1}", true);
  add("{P2}", kSessionOutgoingPipe, "{P2}", false);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string p1, p2;
  };
  // Case-blind table order is a-live, f-out, h-in, k-in, l-live, m-out, n-live. A live incoming
  // session wins, then the first incoming, then the first outgoing. For example, once n-live is
  // deleted no live {P1} link is left, so h-in is chosen. PIDs match without case, as {p1} shows.
  const std::vector<Step> steps{
      {"none but other kinds", [] {}, "", "{P2}"},
      {"outgoing only", [&] { add("m-out", kSessionOutgoingPipe, "{P1}", false); }, "m-out", "{P2}"},
      {"the first outgoing", [&] { add("f-out", kSessionOutgoingPipe, "{p1}", false); }, "f-out", "{P2}"},
      {"incoming before outgoing", [&] { add("k-in", kSessionIncomingPipe, "{P1}", false); }, "k-in", "{P2}"},
      {"the first incoming", [&] { add("h-in", kSessionIncomingPipe, "{p1}", false); }, "h-in", "{P2}"},
      {"a live incoming before", [&] { add("n-live", kSessionIncomingPipe, "{P1}", true); }, "n-live", "{P2}"},
      {"the first live incoming", [&] { add("l-live", kSessionIncomingPipe, "{P1}", true); }, "l-live", "{P2}"},
      {"another pipe's live link", [&] { add("a-live", kSessionIncomingPipe, "{P2}", true); }, "l-live", "a-live"},
      {"its link dropped", [&] { links["l-live"]->Disconnect(); }, "n-live", "a-live"},
      {"the live one removed", [&] { table_.cDeleteSession("n-live"); }, "h-in", "a-live"},
      {"cleared", [&] {
         auto lock = table_.Lock();
         SessionTable::cClearSession(*table_.cSearchSession("h-in"));
       }, "k-in", "a-live"},
      {"no longer a pipe", [&] {
         auto lock = table_.Lock();
         // With k-in a console, the first incoming session is l-live, which has been disconnected.
         table_.SetKind(*table_.cSearchSession("k-in"), kSessionConsole);
       }, "l-live", "a-live"},
      {"the last incoming removed", [&] { table_.cDeleteSession("l-live"); }, "f-out", "a-live"},
      {"pipes removed", [&] {
         for (const char* id : {"f-out", "m-out", "a-live", "{P2}"}) table_.cDeleteSession(id);
       }, "", ""},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(table_.PipeSessionOf("{P1}"), step.p1) << step.what;
    EXPECT_EQ(table_.PipeSessionOf("{P2}"), step.p2) << step.what;
  }
  EXPECT_EQ(table_.PipeSessionOf("{P3}"), "");
  // Closes the far ends of every live link made by add.
  for (int fd : other_ends) ::close(fd);
}

TEST_F(SessionTableTest, ClearResetsTheLinkStateAndKeepsTheIdentity) {
  auto lock = table_.Lock();
  TSession* s = table_.cAddSession("p");
  s->Kind = kSessionOutgoingPipe;
  s->ServerID = "S";
  s->CipherMethod = 105;
  s->StatusMode = 2;
  s->ClientVersion = "3.5";
  s->Authenticated = s->SecurityAck = s->Connected = s->Active = true;
  s->PipeState = 1;
  s->Name = "North";
  s->Password = "secret";
  s->BytesTotal = 99;
  s->Subscribed = {"U"};
  s->DeleteOnClose = true;
  // Called on the record while the lock is held; it clears link state such as flags, counters,
  // credentials and subscriptions, and keeps the id, kind, server id, cipher, mode and client
  // version.
  SessionTable::cClearSession(*s);
  EXPECT_FALSE(s->Authenticated || s->SecurityAck || s->Connected || s->Active || s->DeleteOnClose);
  EXPECT_EQ(s->PipeState, 0);
  EXPECT_EQ(s->Name, "");
  EXPECT_EQ(s->Password, "");
  EXPECT_EQ(s->BytesTotal, 0);
  EXPECT_TRUE(s->Subscribed.empty());
  EXPECT_EQ(s->SessionID, "p");
  EXPECT_EQ(s->Kind, kSessionOutgoingPipe);
  EXPECT_EQ(s->ServerID, "S");
  EXPECT_EQ(s->CipherMethod, 105);
  EXPECT_EQ(s->StatusMode, 2);
  EXPECT_EQ(s->ClientVersion, "3.5");
}

}  // namespace
}  // namespace tavrel::server::test
