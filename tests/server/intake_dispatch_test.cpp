/*
 * Drives the server's link intake end to end. Test peers connect to loopback listeners, and a
 * recorder keeps every handler route the server calls, with the session id, record bytes and read
 * position each got. The tests cover sessions per port, framing of split and interleaved packets,
 * failed checksums, the gate on message numbers before logon, the byte bounds links may hold
 * before and after logon, idle unfinished packets, the steps run when a client or pipe link ends,
 * accept recovery after running out of descriptors, and shutdown. Reading and dispatch run on
 * server threads, so most checks poll with WaitFor rather than expecting results at once.
 */
#include "server/transport/intake_dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "protocol/line_framing.h"
#include "protocol/unique_id.h"
#include "server/base/server_codec.h"
#include "server/base/system_utils.h"
#include "tests/server/server_fixture.h"

namespace tavrel::server::test {
namespace {

using tavrel::testing::PacketLines;
using tavrel::testing::TestPeer;

// Starts a client listener on an ephemeral port (0) on loopback before each test. It adds helpers
// to build records and to mark a session logged on.
class IntakeTest : public ServerFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(ctx_->StartListener(LinkPort::kClient, 0, "127.0.0.1")); }

  // Every record built here carries the same channel string in field 9 and the given text in field
  // 103, so tests compare dispatched bytes against record.bytes() of an identical build.
  TaggedRecord Record(std::int32_t number, const std::string& text = "body") {
    TaggedRecord record = TaggedRecord::WithMessage(number);
    record.AddString(9, "{CHANNEL}").AddString(103, text);
    return record;
  }

  // The flag is set under the session table's lock because server threads read sessions
  // concurrently; sid must name an existing session.
  void Authenticate(const std::string& sid) {
    auto lock = ctx_->sessions().Lock();
    ctx_->sessions().cSearchSession(sid)->Authenticated = true;
  }
};

// Each port must yield a session of its own kind with a strict unique id. The session must be
// active and connected but not authenticated, and its connection thread must report the loopback
// peer address.
TEST_F(IntakeTest, ThePortsAcceptAndEachLinkBecomesASessionOfItsKind) {
  auto client = Connect(LinkPort::kClient);
  auto console = Connect(LinkPort::kConsole);
  auto pipe = Connect(LinkPort::kPipe);
  ASSERT_TRUE(client && console && pipe);
  const std::string client_id = WaitForSession(kSessionClient);
  const std::string console_id = WaitForSession(kSessionConsole);
  const std::string pipe_id = WaitForSession(kSessionIncomingPipe);
  ASSERT_TRUE(IsStrictUniqueID(client_id) && IsStrictUniqueID(console_id) && IsStrictUniqueID(pipe_id));
  EXPECT_TRUE(recorder_->WaitForRoute("cOutUserConnect"));
  EXPECT_TRUE(recorder_->WaitForRoute("cOutConsoleConnect"));
  EXPECT_TRUE(recorder_->WaitForRoute("cOutPipeConnect"));
  EXPECT_TRUE(WaitForLog("An incoming pipe is attempting to connect from 127.0.0.1"));
  {
    auto lock = ctx_->sessions().Lock();
    for (const std::string& id : {client_id, console_id, pipe_id}) {
      const TSession* s = ctx_->sessions().cSearchSession(id);
      EXPECT_TRUE(s->Active && s->Connected);
      EXPECT_FALSE(s->Authenticated);
      ASSERT_TRUE(s->ServerThread);
      EXPECT_EQ(s->ServerThread->peer_address(), "127.0.0.1");
    }
  }

  // Records of the console and pipe links reach their dispatchers as whole enveloped packets.
  const TaggedRecord record = Record(1100);
  // The console and pipe dispatchers receive the whole enveloped packet, equal to what
  // Envelope(record, 106) builds. The client handlers in later tests get only the record bytes.
  ASSERT_TRUE(console->SendRecord(record, 106));
  ASSERT_TRUE(pipe->SendRecord(record, 106));
  ASSERT_TRUE(recorder_->WaitForRoute("cConsoleDispatch"));
  ASSERT_TRUE(recorder_->WaitForRoute("cPipeDispatch"));
  for (const Call& call : recorder_->Calls()) {
    if (call.route == "cConsoleDispatch" || call.route == "cPipeDispatch") {
      EXPECT_EQ(call.record, console->Envelope(record, 106));
    }
  }

  console->Close();
  pipe->Close();
  client->Close();
  ASSERT_TRUE(WaitForNoLinks());
  EXPECT_TRUE(Logged("127.0.0.1 console has disconnected."));
  EXPECT_TRUE(Logged("Unknown Pipe: Incoming pipe has disconnected."));
  EXPECT_TRUE(Logged("Unknown Pipe: Incoming pipe abruptly setting users offline ..."));
  EXPECT_TRUE(Logged("Unknown Pipe: Incoming pipe done abruptly setting users offline."));
  // Counted over the whole test, connect to end: exactly two pipe-list routes are expected.
  int pipe_lists = 0;
  for (const auto& route : recorder_->Routes()) pipe_lists += route == "cOutConsolePipesAll";
  EXPECT_EQ(pipe_lists, 2);
}

