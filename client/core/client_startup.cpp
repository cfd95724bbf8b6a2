/*
 * ClientStartup runs the client's start and close sequence over shared state in s_.state: run
 * (ClientRunState), start settings and policy. Initialize reads the environment and command line,
 * then runs the loopback control steps with the options and protocol forms open. A normal start
 * goes on through NormalStart; any other start only hands on a request and closes. When no
 * protocol is available, NormalStart shows a box and resumes in NormalStartAfterProtocol from the
 * box's callback; a send-and-quit run ends in cInitCAPI, which sends one message file and closes.
 * FormCloseQuery, FormClose and FormDestroy then release what the start built, in that order.
 */
#include "client/core/client_startup.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "client/core/command_line.h"
#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/core/lan_manager.h"
#include "client/core/port_holder.h"
#include "client/core/settings_access.h"
#include "client/core/settings_block.h"
#include "client/core/system_helpers.h"
#include "client/core/text_helpers.h"
#include "platform/user_data_folder.h"
#include "protocol/date_time.h"

namespace tavrel::client {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// The companion programs whose absence hides their menu items.
constexpr std::string_view kControlPanelProgram = "TavrelCP";
// Looked up in the helper folder through platform::CompanionPath: a missing wizard hides the
// connection wizard menu item, and a missing voice program hides the voice items and the "Voice
// Conference" shortcut-bar item in cInitVoice.
constexpr std::string_view kWizardProgram = "TavrelWiz";
constexpr std::string_view kVoiceProgram = "TavrelVC";

// Why a message file cannot be read, saying which; empty when it can.
std::string UnreadableMessageFile(const std::string& path) {
  // Each reason names the path, so the log shows which file a send-and-quit run was given.
  if (path.empty()) return "No message file is named.";
  std::error_code error;
  // The error_code overload keeps a missing path from throwing here, so the open below reports it.
  // A folder is tested before the open, so it gets its own reason rather than depending on how the
  // open fails.
  if (fs::is_directory(path, error)) return "The message file " + path + " is a folder.";
  std::ifstream file(path, std::ios::binary);
  // errno still holds the failed open's error at this point. Only readability is tested; the
  // stream closes when it leaves scope.
  if (!file) return "The message file " + path + " cannot be read: " + std::strerror(errno) + ".";
  return {};
}

// The position of the font in the screen's list, -1 when absent.
int FontPosition(const std::vector<std::string>& fonts, std::string_view name) {
  // Linear scan in list order; with duplicate names the first match's position is returned.
  for (std::size_t i = 0; i < fonts.size(); ++i) {
    if (SameText(fonts[i], name)) return static_cast<int>(i);
  }
  return -1;
}

// Handles the events already queued, then blocks for the whole pause, so anything that arrives
// during the sleep waits for the next call; loops built on this react within about one pause.
void PumpFor(std::chrono::milliseconds pause) {
  QCoreApplication::processEvents();
  std::this_thread::sleep_for(pause);
}

// Pumps until the condition holds or the time is up; whether it holds.
template <class Condition>
bool PumpUntil(Condition done, Clock::time_point until) {
  // The condition is tested before the deadline, so one that already holds returns true even past
  // the deadline. A deadline that has already passed, with the condition false, returns false
  // without pumping.
  while (!done()) {
    if (Clock::now() >= until) return false;
    PumpFor(std::chrono::milliseconds(100));
  }
  return true;
}

// A send-and-quit run tries the server up to this many times, each try waiting this long for
// the approval and as long again for the server's confirmation of the message, all within the
// whole budget; a link lost on the way is dialled again.
constexpr int kSendAndQuitTries = 6;
// Each try can use one step waiting for approval and a second step waiting for confirmation, but
// the 60 s budget caps both. For example, a first try that waits the full 20 s and 20 s leaves 20
// s for everything after it, so the budget usually ends the loop long before six tries.
constexpr std::chrono::seconds kSendAndQuitStep{20};
constexpr std::chrono::seconds kSendAndQuitBudget{60};
// Pause between tries, pumping events once before it.
constexpr std::chrono::milliseconds kSendAndQuitPause{1000};

}  // namespace

// Without shared tables the object creates and owns its own PersonalTables.
ClientStartup::ClientStartup(StartupServices services, StartupConfig config)
    : ClientStartup(services, std::move(config), nullptr) {}

// Shares the caller's tables: tables_ is a reference, so they must outlive this object.
ClientStartup::ClientStartup(StartupServices services, StartupConfig config, PersonalTables& tables)
    : ClientStartup(services, std::move(config), &tables) {}

