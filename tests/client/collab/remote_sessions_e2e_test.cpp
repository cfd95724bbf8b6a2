// Remote-control negotiation, application sharing and voice between headless clients in this
// process and the built server. The remote control and voice programs are a stand-in that
// records its arguments, its switch file and the lines posted to its window title; each client
// keeps its window titles in its own folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <QFile>
#include <mutex>
#include <thread>

#include "client/collab/headless_app_share_window.h"
#include "client/collab/remote_sessions.h"
#include "e2e_fixture.h"
#include "platform/program_launcher.h"
#include "tests/server_audit/audit_fake.h"

namespace tavrel::e2e {
namespace {

using client::ClientRuntime;
using client::CollaborationServices;
using client::RemoteSessions;
using client::RuntimeOptions;
using client::testing::SessionClient;
using Args = std::vector<std::string>;

// The client's own folder for window titles, for as long as a call runs.
class LockDirScope {
 public:
  explicit LockDirScope(const std::string& dir) {
    if (const char* old = std::getenv("TAVREL_LOCK_DIR")) old_ = old;
    ::setenv("TAVREL_LOCK_DIR", dir.c_str(), 1);
  }
  ~LockDirScope() {
    if (old_) ::setenv("TAVREL_LOCK_DIR", old_->c_str(), 1);
    else ::unsetenv("TAVREL_LOCK_DIR");
  }

 private:
  std::optional<std::string> old_;
};

class ClientLauncher final : public platform::ProgramLauncher {
 public:
  explicit ClientLauncher(std::shared_ptr<std::string> dir) : dir_(std::move(dir)) {}
  bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& folder) override {
    LockDirScope scope(*dir_);
    return real_.StartDetached(program, arguments, folder);
  }

 private:
  std::shared_ptr<std::string> dir_;
  platform::PosixProgramLauncher real_;
};

class ClientWindows final : public client::ProgramWindows {
 public:
  explicit ClientWindows(std::shared_ptr<std::string> dir) : dir_(std::move(dir)) {}
  bool Exists(std::string_view title) override {
    LockDirScope scope(*dir_);
    return real_.Exists(title);
  }
  bool Post(std::string_view title, std::string_view line) override {
    LockDirScope scope(*dir_);
    return real_.Post(title, line);
  }