// The ack is sent first, so one send thread exists before the flood. Ending the link must then
// remove the session, the connection thread and that send thread together.
TEST_F(IntakeTest, SeventyThousandBytesWithoutEolCloseTheLink) {
  auto peer = Connect(LinkPort::kClient);
  ASSERT_TRUE(peer);
  const std::string sid = WaitForSession(kSessionClient);
  ctx_->transport().cOutSessionAck(sid);
  const auto ack = peer->ReadRecord();
  ASSERT_TRUE(ack);
  // The ack reaches the peer as message number 5.
  EXPECT_EQ(ack->MessageNumber(), 5);
  EXPECT_EQ(ctx_->transport().SendThreadCount(), 1u);

  peer->FloodWithoutEol(70000);
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(WaitForNoLinks()) << "session, connection thread and send thread are gone";
}

TEST_F(IntakeTest, InterleavedPacketsCutAtOddPlacesAreBothDispatched) {
  auto peer = Connect(LinkPort::kClient);
  ASSERT_TRUE(peer);
  const std::string sid = WaitForSession(kSessionClient);
  // Code 100 keeps the "EOL" inside the body visible to the framing.
  // Within what a link may hold before its logon.
  const TaggedRecord query = Record(214, Bytes(1200, 'q') + "xxEOLyy" + Bytes(800, 'w'));
  const TaggedRecord registration = Record(219, Bytes(1500, 'r'));
  // About 2007 body bytes plus the envelope, cut into 300-byte lines, give at least 7 lines, and
  // 1500 bytes give at least 6. The asserts make sure both packets really span several lines, so
  // the interleaving mixes them mid-packet.
  const PacketLines a = TestPeer::Frame(peer->Envelope(query, 100), 300);
  const PacketLines b = TestPeer::Frame(peer->Envelope(registration, 106), 300);
  ASSERT_GE(a.lines.size(), 7u);
  ASSERT_GE(b.lines.size(), 6u);
  // Sending in 7-byte pieces splits lines and end markers across reads, so framing must join
  // partial reads per packet.
  ASSERT_TRUE(peer->SendInPieces(TestPeer::Interleaved({a, b}), 7));

  ASSERT_TRUE(recorder_->WaitForRoute("cInUserRegister"));
  ASSERT_TRUE(recorder_->WaitForRoute("cInUserQuery"));
  for (const Call& call : recorder_->Calls()) {
    EXPECT_EQ(call.session_id, sid);
    // The connect route carries no record, so only its session id is checked.
    if (call.route == "cOutUserConnect") continue;
    if (call.route == "cInUserQuery") {
      EXPECT_EQ(call.record, query.bytes());
    }
    if (call.route == "cInUserRegister") {
      EXPECT_EQ(call.record, registration.bytes());
    }
    // Both handlers must receive exactly their own record; a wrongly joined packet would fail the
    // byte comparison.
    EXPECT_EQ(call.position, 8u) << "handlers get the record after its message number";
  }
}

TEST_F(IntakeTest, AFirstLineWithAnOddIdDoesNotChangeThePacketIdLength) {
  auto peer = Connect(LinkPort::kClient);
  ASSERT_TRUE(peer);
  WaitForSession(kSessionClient);
  // The junk line's id is three characters, so it must not fix the id length the framing then
  // expects of the well-formed packet after it.
  ASSERT_TRUE(peer->SendRaw("{abc}junkEOL"));
  ASSERT_TRUE(peer->SendRecord(Record(214), 106));
  EXPECT_TRUE(recorder_->WaitForRoute("cInUserQuery"));
}

TEST_F(IntakeTest, ABadNetSumIsLoggedAndTheLinkStaysUp) {
  auto peer = Connect(LinkPort::kClient);
  ASSERT_TRUE(peer);
  const std::string sid = WaitForSession(kSessionClient);
  // The first packet fails its checksum and is logged. The second, sent on the same link, must
  // still reach its handler, and the session must stay the only client session.
  ASSERT_TRUE(peer->SendWithBadNetSum(Record(214), 106));
  ASSERT_TRUE(peer->SendRecord(Record(219), 106));
  ASSERT_TRUE(recorder_->WaitForRoute("cInUserRegister"));
  EXPECT_FALSE(recorder_->Saw("cInUserQuery"));
  EXPECT_TRUE(Logged("cUserDispatch CRC32 check failed, indicates server processing or poor line conditions"));
  EXPECT_EQ(SessionsOfKind(kSessionClient), std::vector<std::string>{sid});
}

TEST_F(IntakeTest, RecordsBeyondTheLogonNeedAnAuthenticatedSession) {
  auto peer = Connect(LinkPort::kClient);
  ASSERT_TRUE(peer);
  const std::string sid = WaitForSession(kSessionClient);
  ASSERT_TRUE(peer->SendRecord(Record(4), 106));
  ASSERT_TRUE(peer->SendRecord(Record(100), 106));
  ASSERT_TRUE(peer->SendRecord(Record(214), 106));  // handled in any state, after the two above
  ASSERT_TRUE(recorder_->WaitForRoute("cInUserQuery"));
  // Links are read in order, so the query arriving proves the two earlier records were already
  // dropped rather than delayed.
  EXPECT_EQ(recorder_->Routes(), (std::vector<std::string>{"cOutUserConnect", "cInUserQuery"}));

  ASSERT_TRUE(peer->SendRecord(Record(203), 100));  // the recorder's logon authenticates
  ASSERT_TRUE(peer->SendRecord(Record(4), 106));
  // Message 4 now reaches cInStatus, because the logon set the session authenticated.
  ASSERT_TRUE(recorder_->WaitForRoute("cInStatus"));
  EXPECT_TRUE(ctx_->sessions().cIsSessionAuthenticated(sid));
}

