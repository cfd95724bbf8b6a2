// The standalone program's main form in-process, on the offscreen platform: hidden and titled
// "TavrelS", the tray's hint and menu, the message box of a second instance, and "&Exit"; shown
// in place of the icon where there is no tray.
#include "server/programs/tray_form.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdlib>

#include "platform/single_instance.h"
#include "tests/support/accessible_names.h"
#include "tests/server_life/life_test_support.h"
#include "tests/support/loopback.h"

namespace tavrel::server {
namespace {

using life_test::Count;
using life_test::LogTexts;
using life_test::TempFolder;

class TrayForm : public ::testing::Test {
 protected:
  // The body runs after both TempFolder members exist, so every NamedLock taken in a test resolves
  // inside this test's own locks folder; the overwrite flag 1 replaces any value already in the
  // environment.
  TrayForm() { ::setenv(platform::kLockDirVariable, locks_.path().c_str(), 1); }
  // Unset so code running after this test does not keep using the path of this fixture's locks
  // folder.
  ~TrayForm() override { ::unsetenv(platform::kLockDirVariable); }
  // Every ServerLife here gets the per-test data folder as its program folder, which is why the
  // tests read the log as data_ / "TavrelS.log".
  LifeOptions Options() {
    LifeOptions options;
    options.program_folder = data_.path();
    return options;
  }
  TempFolder data_{"tavrel-life-data"};
  TempFolder locks_{"tavrel-life-locks"};
};

// No life is attached here, so this shows the form as built: hidden, with the icon not yet shown
// and a one-item menu serving as the tray's context menu.
TEST_F(TrayForm, TheFormStaysHiddenWithTheTrayHintAndExitItem) {
  TFMain form;
  EXPECT_EQ(form.windowTitle(), "TavrelS");
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.tray()->toolTip(), "Tavrel Server");
  EXPECT_FALSE(form.tray()->isVisible()) << "the icon shows once the server has started";
  EXPECT_EQ(form.tray()->contextMenu(), form.tray_menu());
  ASSERT_EQ(form.tray_menu()->actions().size(), 1);
  EXPECT_EQ(form.tray_menu()->actions().front()->text(), "&Exit");
}

TEST_F(TrayForm, ASecondInstanceShowsTheMessageBoxAndCloses) {
  platform::NamedLock holder;
  // Taking kOneInstanceName first makes the lock already held when Initialize tries for it, so the
  // life takes its second-instance path.
  ASSERT_EQ(holder.Acquire(kOneInstanceName), platform::NamedLock::Result::kAcquired);
  TFMain form;
  ServerLife life(Options(), form);
  form.AttachLife(&life);
  QString shown;
  QTimer answer;
  // The message box is modal and blocks inside Initialize, so this repeating timer polls for the
  // active modal widget, records its title and text, and accepts it; without it the test would
  // wait forever.
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->windowTitle() + "|" + box->text();
      box->accept();
    }
  });
  answer.start(10);
  // Initialize returns false only after the box was answered, and the form must already be closed
  // by then.
  EXPECT_FALSE(life.Initialize());
  EXPECT_EQ(shown, "Tavrel Server|Tavrel Server is already running.");
  EXPECT_TRUE(form.closed());
}

// Every control of the form, its tray menu and the second instance's message box has a name a
// screen reader can say; the message box is read while it waits for its answer.
TEST_F(TrayForm, EveryControlOfItsWindowsHasAName) {
  using test_support::Controls;
  using test_support::UnnamedControls;
  using Unnamed = std::vector<std::string>;
  platform::NamedLock holder;
  ASSERT_EQ(holder.Acquire(kOneInstanceName), platform::NamedLock::Result::kAcquired);
  TFMain form;
  ServerLife life(Options(), form);
  form.AttachLife(&life);
  // Starting from "not read" means a box that never opened fails the comparison with an empty list
  // instead of passing it.
  Unnamed box_reachable{"not read"}, box_inputs{"not read"};
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      box_reachable = UnnamedControls(*box);
      box_inputs = UnnamedControls(*box, Controls::kInputs);
      box->accept();
    }
  });
  answer.start(10);
  EXPECT_FALSE(life.Initialize());
  EXPECT_EQ(box_reachable, Unnamed{});
  EXPECT_EQ(box_inputs, Unnamed{});
  // Both windows are checked after the box is gone; each window's object name labels its failures.
  for (QWidget* window : {static_cast<QWidget*>(&form), static_cast<QWidget*>(form.tray_menu())})
    test_support::ExpectNamed(*window, window->objectName().toStdString());
}

