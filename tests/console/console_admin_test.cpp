// The console's pipes, system accounts, server settings and chat rooms against real servers:
// a pipe added, edited and enabled from the console that links two servers and carries traffic
// into the graph's samples, then deleted at both ends; a console account that the next logon
// needs; every setting read back after a restart; rooms made by scripted clients listed with
// their history, given a new moderator and deleted at the server and at the clients.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "console/core/console_accounts.h"
#include "console/core/console_chats.h"
#include "console/core/console_directory.h"
#include "console/core/console_pipes.h"
#include "console/core/console_settings.h"
#include "tests/console/console_test_support.h"
#include "tests/server_chat/chat_server.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::console::test {
namespace {

namespace pt = server::pipe_test;
namespace ct = server::chat_test;

// One console program's core, linked to one server.
class Console {
 public:
  Console() { Make(); }

  void Make() {
    chats_.reset();
    settings_.reset();
    accounts_.reset();
    pipes_.reset();
    link_.reset();
    keys_ = std::make_unique<KeyStore>(folder_ / "MyCertificate", log_, [](bool) {});
    link_ = std::make_unique<ConsoleLink>(LinkSettings{}, *keys_, log_, window_);
    auto send = [this](const TaggedRecord& r) { link_->Send(r); };
    pipes_ = std::make_unique<ConsolePipes>(log_, send);
    accounts_ = std::make_unique<ConsoleAccounts>(log_, send);
    settings_ = std::make_unique<ConsoleSettings>(log_, send);
    chats_ = std::make_unique<ConsoleChats>(directory_, log_, send);
    link_->SetHandler(msg::kPipeSet, [this](TaggedRecord& r) {
      ++pipe_lists_;
      pipes_->cInPipeSet(r);
    });
    link_->SetHandler(msg::kPipeGraphTraffic, [this](TaggedRecord& r) { pipes_->cInGraphTrafficPipe(r); });
    link_->SetHandler(msg::kAccountsSet, [this](TaggedRecord& r) {
      ++account_lists_;
      accounts_->cInAccountsSet(r);
    });
    link_->SetHandler(msg::kSettingSet, [this](TaggedRecord& r) {
      ++setting_lists_;
      settings_->cInSettingSet(r);
    });
    link_->SetHandler(msg::kUsersGroupsSet, [this](TaggedRecord& r) { directory_.ReadUsersGroupsSet(r); });
    link_->SetHandler(msg::kChatsSet, [this](TaggedRecord& r) {
      ++chat_lists_;
      chats_->sInChatsSet(r);
    });
    link_->SetHandler(msg::kChatContentSet, [this](TaggedRecord& r) { chats_->cInChatContentSet(r); });
    QObject::connect(chats_.get(), &ConsoleChats::contentLine, [this](const ChatLine& line) { lines_.push_back(line); });
  }

  // Approved, with the start-up lists in.
  bool Connect(int port) {
    link_->Open("127.0.0.1", static_cast<std::uint16_t>(port));
    return Until([&] { return link_->approved() || link_->state() == ConsoleLink::State::kDisconnected; }, 30s) &&
           link_->approved() &&
           Until([&] { return pipe_lists_ > 0 && account_lists_ > 0 && setting_lists_ > 0 && chat_lists_ > 0; }, 30s);
  }
  void Close() {
    link_->Close();
    Until([&] { return !link_->Connected(); }, 10s);
    pipe_lists_ = account_lists_ = setting_lists_ = chat_lists_ = 0;
  }