// Small bounds for what links hold of unfinished packets before their logon.
class PreLogonIntakeTest : public ServerFixture {
 protected:
  // Before logon a link may hold 65536 bytes (64 << 10) and all links together 102400 (100 << 10).
  // An unfinished packet idle for 300 ms is dropped, looked for every 50 ms.
  explicit PreLogonIntakeTest(LinkLimits limits = {.pre_logon_link_bytes = 64 << 10,
                                                     .pre_logon_total_bytes = 100 << 10,
                                                     .unfinished_idle = 300ms,
                                                     .idle_check = 50ms})
      : ServerFixture(limits) {}
  void SetUp() override { ASSERT_TRUE(ctx_->StartListener(LinkPort::kClient, 0, "127.0.0.1")); }

  // Message 214 with size bytes in field 103, so packet size grows directly with the argument.
  static TaggedRecord Query(std::size_t size) {
    TaggedRecord record = TaggedRecord::WithMessage(214);
    record.AddString(103, Bytes(size, 'q'));
    return record;
  }
  // The packet's lines without its end line: held, never finished.
  static Bytes Unfinished(TestPeer& peer, const TaggedRecord& record) {
    // Frames in 4000-byte lines and drops the last line, so the packet never completes but its
    // earlier bytes stay held.
    PacketLines lines = TestPeer::Frame(peer.Envelope(record, 106), 4000);
    lines.lines.pop_back();
    Bytes out;
    for (const Bytes& line : lines.lines) out += line;
    return out;
  }
  int Queries() {
    int n = 0;
    for (const auto& route : recorder_->Routes()) n += route == "cInUserQuery";
    return n;
  }
};

// One link before its logon holds a few of its own records' worth, not more; once logged on
// it takes large records again.
TEST_F(PreLogonIntakeTest, ALinkBeforeItsLogonHoldsBoundedPackets) {
  auto peer = Connect(LinkPort::kClient);
  ASSERT_TRUE(peer);
  const std::string sid = WaitForSession(kSessionClient);
  // 80 KiB passes the 64 KiB one link may hold before logon, so this record must be dropped. The
  // 100-byte one after it must be taken.
  ASSERT_TRUE(peer->SendRecord(Query(80 << 10), 106, 4000));
  ASSERT_TRUE(peer->SendRecord(Query(100), 106));
  ASSERT_TRUE(WaitFor([&] { return Queries() == 1; }));
  EXPECT_EQ(recorder_->Calls().back().record, Query(100).bytes()) << "the large record before the logon was taken";
  // The record's room is given back once its handling returns, a moment after it was recorded.
  EXPECT_TRUE(WaitFor([&] { return ctx_->intake().pre_logon_bytes() == 0; }));

  ASSERT_TRUE(peer->SendRecord(TaggedRecord::WithMessage(203), 106));  // the recorder authenticates
  ASSERT_TRUE(recorder_->WaitForRoute("cInUserLogon"));
  // After logon the pre-logon bound no longer applies, so the same 80 KiB record goes through as
  // the second query.
  ASSERT_TRUE(peer->SendRecord(Query(80 << 10), 106, 4000));
  EXPECT_TRUE(WaitFor([&] { return Queries() == 2; }));
}

// All links before their logon together hold a bounded amount; past it an address holding less
// than its even share still gets room for its handshake, so that another address's links cannot
// shut it out; what one gives back is free for the others.
TEST_F(PreLogonIntakeTest, AllLinksBeforeTheirLogonShareOneBound) {
  std::vector<std::unique_ptr<TestPeer>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(Connect(LinkPort::kClient, 0, "127.0.0.2"));
    ASSERT_TRUE(holders.back());
    ASSERT_TRUE(WaitFor([&] { return SessionsOfKind(kSessionClient).size() == holders.size(); }));
    ASSERT_TRUE(holders.back()->SendRaw(Unfinished(*holders.back(), Query(60 << 10))));
    // Links are read apart: the first is held before the second sends, so that it is the
    // second's packet that finds no room.
    ASSERT_TRUE(WaitFor([&] { return ctx_->intake().pre_logon_bytes() >= (60u << 10); }));
  }
  // The second's packet would pass the bound, with its address holding all of it: it goes (with
  // its link, when a line of it was read in part).
  const std::vector<std::string> before = SessionsOfKind(kSessionClient);
  auto second = Connect(LinkPort::kClient);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& sid : SessionsOfKind(kSessionClient)) {
      if (std::find(before.begin(), before.end(), sid) == before.end()) return true;
    }
    return false;
  }));
  // The first holder keeps 60 KiB. Another 55 KiB would reach 115 KiB, past the 100 KiB bound, and
  // 55 KiB is more than an even half of it, so it is dropped. The 2 KiB record after it fits and
  // is taken.
  ASSERT_TRUE(second->SendRecord(Query(55 << 10), 106, 4000));
  ASSERT_TRUE(second->SendRecord(Query(2 << 10), 106));
  ASSERT_TRUE(WaitFor([&] { return Queries() == 1; }));
  EXPECT_EQ(recorder_->Calls().back().record, Query(2 << 10).bytes()) << "the bound across links was passed";
  EXPECT_LE(ctx_->intake().pre_logon_bytes(), 100u << 10);
  // Another address's handshake gets through however full the bound is.
  auto filler = Connect(LinkPort::kClient, 0, "127.0.0.2");
  ASSERT_TRUE(filler);
  // 60 KiB plus this unfinished 39 KiB reaches 99 KiB, leaving 1 KiB of the bound.
  ASSERT_TRUE(filler->SendRaw(Unfinished(*filler, Query(39 << 10))));
  ASSERT_TRUE(WaitFor([&] { return ctx_->intake().pre_logon_bytes() >= (99u << 10); }));
  // 99 + 2 KiB passes the bound, but this link's address holds nothing, so it still gets room.
  ASSERT_TRUE(second->SendRecord(Query(2 << 10), 106));
  ASSERT_TRUE(WaitFor([&] { return Queries() == 2; })) << "another address's links shut this one out";

  filler->Close();
  for (auto& holder : holders) holder->Close();
  ASSERT_TRUE(WaitFor([&] { return SessionsOfKind(kSessionClient).size() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return ctx_->intake().pre_logon_bytes() == 0; }));
  // With the holders and filler closed and their bytes given back, 50 KiB fits both the per-link
  // and the total bound.
  ASSERT_TRUE(second->SendRecord(Query(50 << 10), 106, 4000));
  EXPECT_TRUE(WaitFor([&] { return Queries() == 3; })) << "the room given back is used";
}

