// The Tavrel program under an Xvfb display of its own, against the built server: it starts,
// logs on (its presence reaches another client), shows its main window where the last run
// left it, and closes cleanly on SIGTERM, twice in a row.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <pwd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "client/core/client_policy.h"
#include "client/core/form_storage.h"
#include "client/core/personal_tables.h"
#include "client/core/port_holder.h"
#include "client/core/shortcut_table.h"
#include "protocol/message_record.h"
#include "protocol/body_text.h"
#include "protocol/date_time.h"
#include "e2e_fixture.h"
#include "platform/settings_store.h"
#include "tests/e2e/client_folder.h"
#include "tests/e2e/client_folder_writer.h"
#include "tests/support/desktop_session.h"
#include "tests/support/xvfb_display.h"

namespace tavrel::e2e {
namespace {

namespace cm = tavrel::testing::client_msg;

// What a scripted user received, kept as it came.
class Heard {
 public:
  explicit Heard(TestClient& client) : client_(client) {}
  // The first record of the number that `match` takes, waited for.
  std::optional<Received> WaitFor(std::int32_t number, const std::function<bool(const TaggedRecord&)>& match,
                                  std::chrono::milliseconds limit = 60s) {
    std::optional<Received> found;
    server::life_test::WaitUntil([&] {
      for (auto& r : client_.Drain(20ms)) seen_.push_back(std::move(r));
      for (const Received& r : seen_) {
        if (r.number == number && match(r.record)) {
          found = r;
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }

 private:
  TestClient& client_;
  std::vector<Received> seen_;
};

// The windowed client of a client folder on `desktop` (its settings, locks and folders the
// folder's own), ready once the scripted user `heard` (when given) hears it available and its
// main window is framed on the screen.
class DesktopRun {
 public:
  DesktopRun(test_support::DesktopSession& desktop, const std::filesystem::path& folder, Heard* heard,
             const std::string& uid, std::map<std::string, std::string> extra = {})
      : folder_(folder) {
    ChildProcess::Options options = test_support::ClientRun(folder, {"/SUPPRESS"}, client::testing::FreeUdpPort());
    for (const auto& [name, value] : desktop.environment()) options.environment[name] = value;
    for (auto& [name, value] : extra) options.environment[name] = value;
    options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
    process_ = std::make_unique<ChildProcess>(options);
    const auto available = [&](const TaggedRecord& r) {
      return ReadStatus(r).uid == uid && ReadStatus(r).status_code == 1;
    };
    ready_ = (heard == nullptr || heard->WaitFor(cm::kStatus, available).has_value()) && server::life_test::WaitUntil([&] {
      main_window_ = desktop.FindWindow("^Tavrel$");
      const auto framed = main_window_.empty() ? std::nullopt : desktop.Framed(main_window_);
      // Not the start-up splash of the same title, which is narrower and goes.
      return framed && (*framed)[2] >= 500;
    }, 60s);
  }
  ~DesktopRun() {
    if (process_->running()) process_->Signal(SIGKILL);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return process_->pid(); }
  const std::string& main_window() const { return main_window_; }
  // Ends the program as the session does; its exit code.
  std::optional<int> Stop() {
    process_->Signal(SIGTERM);
    return process_->Wait(60s);
  }
  // What the program wrote to its log and standard error, for a failure.
  std::string Said() const {
    return server::life_test::ReadFile(folder_ / "program/Tavrel.log") + server::life_test::ReadFile(folder_ / "stderr");
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<ChildProcess> process_;
  std::string main_window_;
  bool ready_ = false;
};

// A message Carl sends with the body, as a composer writes it.
TaggedRecord FromCarl(const std::string& subject, const std::string& html) {
  TaggedRecord r = TaggedRecord::WithMessage(cm::kMessage);
  r.AddString(9, CreateUniqueID()).AddString(101, CreateUniqueID()).AddString(103, "Carl").AddString(109, "UID-CARL");
  r.AddString(105, subject).AddDateTime(106, NowAsDateTime()).AddBoolean(100, true);
  r.AddStream(104, html);
  return r;
}

class TavrelProgram : public ServerFixture {
 protected:
  // The server, Carl (a scripted user who writes to the client) and the windowed client of a new
  // client folder on a desktop of `width` by `height` (with the accessibility bus when asked),
  // logged on; `extra`: more of the client's environment.
  void StartOnDesktop(int width, int height, bool accessibility, std::map<std::string, std::string> extra = {}) {
    StartServer(106);
    carl_ = Scripted("UID-CARL", "Carl");
    ASSERT_TRUE(carl_);
    heard_ = std::make_unique<Heard>(*carl_);
    uid_ = CreateUniqueID();
    test_support::WriteClientFolder(dir_.path(), uid_, address(), TAVREL_PROGRAM);
    std::filesystem::create_directories(dir_ / "desktop");
    desktop_ = std::make_unique<test_support::DesktopSession>(width, height, dir_ / "desktop");
    ASSERT_TRUE(desktop_->ok()) << "no Xvfb with openbox";
    if (accessibility) {
      ASSERT_TRUE(desktop_->StartAccessibility(ACCESSIBLE_TREE_SCRIPT)) << "no accessibility bus";
    }
    tavrel_ = std::make_unique<DesktopRun>(*desktop_, dir_.path(), heard_.get(), uid_, std::move(extra));
    ASSERT_TRUE(tavrel_->ready()) << tavrel_->Said();
  }

  TempFolder dir_{"tavrel-windows-client"};
  std::unique_ptr<TestClient> carl_;
  std::unique_ptr<Heard> heard_;
  std::string uid_;
  std::unique_ptr<test_support::DesktopSession> desktop_;
  std::unique_ptr<DesktopRun> tavrel_;
};


TEST_F(TavrelProgram, LogsOnAndKeepsItsWindowPlaceAcrossTwoRuns) {
  const test_support::XvfbDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  StartServer(106);
  const std::string observer_uid = CreateUniqueID();
  auto observer = Scripted(observer_uid, "Rolf");
  ASSERT_TRUE(observer);

  TempFolder dir("tavrel-windows-client");
  const std::string uid = CreateUniqueID();
  test_support::WriteClientFolder(dir.path(), uid, address(), TAVREL_PROGRAM);
  platform::SettingsStore store(dir / "config");
  const std::string key = client::FormKey("FMain");
  // A place that differs from where a fresh window would open, wide enough for the tool bar
  // (a narrower width is widened) and inside the 1280x1024 screen.
  ASSERT_TRUE(store.WriteInteger(key, "Left", 50));
  ASSERT_TRUE(store.WriteInteger(key, "Top", 100));
  ASSERT_TRUE(store.WriteInteger(key, "Width", 1200));
  ASSERT_TRUE(store.WriteInteger(key, "Height", 400));

  std::vector<Received> seen;
  const auto statuses = [&](std::int32_t code) {
    for (auto& r : observer->Drain(20ms)) seen.push_back(std::move(r));
    return std::count_if(seen.begin(), seen.end(), [&](const Received& r) {
      if (r.number != cm::kStatus) return false;
      const StatusRecord s = ReadStatus(r.record);
      return s.uid == uid && s.status_code == code;
    });
  };
  for (int run = 1; run <= 2; ++run) {
    ChildProcess::Options options = test_support::ClientRun(dir.path(), {"/SUPPRESS"}, client::testing::FreeUdpPort());
    options.environment["DISPLAY"] = display.name();
    options.environment["QT_QPA_PLATFORM"] = "xcb";
    options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
    const auto online_before = statuses(1);
    ChildProcess tavrel(options);
    // Logged on once its "Available" reaches the other client; the wait only bounds a failure.
    ASSERT_TRUE(server::life_test::WaitUntil([&] { return statuses(1) > online_before; }, 60s))
        << "run " << run << "\n" << server::life_test::ReadFile(dir / "program/Tavrel.log")
        << server::life_test::ReadFile(dir / "stderr") << ServerTail();
    ASSERT_TRUE(tavrel.Signal(SIGTERM));
    EXPECT_EQ(tavrel.Wait(60s), 0) << server::life_test::ReadFile(dir / "stderr");
    EXPECT_EQ(store.ReadInteger(key, "Left"), 50) << "run " << run;
    EXPECT_EQ(store.ReadInteger(key, "Top"), 100) << "run " << run;
    EXPECT_EQ(store.ReadInteger(key, "Width"), 1200) << "run " << run;
    EXPECT_EQ(store.ReadInteger(key, "Height"), 400) << "run " << run;
  }
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return statuses(2) >= 2; }, 60s));  // "Offline" twice
}

// A desktop's opener on the client's search path, as a stand-in: it notes what it was given
// and ends with the status the file `exit-code` beside it held when it started (a test that saw
// the note may change the file for the next one).
std::filesystem::path FakeOpener(const std::filesystem::path& dir) {
  const std::filesystem::path bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\ncode=$(cat '" << (dir / "exit-code").string() << "')\necho \"$1\" >> '"
                                  << (dir / "opened").string() << "'\nexit $code\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  std::ofstream(dir / "exit-code") << "0";
  return bin;
}

// What a screen reader finds in the program `pid`, for a failure.
std::string ReadAloud(test_support::DesktopSession& desktop, pid_t pid) {
  std::string all;
  for (const auto& a : desktop.AccessibleObjects(pid))
    all += std::string(static_cast<std::size_t>(a.depth) * 2, ' ') + a.role + " \"" + a.name + "\" [" + a.states + "] " + a.text + "\n";
  return all;
}

std::string SearchPath(const std::filesystem::path& first) {
  const char* path = std::getenv("PATH");
  return first.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// The windows the display shows, as xdotool finds them (only those of process `pid` when given);
// -1 without xdotool.
int VisibleWindows(const std::string& display, pid_t pid = 0) {
  QProcess search;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
  search.setProcessEnvironment(environment);
  QStringList arguments{QStringLiteral("search"), QStringLiteral("--onlyvisible")};
  // Every condition must hold (xdotool's default is any).
  if (pid > 0) arguments << QStringLiteral("--all") << QStringLiteral("--pid") << QString::number(pid);
  arguments << QStringLiteral("--class") << QStringLiteral("Tavrel");
  search.start(QStringLiteral("xdotool"), arguments);
  if (!search.waitForFinished(10000) || search.exitStatus() != QProcess::NormalExit) return -1;
  return static_cast<int>(search.readAllStandardOutput().count('\n'));
}

// A second start shows "Tavrel is already running."; SIGTERM while that notice is up ends the
// second program, and the first closes on its own SIGTERM afterwards.
TEST_F(TavrelProgram, ASecondStartEndsOnSigtermWhileItsNoticeIsUp) {
  const test_support::XvfbDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  if (VisibleWindows(display.name()) < 0) GTEST_SKIP() << "xdotool is not installed";
  StartServer(106);
  TempFolder dir("tavrel-windows-client");
  test_support::WriteClientFolder(dir.path(), CreateUniqueID(), address(), TAVREL_PROGRAM);
  ChildProcess::Options options = test_support::ClientRun(dir.path(), {}, client::testing::FreeUdpPort());
  options.environment["DISPLAY"] = display.name();
  options.environment["QT_QPA_PLATFORM"] = "xcb";
  options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
  ChildProcess first(options);
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return VisibleWindows(display.name()) >= 1; }, 60s))
      << server::life_test::ReadFile(dir / "stderr");

