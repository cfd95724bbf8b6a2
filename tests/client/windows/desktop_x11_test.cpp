// The message windows' desktop services on an X display of their own with a window manager
// (openbox): "on top" and the foreground go through the window manager, the screen saver
// through the X server.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include <filesystem>

#include <functional>

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include "client/core/headless_windows.h"
#include "client/windows/main_window.h"
#include "client/windows/message_composer.h"
#include "client/windows/recipient_picker.h"
#include "client/windows/qt_windows.h"
#include "client/windows/small_dialogs.h"
#include "temp_dir.h"
#include "tests/support/xvfb_test_main.h"

// After Qt: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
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
    // A window manager of an earlier test leaves its check behind: only the new one's counts.
    XDeleteProperty(X(), DefaultRootWindow(X()), XInternAtom(X(), "_NET_SUPPORTING_WM_CHECK", False));
    XSync(X(), False);
    wm_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!wm_.waitForStarted(5000)) GTEST_SKIP() << "no window manager to test with";
    ASSERT_TRUE(QTest::qWaitFor([] { return !WindowAtoms(DefaultRootWindow(X()), "_NET_SUPPORTING_WM_CHECK").empty(); },
                                10000));
    // Openbox announces itself before it is done starting, and a window asking to be mapped in
    // between is never mapped: a window of the test's own shows when it is ready.
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
          QWidget probe;
          probe.show();
          return QTest::qWaitForWindowExposed(&probe, 2000);
        },
        30000))
        << "the window manager never took a window";
    qt_.set_message_parts(parts_);
  }
  void TearDown() override {
    for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
    wm_.terminate();
    wm_.waitForFinished(5000);
  }
  TFMessageIn* ShownViewer(const char* subject, std::optional<MessageSound> sound = std::nullopt) {
    TFMessageIn* viewer = qt_.viewer(qt_.cCreateMessageIn());
    MessageRecord m;
    m.subject = subject;
    m.sound = std::move(sound);
    viewer->cStreamToMessage(WriteMessage(m));
    viewer->show();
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

// Drags the window by its title bar as a user would and lets go once `seen` holds (or gave up).
bool DragTitleBar(const QWidget& window, QPoint by, const std::function<bool()>& seen) {
  // Framed, and kept inside the screen: the window stays where it is now.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return window.frameGeometry().top() < window.geometry().top() && area.contains(window.frameGeometry()); },
      10000));
  const QRect frame = window.frameGeometry();
  const QPoint grip(frame.center().x(), frame.top() + (window.geometry().top() - frame.top()) / 2);
  XTestFakeMotionEvent(X(), -1, grip.x(), grip.y(), CurrentTime);
  XTestFakeButtonEvent(X(), 1, True, CurrentTime);
  XSync(X(), False);
  for (int step = 1; step <= 4; ++step) {
    const QPoint at = grip + by * step / 4;
    XTestFakeMotionEvent(X(), -1, at.x(), at.y(), CurrentTime);
    XSync(X(), False);
    QTest::qWait(50);  // paces the pointer as a hand would; the checks wait for their outcome
  }
  const bool held = QTest::qWaitFor(seen, 10000);
  XTestFakeButtonEvent(X(), 1, False, CurrentTime);
  XSync(X(), False);
  return held;
}

TEST_F(DesktopX11, MovingTheWindowByItsFrameStopsOnlyTheSound) {
  TFMessageIn* viewer = ShownViewer("Alarm", MessageSound{"alarm.wav", true, true, false, std::nullopt});
  viewer->cActivateFlash(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->frameGeometry().top() < viewer->geometry().top(); }, 10000))
      << "the window manager gave no title bar";
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->isActiveWindow(); }, 10000));
  // Neither the window manager's own placing nor its focus stopped anything.
  EXPECT_FALSE(below_.Called("StopSound"));
  const QPoint before = viewer->pos();
  const auto stopped = [&] { return below_.Called("StopSound"); };
  // On a loaded machine the window manager may take the first press for a click; a user drags
  // again once the window has its focus back (the move takes it away, and that is what is seen).
  const bool first_drag = DragTitleBar(*viewer, {80, 60}, stopped);
  EXPECT_TRUE(first_drag || (QTest::qWaitFor([&] { return viewer->isActiveWindow(); }, 10000) &&
                             DragTitleBar(*viewer, {-40, -30}, stopped)))
      << "active " << viewer->isActiveWindow() << ", frame at " << viewer->frameGeometry().x() << ","
      << viewer->frameGeometry().y() << ", X's active window " << (Active() == static_cast<Window>(viewer->winId()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return viewer->pos() != before; }, 10000)) << "the drag did not move the window";
  EXPECT_TRUE(viewer->flashing());

  // Played until the window closes, the sound goes on.
  TFMessageIn* held = ShownViewer("Held", MessageSound{"alarm.wav", true, true, true, std::nullopt});
  ASSERT_TRUE(QTest::qWaitFor([&] { return held->frameGeometry().top() < held->geometry().top(); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return held->isActiveWindow(); }, 10000));
  below_.ClearCalls();
  const QPoint start = held->pos();
  // The window manager took the focus for the move: the window has seen the press.
  EXPECT_TRUE(DragTitleBar(*held, {-60, 40}, [&] { return !held->isActiveWindow(); }));
  ASSERT_TRUE(QTest::qWaitFor([&] { return held->pos() != start; }, 10000));
  EXPECT_FALSE(below_.Called("StopSound"));
}