// Small bounds for what logged-on client links hold: a body limit of 40 KiB gives a link
// 40 + 10 + 4 KiB.
class LoggedOnIntakeTest : public PreLogonIntakeTest {
 protected:
  // A fresh LinkLimits replaces the whole set. Fields not named here take LinkLimits' own
  // defaults, not the 64/100 KiB pre-logon values of the base constructor. Logged-on links share
  // 100 KiB, each keeps an 8 KiB floor, and 4 KiB is reserved per record.
  LoggedOnIntakeTest()
      : PreLogonIntakeTest({.record_reserve_bytes = 4 << 10,
                            .logged_on_total_bytes = 100 << 10,
                            .logged_on_floor_bytes = 8 << 10}) {
    // The body limit is set after the base has built ctx_ and before SetUp starts the listener.
    ctx_->settings().MessageBodyLimit = 40 << 10;
  }
  // Returns a client peer whose logon (203) has been routed, or null if connecting, sending or
  // waiting fails.
  std::unique_ptr<TestPeer> LoggedOn() {
    // Counted before the logon goes: the server may take it before this thread looks again.
    const std::size_t before = Logons();
    auto peer = Connect(LinkPort::kClient);
    if (!peer || !peer->SendRecord(TaggedRecord::WithMessage(203), 106)) return nullptr;
    if (!WaitFor([&] { return Logons() > before; })) return nullptr;
    return peer;
  }
  std::size_t Logons() {
    std::size_t n = 0;
    for (const auto& route : recorder_->Routes()) n += route == "cInUserLogon";
    return n;
  }
};

// A logon costs no more than a fresh UID: a logged-on link holds its largest record, not more.
TEST_F(LoggedOnIntakeTest, ALoggedOnLinkHoldsItsLargestRecordAndNoMore) {
  auto peer = LoggedOn();
  ASSERT_TRUE(peer);
  // 60 KiB passes the 54 KiB a logged-on link may hold, so it must be dropped. The 45 KiB record,
  // though over the 40 KiB body limit, fits within 54 and must be taken.
  ASSERT_TRUE(peer->SendRecord(Query(60 << 10), 106, 4000));
  ASSERT_TRUE(peer->SendRecord(Query(45 << 10), 106, 4000));
  ASSERT_TRUE(WaitFor([&] { return Queries() == 1; }));
  EXPECT_EQ(recorder_->Calls().back().record, Query(45 << 10).bytes()) << "a record beyond the body limit was taken";
  EXPECT_TRUE(WaitFor([&] { return ctx_->intake().logged_on_bytes() == 0; }));
}

// A console link once logged on is held to the same bound; a pipe carries records of the other
// server's users, to a limit this server is not told, and takes records beyond its own limit.
TEST_F(LoggedOnIntakeTest, LoggedOnConsoleAndPipeLinksHoldTheirLargestRecord) {
  // The console is held to the client's bound, so its 60 KiB record is dropped. The pipe takes
  // records beyond this server's own limit, so its 60 KiB record arrives.
  const struct {
    LinkPort port;
    int kind;
    const char* route;
    bool beyond_own_limit;
  } links[] = {{LinkPort::kConsole, kSessionConsole, "cConsoleDispatch", false},
               {LinkPort::kPipe, kSessionIncomingPipe, "cPipeDispatch", true}};
  for (const auto& link : links) {
    const int kind = link.kind;
    const std::string route = link.route;
    SCOPED_TRACE(route);
    auto peer = Connect(link.port);
    ASSERT_TRUE(peer);
    const std::string sid = WaitForSession(kind);
    {
      // Authenticated is set directly, since these links are not logged on through the recorder.
      auto lock = ctx_->sessions().Lock();
      ctx_->sessions().cSearchSession(sid)->Authenticated = true;
    }
    const auto dispatched = [&] {
      std::vector<Bytes> records;
      for (const Call& call : recorder_->Calls()) {
        if (call.route == route) records.push_back(call.record);
      }
      return records;
    };
    // A small first record shows the link dispatches at all before the bound is tested.
    ASSERT_TRUE(peer->SendRecord(Query(1 << 10), 106));
    ASSERT_TRUE(WaitFor([&] { return dispatched().size() == 1; }));
    ASSERT_TRUE(peer->SendRecord(Query(60 << 10), 106, 4000));
    ASSERT_TRUE(peer->SendRecord(Query(45 << 10), 106, 4000));
    const Bytes allowed = peer->Envelope(Query(45 << 10), 106);
    // The 45 KiB record was sent after the 60 KiB one on the same link, so once it arrives the
    // larger one's fate is settled.
    ASSERT_TRUE(WaitFor([&] { return dispatched().back() == allowed; }));
    const auto records = dispatched();
    EXPECT_EQ(std::count(records.begin(), records.end(), peer->Envelope(Query(60 << 10), 106)),
              link.beyond_own_limit ? 1 : 0);
    EXPECT_TRUE(WaitFor([&] { return ctx_->intake().logged_on_bytes() == 0; }));
    peer->Close();
    // Each link is ended before the next kind starts, so the next link's bounds are measured from
    // an empty budget.
    ASSERT_TRUE(WaitFor([&] { return SessionsOfKind(kind).empty(); }));
  }
}

