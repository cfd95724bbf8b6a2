/*
 * Test support for client start-up. StartupFixture builds a ClientStartup from the shared client
 * fixture, a headless shell, a launcher that starts nothing, and ScriptedHooks. ScriptedHooks
 * records each hook call as a string and answers with values a test sets beforehand. Helpers and
 * start-up are made lazily on first use, so a test can change state first. Start turns switches
 * into argv and runs Initialize; Close follows the main window's closing order.
 */
#pragma once
// The client's start-up wired to the headless windows and shell, scripted links, and settings,
// tables, locks and temporary files in a fresh folder; on a Qt event loop of the test process.
#include <QCoreApplication>
#include <QHostAddress>
#include <QUdpSocket>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/client_startup.h"
#include "client/core/headless_shell.h"
#include "client/core/system_helpers.h"
#include "client_fixture.h"
#include "platform/private_temp_folder.h"
#include "platform/program_launcher.h"

namespace tavrel::client::testing {

// The fixtures point TMPDIR into their own folders; the next test needs it back.
inline const std::string kOriginalTmpdir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
// Restores TMPDIR to its value when the process started, or removes it if it was unset or empty
// then.
inline void RestoreTmpdir() {
  if (kOriginalTmpdir.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", kOriginalTmpdir.c_str(), 1);
  }
}

// Makes one QCoreApplication for the whole process on first call. argc and argv are static because
// Qt keeps referring to them after construction.
inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "client_startup_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// A UDP port on 127.0.0.1 that was free a moment ago, for a program under test to bind later.
// Taken below the range the system hands out for port 0: a port from that range could be given
// to any other test's socket meanwhile, and a client that finds its control port taken listens
// elsewhere, where no second start reaches it.
inline std::uint16_t FreeLoopbackPort() {
  // 32768 is used when the range file cannot be read; otherwise its first number, the low end of
  // the range, replaces it.
  int handed_out_from = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> handed_out_from;
  static std::mt19937 random(std::random_device{}());
  // Picks from 10000 up to just below that range. The max keeps the upper bound above 10000 even
  // when the range starts low.
  std::uniform_int_distribution<int> pick(10000, std::max(10001, handed_out_from - 1));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    QUdpSocket probe;
    // The probe closes when it goes out of scope, so a port that bound is free again on return.
    if (probe.bind(QHostAddress(QHostAddress::LocalHost), port)) return port;
  }
  // After 100 taken ports, falls back to one the system picks for port 0, which may lie in the
  // shared range.
  QUdpSocket probe;
  probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
  return probe.localPort();
}

