// The companions on a real X server (Xvfb): screenshots of every window and page into
// build/screenshots, and the overview show started as a program on small and large screens.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include "platform/settings_store.h"
#include "setup/overview/show_window.h"
#include "setup/viewer/viewer_window.h"
#include "setup/wizard/setup_wizard.h"
#include "setup_test_support.h"
#include "tests/server_life/life_test_support.h"
#include "ui_confirm_dialog.h"
#include "ui_setup_wizard.h"
#include "wizard/common/cv_common.h"
#include "wizard/frame/wizard_frame.h"
#include "tests/support/xvfb_display.h"
#include "x_screen.h"
#include "tests/support/xvfb_test_main.h"

namespace tavrel::setup {
namespace {

using namespace std::chrono_literals;
using test::WaitEvents;

// The folder is made on every call, so whichever test saves first finds it; a name such as
// "viewer" becomes that folder's viewer.png.
QString ShotPath(const QString& name) {
  QDir().mkpath(QStringLiteral(TAVREL_SCREENSHOT_DIR));
  return QStringLiteral(TAVREL_SCREENSHOT_DIR) + u'/' + name + QStringLiteral(".png");
}

// What the X server shows of the window's area, after it has been painted.
void Shoot(QWidget* window, const QString& name) {
  // Until the window has a native handle and the X server shows it, a grab would catch whatever
  // lay beneath it, so the shot waits up to 30 seconds.
  ASSERT_TRUE(WaitEvents([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }, 30s));
  window->repaint();
  // The condition never holds, so this turns Qt's events for the whole 300 ms and the repaint
  // reaches the X server before the grab.
  WaitEvents([] { return false; }, 300ms);
  const QRect area = window->frameGeometry();
  // Window 0 is the root window: the shot takes the frame geometry from the whole screen,
  // decorations included, as the X server draws them.
  const QPixmap shot = QApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(shot.save(ShotPath(name)));
}

using XvfbTest = test::FolderTest;

TEST_F(XvfbTest, ViewerScreenshot) {
  TFMain form((folder_.path() + "/TavrelSV.log").toStdString());
  // Port 0 lets the system choose the port; messages the viewer would show in a box are dropped.
  ASSERT_TRUE(form.Initialize(std::vector<std::string>{"/PORT=0"}, [](const QString&) {}));
  form.setGeometry(20, 20, 640, 300);
  form.show();
  for (const char* line : {"Tavrel Server 3.5.0.1", "Starting accounts ...", "Starting users ...",
                           "MEMORY: 812MB RAM currently available on this server.", "SERVER: 192.168.1.10",
                           "Tavrel Server has started.", "Logon: Ann Baker (192.168.1.20)",
                           "A line long enough to wrap: the viewer keeps it as one entry however long the text "
                           "is, and the window shows it on more than one row."})
    test::SendDatagrams(form.listening_port(), test::ServerMsgDatagrams(line));
  // Eight lines were sent, two datagrams each; the shot waits until every one of them is an entry.
  ASSERT_TRUE(WaitEvents([&] { return form.entry_count() == 8; }));
  Shoot(&form, "viewer");
  form.PMExitClick();
}

TEST_F(XvfbTest, WizardScreenshots) {
  test::FakeServices services;
  // IsRunning then always answers false, so the Next on the viewer page ends in the message box
  // that is shot at 249.
  services.runs_after_start = false;
  test::RecordingLauncher launcher;
  platform::SettingsStore settings(platform::SettingsStore::UserRoot());
  wizard::cvInitialize(folder_.path().toStdString() + "/", "TavrelSWiz");
  TfrmMain form({services, launcher, settings, [](const QString&) { return false; }, test::LookAtNobody});
  form.Initialize();
  // Short waits keep the failed start within the test's time.
  form.SetWaits({100ms, 200ms, 100ms, 20ms});
  form.move(40, 40);
  form.show();
  Shoot(&form, "wizard-1-welcome");
  form.ui()->BWelcomeNext->click();
  Shoot(&form, "wizard-2-select");
  form.ui()->BSelectNext->click();
  Shoot(&form, "wizard-3-viewer");
  form.ui()->BViewerNext->click();
  ASSERT_NE(form.message_box(), nullptr);
  Shoot(form.message_box(), "wizard-4-unable-to-start");
  form.message_box()->close();
  // The finish page is shown directly, with two example addresses filled in so the page has
  // content.
  form.ShowFinish();
  form.ui()->MFinish->setPlainText(QStringLiteral("192.168.1.10\n10.0.0.5"));
  Shoot(&form, "wizard-5-finish");

  services.available = false;
  // A second wizard shares the same fakes, now with no service manager, for the select page's
  // other look.
  TfrmMain no_service({services, launcher, settings, [](const QString&) { return false; }, test::LookAtNobody});
  no_service.Initialize();
  no_service.move(40, 40);
  no_service.ShowSelect();
  no_service.show();
  Shoot(&no_service, "wizard-6-select-without-service");
  no_service.hide();

  wizard::TfrmConfirm confirm(&form);
  confirm.Prepare(QStringLiteral("Cancel"), QStringLiteral("Are you sure you want to exit?"));
  confirm.show();
  Shoot(&confirm, "wizard-7-confirm");
}

TEST_F(XvfbTest, ShowScreenshots) {
  overview::TFMain form((folder_.path() + "/TavrelSP.log").toStdString(), QApplication::primaryScreen()->geometry(),
                        folder_.path());
  form.engine().SetPace(0.05);
  form.show();
  for (int step = 1; step <= overview::kLastStep; ++step) {
    if (step == 1) {
      ASSERT_TRUE(form.Start());
    } else {
      // The click is posted rather than called, so it runs inside the event loop that the wait
      // below turns.
      QTimer::singleShot(0, &form, [&form] { form.BButtonClick(kActionNext); });
    }
    // A step is done once it is built and its script no longer runs; on failure the message names
    // the step.
    ASSERT_TRUE(WaitEvents([&] { return form.built_step() == step && !form.script_running(); }, 120s)) << step;
    Shoot(&form, QStringLiteral("show-step%1").arg(step));
    // Step 4's two pictures are saved from their pixmaps, apart from the shot of the window.
    if (step == 4) {
      // The pictures taken from our own programs, under the later ones.
      for (const char* name : {"IManage1", "IManage2"}) {
        auto* picture = form.panel()->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(picture, nullptr) << name;
        ASSERT_TRUE(picture->pixmap().save(ShotPath(QStringLiteral("show-picture-") + name)));
      }
    }
  }
  form.close();
}

// The overview show as a program on a screen of its own, drawn at `scale`; the picture of the
// screen when it shows.
struct ScreenRun {
  // Stays empty while the program still runs when the wait ends.
  std::optional<int> exit_code;
  QRect window;
  QImage screen;
  bool played = false;  // step 1 was drawn to its end
};

// An Xvfb of the given size is started, and the overview program runs on it through xcb with
// `scale` as Qt's scale factor and `config` as its settings folder; if there is no display or no X
// connection, the run comes back empty.
ScreenRun RunShow(int width, int height, const QString& config, const char* scale = "1") {
  ScreenRun run;
  test_support::XvfbDisplay screen(width, height);
  EXPECT_FALSE(screen.name().empty());
  if (screen.name().empty()) return run;
  server::life_test::ChildProcess::Options options;
  options.program = TAVREL_OVERVIEW_PROGRAM;
  options.environment["DISPLAY"] = screen.name();
  options.environment["QT_QPA_PLATFORM"] = "xcb";
  options.environment["QT_SCALE_FACTOR"] = scale;
  options.environment["XDG_CONFIG_HOME"] = config.toStdString();
  server::life_test::ChildProcess show(options);
  test::XScreen display(screen.name());
  EXPECT_TRUE(display.open());
  if (!display.open()) return run;
  // The show ends by itself, or its window comes and plays step 1 until "&Next" shows (white):
  // the framed window is 820 by 610 of the show's pixels, drawn smaller where the screen is.
  server::life_test::WaitUntil(
      [&] {
        if (!show.running()) return true;
        run.window = display.FindWindow("Tavrel Overview");
        if (run.window.isNull()) return false;
        // On the 1920 by 1080 screen the window is 550,235 820x610, so the point is 550 +
        // 729*820/820 = 1279, 235 + 554*610/610 = 789; on a smaller window both offsets shrink in
        // proportion, with integer division.
        const QPoint next_button_inside(run.window.x() + (10 + 715 + 4) * run.window.width() / 820,
                                        run.window.y() + (10 + 540 + 4) * run.window.height() / 610);
        run.screen = display.RootImage();
        run.played = run.screen.pixelColor(next_button_inside) == QColor(Qt::white);
        return run.played;
      },
      60s);
  // The show is waited on for 1 second only when it already ended by itself.
  run.exit_code = show.running() ? std::nullopt : show.Wait(1s);
  return run;
}

TEST_F(XvfbTest, ShowIsCentredAndFramedOnALargeScreen) {
  const ScreenRun run = RunShow(1920, 1080, folder_.path() + "/config");
  EXPECT_FALSE(run.exit_code) << "the show ended by itself";
  EXPECT_TRUE(run.played);
  // Centred: (1920 - 820) / 2 = 550 and (1080 - 610) / 2 = 235.
  EXPECT_EQ(run.window, QRect(550, 235, 820, 610));
  ASSERT_FALSE(run.screen.isNull());
  EXPECT_TRUE(run.screen.save(ShotPath("show-1920x1080")));
  // The panel's blue inside the frame.
  EXPECT_EQ(run.screen.pixelColor(550 + 14, 235 + 600), QColor(57, 110, 165));
}

// At twice the scale a laptop's screen (1280 by 800) is 640 by 400 of the window's pixels: the
// show plays, drawn smaller to fit the screen whole.
TEST_F(XvfbTest, ShowFitsALaptopsScreenAtTwiceTheScale) {
  // At scale 2 the 1280 by 800 screen gives the show 640 by 400 of its pixels, less than the 820
  // by 610 window.
  const ScreenRun run = RunShow(1280, 800, folder_.path() + "/config", "2");
  EXPECT_FALSE(run.exit_code) << "the show ended by itself";
  EXPECT_TRUE(run.played);
  EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(run.window)) << run.window.x() << "," << run.window.y() << " "
                                                           << run.window.width() << "x" << run.window.height();
  // At least 790 of the 800 rows, so the fitted window uses the height rather than only staying on
  // the screen.
  EXPECT_GE(run.window.height(), 790) << "the whole height is used";
  ASSERT_FALSE(run.screen.isNull());
  EXPECT_TRUE(run.screen.save(ShotPath("show-1280x800-at-2x")));
}

}  // namespace
}  // namespace tavrel::setup

int main(int argc, char** argv) {
  // The tests run on an X server of their own.
  return tavrel::test_support::RunTestsOnOwnXvfb(argc, argv);
}