  life::TempFolder folder_{"tavrel-console-admin"};
  ConsoleLog log_{folder_.path()};
  FakeWindow window_;
  ConsoleDirectory directory_;
  std::unique_ptr<KeyStore> keys_;
  std::unique_ptr<ConsoleLink> link_;
  std::unique_ptr<ConsolePipes> pipes_;
  std::unique_ptr<ConsoleAccounts> accounts_;
  std::unique_ptr<ConsoleSettings> settings_;
  std::unique_ptr<ConsoleChats> chats_;
  std::vector<ChatLine> lines_;
  int pipe_lists_ = 0, account_lists_ = 0, setting_lists_ = 0, chat_lists_ = 0;
};

TEST(ConsoleAdmin, APipeMadeHereLinksCarriesTrafficAndIsDeletedAtBothEnds) {
  pt::PipeServer a("A"), b("B");
  a.Configure({});
  b.Configure({});
  b.AddPipes({pt::Pipe("FromA", "127.0.0.1", "")});
  b.Start();
  a.Start();
  Console console;
  ASSERT_TRUE(console.Connect(a.console_port()));
  EXPECT_TRUE(console.pipes_->enabled());
  EXPECT_EQ(console.pipes_->model().rowCount(), 0);

  const std::string pid = console.pipes_->BPipesAddClick();
  ASSERT_FALSE(pid.empty());
  const TPipe* added = console.pipes_->model().SearchPipe(pid);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->image, 87);
  console.pipes_->EditPipe(pid, "ToB", "", "", "");
  console.pipes_->EditPipe(pid, "ToB", b.pipe_address(), "", "");
  console.pipes_->EnablePipe(pid, true);
  // The server's next list shows the live link: the row's picture follows it.
  ASSERT_TRUE(Until([&] {
    const TPipe* pipe = console.pipes_->model().SearchPipe(pid);
    return pipe != nullptr && pipe->image == PipeImage(1, kPipeKindTable);
  }));
  const int row = console.pipes_->model().RowOf(pid);
  ASSERT_GE(row, 0);
  EXPECT_EQ(console.pipes_->model().index(row, PipeListModel::kColDesc).data().toString(), "ToB");
  EXPECT_EQ(console.pipes_->model().index(row, PipeListModel::kColType).data().toString(), "Outgoing");
  EXPECT_EQ(console.pipes_->model().index(row, PipeListModel::kColEnabled).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  ASSERT_TRUE(b.WaitLog("ToB Pipe: Incoming pipe is connected."));

  // Traffic: X on A writes to Y on B while the graph polls.
  const std::string ux = CreateUniqueID(), uy = CreateUniqueID();
  auto x = a.Online(ux, "Xavier");
  auto y = b.Online(uy, "Yvonne");
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(pt::PipeServer::WaitStatus(*x, uy, 1, "Available"));
  GraphSamples samples;
  std::uint32_t peak_kb = 0;
  const std::string key = CreateUniqueID();
  int polls = 0;
  console.pipes_->AddGraph(key, [&](std::uint32_t total, std::uint32_t status, std::uint32_t message) {
    ++polls;
    samples.AddSample(total, status, message);
    peak_kb = std::max(peak_kb, samples.Total().kb);
  });
  const std::string body(8000, 'x');
  QElapsedTimer poll;
  poll.start();
  std::uint32_t first_total = 0;
  ASSERT_TRUE(Until([&] {
    pt::Compose(*x, uy, pt::Message(CreateUniqueID(), CreateUniqueID(), ux, "Xavier", body, false));
    if (poll.elapsed() > 300) {
      console.pipes_->cOutPipeGraphTraffic(pid, key);
      poll.restart();
    }
    if (polls == 1 && first_total == 0) first_total = samples.last_total();
    return polls > 3 && samples.peak() > 0 && samples.last_total() > first_total;
  }, 60s)) << polls;
  EXPECT_GT(peak_kb, 0u) << "the rate rose above a kilobyte per poll";
  EXPECT_GT(samples.scale(), 0u);
  console.pipes_->RemoveGraph(key);

  // Delete: gone from A's table and its link, and B's incoming link ends.
  console.pipes_->DeletePipes({pid});
  EXPECT_EQ(console.pipes_->model().SearchPipe(pid), nullptr);
  ASSERT_TRUE(b.WaitLog("ToB Pipe: Incoming pipe has disconnected."));
  auto check_a = a.Console();
  ASSERT_TRUE(check_a);
  // The delete travelled on the console's own connection; this one may be answered first.
  EXPECT_TRUE(life::WaitUntil([&] {
    const auto list = a.Pipes(*check_a);
    return std::none_of(list.begin(), list.end(), [&](const pt::ListedPipe& p) { return p.pid == pid; });
  })) << "the pipe is gone from A's table";
  auto check_b = b.Console();
  ASSERT_TRUE(check_b);
  EXPECT_TRUE(life::WaitUntil([&] {
    const auto list = b.Pipes(*check_b);
    return std::none_of(list.begin(), list.end(), [](const pt::ListedPipe& p) { return p.kind == 2 && p.state == 1; });
  })) << "no linked incoming pipe is left at B";
  console.Close();
  a.Stop();
  b.Stop();
}

// Values unlike the defaults for every setting the dialog writes; ports as they are.
void ChangeEverything(SettingsCopy& copy) {
  namespace st = setting_tag;
  for (const SettingField& field : SettingFields()) {
    if (field.tag == st::kPortSCOND || field.tag == st::kPortSREMD || field.tag == st::kPortSPIPED ||
        field.tag == st::kPortSUDP || field.tag == st::kGlobalCode) {
      continue;
    }
    switch (field.type) {
      case SettingType::kText: copy.Set(field.tag, std::string("v") + field.name); break;
      case SettingType::kBoolean: copy.Set(field.tag, !copy.Flag(field.tag)); break;
      case SettingType::kInteger: copy.Set(field.tag, std::int32_t{1000 + field.tag}); break;
      case SettingType::kDateTime: copy.Set(field.tag, cPurgeInterval("30 days", "6 hours")); break;
    }
  }
  copy.Set(st::kEncrypt, std::int32_t{104});
  copy.Set(st::kAuditPassword, std::string(cEncryptString("audit-pw")));
  copy.Set(st::kSMTPPassword, std::string(cEncryptString("smtp-pw")));
  copy.Set(121, true);  // ConsoleAccounts
  copy.Set(104, true);   // ConsoleLog: the test reads the server's log
  copy.Set(154, false);  // AbortTime: the sessions of this run are not cut
  copy.Set(156, false);  // AbortSize
  copy.Set(127, false);  // AuditEnable: no audit server is dialled
  copy.Set(146, false);  // SMTPEnable
}

TEST(ConsoleAdmin, AConsoleAccountIsNeededNextAndEverySettingReadsBackAfterARestart) {
  ServerRun server;
  server.Start({});
  Console console;
  ASSERT_TRUE(console.Connect(server.console_port()));
  EXPECT_EQ(console.window_.logon_asked, 0);
  EXPECT_TRUE(console.accounts_->entries().empty());
  ASSERT_NE(console.accounts_->Add("boss", "boss-pw", true, false), nullptr);
  ASSERT_NE(console.accounts_->Add("relay", "relay-pw", false, true), nullptr);
  // An empty password box keeps the stored password.
  const TSysAccount* boss = &console.accounts_->AddAccount("boss");
  const std::string stored = boss->Password;
  console.accounts_->Edit(const_cast<TSysAccount*>(boss), "boss", "", true, false);
  EXPECT_EQ(boss->Password, stored);
  SettingsCopy& copy = console.settings_->copy();
  ChangeEverything(copy);
  const TaggedRecord written = copy.Record();
  console.settings_->cOutSettingSet();
  // Read back from the running server first: the 1101 is stored once its answer matches.
  ASSERT_TRUE(Until([&] {
    const int lists = console.setting_lists_;
    console.settings_->cOutSettingGet();
    return Until([&] { return console.setting_lists_ > lists; }, 10s) && copy.Record().bytes() == written.bytes();
  }));
  console.Close();
  server.Stop();
  server.Run();

  // The next logon needs the account: refused without one, approved with it.
  Console next;
  next.window_.logon = std::nullopt;
  EXPECT_FALSE(next.Connect(server.console_port()));
  EXPECT_EQ(next.window_.logon_asked, 1);
  next.Close();
  next.window_.logon = std::make_pair(std::string("relay"), std::string("relay-pw"));
  EXPECT_FALSE(next.Connect(server.console_port())) << "an account without the console right";
  next.Close();
  next.Make();
  next.window_.logon = std::make_pair(std::string("boss"), std::string("boss-pw"));
  ASSERT_TRUE(next.Connect(server.console_port()));
  EXPECT_EQ(next.settings_->copy().Record().bytes(), written.bytes());
  ASSERT_EQ(next.accounts_->entries().size(), 2u);
  EXPECT_TRUE(next.accounts_->entries()[0].record->ConsoleRight);
  EXPECT_TRUE(next.accounts_->entries()[1].record->PipeRight);

  // Deleting every account sends an empty list, which empties the server's.
  next.accounts_->Delete(next.accounts_->entries()[1].record.get());
  next.accounts_->Delete(next.accounts_->entries()[0].record.get());
  const int lists = next.account_lists_;
  next.accounts_->cOutAccountsGet();
  ASSERT_TRUE(Until([&] { return next.account_lists_ > lists; }));
  EXPECT_TRUE(next.accounts_->entries().empty());
  next.Close();
}

TEST(ConsoleAdmin, RoomsMadeByClientsAreListedReownedAndDeletedAtTheClients) {
  pt::PipeServer s("S");
  s.Configure([](store::ServerSettings& settings) { settings.ChatMemoryBuffer = 50; });
  s.Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID();
  auto a = s.Online(ua, "Alice");
  auto b = s.Online(ub, "Bob");
  ASSERT_TRUE(a && b);
  const std::string lobby = CreateUniqueID(), side = CreateUniqueID();
  ASSERT_TRUE(a->Send(ct::Join(lobby, {ua})));
  ASSERT_TRUE(a->Send(ct::RoomSet(lobby, "Lobby", ua, true)));
  ASSERT_TRUE(a->Send(ct::UserSet(lobby, ua, "Alice")));
  ASSERT_TRUE(a->Send(ct::Keys(lobby, ua, "Alice", "Good morning, see www.example.com")));
  ASSERT_TRUE(a->Send(ct::Keys(lobby, ua, "Alice", "Second line")));
  // Alice's link is read in order: once her history answer is back, both lines are kept. Bob's
  // room, on another link, may otherwise be logged before them.
  ASSERT_TRUE(a->Send(ct::HistoryGet(lobby)));
  const auto kept = a->ReadUntil(ct::msg::kChatHistorySet);
  ASSERT_TRUE(kept);
  ASSERT_EQ(ct::Lines(kept->record).size(), 2u);
  ASSERT_TRUE(b->Send(ct::Join(side, {ub, ua})));
  ASSERT_TRUE(b->Send(ct::RoomSet(side, "Side", ub, false)));
  ASSERT_TRUE(s.WaitLog("Side private chat room added."));

  Console console;
  ASSERT_TRUE(console.Connect(s.console_port()));
  ASSERT_TRUE(Until([&] {
    if (console.chats_->model().chats().size() == 2) return true;
    console.chats_->cOutChatsGet();
    const int lists = console.chat_lists_;
    return Until([&] { return console.chat_lists_ > lists; }, 10s) && console.chats_->model().chats().size() == 2;
  }));
  console.chats_->model().cShowChats();
  const TChat* room = console.chats_->model().SearchChat(lobby);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->Title, "Lobby");
  EXPECT_TRUE(room->Public);
  EXPECT_EQ(console.chats_->model().SearchChat(side)->Owner, ub);

