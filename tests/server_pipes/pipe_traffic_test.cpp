// What crosses real pipes: statuses, messages and their return receipts between clients of two
// servers, the offline users and the queue table of a pipe that is down with its replay when it
// is back, a record that goes on along a line of three servers and never back, and the user
// deletions a pipe may make.
#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "tests/server_pipes/pipe_peer.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::pipe_test {
namespace {

constexpr int kQueuedMessages = 250;

// The lowest and highest row id of the pipe's queue table, read beside the running server.
std::pair<std::int64_t, std::int64_t> QueuedRowIds(PipeServer& server, const std::string& pid) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(std::filesystem::path(server.folder()) / store::PipeQueueName(pid),
                                   sqlite::Database::Access::kReadOnly, &error);
  if (!db) return {-1, -1};
  sqlite::Statement read = db->Prepare("SELECT ifnull(min(rowid), -1), ifnull(max(rowid), -1) FROM " +
                                       sqlite::QuoteIdentifier(store::kPipeQueueLayout.table));
  if (!read.valid() || read.Step() != sqlite::Statement::Result::kRow) return {-1, -1};
  return {read.Int(0), read.Int(1)};
}

bool ListsUser(PipeServer& server, TestConsole& console, const std::string& uid) {
  TaggedRecord ask = TaggedRecord::WithMessage(com::kUsersGroupsGet);
  ask.AddBoolean(102, true);
  EXPECT_TRUE(console.Send(ask));
  const auto list = console.ReadUntil(com::kUsersGroupsSet);
  EXPECT_TRUE(list) << server.label();
  bool found = false;
  if (list) {
    list->record.ForEachPair([&](std::int32_t tag, ByteView value) {
      if (tag == 104 && value == uid) found = true;
      return true;
    });
  }
  return found;
}