  ChildProcess::Options again = options;
  again.stderr_path = dir / "stderr2";
  ChildProcess second(again);
  // The second program's own notice: a window of the first (a balloon, the tray) must not count,
  // since a stop before the notice is a stop during start-up.
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return VisibleWindows(display.name(), second.pid()) > 0; }, 60s))
      << server::life_test::ReadFile(dir / "stderr2");
  ASSERT_TRUE(second.Signal(SIGTERM));
  EXPECT_EQ(second.Wait(60s), 0) << server::life_test::ReadFile(dir / "stderr2");
  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.Wait(60s), 0) << server::life_test::ReadFile(dir / "stderr");
}

// Two users of one machine: the first user's peer-mode client holds the peer ports, so the second
// user's windowed client starts with "The selected protocol is not available.", which names the
// user whose program holds them. The second user's /UNLOAD ends that client while its box is
// open, and also while an earlier start-up box waits (a table the user may not write); the first
// user's client runs on until its own /UNLOAD.
TEST_F(TavrelProgram, UnloadEndsAClientWhoseStartUpBoxIsOpenAndTheBoxNamesWhoHoldsThePorts) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  const uid_t first_user = 65534, second_user = 65533;
  TempFolder& dir = dir_;
  ::chmod(dir.path().c_str(), 0711);
  // Each user's folder, beyond the other's reach, with the user's copy of a program.
  const auto user_folder = [&](uid_t uid, const std::string& program) {
    const std::filesystem::path home = dir / std::to_string(uid);
    for (const char* sub : {"", "/program", "/config", "/data", "/etc", "/home", "/tmp", "/locks", "/run"}) {
      ::mkdir((home.string() + sub).c_str(), 0700);
      EXPECT_EQ(::chown((home.string() + sub).c_str(), uid, uid), 0);
    }
    std::filesystem::copy_file(program, home / "program/Tavrel", std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(::chown((home / "program/Tavrel").c_str(), uid, uid), 0);
    return home;
  };
  // One control port for both, as the machine's default is.
  const std::string control_port = std::to_string(client::testing::FreeUdpPort());
  std::filesystem::create_directories(dir / "desktop");
  test_support::DesktopSession desktop(800, 600, dir / "desktop");
  ASSERT_TRUE(desktop.ok()) << "no Xvfb with openbox";
  const auto run = [&](uid_t uid, const std::filesystem::path& home, std::vector<std::string> arguments,
                       const std::string& err) {
    ChildProcess::Options options;
    options.program = (home / "program/Tavrel").string();
    options.arguments = std::move(arguments);
    options.user = uid;
    options.environment = desktop.environment();
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"HOME", (home / "home").string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
             {"XDG_DATA_HOME", (home / "data").string()}, {"XDG_CONFIG_DIRS", (home / "etc").string()},
             {"XDG_RUNTIME_DIR", (home / "run").string()}, {"TMPDIR", (home / "tmp").string()},
             {platform::kLockDirVariable, (home / "locks").string()}, {"TAVREL_CONTROL_PORT", control_port},
             {"LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS}})
      options.environment[name] = value;
    options.stderr_path = dir / err;
    return options;
  };

  const std::filesystem::path first_home = user_folder(first_user, TAVREL_HEADLESS_PROGRAM);
  ChildProcess first(run(first_user, first_home, {}, "first-stderr"));
  const std::filesystem::path first_log = first_home / "program/Tavrel.log";
  // Its peer receivers are up: the ports are the first user's.
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    const auto holder = client::UdpPortHolder(static_cast<std::uint16_t>(client::kDefaultUDPBasePort));
    return holder && holder->uid == first_user;
  }, 60s)) << server::life_test::ReadFile(first_log) << server::life_test::ReadFile(dir / "first-stderr");

  const std::filesystem::path second_home = user_folder(second_user, TAVREL_PROGRAM);
  ChildProcess second(run(second_user, second_home, {}, "second-stderr"));
  const std::filesystem::path second_log = second_home / "program/Tavrel.log";
  const auto said = [&] {
    return server::life_test::ReadFile(second_log) + server::life_test::ReadFile(dir / "second-stderr");
  };
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    return server::life_test::ReadFile(second_log).find("The selected protocol is not available.") != std::string::npos &&
           VisibleWindows(desktop.environment().at("DISPLAY"), second.pid()) > 0;
  }, 60s)) << said();
  const std::string log = server::life_test::ReadFile(second_log);
  const passwd* holder = ::getpwuid(first_user);
  ASSERT_NE(holder, nullptr);
  EXPECT_NE(log.find(std::string("held by a program of the user ") + holder->pw_name + "."), std::string::npos) << log;
  std::filesystem::create_directories(SCREENSHOT_DIR);
  desktop.Shoot(std::string(SCREENSHOT_DIR) + "/tavrel_protocol_box_names_the_holder_800x600.png");

  // The box is still open: the second user's /UNLOAD ends the second user's client.
  ChildProcess unload(run(second_user, second_home, {"/UNLOAD"}, "unload-stderr"));
  EXPECT_EQ(unload.Wait(60s), 0) << server::life_test::ReadFile(dir / "unload-stderr");
  EXPECT_EQ(second.Wait(60s), 0) << said();
  EXPECT_TRUE(first.running());

  // A box the start-up shows before it goes on (a personal table the user may read but not
  // write): the user's /UNLOAD ends the client as well.
  const std::filesystem::path identity = second_home / "program/MyIdentity";
  std::filesystem::remove(identity);
  std::ofstream(identity).close();
  ::chmod(identity.c_str(), 0444);
  ChildProcess again(run(second_user, second_home, {}, "again-stderr"));
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    return server::life_test::ReadFile(second_log).find("Access to " + identity.string() + " is denied.") !=
               std::string::npos &&
           VisibleWindows(desktop.environment().at("DISPLAY"), again.pid()) > 0;
  }, 60s)) << said();
  ChildProcess unload_again(run(second_user, second_home, {"/UNLOAD"}, "unload-again-stderr"));
  EXPECT_EQ(unload_again.Wait(60s), 0) << server::life_test::ReadFile(dir / "unload-again-stderr");
  EXPECT_EQ(again.Wait(60s), 0) << said() << server::life_test::ReadFile(dir / "again-stderr");
  EXPECT_TRUE(first.running());

  ChildProcess first_unload(run(first_user, first_home, {"/UNLOAD"}, "first-unload-stderr"));
  EXPECT_EQ(first_unload.Wait(60s), 0) << server::life_test::ReadFile(dir / "first-unload-stderr");
  EXPECT_EQ(first.Wait(60s), 0) << server::life_test::ReadFile(first_log);
}