TEST_F(DesktopX11, AWindowWhoseFrameEndsBelowTheScreenMovesUpOncePlaced) {
  // Its own rectangle fits; with the title bar the window manager adds, it does not.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  TFMessageIn* viewer = qt_.viewer(qt_.cCreateMessageIn());
  viewer->resize(400, area.height() - 60);
  viewer->move(40, 50);
  viewer->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->frameGeometry().top() < viewer->geometry().top(); }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return viewer->frameGeometry().bottom() <= area.bottom(); }, 10000))
      << "the frame ends at " << viewer->frameGeometry().bottom() << " below " << area.bottom();
  EXPECT_GE(viewer->frameGeometry().top(), area.top());

  // A corner reckoned from the window's own size keeps the corner with the frame inside.
  viewer->resize(300, 200);
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->frameGeometry().height() < 300; }, 10000));
  qt_.message_hooks().move(viewer->id(), area.right() + 1 - viewer->width(), area.bottom() + 1 - viewer->height());
  EXPECT_TRUE(QTest::qWaitFor([&] { return viewer->frameGeometry().bottomRight() == area.bottomRight(); }, 10000))
      << viewer->frameGeometry().bottom() << " " << viewer->frameGeometry().right();
}

// A dialog centred over a window at the screen's left edge, as wide as the window, would put its
// frame a pixel past the edge: once framed it keeps the whole frame on the screen.
TEST_F(DesktopX11, ADialogOverAWindowAtTheScreensEdgeKeepsItsFrameOnTheScreen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  TFMessageOut* composer = qt_.CreateComposer({});
  composer->resize(560, 460);
  composer->move(area.topLeft() + QPoint(0, 40));
  composer->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(composer, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return composer->frameGeometry().left() == area.left(); }, 10000));
  const UserMap users;
  auto* picker = new TFAdd(PickerContext{{state_.policy, users, true, nullptr}, below_, nullptr});
  picker->resize(composer->size().width(), 400);
  picker->Open(*composer, [](const ObjectList&) {});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(picker, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return picker->frameGeometry().top() < picker->geometry().top(); }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return area.contains(picker->frameGeometry()); }, 10000))
      << "the frame spans " << picker->frameGeometry().left() << " to " << picker->frameGeometry().right();
  picker->reject();
}

bool Mapped(QWidget& window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(X(), static_cast<Window>(window.winId()), &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

// A message without system menu and buttons still shows: a new window takes the restriction
// before it first shows, and a shown one (the single window, reused) comes back after it.
TEST_F(DesktopX11, AWindowWithoutItsSystemMenuStillShows) {
  TFMessageIn* fresh = qt_.viewer(qt_.cCreateMessageIn());
  qt_.message_hooks().remove_system_menu(fresh->id());
  fresh->show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return Mapped(*fresh); }, 10000)) << "the new window never mapped";
  EXPECT_FALSE(fresh->windowFlags().testFlag(Qt::WindowCloseButtonHint));

  TFMessageIn* reused = ShownViewer("Reused");
  ASSERT_TRUE(Mapped(*reused));
  qt_.message_hooks().remove_system_menu(reused->id());
  EXPECT_FALSE(reused->windowFlags().testFlag(Qt::WindowSystemMenuHint));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Mapped(*reused); }, 10000)) << "the shown window went and stayed away";
  EXPECT_TRUE(reused->isVisible());
}