 private:
  std::shared_ptr<std::string> dir_;
  client::TitleWindows real_;
};

// One start of the stand-in: its arguments, its switch file's lines, the lines posted to it.
struct Start {
  int pid = 0;
  Args args;
  std::vector<std::string> file;
  std::vector<std::string> lines;
  bool ready = false;
  std::string FileSwitch() const {
    for (const std::string& a : args)
      if (a.starts_with("/FILE=")) return a.substr(6);
    return {};
  }
  // The arguments without the switch file, whose name is random.
  Args Switches() const {
    Args out;
    for (const std::string& a : args)
      if (!a.starts_with("/FILE=")) out.push_back(a);
    return out;
  }
};

struct RemoteClient {
  RemoteClient(const std::string& uid, std::string identity) : identity(std::move(identity)) {
    auto dir = std::make_shared<std::string>();
    client = std::make_unique<SessionClient>(uid, [this, dir](RuntimeOptions& options) {
      options.launcher = std::make_unique<ClientLauncher>(dir);
      options.front_collaboration = [this, dir](ClientRuntime& rt,
                                                CollaborationServices& below) -> std::unique_ptr<CollaborationServices> {
        auto made = std::make_unique<RemoteSessions>(rt, below, std::make_unique<ClientWindows>(dir));
        sessions = made.get();
        windows = std::make_unique<client::HeadlessAppShareWindows>(made->sharing());
        made->sharing().set_window_factory(windows.get());
        return made;
      };
    });
    *dir = client->folder() + "../locks";
    for (const char* program : {"TavrelRem", "TavrelVC"})
      EXPECT_EQ(::symlink(TAVREL_STAND_IN, (client->folder() + program).c_str()), 0);
  }
  ~RemoteClient() {
    for (const char* program : {"TavrelRem", "TavrelVC"})
      for (const Start& s : Starts(program))
        if (s.pid > 0) ::kill(s.pid, SIGTERM);
  }
  std::vector<Start> Starts(const std::string& program) const {
    std::vector<Start> starts;
    QFile file(QString::fromStdString(client->folder() + program + ".calls"));
    if (!file.open(QIODevice::ReadOnly)) return starts;
    for (const QByteArray& raw : file.readAll().split('\n')) {
      const std::string line = raw.toStdString();
      if (line.starts_with("START ")) starts.push_back(Start{std::stoi(line.substr(6)), {}, {}, {}, false});
      if (starts.empty()) continue;
      if (line.starts_with("ARG ")) starts.back().args.push_back(line.substr(4));
      if (line.starts_with("FILE ")) starts.back().file.push_back(line.substr(5));
      if (line.starts_with("LINE ")) starts.back().lines.push_back(line.substr(5));
      if (line == "READY") starts.back().ready = true;
    }
    return starts;
  }
  std::string Raw(const std::string& program) const {
    QFile file(QString::fromStdString(client->folder() + program + ".calls"));
    return file.open(QIODevice::ReadOnly) ? "\n" + file.readAll().toStdString() : "\n<no calls>";
  }
  bool HasLine(const std::string& program, const std::string& text) const {
    for (const Start& s : Starts(program))
      if (std::find(s.lines.begin(), s.lines.end(), text) != s.lines.end()) return true;
    return false;
  }
  void SetOption(const std::string& name, bool on) {
    client->rt().store().WriteBool(client->rt().settings().SettingsKey("FOptions"), name + ".Checked", on);
  }
  void SetText(const std::string& name, const std::string& text) {
    client->rt().store().WriteText(client->rt().settings().SettingsKey("FOptions"), name + ".Text", text);
  }
  // `n` starts of the program, each done with its arguments.
  bool Started(const std::string& program, std::size_t n) const {
    const auto starts = Starts(program);
    return starts.size() == n && std::all_of(starts.begin(), starts.end(), [](const Start& s) { return s.ready; });
  }
  // The name this client's directory shows for a user.
  std::string DirectoryName(const std::string& uid) {
    const auto& users = client->rt().status().users();
    const auto it = users.find(uid);
    return it == users.end() || !it->second ? std::string() : it->second->Identity;
  }
  std::string address() { return client->rt().links().link().local_address; }
  client::AppSharing& sharing() { return sessions->sharing(); }
  std::string status() { return client->rt().windows().status_text(); }

  std::string identity;
  std::unique_ptr<client::HeadlessAppShareWindows> windows;  // outlives the runtime's sessions
  RemoteSessions* sessions = nullptr;
  std::unique_ptr<SessionClient> client;
};

// Only its owner can read the file.
bool Private(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

class RemoteSessionsE2E : public ServerFixture {
 protected:
  void StartAll(const std::function<void(store::ServerSettings&)>& more = {}) {
    const std::vector<SeedUser> users{{"UID-ANNA", "Anna"}, {"UID-BOB", "Bob"}, {"UID-CARL", "Carl"}};
    Seed(users);
    server::life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
      server::life_test::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(port_);
      s.Encrypt = 106;
      if (more) more(s);
    });
    server_ = std::make_unique<ChildProcess>(server::life_test::ServerProcess(TAVREL_SERVER_PROGRAM, data_, locks_));
    ASSERT_TRUE(server::life_test::WaitUntil(
        [&] { return server::life_test::Count(Log(), "Tavrel Server has started.") == 1 || !server_->running(); }));
    ASSERT_TRUE(server_->running());
    for (RemoteClient* c : {&anna, &bob}) {
      StartClient(*c->client);
      c->client->rt().state().run.OwnIdentity = c->identity;
      for (const char* confirm : {"CConfirmRemoteControl", "CConfirmAppShare", "CConfirmVoice"}) c->SetOption(confirm, false);
    }
  }
  RemoteClient anna{"UID-ANNA", "Anna"};
  RemoteClient bob{"UID-BOB", "Bob"};
};