// A start that only hands "/UNLOAD" or "/MACRO=" to the running client opens no window, so it
// needs no display: where no client of the user runs, either program fails with that reason
// alone (printing nothing: "READY" is for a headless client that runs), and the windowed client
// on a display is unloaded from a terminal without one.
TEST_F(TavrelProgram, AForwardedRequestNeedsNoDisplayAndSaysOnlyWhyItFailed) {
  StartServer(106);
  const std::string observer_uid = CreateUniqueID();
  auto observer = Scripted(observer_uid, "Rolf");
  ASSERT_TRUE(observer);
  TempFolder dir("tavrel-windows-client");
  const std::string uid = CreateUniqueID();
  test_support::WriteClientFolder(dir.path(), uid, address(), TAVREL_PROGRAM);
  std::filesystem::create_symlink(TAVREL_HEADLESS_PROGRAM, dir / "program/TavrelHeadless");
  const int port = client::testing::FreeUdpPort();
  int runs = 0;
  struct Ended {
    std::optional<int> code;
    std::string said;
    std::string printed;
  };
  // A run of the folder's program with its standard output kept.
  const auto options_for = [&](const std::string& program, std::vector<std::string> arguments) {
    const std::string name = std::to_string(++runs);
    ChildProcess::Options options = test_support::ClientRun(dir.path(), {}, port);
    options.program = "/bin/sh";
    options.arguments = {"-c", "exec \"$@\" >\"$0\"", dir / ("printed-" + name),
                         dir / ("program/" + program)};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment["QT_QPA_PLATFORM"] = "";
    options.environment["WAYLAND_DISPLAY"] = "";
    options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
    options.stderr_path = dir / ("forward-" + name);
    return options;
  };
  const auto forward = [&](const std::string& program, const std::string& request) {
    const ChildProcess::Options options = options_for(program, {request});
    ChildProcess child(options);
    Ended ended{child.Wait(60s), {}, {}};
    ended.said = server::life_test::ReadFile(options.stderr_path);
    ended.printed = server::life_test::ReadFile(options.arguments[2]);
    return ended;
  };
  for (const char* program : {"Tavrel", "TavrelHeadless"}) {
    for (const char* request : {"/UNLOAD", "/MACRO=Coffee"}) {
      SCOPED_TRACE(std::string(program) + " " + request);
      const Ended ended = forward(program, request);
      EXPECT_EQ(ended.code, 1) << ended.said;
      const std::string reason = "Tavrel: Tavrel is not running.";
      const auto at = ended.said.find(reason);
      EXPECT_NE(at, std::string::npos) << ended.said;
      EXPECT_EQ(ended.said.find(reason, at + 1), std::string::npos) << "said once\n" << ended.said;
      EXPECT_EQ(ended.said.find("not delivered"), std::string::npos) << ended.said;
      // "READY" is a running client's word only.
      EXPECT_EQ(ended.printed, "");
    }
    // A server address that is none is refused before anything starts, the windows' client alike.
    const Ended refused = forward(program, "/SERVER=10.0.0");
    EXPECT_EQ(refused.code, 2) << program << "\n" << refused.said;
    EXPECT_EQ(refused.said.find(std::string(program) + ": /SERVER=10.0.0 is refused: \"10.0.0\" is no IPv4 address."),
              0u)
        << refused.said;
  }

  const test_support::XvfbDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  std::vector<Received> seen;
  const auto available = [&] {
    for (auto& r : observer->Drain(20ms)) seen.push_back(std::move(r));
    return std::any_of(seen.begin(), seen.end(), [&](const Received& r) {
      return r.number == cm::kStatus && ReadStatus(r.record).uid == uid && ReadStatus(r.record).status_code == 1;
    });
  };
  ChildProcess::Options options = test_support::ClientRun(dir.path(), {"/SUPPRESS"}, port);
  options.environment["DISPLAY"] = display.name();
  options.environment["QT_QPA_PLATFORM"] = "xcb";
  options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
  ChildProcess tavrel(options);
  ASSERT_TRUE(server::life_test::WaitUntil(available, 60s))
      << server::life_test::ReadFile(dir / "program/Tavrel.log") << server::life_test::ReadFile(dir / "stderr");
  const Ended unloaded = forward("Tavrel", "/UNLOAD");
  EXPECT_EQ(unloaded.code, 0) << unloaded.said;
  EXPECT_EQ(tavrel.Wait(60s), 0) << server::life_test::ReadFile(dir / "stderr");

  // The headless client that runs says "READY" once ready; its unload says nothing.
  const ChildProcess::Options headless = options_for("TavrelHeadless", {"/SUPPRESS"});
  ChildProcess running(headless);
  EXPECT_TRUE(server::life_test::WaitUntil(
      [&] { return server::life_test::ReadFile(headless.arguments[2]) == "READY\n"; }, 60s))
      << server::life_test::ReadFile(headless.stderr_path);
  const Ended headless_unloaded = forward("TavrelHeadless", "/UNLOAD");
  EXPECT_EQ(headless_unloaded.code, 0) << headless_unloaded.said;
  EXPECT_EQ(headless_unloaded.printed, "");
  EXPECT_EQ(running.Wait(60s), 0) << server::life_test::ReadFile(headless.stderr_path);
}

// The main window where the user moved it comes back the same whether the program was closed by
// File > Exit or unloaded by a second start with "/UNLOAD" (as the connection wizard's restart
// does it), under a window manager.
TEST_F(TavrelProgram, UnloadKeepsThePlaceTheUserMovedTheWindowToAsExitDoes) {
  StartServer(106);
  TempFolder dir("tavrel-windows-client");
  test_support::WriteClientFolder(dir.path(), CreateUniqueID(), address(), TAVREL_PROGRAM);
  std::filesystem::create_directories(dir / "desktop");
  test_support::DesktopSession desktop(1280, 1024, dir / "desktop");
  ASSERT_TRUE(desktop.ok()) << "no Xvfb with openbox";
  platform::SettingsStore store(dir / "config");
  const std::string key = client::FormKey("FMain");
  const int port = client::testing::FreeUdpPort();
  std::map<std::string, std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>> saved;
  for (const std::string how : {"exit", "unload"}) {
    SCOPED_TRACE(how);
    // Each run opens where the last one was kept; the user then drags the window elsewhere.
    ASSERT_TRUE(store.WriteInteger(key, "Left", 50));
    ASSERT_TRUE(store.WriteInteger(key, "Top", 100));
    ChildProcess::Options options = test_support::ClientRun(dir.path(), {"/SUPPRESS"}, port);
    for (const auto& [name, value] : desktop.environment()) options.environment[name] = value;
    options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
    options.stderr_path = dir / ("stderr-" + how);
    ChildProcess tavrel(options);
    // The main window, framed (the splash of the same title is small and goes).
    std::string window;
    std::vector<int> first;
    ASSERT_TRUE(server::life_test::WaitUntil([&] {
      window = desktop.FindWindow("^Tavrel$");
      const auto framed = window.empty() ? std::nullopt : desktop.Framed(window);
      if (!framed || (*framed)[2] < 700) return false;
      first = *framed;
      return true;
    }, 60s)) << server::life_test::ReadFile(options.stderr_path);
    // Dragged by its title bar, as a hand does it.
    const auto frame = desktop.FrameExtents(window);
    ASSERT_TRUE(frame.has_value());
    const int grip_x = first[0] + first[2] / 2, grip_y = first[1] + (*frame)[2] / 2;
    ASSERT_TRUE(desktop.Run("xdotool", {"mousemove", std::to_string(grip_x), std::to_string(grip_y), "mousedown", "1"}));
    for (int step = 1; step <= 5; ++step) {
      ASSERT_TRUE(desktop.Run("xdotool", {"mousemove", std::to_string(grip_x + 60 * step), std::to_string(grip_y + 40 * step)}));
    }
    ASSERT_TRUE(desktop.Run("xdotool", {"mouseup", "1"}));
    ASSERT_TRUE(server::life_test::WaitUntil([&] {
      const auto now = desktop.Framed(window);
      return now && (*now)[0] != first[0] && (*now)[1] != first[1];
    }, 60s)) << "the window manager never moved the window";
    if (how == "exit") {
      ASSERT_TRUE(desktop.Press(window, {"alt+f", "x"}));
    } else {
      ChildProcess::Options unload = test_support::ClientRun(dir.path(), {"/UNLOAD"}, port);
      unload.stderr_path = dir / "stderr-unload-request";
      ChildProcess request(unload);
      EXPECT_EQ(request.Wait(60s), 0) << server::life_test::ReadFile(unload.stderr_path);
    }
    EXPECT_EQ(tavrel.Wait(60s), 0) << server::life_test::ReadFile(options.stderr_path);
    saved[how] = {store.ReadInteger(key, "Left"), store.ReadInteger(key, "Top")};
    EXPECT_NE(saved[how], std::make_pair(std::optional<std::int32_t>(50), std::optional<std::int32_t>(100)))
        << "the place the window opened at";
  }
  EXPECT_EQ(saved["unload"], saved["exit"]);
}

