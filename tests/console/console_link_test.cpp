// The console's link, directory and page commands against the built TavrelS: the handshake for
// each cipher with and without console accounts, refusals, and the changes the pages send, read
// back from the server after a refresh and after a restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "console/core/console_directory.h"
#include "console/core/console_pages.h"
#include "protocol/string_cipher.h"
#include "server/store/key_store.h"
#include "tests/console/console_test_support.h"
#include "tests/e2e/client_folder.h"
#include "tests/peer/test_client.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QUdpSocket>

namespace tavrel::console::test {
namespace {

struct Sent {
  std::int32_t number;
  std::int32_t code;
  friend bool operator==(const Sent&, const Sent&) = default;
};
void PrintTo(const Sent& s, std::ostream* out) { *out << s.number << "/" << s.code; }

class ConsoleAgainstServer : public ::testing::Test {
 protected:
  ConsoleAgainstServer() { MakeConsole(); }

  // A console as a fresh program run would have it.
  void MakeConsole() {
    pages_.reset();
    link_.reset();
    keys_.reset();
    keys_ = std::make_unique<KeyStore>(folder_ / "MyCertificate", log_, [this](bool shown) { notices_ += shown; });
    link_ = std::make_unique<ConsoleLink>(LinkSettings{}, *keys_, log_, window_);
    pages_ = std::make_unique<ConsolePages>(directory_, log_, [this](const TaggedRecord& r) { link_->Send(r); });
    link_->SetSentObserver([this](const TaggedRecord& r, std::int32_t code) {
      sent_.push_back({r.MessageNumber(), code});
      records_.push_back(r);
    });
    link_->SetHandler(msg::kUsersGroupsSet, [this](TaggedRecord& r) {
      ++user_lists_;
      pages_->cInUsersGroupsSet(r);
    });
    link_->SetHandler(msg::kProfilesSet, [this](TaggedRecord& r) {
      ++profile_lists_;
      pages_->cInProfilesSet(r);
    });
  }

  bool Connect() {
    link_->Open("127.0.0.1", static_cast<std::uint16_t>(server_.console_port()));
    return Until([&] { return link_->approved() || (window_.show_connect > connects_ && !link_->Connected()); }) &&
           link_->approved();
  }

  std::vector<std::int32_t> Numbers() const {
    std::vector<std::int32_t> numbers;
    for (const auto& s : sent_) numbers.push_back(s.number);
    return numbers;
  }

  // Asks for the lists again and waits for them.
  void RefreshUsers(bool include_remote = false) {
    const int lists = user_lists_;
    pages_->cClearUsers();
    link_->Send(out::UsersGroupsGet(include_remote));
    ASSERT_TRUE(Until([&] { return user_lists_ > lists; }));
  }
  void RefreshProfiles() {
    const int lists = profile_lists_;
    pages_->cClearProfiles();
    link_->Send(out::ProfilesGet());
    ASSERT_TRUE(Until([&] { return profile_lists_ > lists; }));
  }