// All logged-on links together hold a bounded amount beyond each one's floor.
TEST_F(LoggedOnIntakeTest, AllLoggedOnLinksShareOneBudget) {
  auto first = LoggedOn();
  auto second = LoggedOn();
  ASSERT_TRUE(first && second);
  // 50 KiB and then 45 KiB, each unfinished and within one link's 54 KiB, together hold 95 KiB of
  // the 100 KiB budget.
  ASSERT_TRUE(first->SendRaw(Unfinished(*first, Query(50 << 10))));
  ASSERT_TRUE(second->SendRaw(Unfinished(*second, Query(45 << 10))));
  ASSERT_TRUE(WaitFor([&] { return ctx_->intake().logged_on_bytes() >= (95u << 10); }));

  auto third = LoggedOn();
  ASSERT_TRUE(third);
  // 95 + 20 KiB would pass 100 KiB, and 20 KiB is over the third link's 8 KiB floor, so it is
  // dropped. 2 KiB is under the floor and is taken.
  ASSERT_TRUE(third->SendRecord(Query(20 << 10), 106, 4000));
  ASSERT_TRUE(third->SendRecord(Query(2 << 10), 106));
  ASSERT_TRUE(WaitFor([&] { return Queries() == 1; }));
  EXPECT_EQ(recorder_->Calls().back().record, Query(2 << 10).bytes()) << "the budget across links was passed";
  EXPECT_LE(ctx_->intake().logged_on_bytes(), 100u << 10);

  first->Close();
  // Closing the first link gives back its 50 KiB, leaving 45 KiB held, so another 20 KiB record
  // now fits.
  EXPECT_TRUE(WaitFor([&] { return ctx_->intake().logged_on_bytes() < (50u << 10); }));
  ASSERT_TRUE(third->SendRecord(Query(20 << 10), 106, 4000));
  EXPECT_TRUE(WaitFor([&] { return Queries() == 2; })) << "the room given back is used";
}

// Unfinished packets left idle go, with what they held.
TEST_F(PreLogonIntakeTest, IdleUnfinishedPacketsAreDropped) {
  auto peer = Connect(LinkPort::kClient);
  ASSERT_TRUE(peer);
  WaitForSession(kSessionClient);
  const TaggedRecord record = Query(10 << 10);
  const PacketLines lines = TestPeer::Frame(peer->Envelope(record, 106), 4000);
  ASSERT_GE(lines.lines.size(), 3u);
  // Only the first line of a 10 KiB packet framed in 4000-byte lines is sent, so the packet stays
  // open and its bytes are held.
  ASSERT_TRUE(peer->SendRaw(lines.lines[0]));
  ASSERT_TRUE(WaitFor([&] { return ctx_->intake().pre_logon_bytes() > 0; }));
  // After the 300 ms idle limit, found by a 50 ms check, the held bytes must fall back to zero.
  EXPECT_TRUE(WaitFor([&] { return ctx_->intake().pre_logon_bytes() == 0; })) << "the idle packet was kept";
  // The rest of it is no record any more.
  Bytes rest;
  for (std::size_t i = 1; i < lines.lines.size(); ++i) rest += lines.lines[i];
  ASSERT_TRUE(peer->SendRaw(rest));
  // The remaining lines arrive without their packet's start, fail the checksum and are logged, and
  // no query is dispatched.
  EXPECT_TRUE(WaitForLog("cUserDispatch CRC32 check failed, indicates server processing or poor line conditions"));
  EXPECT_EQ(Queries(), 0);
}

TEST_F(IntakeTest, NothingIsDispatchedOnceTheServerIsShuttingDown) {
  auto peer = Connect(LinkPort::kClient);
  ASSERT_TRUE(peer);
  const std::string sid = WaitForSession(kSessionClient);
  // Shutdown is set before the record is sent, so the intake must refuse to dispatch it.
  ctx_->SetShutdown();
  ASSERT_TRUE(peer->SendRecord(Record(214), 106));
  peer->Close();
  // Polls until no worker runs, so every read of the closed link has finished before routes are
  // checked.
  ASSERT_TRUE(WaitFor([&] { return ctx_->workers().Running() == 0; }));
  EXPECT_EQ(recorder_->Routes(), std::vector<std::string>{"cOutUserConnect"});
  EXPECT_EQ(SessionsOfKind(kSessionClient), std::vector<std::string>{sid}) << "the end steps are shutdown's";
}