// On a desktop without a tray (openbox alone), Yes to "Minimize Tavrel, instead of exit?" leaves
// the window minimised, the window manager's to bring back; a second start of the folder brings it
// back itself, in front.
TEST_F(TavrelProgram, WithoutATrayMinimisingKeepsTheWindowAndASecondStartBringsItBack) {
  StartServer(106);
  TempFolder dir("tavrel-windows-client");
  test_support::WriteClientFolder(dir.path(), CreateUniqueID(), address(), TAVREL_PROGRAM);
  std::filesystem::create_directories(dir / "desktop");
  test_support::DesktopSession desktop(1024, 768, dir / "desktop");
  ASSERT_TRUE(desktop.ok()) << "no Xvfb with openbox";
  const int port = client::testing::FreeUdpPort();
  const auto run = [&](const std::string& name) {
    ChildProcess::Options options = test_support::ClientRun(dir.path(), {"/SUPPRESS"}, port);
    for (const auto& [variable, value] : desktop.environment()) options.environment[variable] = value;
    options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
    options.stderr_path = dir / name;
    return options;
  };
  ChildProcess tavrel(run("stderr"));
  std::string window;
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    window = desktop.FindWindow("^Tavrel$");
    const auto framed = window.empty() ? std::nullopt : desktop.Framed(window);
    return framed && (*framed)[2] >= 700;
  }, 60s)) << server::life_test::ReadFile(dir / "stderr");
  const auto state = [&] { return desktop.Run("xprop", {"-id", window, "WM_STATE"}).value_or(""); };
  const auto active = [&] {
    const std::string id = desktop.Run("xdotool", {"getactivewindow"}).value_or("");
    return id.substr(0, id.find('\n'));
  };
  // The window manager's close asks; Yes is the question's default button. The close is asked of
  // the manager as its close box asks it: a loaded manager at times lets its close key through to
  // the window itself, which then never hears of a close.
  ASSERT_TRUE(desktop.Run("wmctrl", {"-i", "-c", window}));
  std::string question;
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    const std::string ids = desktop.Run("xdotool", {"search", "--onlyvisible", "--name", "^Tavrel$"}).value_or("");
    for (std::size_t at = 0; at < ids.size();) {
      const std::size_t end = std::min(ids.find('\n', at), ids.size());
      if (const std::string id = ids.substr(at, end - at); !id.empty() && id != window) question = id;
      at = end + 1;
    }
    return !question.empty();
  }, 60s)) << "no question";
  ASSERT_TRUE(desktop.Press(question, {"Return"}));
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return state().find("window state: Iconic") != std::string::npos; },
                                           60s))
      << state();

  ChildProcess again(run("stderr-again"));
  EXPECT_EQ(again.Wait(60s), 0) << server::life_test::ReadFile(dir / "stderr-again");
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return state().find("window state: Normal") != std::string::npos; },
                                           60s))
      << state();
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return active() == window; }, 60s)) << active() << " " << window;
  ASSERT_TRUE(tavrel.Signal(SIGTERM));
  EXPECT_EQ(tavrel.Wait(60s), 0) << server::life_test::ReadFile(dir / "stderr");
}

// F1 in a client run from a client folder (the program linked into it, as the README makes one)
// hands the desktop's opener the help: the copy the folder holds, else the one the program came
// with; where the opener opens nothing (no browser set), a box names the help and why.
TEST_F(TavrelProgram, F1OpensTheHelpFromAClientFolderOrSaysWhyNot) {
  StartServer(106);
  TempFolder& dir = dir_;
  test_support::WriteClientFolder(dir.path(), CreateUniqueID(), address(), TAVREL_PROGRAM);
  const std::filesystem::path copy = dir / "program/Tavrel.html";
  ASSERT_TRUE(std::filesystem::is_regular_file(copy)) << "the folder has no copy of the help";
  const std::filesystem::path built = std::filesystem::path(TAVREL_PROGRAM).parent_path() / "Tavrel.html";
  // The desktop's opener, as the client finds it on its search path.
  const std::filesystem::path bin = FakeOpener(dir.path()), opened = dir / "opened";
  std::filesystem::create_directories(dir / "desktop");
  test_support::DesktopSession desktop(1280, 1024, dir / "desktop");
  ASSERT_TRUE(desktop.ok()) << "no Xvfb with openbox";
  ASSERT_TRUE(desktop.StartAccessibility(ACCESSIBLE_TREE_SCRIPT)) << "no accessibility bus";
  const struct {
    const char* name;
    bool copied;
    int opener_ends;
  } rows[] = {{"the folder's copy", true, 0}, {"beside the program", false, 0}, {"no browser set", false, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.copied) std::filesystem::remove(copy);
    std::filesystem::remove(opened);
    std::ofstream(dir / "exit-code") << row.opener_ends;
    DesktopRun tavrel(desktop, dir.path(), nullptr, {}, {{"PATH", SearchPath(bin)}});
    ASSERT_TRUE(tavrel.ready()) << tavrel.Said();
    ASSERT_TRUE(desktop.Press(tavrel.main_window(), {"F1"}));
    const std::string help = std::filesystem::canonical(row.copied ? copy : built).string();
    const std::string expected = "file://" + help + "#contents\n";
    EXPECT_TRUE(server::life_test::WaitUntil([&] { return server::life_test::ReadFile(opened) == expected; }, 60s))
        << "opened: " << server::life_test::ReadFile(opened) << "wanted: " << expected;
    if (row.opener_ends != 0) {
      const auto told = desktop.WaitForAccessible(tavrel.pid(), [&](const test_support::DesktopSession::Accessible& a) {
        return a.role == "label" && a.name.starts_with("The following could not be opened:") &&
               a.name.find(help) != std::string::npos &&
               a.name.find("No program on this computer is set to open it") != std::string::npos;
      });
      EXPECT_TRUE(told.has_value()) << "nothing said\n" << ReadAloud(desktop, tavrel.pid());
    }
    EXPECT_EQ(tavrel.Stop(), 0) << tavrel.Said();
  }
}

