/*
 * Tests SystemHelpers against a recording launcher, the headless windows and a private temp
 * folder. The areas covered are IDs, desktop shortcut files, program and document starts, URL
 * opening, file masks, temp clean-up, sounds, window helpers and helper programs.
 * RecordingLauncher notes every start and fails or ends programs as a test sets. Each test can
 * therefore check both the helper's return code and exactly what would have been run. Diagnostic
 * logging is on from construction, so sound traces reach the log.
 */
#include "client/core/system_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <filesystem>
#include <fstream>
#include <regex>
#include <map>
#include <set>

#include "client_fixture.h"
#include "tests/support/ended_program.h"
#include "platform/user_data_folder.h"

namespace tavrel::client {
namespace {

using testing::ClientFixture;
using testing::ReadFile;

class RecordingLauncher final : public platform::ProgramLauncher {
 public:
  struct Start {
    std::string program;
    std::vector<std::string> arguments;
    std::string folder;
  };
  std::vector<Start> starts;
  std::set<std::string> failing;
  std::map<std::string, int> ends;  // a watched program's wait status; 0 when not given
  bool StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& folder) override {
    starts.push_back({program, arguments, folder});
    return !failing.contains(program);
  }
  // A watched start is recorded and can fail like a detached one. Otherwise the program ends with
  // the status from ends, which tests give as the exit code shifted left by 8.
  int StartWatched(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& folder) override {
    if (!StartDetached(program, arguments, folder)) return -1;
    return test_support::EndedProgram(ends.contains(program) ? ends.at(program) : 0);
  }
};

class SystemHelpersTest : public ClientFixture {
 protected:
  SystemHelpersTest() { log_.SetDiagnosticMode(true); }
  RecordingLauncher launcher_;
  platform::PrivateTempFolder temp_{"tavrel"};
  SystemHelpers helpers_{state_.run, lan(), windows_, launcher_, temp_, log_};
};

// Each ID is 38 characters: 32 upper-case hex digits in 8-4-4-4-12 groups, joined by dashes inside
// braces. The 100 calls must give 100 different IDs.
TEST_F(SystemHelpersTest, GuidTextsAreBracedUpperCaseAndFresh) {
  const std::regex form("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = helpers_.CreateUniqueID();
    ASSERT_EQ(id.size(), 38u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The startup folder is the autostart folder under the fixture's config folder.
TEST_F(SystemHelpersTest, ShortcutsAreDesktopEntriesInsideTheirFolderOnly) {
  const std::string startup = helpers_.GetSpecialFolder(SpecialFolder::kStartup);
  EXPECT_EQ(startup, dir_.File("config") + "/autostart");
  EXPECT_FALSE(helpers_.GetSpecialFolder(SpecialFolder::kDesktop).empty());

  // A blank name or a blank program writes nothing, not even the folder.
  helpers_.cMakeShortcut("/opt/tavrel/Tavrel", {}, " ", 0, SpecialFolder::kStartup);
  helpers_.cMakeShortcut(" ", {}, "Tavrel", 0, SpecialFolder::kStartup);
  EXPECT_FALSE(std::filesystem::exists(startup));

  helpers_.cMakeShortcut("/opt/tavrel $HOME/Tavrel", {"/MACRO={0A}", "a \"b\" %u\\"}, "Tavrel", 0,
                         SpecialFolder::kStartup);
  ASSERT_TRUE(helpers_.cExistsShortcut("/opt/tavrel $HOME/Tavrel", "Tavrel", SpecialFolder::kStartup));
  EXPECT_EQ(ReadFile(startup + "/Tavrel.desktop"),
            "[Desktop Entry]\nType=Application\nName=Tavrel\n"
            "Exec=\"/opt/tavrel \\\\$HOME/Tavrel\" \"/MACRO={0A}\" \"a \\\\\"b\\\\\" %%u\\\\\\\\\"\n"
            "Path=/opt/tavrel $HOME\nIcon=tavrel\nTerminal=false\n");

  // Backslashes in the name become subfolders, and the last part is the Name. Its newline is
  // written as \n, so the entry keeps one Name line. Icon index 2 gives "tavrel-2".
  helpers_.cMakeShortcut("/opt/tavrel/Tavrel", {}, "Macros\\Daily\nExec=evil", 2, SpecialFolder::kStartup);
  const std::string nested = startup + "/Macros/Daily\nExec=evil.desktop";
  ASSERT_TRUE(std::filesystem::exists(nested));
  EXPECT_NE(ReadFile(nested).find("Name=Daily\\nExec=evil\n"), std::string::npos);
  EXPECT_NE(ReadFile(nested).find("Icon=tavrel-2\n"), std::string::npos);

  // Names that climb out of the folder, are absolute, or use a "." part are refused and then
  // report no shortcut.
  for (const char* name : {"../escape", "/etc/escape", "a/../../escape", "./x"}) {
    helpers_.cMakeShortcut("/opt/tavrel/Tavrel", {}, name, 0, SpecialFolder::kStartup);
    EXPECT_FALSE(helpers_.cExistsShortcut("/opt/tavrel/Tavrel", name, SpecialFolder::kStartup)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("config") + "/escape.desktop"));

  // An empty program never matches. Deleting is true only when a file was removed, so the second
  // delete is false.
  EXPECT_FALSE(helpers_.cExistsShortcut("", "Tavrel", SpecialFolder::kStartup));
  EXPECT_TRUE(helpers_.cDeleteShortcut("/opt/tavrel/Tavrel", "Tavrel", SpecialFolder::kStartup));
  EXPECT_FALSE(helpers_.cDeleteShortcut("/opt/tavrel/Tavrel", "Tavrel", SpecialFolder::kStartup));
}

// A bare name is resolved in the given folder. Its arguments reach the launcher as written, spaces
// and $(x) included.
TEST_F(SystemHelpersTest, ExecuteStartsProgramsWithArgumentListsAndOpensDocuments) {
  const std::string tool = dir_.File("tool");
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0700);
  std::ofstream(dir_.File("notes.txt")) << "x";

  EXPECT_EQ(helpers_.Execute("tool", {"a b", "$(x)"}, dir_.path()), kExecuteStarted);
  ASSERT_EQ(launcher_.starts.size(), 1u);
  EXPECT_EQ(launcher_.starts[0].program, tool);
  EXPECT_EQ(launcher_.starts[0].arguments, (std::vector<std::string>{"a b", "$(x)"}));
  EXPECT_EQ(launcher_.starts[0].folder, dir_.path());

  // A file that is not executable is opened through xdg-open, with its path as the only argument.
  EXPECT_EQ(helpers_.Execute(dir_.File("notes.txt"), {}, {}), kExecuteStarted);
  EXPECT_EQ(launcher_.starts.back().program, "xdg-open");
  EXPECT_EQ(launcher_.starts.back().arguments, std::vector<std::string>{dir_.File("notes.txt")});

  EXPECT_EQ(helpers_.Execute(dir_.File("missing"), {}, {}), kExecuteFileNotFound);
  // An argument longer than kMaxExecuteArgument, or a start the launcher refuses, gives
  // kExecuteFailed.
  EXPECT_EQ(helpers_.Execute(tool, {std::string(kMaxExecuteArgument + 1, 'a')}, {}), kExecuteFailed);
  launcher_.failing.insert(tool);
  EXPECT_EQ(helpers_.Execute(tool, {}, {}), kExecuteFailed);
}

// A URL of any scheme goes to the desktop's opener as the URL it is, a path as a path; what
// cannot be opened is told with why: at once, or once the opener ended without opening it.
TEST_F(SystemHelpersTest, UrlsGoToTheOpenerAsUrlsAndFailuresSayWhy) {
  // The opener's end is heard through the event loop.
  int argc = 1;
  // A local QCoreApplication lets the opener's end be delivered. heard polls events 100 ms at a
  // time, for up to 10 seconds, until something is told.
  char name[] = "client_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  const auto heard = [](const std::function<bool()>& done) {
    QDeadlineTimer limit(10000);
    while (!done() && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return done();
  };
  std::ofstream(dir_.File("doc.txt")) << "x";
  const std::string file_url = "file://" + dir_.File("doc.txt");
  std::vector<QString> told;
  const auto tell = [&told](const QString& why) { told.push_back(why); };
  const struct {
    std::string target;
    int ends;  // the opener's exit code
    std::int32_t result;
    std::vector<std::string> opened;  // what the opener got; nothing when it was not run
    const char* why;                  // what the failure says, in part; empty: none
  } cases[] = {
      {file_url, 0, kExecuteStarted, {file_url}, ""},
      {"mailto:anna@example.com", 0, kExecuteStarted, {"mailto:anna@example.com"}, ""},
      {dir_.File("doc.txt"), 0, kExecuteStarted, {dir_.File("doc.txt")}, ""},
      {file_url, 3, kExecuteStarted, {file_url}, "No program on this computer is set to open it (xdg-open ended with status 3)."},
      {file_url, 2, kExecuteStarted, {file_url}, "It does not exist (xdg-open ended with status 2)."},
      {dir_.File("missing.txt"), 0, kExecuteFileNotFound, {}, "It does not exist."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " ending " + std::to_string(c.ends));
    launcher_.starts.clear();
    // The exit code goes in the second byte of the wait status, so exit code 3 is stored as 768.
    launcher_.ends["xdg-open"] = c.ends << 8;
    told.clear();
    EXPECT_EQ(helpers_.Execute(c.target, {}, {}, nullptr, tell), c.result);
    if (c.opened.empty()) {
      EXPECT_TRUE(launcher_.starts.empty());
    } else {
      ASSERT_EQ(launcher_.starts.size(), 1u);
      EXPECT_EQ(launcher_.starts[0].program, "xdg-open");
      EXPECT_EQ(launcher_.starts[0].arguments, c.opened);
    }
    // With no expected message, pending events are processed once and nothing may have been told.
    if (*c.why == '\0') {
      QCoreApplication::processEvents();
      EXPECT_TRUE(told.empty()) << told.front().toStdString();
    } else {
      EXPECT_TRUE(heard([&] { return !told.empty(); }));
      EXPECT_EQ(told, std::vector<QString>{QString::fromLatin1(c.why)});
    }
  }
  // When xdg-open cannot start at all, Execute returns kExecuteNoAssociation and tells why at
  // once.
  launcher_.failing = {"xdg-open"};
  told.clear();
  EXPECT_EQ(helpers_.Execute(file_url, {}, {}, nullptr, tell), kExecuteNoAssociation);
  EXPECT_EQ(told, std::vector<QString>{"No program on this computer opens links and documents (xdg-open is missing)."});
}

// ExecuteURL refuses everything but web links before any launcher call: script, file and mailto
// links, an option-like text, an empty text and an overlong link.
TEST_F(SystemHelpersTest, OnlyWebLinksAreOpenedAndOpenersAreTriedInOrder) {
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "-bad", "ftp://x", "",
                          "mailto:a@b.c"}) {
    EXPECT_FALSE(helpers_.ExecuteURL(bad)) << bad;
  }
  EXPECT_TRUE(launcher_.starts.empty());
  EXPECT_FALSE(helpers_.ExecuteURL("http://x/" + std::string(kMaxURLLength, 'a')));

  EXPECT_TRUE(helpers_.ExecuteURL(" www.example.com/a b "));
  EXPECT_EQ(launcher_.starts.back().arguments, std::vector<std::string>{"http://www.example.com/a b"});
  launcher_.starts.clear();
  // Openers are tried in order until one starts. With the first two failing, the third start is
  // x-www-browser, and an upper-case scheme is accepted.
  launcher_.failing = {"xdg-open", "sensible-browser"};
  EXPECT_TRUE(helpers_.ExecuteURL("HTTPS://example.com"));
  ASSERT_EQ(launcher_.starts.size(), 3u);
  EXPECT_EQ(launcher_.starts[2].program, "x-www-browser");
  // When every opener fails, ExecuteURL is false, and Execute gives kExecuteNoAssociation for a
  // web link.
  launcher_.failing = {"xdg-open", "sensible-browser", "x-www-browser", "firefox"};
  EXPECT_FALSE(helpers_.ExecuteURL("http://example.com"));
  EXPECT_EQ(helpers_.Execute("https://example.com", {}, {}), kExecuteNoAssociation);
}

// Masks match regardless of case and must match from the start of the name. A "*.*" part also
// matches a name with no dot, as "~TVa" shows.
TEST_F(SystemHelpersTest, MasksAndTemporaryFiles) {
  const struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"en.adm", "*.adm", true}, {"EN.ADM", "*.adm", true},   {"en.adt", "*.adm", false},
      {"~TVa", "~TV*.*", true},  {"~TVa.wav", "~TV*.*", true}, {"~tv1.wav", "~TV*.*", true},
      {"x~TV", "~TV*.*", false}, {"ipw12.tmp", "ipw*.*", true}, {"a", "?", true}, {"ab", "?", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;

  std::ofstream(dir_.File("spell.adm")) << "x";
  EXPECT_TRUE(helpers_.cFileTypeExists(dir_.path() + "/*.adm"));
  EXPECT_FALSE(helpers_.cFileTypeExists(dir_.path() + "/*.adt"));
  EXPECT_FALSE(helpers_.cFileTypeExists(dir_.File("missing") + "/*.adm"));

  // cDeleteTempFiles removes the ~TV files from the temp folder, with or without an extension, and
  // leaves other files.
  std::ofstream(temp_.FilePath("~TVsound.wav")) << "x";
  std::ofstream(temp_.FilePath("~TVplain")) << "x";
  std::ofstream(temp_.FilePath("keep.wav")) << "x";
  helpers_.cDeleteTempFiles();
  EXPECT_FALSE(std::filesystem::exists(temp_.FilePath("~TVsound.wav")));
  EXPECT_FALSE(std::filesystem::exists(temp_.FilePath("~TVplain")));
  EXPECT_TRUE(std::filesystem::exists(temp_.FilePath("keep.wav")));
}

// " beep " is not a file: it gives a system beep and a "does not exist" line with the name as
// given, but no attempt line. A % name is expanded before playing.
TEST_F(SystemHelpersTest, SoundsTraceWhatTheyDo) {
  const std::string wav = dir_.File("ring.wav");
  std::ofstream(wav) << "RIFF";
  ::setenv("TAVREL_SOUND_DIR", dir_.path().c_str(), 1);

  helpers_.PlayWAV(" beep ", false);
  EXPECT_TRUE(windows_.Called("Beep"));
  helpers_.PlayWAV("%TAVREL_SOUND_DIR%/ring.wav", true);
  EXPECT_TRUE(windows_.Called("PlaySoundFile \"" + wav + "\" loop"));
  helpers_.StopWAV();
  EXPECT_TRUE(windows_.Called("StopSound"));
  windows_.ClearCalls();
  helpers_.PlayWAV(wav, false);
  helpers_.StopWAV();  // a sound played once is left to end
  EXPECT_FALSE(windows_.Called("StopSound"));
  // With playback not working, an existing file logs "Playback failed."
  windows_.set_sound_works(false);
  helpers_.PlayWAV(wav, false);
  helpers_.PlayWAV(dir_.File("gone.wav"), false);

  const std::string log = Log();
  EXPECT_NE(log.find("SOUND:  beep  does not exist.\r\n"), std::string::npos);
  EXPECT_NE(log.find("SOUND: Attempting continuous playback of sound " + wav + "\r\n"), std::string::npos);
  EXPECT_NE(log.find("SOUND: Playing.\r\n"), std::string::npos);
  EXPECT_NE(log.find("SOUND: Playback failed.\r\n"), std::string::npos);
  EXPECT_NE(log.find("SOUND: " + dir_.File("gone.wav") + " does not exist.\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Attempting playback of sound  beep"), std::string::npos);

  // With diagnostic mode off, a missing sound adds nothing to the log.
  log_.SetDiagnosticMode(false);
  const auto size = Log().size();
  helpers_.PlayWAV(dir_.File("gone.wav"), false);
  EXPECT_EQ(Log().size(), size);
}

TEST_F(SystemHelpersTest, WindowHelpersGoThroughTheWindows) {
  // Five states give only three colour calls in all (lime, yellow and red), so two of the states
  // make no call.
  for (int state : {0, 1, 2, 3, 4}) helpers_.SetLED(7, state);
  EXPECT_TRUE(windows_.Called("SetPanelColour 7 lime"));
  EXPECT_TRUE(windows_.Called("SetPanelColour 7 yellow"));
  EXPECT_TRUE(windows_.Called("SetPanelColour 7 red"));
  EXPECT_EQ(windows_.calls().size(), 3u);
  helpers_.cStatusMsg("Ready");
  EXPECT_EQ(windows_.status_text(), "Ready");
  // Window 5 comes forward twice in a row; handle 0 fails.
  EXPECT_TRUE(helpers_.ForceWindowToFront(5));
  EXPECT_TRUE(helpers_.ForceWindowToFront(5));
  EXPECT_FALSE(helpers_.ForceWindowToFront(0));
  helpers_.cAppendRichView(9, "line", 2);
  EXPECT_TRUE(windows_.Called("AppendRichText 9 \"line\" 2 view"));
  windows_.ClearCalls();
  // Both close calls do nothing while no screen saver is active. Once one is, only the NT check
  // sees it and the NT close closes it; ActiveScreenSaver still reports false.
  helpers_.CloseScreenSaver();
  helpers_.CloseScreenSaverNT();
  EXPECT_FALSE(windows_.Called("CloseScreenSaver"));
  windows_.set_screen_saver_active(true);
  EXPECT_TRUE(helpers_.ActiveScreenSaverNT());
  helpers_.CloseScreenSaverNT();
  EXPECT_TRUE(windows_.Called("CloseScreenSaver"));
  EXPECT_FALSE(helpers_.ActiveScreenSaver());
}

TEST_F(SystemHelpersTest, IdentityVersionAndFolders) {
  // Without an own identity, the fixture's machine name is returned; once OwnIdentity is set it
  // takes over. The version must have four dot-separated numbers.
  EXPECT_EQ(helpers_.cGetIdentity(), "desk7");
  state_.run.OwnIdentity = "Anna";
  EXPECT_EQ(helpers_.cGetIdentity(), "Anna");
  EXPECT_TRUE(std::regex_match(helpers_.GetVersion(), std::regex("^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")));
  EXPECT_EQ(helpers_.cGetProfileFolder(), dir_.File("home"));
  EXPECT_EQ(helpers_.cGetLocalAppDataFolder(), dir_.File("home") + "/.local/share");
  EXPECT_FALSE(helpers_.cGetProgramFilesFolder().empty());
}

}  // namespace
}  // namespace tavrel::client