// Every route of the client link, by message number, for an authenticated session.
TEST_F(IntakeTest, RoutingTables) {
  {
    auto lock = ctx_->sessions().Lock();
    // The session is added directly rather than through a link. Dispatch is then called on this
    // thread, and routes can be read right after each call without waiting.
    TSession* s = ctx_->sessions().cAddSession("S");
    s->Kind = kSessionClient;
    s->Authenticated = true;
    s->UID = "UID-S";
  }
  struct Route {
    std::int32_t number;
    bool public_room;
    std::vector<std::string> calls;
  };
  // These strings are how the recorder writes echo routes, with their queue and channel arguments.
  const std::string echo = "cOutStreamEcho queue=0";
  const std::string everyone = "cOutStreamEchoChannel [] queue=0 local=1 pipes=1";
  const std::vector<Route> table = {
      {203, false, {"cInUserLogon"}},
      {207, false, {"cInUserSecurity"}},
      {208, false, {"cInUserIdentify"}},
      {213, false, {"cInUserConnectRequest"}},
      {214, false, {"cInUserQuery"}},
      {219, false, {"cInUserRegister"}},
      {4, false, {"cInStatus"}},
      {204, false, {"cInUserRequestStatus"}},
      {215, false, {"cInUserStatusMode"}},
      {216, false, {"cInUserRequestStatusTracking"}},
      {217, false, {"cInUserRequestStatusQuery"}},
      {218, false, {"cInUserChangePassword"}},
      {400, false, {"cInMessageCheck"}},
      {402, false, {"cInMessageGet"}},
      {405, false, {"cInMessageDelivered", "cOutStreamEchoAudit 405"}},
      {913, false, {"cInChatRoomGet"}},
      {917, false, {"cInChatHistoryGet"}},
      {1400, false, {"cOutStreamEchoAudit 1400"}},
      {1500, false, {"cOutStreamEchoAudit 1500"}},
      {1600, false, {"cOutStreamEchoAudit 1600"}},
      {1700, false, {"cOutStreamEchoAudit 1700"}},
      {1, false, {"cInJoin"}},
      {2, false, {"cInLeave"}},
      {3, false, {"cInLeaveAll"}},
      {100, false, {"cInMessage", "cOutStreamEcho queue=1"}},
      {803, false, {"cInUserDelete", everyone}},
      {901, false, {"cInChatTitleSet", echo}},
      {901, true, {"cInChatTitleSet", everyone}},
      {902, false, {"cInChatKeys", echo}},
      {904, false, {"cInChatUserAdd", echo}},
      {905, false, {echo}},
      {912, false, {echo, "cInChatLeave"}},
      {912, true, {everyone, "cInChatLeave"}},
      {914, false, {"cInChatRoomSet"}},
      {916, false, {"cInChatUserLeave", echo}},
      {919, false, {echo}},
      {919, true, {everyone}},
      {920, true, {everyone}},
      {921, false, {"cInChatRoomPasswordSet", echo}},
      {922, false, {"cInChatJoinPasswordRequest"}},
      {925, false, {"cInChatJoinUserRequest"}},
      {5, false, {}},
      {1805, false, {echo}},
  };
  // With Trace on, dispatch logs a line before and after each record, checked below for messages 4
  // and 5.
  ctx_->settings().Trace = true;
  for (const Route& route : table) {
    SCOPED_TRACE(route.number);
    recorder_->Clear();
    recorder_->public_room = route.public_room;
    TaggedRecord record = Record(route.number);
    // An application-sharing record names its sender, which must be the session's user.
    if (route.number == 1805) record.AddString(102, "UID-S");
    Bytes packet = record.bytes();
    // Each packet is wrapped with code 106 and a checksum for session S, as a client link would
    // send it, before cUserDispatch unwraps it.
    ASSERT_TRUE(ctx_->codec().cEncryptNetSum(packet, 106, "S"));
    ctx_->intake().cUserDispatch(packet, "S");
    EXPECT_EQ(recorder_->Routes(), route.calls);
    for (const Call& call : recorder_->Calls()) {
      EXPECT_EQ(call.record, record.bytes());
      EXPECT_EQ(call.position, 8u);
    }
  }
  EXPECT_TRUE(Logged("TRACE: cUserDispatch 4 S"));
  EXPECT_TRUE(Logged("TRACE: cUserDispatched 4 S"));
  // Message 5 routes nowhere and must leave no trace lines either.
  for (const auto& text : LogTexts()) EXPECT_EQ(text.find("cUserDispatch 5 "), std::string::npos);
  for (const auto& text : LogTexts()) EXPECT_EQ(text.find("cUserDispatched 5 "), std::string::npos);

  // Unauthenticated, only the first group passes.
  for (const Route& route : table) {
    {
      auto lock = ctx_->sessions().Lock();
      ctx_->sessions().cSearchSession("S")->Authenticated = false;  // the recorder's logon sets it
    }
    recorder_->Clear();
    Bytes packet = Record(route.number).bytes();
    ASSERT_TRUE(ctx_->codec().cEncryptNetSum(packet, 100, "S"));
    ctx_->intake().cUserDispatch(packet, "S");
    // Of the table this leaves 203, 207, 208, 213, 214 and 219. For example, 214 passes while 204
    // is refused even though it lies inside the range.
    const bool first_group = route.number >= 203 && route.number <= 219 && route.number != 204 &&
                             route.number != 215 && route.number != 216 && route.number != 217 &&
                             route.number != 218;
    EXPECT_EQ(recorder_->Routes().empty(), !first_group) << route.number;
  }
}

