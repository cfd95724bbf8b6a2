// The message windows' desktop services on an X display of their own with a window manager
// (openbox): "on top" and the foreground go through the window manager, the screen saver
// through the X server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QTest>

#include "client/core/headless_windows.h"
#include "client/windows/main_window.h"
#include "client/windows/qt_windows.h"
#include "temp_dir.h"
#include "tests/support/xvfb_test_main.h"

// After Qt: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

// The saver's constants under names of their own: the client's interface uses the macros' names.
constexpr int kSaverOn = ScreenSaverActive;
#undef ScreenSaverActive

namespace tavrel::client::windows {
namespace {

Display* X() { return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->display(); }

std::vector<Atom> WindowAtoms(Window window, const char* property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> atoms;
  if (XGetWindowProperty(X(), window, XInternAtom(X(), property, False), 0, 64, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* values = reinterpret_cast<const Atom*>(data);
    atoms.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return atoms;
}

bool KeptAbove(const QWidget& window) {
  const Atom above = XInternAtom(X(), "_NET_WM_STATE_ABOVE", False);
  const std::vector<Atom> state = WindowAtoms(static_cast<Window>(window.winId()), "_NET_WM_STATE");
  return std::find(state.begin(), state.end(), above) != state.end();
}

Window Active() {
  const std::vector<Atom> active = WindowAtoms(DefaultRootWindow(X()), "_NET_ACTIVE_WINDOW");
  return active.empty() ? None : static_cast<Window>(active.front());
}

class DesktopX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window manager keeps its files in the test's folder.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
      env.insert(QString::fromLatin1(name), QString::fromStdString(dir_.path()));
    wm_.setProcessEnvironment(env);
    wm_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!wm_.waitForStarted(5000)) GTEST_SKIP() << "no window manager to test with";
    ASSERT_TRUE(QTest::qWaitFor([] { return !WindowAtoms(DefaultRootWindow(X()), "_NET_SUPPORTING_WM_CHECK").empty(); },
                                10000));
    qt_.set_message_parts(parts_);
  }
  void TearDown() override {
    for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
    wm_.terminate();
    wm_.waitForFinished(5000);
  }
  TFMessageIn* ShownViewer(const char* subject) {
    TFMessageIn* viewer = qt_.viewer(qt_.cCreateMessageIn());
    MessageRecord m;
    m.subject = subject;
    viewer->cStreamToMessage(WriteMessage(m));
    viewer->show();
    // Openbox now and then leaves a window mapped right after another unmanaged; shown again it
    // takes it.
    if (!QTest::qWaitForWindowExposed(viewer, 5000)) {
      viewer->hide();
      viewer->show();
    }
    EXPECT_TRUE(QTest::qWaitForWindowExposed(viewer, 20000));
    return viewer;
  }

  tavrel::testing::TempDir dir_;
  QProcess wm_;
  platform::SettingsStore store_{dir_.File("settings")};
  ClientState state_;
  HeadlessWindows below_{store_, state_.policy};
  TavrelMainWindow main_{store_, state_};
  QtWindows qt_{below_, main_, store_, state_};
  MessageParts parts_;
};

TEST_F(DesktopX11, OnTopAndForegroundGoThroughTheWindowManager) {
  TFMessageIn* first = ShownViewer("First");
  TFMessageIn* second = ShownViewer("Second");
  EXPECT_FALSE(KeptAbove(*first));
  qt_.SetWindowTopmost(first->id(), true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return KeptAbove(*first); }, 5000)) << "the window manager never kept it on top";
  qt_.SetWindowTopmost(first->id(), false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !KeptAbove(*first); }, 5000));

  ASSERT_TRUE(qt_.SetForegroundWindow(second->id()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Active() == static_cast<Window>(second->winId()); }, 5000));
  EXPECT_TRUE(qt_.IsForegroundWindow(second->id()));
  EXPECT_FALSE(qt_.IsForegroundWindow(first->id()));
  ASSERT_TRUE(qt_.SetForegroundWindow(first->id()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Active() == static_cast<Window>(first->winId()); }, 5000));
  EXPECT_TRUE(qt_.IsForegroundWindow(first->id()));
  // A window that is no message window is the layer below's business.
  qt_.SetWindowTopmost(9999, true);
  EXPECT_TRUE(below_.Called("SetWindowTopmost 9999 on"));
}

TEST_F(DesktopX11, ARunningScreenSaverIsEnded) {
  XSetScreenSaver(X(), 600, 0, DontPreferBlanking, AllowExposures);
  XForceScreenSaver(X(), kSaverOn);
  XSync(X(), False);
  ASSERT_TRUE(QTest::qWaitFor([&] { return qt_.ScreenSaverActive(); }, 5000)) << "the saver did not start";
  qt_.CloseScreenSaver();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !qt_.ScreenSaverActive(); }, 5000));
  EXPECT_FALSE(below_.Called("CloseScreenSaver")) << "the recorder stood in for the desktop";
}

}  // namespace
}  // namespace tavrel::client::windows

int main(int argc, char** argv) { return tavrel::test_support::RunTestsOnOwnXvfb(argc, argv, "1024x768x24"); }