// A client folder made the README's way links to the program of an installation (a copy of the
// built program beside stand-ins of its companions, in a folder of the test's own): the client
// run from it starts each companion from beside the installation's program, as the installed
// client does. Rows: a remote control another user asks for (the user allows it without being
// asked) starts the host; Help > Connection Wizard starts the wizard.
TEST_F(TavrelProgram, AClientFolderStartsTheCompanionsOfItsInstallation) {
  StartServer(106);
  const std::filesystem::path installation = dir_ / "installation", started = dir_ / "started";
  std::filesystem::create_directories(installation);
  std::filesystem::copy_file(TAVREL_PROGRAM, installation / "Tavrel");
  for (const char* companion : {"TavrelRem", "TavrelWiz"}) {
    std::ofstream(installation / companion) << "#!/bin/sh\necho \"$0\" >> '" << started.string() << "'\n";
    std::filesystem::permissions(installation / companion, std::filesystem::perms::owner_all);
  }
  const std::string uid = CreateUniqueID();
  const std::filesystem::path folder = dir_ / "folder";
  ASSERT_TRUE(test_support::MakeClientFolder(folder, uid, address(), (installation / "Tavrel").string()));
  platform::SettingsStore(folder / "config").WriteBool(client::FormKey("FOptions"), "CConfirmRemoteControl.Checked", false);
  auto carl = Scripted("UID-CARL", "Carl");
  ASSERT_TRUE(carl);
  Heard heard(*carl);
  std::filesystem::create_directories(dir_ / "desktop");
  test_support::DesktopSession desktop(1024, 768, dir_ / "desktop");
  ASSERT_TRUE(desktop.ok()) << "no Xvfb with openbox";
  DesktopRun tavrel(desktop, folder, &heard, uid);
  ASSERT_TRUE(tavrel.ready()) << tavrel.Said();
  // Carl asks to control the screen; the client approves and takes his settings.
  const auto to_client = [&](TaggedRecord record) {
    const std::string channel = CreateUniqueID();
    record.cSetString(9, channel);
    TaggedRecord join = TaggedRecord::WithMessage(1);
    join.AddString(9, channel).AddString(10, uid);
    return carl->Send(join) && carl->Send(record);
  };
  const std::string remote_id = CreateUniqueID();
  const struct {
    const char* companion;
    std::function<bool()> ask;
  } rows[] = {
      {"TavrelRem", [&] {
         TaggedRecord request = TaggedRecord::WithMessage(108);
         request.AddString(9, "").AddString(10, "UID-CARL").AddString(17, "Carl").AddString(112, remote_id);
         if (!to_client(std::move(request)) || !heard.WaitFor(110, [](const TaggedRecord&) { return true; })) return false;
         TaggedRecord settings = TaggedRecord::WithMessage(114);
         settings.AddString(9, "").AddString(10, "UID-CARL").AddString(100, "Carl").AddBoolean(101, false);
         settings.AddString(112, remote_id);
         return to_client(std::move(settings));
       }},
      {"TavrelWiz", [&] { return desktop.Press(tavrel.main_window(), {"alt+h", "w"}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.companion);
    ASSERT_TRUE(row.ask()) << tavrel.Said();
    const std::string wanted = (installation / row.companion).string() + "\n";
    EXPECT_TRUE(server::life_test::WaitUntil([&] {
      return server::life_test::ReadFile(started).find(wanted) != std::string::npos;
    }, 60s)) << "started: " << server::life_test::ReadFile(started) << tavrel.Said();
  }
  EXPECT_EQ(tavrel.Stop(), 0) << tavrel.Said();
}

// The active window, as the window manager says.
std::string ActiveWindow(test_support::DesktopSession& desktop) {
  const std::string id = desktop.Run("xdotool", {"getactivewindow"}).value_or("");
  return id.substr(0, id.find('\n'));
}

// An alert that may not be closed, minimised or maximised (its message says so) on an 800 by 600
// screen under openbox, which offers those buttons whatever the window says: the window keeps
// its title in the window list, Alt+Tab reaches it once the main window was clicked over it,
// and Alt+F4, a task list's close, a minimise and a maximise leave it open and shown.
TEST_F(TavrelProgram, AnAlertWithoutButtonsIsFoundAgainAndStaysOpenAndShown) {
  ASSERT_NO_FATAL_FAILURE(StartOnDesktop(800, 600, false));
  test_support::DesktopSession& desktop = *desktop_;
  DesktopRun& tavrel = *tavrel_;
  const std::filesystem::path& dir = dir_.path();

  TaggedRecord alert = FromCarl("Fire drill", "<html><body><p>Leave the building now.</p></body></html>");
  alert.AddBoolean(147, true);
  ASSERT_TRUE(SendMessage(*carl_, uid_, alert));
  const std::string window = desktop.WaitForWindow("^Fire drill$");
  ASSERT_FALSE(window.empty()) << tavrel.Said();
  const auto listed = [&] { return desktop.Run("wmctrl", {"-l"}).value_or("").find(" Fire drill\n") != std::string::npos; };
  EXPECT_TRUE(listed()) << desktop.Run("wmctrl", {"-l"}).value_or("no wmctrl");
  // Every change the window manager makes to the alert's state, in order.
  const std::filesystem::path states = dir / "desktop/states";
  ChildProcess::Options spy_options;
  spy_options.program = "/bin/sh";
  spy_options.arguments = {"-c", "exec xprop -spy -id \"$0\" WM_STATE _NET_WM_STATE > \"$1\"", window, states.string()};
  spy_options.environment = desktop.environment();
  ChildProcess spy(spy_options);
  // The window manager set `first` and then the state came back (a line `back` takes), in what it
  // did from `from` on. The spy reads a property as it reports the change, so on a loaded machine
  // both reports of a quickly undone change may show the state come back: then two reports of
  // the property (`report`) since `from`, the last one back, say the same.
  const auto undone = [&](std::size_t from, const std::string& report, const std::string& first,
                          const std::function<bool(const std::string&)>& back) {
    const auto back_after = [&](const std::string& text, std::size_t at) {
      for (auto line = text.rfind('\n', at); line != std::string::npos && line + 1 < text.size();
           line = text.find('\n', line + 1)) {
        if (back(text.substr(line + 1, text.find('\n', line + 1) - line - 1))) return true;
      }
      return false;
    };
    return server::life_test::WaitUntil([&] {
      const std::string text = server::life_test::ReadFile(states);
      if (const auto at = text.find(first, from); at != std::string::npos && back_after(text, text.find('\n', at)))
        return true;
      std::size_t reports = 0, last = std::string::npos;
      for (auto at = text.find(report, from); at != std::string::npos; at = text.find(report, at + 1)) {
        ++reports;
        last = at;
      }
      return reports >= 2 && back_after(text, last);
    }, 60s);
  };

  // The user clicks the main window where the alert does not cover it, and it comes above; the
  // alert is looked at once it came to the front and stays where it was put. The click goes where
  // it only brings the window up: a menu's title would open the menu, and the size grip start a
  // resize, and either would take Alt+Tab from the window manager.
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return ActiveWindow(desktop) == window; }, 60s));
  std::optional<std::vector<int>> alert_framed;
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    const auto before = std::exchange(alert_framed, desktop.Framed(window));
    return alert_framed && alert_framed == before;
  }, 60s));
  const auto main_inside = desktop.Inside(tavrel.main_window());
  ASSERT_TRUE(main_inside);
  std::optional<std::pair<int, int>> spot;
  const int width = (*main_inside)[2], height = (*main_inside)[3];
  // The menu bar's empty end, the status bar's start and middle.
  for (const auto& [x, y] :
       std::vector<std::pair<int, int>>{{width - 10, 10}, {10, height - 10}, {width / 2, height - 10}}) {
    const int sx = (*main_inside)[0] + x, sy = (*main_inside)[1] + y;
    const auto& a = *alert_framed;
    if (!spot && (sx < a[0] || sx >= a[0] + a[2] || sy < a[1] || sy >= a[1] + a[3])) spot = {x, y};
  }
  ASSERT_TRUE(spot.has_value()) << "the alert covers the whole main window";
  ASSERT_TRUE(desktop.Click(tavrel.main_window(), spot->first, spot->second));
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return ActiveWindow(desktop) == tavrel.main_window(); }, 60s));
  // A loaded manager at times misses a synthetic Alt+Tab that comes as it ends the click's focus
  // change, and nothing changes: pressed again then. A window left out of the cycle is never
  // reached, however often.
  bool reached = false;
  for (int press = 0; press < 3 && !reached; ++press) {
    ASSERT_TRUE(desktop.Press(tavrel.main_window(), {"alt+Tab"}));
    reached = server::life_test::WaitUntil([&] { return ActiveWindow(desktop) == window; }, 15s);
  }
  EXPECT_TRUE(reached) << "Alt+Tab went to " << ActiveWindow(desktop);
  std::filesystem::create_directories(SCREENSHOT_DIR);
  desktop.Shoot(std::string(SCREENSHOT_DIR) + "/tavrel_alert_without_buttons_800x600.png");

  // Closed by Alt+F4 and as a task list closes windows, then minimised: it comes back, and both
  // closes reached it before the minimise did.
  std::size_t from = server::life_test::ReadFile(states).size();
  ASSERT_TRUE(desktop.Press(window, {"alt+F4"}));
  ASSERT_TRUE(desktop.Run("wmctrl", {"-c", "Fire drill"}));
  ASSERT_TRUE(desktop.Run("xdotool", {"windowminimize", window}));
  EXPECT_TRUE(undone(from, "WM_STATE(WM_STATE):", "window state: Iconic", [](const std::string& line) {
    return line.find("window state: Normal") != std::string::npos;
  })) << "minimised and left so:\n" << server::life_test::ReadFile(states);
  EXPECT_TRUE(listed()) << "closed";
  // Maximised: it goes back to its size.
  from = server::life_test::ReadFile(states).size();
  ASSERT_TRUE(desktop.Run("wmctrl", {"-r", "Fire drill", "-b", "add,maximized_vert,maximized_horz"}));
  EXPECT_TRUE(undone(from, "_NET_WM_STATE(ATOM)", "_NET_WM_STATE_MAXIMIZED_VERT", [](const std::string& line) {
    return line.starts_with("_NET_WM_STATE") && line.find("MAXIMIZED") == std::string::npos;
  })) << "maximised and left so:\n" << server::life_test::ReadFile(states);
  EXPECT_TRUE(listed());
  // Rolled up, and put below all others, as the window manager's window menu offers: it comes
  // back into view.
  for (const auto& [state, atom] : {std::pair{"shaded", "_NET_WM_STATE_SHADED"}, std::pair{"below", "_NET_WM_STATE_BELOW"}}) {
    SCOPED_TRACE(state);
    from = server::life_test::ReadFile(states).size();
    ASSERT_TRUE(desktop.Run("wmctrl", {"-r", "Fire drill", "-b", std::string("add,") + state}));
    EXPECT_TRUE(undone(from, "_NET_WM_STATE(ATOM)", atom, [atom = std::string(atom)](const std::string& line) {
      return line.starts_with("_NET_WM_STATE") && line.find(atom) == std::string::npos;
    })) << state << " and left so:\n" << server::life_test::ReadFile(states);
  }
  EXPECT_TRUE(listed());
  desktop.Shoot(std::string(SCREENSHOT_DIR) + "/tavrel_alert_back_after_roll_up_and_below_800x600.png");
  spy.Signal(SIGTERM);
  EXPECT_EQ(tavrel.Stop(), 0) << tavrel.Said();
}