// tables_ binds to *own_tables_ when shared is null, which relies on own_tables_ being initialised
// before tables_. The history, identity, shortcut and certificate helpers all work on those same
// tables.
ClientStartup::ClientStartup(StartupServices services, StartupConfig config, PersonalTables* shared)
    : s_(services),
      config_(std::move(config)),
      own_tables_(shared ? nullptr : std::make_unique<PersonalTables>(s_.log)),
      tables_(shared ? *shared : *own_tables_),
      history_(tables_, s_.state.run, s_.settings, s_.windows, s_.panes, s_.store, s_.log),
      identity_(tables_, s_.state.run),
      shortcuts_(tables_),
      certificate_(tables_, s_.shell),
      folder_(s_.state, s_.settings, s_.helpers, s_.lan, s_.hooks, s_.shell, s_.machine_store, config_.program_file,
              s_.log),
      loopback_(s_.state, s_.log, config_.control_port),
      random_(std::random_device{}()) {
  // CR and LF become spaces so the log entry stays on one line; the dialog still gets the original
  // text with its breaks.
  tables_.set_show_message([this](std::string_view text) {
    // Shown once per run, and kept in the log where an administrator looks for it.
    std::string line(text);
    std::replace(line.begin(), line.end(), '\r', ' ');
    std::replace(line.begin(), line.end(), '\n', ' ');
    s_.log.cWriteLog(line);
    s_.settings.cMessageDlg(text);
  });
  // Progress messages from the tables reach the splash and tray hint the same way as the start's
  // own messages.
  tables_.set_init_message([this](std::string_view text) { cInitMessage(text); });
  // These handlers let the loopback control close the main window, run a received macro record,
  // ask whether closing has begun, show a message and bring the main window back.
  loopback_.set_handlers(LoopbackControl::Handlers{
      [this] { s_.shell.CloseMainWindow(); },
      [this](const TaggedRecord& record) { cInMacroLink(s_.windows, record); },
      [this] { return closing_; },
      [this](std::string_view text) { s_.settings.cMessageDlg(text); },
      [this] {
        // As the program's hot key brings it back; a policy that keeps the window away keeps it.
        if (!s_.state.policy.ActivationDisabled) s_.windows.RestoreMainWindow();
      }});
  // Each options refresh runs cInitMyFiles again, so a changed personal-files choice takes effect
  // without a restart; the destructor removes this callback because it captures this.
  s_.settings.set_on_options_refreshed([this] { folder_.cInitMyFiles(); });
}

ClientStartup::~ClientStartup() {
  // The settings outlive this object in some owners; the personal-files choice must not.
  s_.settings.set_on_options_refreshed({});
}

// With the splash visible, the text goes both to the splash step and to the tray hint; without it
// the hint shows only the program name. Every call also writes an "INIT: " debug line.
void ClientStartup::cInitMessage(std::string_view text) {
  Guarded(s_.log, "cInitMessage", [&] {
    if (s_.shell.SplashVisible()) {
      s_.shell.SplashSetStep(text);
      s_.shell.SetTrayHint(text);
    } else {
      s_.shell.SetTrayHint("Tavrel");
    }
    s_.log.cWriteDebugLog("INIT: " + std::string(text));
  });
}

// Looks for /SUPPRESS directly in the arguments and inside any /FILE command file. Null entries
// and unreadable command files are skipped. It only ever sets the flag, never clears it, so a
// later argument without the switch cannot undo it.
void ClientStartup::PreReadSuppress(std::span<char*> arguments) {
  Guarded(s_.log, "cInitPreCommandLine", [&] {
    for (const char* raw : arguments) {
      if (raw == nullptr) continue;
      const SwitchArgument arg = SplitArgument(raw);
      if (arg.name == "/SUPPRESS") s_.state.start.SuppressMessages = true;
      if (arg.name != "/FILE") continue;
      const auto lines = ReadCommandFile(arg.value);
      if (!lines) continue;
      for (const auto& line : *lines) {
        if (SplitCommandFileLine(line).name == "/SUPPRESS") s_.state.start.SuppressMessages = true;
      }
    }
  });
}

// Throws unless the options form is open, so callers must run between OptOpen and OptClose.
// Initialize's pair, or the pair opened for the protocol box, provides that.
bool ClientStartup::OptionChecked(std::string_view control) {
  const FormControls* form = s_.settings.options_form();
  if (form == nullptr) throw std::runtime_error("The options form is not open");
  return form->Checked(control);
}

// The order matters. The command line is pre-read and /SUPPRESS found before the loopback steps,
// which may hand a request to a running client. The forms are opened before cInitFirstTime and the
// refreshes that need them, and closed only after NormalStart returns.
void ClientStartup::Initialize(std::span<char*> arguments) {
  Guarded(s_.log, "Initialize", [&] {
    ClientRunState& run = s_.state.run;
    const StartSettings& start = s_.state.start;
    // Set before the loopback steps. Each later step, and the branch below, tests it again, so
    // anything that clears it in between turns this run into one that only hands on a request and
    // closes.
    run.NormalStart = true;
    // Diagnostic mode needs Shift and Ctrl held together at start. It makes every personal table
    // get repaired as it is opened.
    run.DiagnosticMode = s_.settings.IsShiftDown() && s_.settings.IsCtrlDown();
    s_.log.SetDiagnosticMode(run.DiagnosticMode);

    cInitVariables();
    cInitIPW();
    cInitScreenFonts();

    s_.command_line.cInitPreCommandLine(arguments);
    PreReadSuppress(arguments);
    loopback_.cInitUDPC();
    if (!start.MacroName.empty()) loopback_.cInitMacroLinks();
    if (start.UnloadRequested) loopback_.cInitUnloadExisting();
    if (run.NormalStart) loopback_.cInitAlreadyRunning();
    // A send-and-quit run opens no control channel of its own, so it never takes requests meant
    // for the user's running client.
    if (run.NormalStart && !start.SendAndQuit) loopback_.cInitOwnChannel();

    s_.shell.SetMainCaption("Tavrel");
    // These stay open through NormalStart. When the protocol box defers the rest of the start, its
    // callback opens a pair of its own, because the close calls below run as soon as this method
    // returns.
    s_.settings.OptOpen();
    s_.settings.ProtOpen();
    cInitFirstTime();
    s_.settings.RefreshOptions();
    s_.settings.RefreshProtocol();

    if (run.NormalStart) {
      NormalStart(arguments);
    } else {
      // A /SETSERVER that reaches this branch is never saved. The reason depends on whether
      // another client already runs, and it is logged as well as kept in SetServerFailure.
      if (!config_.set_server.empty()) {
        run.SetServerFailure = "The server " + config_.set_server + " was not saved as the location Default: " +
                               (run.AlreadyRunningFlag ? "Tavrel is already running; stop it first."
                                                       : "a start that hands on a request saves nothing.");
        s_.log.cWriteLog(run.SetServerFailure);
      }
      // The program ends once the event loop runs the close path.
      s_.shell.CloseMainWindow();
    }

    s_.settings.ProtClose();
    s_.settings.OptClose();
  });
}