// The first `count` numbers of the window's property `name`; empty when it has fewer.
std::vector<long> Numbers(const QWidget& window, const char* name, long count) {
  Atom type = None;
  int format = 0;
  unsigned long got = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> numbers;
  if (XGetWindowProperty(X(), static_cast<Window>(window.winId()), XInternAtom(X(), name, False), 0, count, False,
                         AnyPropertyType, &type, &format, &got, &after, &data) == Success &&
      data != nullptr && format == 32 && got == static_cast<unsigned long>(count)) {
    const auto* values = reinterpret_cast<const long*>(data);
    numbers.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return numbers;
}

// The window's Motif hints: flags, functions, decorations; empty when it has none.
std::vector<long> MotifHints(const QWidget& window) { return Numbers(window, "_MOTIF_WM_HINTS", 3); }

bool HasState(const QWidget& window, const char* name) {
  const Atom wanted = XInternAtom(X(), name, False);
  const std::vector<Atom> state = WindowAtoms(static_cast<Window>(window.winId()), "_NET_WM_STATE");
  return std::find(state.begin(), state.end(), wanted) != state.end();
}

// A request to the window manager about `window`, as a task list or pager sends it.
void AskWindowManager(const QWidget& window, const char* type, std::array<long, 5> data) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window.winId());
  event.xclient.message_type = XInternAtom(X(), type, False);
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[static_cast<std::size_t>(i)];
  XSendEvent(X(), DefaultRootWindow(X()), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(X());
}

// The states the window passed through, as the window manager set them.
class StatesSeen final : public QObject {
 public:
  explicit StatesSeen(QWidget& window) { window.installEventFilter(this); }
  bool Saw(Qt::WindowState state) const { return seen_ & state; }
  void Clear() { seen_ = {}; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowStateChange && event->spontaneous())
      seen_ |= static_cast<QWidget*>(watched)->windowState();
    return false;
  }

 private:
  Qt::WindowStates seen_;
};

