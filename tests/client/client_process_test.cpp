// Whole client processes: start and close, a second start, an unload from a second start, an
// immediate restart, and a start by the command's name; each with its own folder, lock folder
// and control port.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/core/loopback_control.h"
#include "platform/single_instance.h"
#include "platform/user_channel.h"
#include "startup_fixture.h"
#include "table_support.h"
#include "tests/support/as_user.h"
#include "tests/support/local_attacks.h"

namespace tavrel::client {
namespace {

using namespace std::chrono_literals;
using testing::Traces;

class Process {
 public:
  // With a `working_folder` the program is started by its bare name, found on a PATH of its
  // own folder, from that folder, as a user's shell starts a command.
  // A `prefix` runs before the program, with the program and its arguments as its own (setpriv
  // and env, to run it as another user).
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& keys,
          const std::string& working_folder = {}, const std::vector<std::string>& prefix = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::filesystem::path file(program);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);  // what the program tells the user on failure
      ::close(fds[0]);
      ::close(fds[1]);
      ::setenv("TAVREL_HEADLESS_KEYS", keys.c_str(), 1);
      std::vector<std::string> storage = prefix;
      storage.push_back(working_folder.empty() ? program : file.filename().string());
      storage.insert(storage.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& s : storage) argv.push_back(s.data());
      argv.push_back(nullptr);
      if (!prefix.empty()) {
        ::execv(prefix.front().c_str(), argv.data());
      } else if (working_folder.empty()) {
        ::execv(program.c_str(), argv.data());
      } else if (::chdir(working_folder.c_str()) == 0) {
        ::setenv("PATH", ("/nonexistent:" + file.parent_path().string() + ":/usr/bin:/bin").c_str(), 1);
        ::execvp(storage.front().c_str(), argv.data());
      }
      ::_exit(127);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads the output until it holds `marker`, for at most `limit`.
  bool ReadUntil(std::string_view marker, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) Drain();
      if (!Running() && !Drain()) break;
    }
    return out_.find(marker) != std::string::npos;
  }
  // The exit status once the process ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Running() && std::chrono::steady_clock::now() < until) {
      Drain();
      std::this_thread::sleep_for(20ms);
    }
    while (Drain()) {
    }
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  bool Running() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  const std::string& output() const { return out_; }

 private:
  bool Drain() {
    char buffer[4096];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
};

class ClientProcessTest : public ::testing::Test {
 protected:
  ClientProcessTest() {
    testing::App();
    for (const char* sub : {"program", "config", "data", "etc", "home", "tmp", "locks"})
      ::mkdir(dir_.File(sub).c_str(), 0700);
    std::filesystem::create_symlink(HEADLESS_CLIENT, program());
    ::setenv("HOME", dir_.File("home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir_.File("data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", dir_.File("etc").c_str(), 1);
    ::setenv("TMPDIR", dir_.File("tmp").c_str(), 1);
    ::setenv("TAVREL_LOCK_DIR", dir_.File("locks").c_str(), 1);
    ::setenv("TAVREL_CONTROL_PORT", std::to_string(testing::FreeLoopbackPort()).c_str(), 1);
  }

  ~ClientProcessTest() override { testing::RestoreTmpdir(); }

  std::string program() const { return dir_.File("program") + "/Tavrel"; }
  std::unique_ptr<Process> Run(std::vector<std::string> args = {}, const std::string& keys = "") {
    return std::make_unique<Process>(program(), args, keys);
  }
  std::string Log() const { return testing::FileBytes(dir_.File("program") + "/Tavrel.log"); }
  std::vector<std::string> OwnUID() const {
    return testing::ColumnValues(dir_.File("program") + "/MyIdentity", "SELECT \"UID\" FROM \"MyIdentity\"");
  }
  std::vector<std::string> TempFolders() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.File("tmp")))
      names.push_back(entry.path().filename().string());
    return names;
  }
  // Unloads the running client with a second start; true when both ended.
  bool Unload(Process& running) {
    auto unload = Run({"/UNLOAD"});
    return unload->Wait(20s) == 0 && running.Wait(20s) == 0;
  }

  tavrel::testing::TempDir dir_;
};

