/*
 * Runs the built server with three seeded users and two clients, Anna and Bob, in one process,
 * each building a RemoteSessions layer and session windows inside its runtime options. Each
 * client's launcher and window lookup wrap the POSIX launcher and the title windows, setting
 * TAVREL_LOCK_DIR to that client's lock folder around every call, so the two clients keep apart
 * the titles they look up. The program at TAVREL_STAND_IN, linked into each client folder, writes
 * a .calls file that Starts parses into one record per start. StartAll must run before the clients
 * are used, and destroying a client sends SIGTERM to every pid recorded.
 */
#pragma once
// Two headless clients in this process on the built server, each with remote control,
// application sharing and voice, whose programs are a stand-in that records its arguments, its
// switch file and the lines posted to its window title; each client keeps its window titles in
// its own folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/collab/app_share_window.h"
#include "client/collab/headless_app_share_window.h"
#include "client/collab/remote_sessions.h"
#include "e2e_fixture.h"
#include "platform/program_launcher.h"

namespace tavrel::e2e {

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
    // The old value is copied before setenv because a later setenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv("TAVREL_LOCK_DIR")) old_ = old;
    ::setenv("TAVREL_LOCK_DIR", dir.c_str(), 1);
  }
  // Restores the previous value, or removes the variable if there was none, so the environment is
  // left as it was found.
  ~LockDirScope() {
    if (old_) ::setenv("TAVREL_LOCK_DIR", old_->c_str(), 1);
    else ::unsetenv("TAVREL_LOCK_DIR");
  }

 private:
  std::optional<std::string> old_;
};

// Routes every start through the real launcher while this client's lock folder is set in the
// environment.
class ClientLauncher final : public platform::ProgramLauncher {
 public:
  explicit ClientLauncher(std::shared_ptr<std::string> dir) : dir_(std::move(dir)) {}
  bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& folder) override {
    LockDirScope scope(*dir_);
    return real_.StartDetached(program, arguments, folder);
  }
  int StartWatched(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& folder) override {
    LockDirScope scope(*dir_);
    return real_.StartWatched(program, arguments, folder);
  }

 private:
  // Shared with the owning RemoteClient, which fills it only after the SessionClient exists, so
  // the folder is read at call time rather than at construction.
  std::shared_ptr<std::string> dir_;
  platform::PosixProgramLauncher real_;
};