// The alert that must have no system menu and no title-bar buttons keeps its title, its type
// (Alt+Tab and the task bar reach it) and "on top" when its message asks; its Motif hints offer
// neither close, minimise nor maximise, and what the window manager offers anyway is undone:
// a close request is ignored, a minimise and a maximise go back. The next message without the
// restriction gives all back; the program still closes the window.
TEST_F(DesktopX11, ARestrictedAlertKeepsItsTitleAndUndoesCloseMinimiseAndMaximise) {
  // Motif's bits: functions close, minimise, maximise; decorations menu, minimise, maximise.
  constexpr long kFunctionsGiven = 1, kClose = 32, kMinimise = 8, kMaximise = 16;
  constexpr long kMenuBox = 16, kMinimiseBox = 32, kMaximiseBox = 64;
  TFMessageIn* fresh = qt_.viewer(qt_.cCreateMessageIn());
  MessageRecord m;
  m.subject = "Evacuate now";
  fresh->cStreamToMessage(WriteMessage(m));
  qt_.message_hooks().remove_system_menu(fresh->id());
  fresh->show();
  TFMessageIn* reused = ShownViewer("Reused");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Mapped(*reused); }, 10000));
  qt_.SetWindowTopmost(reused->id(), true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return KeptAbove(*reused); }, 5000));
  qt_.message_hooks().remove_system_menu(reused->id());
  for (TFMessageIn* viewer : {fresh, reused}) {
    SCOPED_TRACE(viewer == fresh ? "new window" : "shown window");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Mapped(*viewer); }, 10000));
    EXPECT_EQ(viewer->windowTitle(), viewer == fresh ? "Evacuate now" : "Reused");
    const std::vector<Atom> type = WindowAtoms(static_cast<Window>(viewer->winId()), "_NET_WM_WINDOW_TYPE");
    EXPECT_EQ(type, std::vector<Atom>{XInternAtom(X(), "_NET_WM_WINDOW_TYPE_NORMAL", False)});
    EXPECT_FALSE(HasState(*viewer, "_NET_WM_STATE_SKIP_TASKBAR"));
    const std::vector<long> hints = MotifHints(*viewer);
    ASSERT_EQ(hints.size(), 3u);
    EXPECT_TRUE(hints[0] & kFunctionsGiven);
    EXPECT_EQ(hints[1] & (kClose | kMinimise | kMaximise), 0) << hints[1];
    EXPECT_EQ(hints[2] & (kMenuBox | kMinimiseBox | kMaximiseBox), 0) << hints[2];
  }
  EXPECT_TRUE(KeptAbove(*reused)) << "no longer on top";
  if (const char* folder = std::getenv("TAVREL_SHOTS")) {
    QTest::qWait(200);  // the last paint on the screen, for a person to look at
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(folder) + "/restricted_alert.png");
  }

  const QPointer<TFMessageIn> alert(fresh);
  StatesSeen states(*fresh);
  // Closed as a task list or Alt+F4 closes it: the request reaches the window before the
  // minimise sent after it, whose undoing is waited for.
  AskWindowManager(*fresh, "_NET_CLOSE_WINDOW", {CurrentTime, 2, 0, 0, 0});
  XIconifyWindow(X(), static_cast<Window>(fresh->winId()), DefaultScreen(X()));
  XFlush(X());
  EXPECT_TRUE(QTest::qWaitFor([&] { return states.Saw(Qt::WindowMinimized); }, 10000)) << "never minimised";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !alert.isNull() && Mapped(*fresh) && !fresh->isMinimized(); }, 10000))
      << "the minimise stayed";
  ASSERT_FALSE(alert.isNull()) << "closed by the window manager";
  EXPECT_FALSE(fresh->closing());
  const long maximise = static_cast<long>(XInternAtom(X(), "_NET_WM_STATE_MAXIMIZED_VERT", False));
  const long maximise_horizontally = static_cast<long>(XInternAtom(X(), "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  AskWindowManager(*fresh, "_NET_WM_STATE", {1, maximise, maximise_horizontally, 2, 0});
  EXPECT_TRUE(QTest::qWaitFor([&] { return states.Saw(Qt::WindowMaximized); }, 10000)) << "never maximised";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !fresh->isMaximized() && !HasState(*fresh, "_NET_WM_STATE_MAXIMIZED_VERT"); },
                              10000))
      << "the maximise stayed";

  // The single window shows the next message, which has no restriction: the window manager's
  // close now closes it.
  MessageRecord plain;
  plain.subject = "Plain";
  reused->cStreamToMessage(WriteMessage(plain));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !KeptAbove(*reused); }, 5000));
  const auto closable = [&] {
    const std::vector<long> hints = MotifHints(*reused);
    return hints.size() == 3 && (!(hints[0] & kFunctionsGiven) || (hints[1] & kClose));
  };
  EXPECT_TRUE(QTest::qWaitFor(closable, 5000));
  const QPointer<TFMessageIn> plain_window(reused);
  AskWindowManager(*reused, "_NET_CLOSE_WINDOW", {CurrentTime, 2, 0, 0, 0});
  EXPECT_TRUE(QTest::qWaitFor([&] { return plain_window.isNull(); }, 10000)) << "the plain window stayed";
  // The program closes the restricted one (its expiry, its answer) as before.
  qt_.message_hooks().close(fresh->id());
  EXPECT_TRUE(QTest::qWaitFor([&] { return alert.isNull(); }, 10000));
}

// A flashing viewer behind another window keeps its title and asks the window manager for the
// user's eye; stopping takes the request back.
TEST_F(DesktopX11, AFlashingViewerKeepsItsTitleAndDemandsAttention) {
  parts_.option = [](std::string_view name) { return name == "CMessageFlash"; };
  qt_.set_message_parts(parts_);
  TFMessageIn* flashing = ShownViewer("Look here");
  TFMessageIn* front = ShownViewer("In front");
  ASSERT_TRUE(qt_.SetForegroundWindow(front->id()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Active() == static_cast<Window>(front->winId()); }, 5000));
  const auto demands = [&] {
    const Atom attention = XInternAtom(X(), "_NET_WM_STATE_DEMANDS_ATTENTION", False);
    const std::vector<Atom> state = WindowAtoms(static_cast<Window>(flashing->winId()), "_NET_WM_STATE");
    return std::find(state.begin(), state.end(), attention) != state.end();
  };
  auto* timer = flashing->findChild<QTimer*>(QStringLiteral("TFlash"));
  ASSERT_NE(timer, nullptr);
  int ticks = 0;
  QStringList titles;
  QObject::connect(timer, &QTimer::timeout, [&] {
    ++ticks;
    if (!titles.contains(flashing->windowTitle())) titles << flashing->windowTitle();
  });
  flashing->cActivateFlash(true);
  timer->setInterval(20);
  timer->start();
  EXPECT_TRUE(QTest::qWaitFor(demands, 5000)) << "the window manager was never asked";
  ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 5; }, 5000));
  EXPECT_EQ(titles, QStringList{QStringLiteral("Look here")});
  flashing->cActivateFlash(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !demands(); }, 5000)) << "the request stayed";
  EXPECT_EQ(flashing->windowTitle(), QStringLiteral("Look here"));
}