// Drops one trailing carriage return per line, so CRLF logs compare as plain lines. A last line
// without a newline is still returned.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The texts of the log lines holding `marker`, from the marker on.
inline std::vector<std::string> Traces(const std::string& log, std::string_view marker) {
  std::vector<std::string> out;
  for (const auto& line : Lines(log)) {
    const auto at = line.find(marker);
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// Every start fails: StartDetached returns false and StartWatched returns -1.
class NoLauncher final : public platform::ProgramLauncher {
 public:
  bool StartDetached(const std::string&, const std::vector<std::string>&, const std::string&) override { return false; }
  int StartWatched(const std::string&, const std::vector<std::string>&, const std::string&) override { return -1; }
};

class ScriptedHooks final : public StartupHooks {
 public:
  std::vector<std::string> calls;
  std::vector<LocationSummary> locations;
  std::optional<std::string> chooser_answer;
  TransportState transports{true, true, false, false, false};
  DirectoryFacts facts;
  bool tcp_connected = false;
  bool tcp_connecting = false;
  bool approved = false;
  std::size_t pending_sends = 0;
  // Runs at cConnect (a test may make the link come up).
  std::function<void()> on_connect;
  std::function<std::string(const std::string&)> nds_full_name;
  std::optional<DatagramSocketSetup> setup;
  std::string location_path;

  bool Called(std::string_view call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
  // Finds the first matching call, so comparing two indexes checks their order. -1 means the call
  // was never made.
  long Index(std::string_view call) const {
    const auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? -1 : static_cast<long>(it - calls.begin());
  }

  void cGetMACAddress() override { calls.emplace_back("cGetMACAddress"); }
  // Keeps the socket setup it was given, so a test can check the ports start-up chose.
  void cInitIPComponents(const DatagramSocketSetup& s) override {
    calls.emplace_back("cInitIPComponents");
    setup = s;
  }
  void cInitIPX(std::int32_t socket) override { calls.push_back("cInitIPX " + std::to_string(socket)); }
  TransportState cEnableProtocols() override {
    calls.emplace_back("cEnableProtocols");
    return transports;
  }
  void DetachDatagramEvents() override { calls.emplace_back("DetachDatagramEvents"); }
  void cDisableProtocols() override { calls.emplace_back("cDisableProtocols"); }
  void FreeIPX() override { calls.emplace_back("FreeIPX"); }
  void SetClosing() override { calls.emplace_back("SetClosing"); }
  void cInitNDS() override { calls.emplace_back("cInitNDS"); }
  void cInitDomain() override { calls.emplace_back("cInitDomain"); }
  void cInitADSI() override { calls.emplace_back("cInitADSI"); }
  void cInitGW() override { calls.emplace_back("cInitGW"); }
  DirectoryFacts Directory() override { return facts; }
  // Returns an empty name unless a test has set nds_full_name.
  std::string cGetNDSFullName(const std::string& name) override {
    return nds_full_name ? nds_full_name(name) : std::string();
  }
  bool CreateTDLocation(const std::string& path) override {
    calls.emplace_back("CreateTDLocation");
    location_path = path;
    return true;
  }
  bool RefreshTDLocations(const std::string&) override {
    calls.emplace_back("RefreshTDLocations");
    return true;
  }
  std::vector<LocationSummary> Locations() override { return locations; }
  std::optional<std::string> cShowLocations() override {
    calls.emplace_back("cShowLocations");
    return chooser_answer;
  }
  void cConnect(const std::string& id) override {
    calls.push_back("cConnect " + id);
    if (on_connect) on_connect();
  }
  bool TCPConnected() override { return tcp_connected; }
  bool ServerApproved() override { return approved; }
  bool TCPConnecting() override { return tcp_connecting; }
  std::size_t PendingSends() override { return pending_sends; }
  // Packs all four arguments into one string, adding stamp and announce only when true. For
  // example: "ChangeStatus Away 2 stamp".
  void ChangeStatus(std::string_view text, std::int32_t code, bool stamp, bool announce) override {
    calls.push_back("ChangeStatus " + std::string(text) + " " + std::to_string(code) + (stamp ? " stamp" : "") +
                    (announce ? " announce" : ""));
  }
  void SetAdvertisePending() override { calls.emplace_back("SetAdvertisePending"); }
  void cIdleHook(bool on) override { calls.push_back(on ? "cIdleHook on" : "cIdleHook off"); }
  void FreeList(std::string_view block) override { calls.push_back("FreeList " + std::string(block)); }
};

class StartupFixture : public ClientFixture {
 protected:
  // Creates the application first, then the lock and program folders inside the fixture folder,
  // and points the lock and data environment variables there.
  StartupFixture() {
    App();
    ::mkdir(dir_.File("locks").c_str(), 0700);
    ::mkdir(program_folder().c_str(), 0700);
    ::setenv("TAVREL_LOCK_DIR", dir_.File("locks").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir_.File("data").c_str(), 1);
  }
  ~StartupFixture() override { RestoreTmpdir(); }

  std::string program_folder() const { return dir_.File("program"); }

  // Made on first call from the run state, windows, launcher, temp folder and log.
  SystemHelpers& helpers() {
    if (!helpers_) helpers_ = std::make_unique<SystemHelpers>(state_.run, lan(), windows_, launcher_, temp_, log_);
    return *helpers_;
  }

  // Start-up is given helpers() and reader(), so all three work on the same objects. The program
  // path is the Tavrel file inside program_folder, and the control port is the one picked for this
  // fixture.
  ClientStartup& startup() {
    if (!startup_) {
      StartupServices services{state_,   log_,    store_,         machine_store_, windows_,  collaboration_,
                               shell_,   panes_,  hooks_,         settings_,      command_line_, reader(),
                               lan(),    helpers(), temp_};
      startup_ = std::make_unique<ClientStartup>(services,
                                                 StartupConfig{program_folder() + "/Tavrel", control_port_, {}, {}});
    }
    return *startup_;
  }

  // Runs Initialize with the switches.
  void Start(std::vector<std::string> switches = {}) {
    // The strings stay in arguments_, so the pointers in argv_ remain valid during Initialize.
    arguments_ = std::move(switches);
    argv_.clear();
    for (auto& a : arguments_) argv_.push_back(a.data());
    startup().Initialize(std::span<char*>(argv_.data(), argv_.size()));
  }

  // The close path as the main window runs it.
  void Close() {
    // FormClose runs only when FormCloseQuery agrees; FormDestroy runs either way.
    if (startup().FormCloseQuery()) startup().FormClose();
    startup().FormDestroy();
  }

  // Holds Shift and Ctrl down in the headless windows for the rest of the test.
  void Diagnostic() {
    windows_.set_key_down(ModifierKey::kShift, true);
    windows_.set_key_down(ModifierKey::kCtrl, true);
  }

  platform::SettingsStore machine_store_{dir_.path() + "/machine"};
  HeadlessShell shell_;
  HeadlessHistoryPanes panes_{windows_};
  ScriptedHooks hooks_;
  NoLauncher launcher_;
  platform::PrivateTempFolder temp_{"tavrel"};
  // Picked once per fixture, before any start-up object exists.
  std::uint16_t control_port_ = FreeLoopbackPort();
  std::unique_ptr<SystemHelpers> helpers_;
  std::unique_ptr<ClientStartup> startup_;
  std::vector<std::string> arguments_;
  std::vector<char*> argv_;
};

}  // namespace tavrel::client::testing
