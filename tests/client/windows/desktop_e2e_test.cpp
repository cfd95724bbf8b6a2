// Clients with My Shortcuts, macros and auto reply in front of their windows, against the built
// server: automatic replies go one way each and are never answered again; a second start with
// "/MACRO=<id>" makes the running client send the macro's message; a shortcut's user coming
// online raises its balloon and sound.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QRadioButton>
#include <QTest>
#include <QToolBar>
#include <QTreeWidgetItemIterator>
#include <filesystem>

#include "client/core/personal_folder.h"
#include "client/windows/desktop_windows.h"
#include "client/windows/directory_pane.h"
#include "client/windows/main_window.h"
#include "client/windows/message_composer.h"
#include "client/windows/message_viewer.h"
#include "client/windows/qt_windows.h"
#include "client/windows/runtime_message_parts.h"
#include "e2e_fixture.h"
#include "protocol/date_time.h"
#include "ui_FShortProp.h"

namespace tavrel::e2e {
namespace {

using client::ClientRuntime;
using client::MainWindowShell;
using client::RuntimeOptions;
using client::WindowServices;
using client::testing::SessionClient;
namespace w = client::windows;

// Notes the subject of every message a viewer is loaded with (one viewer may show several).
class SubjectRecorder final : public client::ForwardingWindows {
 public:
  using ForwardingWindows::ForwardingWindows;
  void cStreamToMessage(client::WindowId viewer, const TaggedRecord& message) override {
    subjects.push_back(message.cGetString(105));
    ForwardingWindows::cStreamToMessage(viewer, message);
  }
  std::vector<std::string> subjects;
};

// A client wired as Tavrel wires it: the desktop layer in front of the windows.
struct DesktopClient {
  explicit DesktopClient(const std::string& uid, std::uint16_t control_port = 0) {
    client = std::make_unique<SessionClient>(uid, [this, control_port](RuntimeOptions& options) {
      if (control_port != 0) options.control_port = control_port;
      port = options.control_port;
      options.front_windows = [this](ClientRuntime& rt, WindowServices& below) -> std::unique_ptr<WindowServices> {
        main = std::make_unique<w::TavrelMainWindow>(rt.store(), rt.state());
        recorder = std::make_unique<SubjectRecorder>(below);
        auto qt = std::make_unique<w::QtWindows>(*recorder, *main, rt.store(), rt.state());
        auto front = std::make_unique<w::DesktopWindows>(std::move(qt));
        desktop = front.get();
        return front;
      };
      options.front_shell = [this](ClientRuntime&, MainWindowShell& below) -> std::unique_ptr<MainWindowShell> {
        return std::make_unique<w::QtShell>(below, *main);
      };
    });
    w::WireMessageWindows(client->rt(), desktop->qt());
    desktop->qt().message_parts()->ask = [](QObject*, const QString&, std::function<void(bool)> answered) { answered(false); };
    desktop->qt().message_parts()->message_box = [](const QString&, w::BoxKind) {};
    directory = new w::TFDirectory(client->rt().state().policy, client->rt().status().users());
    main->AddPane(w::kPaneNumberDirectory, directory);
    w::WireDesktop(client->rt(), *main, *desktop, *directory);
  }
  // The message windows free themselves only when closed; none may outlive the cores of the
  // test (the test is over when a client goes).
  ~DesktopClient() {
    std::vector<QPointer<QWidget>> windows;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (qobject_cast<w::TFMessageIn*>(top) != nullptr || qobject_cast<w::TFMessageOut*>(top) != nullptr)
        windows.emplace_back(top);
    }
    for (const QPointer<QWidget>& window : windows) delete window.data();
  }
  // Subjects of every message this client received, in arrival order.
  std::vector<std::string> Received() const { return recorder->subjects; }
  long Count(const std::string& subject) const {
    const auto all = Received();
    return std::count(all.begin(), all.end(), subject);
  }
  void Send(const std::string& to_name, const std::string& to_uid, const std::string& subject) {
    w::TFMessageOut* composer = desktop->qt().CreateComposer({{to_name, {to_uid}}});
    ASSERT_NE(composer, nullptr);
    composer->SetSubject(QString::fromStdString(subject));
    composer->AppendBodyText(QStringLiteral("Hello"));
    composer->BSendClick();
    ASSERT_TRUE(composer->sent());
  }
  std::unique_ptr<w::TavrelMainWindow> main;  // outlives the runtime that calls it
  std::unique_ptr<SubjectRecorder> recorder;
  w::DesktopWindows* desktop = nullptr;
  w::TFDirectory* directory = nullptr;
  std::uint16_t port = 0;
  std::unique_ptr<SessionClient> client;
};

// Answers the next modal one-line prompt with the text, as a user would.
void AnswerPrompt(const QString& text, QString* caption = nullptr) {
  QTimer::singleShot(0, [text, caption] {
    QWidget* prompt = QApplication::activeModalWidget();
    ASSERT_NE(prompt, nullptr);
    if (caption != nullptr) *caption = prompt->windowTitle();
    prompt->findChild<QLineEdit*>("EItem")->setText(text);
    prompt->findChild<QPushButton*>("BOK")->click();
  });
}

class DesktopE2E : public ServerFixture {
 protected:
  void SetUp() override { StartServer(106, {{"UID-ANNA", "Anna"}, {"UID-BOB", "Bob"}}); }
};

TEST_F(DesktopE2E, AutoRepliesGoOnceEachWayAndAreNeverAnswered) {
  DesktopClient anna("UID-ANNA");
  DesktopClient bob("UID-BOB");
  StartClient(*anna.client);
  StartClient(*bob.client);
  anna.client->rt().presence().ChangeAutoReply("At the dentist");
  bob.client->rt().presence().ChangeAutoReply("In a meeting");

  anna.Send("Bob", "UID-BOB", "Budget");
  bob.Send("Anna", "UID-ANNA", "Rota");
  ASSERT_TRUE(Until([&] { return anna.Count("RE: Budget (AutoReply)") == 1 && bob.Count("RE: Rota (AutoReply)") == 1; }))
      << ::testing::PrintToString(anna.Received()) << ::testing::PrintToString(bob.Received()) << anna.client->Log()
      << bob.client->Log();

  // A reply to an automatic reply would leave before these markers, which the server keeps in order.
  anna.client->rt().presence().ChangeAutoReply("None");
  bob.client->rt().presence().ChangeAutoReply("None");
  anna.Send("Bob", "UID-BOB", "Marker");
  bob.Send("Anna", "UID-ANNA", "Marker");
  ASSERT_TRUE(Until([&] { return anna.Count("Marker") == 1 && bob.Count("Marker") == 1; }));
  // Each sender's messages arrive in order; the two senders' among each other in any order.
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(anna.Received()), (std::vector<std::string>{"Marker", "RE: Budget (AutoReply)", "Rota"}));
  EXPECT_EQ(sorted(bob.Received()), (std::vector<std::string>{"Budget", "Marker", "RE: Rota (AutoReply)"}));
  // The reply's own text, with replies not allowed.
  for (const auto& [id, viewer] : anna.client->rt().windows().viewers()) {
    const TaggedRecord record(viewer.record);
    if (record.cGetString(105) != "RE: Budget (AutoReply)") continue;
    EXPECT_NE(record.cGetString(104).find("In a meeting"), std::string::npos);
    EXPECT_TRUE(record.cGetBoolean(100));  // "no reply"
  }
}