// The frame the window manager drew around a shown window: left, right, top, bottom.
std::vector<long> FrameExtents(const QWidget& window) { return Numbers(window, "_NET_FRAME_EXTENTS", 4); }

// Every box of the client comes titled, and as big as its text and buttons: the window manager
// frames it alike on all four sides, without the resize handle it puts along the bottom of a
// window that can be resized.
TEST_F(DesktopX11, BoxesAreTitledAndFramedWithoutAResizeHandle) {
  const QString text = QStringLiteral("You are not connected to a server at this time.  The Tavrel client is unable to "
                                      "communicate.");
  struct Case {
    const char* name;
    std::function<QWidget*()> open;
    const char* title;
  };
  TFMsg message;
  TFConfirm confirm;
  TFSecurityMsg security;
  TFProceed* proceed = nullptr;
  const Case cases[] = {
      {"TFMsg", [&] { message.SetText(text); message.show(); return &message; }, "Tavrel"},
      {"TFConfirm", [&] { confirm.Prepare(QStringLiteral("Minimize Tavrel, instead of exit?"), true, true);
                          confirm.show(); return &confirm; }, "Tavrel"},
      {"TFConfirm without its box", [&] { confirm.hide(); confirm.Prepare(text, true, false);
                                          confirm.show(); return &confirm; }, "Tavrel"},
      {"TFProceed", [&] { proceed = OpenProceedPrompt(ProceedKind::kChat,
                              QStringLiteral("You have been invited to enter a chat room, Proceed?"), nullptr,
                              [](int) {});
                          return proceed; }, "Tavrel"},
      {"TFSecurityMsg", [&] { security.SetText(QStringLiteral("Security"), text); security.show(); return &security; },
       "Security"},
      {"About", [&] { main_.ShowAbout(); return QApplication::activeModalWidget(); }, "About Tavrel"},
  };
  for (const Case& c : cases) {
    QWidget* box = c.open();
    ASSERT_NE(box, nullptr) << c.name;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box, 20000)) << c.name;
    std::vector<long> frame;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (frame = FrameExtents(*box)).size() == 4; }, 10000)) << c.name;
    EXPECT_EQ(box->windowTitle(), c.title) << c.name;
    EXPECT_EQ(frame[3], frame[0]) << c.name << ": a strip along the bottom";
    EXPECT_EQ(box->minimumSize(), box->maximumSize()) << c.name;
    box->hide();
  }
  DropProceedPrompt(proceed);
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

// A locker of the desktop is not the X server's saver: with that saver off, a message that asks
// for the saver to end still reaches the desktop's reset, and the X saver is left alone.
TEST_F(DesktopX11, AMessageThatEndsTheSaverResetsTheDesktopsLockerToo) {
  XSetScreenSaver(X(), 600, 0, DontPreferBlanking, AllowExposures);
  XForceScreenSaver(X(), ScreenSaverReset);
  XSync(X(), False);
  ASSERT_FALSE(qt_.ScreenSaverActive());
  const std::string bin = dir_.File("bin");
  std::filesystem::create_directories(bin);
  const std::string heard = dir_.File("heard");
  {
    std::ofstream tool(bin + "/xdg-screensaver");
    tool << "#!/bin/sh\necho \"$@\" >> '" << heard << "'\n";
  }
  std::filesystem::permissions(bin + "/xdg-screensaver", std::filesystem::perms::owner_all);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(bin) + ":" + path);
  TFMessageIn* viewer = qt_.viewer(qt_.cCreateMessageIn());
  MessageRecord m;
  m.subject = "Wake up";
  m.suspend_saver = true;
  viewer->cStreamToMessage(WriteMessage(m));
  const auto told = [&] {
    std::ifstream in(heard);
    std::string line;
    return std::getline(in, line) && line == "reset";
  };
  EXPECT_TRUE(QTest::qWaitFor(told, 10000)) << "the desktop's reset never ran";
  qputenv("PATH", path);
  EXPECT_FALSE(qt_.ScreenSaverActive());
  viewer->close();
}

}  // namespace
}  // namespace tavrel::client::windows

int main(int argc, char** argv) { return tavrel::test_support::RunTestsOnOwnXvfb(argc, argv, "1024x768x24"); }