TEST_F(TrayForm, AStartShowsTheIconRunsTheTimerAndExitShutsDown) {
  life_test::WriteSettings(data_.path(), life_test::UseEphemeralPorts);
  // The argument reports whether a tray is available; it always answers true here, so the icon
  // shows rather than the window.
  TFMain form([] { return true; });
  ServerLife life(Options(), form);
  form.AttachLife(&life);
  ASSERT_TRUE(life.Initialize());
  ASSERT_NE(form.timer(), nullptr);
  EXPECT_TRUE(form.timer()->isActive());
  EXPECT_EQ(form.timer()->interval(), 1000);
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(form.tray()->isVisible());
  EXPECT_EQ(form.tray()->toolTip(), "Tavrel Server");

  // Exit must close the form, delete the timer, stop the life and log the shutdown line exactly
  // once.
  form.exit_action()->trigger();
  EXPECT_TRUE(form.closed());
  EXPECT_EQ(form.timer(), nullptr);
  EXPECT_FALSE(life.started());
  EXPECT_EQ(Count(LogTexts(data_ / "TavrelS.log"), "Tavrel Server is shut down."), 1);
}

// Without a tray the form shows itself once the server has started, with the hint and an Exit
// button; once a tray appears it hides into it. Its Exit stops the server.
TEST_F(TrayForm, WithoutATrayTheFormShowsItselfUntilATrayAppearsAndItsExitStops) {
  life_test::WriteSettings(data_.path(), life_test::UseEphemeralPorts);
  bool tray = false;
  // Both passes share one data folder and its log, hence the count of two at the end; tray is
  // reset each pass and read by reference, so flipping it later is seen by the form.
  for (const bool appears : {true, false}) {
    tray = false;
    TFMain form([&tray] { return tray; });
    ServerLife life(Options(), form);
    form.AttachLife(&life);
    EXPECT_FALSE(form.isVisible()) << "nothing shows before the start";
    ASSERT_TRUE(life.Initialize());
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::Tool)) << "a window of the task bar, not a tool window";
    EXPECT_FALSE(form.tray()->isVisible());
    EXPECT_FALSE(form.windowIcon().pixmap(64).isNull()) << "the window carries the tray's picture";
    EXPECT_EQ(form.hint_label()->text(), "Tavrel Server");
    if (appears) {
      tray = true;
      // Events are processed while waiting so the form's checks run and notice that a tray has
      // appeared.
      EXPECT_TRUE(life_test::WaitUntil([&] {
        QCoreApplication::processEvents();
        return !form.isVisible() && form.tray()->isVisible();
      }));
      form.exit_action()->trigger();
    } else {
      form.exit_button()->click();
    }
    EXPECT_TRUE(form.closed());
    EXPECT_FALSE(life.started());
  }
  EXPECT_EQ(Count(LogTexts(data_ / "TavrelS.log"), "Tavrel Server is shut down."), 2);
}

// A client port another program holds is named in the tray's hint until the server has it.
TEST_F(TrayForm, TheHintNamesAClientPortNotServedUntilItIsFree) {
  // The test holds this port itself and writes it as PortSCOND, so the server's client listener
  // cannot bind it until Release.
  test_support::HeldPort holder;
  const int port = holder.port();
  ASSERT_GT(port, 0);
  life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
    life_test::UseEphemeralPorts(s);
    s.PortSCOND = std::to_string(port);
  });
  TFMain form;
  LifeOptions options = Options();
  // Short retry and wait times keep the change after Release quick to observe.
  options.listen_retry = std::chrono::milliseconds(50);
  options.greeting_wait = std::chrono::milliseconds(100);
  ServerLife life(options, form);
  form.AttachLife(&life);
  ASSERT_TRUE(life.Initialize());
  // Polls, processing events each time, until the tray's hint equals the given text.
  const auto hint_is = [&](const QString& text) {
    return life_test::WaitUntil([&] {
      QCoreApplication::processEvents();
      return form.tray()->toolTip() == text;
    });
  };
  EXPECT_TRUE(hint_is(QStringLiteral("Tavrel Server: Waiting for port %1 (clients).").arg(port)))
      << form.tray()->toolTip().toStdString();
  EXPECT_EQ(form.hint_label()->text(), form.tray()->toolTip()) << "the window without a tray says the same";
  // Freeing the port lets a later retry bind it, after which the hint returns to the plain name.
  holder.Release();
  EXPECT_TRUE(hint_is(QStringLiteral("Tavrel Server"))) << form.tray()->toolTip().toStdString();
  form.exit_action()->trigger();
  EXPECT_TRUE(form.closed());
}

}  // namespace
}  // namespace tavrel::server

// QT_QPA_PLATFORM is set only if not already present, and before QApplication is built, since the
// platform is chosen then.
int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The application must exist before any test constructs a TFMain widget.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