// A dials B. X on A and Y on B see each other; a message X to Y is delivered and Y's return
// receipt reaches X. B stops: Y is "Offline (Lost Signal)" at X and what X sends Y waits in A's
// queue table for the pipe; B comes back and the queue is replayed in order, with its progress.
TEST(PipeTraffic, MessagesCrossThePipeAndWaitInItsQueueWhileItIsDown) {
  PipeServer a("A"), b("B");
  a.Configure({});
  b.Configure({});
  const store::PipeRow to_b = Pipe("ToB", "", b.pipe_address());
  a.AddPipes({to_b});
  b.AddPipes({Pipe("FromA", "127.0.0.1", "")});
  b.Start();
  a.Start();
  ASSERT_TRUE(a.WaitLog("ToB Pipe: Outgoing pipe is connected."));
  ASSERT_TRUE(b.WaitLog("ToB Pipe: Incoming pipe is connected."));
  // B starts the synchronisation on its next tick; A answers with its (empty) queue.
  ASSERT_TRUE(a.WaitLog("ToB Pipe: Sending pipe queue complete."));

  const std::string ux = CreateUniqueID(), uy = CreateUniqueID();
  auto x = a.Online(ux, "Xavier");
  auto y = b.Online(uy, "Yvonne");
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(PipeServer::WaitStatus(*x, uy, 1, "Available"));
  ASSERT_TRUE(PipeServer::WaitStatus(*y, ux, 1, "Available"));

  const std::string mid = CreateUniqueID();
  const TaggedRecord lunch = Message(CreateUniqueID(), mid, ux, "Xavier", "Lunch", true);
  Compose(*x, uy, lunch);
  const auto delivered = y->ReadUntil(cm::kMessage);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->record.bytes(), lunch.bytes());
  ASSERT_TRUE(y->Send(Receipt(mid, uy, 2)));
  TaggedRecord returned = Message(CreateUniqueID(), CreateUniqueID(), uy, "Yvonne", "Message Received: (Lunch)", false);
  returned.AddBoolean(110, true).AddBoolean(111, true);
  Compose(*y, ux, returned);
  const auto receipt = x->ReadUntil(cm::kMessage);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->record.cGetString(105), "Message Received: (Lunch)");
  EXPECT_EQ(receipt->record.cGetString(109), uy);

  // B goes away without a word for its users: A's pipe drop sets Y offline.
  b.Stop();
  y.reset();
  ASSERT_TRUE(a.WaitLog("ToB Pipe: Outgoing pipe has disconnected."));
  EXPECT_TRUE(PipeServer::WaitStatus(*x, uy, 2, "Offline (Lost Signal)"));
  EXPECT_EQ(a.Count("Yvonne abrupt disconnect, pipe down."), 1);
  EXPECT_EQ(a.Count("Xavier abrupt disconnect, pipe down."), 0) << "local users stay";
  EXPECT_TRUE(a.WaitLog("ToB Pipe: Outgoing pipe done abruptly setting users offline."));

  // X's next message to Y and its channel join wait in the pipe's queue table, then many more.
  const std::string channel = CreateUniqueID();
  std::vector<std::string> mids;
  ASSERT_TRUE(x->Send(Join(channel, uy)));
  mids.push_back(CreateUniqueID());
  ASSERT_TRUE(x->Send(Message(channel, mids.back(), ux, "Xavier", "Queued 1", false)));
  ASSERT_TRUE(WaitUntil([&] { return a.QueuedRows(to_b.PID) == 2; })) << a.QueuedRows(to_b.PID);
  for (int i = 2; i <= kQueuedMessages; ++i) {
    mids.push_back(CreateUniqueID());
    ASSERT_TRUE(x->Send(Message(channel, mids.back(), ux, "Xavier", "Queued " + std::to_string(i), false)));
  }
  ASSERT_TRUE(x->Send(LeaveAll(channel)));
  ASSERT_TRUE(WaitUntil([&] { return a.QueuedRows(to_b.PID) == kQueuedMessages + 1; })) << a.QueuedRows(to_b.PID);
  const std::int64_t top = QueuedRowIds(a, to_b.PID).second;

  // The pipe is held back until Y is online again, then switched on from A's console.
  auto console = a.Console();
  ASSERT_TRUE(console);
  ListedPipe off{to_b.PID, "ToB", 3, "", b.pipe_address(), false, 0, "", ""};
  ASSERT_TRUE(console->Send(PipeSetRecord({off})));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& p : a.Pipes(*console))
      if (p.kind == 3 && p.state == 2 && !p.active) return true;
    return false;
  }));
  b.Start();
  y = b.Online(uy, "Yvonne");
  ASSERT_TRUE(y);
  ListedPipe on = off;
  on.active = true;
  ASSERT_TRUE(console->Send(PipeSetRecord({on})));
  ASSERT_TRUE(a.WaitLog("ToB Pipe: Outgoing pipe is connected.", 2));

  ASSERT_TRUE(a.WaitLog("ToB Pipe: Sending pipe queue complete.", 2));
  for (const char* line : {"ToB Pipe: Pipe queue is sending 251 queued records.",
                           "ToB Pipe: Pipe queue has 200 remaining queued records.",
                           "ToB Pipe: Pipe queue has 100 remaining queued records.",
                           "ToB Pipe: Pipe queue is done sending queued records."}) {
    EXPECT_EQ(a.Count(line), 1) << line;
  }
  for (const std::string& expected : mids) {
    const auto message = y->ReadUntil(cm::kMessage);
    ASSERT_TRUE(message) << "missing " << expected;
    EXPECT_EQ(message->record.cGetString(101), expected) << "in the order sent";
  }
  // The rows go as B confirms each message, the join with the last of its channel.
  EXPECT_TRUE(WaitUntil([&] { return a.QueuedRows(to_b.PID) == 0; })) << a.QueuedRows(to_b.PID);
  // A row queued next never takes the id of one that went: a late confirmation or a replay that
  // walks on by row id would take it for the old one.
  const int ended = a.Count("ToB Pipe: Outgoing pipe has disconnected.");
  b.Stop();
  ASSERT_TRUE(a.WaitLog("ToB Pipe: Outgoing pipe has disconnected.", ended + 1));
  Compose(*x, uy, Message(CreateUniqueID(), CreateUniqueID(), ux, "Xavier", "After", false));
  ASSERT_TRUE(WaitUntil([&] { return a.QueuedRows(to_b.PID) == 2; })) << a.QueuedRows(to_b.PID);
  EXPECT_GT(QueuedRowIds(a, to_b.PID).first, top);
  a.Stop();
  a.ExpectNoExceptions();
  b.ExpectNoExceptions();
}