TEST_F(ClientProcessTest, AStartAndAnUnloadLeaveNothingBehindAndARestartWorks) {
  auto first = Run({}, "shift,ctrl");
  ASSERT_TRUE(first->ReadUntil("READY", 30s)) << first->output();
  EXPECT_EQ(TempFolders().size(), 1u);
  ASSERT_TRUE(Unload(*first)) << first->output();

  const auto init = Traces(Log(), "INIT: ");
  ASSERT_FALSE(init.empty()) << Log();
  EXPECT_EQ(init.front(), "INIT: Attempting to Initialize Security");
  EXPECT_EQ(init.back(), "INIT: Success");
  EXPECT_TRUE(TempFolders().empty());
  {
    platform::NamedLock lock;
    EXPECT_EQ(lock.Acquire(kInstanceMutex), platform::NamedLock::Result::kAcquired);
  }
  const auto uid = OwnUID();
  ASSERT_EQ(uid.size(), 1u);

  auto again = Run();
  ASSERT_TRUE(again->ReadUntil("READY", 30s)) << again->output();
  ASSERT_TRUE(Unload(*again)) << again->output();
  EXPECT_EQ(again->output().find("TFMsg.Execute"), std::string::npos) << again->output();
  EXPECT_EQ(OwnUID(), uid);
  EXPECT_TRUE(TempFolders().empty());
}