TEST_F(DesktopE2E, ASecondStartWithMacroMakesTheRunningClientSendIt) {
  DesktopClient anna("UID-ANNA");
  DesktopClient bob("UID-BOB");
  StartClient(*anna.client);
  StartClient(*bob.client);
  w::Macros* macros = anna.desktop->macros();
  ASSERT_NE(macros, nullptr);
  ASSERT_NE(macros->table(), nullptr) << "the start-up made MyMacros";

  // The composer's Macro button keeps its message as a new macro.
  w::TFMessageOut* composer = anna.desktop->qt().CreateComposer({{"Bob", {"UID-BOB"}}});
  composer->SetSubject(QStringLiteral("Weekly report"));
  composer->AppendBodyText(QStringLiteral("Attached as every Friday."));
  QString caption;
  AnswerPrompt(QStringLiteral("Report"), &caption);
  composer->findChild<QAction*>("BMacro")->trigger();
  // The prompt is the composer's own and does not wait: the macro comes with the answer.
  ASSERT_TRUE(Until([&] { return macros->list().size() == 1u; }));
  EXPECT_EQ(caption, QStringLiteral("Create Macro"));
  composer->close();
  const std::string id = macros->list().begin()->second.id;
  w::TMacro* macro = macros->SearchMacro(id);
  ASSERT_NE(macro, nullptr);
  EXPECT_EQ(macro->identity, "Report");
  EXPECT_TRUE(macro->popup && macro->button && macro->selected && !macro->send);
  macro->send = true;
  ASSERT_TRUE(macros->table()->SaveMacro(*macro));
  EXPECT_TRUE(macros->toolbar()->isVisibleTo(anna.main.get()));

  // The second start of the client's folder hands the id to the running client and ends.
  DesktopClient second("UID-ANNA", anna.port);
  second.client->ShareLockFolder(*anna.client);
  second.client->Start({"/SUPPRESS", "/MACRO=" + id});
  ASSERT_TRUE(Until([&] { return bob.Count("Weekly report") == 1; })) << anna.client->Log() << ServerTail();
  for (const auto& [viewer_id, viewer] : bob.client->rt().windows().viewers()) {
    EXPECT_NE(TaggedRecord(viewer.record).cGetString(104).find("Attached as every Friday."), std::string::npos);
  }
}

