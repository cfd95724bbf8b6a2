// The installed suite: `cmake --install` of the client and the server below a scratch root, the
// installed server started as its unit starts it, the installed connection wizard driven by keys
// on an Xvfb display of the test's own (with a window manager), "Run Tavrel" at its end, and the
// client it starts logging on to the server, as the server's log shows.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/server_life/life_test_support.h"
#include "tests/support/xvfb_display.h"
#include "tests/support/loopback.h"

namespace tavrel::wizard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::life_test::ChildProcess;
using server::life_test::ReadFile;
using server::life_test::ReservedPort;
using server::life_test::TempFolder;

constexpr char kLogonLine[] = "TRACE: cInUserIdentify cOutUserLogon ";

// Runs a program to its end; its exit code, or nothing after the time.
std::optional<int> RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       std::map<std::string, std::string> environment, const std::string& log,
                       std::chrono::milliseconds timeout = 120s) {
  ChildProcess::Options options;
  options.program = program;
  options.arguments = arguments;
  options.environment = std::move(environment);
  options.stderr_path = log;
  ChildProcess child(options);
  return child.Wait(timeout);
}

int Count(const std::vector<std::string>& lines, std::string_view text) {
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Ends every process started from a program below `root` (the client the wizard started detached).
void EndProgramsBelow(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.string().starts_with(root.string() + "/")) ::kill(std::stoi(name), SIGTERM);
  }
}