namespace tavrel::client {
namespace {

// Helper programs start from the helper folder only: never from the search path, nor from a
// program folder others may write (where anyone could plant a "TavrelVC").
TEST_F(SystemHelpersTest, HelpersStartOnlyFromAFolderNobodyElseWrites) {
  const std::string folder = dir_.File("helpers");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/TavrelVC") << "#!/bin/sh\n";
  ::chmod((folder + "/TavrelVC").c_str(), 0755);
  // Only 0755, a folder only its owner can write, lets the helper start. Group-writable 0775 and
  // world-writable 01777 give kExecuteFileNotFound and no start.
  struct Case {
    mode_t mode;
    bool started;
  } const cases[] = {{0755, true}, {0775, false}, {01777, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    launcher_.starts.clear();
    ::chmod(folder.c_str(), c.mode);
    state_.run.ProgramFolder = folder + "/";
    state_.run.HelperFolder = platform::TrustedFolder(folder);
    EXPECT_EQ(helpers_.ExecuteHelper("TavrelVC", {"/CONFERENCE"}), c.started ? kExecuteStarted : kExecuteFileNotFound);
    ASSERT_EQ(launcher_.starts.size(), c.started ? 1u : 0u);
    if (c.started) {
      EXPECT_EQ(launcher_.starts[0].program, folder + "/TavrelVC");
    }
  }
  ::chmod(folder.c_str(), 0755);
  state_.run.HelperFolder = platform::TrustedFolder(folder);
  launcher_.starts.clear();
  // A name found only on the search path, a relative path out of the folder and back in, and a
  // helper not in the folder are all refused without any start.
  for (const char* name : {"sh", "../helpers/TavrelVC", "TavrelRem"}) {
    EXPECT_EQ(helpers_.ExecuteHelper(name, {}), kExecuteFileNotFound) << name;
  }
  EXPECT_TRUE(launcher_.starts.empty());
}

}  // namespace
}  // namespace tavrel::client