TEST_F(RemoteSessionsE2E, RequestStartsTheHostAndTheViewerWithOneTokenBetweenThem) {
  StartAll();
  // The requester's options travel in 114; the target adds its own cursor switch first.
  anna.SetOption("CRemoteMouse", true);
  anna.SetOption("CRemoteNotify", true);
  anna.SetOption("CRemoteTimer", true);
  anna.SetText("ERemoteTimer", "5000");
  bob.SetOption("CRemoteCursor", true);

  anna.sessions->remote().cOutRemote({{"Bob", {"UID-BOB"}}});
  ASSERT_TRUE(Until([&] { return anna.Started("TavrelRem", 1); }))
      << anna.client->Log() << bob.client->Log() << ServerTail() << anna.Raw("TavrelRem") << bob.Raw("TavrelRem")
      << anna.status() << "|" << bob.status();
  const auto hosts = bob.Starts("TavrelRem");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].Switches(),
            (Args{"/NOCLIENT", "/CLOSE", "/CURSOR", "/NAME=" + bob.DirectoryName("UID-ANNA"), "/NOMOUSE", "/NOTIFY",
                  "/TIMER=5000"}));
  ASSERT_EQ(hosts[0].file.size(), 1u);
  ASSERT_TRUE(hosts[0].file[0].starts_with("/TOKEN="));
  const std::string token = hosts[0].file[0].substr(7);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(Private(hosts[0].FileSwitch()));

  const Start viewer = anna.Starts("TavrelRem")[0];
  EXPECT_EQ(viewer.Switches(), (Args{"/CLOSE", "/NOLUMIVAR", "/CAPTION=Remote: " + anna.DirectoryName("UID-BOB"),
                                     "/CONNECT=" + bob.address()}));
  EXPECT_EQ(viewer.file, (std::vector<std::string>{"/PASSWORD=" + token}));
  EXPECT_TRUE(Private(viewer.FileSwitch()));
  EXPECT_TRUE(Until([&] { return anna.status().empty(); })) << anna.status();

  // The host already runs: it is not started again and takes the next viewer's token.
  ASSERT_TRUE(Until([&] { return bob.Started("TavrelRem", 1); }));
  anna.sessions->remote().cOutRemote({{"Bob", {"UID-BOB"}}});
  ASSERT_TRUE(Until([&] { return anna.Started("TavrelRem", 2); })) << bob.client->Log();
  EXPECT_EQ(bob.Starts("TavrelRem").size(), 1u);
  const std::string second = anna.Starts("TavrelRem")[1].file.at(0).substr(10);
  EXPECT_NE(second, token);
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "TOKEN " + second); }));
}

