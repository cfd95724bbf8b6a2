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

// The share of the pixels of `area` (a part of `picture`, as fractions of its size) near `colour`.
double ColourShare(const QImage& picture, QRectF area, QColor colour) {
  const QRect pixels(qRound(area.x() * picture.width()), qRound(area.y() * picture.height()),
                     qRound(area.width() * picture.width()), qRound(area.height() * picture.height()));
  int near = 0, all = 0;
  for (int y = pixels.top(); y <= pixels.bottom() && y < picture.height(); ++y) {
    for (int x = pixels.left(); x <= pixels.right() && x < picture.width(); ++x) {
      const QColor at = picture.pixelColor(x, y);
      near += std::abs(at.red() - colour.red()) + std::abs(at.green() - colour.green()) +
                  std::abs(at.blue() - colour.blue()) < 60;
      ++all;
    }
  }
  return all == 0 ? 0 : static_cast<double>(near) / all;
}

// The show has no border, and the whole of it shows at once, on a large screen, at twice the scale
// and on 800 by 600: once step 1 is built its title (white, along the top) and its Next button
// (white, bottom right) are both in sight. It ends on Esc and on the window manager's close, asked
// as a task list asks it: a loaded manager at times lets its close key through to the window.
TEST(CompanionsOnADesktop, TheOverviewShowHasNoBorderShowsWholeAndEndsOnEscOrTheCloseKey) {
  struct Case {
    const char* name;
    int width, height;
    const char* scale;
    const char* key;  // none: the window manager's close
  };
  for (const Case& c : {Case{"show-1920x1080", 1920, 1080, "1", "Escape"},
                        Case{"show-2x-1920x1080", 1920, 1080, "2", nullptr},
                        Case{"show-800x600", 800, 600, "1", nullptr}}) {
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
    std::optional<std::vector<int>> frame, place;
    ASSERT_TRUE(server::life_test::WaitUntil([&] { return (frame = desktop.FrameExtents(window)).has_value(); }, 30s));
    EXPECT_EQ(*frame, (std::vector<int>{0, 0, 0, 0})) << "a border";
    const bool on_screen = server::life_test::WaitUntil([&] {
      place = desktop.Framed(window);
      return place && (*place)[0] >= 0 && (*place)[1] >= 0 && (*place)[0] + (*place)[2] <= c.width &&
             (*place)[1] + (*place)[3] <= c.height;
    }, 30s);
    ASSERT_TRUE(place.has_value());
    EXPECT_TRUE(on_screen) << "at " << (*place)[0] << "," << (*place)[1] << " " << (*place)[2] << "x" << (*place)[3]
                           << " on " << c.width << "x" << c.height;
    const fs::path picture_file = scratch / "window.png";
    QImage picture;
    const QColor white(Qt::white);
    const bool next_shown = server::life_test::WaitUntil([&] {
      if (!desktop.Run("import", {"-window", window, picture_file.string()})) return false;
      picture = QImage(QString::fromStdString(picture_file.string()));
      return !picture.isNull() && ColourShare(picture, QRectF(0.89, 0.9, 0.08, 0.04), white) > 0.3;
    }, 60s);
    desktop.Shoot(ShotPath(c.name));
    EXPECT_TRUE(next_shown) << "no Next button in sight\n" << failure();
    EXPECT_GT(ColourShare(picture, QRectF(0.02, 0.01, 0.4, 0.06), white), 0.02) << "no title in sight\n" << failure();
    if (c.key != nullptr) {
      ASSERT_TRUE(desktop.Press(window, {c.key})) << "the show never became the active window\n" << failure();
    } else {
      ASSERT_TRUE(desktop.Run("wmctrl", {"-i", "-c", window})) << failure();
    }
    const std::optional<int> ended = show->Wait(60s);
    EXPECT_EQ(ended, 0) << "the show went on after " << (c.key != nullptr ? c.key : "the close") << "\n"
                        << (ended ? std::string() : failure());
  }
}

// On a screen narrower than the show the show does not play, but says why in a box of its own
// title rather than ending with nothing on the screen; the show's window never comes, and the
// box's OK ends the program.
TEST(CompanionsOnADesktop, TheOverviewShowOnANarrowScreenSaysWhyItDoesNotPlay) {
  TempFolder scratch("tavrel-desktop-show-narrow");
  DesktopSession desktop(640, 480, scratch.path());
  ASSERT_TRUE(desktop.ok());
  ASSERT_TRUE(desktop.StartAccessibility(ACCESSIBLE_TREE_SCRIPT)) << "no accessibility bus";
  auto show = desktop.Start(TAVREL_OVERVIEW_PROGRAM, {}, "show", {{"XDG_CONFIG_HOME", scratch / "config"}});
  const std::string box = desktop.WaitForWindow("^Tavrel Overview$");
  ASSERT_FALSE(box.empty()) << "nothing on the screen; standard error: "
                            << server::life_test::ReadFile(scratch / "show.err");
  const auto said = desktop.WaitForAccessible(show->pid(), [](const DesktopSession::Accessible& a) {
    return a.role == "label" && a.name == "The screen is 640 pixels wide: the overview needs 800 and does not play.";
  });
  EXPECT_TRUE(said.has_value()) << "the box does not say why";
  // The box is the only window of that title: the show's own never came.
  EXPECT_EQ(desktop.Run("xdotool", {"search", "--onlyvisible", "--name", "^Tavrel Overview$"}).value_or(""), box + "\n");
  const auto inside = desktop.Inside(box);
  ASSERT_TRUE(inside);
  EXPECT_LT((*inside)[2], 640) << "the show itself";
  desktop.Shoot(ShotPath("show-narrow-640x480"));
  EXPECT_TRUE(show->running());
  ASSERT_TRUE(desktop.Press(box, {"Return"}));
  EXPECT_EQ(show->Wait(60s), 0);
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