TEST_F(DesktopE2E, AShortcutsUserComingOnlineRaisesItsBalloonAndSound) {
  DesktopClient anna("UID-ANNA");
  DesktopClient bob("UID-BOB");
  std::filesystem::copy_file(TAVREL_SOURCE_DIR "/client/windows/sounds/ONLINE.WAV", anna.client->folder() + "ONLINE.WAV");
  StartClient(*anna.client);
  w::TFShortcuts* pane = anna.desktop->shortcuts();
  ASSERT_NE(pane, nullptr);
  QTreeWidgetItem* item = pane->AddUserS({}, {}, "UID-BOB", "Bobby");
  ASSERT_NE(item, nullptr);
  pane->tree()->setCurrentItem(item);
  item->setSelected(true);
  pane->run_properties = [](w::TFShortProp& d) {
    d.ui().RSoundOnlineDefault->setChecked(true);
    return true;
  };
  pane->Properties();
  EXPECT_TRUE(item->text(0).startsWith(QStringLiteral("Bobby")) && item->text(0).contains(QStringLiteral("[Offline")))
      << item->text(0).toStdString();
  // Notices wait 5 seconds after the first status: the client's clock is past them.
  ASSERT_TRUE(Until([&] { return anna.client->rt().status().first_status_time().has_value(); }));
  anna.client->set_clock(NowAsDateTime() + 30.0 / 86400.0);

  StartClient(*bob.client);
  ASSERT_TRUE(Until([&] {
    const client::TUser* user = anna.client->rt().status().SearchUser("UID-BOB");
    return user != nullptr && user->StatusCode == 1;
  })) << "no status";
  ASSERT_TRUE(Until([&] { return anna.main->last_balloon() == QStringLiteral("Tavrel: Bobby is now online."); }))
      << anna.main->last_balloon().toStdString() << anna.client->Log()
      << ::testing::PrintToString(anna.client->rt().main_window().calls());
  EXPECT_EQ(anna.desktop->last_sound(), anna.client->folder() + "ONLINE.WAV");
  EXPECT_TRUE(QTest::qWaitFor([&] { return item->text(0).startsWith(QStringLiteral("Bobby")) && item->text(0).contains(QStringLiteral("[Available")); }, 5000))
      << item->text(0).toStdString();
}

