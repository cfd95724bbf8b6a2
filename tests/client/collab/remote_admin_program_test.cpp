// The Tavrel program under an Xvfb display of its own, against the built server, as the target
// of remote administration: it answers a task search with the windows of its display (its main
// window among them), runs a command with its arguments when its user's option asks nothing, and
// its Actions menu's Remote Admin (Ctrl+A) opens the Remote Administration dialog.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "client/core/form_storage.h"
#include "e2e_fixture.h"
#include "platform/settings_store.h"
#include "tests/e2e/client_folder.h"
#include "tests/support/xvfb_display.h"
#include "client/collab/remote_admin_system.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tavrel::e2e {
namespace {

using namespace std::chrono_literals;
namespace cm = tavrel::testing::client_msg;

class RemoteAdminProgram : public ServerFixture {};

TEST_F(RemoteAdminProgram, AnswersATaskSearchRunsACommandAndOpensTheDialog) {
  const test_support::XvfbDisplay display(1024, 768);
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  StartServer(106);
  const std::string admin_uid = CreateUniqueID();
  auto admin = Scripted(admin_uid, "Anna");
  ASSERT_TRUE(admin);

  TempFolder dir("tavrel-admin-target");
  const std::string uid = CreateUniqueID();
  test_support::WriteClientFolder(dir.path(), uid, address(), TAVREL_PROGRAM);
  platform::SettingsStore store(dir / "config");
  ASSERT_TRUE(store.WriteBool(client::FormKey("FOptions"), "CConfirmRun.Checked", false));
  const std::string script = dir / "mark.sh";
  std::ofstream(script) << "#!/bin/sh\ntouch \"$1\"\n";
  ::chmod(script.c_str(), 0755);

  ChildProcess::Options options = test_support::ClientRun(dir.path(), {"/SUPPRESS"}, client::testing::FreeUdpPort());
  options.environment["DISPLAY"] = display.name();
  options.environment["QT_QPA_PLATFORM"] = "xcb";
  options.environment["LSAN_OPTIONS"] = "suppressions=" LSAN_SUPPRESSIONS;
  ChildProcess tavrel(options);
  const std::string log_path = dir / "program/Tavrel.log";

  // Asked until its answer comes: the program answers once it is logged on and its window is up.
  const std::string query = CreateUniqueID();
  std::optional<Received> answer;
  ASSERT_TRUE(server::life_test::WaitUntil([&] {
    const std::string channel = CreateUniqueID();
    TaggedRecord search = TaggedRecord::WithMessage(104);
    search.AddString(9, channel).AddString(10, admin_uid).AddString(106, query).AddString(101, "*");
    search.AddBoolean(108, false).AddString(109, "192.0.2.1");
    TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
    join.AddString(9, channel).AddString(10, uid);
    admin->Send(join);
    admin->Send(search);
    while (auto got = admin->ReadUntil(105, 300ms)) {
      if (got->record.cGetString(106) == query) answer = std::move(got);
    }
    return answer.has_value();
  }, 60s)) << server::life_test::ReadFile(log_path) << ServerTail();
  EXPECT_EQ(answer->record.cGetString(10), uid);
  std::vector<Bytes> names = answer->record.cGetStrings(103);
  EXPECT_NE(std::find(names.begin(), names.end(), "Tavrel"), names.end()) << names.size();

  const std::string marker = dir / "ran";
  const std::string channel = CreateUniqueID();
  TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
  join.AddString(9, channel).AddString(10, uid);
  TaggedRecord run = TaggedRecord::WithMessage(102);
  run.AddString(9, channel).AddString(103, CreateUniqueID()).AddString(101, "Anna").AddString(102, admin_uid);
  run.AddString(100, script + " " + marker).AddBoolean(5, false);
  ASSERT_TRUE(admin->Send(join) && admin->Send(run));
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return std::filesystem::exists(marker); }, 30s))
      << server::life_test::ReadFile(log_path);

  // Ctrl+A on the main window: the dialog appears on the display.
  ::setenv("DISPLAY", display.name().c_str(), 1);
  const auto desktop = client::MakeX11Windows();
  const auto titled = [&](const std::string& title) -> std::uint64_t {
    for (const client::DesktopWindow& window : desktop->List())
      if (window.title == title) return window.id;
    return 0;
  };
  const std::uint64_t main_window = titled("Tavrel");
  ASSERT_NE(main_window, 0U);
  Display* x = XOpenDisplay(display.name().c_str());
  ASSERT_NE(x, nullptr);
  XSetInputFocus(x, static_cast<Window>(main_window), RevertToPointerRoot, CurrentTime);
  const KeyCode control = XKeysymToKeycode(x, XK_Control_L);
  const KeyCode letter = XKeysymToKeycode(x, XK_a);
  XTestFakeKeyEvent(x, control, True, 0);
  XTestFakeKeyEvent(x, letter, True, 0);
  XTestFakeKeyEvent(x, letter, False, 0);
  XTestFakeKeyEvent(x, control, False, 0);
  XFlush(x);
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return titled("Remote Administration") != 0; }, 30s))
      << server::life_test::ReadFile(log_path);
  XCloseDisplay(x);
  if (const char* shots = std::getenv("TAVREL_SHOTS")) {
    ChildProcess::Options grab;
    grab.program = ROOT_SHOT_PROGRAM;
    grab.arguments = {std::string(shots) + "/remote_admin_program.png", "0", "0", "1024", "768"};
    grab.environment = {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}};
    ChildProcess shooter(grab);
    EXPECT_EQ(shooter.Wait(30s), 0);
  }

  ASSERT_TRUE(tavrel.Signal(SIGTERM));
  EXPECT_EQ(tavrel.Wait(30s), 0);
  EXPECT_EQ(server::life_test::ReadFile(log_path).find("Exception: ["), std::string::npos)
      << server::life_test::ReadFile(log_path);
}

}  // namespace
}  // namespace tavrel::e2e
