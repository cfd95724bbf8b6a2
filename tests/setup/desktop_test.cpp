// The companions as programs on a desktop of the test's own (Xvfb with the openbox window
// manager), driven by keys as a person drives them.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <optional>
#include <string>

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
// twice the scale.
TEST(CompanionsOnADesktop, TheOverviewShowHasAFrameAndEndsOnEsc) {
  struct Case {
    const char* name;
    int width, height;
    const char* scale;
  };
  for (const Case& c : {Case{"show-1920x1080", 1920, 1080, "1"}, Case{"show-2x-1920x1080", 1920, 1080, "2"}}) {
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
    desktop.Shoot(ShotPath(c.name));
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