// Settings records that no approved request of the same user precedes start nothing.
TEST_F(RemoteSessionsE2E, SettingsWithoutTheMatchingRequestAreIgnored) {
  StartAll();
  auto carl = Scripted("UID-CARL", "Carl");
  ASSERT_TRUE(carl);
  const auto to_bob = [&](TaggedRecord record) {
    const std::string channel = CreateUniqueID();
    record.cSetString(9, channel);
    TaggedRecord join = TaggedRecord::WithMessage(1);
    join.AddString(9, channel).AddString(10, "UID-BOB");
    ASSERT_TRUE(carl->Send(join) && carl->Send(record));
  };
  const auto settings = [](const std::string& uid, const std::string& id) {
    TaggedRecord r = TaggedRecord::WithMessage(114);
    r.AddString(9, "").AddString(10, uid).AddString(100, "Carl").AddBoolean(101, false).AddString(112, id);
    return r;
  };
  const auto request = [](const std::string& id) {
    TaggedRecord r = TaggedRecord::WithMessage(108);
    r.AddString(9, "").AddString(10, "UID-CARL").AddString(17, "Carl").AddString(112, id);
    return r;
  };
  struct Case {
    const char* name;
    bool password;     // the target asks for a password
    bool request;      // a 108 of Carl's comes first
    bool settings_as;  // the 114 claims Anna instead of Carl
  };
  const Case cases[] = {
      {"no request at all", false, false, false},
      {"request of another user", false, true, true},
      {"password asked, never answered", true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bob.SetOption("CRemoteHost", c.password);
    bob.SetText("ERemoteHost", "secret");
    const std::string id = CreateUniqueID();
    if (c.request) to_bob(request(id));
    to_bob(settings(c.settings_as ? "UID-ANNA" : "UID-CARL", id));
    // A notice sent after them shows that Bob has handled them.
    const std::string marker = "marker " + std::to_string(++n);
    TaggedRecord inform = TaggedRecord::WithMessage(107);
    inform.AddString(9, "").AddString(100, marker);
    to_bob(inform);
    ASSERT_TRUE(Until([&] { return bob.status() == marker; })) << bob.status() << bob.client->Log();
    EXPECT_TRUE(bob.Starts("TavrelRem").empty());
  }
}

// The audit server sees the target's receipts: received, then refused for a wrong password; a
// password that differs only in case and surrounding blanks is taken.
TEST_F(RemoteSessionsE2E, WrongPasswordIsRefusedWithStateFourSeenByTheAudit) {
  server::audit_test::AuditListener listener;
  std::mutex lock;
  std::vector<std::pair<std::string, std::int32_t>> receipts;  // UID, state
  std::atomic<bool> approved{false};
  std::atomic<bool> stop{false};
  std::thread audit([&] {
    auto fake = listener.Accept(kCipherFixedStream);
    if (!fake || !fake->Handshake().approved) return;
    approved = true;
    while (!stop) {
      const auto got = fake->Read(std::chrono::milliseconds(200));
      if (got && got->number == 1700) {
        std::lock_guard<std::mutex> hold(lock);
        receipts.emplace_back(got->record.cGetString(10), got->record.cGetInteger(113));
      }
    }
  });
  StartAll([&](store::ServerSettings& s) {
    s.AuditEnable = true;
    s.AuditIP = listener.address();
    s.AuditName = "Ledger";
    s.AuditRemote = true;
  });
  ASSERT_TRUE(Until([&] { return approved.load(); }));
  const auto states = [&] {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::int32_t> out;
    for (const auto& [uid, state] : receipts) out.push_back(state);
    return out;
  };

  bob.SetOption("CRemoteHost", true);
  bob.SetText("ERemoteHost", " Secret ");
  anna.SetText("ERemoteClient", "wrong");
  anna.sessions->remote().cOutRemote({{"Bob", {"UID-BOB"}}});
  EXPECT_TRUE(Until([&] { return states() == std::vector<std::int32_t>{2, 4}; })) << ::testing::PrintToString(states());
  EXPECT_TRUE(Until([&] { return anna.status() == "Remote, incorrect password."; })) << anna.status();
  {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& [uid, state] : receipts) EXPECT_EQ(uid, "UID-BOB");
  }
  EXPECT_TRUE(bob.Starts("TavrelRem").empty());
  EXPECT_FALSE(bob.sessions->remote().password_verified());

  anna.SetText("ERemoteClient", "sEcReT");
  anna.sessions->remote().cOutRemote({{"Bob", {"UID-BOB"}}});
  EXPECT_TRUE(Until([&] { return states().size() == 4; })) << ::testing::PrintToString(states());
  EXPECT_EQ(states(), (std::vector<std::int32_t>{2, 4, 2, 3}));
  EXPECT_TRUE(Until([&] { return bob.Started("TavrelRem", 1) && anna.Started("TavrelRem", 1); }));
  EXPECT_TRUE(bob.sessions->remote().password_verified());
  stop = true;
  audit.join();
}