// The options and protocol settings go to the settings file as a whole, not a value at a time:
// a first start writes the file once or twice (it stores them at once, as the first run does),
// a later start that changed nothing does not write it, and what is saved is all there.
TEST_F(ClientProcessTest, AStartWritesItsSettingsFileOnceOrTwiceNotPerSetting) {
  const std::string folder = dir_.File("config") + "/Corvane";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
  // Each write makes the file or a file beside it that takes its place, and a lock file.
  const auto writes = [&] {
    int count = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n = 0;
    while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        count += name.starts_with("Tavrel.ini") && !name.ends_with(".lock");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  };
  const std::string file = folder + "/Tavrel.ini";
  for (const char* start : {"first", "again"}) {
    auto run = Run();
    ASSERT_TRUE(run->ReadUntil("READY", 30s)) << start << "\n" << run->output();
    ASSERT_TRUE(Unload(*run)) << start << "\n" << run->output();
    EXPECT_LE(writes(), std::string_view(start) == "first" ? 2 : 0) << start;
    const std::string saved = testing::FileBytes(file);
    EXPECT_NE(saved.find("[FOptions]"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[FProtocol]"), std::string::npos) << saved;
    EXPECT_NE(saved.find("RMulticast.Checked="), std::string::npos) << saved;
  }
  ::close(watch);
}

TEST_F(ClientProcessTest, ASecondStartEndsAndWithSuppressShowsNothing) {
  auto running = Run();
  ASSERT_TRUE(running->ReadUntil("READY", 30s)) << running->output();

  auto suppressed = Run({"/SUPPRESS"});
  ASSERT_EQ(suppressed->Wait(10s), 0);
  EXPECT_EQ(suppressed->output().find("TFMsg.Execute"), std::string::npos) << suppressed->output();

  auto plain = Run();
  ASSERT_EQ(plain->Wait(10s), 0);
  EXPECT_NE(plain->output().find("TFMsg.Execute \"Tavrel is already running.\""), std::string::npos)
      << plain->output();

  EXPECT_TRUE(running->Running());
  ASSERT_TRUE(Unload(*running));
  // Without the keys held no trace line was written by any of them.
  EXPECT_TRUE(Traces(Log(), "INIT: ").empty()) << Log();
}

// A start that only forwards a request and finds no client of its user fails and says why.
TEST_F(ClientProcessTest, AnUnloadOrMacroThatReachesNoClientFailsAndSaysWhy) {
  for (const char* request : {"/UNLOAD", "/MACRO=Lunch"}) {
    auto forwarded = Run({request});
    EXPECT_EQ(forwarded->Wait(20s), 1) << request << forwarded->output();
    EXPECT_NE(forwarded->output().find("Tavrel: Tavrel is not running."), std::string::npos) << forwarded->output();
  }
}

// Two users on one machine: the first user's client holds the control port, and the second
// user's starts still reach the second user's own client; the first user's client hears none of
// it. Once the second user's client has gone, the second user's requests fail again.
TEST_F(ClientProcessTest, EachUsersUnloadAndMacroReachItsOwnClientWhereAnotherUserHoldsThePort) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0) GTEST_SKIP() << "running clients as two users needs root";
  if (!std::filesystem::exists(kSetpriv)) GTEST_SKIP() << "setpriv is not installed";
  // Each user has a folder of its own with its own copy of the program, beyond the other's reach.
  ::chmod(dir_.path().c_str(), 0711);
  const auto as_user = [&](uid_t uid) {
    const std::string home = dir_.File(std::to_string(uid));
    for (const char* sub : {"", "/program", "/config", "/data", "/etc", "/home", "/tmp", "/locks"}) {
      ::mkdir((home + sub).c_str(), 0700);
      EXPECT_EQ(::chown((home + sub).c_str(), uid, uid), 0);
    }
    std::filesystem::copy_file(HEADLESS_CLIENT, home + "/program/Tavrel",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(::chown((home + "/program/Tavrel").c_str(), uid, uid), 0);
    const std::string id = std::to_string(uid);
    return std::vector<std::string>{kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/env",
                                    "HOME=" + home + "/home", "XDG_CONFIG_HOME=" + home + "/config",
                                    "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_DIRS=" + home + "/etc",
                                    "XDG_RUNTIME_DIR=", "TMPDIR=" + home + "/tmp", "TAVREL_LOCK_DIR=" + home + "/locks"};
  };
  const uid_t first_user = 65534, second_user = 65533;
  const auto first = as_user(first_user), second = as_user(second_user);
  const auto run = [&](uid_t uid, const std::vector<std::string>& prefix, std::vector<std::string> args = {}) {
    return std::make_unique<Process>(dir_.File(std::to_string(uid)) + "/program/Tavrel", args, "", "", prefix);
  };

  auto first_client = run(first_user, first);
  ASSERT_TRUE(first_client->ReadUntil("READY", 30s)) << first_client->output();
  auto second_client = run(second_user, second);
  ASSERT_TRUE(second_client->ReadUntil("READY", 30s)) << second_client->output();

  auto macro = run(second_user, second, {"/MACRO=Lunch"});
  EXPECT_EQ(macro->Wait(20s), 0) << macro->output();
  auto unload = run(second_user, second, {"/UNLOAD"});
  EXPECT_EQ(unload->Wait(20s), 0) << unload->output();
  EXPECT_EQ(second_client->Wait(20s), 0) << second_client->output();
  EXPECT_NE(second_client->output().find("ExecuteMacro \"Lunch\""), std::string::npos) << second_client->output();
  EXPECT_TRUE(first_client->Running()) << first_client->output();

  // Nobody of the second user's is left to hear it.
  auto again = run(second_user, second, {"/UNLOAD"});
  EXPECT_EQ(again->Wait(20s), 1) << again->output();
  EXPECT_NE(again->output().find(std::string("Tavrel: ") + std::string(kNotRunningText)), std::string::npos)
      << again->output();

  auto first_unload = run(first_user, first, {"/UNLOAD"});
  EXPECT_EQ(first_unload->Wait(20s), 0) << first_unload->output();
  EXPECT_EQ(first_client->Wait(20s), 0) << first_client->output();
  EXPECT_EQ(first_client->output().find("ExecuteMacro"), std::string::npos) << first_client->output();
}

// Other local users against a user's running client. One who shares a port the client's user
// holds on every address (as the client's peer receivers once did) sends UnloadExisting and a
// MacroLink to the control port from it and closes at once: the client neither closes nor runs
// the macro, and its own user's starts still reach it. In the user's runtime folder the other
// user can hold no lock and answer no channel; a fallback folder that user made first is refused
// with a line, and the client still starts.
TEST_F(ClientProcessTest, AnotherUserCannotCloseDriveOrBlockTheClient) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  if (!std::filesystem::exists(kSetpriv)) GTEST_SKIP() << "setpriv is not installed";
  const uid_t user = 65534, other = 65533;
  ::chmod(dir_.path().c_str(), 0711);
  const std::string home = dir_.File("victim"), shared = dir_.File("shared");
  for (const char* sub : {"", "/program", "/config", "/data", "/etc", "/home", "/run"}) {
    ::mkdir((home + sub).c_str(), 0700);
    ASSERT_EQ(::chown((home + sub).c_str(), user, user), 0);
  }
  ::mkdir(shared.c_str(), 0777);
  ::chmod(shared.c_str(), 01777);  // a temporary folder every user shares
  std::filesystem::copy_file(HEADLESS_CLIENT, home + "/program/Tavrel");
  ASSERT_EQ(::chown((home + "/program/Tavrel").c_str(), user, user), 0);
  const auto as_user = [&](const std::string& runtime) {
    const std::string id = std::to_string(user);
    return std::vector<std::string>{kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/env",
                                    "-u", "TAVREL_LOCK_DIR", "HOME=" + home + "/home",
                                    "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                                    "XDG_CONFIG_DIRS=" + home + "/etc", "XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + shared};
  };
  const auto run = [&](const std::string& runtime, std::vector<std::string> args = {}) {
    return std::make_unique<Process>(home + "/program/Tavrel", args, "", "", as_user(runtime));
  };
  const std::uint16_t control_port = static_cast<std::uint16_t>(std::stoi(std::getenv("TAVREL_CONTROL_PORT")));

  auto client = run(home + "/run");
  ASSERT_TRUE(client->ReadUntil("READY", 30s)) << client->output();
  // The user's own socket on every address, as a peer receiver bound with address sharing.
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(1);
    const std::uint16_t port = test_support::BoundPort(test_support::SharedUdpSocket(0, htonl(INADDR_ANY)));
    (void)!::write(held[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  ::close(held[1]);
  std::uint16_t shared_port = 0;
  ASSERT_EQ(::read(held[0], &shared_port, sizeof shared_port), static_cast<ssize_t>(sizeof shared_port));
  ::close(held[0]);
  TaggedRecord macro = TaggedRecord::WithMessage(kMacroLink);
  macro.AddString(kTagMacroId, "Lunch");
  const auto attacked = test_support::AsUser(other, [&]() -> std::string {
    const int fd = test_support::SharedUdpSocket(shared_port, htonl(INADDR_LOOPBACK));
    if (fd < 0) return "no bind beside the user's socket";
    if (!test_support::SendControlRecords(fd, control_port, {macro, TaggedRecord::WithMessage(kUnloadExisting)}))
      return "no send";
    ::close(fd);
    // Nothing of the user's folder is within its reach.
    platform::NamedLock lock;
    if (lock.AcquireFile(home + "/run/TavrelOneInstance.lock") != platform::NamedLock::Result::kUnavailable)
      return "held the lock";
    platform::UserChannelListener channel;
    if (channel.Listen(home + "/run/tavrel-control-" + std::to_string(control_port))) return "took the channel";
    return "";
  });
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(attacked, "");

  // The user's own macro and unload still reach the client, which heard nothing else.
  auto own_macro = run(home + "/run", {"/MACRO=Tea"});
  EXPECT_EQ(own_macro->Wait(20s), 0) << own_macro->output();
  EXPECT_TRUE(client->Running()) << client->output();
  auto unload = run(home + "/run", {"/UNLOAD"});
  EXPECT_EQ(unload->Wait(20s), 0) << unload->output();
  EXPECT_EQ(client->Wait(20s), 0) << client->output();
  EXPECT_NE(client->output().find("ExecuteMacro \"Tea\""), std::string::npos) << client->output();
  EXPECT_EQ(client->output().find("ExecuteMacro \"Lunch\""), std::string::npos) << client->output();

  // Without a runtime folder the client's own folder is in the user's home; the one in the shared
  // folder, made first by the other user with a lock that user holds, costs nothing: the client
  // starts, a second start ends, and the user's /UNLOAD reaches it.
  const std::string squatted = shared + "/tavrel-" + std::to_string(user);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    if (::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(1);
    ::umask(0);
    platform::NamedLock lock;
    if (::mkdir(squatted.c_str(), 0777) != 0 ||
        lock.AcquireFile(squatted + "/TavrelOneInstance.lock") != platform::NamedLock::Result::kAcquired ||
        !std::filesystem::exists(squatted + "/TavrelOneInstance.lock"))
      ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  const bool squatting = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  struct SquatterEnd {
    pid_t pid;
    ~SquatterEnd() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } squatter_end{squatter};
  ASSERT_TRUE(squatting);
  auto homed = run("");
  ASSERT_TRUE(homed->ReadUntil("READY", 30s)) << homed->output();
  EXPECT_EQ(homed->output().find("is not used for this user's locks"), std::string::npos) << homed->output();
  EXPECT_TRUE(std::filesystem::is_directory(home + "/home/.cache/tavrel"));
  auto second = run("");
  EXPECT_EQ(second->Wait(20s), 0) << second->output();
  EXPECT_NE(second->output().find("Tavrel is already running."), std::string::npos) << second->output();
  EXPECT_TRUE(homed->Running()) << "a second start ended the first: " << homed->output();
  auto own_unload = run("", {"/UNLOAD"});
  EXPECT_EQ(own_unload->Wait(20s), 0) << own_unload->output();
  EXPECT_EQ(homed->Wait(20s), 0) << homed->output();

  // Only an account whose home gives no folder falls back on the shared one: refused there with a
  // line, the client still starts, and a forwarding start says the same rather than that no
  // client runs.
  const auto without_home = [&](std::vector<std::string> args = {}) {
    std::vector<std::string> prefix = as_user("");
    prefix.push_back("XDG_CACHE_HOME=/dev/null");
    return std::make_unique<Process>(home + "/program/Tavrel", args, "", "", prefix);
  };
  auto blocked = without_home();
  EXPECT_TRUE(blocked->ReadUntil("READY", 30s)) << blocked->output();
  EXPECT_NE(blocked->output().find("Tavrel: The folder " + squatted +
                                   " is not used for this user's locks and control channel: it belongs to user " +
                                   std::to_string(other) + "."),
            std::string::npos)
      << blocked->output();
  EXPECT_TRUE(blocked->Running()) << blocked->output();
  auto forwarded = without_home({"/UNLOAD"});
  EXPECT_EQ(forwarded->Wait(20s), 1) << forwarded->output();
  EXPECT_NE(forwarded->output().find("Tavrel: The folder " + squatted + " is not used"), std::string::npos)
      << forwarded->output();
}

// Two client folders of one user, each with its own settings and lock folder, on one control
// port: each folder's /MACRO= and /UNLOAD reach that folder's client only, whichever of them
// holds the port.
TEST_F(ClientProcessTest, EachFoldersUnloadAndMacroReachOnlyItsOwnClient) {
  const std::string second_folder = dir_.File("second");
  for (const char* sub : {"", "/program", "/config", "/locks"}) ::mkdir((second_folder + sub).c_str(), 0700);
  std::filesystem::create_symlink(HEADLESS_CLIENT, second_folder + "/program/Tavrel");
  const std::vector<std::string> second_env{"/usr/bin/env", "XDG_CONFIG_HOME=" + second_folder + "/config",
                                            "TAVREL_LOCK_DIR=" + second_folder + "/locks"};
  const auto second_run = [&](std::vector<std::string> args = {}) {
    return std::make_unique<Process>(second_folder + "/program/Tavrel", args, "", "", second_env);
  };
  auto first = Run();
  ASSERT_TRUE(first->ReadUntil("READY", 30s)) << first->output();
  auto second = second_run();
  ASSERT_TRUE(second->ReadUntil("READY", 30s)) << second->output();

  auto macro = second_run({"/MACRO=Lunch"});
  EXPECT_EQ(macro->Wait(20s), 0) << macro->output();
  auto unload = second_run({"/UNLOAD"});
  EXPECT_EQ(unload->Wait(20s), 0) << unload->output();
  EXPECT_EQ(second->Wait(20s), 0) << second->output();
  EXPECT_NE(second->output().find("ExecuteMacro \"Lunch\""), std::string::npos) << second->output();
  EXPECT_TRUE(first->Running()) << first->output();

  auto first_macro = Run({"/MACRO=Tea"});
  EXPECT_EQ(first_macro->Wait(20s), 0) << first_macro->output();
  ASSERT_TRUE(Unload(*first)) << first->output();
  EXPECT_NE(first->output().find("ExecuteMacro \"Tea\""), std::string::npos) << first->output();
  EXPECT_EQ(first->output().find("ExecuteMacro \"Lunch\""), std::string::npos) << first->output();
}

TEST_F(ClientProcessTest, StartedByItsNameFromAnotherFolderItKeepsItsFilesInItsOwnFolder) {
  const std::string elsewhere = dir_.File("home");
  auto running = std::make_unique<Process>(program(), std::vector<std::string>{}, "", elsewhere);
  ASSERT_TRUE(running->ReadUntil("READY", 30s)) << running->output();
  ASSERT_TRUE(Unload(*running)) << running->output();
  EXPECT_EQ(OwnUID().size(), 1u) << "no identity beside the program";
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/MyIdentity"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/Tavrel.log"));
}

}  // namespace
}  // namespace tavrel::client