// P and Q both dial M. X's status and message from P go on through M to Z on Q, once, and
// nothing of X's message comes back to P.
TEST(PipeTraffic, ARecordGoesOnAlongALineAndNeverBack) {
  PipeServer p("P"), m("M"), q("Q");
  for (PipeServer* s : {&p, &m, &q}) s->Configure([](store::ServerSettings& set) { set.Trace = true; });
  m.AddPipes({Pipe("Sources", "127.0.0.1", "")});
  p.AddPipes({Pipe("PtoM", "", m.pipe_address())});
  q.AddPipes({Pipe("QtoM", "", m.pipe_address())});
  m.Start();
  p.Start();
  q.Start();
  ASSERT_TRUE(p.WaitLog("PtoM Pipe: Outgoing pipe is connected."));
  ASSERT_TRUE(q.WaitLog("QtoM Pipe: Outgoing pipe is connected."));
  ASSERT_TRUE(m.WaitLog("PtoM Pipe: Sending statuses complete."));
  ASSERT_TRUE(m.WaitLog("QtoM Pipe: Sending statuses complete."));

  const std::string ux = CreateUniqueID(), uz = CreateUniqueID();
  auto x = p.Online(ux, "Xavier");
  auto z = q.Online(uz, "Zoe");
  ASSERT_TRUE(x && z);
  ASSERT_TRUE(PipeServer::WaitStatus(*z, ux, 1, "Available"));
  ASSERT_TRUE(PipeServer::WaitStatus(*x, uz, 1, "Available"));

  const TaggedRecord hello = Message(CreateUniqueID(), CreateUniqueID(), ux, "Xavier", "Hello", false);
  Compose(*x, uz, hello);
  const auto delivered = z->ReadUntil(cm::kMessage);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->record.bytes(), hello.bytes());
  const auto more = z->Drain(500ms);
  EXPECT_EQ(std::count_if(more.begin(), more.end(), [](const Received& r) { return r.number == cm::kMessage; }), 0);

  EXPECT_EQ(m.CountStarting("TRACE: cPipeDispatch 100 "), 1) << "from P only";
  EXPECT_EQ(q.CountStarting("TRACE: cOutPipeDispatch 100 "), 1);
  EXPECT_EQ(p.CountStarting("TRACE: cOutPipeDispatch 100 "), 0) << "never back to P";
  q.Stop();
  p.Stop();
  m.Stop();
  for (PipeServer* s : {&p, &m, &q}) s->ExpectNoExceptions();
}