// The same alert, sent to another desktop as openbox's "Send to desktop" or `wmctrl -t 1` does,
// comes back onto the desktop in view, mapped; covered by another program's window that the
// window manager put over it, it comes back above that window. Neither takes a close, a minimise
// or a roll-up. The bound is five times the three seconds the alert takes at most on its own.
TEST_F(TavrelProgram, AnAlertWithoutButtonsComesBackFromAnotherDesktopAndFromUnderOthers) {
  ASSERT_NO_FATAL_FAILURE(StartOnDesktop(800, 600, false));
  test_support::DesktopSession& desktop = *desktop_;
  DesktopRun& tavrel = *tavrel_;
  ASSERT_TRUE(desktop.Run("wmctrl", {"-n", "2"}));
  TaggedRecord alert = FromCarl("Fire drill", "<html><body><p>Leave the building now.</p></body></html>");
  alert.AddBoolean(147, true);
  ASSERT_TRUE(SendMessage(*carl_, uid_, alert));
  const std::string window = desktop.WaitForWindow("^Fire drill$");
  ASSERT_FALSE(window.empty()) << tavrel.Said();
  const unsigned long id = std::stoul(window);
  // On the desktop in view (or on all of them) and mapped.
  const auto in_view = [&] {
    const std::string desk = desktop.Run("xprop", {"-id", window, "_NET_WM_DESKTOP"}).value_or("");
    const std::string current = desktop.Run("xprop", {"-root", "_NET_CURRENT_DESKTOP"}).value_or("");
    const auto value = [](const std::string& text) {
      const auto at = text.find(" = ");
      return at == std::string::npos ? std::string("?") : text.substr(at + 3, text.find('\n', at) - at - 3);
    };
    const bool here = value(desk) == value(current) || value(desk) == "4294967295";
    const std::string info = desktop.Run("xwininfo", {"-id", window}).value_or("");
    return here && info.find("Map State: IsViewable") != std::string::npos;
  };
  ASSERT_TRUE(server::life_test::WaitUntil(in_view, 60s)) << tavrel.Said();

  ASSERT_TRUE(desktop.Run("wmctrl", {"-i", "-r", window, "-t", "1"}));
  const auto sent = std::chrono::steady_clock::now();
  // The window manager takes it away first; then it comes back.
  server::life_test::WaitUntil([&] { return !in_view(); }, 5s);
  EXPECT_TRUE(server::life_test::WaitUntil(in_view, 15s))
      << desktop.Run("xprop", {"-id", window, "_NET_WM_DESKTOP", "WM_STATE"}).value_or("") << tavrel.Said();
  std::cout << "back from the second desktop after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
            << " ms\n";
  std::filesystem::create_directories(SCREENSHOT_DIR);
  desktop.Shoot(std::string(SCREENSHOT_DIR) + "/tavrel_alert_back_from_another_desktop_800x600.png");

  // Another program's window over the whole alert, raised and focused as the window manager
  // does with a new window.
  const auto framed = desktop.Framed(window);
  ASSERT_TRUE(framed);
  ChildProcess::Options cover_options;
  cover_options.program = "/usr/bin/xmessage";
  cover_options.arguments = {"-name", "cover", "-title", "cover", "-geometry",
                             std::to_string((*framed)[2]) + "x" + std::to_string((*framed)[3]) + "+" +
                                 std::to_string((*framed)[0]) + "+" + std::to_string((*framed)[1]),
                             "A window of another program"};
  cover_options.environment = desktop.environment();
  ChildProcess cover(cover_options);
  const std::string covering = desktop.WaitForWindow("^cover$");
  ASSERT_FALSE(covering.empty());
  ASSERT_TRUE(desktop.Run("wmctrl", {"-i", "-a", covering}));
  // Where each stands in the window manager's stacking, bottom first.
  const auto place = [&](unsigned long of) {
    const std::string stacking = desktop.Run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}).value_or("");
    std::ostringstream hex;
    hex << "0x" << std::hex << of;
    const auto at = stacking.find(hex.str() + ",") != std::string::npos ? stacking.find(hex.str() + ",")
                                                                          : stacking.find(hex.str() + "\n");
    return at == std::string::npos ? -1L : static_cast<long>(std::count(stacking.begin(), stacking.begin() + static_cast<long>(at), ','));
  };
  const unsigned long cover_id = std::stoul(covering);
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return place(id) > place(cover_id) && place(cover_id) >= 0; }, 15s))
      << desktop.Run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}).value_or("") << " alert " << id << " cover "
      << cover_id;
  EXPECT_TRUE(in_view());
  desktop.Shoot(std::string(SCREENSHOT_DIR) + "/tavrel_alert_above_another_program_800x600.png");
  cover.Signal(SIGTERM);
  EXPECT_EQ(tavrel.Stop(), 0) << tavrel.Said();
}