// Saves the /SETSERVER address through SaveDefaultServer. On success the start address is set and
// the start location name cleared, so this start uses the saved server rather than a named
// location. saved turns true only after all of that; a refused save leaves it false and records a
// reason that names the table.
bool ClientStartup::SetServer(const std::string& table) {
  bool saved = false;
  Guarded(s_.log, "SetServer", [&] {
    const std::string& address = config_.set_server;
    if (!s_.hooks.SaveDefaultServer(address)) return;
    s_.log.cWriteLog("The server " + address + " is saved as the location Default.");
    StartSettings& start = s_.state.start;
    start.StartServerAddress = address;
    start.StartLocationName.clear();
    saved = true;
  });
  if (!saved) {
    s_.state.run.SetServerFailure =
        "The server " + config_.set_server + " could not be saved as the location Default in " + table + ".";
    s_.log.cWriteLog(s_.state.run.SetServerFailure);
  }
  return saved;
}

// Repair runs only in diagnostic mode, after the opening message has been shown.
void ClientStartup::OpenPersonalTable(std::string_view opening, const std::string& path, std::string_view name) {
  Announce(opening);
  if (s_.state.run.DiagnosticMode) tables_.cRepairTD(path, name);
}

// Components come up first, then the command line, control panel settings and networks, then the
// identity and location tables, and after those the splash, the tray and the protocol check. Once
// a protocol is found, the rest continues in NormalStartAfterProtocol.
void ClientStartup::NormalStart(std::span<char*> arguments) {
  ClientRunState& run = s_.state.run;
  const StartSettings& start = s_.state.start;
  const ClientPolicy& policy = s_.state.policy;

  Announce("Attempting to Initialize Security");
  cInitSecurity();
  Announce("Attempting to Initialize Icons");
  Announce("Attempting to Initialize NT 3.51 Variables");
  cInitNT351();
  Announce("Attempting to Initialize Voice Conferencing");
  cInitVoice();
  Announce("Attempting to Initialize Command Line ...");
  s_.command_line.cInitCommandLine(arguments);
  // Assigned after cInitCommandLine, so a configured password replaces whatever the command line
  // set. Resetting the optional means the config keeps no copy of it.
  if (config_.start_password) {
    s_.state.start.StartPassword = std::move(*config_.start_password);
    config_.start_password.reset();
  }
  Announce("Attempting to Initialize Control Panel Settings ...");
  s_.block_reader.cInitCP();
  Announce("Attempting to Initialize Resources");
  cInitResources();
  Announce("Attempting to Initialize IP Components ...");
  cInitIPComponents();
  Announce("Attempting to Initialize IPX Component ...");
  cInitIPX();
  cInitNetworks();
  folder_.cInitIdentity();
  Announce("Attempting to Initialize MyFiles");
  folder_.cInitMyFiles();
  Announce("Attempting to Initialize Shortcuts");
  folder_.cInitShortcuts();

  Announce("Attempting MyIdentity Initialization ...");
  {
    // Creates the table if needed, opens it and loads it. A missing OwnUID gets a new unique ID,
    // which is saved at once so later runs keep the same one.
    const std::string path = identity_.path();
    identity_.CreateTDIdentity(path);
    OpenPersonalTable("Opening MyIdentity ...", path, "MyIdentity");
    identity_.RefreshTDIdentity();
    if (run.OwnUID.empty()) {
      run.OwnUID = s_.helpers.CreateUniqueID();
      identity_.SaveTDIdentity();
    }
  }

  Announce("Attempting MyLocations Initialization ...");
  {
    // With the shared-locations policy every user reads the one table in the program folder;
    // otherwise each user has a personal copy.
    const std::string path =
        policy.SharedLocations ? run.ProgramFolder + "MyLocations" : PersonalTablePath(run, "MyLocations");
    s_.hooks.CreateTDLocation(path);
    if (run.DiagnosticMode) tables_.cRepairTD(path, "MyLocations");
    s_.hooks.RefreshTDLocations(path);
    // SetServer runs only after the locations are loaded, since it saves into them; if it fails,
    // the start stops before the splash, the tray and any announcement.
    if (!config_.set_server.empty() && !SetServer(path)) {
      // Nobody was announced: the close path signs nobody off.
      run.NormalStart = false;
      s_.shell.CloseMainWindow();
      return;
    }
    folder_.cInitLocations();
  }

  // Blocks the thread without pumping events, so the window does not respond during the wait.
  if (start.WaitSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(start.WaitSeconds));

  Announce("Attempting to Create Splash Screen ...");
  cInitSplashCreate();
  cInitSplashDisplay();

  if (!start.SendAndQuit) {
    // When no shell tray exists yet, the client runs in taskbar mode and a one-second timer keeps
    // checking; TTrayTimer switches to the tray once one appears.
    if (cIsShellTray()) {
      s_.settings.cShowTray(true);
    } else {
      // Created once and reused, so a second start does not add another timeout connection.
      if (!tray_timer_) {
        tray_timer_ = std::make_unique<QTimer>();
        tray_timer_->setInterval(1000);
        QObject::connect(tray_timer_.get(), &QTimer::timeout, [this] { TTrayTimer(); });
      }
      tray_timer_->start();
      run.TaskbarMode = true;
    }
  }

  Announce("Attempting Protocol Initialization ...");
  // With messages suppressed, the start goes on directly even though no protocol is available.
  if (!cProtocolAvailable() && !start.SuppressMessages) {
    // The box waits in the program's event loop, not in one of its own: an /UNLOAD or a stop
    // meanwhile ends the program, and the start goes on only once the box is closed.
    s_.settings.OptOpen();
    s_.settings.ProtOpen();
    const std::string text = ProtocolNotAvailableText();
    std::string line = text;
    std::replace(line.begin(), line.end(), '\r', ' ');
    std::replace(line.begin(), line.end(), '\n', ' ');
    s_.log.cWriteLog(line);
    // alive_ expiring means this object is gone, and the callback then does nothing. closing_
    // skips the rest of the start once closing has begun, but the forms are closed either way.
    s_.windows.TFMsgOpen(text, [this, alive = std::weak_ptr<int>(alive_)] {
      if (alive.expired()) return;
      if (!closing_) Guarded(s_.log, "Initialize", [&] { NormalStartAfterProtocol(); });
      s_.settings.ProtClose();
      s_.settings.OptClose();
    });
    return;
  }
  NormalStartAfterProtocol();
}

