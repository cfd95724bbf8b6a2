// The console as a program on a desktop of the test's own (Xvfb with the openbox window manager),
// driven by the mouse and keys as a person drives it, against a server the test plays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "console/core/console_log.h"
#include "console/core/server_list.h"
#include "tests/console/console_test_support.h"
#include "tests/support/desktop_session.h"

namespace tavrel::console::test {
namespace {

namespace fs = std::filesystem;
using test_support::DesktopSession;

fs::path ShotPath(const std::string& name) {
  return fs::path(TAVREL_SCREENSHOT_DIR) / "desktop" / ("console-" + name + ".png");
}

// The processor time a process has used so far, in seconds (user and system); -1 when gone.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoll(field);
    if (i == 15) system = std::stoll(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What the system holds of the links to `port` on the loopback that the server has not read, in
// bytes: unsent at the sending end or unread at the server's; -1 when there is no such link.
long long UnreadAt(int port) {
  // Every link counts: a closed one's leftover row may be listed before the live one.
  long long held = -1;
  const auto port_of = [](const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
  };
  // A socket bound to any address is one of both kinds, and listed with the IPv6 ones.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const auto colon = queues.find(':');
      if (port_of(remote) == port) {
        held = std::max(held, 0LL) + std::stoll(queues.substr(0, colon), nullptr, 16);
      } else if (port_of(local) == port && state != "0A") {
        held = std::max(held, 0LL) + std::stoll(queues.substr(colon + 1), nullptr, 16);
      }
    }
  }
  return held;
}

// A rename of a large group is under way to a server that has stopped reading, when the console's
// window is closed: the program ends within a bound, and does not spin on the send meanwhile.
TEST(ConsoleOnADesktop, ClosingTheWindowDuringAStalledSendEndsTheProgram) {
  life::TempFolder scratch("tavrel-console-desktop");
  // A copy of the program in a folder of its own, which keeps its servers and log beside it.
  const fs::path programs = scratch / "programs";
  fs::create_directories(programs);
  fs::permissions(programs, fs::perms::owner_all);
  fs::copy_file(TAVREL_CONSOLE_PROGRAM, programs / "TavrelCon");

  // Members whose group names outgrow every buffer the system may give the link, once each
  // member's record of the rename carries the name.
  std::size_t largest = 4u << 20;
  if (std::ifstream sizes("/proc/sys/net/ipv4/tcp_wmem"); sizes) sizes >> largest >> largest >> largest;
  constexpr int kMembers = 300;
  const std::string group = "G=" + std::string(largest / kMembers + 1000, 'g');
  FakeConsoleServer server(0, true);
  server.answers[msg::kUsersGroupsGet] = [&] {
    TaggedRecord list = TaggedRecord::WithMessage(msg::kUsersGroupsSet);
    for (int i = 0; i < kMembers; ++i) {
      char uid[48];
      std::snprintf(uid, sizeof uid, "{%08d-0000-0000-0000-000000000000}", i);
      list.AddString(dir_tag::kUID, uid)
          .AddString(dir_tag::kIdentity, "<user" + std::to_string(i) + ">")
          .AddInteger(dir_tag::kType, kUserTypeLocal)
          .AddString(dir_tag::kGroupPath, group);
    }
    return list;
  };
  // The first record of the rename is the last the server reads.
  server.stall_after = [](const TaggedRecord& r) { return r.MessageNumber() == msg::kGroupsRename; };
  {
    ConsoleLog log(programs.string() + "/");
    ServerList servers((programs / "MyServers").string(), log);
    servers.CreateTDServer();
    TServer& entry = servers.AddServer("{00000000-0000-0000-0000-00000000000A}");
    entry.Identity = "Stalling";
    entry.IP = "127.0.0.1:" + std::to_string(server.port());
    servers.SaveServer(entry.ID);
  }

  DesktopSession desktop(1280, 800, scratch.path());
  ASSERT_TRUE(desktop.ok());
  auto console = desktop.Start((programs / "TavrelCon").string(), {}, "console", {{"XDG_CONFIG_HOME", scratch / "config"}});
  const auto failure = [&](const std::string& step) {
    desktop.Shoot(ShotPath(step + "-failure"));
    return step + ": " + (console->running() ? "running" : "ended") +
           "\nstandard error: " + life::ReadFile(scratch / "console.err") +
           "\nlog: " + life::ReadFile(programs / "TavrelCon.log") +
           "\nscreen: " + ShotPath(step + "-failure").string();
  };
  const std::string window = desktop.WaitForWindow("^Tavrel Server Console$");
  ASSERT_FALSE(window.empty()) << failure("window");
  ASSERT_TRUE(desktop.Press(window, {"shift"})) << failure("active");

  // Connect: the tool bar's button right of the server box, found along the tool bar's row.
  bool connected = false;
  for (int x = 150; x <= 320 && !connected; x += 10) {
    ASSERT_TRUE(desktop.Click(window, x, 33));
    connected = Until([&] { return server.Count(msg::kUsersGroupsGet) > 0; }, 2s);
  }
  ASSERT_TRUE(connected) << failure("connect");
  desktop.Shoot(ShotPath("connected"));
  // The Groups page, from the list of pages on the left; the group renamed in its tree.
  ASSERT_TRUE(desktop.Click(window, 78, 124));
  ASSERT_TRUE(Until([&] {
    // The group, then Rename Group on the page's tool bar, a new name and Enter.
    desktop.Click(window, 410, 137);
    desktop.Click(window, 268, 65);
    return desktop.Press(window, {"ctrl+a", "R", "Return"}) &&
           Until([&] { return server.Count(msg::kGroupsRename) > 0; }, 2s);
  }, 60s)) << failure("rename");
  desktop.Shoot(ShotPath("stalled"));
  // The server read one record of the rename; the rest waits in the console and the system.
  EXPECT_EQ(server.Count(msg::kGroupsRename), 1);
  EXPECT_TRUE(Until([&] { return UnreadAt(server.port()) > 0; }, 10s)) << UnreadAt(server.port());
  const double cpu_before = CpuSeconds(console->pid());

  // Closed as the window manager's close box closes it: a loaded manager at times lets its close
  // key through to the window.
  ASSERT_TRUE(desktop.Run("wmctrl", {"-i", "-c", window})) << failure("close");
  // Its processor time is looked at while it runs: a console that spins on the send uses a
  // second of it every second until it is killed.
  std::optional<int> ended;
  double cpu_last = cpu_before;
  const bool exited = Until([&] {
    if (const double now = CpuSeconds(console->pid()); now >= 0) cpu_last = now;
    return (ended = console->Wait(0s)).has_value();
  }, 30s);
  EXPECT_LT(cpu_last - cpu_before, 5.0) << "processor seconds after the close";
  ASSERT_TRUE(exited) << failure("exit");
  EXPECT_EQ(ended, 0);
}

}  // namespace
}  // namespace tavrel::console::test
