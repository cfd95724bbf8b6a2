// The start-up sequence and the close path, run in-process against the headless windows and
// scripted links.
#include "client/core/client_startup.h"

#include <gtest/gtest.h>

#include <ostream>

#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/core/form_storage.h"
#include "client/core/settings_access.h"
#include "platform/window_title.h"
#include "protocol/unique_id.h"
#include "startup_fixture.h"
#include "table_support.h"

namespace tavrel::client {
namespace {

using testing::StartupFixture;
using testing::Traces;

// Runs the event loop until `done` or about five seconds.
template <typename Done>
bool SpinUntil(Done done) {
  // The deadline is fixed once, and each pass handles queued events for at most 50 ms and then
  // sleeps 5 ms, so timers that test scripts arm with QTimer::singleShot can fire while the loop
  // waits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checks `done` once more after the loop, so a condition that became true during the last pass
  // still counts even when the deadline has passed.
  return done();
}

// Adds lookups over the call records of the headless shell and collaboration doubles, and over the
// log, so the tests can check which steps ran and in what order.
class ClientStartupTest : public StartupFixture {
 protected:
  // The tests compare this list as a whole, so both order and count of the INIT traces matter.
  std::vector<std::string> InitLines() const { return Traces(Log(), "INIT: "); }
  // Gives the position of the first exact match in the shell's call record, or -1 when the call
  // was never made.
  long ShellIndex(std::string_view call) const {
    const auto it = std::find(shell_.calls().begin(), shell_.calls().end(), call);
    return it == shell_.calls().end() ? -1 : static_cast<long>(it - shell_.calls().begin());
  }
  // Needs an exact string match anywhere in the collaboration record; order is not checked.
  bool CollaborationCalled(std::string_view call) const {
    const auto& calls = collaboration_.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};

// Diagnostic() sets up the trace mode before Start(), and the run state must report it afterwards.
TEST_F(ClientStartupTest, DiagnosticModeTracesEveryStepInOrderEndingWithSuccess) {
  Diagnostic();
  Start();
  EXPECT_TRUE(state_.run.DiagnosticMode);
  // Compared with EXPECT_EQ, so a step that is added, dropped or moved breaks this test; only the
  // start-directory line depends on the temporary program folder.
  const std::vector<std::string> expected = {
      "INIT: Attempting to Initialize Security",
      "INIT: Attempting to Initialize Icons",
      "INIT: Attempting to Initialize NT 3.51 Variables",
      "INIT: Attempting to Initialize Voice Conferencing",
      "INIT: Attempting to Initialize Command Line ...",
      "INIT: Attempting to Initialize Control Panel Settings ...",
      "INIT: Attempting to Initialize Resources",
      "INIT: Attempting to Initialize IP Components ...",
      "INIT: Attempting to Initialize IPX Component ...",
      "INIT: Attempting Users Network ...",
      "INIT: Attempting Netware NDS Detection ...",
      "INIT: Attempting Domain Detection ...",
      "INIT: Attempting Active Directory Services Detection ...",
      "INIT: Attempting Groupwise Address Book Detection ...",
      "INIT: Attempting to Initialize MyFiles",
      "INIT: Attempting to Initialize Shortcuts",
      "INIT: Attempting MyIdentity Initialization ...",
      "INIT: Opening MyIdentity ...",
      "INIT: Attempting MyLocations Initialization ...",
      "INIT: Attempting to Create Splash Screen ...",
      "INIT: Attempting to Display the Splash Screen ...",
      "INIT: Attempting Protocol Initialization ...",
      "INIT: Attempting FRooms Initialization ...",
      "INIT: Attempting FInbox Initialization ...",
      "INIT: Attempting MyHistory Initialization ...",
      "INIT: Opening MyHistory ...",
      "INIT: Attempting Status Init ...",
      "INIT: Attempting Auto Reply Init ...",
      "INIT: Attempting TMacro Init ...",
      "INIT: Attempting ShowMainMenu ...",
      "INIT: Attempting MyShortcuts Initialization ...",
      "INIT: Opening MyShortcuts ...",
      "INIT: Attempting MyMacros Initialization ...",
      "INIT: Opening MyMacros ...",
      "INIT: Attempting to Close Splash Screen ...",
      "INIT: Announcing status ...",
      "INIT: Tavrel",
      "INIT: Start directory is " + program_folder() + "/",
      "INIT: Success",
  };
  EXPECT_EQ(InitLines(), expected);
  EXPECT_FALSE(Traces(Log(), "MYFILES: ").empty());
  // Only the last IDENTITY trace is checked, and it is taken exactly as written.
  EXPECT_EQ(Traces(Log(), "IDENTITY: ").back(), "IDENTITY: Identity is ");

  // The steps behind the announcements.
  EXPECT_TRUE(IsStrictUniqueID(state_.run.OwnUID));
  // The history and shortcut tables are created as files in the program folder, while macros are
  // reached only through the windows' CreateTDMacros call with that folder's path.
  EXPECT_TRUE(std::filesystem::exists(program_folder() + "/MyHistory"));
  EXPECT_TRUE(std::filesystem::exists(program_folder() + "/MyShortcuts"));
  EXPECT_TRUE(windows_.Called("CreateTDMacros \"" + program_folder() + "/MyMacros\""));
  EXPECT_TRUE(startup().history().HistoryTableInUse());
  EXPECT_EQ(hooks_.location_path, program_folder() + "/MyLocations");
  EXPECT_NE(startup().security(), nullptr);
  // After start-up the single-instance mutex is held and the loopback channel is active; the close
  // test checks that both are released again.
  EXPECT_TRUE(startup().loopback().mutex_held());
  EXPECT_TRUE(startup().loopback().active());
  EXPECT_EQ(shell_.caption(), "Tavrel");
  // The splash must have been shown before it was closed, and it must be hidden at the end.
  EXPECT_LT(ShellIndex("SplashShow"), ShellIndex("SplashClose"));
  EXPECT_FALSE(shell_.splash_visible());
  EXPECT_EQ(shell_.tray_hint(), "Tavrel");
  EXPECT_TRUE(windows_.tray_visible());
  EXPECT_TRUE(shell_.main_visible());
  EXPECT_EQ(windows_.current_pane(), kPaneDirectory);
  // Peer mode: the status goes out at once, then the idle hook.
  EXPECT_TRUE(hooks_.Called("SetAdvertisePending"));
  // With no server location this is peer mode, so the announcing status change comes before the
  // idle hook is switched on.
  EXPECT_LT(hooks_.Index("ChangeStatus Available 1 stamp announce"), hooks_.Index("cIdleHook on"));
  // The reconnect interval must lie between 1000 and 30000 ms inclusive.
  EXPECT_GT(state_.start.ReconnectIntervalMs, 999);
  EXPECT_LT(state_.start.ReconnectIntervalMs, 30001);
  // The hidden forms were given back (and so saved).
  EXPECT_EQ(settings_.options_form(), nullptr);
  EXPECT_EQ(settings_.protocol_form(), nullptr);
}

// Shift alone does not turn on diagnostic mode, but the own UID is still made.
TEST_F(ClientStartupTest, WithoutBothKeysNoTraceLineIsWritten) {
  windows_.set_key_down(ModifierKey::kShift, true);
  Start();
  EXPECT_FALSE(state_.run.DiagnosticMode);
  EXPECT_TRUE(IsStrictUniqueID(state_.run.OwnUID));
  EXPECT_TRUE(InitLines().empty());
  EXPECT_TRUE(Traces(Log(), "MYFILES: ").empty());
  EXPECT_TRUE(Traces(Log(), "IDENTITY: ").empty());
}

// Builds MyHistory with one row, then corrupts that row's ID index entry, so a diagnostic start
// must repair the table after its Opening trace and keep the row.
TEST_F(ClientStartupTest, DiagnosticModeRepairsAPersonalTableBeforeOpeningIt) {
  const std::string path = program_folder() + "/MyHistory";
  PersonalTables tables(log_);
  ASSERT_TRUE(tables.CreateTable(kHistoryLayout, path));
  {
    auto db = testing::OpenRaw(path);
    ASSERT_TRUE(db.Execute("INSERT INTO \"MyHistory\" (\"ID\", \"Type\") VALUES "
                           "('{11111111-2222-3333-4444-555555555555}', 1)"));
  }
  // The helper is given the index name and the key whose entry it damages.
  testing::CorruptIndexEntry(path, "MyHistory_ID", "{11111111-2222-3333-4444-555555555555}");
  Diagnostic();
  Start();
  const std::string log = Log();
  const auto repaired = log.find("Repairing MyHistory ...");
  ASSERT_NE(repaired, std::string::npos);
  // The Opening trace comes first, so the repair happens while the table is being opened.
  EXPECT_LT(log.find("INIT: Opening MyHistory ..."), repaired);
  EXPECT_EQ(startup().history().item_count(), 1u);
}

// Resetting both the startup object and the run state leaves the MyIdentity table in the program
// folder as the only place the second start can get the UID from.
TEST_F(ClientStartupTest, TheUIDIsKeptAcrossStarts) {
  Start();
  const std::string uid = state_.run.OwnUID;
  ASSERT_TRUE(IsStrictUniqueID(uid));
  Close();
  startup_.reset();
  state_.run = ClientRunState{};
  Start();
  EXPECT_EQ(state_.run.OwnUID, uid);
  // MyIdentity must hold exactly one UID row, equal to the one kept; a second start must not add a
  // row.
  EXPECT_EQ(testing::ColumnValues(program_folder() + "/MyIdentity", "SELECT \"UID\" FROM \"MyIdentity\""),
            std::vector<std::string>{uid});
}

TEST_F(ClientStartupTest, TheClosePathReleasesEverythingInItsOrder) {
  Start();
  // A file with this name in the temp folder must be gone after Close().
  const std::string temp_file = temp_.FilePath("~TV1234.wav");
  std::ofstream(temp_file) << "sound";
  // Clearing the record first leaves only the close path's hook calls to compare with `order`.
  hooks_.calls.clear();
  Close();
  // The exact close order: idle hook off, datagram events detached and Offline announced before
  // protocols are disabled and IPX and the lists are freed.
  const std::vector<std::string> order = {"cIdleHook off", "DetachDatagramEvents", "ChangeStatus Offline 2 stamp announce",
                                          "SetClosing",    "cDisableProtocols",    "FreeIPX",
                                          "FreeList cUsers", "FreeList cChats",   "FreeList cMacros",
                                          "FreeList cChannels", "FreeList Dispatches", "FreeList cLocations",
                                          "FreeList cAppshares"};
  EXPECT_EQ(hooks_.calls, order);
  EXPECT_TRUE(startup().closing());
  EXPECT_FALSE(startup().loopback().mutex_held());
  EXPECT_FALSE(startup().loopback().active());
  EXPECT_EQ(startup().security(), nullptr);
  EXPECT_EQ(startup().history().item_count(), 0u);
  EXPECT_FALSE(windows_.tray_visible());
  EXPECT_FALSE(std::filesystem::exists(temp_file));
  EXPECT_TRUE(windows_.Called("TFMain.FormCloseQuery"));
  EXPECT_TRUE(windows_.Called("TFMain.FormDestroy"));
  // Nothing holds the single-instance lock any more.
  platform::NamedLock lock;
  // A fresh lock can be taken only because the close path released the instance mutex.
  EXPECT_EQ(lock.Acquire(kInstanceMutex), platform::NamedLock::Result::kAcquired);
  // No error was logged on the way.
  EXPECT_EQ(Log().find("Exception"), std::string::npos) << Log();
}

// `switches` are passed to Start, `box` says whether the already-running message is expected,
// `runs` says whether this start goes on, and `name` labels the case.
struct SecondStartCase {
  const char* name;
  std::vector<std::string> switches;
  bool box;
  bool runs;
  friend void PrintTo(const SecondStartCase& c, std::ostream* os) { *os << c.name; }
};

class SecondStartTest : public ClientStartupTest, public ::testing::WithParamInterface<SecondStartCase> {};

// The test takes the instance lock itself, so Start finds a running instance; the beacon stands
// for that instance's main window, and `asked` counts its show requests.
TEST_P(SecondStartTest, ARunningInstanceDecidesWhetherThisStartGoesOn) {
  platform::NamedLock running;
  ASSERT_EQ(running.Acquire(kInstanceMutex), platform::NamedLock::Result::kAcquired);
  // The running client's window, which a start that ends brings forward.
  platform::WindowTitleBeacon window(QString::fromLatin1(kMainWindowTitle));
  int asked = 0;
  QObject::connect(&window, &platform::WindowTitleBeacon::showRequested, [&] { ++asked; });
  const SecondStartCase& c = GetParam();
  Diagnostic();
  Start(c.switches);
  EXPECT_TRUE(state_.run.AlreadyRunningFlag);
  EXPECT_EQ(windows_.Called("TFMsg.Execute \"Tavrel is already running.\""), c.box);
  // A start that ends must raise the running window exactly once; the loop is spun because the
  // request is delivered through the event loop.
  if (!c.runs) {
    EXPECT_TRUE(SpinUntil([&] { return asked == 1; }));
  }
  EXPECT_EQ(state_.run.NormalStart, c.runs);
  EXPECT_EQ(shell_.close_requested(), !c.runs);
  EXPECT_EQ(InitLines().empty(), !c.runs);
  // A start that goes on in spite of a running instance must give the hooks its transport setup,
  // with `unicast_local` off.
  if (c.runs) {
    // A further instance keeps its unicast socket off the fixed port.
    ASSERT_TRUE(hooks_.setup);
    EXPECT_FALSE(hooks_.setup->unicast_local);
    EXPECT_EQ(hooks_.setup->broadcast_local, 35004);
  }
  // The forms were restored and given back either way.
  EXPECT_TRUE(windows_.Called("TFOptions.SaveOptions"));
}

// Plain shows the box and ends, /SUPPRESS ends silently, and /ALREADY goes on without a box.
INSTANTIATE_TEST_SUITE_P(
    Switches, SecondStartTest,
    ::testing::Values(SecondStartCase{"Plain", {}, true, false}, SecondStartCase{"Suppress", {"/SUPPRESS"}, false, false},
                      SecondStartCase{"Already", {"/ALREADY"}, false, true}),
    [](const ::testing::TestParamInfo<SecondStartCase>& info) { return std::string(info.param.name); });

// `running` plays an instance that already holds the control port; its handlers record an unload
// and the string a macro record carries, its third handler returns false, and the last two are
// left empty.
TEST_F(ClientStartupTest, UnloadAndMacroStartsForwardTheirRequestAndEnd) {
  LoopbackControl running(state_, log_, control_port_);
  std::vector<std::string> received;
  running.set_handlers({[&] { received.emplace_back("unload"); },
                        [&](const TaggedRecord& r) { received.push_back("macro " + r.cGetString(100)); },
                        [] { return false; },
                        {},
                        {}});
  // Binding must give exactly `control_port_`, otherwise the started client would not find this
  // instance.
  running.cInitUDPC();
  ASSERT_EQ(running.local_port(), control_port_);
  ASSERT_FALSE(running.AlreadyRunning());
  running.cInitOwnChannel();
  Diagnostic();
  Start({"/UNLOAD", "/MACRO=M7"});
  EXPECT_FALSE(state_.run.NormalStart);
  EXPECT_TRUE(shell_.close_requested());
  EXPECT_FALSE(startup().loopback().mutex_held());
  EXPECT_NE(startup().loopback().local_port(), control_port_);
  EXPECT_TRUE(InitLines().empty());
  // Both requests arrive through the event loop, macro first, even though /UNLOAD is given first
  // on the command line.
  ASSERT_TRUE(SpinUntil([&] { return received.size() == 2; }));
  EXPECT_EQ(received, (std::vector<std::string>{"macro M7", "unload"}));
}

// An empty /MACRO= value sends no request, so the start goes on normally and holds the mutex.
TEST_F(ClientStartupTest, AMacroSwitchWithoutValueSendsNothingAndStartsNormally) {
  Start({"/MACRO="});
  EXPECT_TRUE(state_.run.NormalStart);
  EXPECT_FALSE(shell_.close_requested());
  EXPECT_TRUE(startup().loopback().mutex_held());
}

// The message file uses CRLF lines, and the path is passed with spaces around it; the subject read
// from the file shows the path was still found.
TEST_F(ClientStartupTest, SendAndQuitInPeerModeSendsTheFileAndCloses) {
  const std::string file = dir_.File("message.txt");
  std::ofstream(file) << "/SUBJECT=Fire drill\r\n/BODY=Leave now\r\n";
  // Two locations are given, yet send-and-quit neither lists them nor picks server mode.
  hooks_.locations = {{"{L1}", "Office", "srv1", 100}, {"{L2}", "Home", "srv2", 100}};
  Start({"/MESSAGE= " + file + " "});
  EXPECT_TRUE(state_.start.SendAndQuit);
  EXPECT_FALSE(hooks_.Called("cShowLocations"));
  EXPECT_FALSE(state_.run.ServerMode);
  ASSERT_EQ(windows_.composers().size(), 1u);
  const HeadlessComposer& composer = windows_.composers().begin()->second;
  EXPECT_EQ(composer.subject, "Fire drill");
  EXPECT_TRUE(composer.sent);
  EXPECT_TRUE(shell_.close_requested());
  // Neither splash nor tray, and no panes or tables of the windows.
  EXPECT_FALSE(shell_.Called("SplashShow"));
  EXPECT_FALSE(windows_.tray_visible());
  EXPECT_FALSE(CollaborationCalled("cInitFRooms"));
  EXPECT_FALSE(std::filesystem::exists(program_folder() + "/MyHistory"));
  // The transport setup must exist and have both broadcast and multicast switched off.
  ASSERT_TRUE(hooks_.setup);
  EXPECT_FALSE(hooks_.setup->broadcast_local);
  EXPECT_FALSE(hooks_.setup->multicast_local);
}

// The script for each connect: 200 ms connecting, then connected and approved, then the link drops
// 300 ms later, so the message has to go out inside that window.
TEST_F(ClientStartupTest, SendAndQuitToAServerWaitsForApprovalSendsAndLetsTheLinkGo) {
  const std::string file = dir_.File("message.txt");
  std::ofstream(file) << "/SUBJECT=Report\n";
  hooks_.locations = {{"{L1}", "Office", "srv1", 100}};
  hooks_.on_connect = [this] {
    hooks_.tcp_connecting = true;
    QTimer::singleShot(200, [this] {
      hooks_.tcp_connecting = false;
      hooks_.tcp_connected = true;
      hooks_.approved = true;
      QTimer::singleShot(300, [this] { hooks_.tcp_connected = false; });
    });
  };
  Start({"/MESSAGE=" + file, "/SERVER=SRV1"});
  EXPECT_TRUE(state_.run.ServerMode);
  // Exactly one connect; afterwards the current location is cleared and the client asks to close.
  EXPECT_EQ(std::count(hooks_.calls.begin(), hooks_.calls.end(), "cConnect {L1}"), 1);
  ASSERT_EQ(windows_.composers().size(), 1u);
  EXPECT_TRUE(windows_.composers().begin()->second.sent);
  EXPECT_EQ(state_.run.CurrentLocationID, "");
  EXPECT_TRUE(shell_.close_requested());
}

// A link that dies before the server confirmed the message is dialled again; the message is
// composed once (the approval of the new session sends it again) and the run ends once the
// server has it.
TEST_F(ClientStartupTest, SendAndQuitDialsAgainUntilTheServerConfirms) {
  // The message file holds only a subject line.
  const std::string file = dir_.File("message.txt");
  std::ofstream(file) << "/SUBJECT=Report\n";
  hooks_.locations = {{"{L1}", "Office", "srv1", 100}};
  int connects = 0;
  hooks_.on_connect = [&] {
    ++connects;
    hooks_.tcp_connecting = true;
    // `n` is captured by value, so each scheduled step knows which dial it belongs to even after
    // `connects` changes.
    QTimer::singleShot(100, [&, n = connects] {
      hooks_.tcp_connecting = false;
      hooks_.tcp_connected = true;
      hooks_.approved = true;
      hooks_.pending_sends = 1;  // what the message will be once composed
      // On the first dial the link drops while `pending_sends` is still 1, so the confirmation
      // never arrives and a new dial is needed.
      if (n == 1) {
        // The message goes out and the link dies before the confirmation.
        QTimer::singleShot(300, [&] {
          hooks_.tcp_connected = false;
          hooks_.approved = false;
        });
      } else {
        // On the second dial the pending count falls to 0 first and the link drops 100 ms later,
        // which lets the run end.
        QTimer::singleShot(300, [&] {
          hooks_.pending_sends = 0;
          QTimer::singleShot(100, [&] { hooks_.tcp_connected = false; });
        });
      }
    });
  };
  // A refused first connect counts as a try too.
  bool refused_once = false;
  // The script is copied before `on_connect` is replaced, so the wrapper calls the script and not
  // itself.
  const auto dial = hooks_.on_connect;
  hooks_.on_connect = [&] {
    if (!refused_once) {
      refused_once = true;
      // A refused connect only clears `tcp_connecting`, which explains why there are three
      // cConnect calls but only two counted dials.
      hooks_.tcp_connecting = false;
      return;
    }
    dial();
  };
  Start({"/MESSAGE=" + file, "/SERVER=SRV1"});
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(std::count(hooks_.calls.begin(), hooks_.calls.end(), "cConnect {L1}"), 3);
  ASSERT_EQ(windows_.composers().size(), 1u);
  EXPECT_EQ(hooks_.pending_sends, 0u);
  EXPECT_TRUE(shell_.close_requested());
}

// A missing message file composes nothing, but the run still asks to close.
TEST_F(ClientStartupTest, SendAndQuitWithoutItsFileSendsNothing) {
  Start({"/MESSAGE=" + dir_.File("missing.txt")});
  EXPECT_TRUE(windows_.composers().empty());
  EXPECT_TRUE(shell_.close_requested());
}

// Without a shell tray the taskbar takes over and the tray timer polls; TTrayTimer is called
// directly to play its ticks.
TEST_F(ClientStartupTest, WithoutATrayTheTaskBarServesUntilTheTrayAppears) {
  shell_.set_shell_tray(false);
  Start();
  EXPECT_TRUE(state_.run.TaskbarMode);
  EXPECT_TRUE(startup().tray_timer_active());
  EXPECT_TRUE(shell_.main_visible());
  EXPECT_FALSE(windows_.tray_visible());
  // While the tray is still missing, a tick keeps taskbar mode.
  startup().TTrayTimer();
  EXPECT_TRUE(state_.run.TaskbarMode);
  shell_.set_shell_tray(true);
  // Once the tray exists, one tick leaves taskbar mode, stops the timer, hides the main window and
  // shows the tray icon.
  startup().TTrayTimer();
  EXPECT_FALSE(state_.run.TaskbarMode);
  EXPECT_FALSE(startup().tray_timer_active());
  EXPECT_FALSE(shell_.main_visible());
  EXPECT_TRUE(windows_.tray_visible());
}

// Inputs are the policy flag, the mode and the minimized request; `visible` and `shown_minimized`
// are the expected window state.
struct DisplayCase {
  const char* name;
  bool activation_disabled;
  bool taskbar;
  bool minimized;
  bool visible;
  bool shown_minimized;
  friend void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }
};

class DisplayMainTest : public ClientStartupTest, public ::testing::WithParamInterface<DisplayCase> {};

// Sets policy and mode directly and calls cInitDisplayMain without a full Start.
TEST_P(DisplayMainTest, TheMainWindowIsShownAsModeAndOptionSay) {
  const DisplayCase& c = GetParam();
  state_.policy.ActivationDisabled = c.activation_disabled;
  state_.run.TaskbarMode = c.taskbar;
  startup().cInitDisplayMain(c.minimized);
  EXPECT_EQ(shell_.main_visible(), c.visible);
  EXPECT_EQ(shell_.main_minimized(), c.shown_minimized);
}

// In tray mode a minimized start keeps the window hidden, in taskbar mode it shows the window
// minimized, and disabled activation hides it.
INSTANTIATE_TEST_SUITE_P(Modes, DisplayMainTest,
                         ::testing::Values(DisplayCase{"TrayShown", false, false, false, true, false},
                                           DisplayCase{"TrayMinimizedStaysHidden", false, false, true, false, false},
                                           DisplayCase{"TaskbarShown", false, true, false, true, false},
                                           DisplayCase{"TaskbarMinimized", false, true, true, true, true},
                                           DisplayCase{"ActivationDisabled", true, false, false, false, false}),
                         [](const ::testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.name); });

// With a default TransportState the not-available box is shown, the peer panel is not, and
// start-up still reaches the main window.
TEST_F(ClientStartupTest, AnUnavailableProtocolInformsUnlessSuppressed) {
  hooks_.transports = TransportState{};
  Start();
  EXPECT_TRUE(windows_.Called("TFMsg.Execute \"" + std::string(kProtocolNotAvailableText) + "\""));
  EXPECT_FALSE(shell_.Called("ShowPeerToPeerPanel"));
  // Start-up went on.
  EXPECT_TRUE(shell_.main_visible());
}

TEST_F(ClientStartupTest, SuppressKeepsTheProtocolBoxAwayAndPeerModeShowsItsPanelOtherwise) {
  hooks_.transports = TransportState{};
  // /SUPPRESS keeps the box away; cProtocolAvailable is then called directly with the options form
  // opened through OptOpen.
  Start({"/SUPPRESS"});
  EXPECT_FALSE(windows_.Called("TFMsg.Execute \"" + std::string(kProtocolNotAvailableText) + "\""));
  state_.run.ServerMode = false;
  settings_.OptOpen();
  hooks_.transports.broadcast = true;
  // In peer mode, broadcast alone is enough to count as available and to show the peer panel.
  EXPECT_TRUE(startup().cProtocolAvailable());
  EXPECT_TRUE(shell_.Called("ShowPeerToPeerPanel"));
  hooks_.transports = TransportState{};
  // With no transport the result is false, and the RIP and RIPX controls on the open options form
  // are disabled; OptClose gives the form back.
  EXPECT_FALSE(startup().cProtocolAvailable());
  EXPECT_FALSE(settings_.options_form()->Enabled("RIP"));
  EXPECT_FALSE(settings_.options_form()->Enabled("RIPX"));
  settings_.OptClose();
}

// On a first run the options and protocol settings are written; Verdana, installed at position
// two, becomes the directory and chat-list font, and Tahoma becomes the interface font.
TEST_F(ClientStartupTest, TheFirstRunStoresTheSettingsWithVerdanaWhenInstalled) {
  shell_.set_screen_fonts({"Arial", "Verdana", "Tahoma"});
  ASSERT_FALSE(store_.KeyExists(FormKey("FOptions")));
  Start();
  EXPECT_TRUE(store_.KeyExists(FormKey("FOptions")));
  EXPECT_TRUE(store_.KeyExists(FormKey("FProtocol")));
  EXPECT_EQ(store_.ReadText(FormKey("FOptions"), "PDirectoryFont.Font"), "Verdana,8");
  EXPECT_EQ(store_.ReadText(FormKey("FOptions"), "PChatListFont.Font"), "Verdana,8");
  EXPECT_EQ(shell_.interface_font(), "Tahoma,8");
}

// The first entry of the font list is treated as absent, so Verdana first writes no font, and
// Tahoma alone makes cInitScreenFonts use MS Sans Serif for the interface.
TEST_F(ClientStartupTest, AFontFirstInTheListCountsAsAbsent) {
  shell_.set_screen_fonts({"Verdana", "Tahoma"});
  Start();
  EXPECT_EQ(store_.ReadText(FormKey("FOptions"), "PDirectoryFont.Font"), std::nullopt);
  shell_.set_screen_fonts({"Tahoma"});
  startup().cInitScreenFonts();
  EXPECT_EQ(shell_.interface_font(), "MS Sans Serif,8");
}

// With shortcuts and macros off and the directory disabled, the shortcuts button is disabled, the
// directory button hidden, the Shortcuts pane chosen, and neither MyShortcuts nor macros are
// created.
TEST_F(ClientStartupTest, PolicyChoosesPanesAndDisablesShortcutsAndMacros) {
  state_.policy.ShortcutsEnabled = false;
  state_.policy.MacrosEnabled = false;
  state_.policy.DirectoryDisabled = true;
  Start();
  EXPECT_TRUE(shell_.Called("DisableShortcutsButton"));
  EXPECT_TRUE(shell_.Called("HideDirectoryButton"));
  EXPECT_EQ(windows_.current_pane(), kPaneShortcuts);
  EXPECT_FALSE(std::filesystem::exists(program_folder() + "/MyShortcuts"));
  EXPECT_FALSE(windows_.Called("CreateTDMacros \"" + program_folder() + "/MyMacros\""));
  // The companions are missing from the program folder: their items are hidden.
  EXPECT_TRUE(shell_.Called("HideMenuItem Control Panel"));
  EXPECT_TRUE(shell_.Called("HideMenuItem Connection &Wizard"));
  EXPECT_TRUE(shell_.Called("HideVoiceItems"));
  EXPECT_TRUE(windows_.Called("SearchSBItem \"Voice Conference\""));
}

// A server location makes start-up connect and set the status without announcing it, and
// advertising is not queued.
TEST_F(ClientStartupTest, AServerLocationConnectsAndLeavesTheStatusToTheApproval) {
  hooks_.locations = {{"{L1}", "Office", "srv1", 100}};
  Start();
  EXPECT_TRUE(state_.run.ServerMode);
  EXPECT_EQ(state_.run.CurrentLocationID, "{L1}");
  EXPECT_TRUE(hooks_.Called("cConnect {L1}"));
  EXPECT_TRUE(hooks_.Called("ChangeStatus Available 1 stamp"));
  EXPECT_FALSE(hooks_.Called("SetAdvertisePending"));
  hooks_.calls.clear();
  // Closing in server mode without a link announces nothing.
  Close();
  EXPECT_FALSE(hooks_.Called("ChangeStatus Offline 2 stamp announce"));
  EXPECT_EQ(state_.run.CurrentLocationID, "");
}

}  // namespace
}  // namespace tavrel::client