TEST(InstalledSuite, TheWizardsRunTavrelLogsTheClientOnToTheInstalledServer) {
  TempFolder scratch("tavrel-installed");
  const fs::path root = scratch / "root";
  const std::string log = scratch / "install.log";
  for (const char* component : {"client", "server", "sdk"}) {
    ASSERT_EQ(RunProgram(TAVREL_CMAKE, {"--install", TAVREL_BINARY_DIR, "--component", component}, {{"DESTDIR", root.string()}}, log),
              0)
        << ReadFile(log);
  }
  const fs::path programs = root / fs::path(TAVREL_PROGRAM_ROOT).relative_path();
  const fs::path client_folder = programs / "client";
  const fs::path server_folder = programs / "server";
  for (const fs::path& program : {client_folder / "Tavrel", client_folder / "TavrelWiz", server_folder / "TavrelS",
                                  server_folder / "TavrelSWiz", server_folder / "TavrelSV"})
    ASSERT_TRUE(fs::exists(program)) << program;
  // The unit starts the program where the install put it.
  EXPECT_NE(ReadFile(root / "lib/systemd/system/tavrel-server.service")
                .find(std::string("\nExecStart=") + TAVREL_PROGRAM_ROOT + "/server/TavrelS /DATA="),
            std::string::npos);

  // The server as its unit starts it: the installed program with a data folder of its own.
  TempFolder data("tavrel-installed-data");
  TempFolder locks("tavrel-installed-locks");
  ReservedPort client_port, console_port, pipe_port;
  server::life_test::WriteSettings(data.path(), [&](store::ServerSettings& s) {
    server::life_test::UseEphemeralPorts(s);
    s.PortSCOND = std::to_string(client_port.port());
    s.PortSREMD = std::to_string(console_port.port());
    s.PortSPIPED = std::to_string(pipe_port.port());
    s.Trace = true;  // the logon is logged
  });
  ChildProcess server(server::life_test::ServerProcess(server_folder / "TavrelS", data, locks));
  const auto server_log = [&] { return server::life_test::LogTexts(data / "TavrelS.log"); };
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return Count(server_log(), "Tavrel Server has started.") > 0; }, 60s))
      << ReadFile(data / "stderr");

  test_support::XvfbDisplay display(1024, 768);
  ASSERT_TRUE(display.ok());
  // The user's data folder, where the installed programs keep the user's files, whoever the user.
  const fs::path user_data = scratch / "data/Corvane/Tavrel";
  std::map<std::string, std::string> desktop{{"DISPLAY", display.name()},
                                             {"XDG_DATA_HOME", scratch / "data"},
                                             {"TAVREL_LOCK_DIR", scratch / "client-locks"},
                                             {"TAVREL_CONTROL_PORT", std::to_string(test_support::FreeUdpPort())}};
  fs::create_directories(scratch / "client-locks");
  ChildProcess::Options wm_options;
  wm_options.program = "/usr/bin/openbox";
  wm_options.environment = desktop;
  ChildProcess wm(wm_options);

  // The wizard as the client's menu starts it.
  ChildProcess::Options wizard_options;
  wizard_options.program = client_folder / "TavrelWiz";
  wizard_options.arguments = {"/PROGRAM=Tavrel.exe"};
  wizard_options.environment = desktop;
  // The client package's wizard takes the SDK package's library from the system's library folder,
  // here below the scratch root.
  wizard_options.environment["LD_LIBRARY_PATH"] = root.string() + TAVREL_SDK_LIBDIR;
  wizard_options.stderr_path = scratch / "wizard.err";
  ChildProcess wizard(wizard_options);
  const std::string xdotool_log = scratch / "xdotool.log";
  const auto xdotool = [&](std::vector<std::string> arguments) {
    return RunProgram("/usr/bin/xdotool", arguments, desktop, xdotool_log, 60s);
  };
  // The windows of that title, one id a line.
  const auto windows = [&](const std::string& title) {
    const std::string out = scratch / "search.out";
    ChildProcess::Options search;
    search.program = "/bin/sh";
    search.arguments = {"-c", "xdotool search --name \"$1\" >\"$0\"", out, title};
    search.environment = desktop;
    ChildProcess(search).Wait(30s);
    return ReadFile(out);
  };
  // What a failed step leaves to read: the programs' stderr (the client the wizard starts
  // shares the wizard's) and the screen, kept in the build tree.
  const fs::path screenshot = fs::path(TAVREL_BINARY_DIR) / "screenshots/installed/failure.png";
  const auto diagnose = [&] {
    fs::create_directories(screenshot.parent_path());
    RunProgram("/usr/bin/import", {"-window", "root", screenshot.string()}, desktop, xdotool_log, 60s);
    return "wizard and client stderr:\n" + ReadFile(scratch / "wizard.err") + "\nxdotool:\n" + ReadFile(xdotool_log) +
           "\nscreen: " + screenshot.string();
  };
  // The active window's id, as the window manager reports it.
  const auto active_window = [&] {
    const std::string out = scratch / "active.out";
    ChildProcess::Options query;
    query.program = "/bin/sh";
    query.arguments = {"-c", "xdotool getactivewindow >\"$0\" 2>/dev/null", out};
    query.environment = desktop;
    ChildProcess(query).Wait(30s);
    const std::string id = ReadFile(out);
    return id.substr(0, id.find('\n'));
  };
  std::string window;
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return !(window = windows("Setup - Tavrel Wizard")).empty(); }, 60s))
      << diagnose();
  window = window.substr(0, window.find('\n'));
  // Keys go to the focused window only: the window manager may start after the wizard maps its
  // window and take the focus as it does; a key sent before then is lost and every later step
  // lands on the wrong page. Each key waits until the manager reports the wizard active.
  const auto press = [&](const std::string& step, std::vector<std::string> arguments) {
    const bool active = server::life_test::WaitUntil([&] {
      if (active_window() == window) return true;
      xdotool({"windowactivate", window});
      return false;
    }, 60s);
    ASSERT_TRUE(active) << step << ": the wizard never became the active window\n" << diagnose();
    ASSERT_EQ(xdotool(std::move(arguments)), 0) << step << "\n" << diagnose();
  };
  // Welcome, how the computer connects, whether a server is installed: Next on each.
  const std::string address = "127.0.0.1:" + std::to_string(client_port.port());
  for (const char* step : {"Welcome", "Connection type", "Server installed"}) {
    press(step, {"key", "--delay", "300", "Return"});
    if (HasFatalFailure()) return;
  }
  press("Server address", {"type", "--delay", "20", address});
  if (HasFatalFailure()) return;
  const int logons_before = Count(server_log(), kLogonLine);
  press("Test", {"key", "Return"});
  if (HasFatalFailure()) return;
  // The test shows its box until the server answers; the finish page follows in the same step.
  // A quick answer may close the box between two looks; Finish below then shows whether the
  // wizard reached its end.
  bool seen = false;
  server::life_test::WaitUntil([&] {
    const bool shown = !windows("Testing connection").empty();
    seen = seen || shown;
    return seen && !shown;
  }, 30s);
  // "Run Tavrel" is checked: Finish writes the location where the user's client reads it and
  // starts the client beside the wizard. The installed program folder takes nothing.
  const fs::path locations = user_data / "MyLocations";
  press("Finish", {"key", "Return"});
  if (HasFatalFailure()) return;
  const std::optional<int> finished = wizard.Wait(60s);
  EXPECT_EQ(finished, 0) << "the wizard did not end after Finish\n" << (finished ? "" : diagnose());
  EXPECT_TRUE(fs::exists(locations));
  EXPECT_FALSE(fs::exists(client_folder / "MyLocations"));
  const bool logged_on = server::life_test::WaitUntil(
      [&] { return Count(server_log(), kLogonLine) > logons_before; }, 90s);
  const std::string failure = logged_on ? std::string() : diagnose();
  EndProgramsBelow(root);
  EXPECT_TRUE(logged_on) << ReadFile(user_data / "TavrelWiz.log") << ReadFile(user_data / "Tavrel.log")
                         << server::life_test::LastLines(server_log(), 30) << failure;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(60s), 0);
}

}  // namespace
}  // namespace tavrel::wizard