TEST_F(RemoteSessionsE2E, SharingStartsTheChosenHostAndItsViewersAndControlsLockTheHost) {
  StartAll();
  bob.SetOption("CAppShareTimer", true);
  bob.SetText("EAppShareTimer", "2000");
  bob.SetOption("CAppShareCursor", true);
  const std::string id = anna.sharing().cOutAppShareCreate({{"Bob", {"UID-BOB"}}});
  const auto lists_both = [&](RemoteClient& c) {
    auto* w = c.windows->Window(id);
    return w && w->visible() && w->rows().size() == 2;
  };
  ASSERT_TRUE(Until([&] { return lists_both(anna) && lists_both(bob); })) << anna.client->Log() << bob.client->Log();
  EXPECT_TRUE(anna.windows->Window(id)->owner_buttons());
  EXPECT_FALSE(bob.windows->Window(id)->owner_buttons());
  EXPECT_EQ(anna.windows->Window(id)->rows().at("UID-BOB").image, client::kAppShareImageControl);

  anna.sharing().cOutAppShareMakeHost(id, "UID-BOB");
  ASSERT_TRUE(Until([&] { return anna.Started("TavrelRem", 1); })) << bob.client->Log();
  ASSERT_TRUE(Until([&] { return bob.Started("TavrelRem", 1); }));
  const auto hosts = bob.Starts("TavrelRem");
  EXPECT_EQ(hosts[0].Switches(), (Args{"/NOCLIENT", "/CLOSE", "/TIMER=2000", "/CURSOR"}));
  ASSERT_EQ(hosts[0].file.size(), 1u);
  const Start viewer = anna.Starts("TavrelRem")[0];
  EXPECT_EQ(viewer.Switches(),
            (Args{"/CLOSE", "/APPSHARE", "/NOLUMIVAR", "/CONNECT=" + bob.address(), "/CAPTION=AppShare: Bob"}));
  EXPECT_TRUE(Private(viewer.FileSwitch()));
  EXPECT_EQ(viewer.file, (std::vector<std::string>{"/PASSWORD=" + hosts[0].file[0].substr(7)}));

  // Controls off and on reach the host's program.
  anna.sharing().cOutAppShareUserControls(id, "UID-BOB", false);
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "CONTROL 101"); }));
  EXPECT_TRUE(Until([&] { return anna.windows->Window(id)->rows().at("UID-BOB").image == client::kAppShareImageNoControl; }));
  anna.sharing().cOutAppShareUserControls(id, "UID-BOB", true);
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "CONTROL 100"); }));

  // The owner leaves; the last member's leave closes the session and its host program.
  anna.windows->Window(id)->CloseWindow();
  ASSERT_TRUE(Until([&] { return !anna.sharing().SearchAppShare(id) && bob.sharing().SearchAppShare(id) &&
                                 bob.sharing().SearchAppShare(id)->Users.size() == 1; }));
  bob.windows->Window(id)->CloseWindow();
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "CONTROL 102"); }));
  EXPECT_TRUE(Until([&] { return !bob.sharing().SearchAppShare(id); }));
}

TEST_F(RemoteSessionsE2E, VoiceConferenceStartsTheServerThenInvitesTheClients) {
  StartAll();
  anna.sharing().cOutVoiceCreate({{"Bob", {"UID-BOB"}}});
  ASSERT_TRUE(Until([&] { return bob.Started("TavrelVC", 1); })) << anna.client->Log() << bob.client->Log();
  ASSERT_TRUE(anna.Started("TavrelVC", 1));
  EXPECT_EQ(anna.Starts("TavrelVC")[0].args, (Args{"/SERVER", "/CONNECT=" + anna.address(), "/IDENTITY=Anna"}));
  EXPECT_EQ(bob.Starts("TavrelVC")[0].args, (Args{"/CONNECT=" + anna.address(), "/IDENTITY=Bob"}));
}

}  // namespace
}  // namespace tavrel::e2e
