// The client core's questions reach the real windows when the program wires its windows in front
// through the one composition root, as Tavrel does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include "client/core/headless_runtime.h"
#include "client/core/idle_source.h"
#include "client/windows/main_window.h"
#include "client/windows/qt_windows.h"
#include "temp_dir.h"
#include "tests/support/loopback.h"

namespace tavrel::client::windows {
namespace {

TEST(CoreWindows, MessageBoxesAndTheSecurityNoticeAreRealWindows) {
  tavrel::testing::TempDir dir;
  RuntimeOptions options;
  options.program_file = dir.File("Tavrel");
  options.user_settings = dir.File("config");
  options.machine_settings = dir.File("config");
  options.control_port = test_support::FreeUdpPort();
  // A manually driven idle source stops the test from depending on real user idleness.
  options.idle = std::make_unique<ManualIdleSource>();
  std::unique_ptr<TavrelMainWindow> main;
  // The main window is built here first, because QtWindows takes a reference to it and the shell
  // lambda below dereferences the same pointer.
  options.front_windows = [&](ClientRuntime& rt, WindowServices& below) -> std::unique_ptr<WindowServices> {
    main = std::make_unique<TavrelMainWindow>(rt.store(), rt.state());
    return std::make_unique<QtWindows>(below, *main, rt.store(), rt.state());
  };
  options.front_shell = [&](ClientRuntime&, MainWindowShell& below) -> std::unique_ptr<MainWindowShell> {
    return std::make_unique<QtShell>(below, *main);
  };
  ClientRuntime runtime(std::move(options));

  QString shown;
  // cMessageDlg does not return until its box closes. This zero-delay timer is queued beforehand
  // and runs inside the box's own event loop: it reads the label, then clicks Close, which lets
  // the call return.
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    shown = box->findChild<QLabel*>("LMsg")->text();
    QTest::mouseClick(box->findChild<QPushButton*>("BClose"), Qt::LeftButton);
  });
  runtime.settings().cMessageDlg("Access to the folder is denied.");
  EXPECT_EQ(shown, "Access to the folder is denied.");
  // The runtime's windows layer still records the call as text, so the Qt front both shows the box
  // and forwards the call below it.
  EXPECT_TRUE(runtime.windows().Called("TFMsg.Execute \"Access to the folder is denied.\""));

  runtime.core_shell().SecurityMsgShow("Security", "Please wait ...");
  ASSERT_NE(main->security_notice(), nullptr);
  EXPECT_TRUE(main->security_notice()->isVisible());
  EXPECT_EQ(main->security_notice()->windowTitle(), "Security");
  runtime.core_shell().SecurityMsgClose();
  // The notice goes away after its close call returns, so the check waits up to 5000 ms for the
  // pointer to become null.
  EXPECT_TRUE(QTest::qWaitFor([&] { return main->security_notice() == nullptr; }, 5000));

  // The status text must reach both the real main window and the recorded layer beneath it.
  runtime.core_windows().SetStatusText("Connected, requesting authentication ...");
  EXPECT_EQ(main->StatusText(), "Connected, requesting authentication ...");
  EXPECT_EQ(runtime.windows().status_text(), "Connected, requesting authentication ...");
}

}  // namespace
}  // namespace tavrel::client::windows
