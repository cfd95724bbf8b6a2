// The server viewer's window on the offscreen platform, fed by real datagrams on 127.0.0.1 and
// by the real server.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QUdpSocket>

#include <unistd.h>

#include <algorithm>
#include <regex>
#include <tuple>

#include "platform/settings_store.h"
#include "platform/single_instance.h"
#include "platform/window_title.h"
#include "protocol/viewer_channel.h"
#include "server/base/server_log.h"
#include "server/base/server_settings.h"
#include "server/life/life_cycle.h"
#include "setup/viewer/viewer_window.h"
#include "setup_test_support.h"
#include "tests/server_life/life_test_support.h"
#include "tests/support/local_attacks.h"
#include "tests/support/loopback.h"
#include "ui_viewer_window.h"

namespace tavrel::setup {
namespace store = tavrel::store;
namespace {

using test::SendDatagrams;
using test::ServerMsgDatagrams;
using test::WaitEvents;

class ViewerTest : public test::FolderTest {
 protected:
  std::unique_ptr<TFMain> Start(std::vector<std::string> arguments) {
    auto form = std::make_unique<TFMain>((folder_.path() + "/TavrelSV.log").toStdString());
    arguments.push_back("/PORT=0");  // the system's choice of port, never a shared one
    EXPECT_TRUE(form->Initialize(arguments, [](const QString& text) { ADD_FAILURE() << text.toStdString(); }));
    EXPECT_NE(form->listening_port(), 0);
    return form;
  }
};

// The started line names the client port a program of this test holds.
TEST_F(ViewerTest, ShowsTheRealServersLogLinesAsTheyAreWritten) {
  auto form = Start({});
  form->show();
  namespace lt = server::life_test;
  lt::TempFolder data("tavrel-sv"), locks("tavrel-sv-locks");
  const int port = form->listening_port();
  test_support::HeldPort holder;
  const int client_port = holder.port();
  ASSERT_GT(client_port, 0);
  lt::WriteSettings(data.path(), [&](store::ServerSettings& s) {
    lt::UseEphemeralPorts(s);
    s.PortSUDP = std::to_string(port);
    s.PortSCOND = std::to_string(client_port);
    s.ConsoleLog = true;
  });
  lt::ChildProcess server(lt::ServerProcess(TAVREL_SERVER_PROGRAM, data, locks));
  ASSERT_TRUE(server.started());
  const std::string started =
      std::string(server::kStartedText) + " Waiting for port " + std::to_string(client_port) + " (clients).";
  ASSERT_TRUE(WaitEvents([&] {
    for (const QString& entry : form->EntryTexts())
      if (entry.endsWith(QString::fromStdString(started))) return true;
    return false;
  })) << form->EntryTexts().join("\n").toStdString();

  // Each entry is a time stamp and the line, in the order the server wrote them.
  const QStringList entries = form->EntryTexts();
  const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  int first = -1, last = -1;
  for (int i = 0; i < entries.size(); ++i) {
    const std::string text = entries[i].toStdString();
    ASSERT_TRUE(std::regex_search(text, stamp)) << text;
    if (text.substr(22) == "Starting accounts ..." && first < 0) first = i;
    if (text.substr(22) == started) last = i;
  }
  EXPECT_GE(first, 0) << entries.join("\n").toStdString();
  EXPECT_GT(last, first);
  holder.Release();
  // The stop's last lines come as the server closes its socket: each line of its log shows.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  const std::vector<std::string> written = lt::LogTexts(data / "TavrelS.log");
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(WaitEvents([&] {
    return form->EntryTexts().last().endsWith(QString::fromStdString("] " + written.back()));
  })) << "last written: " << written.back() << "\nshown:\n" << form->EntryTexts().join("\n").toStdString()
     << "\nviewer log:\n" << lt::ReadFile((folder_.path() + "/TavrelSV.log").toStdString());
}

// The console and the tool bar's button have names a screen reader can say; so has the bar's
// overflow button, which shows only when the bar holds more buttons than fit.
TEST_F(ViewerTest, EveryControlIsNamed) {
  auto form = Start({});
  form->show();
  ASSERT_TRUE(WaitEvents([&] { return form->ui()->Console->isVisible(); }));
  test::ExpectNamed(*form, "TFMain");
  auto* more = form->ui()->BarTools->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
  ASSERT_NE(more, nullptr);
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(more);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->text(QAccessible::Name).toStdString(), "More buttons");
}

TEST_F(ViewerTest, KeepsTheNewestEntries) {
  auto form = Start({"/MAX_LINES=2"});
  for (const char* text : {"one", "two", "three"}) SendDatagrams(form->listening_port(), ServerMsgDatagrams(text));
  ASSERT_TRUE(WaitEvents([&] { return form->EntryTexts().size() == 2 && form->EntryTexts().last().endsWith("three"); }))
      << form->EntryTexts().join("|").toStdString();
  EXPECT_TRUE(form->EntryTexts().first().endsWith("] two"));
  EXPECT_EQ(form->entry_count(), 2);
}

TEST_F(ViewerTest, DamagedAndForeignRecordsShowNothing) {
  auto form = Start({});
  const int port = form->listening_port();
  auto bad = ServerMsgDatagrams("bad sum");
  bad[0][45] = static_cast<char>(bad[0][45] ^ 0x10);
  SendDatagrams(port, bad);
  SendDatagrams(port, ServerMsgDatagrams("other number", 1001));
  // Two records interleaved fail together.
  auto a = ServerMsgDatagrams("a"), b = ServerMsgDatagrams("b");
  SendDatagrams(port, {a[0], b[0], a[1], b[1]});
  // A sound record after them marks the point where all of them have been handled.
  SendDatagrams(port, ServerMsgDatagrams(""));
  // Line ends and characters that turn the text around (a name's right-to-left override and
  // isolate) show as their bytes, in the one entry.
  SendDatagrams(port, ServerMsgDatagrams("line\nwith two parts"));
  SendDatagrams(port, ServerMsgDatagrams("Security: \xE2\x80\xAEnimda\xE2\x81\xA6 logged on"));
  ASSERT_TRUE(WaitEvents([&] { return form->entry_count() == 3; }));
  QCoreApplication::processEvents();
  const QStringList entries = form->EntryTexts();
  ASSERT_EQ(entries.size(), 3) << entries.join("|").toStdString();
  // An empty text is an entry with its time stamp only.
  EXPECT_EQ(entries[0].size(), 22);
  EXPECT_TRUE(entries[1].endsWith("] line\\x0Awith two parts")) << entries[1].toStdString();
  EXPECT_TRUE(entries[2].endsWith("] Security: \\xE2\\x80\\xAEnimda\\xE2\\x81\\xA6 logged on"))
      << entries[2].toStdString();

  form->ui()->BClear->trigger();
  EXPECT_EQ(form->entry_count(), 0);
  EXPECT_TRUE(form->EntryTexts().isEmpty());
  SendDatagrams(port, ServerMsgDatagrams("after clear"));
  ASSERT_TRUE(WaitEvents([&] { return form->entry_count() == 1; }));
}

// Any local user can send to the viewer's port: datagrams from a socket of an untrusted user are
// dropped and said once in the log; the server's (here this user's, trusted by default) show.
TEST_F(ViewerTest, OnlyTrustedUsersSocketsAreRead) {
  const std::vector<uid_t> trusted = TrustedSenders();
  EXPECT_NE(std::find(trusted.begin(), trusted.end(), 0u), trusted.end());
  EXPECT_NE(std::find(trusted.begin(), trusted.end(), ::getuid()), trusted.end());

  auto form = Start({});
  const int port = form->listening_port();
  // No program binds beside the viewer to take the datagrams, not even with address sharing.
  EXPECT_LT(test_support::SharedUdpSocket(static_cast<std::uint16_t>(port), htonl(INADDR_LOOPBACK)), 0);
  form->set_trusted_senders({::getuid() + 4242});
  SendDatagrams(port, ServerMsgDatagrams("Security: forged"));
  SendDatagrams(port, ServerMsgDatagrams("Security: forged again"));
  const QString log_path = folder_.path() + "/TavrelSV.log";
  ASSERT_TRUE(WaitEvents([&] {
    return server::life_test::ReadFile(log_path.toStdString()).find("were dropped.") != std::string::npos;
  }));
  const std::string log = server::life_test::ReadFile(log_path.toStdString());
  EXPECT_NE(log.find("Security: Datagrams from user " + std::to_string(::getuid()) + " at 127.0.0.1:"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("were dropped."), log.rfind("were dropped.")) << log;

  form->set_trusted_senders(TrustedSenders());
  SendDatagrams(port, ServerMsgDatagrams("from the server"));
  ASSERT_TRUE(WaitEvents([&] { return form->entry_count() == 1; }));
  EXPECT_TRUE(form->EntryTexts().first().endsWith("] from the server")) << form->EntryTexts().join("|").toStdString();
}

// The server's channel of the viewer's port gives its whole lines (user ids and all) to a viewer
// of a user who may read the log; each line shows once, its datagrams left out, and lines of
// the port that came only as datagrams still show. A channel held by a user the viewer does not
// trust is not read, and said once.
TEST_F(ViewerTest, TheServersChannelShowsWholeLinesOnceAndAStrangersIsNotRead) {
  auto form = Start({});
  const int port = form->listening_port();
  // No program binds beside the viewer to take the datagrams, not even with address sharing.
  EXPECT_LT(test_support::SharedUdpSocket(static_cast<std::uint16_t>(port), htonl(INADDR_LOOPBACK)), 0);
  form->set_trusted_senders({::getuid() + 4242});
  server::ServerSettings settings;
  settings.PortSUDP = port;
  server::ServerLog log((folder_.path() + "/TavrelS.log").toStdString(), settings);
  ASSERT_TRUE(log.OpenViewerSocket());
  log.OpenViewerChannel();
  const std::string viewer_log = (folder_.path() + "/TavrelSV.log").toStdString();
  const std::string refused = "Security: The viewer channel " + ViewerChannelAddress(port) + " is held by user " +
                              std::to_string(::getuid()) + "; it is not read.";
  ASSERT_TRUE(WaitEvents([&] { return server::life_test::ReadFile(viewer_log).find(refused) != std::string::npos; },
                         std::chrono::seconds(30)));
  EXPECT_FALSE(form->channel_connected());

  form->set_trusted_senders(TrustedSenders());
  ASSERT_TRUE(WaitEvents([&] { return form->channel_connected() && log.channel_viewers() == 1; },
                         std::chrono::seconds(30)));
  const std::string uid = "{0E984725-C51C-4BF4-9960-E1C80E27ABA0}";
  log.cWriteLog("ann (" + server::PrivateText(uid) + ") logged on");
  log.cWriteLog("plain line");
  SendDatagrams(port, ServerMsgDatagrams("a datagram alone"));
  ASSERT_TRUE(WaitEvents([&] { return form->entry_count() >= 3; })) << form->EntryTexts().join("|").toStdString();
  QCoreApplication::processEvents();
  const QStringList entries = form->EntryTexts();
  ASSERT_EQ(entries.size(), 3) << entries.join("|").toStdString();
  EXPECT_TRUE(entries[0].endsWith(QString::fromStdString("] ann (" + uid + ") logged on"))) << entries[0].toStdString();
  EXPECT_TRUE(entries[1].endsWith("] plain line"));
  EXPECT_TRUE(entries[2].endsWith("] a datagram alone"));
  EXPECT_EQ(server::life_test::ReadFile(viewer_log).find(refused), server::life_test::ReadFile(viewer_log).rfind(refused));
}

TEST_F(ViewerTest, SecondStartSaysItIsAlreadyRunning) {
  // The first viewer is the real program.
  server::life_test::ChildProcess::Options options;
  options.program = TAVREL_VIEWER_PROGRAM;
  options.arguments = {"/PORT=0"};
  options.environment["QT_QPA_PLATFORM"] = "offscreen";
  server::life_test::ChildProcess first(options);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WaitEvents([] { return platform::WindowWithTitleExists(QString::fromLatin1(kViewerTitle)); }));

  TFMain second((folder_.path() + "/second.log").toStdString());
  QStringList shown;
  EXPECT_FALSE(second.Initialize({}, [&](const QString& text) { shown << text; }));
  EXPECT_EQ(shown, QStringList{QStringLiteral("TavrelSV is already running.")});
  EXPECT_EQ(second.listening_port(), 0);
  first.Signal(SIGTERM);
  EXPECT_TRUE(first.Wait());
}

TEST_F(ViewerTest, PortInUseIsLoggedAndSaidInTheWindow) {
  QUdpSocket holder;
  ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0));
  const std::string log = (folder_.path() + "/TavrelSV.log").toStdString();
  TFMain form(log);
  ASSERT_TRUE(form.Initialize(std::vector<std::string>{"/PORT=" + std::to_string(holder.localPort())}));
  EXPECT_EQ(form.listening_port(), 0);
  const auto lines = server::life_test::LogTexts(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] cInitProtocol")) << lines[0];
  EXPECT_NE(lines[0].find("] Exception: ["), std::string::npos) << lines[0];
  EXPECT_TRUE(server::life_test::ReadFile(log).starts_with(std::string("Tavrel (") + TAVREL_VERSION_TEXT + "): ["));
  ASSERT_EQ(form.entry_count(), 1);
  EXPECT_NE(form.EntryTexts().first().indexOf(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(holder.localPort())), -1)
      << form.EntryTexts().first().toStdString();
}

