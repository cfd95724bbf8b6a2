// The console's administration of pipes and chat rooms against real servers: the pipe list with
// rows and sessions, a new pipe dialled at once, changes that keep or drop the link, deletion,
// traffic samples; the room list, a new owner, a room's history and a deleted room, across a
// restart.
#include <gtest/gtest.h>

#include "server/store/data_tables.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::pipe_test {
namespace {

struct Sample {
  std::string key;
  std::int32_t total = -1, status = -1, message = -1;
};

// The sample of the pipe; none when no answer comes within the time.
std::optional<Sample> Traffic(TestConsole& console, const std::string& pid, const std::string& key,
                              std::chrono::milliseconds timeout = 30s) {
  TaggedRecord ask = TaggedRecord::WithMessage(com::kPipeGraphTraffic);
  ask.AddString(100, pid).AddString(109, key);
  if (!console.Send(ask)) return std::nullopt;
  const auto answer = console.ReadUntil(com::kPipeGraphTraffic, timeout);
  if (!answer) return std::nullopt;
  Sample s;
  s.key = answer->record.cGetString(109);
  s.total = answer->record.cGetInteger(111);
  s.status = answer->record.cGetInteger(112);
  s.message = answer->record.cGetInteger(113);
  return s;
}

int CountEntries(const std::vector<ListedPipe>& list, const std::string& pid, std::int32_t kind, std::int32_t state) {
  return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const ListedPipe& p) {
    return p.pid == pid && p.kind == kind && p.state == state;
  }));
}

// D administers its pipes to A from the console.
TEST(ConsolePipes, ListAddChangeSampleAndDeletePipes) {
  // Held before the servers pick their ports, so no server and no other test can take it.
  const ClosedPort nowhere;
  PipeServer a("A"), d("D");
  a.Configure({});
  d.Configure({});
  a.AddPipes({Pipe("Sources", "127.0.0.1", "")});
  // Nobody listens at its destination.
  const store::PipeRow dead = Pipe("Nowhere", "", "127.0.0.1:" + std::to_string(nowhere.port()));
  d.AddPipes({dead});
  d.Start();
  auto console = d.Console();
  ASSERT_TRUE(console);

  // A configured pipe that is down is listed twice: as its row and as its session.
  const auto first = d.Pipes(*console);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(CountEntries(first, dead.PID, 3, 0), 1);
  EXPECT_EQ(CountEntries(first, dead.PID, 3, 2), 1);
  for (const auto& p : first) {
    EXPECT_EQ(p.name, "Nowhere");
    EXPECT_EQ(p.dip, dead.DIP);
    EXPECT_TRUE(p.active);
  }
  // An entry of another kind than 3 changes nothing.
  const std::string ignored = CreateUniqueID();
  ASSERT_TRUE(console->Send(PipeSetRecord({{ignored, "Ignored", 2, "", "127.0.0.1:1", true, 0, "", ""}})));
  for (const auto& p : d.Pipes(*console)) EXPECT_NE(p.pid, ignored);

  // A new pipe is written and dialled on the next tick.
  a.Start();
  ListedPipe added{CreateUniqueID(), "ToA", 3, "", a.pipe_address(), true, 0, "", ""};
  ASSERT_TRUE(console->Send(PipeSetRecord({added})));
  ASSERT_TRUE(d.WaitLog("ToA Pipe: Outgoing pipe is connected."));
  ASSERT_TRUE(a.WaitLog("ToA Pipe: Sending statuses complete."));
  ASSERT_TRUE(WaitUntil([&] { return CountEntries(d.Pipes(*console), added.pid, 3, 1) == 1; }));
  EXPECT_EQ(CountEntries(d.Pipes(*console), added.pid, 3, 0), 1) << "and its row";

  // Traffic samples: running totals that grow with the pipe's traffic; none for an unknown pipe.
  const auto before = Traffic(*console, added.pid, "graph-1");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->key, "graph-1");
  EXPECT_GT(before->total, 0);
  const std::string ux = CreateUniqueID(), uy = CreateUniqueID();
  auto x = a.Online(ux, "Xavier");
  auto y = d.Online(uy, "Yvonne");
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(PipeServer::WaitStatus(*y, ux, 1, "Available"));
  // A must know Y behind the pipe before X writes, or the message has nowhere to go.
  ASSERT_TRUE(PipeServer::WaitStatus(*x, uy, 1, "Available"));
  Compose(*x, uy, Message(CreateUniqueID(), CreateUniqueID(), ux, "Xavier", "Counted", false));
  ASSERT_TRUE(y->ReadUntil(cm::kMessage));
  const auto after = Traffic(*console, added.pid, "graph-1");
  ASSERT_TRUE(after);
  EXPECT_GT(after->total, before->total);
  EXPECT_GT(after->status, before->status);
  EXPECT_GT(after->message, before->message);
  EXPECT_GE(after->total, after->status + after->message);
  EXPECT_FALSE(Traffic(*console, CreateUniqueID(), "graph-2", 5s)) << "an unknown pipe gets no answer";
  const auto idle = Traffic(*console, dead.PID, "graph-3");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->total, 0);
  EXPECT_EQ(idle->status, 0);
  EXPECT_EQ(idle->message, 0);

  // Only the name changes: the link stays.
  ListedPipe renamed = added;
  renamed.name = "RenamedToA";
  ASSERT_TRUE(console->Send(PipeSetRecord({renamed})));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& p : d.Pipes(*console))
      if (p.pid == added.pid && p.kind == 3 && p.state == 1 && p.name == "RenamedToA") return true;
    return false;
  }));
  // A dropped link would be logged by now.
  (void)console->Drain(1s);
  EXPECT_EQ(d.Count("ToA Pipe: Outgoing pipe has disconnected."), 0);
  EXPECT_EQ(d.Count("RenamedToA Pipe: Outgoing pipe has disconnected."), 0);

  // The destination changes: the link is dropped and dialled again with the new one.
  ListedPipe moved = renamed;
  moved.dip = "localhost:" + std::to_string(a.pipe_port());
  ASSERT_TRUE(console->Send(PipeSetRecord({moved})));
  ASSERT_TRUE(d.WaitLog("RenamedToA Pipe: Outgoing pipe has disconnected."));
  ASSERT_TRUE(d.WaitLog("The server is attempting to connect an outgoing pipe RenamedToA to " + moved.dip));
  ASSERT_TRUE(d.WaitLog("RenamedToA Pipe: Outgoing pipe is connected."));

  // Deleted: the link drops, the session and the row are gone.
  TaggedRecord remove = TaggedRecord::WithMessage(com::kPipeDelete);
  remove.AddString(100, added.pid);
  ASSERT_TRUE(console->Send(remove));
  ASSERT_TRUE(d.WaitLog("RenamedToA Pipe: Outgoing pipe has disconnected.", 2));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& p : d.Pipes(*console))
      if (p.pid == added.pid) return false;
    return true;
  }));
  d.Stop();
  d.Start();
  console = d.Console();
  ASSERT_TRUE(console);
  const auto restarted = d.Pipes(*console);
  EXPECT_EQ(restarted.size(), 2u) << "only the first pipe's row and session";
  for (const auto& p : restarted) EXPECT_EQ(p.pid, dead.PID);
  d.Stop();
  a.Stop();
  a.ExpectNoExceptions();
  d.ExpectNoExceptions();
}

