// Global hot keys on an Xvfb display of the test's own: a grabbed key fires when XTest presses
// it (also with NumLock or CapsLock lit), a key another client holds is reported as taken, a
// released key is free for others again, and a macro's hot key runs that macro.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "client/core/client_state.h"
#include "client/core/headless_windows.h"
#include "client/windows/global_hotkeys.h"
#include "client/windows/macros.h"
#include "client/windows/main_window.h"
#include "protocol/unique_id.h"
#include "temp_dir.h"
#include "tests/support/xvfb_test_main.h"

// Xlib's macros clash with Qt's names: its headers come last.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tavrel::client::windows {
namespace {

// Another X client: it presses keys and grabs keys of its own.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void Press(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, k), True, 0);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *it), False, 0);
    XSync(display_, False);
  }
  void Toggle(KeySym lock) { Press({lock}); }
  // Grabs the key with the modifiers; true when no one held it.
  bool Grab(KeySym key, unsigned modifiers) {
    failed_ = false;
    XSync(display_, False);
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      if (e->error_code == BadAccess) failed_ = true;
      return 0;
    });
    XGrabKey(display_, XKeysymToKeycode(display_, key), modifiers, DefaultRootWindow(display_), True, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (!failed_) XUngrabKey(display_, XKeysymToKeycode(display_, key), modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
    return !failed_;
  }

 private:
  static inline bool failed_ = false;
  Display* display_;
};

TEST(GlobalHotKeys, AGrabbedKeyFiresWhenPressed) {
  GlobalHotKeys keys;
  ASSERT_TRUE(keys.available());
  OtherClient other;
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* text;
    std::initializer_list<KeySym> press;
    KeySym lock;  // lit while pressing; 0 for none
  };
  const Case cases[] = {
      {"Ctrl+Alt+M", {XK_Control_L, XK_Alt_L, XK_m}, 0},
      {"Shift+Ctrl+K", {XK_Shift_L, XK_Control_L, XK_k}, XK_Num_Lock},
      {"Alt+Del", {XK_Alt_L, XK_Delete}, XK_Caps_Lock},
      {"F9", {XK_F9}, 0},
  };
  for (const Case& c : cases) {
    int fired = 0;
    int id = 0;
    ASSERT_EQ(keys.Register(QString::fromLatin1(c.text), [&] { ++fired; }, id), GlobalHotKeys::Result::kRegistered)
        << c.text;
    if (c.lock != 0) other.Toggle(c.lock);
    other.Press(c.press);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired == 1; }, 10000)) << c.text;
    if (c.lock != 0) other.Toggle(c.lock);
    keys.Unregister(id);
  }
  EXPECT_EQ(keys.count(), 0u);
}

TEST(GlobalHotKeys, AKeyHeldElsewhereIsReportedAndAReleasedKeyIsFree) {
  GlobalHotKeys keys;
  OtherClient other;
  ASSERT_TRUE(other.ok());
  // The other client holds Ctrl+Alt+F8 for as long as it is connected.
  Display* holder = XOpenDisplay(nullptr);
  ASSERT_NE(holder, nullptr);
  XGrabKey(holder, XKeysymToKeycode(holder, XK_F8), ControlMask | Mod1Mask, DefaultRootWindow(holder), True,
           GrabModeAsync, GrabModeAsync);
  XSync(holder, False);
  int id = 0;
  EXPECT_EQ(keys.Register("Ctrl+Alt+F8", [] {}, id), GlobalHotKeys::Result::kTaken);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(keys.count(), 0u);
  XCloseDisplay(holder);
  EXPECT_EQ(keys.Register("Ctrl+Alt+F8", [] {}, id), GlobalHotKeys::Result::kRegistered);
  EXPECT_FALSE(other.Grab(XK_F8, ControlMask | Mod1Mask));
  keys.Unregister(id);
  EXPECT_TRUE(other.Grab(XK_F8, ControlMask | Mod1Mask));
  EXPECT_EQ(keys.Register("Ctrl+Nothing", [] {}, id), GlobalHotKeys::Result::kUnknownKey);
}

// A macro's hot key runs that macro; rebuilding the macros lets the key go.
TEST(GlobalHotKeys, AMacrosHotKeyRunsIt) {
  tavrel::testing::TempDir dir;
  LogWriter log(dir.File("Tavrel.log"), "");
  PersonalTables tables(log);
  platform::SettingsStore store(dir.File("config"));
  ClientState state;
  ClientPolicy policy;
  HeadlessWindows prompts(store, policy);
  TavrelMainWindow main(store, state);
  GlobalHotKeys keys;
  std::vector<ObjectList> runs;
  MacroParts parts{main, prompts, tables, log, &keys, {}, {}, {}, {}};
  parts.create_composer = [&](const ObjectList& to) {
    runs.push_back(to);
    return nullptr;  // no composer here: the run itself is what counts
  };
  Macros macros(std::move(parts));
  macros.CreateTDMacros(dir.File("MyMacros"));
  TMacro macro;
  macro.id = CreateUniqueID();
  macro.identity = "Fire drill";
  macro.hot_key = "Ctrl+Alt+J";
  ASSERT_TRUE(macros.table()->SaveMacro(macro));
  macros.RefreshTDMacros();
  ASSERT_EQ(keys.count(), 1u);
  OtherClient other;
  other.Press({XK_Control_L, XK_Alt_L, XK_j});
  EXPECT_TRUE(QTest::qWaitFor([&] { return runs.size() == 1; }, 10000));
  macro.hot_key.clear();
  ASSERT_TRUE(macros.table()->SaveMacro(macro));
  macros.RefreshTDMacros();
  EXPECT_EQ(keys.count(), 0u);
  EXPECT_TRUE(other.Grab(XK_j, ControlMask | Mod1Mask));
}

}  // namespace
}  // namespace tavrel::client::windows

int main(int argc, char** argv) {
  return tavrel::test_support::RunTestsOnOwnXvfb(argc, argv);
}