// The server's last lines come from a socket it closes as it ends; they are read after it went,
// when its owner can no longer be looked up, and show all the same. Another user's socket that
// takes the port afterwards is not trusted for it.
TEST_F(ViewerTest, LinesOfATrustedSocketThatClosedBeforeTheyWereReadShow) {
  auto form = Start({});
  const int port = form->listening_port();
  QUdpSocket server;
  ASSERT_TRUE(server.bind(QHostAddress::LocalHost, 0));
  const auto send = [&](QUdpSocket& from, std::string_view text) {
    for (const QByteArray& d : ServerMsgDatagrams(text)) from.writeDatagram(d, QHostAddress::LocalHost, static_cast<quint16>(port));
  };
  send(server, "Tavrel Server has started.");
  ASSERT_TRUE(WaitEvents([&] { return form->entry_count() == 1; }));
  // The stop's lines and the socket's close, before the viewer reads any of them.
  for (const char* line : {"Stopping users ...", "Stopping accounts ...", "Tavrel Server is shut down."}) send(server, line);
  const quint16 server_port = server.localPort();
  server.close();
  ASSERT_TRUE(WaitEvents([&] { return form->entry_count() == 4; })) << form->EntryTexts().join("|").toStdString();
  EXPECT_TRUE(form->EntryTexts().last().endsWith("] Tavrel Server is shut down."));

  // The same port, now another user's.
  QUdpSocket other;
  if (other.bind(QHostAddress::LocalHost, server_port)) {
    form->set_trusted_senders({::getuid() + 4242});
    send(other, "forged");
    const QString log_path = folder_.path() + "/TavrelSV.log";
    ASSERT_TRUE(WaitEvents([&] {
      return server::life_test::ReadFile(log_path.toStdString()).find("were dropped.") != std::string::npos;
    }));
    EXPECT_EQ(form->entry_count(), 4);
  }
}