struct Room {
  std::string cid, title, owner;
  std::int32_t users = -1;
  bool is_public = false, has_password = false;
};

std::vector<Room> Rooms(TestConsole& console) {
  std::vector<Room> rooms;
  if (!console.Send(TaggedRecord::WithMessage(com::kChatsGet))) return rooms;
  const auto answer = console.ReadUntil(com::kChatsSet);
  if (!answer) return rooms;
  answer->record.ForEachPair([&](std::int32_t tag, ByteView value) {
    switch (tag) {
      case 105:
        rooms.emplace_back();
        rooms.back().cid = value;
        break;
      case 106: if (!rooms.empty()) rooms.back().title = value; break;
      case 107: if (!rooms.empty()) rooms.back().owner = value; break;
      case 116: if (!rooms.empty()) rooms.back().users = AsInteger(value); break;
      case 117: if (!rooms.empty()) rooms.back().is_public = AsBoolean(value); break;
      case 119: if (!rooms.empty()) rooms.back().has_password = AsBoolean(value); break;
      default: break;
    }
    return true;
  });
  return rooms;
}

std::vector<store::ChatLine> History(TestConsole& console, const std::string& cid) {
  std::vector<store::ChatLine> lines;
  TaggedRecord ask = TaggedRecord::WithMessage(com::kChatContentGet);
  ask.AddString(105, cid);
  if (!console.Send(ask)) return lines;
  const auto answer = console.ReadUntil(com::kChatContentSet);
  if (!answer) return lines;
  answer->record.ForEachPair([&](std::int32_t tag, ByteView value) {
    switch (tag) {
      case 105: lines.emplace_back(); break;
      case 109: lines.back().UID = value; break;
      case 108: lines.back().Identity = value; break;
      case 103: lines.back().Text = value; break;
      case 115: lines.back().Logged = AsDateTime(value); break;
      default: break;
    }
    return true;
  });
  return lines;
}

// Rooms kept in TDChat: listed, re-owned and shown with their history from the console, one
// deleted; what the console changed is still so after a restart.
// A's entry for D's pipe carries the pipe's own id, so the live link and the entry share it.
// Disabling or deleting the pipe from A's console reaches both: the link drops, and without
// pipe accounts D's next dial is refused, since no active pipe names its address any more.
class IncomingPipeRemoval : public ::testing::TestWithParam<bool> {};