// A record its handler refuses goes no further: no echo, no audit report.
TEST_F(IntakeTest, RefusedRecordsAreNeitherEchoedNorReported) {
  {
    auto lock = ctx_->sessions().Lock();
    TSession* s = ctx_->sessions().cAddSession("S");
    s->Kind = kSessionClient;
    s->Authenticated = true;
  }
  // With the recorder refusing every record, each number must reach its own handler and no echo or
  // audit route after it.
  recorder_->accept = false;
  for (const auto& [number, route] : std::vector<std::pair<std::int32_t, std::string>>{
           {100, "cInMessage"}, {405, "cInMessageDelivered"}, {803, "cInUserDelete"}, {901, "cInChatTitleSet"},
           {902, "cInChatKeys"}, {904, "cInChatUserAdd"}, {916, "cInChatUserLeave"}, {921, "cInChatRoomPasswordSet"}}) {
    SCOPED_TRACE(number);
    recorder_->Clear();
    Bytes packet = Record(number).bytes();
    ASSERT_TRUE(ctx_->codec().cEncryptNetSum(packet, 106, "S"));
    ctx_->intake().cUserDispatch(packet, "S");
    EXPECT_EQ(recorder_->Routes(), std::vector<std::string>{route});
  }
}

TEST_F(IntakeTest, PacketsThatCannotBeRoutedAreDropped) {
  {
    auto lock = ctx_->sessions().Lock();
    TSession* s = ctx_->sessions().cAddSession("S");
    s->Kind = kSessionClient;
    s->Authenticated = true;
  }
  Bytes empty_record;
  ASSERT_TRUE(ctx_->codec().cEncryptNetSum(empty_record, 106, "S"));
  // A body that is no whole number of DES blocks, under the DES marker and a right NetSum.
  Bytes undecipherable(13, 'x');
  // The checksum is computed over the 21 bytes before it and appended with its marker. It passes,
  // so only decryption can fail.
  PutInt32(undecipherable, 4);
  PutInt32(undecipherable, 20);
  const std::int32_t sum = ServerCodec::cStreamNetSum(undecipherable);
  PutInt32(undecipherable, 4);
  PutInt32(undecipherable, sum);
  // An empty packet, 12 zero bytes, an empty encrypted record and the undecipherable one must all
  // be dropped without any route.
  for (const Bytes& packet : {Bytes(), Bytes(12, '\0'), empty_record, undecipherable}) {
    ctx_->intake().cUserDispatch(packet, "S");
  }
  EXPECT_TRUE(recorder_->Routes().empty());
}

struct EndCase {
  const char* name;
  bool api_client;
  std::int32_t status_code;
  // When false the user's record names a freshly made session id, as if the user had logged on
  // again from another session.
  bool current_session;  // the user's record points at this session
  std::vector<std::string> routes;
  std::vector<std::string> lines;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ClientLinkEnd : public IntakeTest, public ::testing::WithParamInterface<EndCase> {};

// Gives the session a user and client type, sets the recorder's user state, then closes the link.
// The steps run at the link's end are compared with those the case expects.
TEST_P(ClientLinkEnd, StepsByTheUsersState) {
  const EndCase& c = GetParam();
  auto peer = Connect(LinkPort::kClient);
  ASSERT_TRUE(peer);
  const std::string sid = WaitForSession(kSessionClient);
  {
    auto lock = ctx_->sessions().Lock();
    TSession* s = ctx_->sessions().cSearchSession(sid);
    s->UID = "U1";
    s->ApiClient = c.api_client;
  }
  recorder_->SetUser({"U1", "Alice", c.status_code, c.current_session ? sid : cCreateUniqueID()});
  recorder_->Clear();
  peer->Close();
  ASSERT_TRUE(WaitForNoLinks());
  std::vector<std::string> routes;
  for (const Call& call : recorder_->Calls()) {
    routes.push_back(call.route);
    // Status and chat-leave routes must carry the ending session's id.
    if (call.route.rfind("cOutStatus", 0) == 0 || call.route.rfind("cLeaveUserChats", 0) == 0) {
      EXPECT_EQ(call.session_id, sid);
    }
  }
  EXPECT_EQ(routes, c.routes);
  std::vector<std::string> lines;
  for (const auto& text : LogTexts()) {
    // Only log lines about the user, starting with "Alice", are compared.
    if (text.rfind("Alice", 0) == 0) lines.push_back(text);
  }
  EXPECT_EQ(lines, c.lines);
}

// An online user (status 1) is set offline, loses its server id, has its status sent and leaves
// its chats. A user already offline (status 2) only leaves chats. An API client, or a user now
// current in another session, gets no steps.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientLinkEnd,
    ::testing::Values(
        EndCase{"online user",
                false,
                1,
                true,
                {"cSetStatus U1 2 Offline (Lost Signal)", "cSetServerID U1 []", "cOutStatus U1", "cLeaveUserChats U1"},
                {"Alice abrupt disconnect.", "Alice user offline."}},
        EndCase{"user already offline", false, 2, true, {"cLeaveUserChats U1"}, {"Alice user offline."}},
        EndCase{"api client", true, 1, true, {}, {}},
        EndCase{"user logged on again elsewhere", false, 1, false, {}, {}}),
    [](const auto& info) {
      // gtest test names take only letters, digits and underscores, so spaces become underscores.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

TEST_F(IntakeTest, AnIncomingPipeEndSetsItsUsersOffline) {
  auto peer = Connect(LinkPort::kPipe);
  ASSERT_TRUE(peer);
  const std::string sid = WaitForSession(kSessionIncomingPipe);
  {
    auto lock = ctx_->sessions().Lock();
    TSession* s = ctx_->sessions().cSearchSession(sid);
    s->Name = "North";
    s->PID = "P1";
  }
  // Both users of pipe P1 are current elsewhere. Only U2, with status 4, is set offline; U3,
  // already at status 2, is left alone.
  recorder_->SetPipeUsers("P1", {"U2", "U3"});
  recorder_->SetUser({"U2", "Bob", 4, "elsewhere"});
  recorder_->SetUser({"U3", "Carol", 2, "elsewhere"});
  recorder_->Clear();
  peer->Close();
  ASSERT_TRUE(WaitForNoLinks());
  EXPECT_EQ(recorder_->Routes(),
            (std::vector<std::string>{"cOutConsolePipesAll", "cSetStatus U2 2 Offline (Lost Signal)",
                                      "cSetServerID U2 []", "cOutStatus U2", "cOutConsolePipesAll"}));
  const auto texts = LogTexts();
  const std::vector<std::string> expected = {"North Pipe: Incoming pipe has disconnected.",
                                             "North Pipe: Incoming pipe abruptly setting users offline ...",
                                             "Bob abrupt disconnect, pipe down.",
                                             "North Pipe: Incoming pipe done abruptly setting users offline."};
  ASSERT_GE(texts.size(), expected.size());
  // Earlier log lines from connecting precede these, so only the last four are compared.
  EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<std::ptrdiff_t>(expected.size()), texts.end()),
            expected);
}