// P (a server that speaks the pipes as they were first made) names Zoe in a channel's Join
// while M does not know her yet, so that the Join goes on to no pipe; then M learns that she
// lives behind Q. P's message on that channel still reaches her: Q learns of her place in the
// channel before the message. A message of a channel M does not know goes nowhere, and M says so.
TEST(PipeTraffic, AMemberLearnedAfterTheJoinStillGetsTheMessage) {
  PipeServer m("M"), q("Q");
  m.Configure({});
  q.Configure({});
  m.AddPipes({Pipe("Sources", "127.0.0.1", ""), Pipe("MtoQ", "", q.pipe_address())});
  q.AddPipes({Pipe("FromM", "127.0.0.1", "")});
  q.Start();
  m.Start();
  ASSERT_TRUE(m.WaitLog("MtoQ Pipe: Sending pipe queue complete."));
  auto p = ScriptedPipePeer::Dial(m.pipe_port(), CreateUniqueID(), "P");
  ASSERT_TRUE(p);
  ASSERT_TRUE(m.WaitLog("P Pipe: Sending pipe queue complete."));

  const std::string ux = CreateUniqueID(), uz = CreateUniqueID(), channel = CreateUniqueID();
  ASSERT_TRUE(p->Send(Join(channel, uz)));
  // M handles a link's records in order: once it has made Xavier, it has taken the Join.
  ASSERT_TRUE(p->SendStatus(ux, "Xavier"));
  ASSERT_TRUE(m.WaitLog("Xavier new user created."));
  auto z = q.Online(uz, "Zoe");
  ASSERT_TRUE(z);
  ASSERT_TRUE(m.WaitLog("Zoe new user created."));

  const TaggedRecord hello = Message(channel, CreateUniqueID(), ux, "Xavier", "Hello", false);
  ASSERT_TRUE(p->Send(hello));
  const auto delivered = z->ReadUntil(cm::kMessage);
  ASSERT_TRUE(delivered) << "the message never reached Zoe";
  EXPECT_EQ(delivered->record.bytes(), hello.bytes());

  const std::string stray = CreateUniqueID();
  ASSERT_TRUE(p->Send(Message(CreateUniqueID(), stray, ux, "Xavier", "Nobody", false)));
  EXPECT_TRUE(m.WaitLog("The message " + stray + " from pipe P reaches no user here and was dropped."));
  q.Stop();
  m.Stop();
  m.ExpectNoExceptions();
  q.ExpectNoExceptions();
}

// A pipe's UserDelete removes users reached through that pipe and no others. (B relays a
// deletion to A only while some user of B's directory lives behind that pipe.)
TEST(PipeTraffic, AUserDeleteFromAPipeReachesOnlyUsersBehindIt) {
  PipeServer a("A"), b("B");
  a.Configure({});
  b.Configure({});
  a.AddPipes({Pipe("ToB", "", b.pipe_address())});
  b.AddPipes({Pipe("FromA", "127.0.0.1", "")});
  b.Start();
  a.Start();
  ASSERT_TRUE(a.WaitLog("ToB Pipe: Outgoing pipe is connected."));
  const std::string ux = CreateUniqueID(), uy = CreateUniqueID();
  auto x = a.Online(ux, "Xavier");
  auto y = b.Online(uy, "Yvonne");
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(PipeServer::WaitStatus(*x, uy, 1, "Available"));
  ASSERT_TRUE(PipeServer::WaitStatus(*y, ux, 1, "Available"));

  auto console_a = a.Console();
  auto console_b = b.Console();
  ASSERT_TRUE(console_a && console_b);
  ASSERT_TRUE(ListsUser(a, *console_a, uy));
  TaggedRecord delete_y = TaggedRecord::WithMessage(com::kUserDelete);
  delete_y.AddString(10, uy);
  ASSERT_TRUE(console_b->Send(delete_y));
  EXPECT_TRUE(WaitUntil([&] { return !ListsUser(a, *console_a, uy); })) << "B's user goes at A too";

  TaggedRecord delete_x = TaggedRecord::WithMessage(com::kUserDelete);
  delete_x.AddString(10, ux);
  ASSERT_TRUE(console_b->Send(delete_x));
  ASSERT_TRUE(a.WaitLog("Security: A UserDelete for " + ux +
                        " from pipe ToB was dropped: the user is not reached through that pipe."));
  EXPECT_TRUE(ListsUser(a, *console_a, ux)) << "A's own user stays";
  EXPECT_EQ(a.CountStarting("Security: A UserDelete"), 1);
  b.Stop();
  a.Stop();
  a.ExpectNoExceptions();
  b.ExpectNoExceptions();
}

}  // namespace
}  // namespace tavrel::server::pipe_test