TEST_P(IncomingPipeRemoval, ReachesTheEntryAndTheLiveLink) {
  const bool remove = GetParam();
  PipeServer a("A"), d("D");
  a.Configure({});
  d.Configure({});
  store::PipeRow from_d = Pipe("FromD", "127.0.0.1", "");
  store::PipeRow to_a = Pipe("ToA", "", a.pipe_address());
  to_a.PID = from_d.PID;
  a.AddPipes({from_d});
  d.AddPipes({to_a});
  a.Start();
  d.Start();
  ASSERT_TRUE(a.WaitLog("ToA Pipe: Incoming pipe is connected."));
  auto console = a.Console();
  ASSERT_TRUE(console);

  if (remove) {
    TaggedRecord deletion = TaggedRecord::WithMessage(com::kPipeDelete);
    deletion.AddString(100, from_d.PID);
    ASSERT_TRUE(console->Send(deletion));
  } else {
    ASSERT_TRUE(console->Send(PipeSetRecord({{from_d.PID, "FromD", 3, "127.0.0.1", "", false, 0, "", ""}})));
  }
  const auto dropped = [&] {
    for (const auto& line : a.Log())
      if (line.ends_with(" Pipe: Incoming pipe has disconnected.")) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(dropped)) << "the live link was left up";
  EXPECT_TRUE(a.WaitLog("Security: A pipe attempted to logon without an account from 127.0.0.1, which is not the "
                        "source address of an active pipe."))
      << "the next dial was accepted again";
  EXPECT_EQ(a.Count("ToA Pipe: Incoming pipe is connected."), 1);
  d.Stop();
  a.Stop();
}

INSTANTIATE_TEST_SUITE_P(Console, IncomingPipeRemoval, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Deleted" : "Disabled"); });

TEST(ConsoleChats, RoomsAreListedReownedShownAndDeletedAcrossARestart) {
  PipeServer s("S");
  s.Configure({});
  const std::string owner = CreateUniqueID(), new_owner = CreateUniqueID();
  const store::ChatRow lobby{CreateUniqueID(), owner, "Lobby", true, "",
                             {{owner, "Olga", "Good morning", 45000.25}, {new_owner, "Nils", "Hi Olga", 45000.5}}};
  const store::ChatRow old{CreateUniqueID(), owner, "Old", false, "secret", {}};
  {
    store::ServerTables tables(s.folder(), [](std::string_view text) { ADD_FAILURE() << text; });
    ASSERT_TRUE(tables.cCreateTDChat());
    store::TableUse use = tables.Use(store::TableId::kChat);
    ASSERT_TRUE(use);
    for (const store::ChatRow& row : {lobby, old}) {
      const std::array<store::Field, 7> fields{{{"CID", row.CID},
                                                {"Owner", row.Owner},
                                                {"Title", row.Title},
                                                {"Public", row.Public},
                                                {"Password", row.Password},
                                                {"Archive", false},
                                                {"History", store::EncodeChatHistory(row.History)}}};
      sqlite::Error error;
      ASSERT_TRUE(store::InsertRow(*use, store::kChatLayout, fields, error)) << error.message;
    }
  }
  s.Start();
  auto console = s.Console();
  ASSERT_TRUE(console);

  auto rooms = Rooms(*console);
  ASSERT_EQ(rooms.size(), 2u);
  std::sort(rooms.begin(), rooms.end(), [](const Room& x, const Room& y) { return x.title < y.title; });
  EXPECT_EQ(rooms[0].cid, lobby.CID);
  EXPECT_EQ(rooms[0].owner, owner);
  EXPECT_EQ(rooms[0].users, 0);
  EXPECT_TRUE(rooms[0].is_public);
  EXPECT_FALSE(rooms[0].has_password);
  EXPECT_EQ(rooms[1].title, "Old");
  EXPECT_FALSE(rooms[1].is_public);
  EXPECT_TRUE(rooms[1].has_password);

  TaggedRecord unknown = TaggedRecord::WithMessage(com::kChatModerator);
  unknown.AddString(105, CreateUniqueID()).AddString(109, new_owner);
  ASSERT_TRUE(console->Send(unknown));
  TaggedRecord reown = TaggedRecord::WithMessage(com::kChatModerator);
  reown.AddString(105, lobby.CID).AddString(109, new_owner);
  ASSERT_TRUE(console->Send(reown));
  TaggedRecord remove = TaggedRecord::WithMessage(com::kChatDelete);
  remove.AddString(105, old.CID);
  ASSERT_TRUE(console->Send(remove));
  ASSERT_TRUE(s.WaitLog("Old chat room was deleted from console."));
  EXPECT_EQ(s.Count("Lobby chat room moderator was changed from console."), 1);
  EXPECT_EQ(s.CountStarting("Lobby chat room moderator"), 1) << "the unknown room logs nothing";
  EXPECT_EQ(History(*console, lobby.CID), lobby.History);
  TaggedRecord no_room = TaggedRecord::WithMessage(com::kChatContentGet);
  no_room.AddString(105, old.CID);
  ASSERT_TRUE(console->Send(no_room));
  for (const auto& r : console->Drain(500ms)) EXPECT_NE(r.number, com::kChatContentSet) << "a deleted room shows nothing";

  s.Stop();
  s.Start();
  console = s.Console();
  ASSERT_TRUE(console);
  rooms = Rooms(*console);
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].cid, lobby.CID);
  EXPECT_EQ(rooms[0].owner, new_owner);
  EXPECT_EQ(History(*console, lobby.CID), lobby.History);
  s.Stop();
  s.ExpectNoExceptions();
}

}  // namespace
}  // namespace tavrel::server::pipe_test