// Outside server mode, the base text gets one sentence for each user holding any of the three
// configured UDP ports. Ports outside 1..65535 are skipped, and a port configured twice is listed
// once. Users appear in name order from the map. For example, 5000 and 5001 held by another user
// add "The UDP ports Tavrel needs (5000, 5001) are held by a program of the user …".
std::string ClientStartup::ProtocolNotAvailableText() {
  std::string text(kProtocolNotAvailableText);
  Guarded(s_.log, "cProtocolAvailable", [&] {
    if (s_.state.run.ServerMode) return;
    const ClientPolicy& policy = s_.state.policy;
    // By user: the name, whether it is this user, the ports.
    std::map<std::string, std::pair<bool, std::vector<std::int32_t>>> holders;
    for (const std::int32_t port : {policy.UDPBroadcastPort, policy.UDPMulticastPort, policy.UDPUnicastPort}) {
      if (port <= 0 || port > 65535) continue;
      const std::optional<PortHolder> holder = UdpPortHolder(static_cast<std::uint16_t>(port));
      if (!holder) continue;
      auto& [own, ports] = holders[holder->name];
      // Marks whether the holder runs under this process's own uid, which changes the wording
      // below.
      own = holder->uid == ::getuid();
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
    for (const auto& [user, held] : holders) {
      const auto& [own, ports] = held;
      std::string list;
      for (const std::int32_t port : ports) list += (list.empty() ? "" : ", ") + std::to_string(port);
      text += "\r\n\r\nThe UDP port" + std::string(ports.size() > 1 ? "s" : "") + " Tavrel needs (" + list + ") " +
              (ports.size() > 1 ? "are" : "is") + " held by " +
              (own ? "another program of this user (" + user + ")" : "a program of the user " + user) + ".";
    }
  });
  return text;
}

// A send-and-quit run builds no windows: it goes straight to cInitCAPI. Otherwise rooms, inbox,
// optional history, status, auto reply, macro bar and menu come up, and then the personal shortcut
// and macro tables when policy allows.
void ClientStartup::NormalStartAfterProtocol() {
  ClientRunState& run = s_.state.run;
  const StartSettings& start = s_.state.start;
  const ClientPolicy& policy = s_.state.policy;

  if (start.SendAndQuit) {
    cInitCAPI();
    return;
  }

  Announce("Attempting FRooms Initialization ...");
  s_.collaboration.cInitFRooms();
  Announce("Attempting FInbox Initialization ...");
  s_.windows.cInitFInbox();
  Announce("Attempting MyHistory Initialization ...");
  if (OptionChecked("CHistoryEnable")) {
    const std::string path = history_.path();
    history_.CreateTDHistory(path);
    OpenPersonalTable("Opening MyHistory ...", path, "MyHistory");
    history_.RefreshTDHistory();
  }
  Announce("Attempting Status Init ...");
  cInitStatus();
  Announce("Attempting Auto Reply Init ...");
  cInitAutoReply();
  Announce("Attempting TMacro Init ...");
  cInitTMacro();
  Announce("Attempting ShowMainMenu ...");
  s_.windows.ShowMainMenu();

  Announce("Attempting MyShortcuts Initialization ...");
  if (policy.ShortcutsEnabled) {
    const std::string path = PersonalTablePath(run, "MyShortcuts");
    shortcuts_.CreateTDShortcut(path);
    OpenPersonalTable("Opening MyShortcuts ...", path, "MyShortcuts");
    s_.windows.RefreshTDShortcuts();
  } else {
    s_.shell.DisableShortcutsButton();
  }
  Announce("Attempting MyMacros Initialization ...");
  if (policy.MacrosEnabled) {
    const std::string path = PersonalTablePath(run, "MyMacros");
    s_.windows.CreateTDMacros(path);
    OpenPersonalTable("Opening MyMacros ...", path, "MyMacros");
    s_.windows.RefreshTDMacros();
  }

  // A disabled directory forces the shortcuts view; otherwise the CMyShortcuts option or the
  // policy picks shortcuts, and the directory is the default.
  if (policy.DirectoryDisabled) {
    s_.shell.HideDirectoryButton();
    s_.windows.ShowShortcuts();
  } else if (OptionChecked("CMyShortcuts") || policy.ShowShortcutsAtStart) {
    s_.windows.ShowShortcuts();
  } else {
    s_.windows.ShowDirectory();
  }
  Announce("Attempting to Close Splash Screen ...");
  cInitSplashClose();
  // The connection starts only after the splash is gone, and only when a location was chosen.
  if (!run.CurrentLocationID.empty()) s_.hooks.cConnect(run.CurrentLocationID);

  Announce("Announcing status ...");
  // In server mode the status goes out after the server's approval.
  s_.hooks.ChangeStatus("Available", 1, true, !run.ServerMode);
  // With the splash closed, this only sets the tray hint back to the program name.
  cInitMessage("Tavrel");
  s_.log.cWriteDebugLog("INIT: Start directory is " + run.ProgramFolder);
  s_.log.cWriteDebugLog("INIT: Success");
  // Read before cIdleHook, while the options form is still open.
  const bool minimized = OptionChecked("CMinimized");
  s_.hooks.cIdleHook(OptionChecked("CStatusAway"));
  cInitDisplayMain(minimized);
}

// ProgramFolder is the program file's folder with a trailing "/", e.g. "/opt/tavrel/tavrel" gives
// "/opt/tavrel/". DataFolder and HelperFolder are derived from it. ReconnectIntervalMs is a random
// whole number of seconds plus one: a spread of 5 draws 0..4, giving 1000..5000 ms, while a spread
// of 0 or less gives 0.
void ClientStartup::cInitVariables() {
  Guarded(s_.log, "cInitVariables", [&] {
    ClientRunState& run = s_.state.run;
    run.StatusTime = NowAsDateTime();
    random_.seed(std::random_device{}());
    const fs::path program(config_.program_file);
    std::string folder = program.parent_path().string();
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    run.ProgramFolder = folder;
    run.DataFolder = platform::UserDataFolder(folder, "Tavrel");
    run.HelperFolder = platform::TrustedFolder(folder);
    run.ProgramVersion = s_.helpers.GetVersion();
    run.PlatformId = s_.lan.LMGetPlatformId();
    s_.hooks.cGetMACAddress();
    // Clears any lists left over from an earlier start of this object.
    s_.state.lists = ClientLists{};
    const bool helpers = !run.HelperFolder.empty();
    // Without a helper folder, spelling and thesaurus stay off even when such files sit in the
    // program folder.
    run.SpellAvailable = helpers && s_.helpers.cFileTypeExists(run.HelperFolder + "*.adm");
    run.ThesaurusAvailable = helpers && s_.helpers.cFileTypeExists(run.HelperFolder + "*.adt");
    if (platform::CompanionPath(run.HelperFolder, kControlPanelProgram).empty())
      s_.shell.HideMenuItem(MenuItem::kControlPanel);
    if (platform::CompanionPath(run.HelperFolder, kWizardProgram).empty())
      s_.shell.HideMenuItem(MenuItem::kConnectionWizard);
    StartSettings& start = s_.state.start;
    start.ReconnectIntervalMs =
        start.ReconnectSpread > 0
            ? std::uniform_int_distribution<std::int32_t>(0, start.ReconnectSpread - 1)(random_) * 1000 + 1000
            : 0;
  });
}

// Deletes ipw*.* files from the temporary folder, and only when that folder was created. A failed
// deletion is ignored, and an iteration error ends the scan.
void ClientStartup::cInitIPW() {
  try {
    if (!s_.temp.created()) return;
    std::error_code ec;
    for (fs::directory_iterator it(s_.temp.path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (MatchesMask(it->path().filename().string(), "ipw*.*")) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  } catch (...) {
  }
}

void ClientStartup::cInitScreenFonts() {
  try {
    // Picks Tahoma when this position test on the screen's font list passes, and MS Sans Serif
    // otherwise; any failure is ignored.
    const std::string font = FontPosition(s_.shell.ScreenFonts(), "Tahoma") >= 1 ? "Tahoma" : "MS Sans Serif";
    s_.shell.SetInterfaceFont(font, 8);
  } catch (...) {
  }
}

// A first run is detected by the absence of the stored FOptions key, and a failing store counts as
// not first. On a first run, seven font panels get Verdana 8 when available, and both forms are
// saved, so the key exists from the next run on.
void ClientStartup::cInitFirstTime() {
  Guarded(s_.log, "cInitFirstTime", [&] {
    bool first_run = false;
    try {
      first_run = !s_.store.KeyExists(FormKey("FOptions"));
    } catch (...) {
      return;
    }
    if (!first_run) return;
    FormControls* options = s_.settings.options_form();
    FormControls* protocol = s_.settings.protocol_form();
    if (options == nullptr || protocol == nullptr) throw std::runtime_error("The settings forms are not open");
    if (FontPosition(s_.shell.ScreenFonts(), "Verdana") >= 1) {
      for (const char* panel : {"PDirectoryFont", "PMessageFont", "PChatSentFont", "PChatUserFont",
                                "PChatReceiveFont", "PChatSystemFont", "PChatListFont"})
        options->SetFont(panel, "Verdana,8");
    }
    s_.windows.SaveOptions(*options);
    s_.windows.SaveProtocolOptions(*protocol);
  });
}

void ClientStartup::cInitSecurity() {
  // Released in FormClose's "Security" block.
  Guarded(s_.log, "cInitSecurity", [&] { security_ = std::make_unique<ClientSecurity>(); });
}

// NT 3.51 means platform 2 with major version 3; such a system always runs in taskbar mode.
void ClientStartup::cInitNT351() {
  Guarded(s_.log, "cInitNT351", [&] {
    ClientRunState& run = s_.state.run;
    run.NT351 = run.PlatformId == 2 && s_.lan.LMGetMajorVersion() == 3;
    if (run.NT351) run.TaskbarMode = true;
  });
}

void ClientStartup::cInitVoice() {
  Guarded(s_.log, "cInitVoice", [&] {
    // The voice program present means nothing is hidden.
    if (!platform::CompanionPath(s_.state.run.HelperFolder, kVoiceProgram).empty()) return;
    s_.shell.HideVoiceItems();
    if (const auto item = s_.windows.SearchSBItem("Voice Conference")) s_.windows.FreeSBItem(*item);
  });
}

void ClientStartup::cInitResources() {
  Guarded(s_.log, "cInitResources", [&] {
    // Screens of at most 4 bits per pixel, i.e. 16 colours or fewer, lose the main bar's glyphs.
    if (s_.shell.ScreenColourBits() <= 4) s_.shell.RemoveMainBarGlyphs();
    s_.shell.SetToolWindowStyle();
  });
}

// Remote ports are always set. Local ports are left unset in server mode, broadcast and multicast
// are left unbound for a send-and-quit run, and unicast is left unbound when another client is
// already running.
void ClientStartup::cInitIPComponents() {
  Guarded(s_.log, "cInitIPComponents", [&] {
    const ClientRunState& run = s_.state.run;
    const ClientPolicy& policy = s_.state.policy;
    DatagramSocketSetup setup;
    setup.buffer_size = s_.state.start.UDPBufferSize;
    setup.broadcast_remote = policy.UDPBroadcastPort;
    setup.multicast_remote = policy.UDPMulticastPort;
    setup.unicast_remote = policy.UDPUnicastPort;
    if (!run.ServerMode) {
      if (!s_.state.start.SendAndQuit) {
        setup.broadcast_local = policy.UDPBroadcastPort;
        setup.multicast_local = policy.UDPMulticastPort;
      }
      if (!run.AlreadyRunningFlag) setup.unicast_local = policy.UDPUnicastPort;
    }
    s_.hooks.cInitIPComponents(setup);
  });
}

void ClientStartup::cInitIPX() {
  Guarded(s_.log, "cInitIPX", [&] { s_.hooks.cInitIPX(s_.state.policy.IPXSocket); });
}

void ClientStartup::cInitNetworks() {
  Guarded(s_.log, "cInitNetworks", [&] {
    Announce("Attempting Users Network ...");
    s_.windows.cInitUsers();
    Announce("Attempting Netware NDS Detection ...");
    s_.hooks.cInitNDS();
    Announce("Attempting Domain Detection ...");
    s_.hooks.cInitDomain();
    Announce("Attempting Active Directory Services Detection ...");
    s_.hooks.cInitADSI();
    Announce("Attempting Groupwise Address Book Detection ...");
    s_.hooks.cInitGW();
  });
}

void ClientStartup::cInitSplashCreate() {
  Guarded(s_.log, "cInitSplashCreate", [&] { s_.shell.SplashCreate(); });
}

void ClientStartup::cInitSplashDisplay() {
  Guarded(s_.log, "cInitSplashDisplay", [&] {
    if (s_.state.start.SendAndQuit) return;
    if (!OptionChecked("CSplash")) return;
    try {
      s_.shell.SplashSetVersion("Version: " + s_.state.run.ProgramVersion);
    } catch (...) {
      s_.shell.SplashSetVersion("");
    }
    cInitMessage("Attempting to Display the Splash Screen ...");
    s_.shell.SplashShow();
  });
}

void ClientStartup::cInitSplashClose() {
  Guarded(s_.log, "cInitSplashClose", [&] {
    s_.shell.SplashClose();
    QCoreApplication::processEvents();
  });
}

bool ClientStartup::cIsShellTray() {
  bool present = false;
  // present stays false when the check fails.
  Guarded(s_.log, "cIsShellTray", [&] { present = s_.shell.IsShellTray(); });
  return present;
}

// Each tick tests for the tray; once it exists, the timer stops, taskbar mode ends, the main
// window hides and the tray icon appears.
void ClientStartup::TTrayTimer() {
  Guarded(s_.log, "TFMain.TTrayTimer", [&] {
    if (!cIsShellTray()) return;
    if (tray_timer_) tray_timer_->stop();
    s_.state.run.TaskbarMode = false;
    s_.shell.HideMainWindow();
    if (!s_.state.start.SendAndQuit) s_.settings.cShowTray(true);
  });
}

bool ClientStartup::tray_timer_active() const { return tray_timer_ && tray_timer_->isActive(); }

// RIP is enabled when its transport exists: TCP in server mode, broadcast or multicast otherwise.
// A protocol counts as available when RIP is checked and any of broadcast, multicast or TCP
// exists, or RIPX is checked and IPX exists. For example, with RIP checked and only multicast
// present, a peer client is available and shows its peer-to-peer panel.
bool ClientStartup::cProtocolAvailable() {
  bool available = false;
  Guarded(s_.log, "cProtocolAvailable", [&] {
    const TransportState t = s_.hooks.cEnableProtocols();
    const bool server_mode = s_.state.run.ServerMode;
    FormControls* options = s_.settings.options_form();
    if (options == nullptr) throw std::runtime_error("The options form is not open");
    options->SetEnabled("RIP", !(server_mode ? !t.tcp : (!t.broadcast && !t.multicast)));
    options->SetEnabled("RIPX", t.ipx);
    available = (options->Checked("RIP") && (t.broadcast || t.multicast || t.tcp)) || (options->Checked("RIPX") && t.ipx);
    if (available && !server_mode) s_.shell.ShowPeerToPeerPanel();
  });
  return available;
}

// Runs the send-and-quit path, then closes in every case. A missing location or an unreadable
// message file sends nothing. Peer mode connects if it can and composes at once; server mode waits
// for approval before composing, and then for the server to confirm the send.
void ClientStartup::cInitCAPI() {
  Guarded(s_.log, "cInitCAPI", [&] {
    ClientRunState& run = s_.state.run;
    QCoreApplication::processEvents();
    // A run told to send to a server that no location names sends nothing rather than to the
    // peers: its caller meant that server.
    if (run.MissingLocation.empty()) {
      run.MessageFileFailure = UnreadableMessageFile(s_.state.start.MessageFile);
      if (!run.MessageFileFailure.empty()) s_.log.cWriteLog(run.MessageFileFailure);
    }
    if (run.MissingLocation.empty() && run.MessageFileFailure.empty()) {
      const std::string location = run.CurrentLocationID;
      bool composed = false;
      const auto compose = [&] {
        const WindowId composer = s_.windows.cCreateMessageOut({});
        s_.windows.CAPIToMessage(composer, s_.state.start.MessageFile);
        s_.windows.BSendClick(composer);
        QCoreApplication::processEvents();
        composed = true;
      };
      // In peer mode the message goes out once, with no wait for confirmation.
      if (!run.ServerMode) {
        if (!location.empty()) s_.hooks.cConnect(location);
        compose();
      } else if (!location.empty()) {
        // Only an approved session may carry the message: before that the server would drop it.
        const auto ready = [&] { return s_.hooks.TCPConnected() && s_.hooks.ServerApproved(); };
        const auto budget_end = Clock::now() + kSendAndQuitBudget;
        // For example, when the first try gets approval and the send is confirmed, PendingSends is
        // 0 and the loop ends. When the link drops before confirmation, the next try pauses, dials
        // again, and resends only through the client's own resending, since composed stays true.
        for (int attempt = 0; attempt < kSendAndQuitTries && Clock::now() < budget_end; ++attempt) {
          if (attempt > 0) {
            // A server that refused the logon dropped the location: trying again would not help.
            if (run.CurrentLocationID.empty()) break;
            s_.log.cWriteLog("Send and quit: no confirmation from the server yet, connecting again.");
            PumpFor(kSendAndQuitPause);
          }
          s_.hooks.cConnect(location);
          // Ends early once the link is down and not still connecting, so a refused connection
          // does not use up the whole step.
          PumpUntil([&] { return ready() || (!s_.hooks.TCPConnected() && !s_.hooks.TCPConnecting()); },
                    std::min(Clock::now() + kSendAndQuitStep, budget_end));
          if (!ready()) continue;
          // A later approval has sent again what the server did not confirm.
          if (!composed) compose();
          // Waits for the confirmation, or stops as soon as the link drops.
          PumpUntil([&] { return s_.hooks.PendingSends() == 0 || !s_.hooks.TCPConnected(); },
                    std::min(Clock::now() + kSendAndQuitStep, budget_end));
          if (s_.hooks.PendingSends() == 0) break;
        }
      }
      // Clearing the location stops any reconnection; the loop then pumps for at most 5 s while
      // the link stays up.
      if (run.ServerMode && s_.hooks.TCPConnected()) {
        run.CurrentLocationID.clear();  // no reconnection once the link drops
        const auto began = Clock::now();
        while (Clock::now() - began < std::chrono::seconds(5) && s_.hooks.TCPConnected())
          PumpFor(std::chrono::milliseconds(100));
      }
    }
    s_.shell.CloseMainWindow();
  });
}

// Uses a temporary status form only to refresh the status panel, and closes it again.
void ClientStartup::cInitStatus() {
  Guarded(s_.log, "cInitStatus", [&] {
    s_.shell.KeepStatusMenus();
    FormControls status(StatusFormDesign());
    s_.windows.OpenStatus(status);
    s_.windows.RefreshPStatus();
    s_.windows.CloseForm(status);
  });
}

// The auto reply settings come from the store into a temporary form, which refreshes the panel and
// is then closed.
void ClientStartup::cInitAutoReply() {
  Guarded(s_.log, "cInitAutoReply", [&] {
    s_.shell.KeepAutoReplyMenu();
    FormControls auto_reply(AutoReplyFormDesign());
    RestoreForm(s_.store, auto_reply);
    s_.windows.RefreshPAutoReply();
    s_.windows.CloseForm(auto_reply);
  });
}

void ClientStartup::cInitTMacro() {
  Guarded(s_.log, "cInitTMacro", [&] { s_.shell.KeepMacroBar(); });
}

// Nothing is shown when policy disables activation. In taskbar mode the window is shown, minimized
// or normal. In tray mode a minimized start hides the window and leaves only the tray icon.
void ClientStartup::cInitDisplayMain(bool minimized) {
  if (s_.state.policy.ActivationDisabled) return;
  if (s_.state.run.TaskbarMode) {
    if (minimized) {
      Guarded(s_.log, "cInitDisplayMain Minimize", [&] { s_.shell.ShowMainWindowMinimized(); });
    } else {
      Guarded(s_.log, "cInitDisplayMain Show2", [&] { s_.shell.ShowMainWindow(); });
    }
  } else if (!minimized) {
    Guarded(s_.log, "cInitDisplayMain Show", [&] { s_.shell.ShowMainWindow(); });
  } else {
    Guarded(s_.log, "cInitDisplayMain gTaskBar", [&] { s_.shell.HideMainWindow(); });
  }
}

// Only a normal start announced anything, so only that case detaches datagram events and signs
// off. The location is cleared first, so the link is not dialled again, then events are pumped for
// at most 2 s while the link stays up.
bool ClientStartup::FormCloseQuery() {
  Guarded(s_.log, "TFMain.FormCloseQuery", [&] {
    ClientRunState& run = s_.state.run;
    s_.hooks.cIdleHook(false);
    if (run.NormalStart) {
      s_.hooks.DetachDatagramEvents();
      Guarded(s_.log, "TFMain.FormCloseQuery Status", [&] {
        // A send-and-quit run never announced the user; its "Offline" would sign off the user's
        // own running client.
        if (!s_.state.start.SendAndQuit && (!run.ServerMode || s_.hooks.TCPConnected()))
          s_.hooks.ChangeStatus("Offline", 2, true, true);
        run.CurrentLocationID.clear();
        const auto began = Clock::now();
        while (Clock::now() - began < std::chrono::seconds(2) && s_.hooks.TCPConnected())
          PumpFor(std::chrono::milliseconds(100));
      });
    }
    s_.windows.FormCloseQuery();
  });
  return true;  // closing is always allowed
}

// closing_ is set first, so a pending protocol box callback skips the rest of the start. Each
// later release runs in its own Guarded block with its own name.
void ClientStartup::FormClose() {
  const auto block = [this](std::string_view name, auto&& release) {
    Guarded(s_.log, "TFMain.FormClose " + std::string(name), release);
  };
  closing_ = true;
  Guarded(s_.log, "TFMain.FormClose", [&] {
    s_.hooks.SetClosing();
    if (tray_timer_) tray_timer_->stop();
    s_.settings.cShowTray(false);
  });
  // The control port goes before the lock: a start that finds the lock free finds the port free
  // too, and takes it.
  block("Mutex", [&] {
    loopback_.Close();
    loopback_.ReleaseMutex();
  });
  block("Clipboard", [&] { s_.shell.FreeWindowObjects("Clipboard"); });
  block("Security", [&] { security_.reset(); });
  block("Protocol", [&] {
    s_.hooks.cDisableProtocols();
    s_.hooks.FreeIPX();
  });
  block("cUsers", [&] { s_.hooks.FreeList("cUsers"); });
  block("cChats", [&] { s_.hooks.FreeList("cChats"); });
  // The item list belongs to the history, so its helper clears it rather than FreeList.
  block("cItems", [&] { history_.Clear(); });
  for (const char* list : {"cMacros", "cChannels", "Dispatches", "cLocations", "cAppshares"})
    block(list, [&] { s_.hooks.FreeList(list); });
  block("Simple", [&] { s_.shell.FreeWindowObjects("Simple"); });
  block("Option Objects", [&] { s_.shell.FreeWindowObjects("Option Objects"); });
  block("Form Objects", [&] { s_.shell.FreeWindowObjects("Form Objects"); });
  Guarded(s_.log, "TFMain.FormClose", [&] {
    s_.helpers.cDeleteTempFiles();
    s_.windows.FormClose();
  });
}

// Closes the loopback again, drops the tray timer and hands on to the windows' own destroy step.
void ClientStartup::FormDestroy() {
  Guarded(s_.log, "TFMain.FormDestroy", [&] {
    loopback_.Close();
    tray_timer_.reset();
    s_.windows.FormDestroy();
  });
}

}  // namespace tavrel::client