// Does the same as ClientLauncher for window lookups and posted lines.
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
  // Returns the text after the six-character "/FILE=" prefix of the first such argument, or an
  // empty string if there is none; "/FILE=/tmp/a" gives "/tmp/a".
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
  // `qt`: the real session windows (offscreen) in place of the headless ones.
  RemoteClient(const std::string& uid, std::string identity, bool qt = false) : identity(std::move(identity)) {
    // Starts empty because the client folder is known only once the SessionClient below is built;
    // it is filled in before any program can start.
    auto dir = std::make_shared<std::string>();
    client = std::make_unique<SessionClient>(uid, [this, dir, qt](RuntimeOptions& options) {
      options.launcher = std::make_unique<ClientLauncher>(dir);
      options.front_collaboration = [this, dir, qt](ClientRuntime& rt,
                                                CollaborationServices& below) -> std::unique_ptr<CollaborationServices> {
        auto made = std::make_unique<RemoteSessions>(rt, below, std::make_unique<ClientWindows>(dir));
        // A non-owning pointer, since the runtime takes ownership of `made` when it is returned.
        sessions = made.get();
        if (qt) {
          qt_windows = std::make_unique<client::windows::QtAppShareWindows>(made->sharing());
          made->sharing().set_window_factory(qt_windows.get());
        } else {
          windows = std::make_unique<client::HeadlessAppShareWindows>(made->sharing());
          made->sharing().set_window_factory(windows.get());
        }
        return made;
      };
    });
    *dir = client->folder() + "../locks";
    // A failed link, for example when the name already exists, is reported as a failure but
    // construction goes on.
    for (const char* program : {"TavrelRem", "TavrelVC"})
      EXPECT_EQ(::symlink(TAVREL_STAND_IN, (client->folder() + program).c_str()), 0);
  }
  // Stops every program start whose recorded pid is positive.
  ~RemoteClient() {
    for (const char* program : {"TavrelRem", "TavrelVC"})
      for (const Start& s : Starts(program))
        if (s.pid > 0) ::kill(s.pid, SIGTERM);
  }
  // Lines before the first START are ignored. Each START opens a record, ARG, FILE and LINE append
  // to the latest one, and READY marks it done. "START 42\nARG /X\nREADY" gives one start with pid
  // 42, args {"/X"}, ready. A missing file gives no starts.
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
    // The leading newline puts the dump on its own line when it is streamed after a failure
    // message.
    return file.open(QIODevice::ReadOnly) ? "\n" + file.readAll().toStdString() : "\n<no calls>";
  }
  // True if any start of the program received exactly this line.
  bool HasLine(const std::string& program, const std::string& text) const {
    for (const Start& s : Starts(program))
      if (std::find(s.lines.begin(), s.lines.end(), text) != s.lines.end()) return true;
    return false;
  }
  // Writes "<name>.Checked" under this client's FOptions settings key.
  void SetOption(const std::string& name, bool on) {
    client->rt().store().WriteBool(client->rt().settings().SettingsKey("FOptions"), name + ".Checked", on);
  }
  void SetText(const std::string& name, const std::string& text) {
    client->rt().store().WriteText(client->rt().settings().SettingsKey("FOptions"), name + ".Text", text);
  }
  // `n` starts of the program, each done with its arguments.
  bool Started(const std::string& program, std::size_t n) const {
    const auto starts = Starts(program);
    // Exactly `n` starts are required, so a third start makes a check for two fail.
    return starts.size() == n && std::all_of(starts.begin(), starts.end(), [](const Start& s) { return s.ready; });
  }
  // The name this client's directory shows for a user.
  std::string DirectoryName(const std::string& uid) {
    const auto& users = client->rt().status().users();
    const auto it = users.find(uid);
    // Gives an empty name both for an unknown uid and for an entry that holds no user.
    return it == users.end() || !it->second ? std::string() : it->second->Identity;
  }
  std::string address() { return client->rt().links().link().local_address; }
  client::AppSharing& sharing() { return sessions->sharing(); }
  std::string status() { return client->rt().windows().status_text(); }

  std::string identity;
  // Outlive the runtime's sessions.
  std::unique_ptr<client::HeadlessAppShareWindows> windows;
  std::unique_ptr<client::windows::QtAppShareWindows> qt_windows;
  RemoteSessions* sessions = nullptr;
  std::unique_ptr<SessionClient> client;
};

// Only its owner can read the file.
inline bool Private(const std::string& path) {
  struct stat st {};
  // A stat failure, such as a missing file, gives false. Mode 0600 owned by the effective uid
  // passes, while 0640 fails on the group bit.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

class RemoteSessionsFixture : public ServerFixture {
 protected:
  // `qt`: the clients have the real session windows.
  explicit RemoteSessionsFixture(bool qt = false) : anna("UID-ANNA", "Anna", qt), bob("UID-BOB", "Bob", qt) {}
  // Carl is seeded but gets no client. `more` runs last, so it can override the port and
  // encryption set before it.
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
    // Waits until the start line has been logged once or the process has exited; the next check
    // makes an early exit fail on its own. A failed ASSERT returns only from StartAll.
    ASSERT_TRUE(server::life_test::WaitUntil(
        [&] { return server::life_test::Count(Log(), "Tavrel Server has started.") == 1 || !server_->running(); }));
    ASSERT_TRUE(server_->running());
    for (RemoteClient* c : {&anna, &bob}) {
      StartClient(*c->client);
      // Set after StartClient, so it holds the identity given to the fixture.
      c->client->rt().state().run.OwnIdentity = c->identity;
      // Writes false to each of the three confirm options for both clients.
      for (const char* confirm : {"CConfirmRemoteControl", "CConfirmAppShare", "CConfirmVoice"}) c->SetOption(confirm, false);
    }
  }
  RemoteClient anna;
  RemoteClient bob;
};

}  // namespace tavrel::e2e