// A link to a file in a message, clicked and answered Yes, goes to the desktop's opener as the
// file URL it is; when the opener opens nothing (no program set for it), a box names the link
// and why. Read and answered as a screen reader's user would.
TEST_F(TavrelProgram, AFileLinkAnsweredYesGoesToTheOpenerOrABoxSaysWhyNot) {
  const std::filesystem::path& dir = dir_.path();
  const std::filesystem::path bin = FakeOpener(dir);
  std::ofstream(dir / "doc.txt") << "the agenda";
  const std::string link = "file://" + std::string(dir / "doc.txt");
  ASSERT_NO_FATAL_FAILURE(StartOnDesktop(1024, 768, true, {{"PATH", SearchPath(bin)}}));
  test_support::DesktopSession& desktop = *desktop_;
  DesktopRun& tavrel = *tavrel_;
  using Accessible = test_support::DesktopSession::Accessible;
  const struct {
    const char* subject;
    int opener_ends;
  } rows[] = {{"The agenda", 0}, {"The agenda again", 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.subject);
    std::ofstream(dir / "exit-code") << row.opener_ends;
    std::filesystem::remove(dir / "opened");
    ASSERT_TRUE(SendMessage(*carl_, uid_, FromCarl(row.subject, "<html><body><p><a href=\"" + link + "\">" + link +
                                                                  "</a></p></body></html>")));
    ASSERT_FALSE(desktop.WaitForWindow(std::string("^") + row.subject + "$").empty()) << tavrel.Said();
    const auto body = desktop.WaitForAccessible(tavrel.pid(), [&](const Accessible& a) {
      return a.text.starts_with(link) && a.Has("showing") && a.place.size() == 4;
    });
    ASSERT_TRUE(body.has_value()) << "no body with the link\n" << ReadAloud(desktop, tavrel.pid());
    // A click on the link's first characters.
    ASSERT_TRUE(desktop.Run("xdotool", {"mousemove", std::to_string(body->place[0] + 12), std::to_string(body->place[1] + 10),
                                        "click", "1"}));
    const auto question = desktop.WaitForAccessible(tavrel.pid(), [&](const Accessible& a) {
      return a.role == "label" && a.name.starts_with("Open the following target?") && a.name.find(link) != std::string::npos;
    });
    ASSERT_TRUE(question.has_value()) << "no question\n" << ReadAloud(desktop, tavrel.pid());
    ASSERT_TRUE(desktop.PressAccessible(tavrel.pid(), "Yes"));
    EXPECT_TRUE(server::life_test::WaitUntil([&] { return server::life_test::ReadFile(dir / "opened") == link + "\n"; }, 60s))
        << "opened: " << server::life_test::ReadFile(dir / "opened");
    const auto told = [&](const Accessible& a) {
      return a.role == "label" && a.name.starts_with("The following could not be opened:") &&
             a.name.find(link) != std::string::npos &&
             a.name.find("No program on this computer is set to open it") != std::string::npos;
    };
    if (row.opener_ends == 0) continue;
    EXPECT_TRUE(desktop.WaitForAccessible(tavrel.pid(), told).has_value()) << "no box says why\n"
                                                                          << ReadAloud(desktop, tavrel.pid());
    std::filesystem::create_directories(SCREENSHOT_DIR);
    desktop.Shoot(std::string(SCREENSHOT_DIR) + "/tavrel_link_not_opened.png");
    EXPECT_TRUE(desktop.PressAccessible(tavrel.pid(), "OK"));
  }
  EXPECT_EQ(tavrel.Stop(), 0) << tavrel.Said();
}

// Reply to a three-line message, as a screen reader's user does it: the composer's toggle reads
// "No Reply", checked exactly when the reply that goes out forbids replies (rows: left as it
// opened, pressed), and the typed answer stands on its own line above the quote, every quoted
// line marked.
TEST_F(TavrelProgram, AReplyReadsNoReplyAsItIsSentWithTheAnswerAboveTheQuote) {
  ASSERT_NO_FATAL_FAILURE(StartOnDesktop(1024, 768, true));
  test_support::DesktopSession& desktop = *desktop_;
  DesktopRun& tavrel = *tavrel_;
  using Accessible = test_support::DesktopSession::Accessible;
  const auto no_reply = [&](const Accessible& a) { return a.name == "No Reply" && a.Has("showing"); };
  for (const bool press : {false, true}) {
    const std::string subject = press ? "Agenda, no replies" : "Agenda";
    SCOPED_TRACE(subject);
    ASSERT_TRUE(SendMessage(*carl_, uid_, FromCarl(subject, "<html><body><p>Line one of the agenda</p><p>Line two of the "
                                                          "agenda</p><p>Line three of the agenda</p></body></html>")));
    const std::string viewer = desktop.WaitForWindow("^" + subject + "$");
    ASSERT_FALSE(viewer.empty()) << tavrel.Said();
    ASSERT_TRUE(desktop.Press(viewer, {"alt+r"}));
    const std::string composer = desktop.WaitForWindow("^Message$");
    ASSERT_FALSE(composer.empty()) << ReadAloud(desktop, tavrel.pid());
    auto toggle = desktop.WaitForAccessible(tavrel.pid(), no_reply);
    ASSERT_TRUE(toggle.has_value()) << "nothing reads \"No Reply\"\n" << ReadAloud(desktop, tavrel.pid());
    EXPECT_FALSE(toggle->Has("checked")) << "replies are allowed when the composer opens";
    if (press) {
      ASSERT_TRUE(desktop.PressAccessible(tavrel.pid(), "No Reply"));
      toggle = desktop.WaitForAccessible(tavrel.pid(), [&](const Accessible& a) { return no_reply(a) && a.Has("checked"); });
      ASSERT_TRUE(toggle.has_value()) << ReadAloud(desktop, tavrel.pid());
    }
    ASSERT_TRUE(desktop.Press(composer, {"shift"}));
    ASSERT_TRUE(desktop.Run("xdotool", {"type", "--delay", "50", "MY ANSWER"}));
    if (press) {
      std::filesystem::create_directories(SCREENSHOT_DIR);
      desktop.Shoot(std::string(SCREENSHOT_DIR) + "/tavrel_reply_no_reply.png");
    }
    ASSERT_TRUE(desktop.Press(composer, {"alt+s"}));
    const auto sent = heard_->WaitFor(cm::kMessage, [&](const TaggedRecord& r) { return r.cGetString(105) == "RE: " + subject; });
    ASSERT_TRUE(sent.has_value()) << tavrel.Said() << ServerTail();
    EXPECT_EQ(sent->record.cGetBoolean(100), !toggle->Has("checked")) << "replies allowed as the toggle read";
    EXPECT_EQ(cGetMessageText(sent->record),
              "MY ANSWER\n\n>Line one of the agenda\n>Line two of the agenda\n>Line three of the agenda");
  }
  EXPECT_EQ(tavrel.Stop(), 0) << tavrel.Said();
}