  std::string ConsoleLogText() const {
    std::ifstream in(log_.path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ServerRun server_;
  life::TempFolder folder_{"tavrel-console-program"};
  ConsoleLog log_{folder_.path()};
  FakeWindow window_;
  int notices_ = 0;
  int connects_ = 0;
  int user_lists_ = 0;
  int profile_lists_ = 0;
  ConsoleDirectory directory_;
  std::unique_ptr<KeyStore> keys_;
  std::unique_ptr<ConsoleLink> link_;
  std::unique_ptr<ConsolePages> pages_;
  std::vector<Sent> sent_;
  std::vector<TaggedRecord> records_;
};

struct HandshakeCase {
  std::int32_t code;
  bool console_accounts;
};
void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.code << (c.console_accounts ? "+accounts" : ""); }

class Handshake : public ConsoleAgainstServer, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, LogsOnAndAsksForTheListsInOrder) {
  const auto code = GetParam().code;
  const auto accounts = GetParam().console_accounts;
  server_.Start([&](tavrel::store::ServerSettings& s) {
    s.Encrypt = code;
    s.ConsoleAccounts = accounts;
  }, {{"admin", cEncryptString("admin-password"), true, false}, {"piper", cEncryptString("piper-password"), false, true}});
  window_.logon = std::make_pair(std::string("admin"), std::string("admin-password"));
  ASSERT_TRUE(Connect());
  EXPECT_EQ(window_.logon_asked, accounts ? 1 : 0);
  const bool block = code != 106;
  const std::vector<Sent> expected{{msg::kIdentify, 106},     {msg::kUserLogon, block ? 101 : 106},
                                   {msg::kSecurity, 106},     {msg::kSettingGet, code},
                                   {msg::kAccountsGet, code}, {msg::kPipeGet, code},
                                   {msg::kUsersGroupsGet, code}, {msg::kProfilesGet, code},
                                   {msg::kChatsGet, code}};
  EXPECT_EQ(sent_, expected);
  EXPECT_EQ(records_[1].cGetString(link_tag::kAccount), accounts ? "admin" : "");
  EXPECT_FALSE(records_[6].cGetBoolean(dir_tag::kIncludeRemote));
  EXPECT_EQ(window_.secure, block);
  // Every greeting is put to the server entry; one without a key as an empty fingerprint.
  ASSERT_EQ(window_.fingerprints.size(), 1u);
  EXPECT_EQ(window_.fingerprints[0].empty(), !block);
  EXPECT_EQ(notices_, block ? 1 : 0);
  EXPECT_EQ(std::filesystem::exists(folder_ / "MyCertificate"), block);
  EXPECT_EQ(window_.version, "Server Version: (" + link_->server_version() + ")");
  const std::vector<std::string> statuses(window_.statuses.end() - 7, window_.statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"Getting settings (please wait) ...", "Getting accounts (please wait) ...",
                                                "Getting pipes (please wait) ...", "Getting users & groups (please wait) ...",
                                                "Getting profiles (please wait) ...", "Getting chats (please wait) ...", ""}));
  // The link carries the session cipher: a request is answered.
  RefreshProfiles();