// "New Message Macro" opens a composer in macro-edit mode whose "&Update" stores the message;
// the Edit commands of the main window reach My Shortcuts while it is the current pane.
TEST_F(DesktopE2E, NewMacroUpdatesItsStreamAndEditCommandsReachMyShortcuts) {
  DesktopClient anna("UID-ANNA");
  StartClient(*anna.client);
  w::Macros* macros = anna.desktop->macros();
  AnswerPrompt(QStringLiteral("Standup"));
  QAction* item = anna.main->action(QStringLiteral("MMNewMacro"));
  ASSERT_NE(item, nullptr);
  item->trigger();
  ASSERT_TRUE(Until([&] { return macros->list().size() == 1u; }));
  const std::string id = macros->list().begin()->second.id;
  w::TFMessageOut* editor = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* c = qobject_cast<w::TFMessageOut*>(top); c != nullptr && c->isVisible()) editor = c;
  }
  ASSERT_NE(editor, nullptr);
  QAction* update = editor->findChild<QAction*>("BSend");
  EXPECT_EQ(update->text(), QStringLiteral("&Update"));
  editor->SetSubject(QStringLiteral("Standup at ten"));
  update->trigger();
  EXPECT_NE(macros->table()->OpenMacroStream(id).find("Standup at ten"), std::string::npos);
  EXPECT_FALSE(editor->isVisible());

  // Copy and Paste in My Shortcuts: a second, independent shortcut of the same user.
  anna.directory->on_add_shortcuts({{"Bob", {"UID-BOB"}}});
  anna.client->rt().status().AddUser("UID-BOB")->Identity = "Bob";
  anna.directory->on_add_shortcuts({{"Bob", {"UID-BOB"}}});
  w::TFShortcuts* pane = anna.desktop->shortcuts();
  ASSERT_EQ(pane->tree()->topLevelItemCount(), 1);  // an unknown user gets no shortcut
  anna.main->commands().show_pane(w::kPaneNumberShortcuts);
  EXPECT_EQ(anna.main->CurrentPane(), w::kPaneNumberShortcuts);
  pane->tree()->topLevelItem(0)->setSelected(true);
  anna.main->action(QStringLiteral("MCopy"))->trigger();
  anna.main->action(QStringLiteral("MPaste"))->trigger();
  ASSERT_EQ(pane->tree()->topLevelItemCount(), 2);
  EXPECT_EQ(anna.client->rt().status().SearchUser("UID-BOB")->ShortcutNodes.size(), 2u);
  // Message on the shortcuts pane sends to its selection.
  EXPECT_EQ(anna.main->commands().selection(w::kPaneNumberShortcuts).size(), 1u);

  // "Change Password" asks twice for the new password and tells the server.
  QTimer::singleShot(0, [] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QLineEdit*>("EPassword")->setText("n3w-secret");
    dialog->findChild<QLineEdit*>("EPassword2")->setText("n3w-secret");
    dialog->findChild<QPushButton*>("BOK")->click();
  });
  anna.main->action(QStringLiteral("MMChangePassword"))->trigger();
  EXPECT_TRUE(Until([&] {
    const auto lines = Log();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" has changed password."); });
  })) << ServerTail();
}

// A macro made for a user picked under "Users" while that user is still selected opens with
// that one recipient, not once more from the selection, and its message goes out once.
TEST_F(DesktopE2E, AMacroForOneSelectedUserOpensAndSendsWithOne) {
  DesktopClient anna("UID-ANNA");
  DesktopClient bob("UID-BOB");
  StartClient(*anna.client);
  StartClient(*bob.client);
  QTreeWidgetItem* node = nullptr;
  ASSERT_TRUE(Until([&] {
    anna.directory->Refresh(true);
    for (QTreeWidgetItemIterator it(anna.directory->tree()); *it != nullptr; ++it) {
      if ((*it)->data(0, w::kUserRole).toString() == "UID-BOB" && (*it)->parent() != nullptr &&
          (*it)->parent()->text(0) == "Users")
        node = *it;
    }
    return node != nullptr;
  }, 20000)) << [&] {
    std::string all;
    for (QTreeWidgetItemIterator it(anna.directory->tree()); *it != nullptr; ++it) all += (*it)->text(0).toStdString() + "|";
    for (const auto& [uid, user] : anna.client->rt().status().users()) {
      all += "\n" + uid + ":";
      for (const auto& [g, n] : user->GroupNodes) all += g + ",";
      for (const auto& g : user->Memberships) all += "m" + g + ",";
    }
    return all;
  }();
  anna.directory->tree()->clearSelection();
  node->setSelected(true);
  w::TFMessageOut* source = anna.desktop->qt().CreateComposer(anna.directory->Selection());
  ASSERT_NE(source, nullptr);
  source->SetSubject(QStringLiteral("Weekly"));
  const std::string id = anna.desktop->macros()->cMessageToMacro(*source, "To Bob");
  delete source;

  anna.desktop->macros()->ExecuteMacro(id);
  w::TFMessageOut* opened = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* c = qobject_cast<w::TFMessageOut*>(top); c != nullptr && c->isVisible()) opened = c;
  }
  ASSERT_NE(opened, nullptr);
  const client::ObjectList recipients = opened->Recipients();
  ASSERT_EQ(recipients.size(), 1u) << ::testing::PrintToString(client::ObjectsToString(recipients));
  EXPECT_EQ(recipients.front().objects, std::vector<std::string>{"UID-BOB"});
  opened->BSendClick();
  ASSERT_TRUE(Until([&] { return bob.Count("Weekly") == 1; })) << bob.client->Log();
}

}  // namespace
}  // namespace tavrel::e2e
