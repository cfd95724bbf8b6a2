// The companions as programs on a desktop of the test's own (Xvfb with the openbox window
// manager), driven by keys as a person drives them.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/server_life/life_test_support.h"
#include "tests/support/desktop_session.h"

namespace tavrel::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::life_test::TempFolder;
using test_support::DesktopSession;

fs::path ShotPath(const std::string& name) { return fs::path(TAVREL_SCREENSHOT_DIR) / "desktop" / (name + ".png"); }

// The show has a frame with a close box and ends on Esc, at any step, on a large screen and at
// twice the scale; on a screen too small for the whole show (800 by 600, or 1920 by 1080 at twice
// the scale) the window with its frame still lies on the screen.
TEST(CompanionsOnADesktop, TheOverviewShowHasAFrameFitsTheScreenAndEndsOnEsc) {
  struct Case {
    const char* name;
    int width, height;
    const char* scale;
  };
  for (const Case& c : {Case{"show-1920x1080", 1920, 1080, "1"}, Case{"show-2x-1920x1080", 1920, 1080, "2"},
                        Case{"show-800x600", 800, 600, "1"}}) {
    SCOPED_TRACE(c.name);
    TempFolder scratch("tavrel-desktop-show");
    DesktopSession desktop(c.width, c.height, scratch.path());
    ASSERT_TRUE(desktop.ok());
    auto show = desktop.Start(TAVREL_OVERVIEW_PROGRAM, {}, "show",
                              {{"XDG_CONFIG_HOME", scratch / "config"}, {"QT_SCALE_FACTOR", c.scale}});
    const auto failure = [&] {
      desktop.Shoot(ShotPath(std::string(c.name) + "-failure"));
      return std::string(show->running() ? "running" : "ended") +
             "\nstandard error: " + server::life_test::ReadFile(scratch / "show.err") +
             "\nscreen: " + ShotPath(std::string(c.name) + "-failure").string();
    };
    const std::string window = desktop.WaitForWindow("^Tavrel Overview$");
    ASSERT_FALSE(window.empty()) << failure();
    const auto frame = desktop.FrameExtents(window);
    ASSERT_TRUE(frame.has_value());
    EXPECT_GT((*frame)[2], 0) << "no title bar";
    std::optional<std::vector<int>> place;
    const bool on_screen = server::life_test::WaitUntil([&] {
      place = desktop.Framed(window);
      return place && (*place)[0] >= 0 && (*place)[1] >= 0 && (*place)[0] + (*place)[2] <= c.width &&
             (*place)[1] + (*place)[3] <= c.height;
    }, 30s);
    desktop.Shoot(ShotPath(c.name));
    ASSERT_TRUE(place.has_value());
    EXPECT_TRUE(on_screen) << "framed at " << (*place)[0] << "," << (*place)[1] << " " << (*place)[2] << "x"
                           << (*place)[3] << " on " << c.width << "x" << c.height;
    ASSERT_TRUE(desktop.Press(window, {"Escape"})) << "the show never became the active window\n" << failure();
    const std::optional<int> ended = show->Wait(60s);
    EXPECT_EQ(ended, 0) << "the show went on after Esc\n" << (ended ? std::string() : failure());
  }
}

// Enter on the setup wizard's welcome page presses its focused Next: the page changes.
TEST(CompanionsOnADesktop, EnterGoesOnInTheSetupWizard) {
  TempFolder scratch("tavrel-desktop-swiz");
  DesktopSession desktop(1024, 768, scratch.path());
  ASSERT_TRUE(desktop.ok());
  fs::create_directories(scratch / "locks");
  auto wizard = desktop.Start(TAVREL_PROGRAM_FOLDER "/TavrelSWiz", {}, "wizard",
                              {{"XDG_CONFIG_HOME", scratch / "config"}, {"TAVREL_LOCK_DIR", scratch / "locks"}});
  const std::string window = desktop.WaitForWindow("^Setup - Tavrel Server Wizard$");
  ASSERT_FALSE(window.empty()) << server::life_test::ReadFile(scratch / "wizard.err");
  const auto picture = [&](const std::string& name) {
    const fs::path file = scratch / (name + ".png");
    desktop.Run("import", {"-window", window, file.string()});
    return QImage(QString::fromStdString(file.string()));
  };
  // Made active first, with a key that does nothing, and looked at once it has settled.
  ASSERT_TRUE(desktop.Press(window, {"shift"}));
  QImage welcome;
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    const QImage before = picture("welcome");
    welcome = picture("welcome");
    return !welcome.isNull() && welcome == before;
  }, 30s));
  ASSERT_TRUE(desktop.Press(window, {"Return"}));
  QImage after;
  const bool changed = server::life_test::WaitUntil([&] {
    after = picture("after");
    return !after.isNull() && after != welcome;
  }, 30s);
  desktop.Shoot(ShotPath("setup-wizard-after-enter"));
  EXPECT_TRUE(changed) << "Enter did not leave the welcome page";
  wizard->Signal(SIGTERM);
  wizard->Wait(30s);
}

}  // namespace
}  // namespace tavrel::setup