TEST_F(ViewerTest, ExitEndsAndFreesTheInstance) {
  {
    auto form = Start({});
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Tavrel Server Viewer"));
    form->resize(500, 300);
    form->move(40, 50);
    form->show();
    form->PMExitClick();
  }
  platform::NamedLock again;
  EXPECT_EQ(again.Acquire(kViewerMutex), platform::NamedLock::Result::kAcquired);
  again.Release();
  // The window's place and size read back on the next start.
  auto form = Start({});
  EXPECT_EQ(form->size(), QSize(500, 300));
}

// A window saved on a larger screen comes back whole on this one (800x600 under
// setup_viewer_fits_small_screens), and a place that fits comes back to the pixel, run after run.
TEST_F(ViewerTest, ASavedPlaceComesBackWholeOnTheScreenAndDoesNotDrift) {
  struct Saved {
    int left, top, width, height;
  };
  auto store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  const auto read = [&] {
    return Saved{store.ReadInteger(kViewerSettingsKey, "Left").value_or(-1),
                 store.ReadInteger(kViewerSettingsKey, "Top").value_or(-1),
                 store.ReadInteger(kViewerSettingsKey, "Width").value_or(-1),
                 store.ReadInteger(kViewerSettingsKey, "Height").value_or(-1)};
  };
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QPoint past = area.bottomRight() - QPoint(200, 150);
  for (const Saved saved : {Saved{area.right() + 700, area.bottom() + 500, 700, 400}, Saved{past.x(), past.y(), 700, 400},
                            Saved{-300, -200, 500, 300}, Saved{0, 0, area.width() * 2, area.height() * 2},
                            Saved{120, 90, 500, 300}}) {
    SCOPED_TRACE(::testing::Message() << saved.left << "," << saved.top << " " << saved.width << "x" << saved.height);
    store.WriteInteger(kViewerSettingsKey, "Left", saved.left);
    store.WriteInteger(kViewerSettingsKey, "Top", saved.top);
    store.WriteInteger(kViewerSettingsKey, "Width", saved.width);
    store.WriteInteger(kViewerSettingsKey, "Height", saved.height);
    Saved first{};
    for (int run = 0; run < 3; ++run) {
      auto form = Start({});
      form->show();
      EXPECT_TRUE(area.contains(form->frameGeometry())) << "run " << run << ": " << form->frameGeometry().x() << ","
                                                       << form->frameGeometry().y() << " " << form->width() << "x"
                                                       << form->height();
      form->PMExitClick();
      const Saved now = read();
      if (run == 0) first = now;
      EXPECT_EQ(std::tie(now.left, now.top, now.width, now.height),
                std::tie(first.left, first.top, first.width, first.height))
          << "run " << run << ": " << now.left << "," << now.top << " " << now.width << "x" << now.height;
    }
    if (saved.left == 120) {
      EXPECT_EQ(std::tie(first.left, first.top, first.width, first.height),
                std::tie(saved.left, saved.top, saved.width, saved.height));
    }
  }
}

}  // namespace
}  // namespace tavrel::setup