  // A second connection of the run reuses the key pair.
  link_->Close();
  connects_ = window_.show_connect;
  ASSERT_TRUE(Connect());
  EXPECT_EQ(notices_, block ? 1 : 0);
  for (const std::string& secret : std::vector<std::string>{"admin-password", cEncryptString("admin-password")}) {
    EXPECT_EQ(ConsoleLogText().find(secret), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(CipherAndAccounts, Handshake,
                         ::testing::Values(HandshakeCase{106, false}, HandshakeCase{106, true}, HandshakeCase{104, false},
                                           HandshakeCase{104, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.code) + (info.param.console_accounts ? "Accounts" : "Open");
                         });

TEST_F(ConsoleAgainstServer, RefusalsCloseTheLink) {
  server_.Start([](tavrel::store::ServerSettings& s) {
    s.Encrypt = 104;
    s.ConsoleAccounts = true;
  }, {{"admin", cEncryptString("admin-password"), true, false}});
  // A wrong password: the server's text is shown and the link ends.
  window_.logon = std::make_pair(std::string("admin"), std::string("wrong-password"));
  EXPECT_FALSE(Connect());
  EXPECT_EQ(window_.messages, std::vector<std::string>{"Access denied."});
  EXPECT_FALSE(link_->Connected());
  // A cancelled logon closes the link; nothing goes out after Identify.
  window_.logon.reset();
  sent_.clear();
  connects_ = window_.show_connect;
  EXPECT_FALSE(Connect());
  EXPECT_EQ(Numbers(), std::vector<std::int32_t>{msg::kIdentify});
  // A server key the user refuses: nothing is sent at all.
  window_.accept_key = false;
  sent_.clear();
  connects_ = window_.show_connect;
  EXPECT_FALSE(Connect());
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(ConsoleLogText().find("wrong-password"), std::string::npos);
}

TEST_F(ConsoleAgainstServer, UsersGroupsAndProfilesReachTheServer) {
  server_.Start([](tavrel::store::ServerSettings& s) {
    s.Encrypt = 104;
    s.UserAccounts = true;
  });
  ASSERT_TRUE(Connect());
  // Added users, then able to log on as clients with their accounts.
  const std::string a = pages_->AddUser({"anna", "anna-pw", false, ""});
  const std::string b = pages_->AddUser({"bert", "bert-pw", false, ""});
  const std::string c = pages_->AddUser({"cleo", "cleo-pw", false, ""});
  const std::string d = pages_->AddUser({"dora", "dora-pw", false, ""});
  RefreshUsers();
  ASSERT_NE(directory_.SearchUser(a), nullptr);
  EXPECT_EQ(directory_.SearchUser(a)->Identity, "<anna>");
  {
    testing::LogonOutcome outcome = testing::LogonOutcome::kTimeout;
    auto client = testing::Logon("127.0.0.1", server_.client_port(), CreateUniqueID(), "anna", "anna-pw", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::LogonOutcome::kApproved);
    auto refused = testing::Logon("127.0.0.1", server_.client_port(), CreateUniqueID(), "anna", "bert-pw", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::LogonOutcome::kLogonFailed);
  }

  // Groups made on the Groups page: Parent with the subgroup Child.
  pages_->cShowGroups();
  TreeNode* parent = pages_->cGroupsAddNode(true, nullptr);
  ASSERT_TRUE(pages_->groups_tree().setData(pages_->groups_tree().IndexOf(parent), "Parent"));
  TreeNode* child = pages_->cGroupsAddNode(false, parent);
  ASSERT_TRUE(pages_->groups_tree().setData(pages_->groups_tree().IndexOf(child), "Child"));
  sent_.clear();
  pages_->GroupsDrop(kTagGroupsUsers, {{kNodeUser, a, "", "", "<anna>", 0}}, child);
  pages_->GroupsDrop(kTagGroupsUsers, {{kNodeUser, b, "", "", "<bert>", 0}}, parent);
  pages_->GroupsDrop(kTagGroupsUsers, {{kNodeUser, c, "", "", "<cleo>", 0}}, parent);
  EXPECT_EQ(Numbers(), (std::vector<std::int32_t>{msg::kGroupsAdd, msg::kGroupsAdd, msg::kGroupsAdd}));
  RefreshUsers();
  EXPECT_EQ(directory_.SearchUser(a)->Groups, std::vector<std::string>{"G=Child.Parent"});
  pages_->cShowGroups();
  TreeNode* root = pages_->groups_tree().root();
  ASSERT_EQ(root->children.size(), 1u);
  parent = root->children[0].get();
  ASSERT_EQ(parent->caption, "Parent");
  ASSERT_EQ(parent->children.size(), 3u);
  EXPECT_EQ(parent->children[0]->caption, "Child");
  EXPECT_EQ(parent->children[0]->children[0]->uid, a);
  EXPECT_EQ(parent->children[1]->caption, "<bert>");

  // Renaming the root: one 602 per member of the subtree, kept by the server.
  sent_.clear();
  ASSERT_TRUE(pages_->groups_tree().setData(pages_->groups_tree().IndexOf(parent), "Head"));
  EXPECT_EQ(Numbers(), (std::vector<std::int32_t>{msg::kGroupsRename, msg::kGroupsRename, msg::kGroupsRename}));
  RefreshUsers();
  EXPECT_EQ(directory_.SearchUser(a)->Groups, std::vector<std::string>{"G=Child.Head"});
  EXPECT_EQ(directory_.SearchUser(b)->Groups, std::vector<std::string>{"G=Head"});

  // A profile filled by dropping a group: kept after a refresh and after a restart.
  const std::string rid = pages_->AddProfile("Heads");
  pages_->cShowProfiles();
  pages_->OpenProfile(rid);
  sent_.clear();
  pages_->ProfileDrop(kTagProfileUsersGroups, {{kNodeGroup, "", "G=Head", "", "Head", 1}});
  EXPECT_EQ(Numbers(), std::vector<std::int32_t>{msg::kProfileSet});
  RefreshProfiles();
  ASSERT_NE(directory_.SearchProfile(rid), nullptr);
  EXPECT_EQ(directory_.SearchProfile(rid)->Objects, std::vector<std::string>{"G=Head"});
  pages_->SetProfile({b}, rid);
  RefreshUsers();
  EXPECT_EQ(directory_.SearchUser(b)->RID, rid);

  link_->Close();
  server_.Stop();
  server_.Run();
  directory_.ClearUsers();
  directory_.ClearProfiles();
  connects_ = window_.show_connect;
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(Until([&] { return directory_.SearchProfile(rid) != nullptr && directory_.SearchUser(c) != nullptr; }));
  EXPECT_EQ(directory_.SearchProfile(rid)->Identity, "Heads");
  EXPECT_EQ(directory_.SearchProfile(rid)->Objects, std::vector<std::string>{"G=Head"});
  EXPECT_EQ(directory_.SearchUser(b)->RID, rid);

  // Three users deleted: one 803, and the server no longer lists them.
  sent_.clear();
  pages_->DeleteUsers({a, b, c});
  ASSERT_EQ(Numbers(), std::vector<std::int32_t>{msg::kUserDelete});
  int uids = 0;
  records_.back().ForEachPair([&](std::int32_t tag, ByteView) {
    uids += tag == dir_tag::kDeleteUID;
    return true;
  });
  EXPECT_EQ(uids, 3);
  // The server still lists the user that stays, and none of the three.
  RefreshUsers();
  EXPECT_EQ(directory_.SearchUser(a), nullptr);
  EXPECT_EQ(directory_.SearchUser(b), nullptr);
  EXPECT_EQ(directory_.SearchUser(c), nullptr);
  EXPECT_NE(directory_.SearchUser(d), nullptr);
}

TEST_F(ConsoleAgainstServer, AUserAddedHereLogsOnFromTheHeadlessClient) {
  server_.Start([](tavrel::store::ServerSettings& s) { s.Encrypt = 106; });
  ASSERT_TRUE(Connect());
  const std::string uid = pages_->AddUser({"kim", "kim-password", false, ""});
  RefreshUsers();
  ASSERT_NE(directory_.SearchUser(uid), nullptr);
  EXPECT_EQ(directory_.SearchUser(uid)->STI, kStatusOffline);

  life::TempFolder client("tavrel-console-client");
  test_support::WriteClientFolder(client.path(), uid, "127.0.0.1:" + std::to_string(server_.client_port()),
                                  TAVREL_HEADLESS_PROGRAM);
  QUdpSocket probe;
  probe.bind(QHostAddress::LocalHost, 0);
  const life::ChildProcess::Options options = test_support::ClientRun(client.path(), {"/SUPPRESS"}, probe.localPort());
  probe.close();
  life::ChildProcess headless(options);
  // The console sees the user online once the client has logged on as that user.
  EXPECT_TRUE(Until([&] {
    RefreshUsers();
    const TUser* user = directory_.SearchUser(uid);
    return user != nullptr && user->STI != kStatusOffline;
  })) << life::ReadFile(client / "stderr");
  // The client names itself; the account made here stays.
  EXPECT_EQ(directory_.SearchUser(uid)->Account, "kim");
  headless.Signal(SIGTERM);
  headless.Wait();
}

// A user logs on and off while the console looks at its lists: the user's new logon time and
// presence show without a refresh; once the user's place in the lists is known (its name and
// groups, from its first logon), they are drawn in place and the page in view is not built
// again (the profile the administrator opened stays open).
TEST_F(ConsoleAgainstServer, ALogonShowsInTheListsWithoutARefresh) {
  server_.Start([](tavrel::store::ServerSettings& s) { s.Encrypt = 106; });
  ASSERT_TRUE(Connect());
  // A user made a while ago.
  TUser made;
  made.UID = CreateUniqueID();
  made.Identity = "kim";
  made.Type = kUserTypeLocal;
  made.LastLogon = 45001.5;
  made.Account = "kim";
  made.Password = cEncryptString("kim-password");
  link_->Send(out::UserAdd(made));
  const std::string& uid = made.UID;
  RefreshUsers();
  pages_->cShowUsers();
  const TUser* user = directory_.SearchUser(uid);
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(user->LastLogon, 45001.5);
  // Two profiles; the one opened is not the first, which the page would open when built again.
  pages_->AddProfile("Sales");
  pages_->AddProfile("Support");
  const std::string opened = directory_.profiles().back()->RID;
  QObject::connect(pages_.get(), &ConsolePages::showPageRequested, pages_.get(), [this] { pages_->cShowProfiles(); });
  const int row = pages_->users().RowOf(uid);
  ASSERT_GE(row, 0);
  int redrawn = 0;
  QObject::connect(&pages_->users(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
    redrawn += from.row() <= row && row <= to.row();
  });

  // The client goes by the user's name.
  life::TempFolder client("tavrel-console-client");
  ASSERT_TRUE(test_support::MakeClientFolder(client.path(), uid, "127.0.0.1:" + std::to_string(server_.client_port()),
                                             TAVREL_HEADLESS_PROGRAM, "Tavrel", "kim"));
  const auto run = [&] {
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return std::make_unique<life::ChildProcess>(test_support::ClientRun(client.path(), {"/SUPPRESS"}, probe.localPort()));
  };
  // The first logon names the user's groups, which places the user anew.
  auto headless = run();
  ASSERT_TRUE(Until([&] { return user->STI != kStatusOffline; })) << life::ReadFile(client / "stderr");
  const double first = user->LastLogon;
  EXPECT_GT(first, 45001.5);
  // Signed off, and back: each drawn in place, the new logon time with the second.
  const struct {
    const char* step;
    bool online;
  } steps[] = {{"off", false}, {"on again", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    pages_->OpenProfile(opened);
    redrawn = 0;
    if (step.online) {
      headless = run();
    } else {
      headless->Signal(SIGTERM);
      headless->Wait();
    }
    ASSERT_TRUE(Until([&] { return (user->STI != kStatusOffline) == step.online && redrawn > 0; }))
        << life::ReadFile(client / "stderr");
    EXPECT_EQ(user->LastLogon > first, step.online);
    EXPECT_EQ(pages_->users().data(pages_->users().index(row, kColLastLogon)).toString(), DateTimeText(user->LastLogon));
    EXPECT_EQ(pages_->current_profile(), opened) << "the page was built again";
  }
  headless->Signal(SIGTERM);
  headless->Wait();
}

TEST_F(ConsoleAgainstServer, AServerKeyOfAnotherSizeMakesOnePairOfThatSize) {
  // The server's own pair, made at 1024 bits before it first starts.
  {
    tavrel::store::ServerTables tables(server_.data().path(), [](std::string_view) {});
    tavrel::store::KeyStore server_keys(tables, cIntToRSAKeySize(1024));
    server_keys.cPrepareTDCertificate();
    ASSERT_NE(server_keys.key(), nullptr);
    ASSERT_EQ(server_keys.key()->key_bits(), 1024);
    tables.CloseSharedTables();
  }
  server_.Start([](tavrel::store::ServerSettings& s) { s.Encrypt = 103; });
  ASSERT_TRUE(Connect());
  // A fresh store: one pair, of the server key's size, and one notice.
  EXPECT_EQ(notices_, 1);
  EXPECT_EQ(keys_->makes(), 1);
  EXPECT_EQ(link_->own_key().key_bits(), 1024);
  KeyStore stored(folder_ / "MyCertificate", log_);
  RsaKey pair;
  ASSERT_TRUE(stored.RefreshTDCertificate(pair));
  EXPECT_EQ(pair.PublicKeyBytes(), link_->own_key().PublicKeyBytes());
}

// A link that backs up: the server stops reading while the console sends the records of one
// command, and a user list arrives in the middle of them. The command's records are made
// before the first goes out, so the list may rebuild the users and the trees meanwhile.
class ConsoleUnderBackPressure : public ::testing::Test {
 protected:
  static constexpr int kMembers = 300;

  ConsoleUnderBackPressure() {
    link_.SetHandler(msg::kUsersGroupsSet, [this](TaggedRecord& r) {
      ++user_lists_;
      lists_mid_command_ += link_.outgoing_bytes() > 0 ? 1 : 0;
      pages_.cInUsersGroupsSet(r);
    });
    // As the window does: the page in view is built again from the list.
    QObject::connect(&pages_, &ConsolePages::showPageRequested, [this] { pages_.cShowGroups(); });
  }

  // `count` local users from `first` on, each a member of the group.
  static TaggedRecord Members(int first, int count, const std::string& group) {
    TaggedRecord list = TaggedRecord::WithMessage(msg::kUsersGroupsSet);
    for (int i = first; i < first + count; ++i) {
      char uid[48];
      std::snprintf(uid, sizeof uid, "{%08d-0000-0000-0000-000000000000}", i);
      list.AddString(dir_tag::kUID, uid)
          .AddString(dir_tag::kIdentity, "<user" + std::to_string(i) + ">")
          .AddInteger(dir_tag::kType, kUserTypeLocal)
          .AddString(dir_tag::kGroupPath, group);
    }
    return list;
  }

  // The largest send buffer the system may give a link.
  static std::size_t LargestSocketBuffer() {
    std::size_t largest = 4u << 20;
    if (std::ifstream sizes("/proc/sys/net/ipv4/tcp_wmem"); sizes) sizes >> largest >> largest >> largest;
    return largest;
  }

  // The next record makes the server stop reading and send `list`; it reads again once `resume`
  // holds. The marker goes out before the command, so that the whole command backs up.
  void StallAtMarker(TaggedRecord list, std::function<bool()> resume) {
    constexpr std::int32_t kMarker = 9998;
    server_.stall_after = [this, list = std::move(list)](const TaggedRecord& r) {
      if (r.MessageNumber() != kMarker) return false;
      server_.Send(list);
      return true;
    };
    server_.resume_when = std::move(resume);
    link_.Send(TaggedRecord::WithMessage(kMarker).AddString(1, "marker"));
  }

  life::TempFolder folder_{"tavrel-console-pressure"};
  ConsoleLog log_{folder_.path()};
  FakeWindow window_;
  KeyStore keys_{folder_ / "MyCertificate", log_};
  ConsoleLink link_{LinkSettings{}, keys_, log_, window_};
  ConsoleDirectory directory_;
  ConsolePages pages_{directory_, log_, [this](const TaggedRecord& r) { link_.Send(r); }};
  FakeConsoleServer server_{0, true};
  int user_lists_ = 0;
  int lists_mid_command_ = 0;
};

// While a handler of the link waits (here a window that keeps the question about a greeting
// without a key inside the link's handler), a server that goes on sending is held back: the
// console keeps a bounded amount, not the flood.
TEST(ConsoleWhileAsking, AServerFloodingDuringAQuestionIsHeldBack) {
  life::TempFolder folder{"tavrel-console-asking"};
  ConsoleLog log{folder.path()};
  FakeConsoleServer server{0, false};
  struct AskingWindow : FakeWindow {
    std::function<void()> while_asked;
    void AcceptServerKey(const std::string& fingerprint, std::function<void(bool)> answered) override {
      if (while_asked) while_asked();
      FakeWindow::AcceptServerKey(fingerprint, [answered](bool) { answered(false); });
    }
  } window;
  KeyStore keys{folder / "MyCertificate", log};
  ConsoleLink link{LinkSettings{}, keys, log, window};
  constexpr std::size_t kFlood = 64u << 20;
  std::size_t most = 0;
  window.while_asked = [&] {
    // As a modal question would: events run while the user thinks; the server sends records
    // of no meaning to the console.
    TaggedRecord filler = TaggedRecord::WithMessage(9999);
    filler.AddString(1, std::string(32 << 10, 'f'));
    for (std::size_t sent = 0; sent < kFlood; sent += 32 << 10) server.Send(filler);
    ASSERT_TRUE(Until([&] {
      most = std::max(most, link.held_bytes());
      return server.unsent_bytes() == 0 || link.held_bytes() >= static_cast<std::size_t>(kLinkReadBuffer);
    }, 60s));
  };
  link.Open("127.0.0.1", static_cast<std::uint16_t>(server.port()));
  ASSERT_TRUE(Until([&] { return !window.fingerprints.empty() && !link.Connected(); }, 90s));
  EXPECT_LT(most, static_cast<std::size_t>(kLinkReadBuffer) + (1u << 20)) << "the console took the whole flood";
}

TEST_F(ConsoleUnderBackPressure, AListArrivingMidCommandLeavesItsRecordsWhole) {
  // Long group names and accounts make the records large, so that each command outgrows every
  // buffer the system may give the link.
  const std::size_t size = LargestSocketBuffer();
  const std::string name(std::max<std::size_t>(12000, size / kMembers + 1000), 'g');
  const std::string group = "G=" + name;
  const std::string target = "G=" + std::string(name.size(), 't');
  const std::string account(size + (1u << 20), 'a');
  bool with_target = false;
  server_.answers[msg::kUsersGroupsGet] = [&] {
    TaggedRecord list = Members(0, kMembers, group);
    // One more user makes a second group, where the users are dropped.
    if (with_target) {
      list.AddString(dir_tag::kUID, "{99999999-0000-0000-0000-000000000000}")
          .AddString(dir_tag::kIdentity, "<target>")
          .AddInteger(dir_tag::kType, kUserTypeLocal)
          .AddString(dir_tag::kGroupPath, target);
    }
    return list;
  };
  const auto group_node = [](ConsolePages& pages, const std::string& path) -> TreeNode* {
    for (const auto& child : pages.groups_tree().root()->children)
      if (child->text == path) return child.get();
    return nullptr;
  };
  const auto uid = [](int i) {
    char text[48];
    std::snprintf(text, sizeof text, "{%08d-0000-0000-0000-000000000000}", i);
    return std::string(text);
  };
  struct Case {
    const char* command;
    std::int32_t number;
    int records;  // of that number
    std::function<void(ConsolePages&)> run;
    // Each record of the command is whole: what names it (the members must all differ).
    std::function<std::string(const TaggedRecord&)> check;
  };
  const Case cases[] = {
      {"rename", msg::kGroupsRename, kMembers,
       [&](ConsolePages& pages) {
         TreeModel& tree = pages.groups_tree();
         ASSERT_TRUE(tree.setData(tree.index(0, 0), "Renamed"));
       },
       [&](const TaggedRecord& r) {
         EXPECT_EQ(r.cGetString(dir_tag::kOldPath), group);
         EXPECT_EQ(r.cGetString(dir_tag::kNewPath), "G=Renamed");
         return std::string(r.cGetString(dir_tag::kGroupUID));
       }},
      {"delete", msg::kGroupsDelete, kMembers,
       [&](ConsolePages& pages) { pages.DeleteGroupNodes({group_node(pages, group)}); },
       [&](const TaggedRecord& r) {
         EXPECT_EQ(r.cGetString(dir_tag::kGroupsPath), group);
         return std::string(r.cGetString(dir_tag::kGroupUID));
       }},
      {"drop", msg::kGroupsAdd, kMembers,
       [&](ConsolePages& pages) {
         std::vector<DraggedNode> dragged;
         for (int i = 0; i < kMembers; ++i)
           dragged.push_back({kNodeUser, uid(i), group, group, "<user" + std::to_string(i) + ">", 0});
         TreeNode* to = group_node(pages, target);
         ASSERT_NE(to, nullptr);
         pages.GroupsDrop(kTagGroupsUsers, dragged, to);
       },
       [&](const TaggedRecord& r) {
         EXPECT_EQ(r.cGetString(dir_tag::kGroupsPath), target);
         return std::string(r.cGetString(dir_tag::kGroupUID));
       }},
      {"edit user", msg::kUserEdit, 1,
       [&](ConsolePages& pages) { pages.EditUser(uid(7), UserForm{account, "", true, "{R}"}); },
       [&](const TaggedRecord& r) {
         EXPECT_EQ(r.cGetString(dir_tag::kUID), uid(7));
         EXPECT_EQ(r.cGetString(dir_tag::kAccount), account);
         EXPECT_EQ(r.cGetString(dir_tag::kRID), "{R}");
         return std::string(r.cGetString(dir_tag::kUID));
       }},
  };
  int first_new = kMembers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    with_target = c.number == msg::kGroupsAdd;
    link_.Close();
    server_.records.clear();
    user_lists_ = 0;
    lists_mid_command_ = 0;
    directory_.ClearUsers();
    link_.Open("127.0.0.1", static_cast<std::uint16_t>(server_.port()));
    ASSERT_TRUE(Until([&] { return link_.approved() && user_lists_ == 1; }, 30s));
    pages_.cShowGroups();
    const std::size_t users = kMembers + (with_target ? 1 : 0);
    ASSERT_EQ(directory_.users().size(), users);
    ASSERT_NE(group_node(pages_, group), nullptr);
    ASSERT_EQ(group_node(pages_, group)->children.size(), static_cast<std::size_t>(kMembers));

    // As the command starts, the server stops reading and sends a list that adds users.
    const std::size_t before = server_.records.size();
    StallAtMarker(Members(first_new, kMembers, group), [&] { return user_lists_ == 2; });
    first_new += kMembers;
    c.run(pages_);
    ASSERT_TRUE(Until([&] { return server_.Count(c.number) == c.records; }, 60s))
        << server_.Count(c.number) << " records, " << user_lists_ << " lists";

    // The list came while the command's records waited to go, and they are all whole.
    ASSERT_EQ(user_lists_, 2);
    EXPECT_EQ(lists_mid_command_, 1);
    std::set<std::string> members;
    for (std::size_t i = before; i < server_.records.size(); ++i) {
      const TaggedRecord& r = server_.records[i];
      if (r.MessageNumber() == c.number) members.insert(c.check(r));
    }
    EXPECT_EQ(members.size(), static_cast<std::size_t>(c.records));
    if (c.number == msg::kUserEdit) {
      ASSERT_TRUE(Until([&] { return server_.Count(msg::kUserProfile) == 1; }, 30s));
      for (const TaggedRecord& r : server_.records) {
        if (r.MessageNumber() == msg::kUserProfile) {
          EXPECT_EQ(r.cGetString(dir_tag::kRID), "{R}");
        }
      }
    }
    EXPECT_EQ(directory_.users().size(), users + kMembers);
    EXPECT_TRUE(link_.approved());
  }
}

// A command sent while the server does not read waits in the link, not in the caller: the
// caller goes on at once, and a Connect to another server meanwhile is kept, not cancelled by
// the old link's records; none of them reaches the new server.
TEST_F(ConsoleUnderBackPressure, ASendToAStalledServerWaitsInTheLinkNotInTheCaller) {
  const std::string group = "G=" + std::string(std::max<std::size_t>(12000, LargestSocketBuffer() / kMembers + 1000), 'g');
  server_.answers[msg::kUsersGroupsGet] = [&] { return Members(0, kMembers, group); };
  link_.Open("127.0.0.1", static_cast<std::uint16_t>(server_.port()));
  ASSERT_TRUE(Until([&] { return link_.approved() && user_lists_ == 1; }, 30s));
  pages_.cShowGroups();

  // The server reads again after a while, whatever happens: a rename that waited for it would
  // take that long.
  constexpr qint64 kStallMs = 5000;
  QElapsedTimer stalled;
  stalled.start();
  StallAtMarker(TaggedRecord::WithMessage(msg::kUsersGroupsSet), [&] { return stalled.elapsed() > kStallMs; });
  FakeConsoleServer other;
  // Meant to come while the command's records wait: from the events, as a click would.
  QTimer::singleShot(300, [&] { link_.Open("127.0.0.1", static_cast<std::uint16_t>(other.port())); });
  QElapsedTimer took;
  took.start();
  ASSERT_TRUE(pages_.groups_tree().setData(pages_.groups_tree().index(0, 0), "Renamed"));
  EXPECT_LT(took.elapsed(), kStallMs / 2) << "the rename waited for the server";
  EXPECT_GT(link_.outgoing_bytes(), 0u);

  ASSERT_TRUE(Until([&] { return other.connected() && link_.approved(); }, 30s));
  EXPECT_EQ(link_.outgoing_bytes(), 0u);
  // Past the first server's stall, the link to the other one stands.
  ASSERT_TRUE(Until([&] { return stalled.elapsed() > kStallMs + 1000; }, 30s));
  EXPECT_TRUE(link_.approved());
  EXPECT_TRUE(other.connected());
  EXPECT_EQ(other.Count(msg::kGroupsRename), 0);
}

}  // namespace
}  // namespace tavrel::console::test