// Out of descriptors, accept fails; the listener waits and accepts again once one is free.
#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_TEST_SANITIZED 1
#endif
#endif

// Fills every free descriptor but one, so the peer's connect succeeds while the server's accept
// finds none. Descriptors are then freed, and the listener must accept again without a restart.
TEST_F(IntakeTest, TheListenerRecoversFromAnAcceptFailure) {
#ifdef TAVREL_TEST_SANITIZED
  // The sanitizer runtime needs descriptors of its own and misreports once they run out.
  GTEST_SKIP() << "runs in the build without sanitizers";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Another thread of the process may take the one free descriptor before the peer does, or
  // free one so that the accept does not fail; such a round proves nothing and is tried again.
  for (int round = 0; round < 20; ++round) {
    // By its id: the session of a round given up may go while this round's comes, so that
    // the count stays the same.
    const std::vector<std::string> known = SessionsOfKind(kSessionClient);
    const auto accepted = [&] {
      for (const std::string& id : SessionsOfKind(kSessionClient))
        if (std::find(known.begin(), known.end(), id) == known.end()) return true;
      return false;
    };
    std::vector<int> fillers;
    rlimit low = saved;
    low.rlim_cur = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      // The limit becomes one past the highest open descriptor; with descriptors 0 to 9 open, 10,
      // and 18 after the margin of 8 below.
      low.rlim_cur = std::max<rlim_t>(low.rlim_cur, std::stoul(entry.path().filename().string()) + 1);
    }
    low.rlim_cur += 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Opens /dev/null until the lowered limit refuses, so no descriptor is left free.
    for (int fd = 0; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());  // room for the peer's socket, none for the accepted one
    fillers.pop_back();
    auto peer = TestPeer::Connect("127.0.0.1", ctx_->ListenerPort(LinkPort::kClient));
    const bool connected = peer != nullptr;
    // If the server already accepted, the accept did not run out of descriptors, so the round
    // proves nothing.
    const bool accepted_early = accepted();
    // Descriptors and the limit are restored before waiting, so the retried accept can succeed.
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (!connected || accepted_early) continue;
    EXPECT_TRUE(WaitFor(accepted));
    return;
  }
  FAIL() << "no round got the peer connected while the accept had no descriptor";
}

TEST_F(IntakeTest, StopEndsEveryLinkAndThread) {
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(Connect(LinkPort::kClient, 4096));
  ASSERT_TRUE(WaitFor([&] { return SessionsOfKind(kSessionClient).size() == 5; }));
  TaggedRecord big = TaggedRecord::WithMessage(100);
  big.AddStream(1, Bytes(1 << 20, 'x'));
  for (const auto& sid : SessionsOfKind(kSessionClient)) {
    // A 1 MiB stream is queued to each peer, so Stop meets pending sends to peers that never read.
    ctx_->transport().cOutStreamSession(big.bytes(), sid, false, 106, 100);  // the peers never read
  }
  // After Stop returns, no worker or send thread may remain, and every peer must see its link
  // closed.
  ctx_->Stop();
  EXPECT_EQ(ctx_->workers().Running(), 0u);
  EXPECT_EQ(ctx_->transport().SendThreadCount(), 0u);
  for (auto& peer : peers) EXPECT_TRUE(peer->WaitClosed());
}

}  // namespace
}  // namespace tavrel::server::test