// "/MESSAGE" with the windows: the message text file goes through the composer and its send,
// the message reaches the recipient with its body, and the run ends well.
TEST_F(TavrelProgram, SendAndQuitGoesThroughTheComposer) {
  const test_support::XvfbDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  StartServer(106);
  const std::string rolf_uid = CreateUniqueID();
  auto rolf = Scripted(rolf_uid, "Rolf");
  ASSERT_TRUE(rolf);

  TempFolder dir("tavrel-windows-client");
  test_support::WriteClientFolder(dir.path(), CreateUniqueID(), address(), TAVREL_PROGRAM);
  const std::string file = dir / "message.txt";
  {
    std::ofstream out(file);
    out << "/Subject=Drill // a comment\r\n/Reply\r\n/Body=Leave the building.\r\n/Body=Now.\r\n/To=Rolf\r\n"
        << "/Object=" << rolf_uid << " //Rolf\r\n";
  }
  ChildProcess::Options options;
  options.program = dir / "program/Tavrel";
  options.arguments = {"/MESSAGE=" + file, "/SERVER=" + address(), "/SUPPRESS"};
  options.environment = {{"XDG_CONFIG_HOME", dir / "config"},
                         {"HOME", dir / "home"},
                         {"TMPDIR", dir / "tmp"},
                         {platform::kLockDirVariable, dir / "locks"},
                         {"TAVREL_CONTROL_PORT", std::to_string(client::testing::FreeUdpPort())},
                         {"DISPLAY", display.name()},
                         {"QT_QPA_PLATFORM", "xcb"},
                         {"LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS}};
  options.stderr_path = dir / "stderr";
  ChildProcess tavrel(options);
  EXPECT_EQ(tavrel.Wait(90s), 0) << server::life_test::ReadFile(dir / "program/Tavrel.log")
                                 << server::life_test::ReadFile(dir / "stderr");
  const auto message = rolf->ReadUntil(cm::kMessage, 60s);
  ASSERT_TRUE(message) << ServerTail() << server::life_test::ReadFile(dir / "program/Tavrel.log");
  EXPECT_EQ(message->record.cGetString(105), "Drill");
  EXPECT_TRUE(message->record.cGetBoolean(100));
  EXPECT_NE(cGetMessageText(message->record).find("Leave the building.\nNow."), std::string::npos)
      << cGetMessageText(message->record);
}

// The main window with the directory of logged-on users in their groups (a picture is kept in
// the build's screenshots folder); closing the program announces "Offline" to another client
// at once.
TEST_F(TavrelProgram, ShowsTheDirectoryAndAnnouncesOfflineWhenClosed) {
  const test_support::XvfbDisplay display(1024, 768);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  StartServer(106);
  const std::string observer_uid = CreateUniqueID();
  auto observer = Scripted(observer_uid, "Rolf");
  ASSERT_TRUE(observer);
  // Two more users in groups of their own.
  std::vector<std::unique_ptr<TestClient>> others;
  const std::vector<std::pair<std::string, std::vector<std::string>>> people = {
      {"Mira", {"W=ACCOUNTS", "D=Sales.CORVANE"}}, {"Jonas", {"W=ACCOUNTS"}}};
  for (const auto& [name, groups] : people) {
    const std::string uid = CreateUniqueID();
    auto c = Scripted(uid, name);
    ASSERT_TRUE(c);
    StatusRecord status = tavrel::testing::MakeStatus(uid, 1, "Available", name);
    status.groups = groups;
    c->SendStatus(status);
    others.push_back(std::move(c));
  }
  {
    StatusRecord status = tavrel::testing::MakeStatus(observer_uid, 1, "Available", "Rolf");
    status.groups = {"W=ACCOUNTS"};
    observer->SendStatus(status);
  }

  TempFolder dir("tavrel-windows-client");
  const std::string uid = CreateUniqueID();
  test_support::WriteClientFolder(dir.path(), uid, address(), TAVREL_PROGRAM);
  std::vector<Received> seen;
  const auto statuses = [&](std::int32_t code) {
    for (auto& r : observer->Drain(20ms)) seen.push_back(std::move(r));
    return std::count_if(seen.begin(), seen.end(), [&](const Received& r) {
      if (r.number != cm::kStatus) return false;
      const StatusRecord s = ReadStatus(r.record);
      return s.uid == uid && s.status_code == code;
    });
  };
  ChildProcess::Options options = test_support::ClientRun(dir.path(), {"/SUPPRESS"}, client::testing::FreeUdpPort());
  options.environment["DISPLAY"] = display.name();
  options.environment["QT_QPA_PLATFORM"] = "xcb";
  options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
  ChildProcess tavrel(options);
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return statuses(1) > 0; }, 60s))
      << server::life_test::ReadFile(dir / "program/Tavrel.log") << server::life_test::ReadFile(dir / "stderr");
  // The directory shows the statuses the server passes on; its picture is for people to look at
  // (nothing is checked on it).
  const std::string log_path = dir / "program/Tavrel.log";
  std::filesystem::create_directories(SCREENSHOT_DIR);
  const std::string shot = std::string(SCREENSHOT_DIR) + "/tavrel_main_directory.png";
  ChildProcess::Options grab;
  grab.program = ROOT_SHOT_PROGRAM;
  // Taken once the directory's tree area shows its users.
  grab.arguments = {shot, "130", "75", "600", "400"};
  grab.environment = {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}};
  ChildProcess shooter(grab);
  EXPECT_EQ(shooter.Wait(30s), 0);

  ASSERT_TRUE(tavrel.Signal(SIGTERM));
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return statuses(2) > 0; }, 2s))
      << "no Offline within 2 s\n" << server::life_test::ReadFile(log_path);
  EXPECT_EQ(tavrel.Wait(60s), 0) << server::life_test::ReadFile(dir / "stderr");
}

// A second start with "/MACRO=<id>" hands the macro to the running program, which sends its
// message; My Shortcuts, shown at start, brings back the tree an earlier run saved (a picture
// of the window with both is kept in the build's screenshots folder).
TEST_F(TavrelProgram, ASecondStartRunsTheMacroAndMyShortcutsShowsItsTree) {
  const test_support::XvfbDisplay display(1024, 768);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  StartServer(106);
  const std::string rolf_uid = CreateUniqueID();
  auto rolf = Scripted(rolf_uid, "Rolf");
  ASSERT_TRUE(rolf);
  TempFolder dir("tavrel-windows-client");
  const std::string uid = CreateUniqueID();
  test_support::WriteClientFolder(dir.path(), uid, address(), TAVREL_PROGRAM);

  // What an earlier run left: a tree of shortcuts, a macro that sends, My Shortcuts shown first.
  LogWriter log(dir / "setup.log", "");
  client::PersonalTables tables(log);
  client::ShortcutTable shortcuts(tables);
  const std::string shortcut_path = dir / "program/MyShortcuts";
  ASSERT_TRUE(shortcuts.CreateTDShortcut(shortcut_path));
  client::ShortcutRow team;
  team.Tag = client::kShortcutGroup;
  team.Identity = "Team";
  team.NIDSelf = "N-TEAM";
  client::ShortcutRow member;
  member.Identity = "Rolf";
  member.UID = rolf_uid;
  member.NIDSelf = "N-ROLF";
  member.NIDParent = "N-TEAM";
  client::ShortcutRow boss = member;
  boss.Identity = "The boss";
  boss.NIDSelf = "N-BOSS";
  boss.NIDParent.clear();
  ASSERT_TRUE(shortcuts.SaveTDShortcut(shortcut_path, {team, member, boss}));
  const std::string macro_path = dir / "program/MyMacros";
  ASSERT_TRUE(tables.CreateTDMacros(macro_path));
  const std::string macro_id = CreateUniqueID();
  {
    MessageRecord message;
    message.recipients.push_back({"Rolf", rolf_uid});
    message.subject = "Weekly report";
    message.body = "<html><body>Figures attached.</body></html>";
    auto table = tables.OpenTable(client::kMacrosLayout, macro_path, false);
    ASSERT_TRUE(table);
    auto insert = table->Prepare(
        "INSERT INTO \"MyMacros\" (\"ID\", \"Identity\", \"HotKey\", \"Send\", \"Popup\", \"Button\", \"Stream\", \"Selected\")"
        " VALUES (?1, 'Weekly report', '', 1, 1, 1, ?2, 0)");
    insert.BindText(1, macro_id).BindBlob(2, WriteMessageContent(message));
    ASSERT_TRUE(insert.Run());
    tables.CloseTD(table);
  }
  platform::SettingsStore store(dir / "config");
  ASSERT_TRUE(store.WriteBool(client::FormKey("FOptions"), "CMyShortcuts.Checked", true));

  std::vector<Received> seen;
  const auto received = [&](std::int32_t number, const std::function<bool(const TaggedRecord&)>& match) {
    for (auto& r : rolf->Drain(20ms)) seen.push_back(std::move(r));
    return std::any_of(seen.begin(), seen.end(), [&](const Received& r) { return r.number == number && match(r.record); });
  };
  const int port = client::testing::FreeUdpPort();
  ChildProcess::Options options = test_support::ClientRun(dir.path(), {"/SUPPRESS"}, port);
  options.environment["DISPLAY"] = display.name();
  options.environment["QT_QPA_PLATFORM"] = "xcb";
  options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
  ChildProcess tavrel(options);
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    return received(cm::kStatus, [&](const TaggedRecord& r) { return ReadStatus(r).uid == uid; });
  }, 60s)) << server::life_test::ReadFile(dir / "program/Tavrel.log") << server::life_test::ReadFile(dir / "stderr");

  ChildProcess::Options second = options;
  second.arguments = {"/SUPPRESS", "/MACRO=" + macro_id};
  second.stderr_path = dir / "stderr2";
  ChildProcess again(second);
  EXPECT_EQ(again.Wait(60s), 0) << server::life_test::ReadFile(dir / "stderr2");
  EXPECT_TRUE(server::life_test::WaitUntil([&] {
    return received(cm::kMessage, [](const TaggedRecord& r) { return r.cGetString(105) == "Weekly report"; });
  }, 60s)) << ServerTail() << server::life_test::ReadFile(dir / "program/Tavrel.log");

  // By now the statuses have long been shown: the picture is for people to look at.
  std::filesystem::create_directories(SCREENSHOT_DIR);
  ChildProcess::Options grab;
  grab.program = ROOT_SHOT_PROGRAM;
  grab.arguments = {std::string(SCREENSHOT_DIR) + "/tavrel_my_shortcuts.png", "0", "0", "900", "600"};
  grab.environment = {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}};
  ChildProcess shooter(grab);
  EXPECT_EQ(shooter.Wait(30s), 0);

  ASSERT_TRUE(tavrel.Signal(SIGTERM));
  EXPECT_EQ(tavrel.Wait(60s), 0) << server::life_test::ReadFile(dir / "stderr");
}

}  // namespace
}  // namespace tavrel::e2e