  console.chats_->cShowChatContent({lobby});
  ASSERT_TRUE(Until([&] { return console.lines_.size() == 2; }));
  EXPECT_EQ(console.lines_[0].name, "Alice");
  EXPECT_EQ(console.lines_[0].text, "Good morning, see www.example.com");
  EXPECT_EQ(console.lines_[1].text, "Second line");

  console.chats_->AssignModerator({lobby}, ub);
  ASSERT_TRUE(s.WaitLog("Lobby chat room moderator was changed from console."));
  console.chats_->Reset();
  console.chats_->cOutChatsGet();
  ASSERT_TRUE(Until([&] {
    const TChat* changed = console.chats_->model().SearchChat(lobby);
    return changed != nullptr && changed->Owner == ub;
  }));

  console.chats_->DeleteChats({lobby});
  ASSERT_TRUE(s.WaitLog("Lobby chat room was deleted from console."));
  EXPECT_TRUE(a->ReadUntil(ct::msg::kChatLeave)) << "the client is told";
  console.chats_->Reset();
  console.chats_->cOutChatsGet();
  ASSERT_TRUE(Until([&] { return console.chat_lists_ > 0 && console.chats_->model().chats().size() == 1; }));
  EXPECT_EQ(console.chats_->model().SearchChat(lobby), nullptr);
  console.Close();
  s.Stop();
}

}  // namespace
}  // namespace tavrel::console::test
