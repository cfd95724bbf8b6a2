// Two clients with their real message windows against the built server: a message composed
// with a rich body, a picture, three instant buttons and an attachment arrives whole and in
// order; its "Agree" button answers with the receipt and the instant reply the sender's
// viewer shows; a message that expires with delete closes its viewer and leaves the Inbox.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QAction>
#include <QBuffer>
#include <QMessageBox>
#include <QPointer>
#include <QImage>
#include <QTest>
#include <QTextCursor>
#include <QTextImageFormat>
#include <QTreeWidget>
#include <fstream>

#include "client/core/form_storage.h"
#include "client/windows/instant_button.h"
#include "client/windows/history_pane.h"
#include "client/windows/main_window.h"
#include "client/windows/qt_windows.h"
#include "client/windows/runtime_message_parts.h"
#include "e2e_fixture.h"
#include "private_runtime.h"
#include "protocol/date_time.h"
#include "tests/server_audit/audit_fake.h"

namespace tavrel::e2e {
namespace {

using client::ClientRuntime;
using client::MainWindowShell;
using client::RuntimeOptions;
using client::testing::SessionClient;
namespace w = client::windows;

// A client with the program's windows in front of the headless ones, as Tavrel wires them.
struct WindowedClient {
  // `real_panes`: the history panes on real lists (pane order is then the lists' sorted order).
  explicit WindowedClient(const std::string& uid, bool real_panes = false) {
    client = std::make_unique<SessionClient>(uid, [this, real_panes](RuntimeOptions& options) {
      w::WindowsInFront(options, main, qt);
      options.front_shell = [this](ClientRuntime&, MainWindowShell& below) -> std::unique_ptr<MainWindowShell> {
        return std::make_unique<w::QtShell>(below, *main);
      };
      if (!real_panes) return;
      options.front_panes = [this](ClientRuntime& rt, client::HistoryPanes& below) -> std::unique_ptr<client::HistoryPanes> {
        auto front = std::make_unique<w::QtHistoryPanes>(below, rt.store());
        panes = front.get();
        return front;
      };
    });
    w::WireMessageWindows(client->rt(), *qt);
    // Questions and boxes are answered by the test, never by a modal window.
    real_ask = qt->message_parts()->ask;
    qt->message_parts()->ask = [](QObject*, const QString&, std::function<void(bool)> answered) { answered(false); };
    qt->message_parts()->message_box = [this](const QString& text, w::BoxKind) { boxes.push_back(text); };
  }
  // The message windows go before the client they call into.
  ~WindowedClient() {
    std::vector<QPointer<QWidget>> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<w::TFMessageIn*>(widget) != nullptr || qobject_cast<w::TFMessageOut*>(widget) != nullptr)
        windows.emplace_back(widget);
    }
    for (const QPointer<QWidget>& window : windows) delete window.data();
  }
  WindowedClient(const WindowedClient&) = delete;
  WindowedClient& operator=(const WindowedClient&) = delete;
  w::TFMessageIn* Viewer(const std::string& subject) const {
    for (const auto& [id, viewer] : qt->open_viewers()) {
      if (viewer->message().subject == subject) return viewer;
    }
    return nullptr;
  }
  // A message to Bob, not sent yet.
  w::TFMessageOut* ToBob(const char* subject, const char* body) const {
    w::TFMessageOut* composer = qt->CreateComposer({{"Bob", {"UID-BOB"}}});
    if (composer == nullptr) return nullptr;
    composer->SetSubject(subject);
    composer->AppendBodyText(body);
    return composer;
  }
  std::unique_ptr<w::TavrelMainWindow> main;  // outlives the runtime that calls it
  w::QtWindows* qt = nullptr;
  w::QtHistoryPanes* panes = nullptr;
  std::unique_ptr<SessionClient> client;
  std::vector<QString> boxes;
  // The windows' own question, which the test's answer stands in for.
  std::function<void(QObject*, const QString&, std::function<void(bool)>)> real_ask;
};

QString RedPicture() {
  QImage image(16, 16, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

std::vector<std::int32_t> TagsOf(const Bytes& bytes) {
  std::vector<std::int32_t> tags;
  TaggedRecord(bytes).ForEachPair([&](std::int32_t tag, ByteView) {
    tags.push_back(tag);
    return true;
  });
  return tags;
}

class MessageWindowsE2E : public ServerFixture {
 protected:
  void SetUp() override {
    // The server reports deliveries to its audit link: a fake audit server takes them.
    ASSERT_NE(audit_listener.port(), 0);
    server::life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
      s.AuditEnable = true;
      s.AuditIP = audit_listener.address();
      s.AuditName = "Ledger";
    });
    StartServer(106, {{"UID-ANNA", "Anna"}, {"UID-BOB", "Bob"}});
    audit = audit_listener.Accept(kCipherSessionStream);
    ASSERT_TRUE(audit);
    ASSERT_TRUE(audit->Handshake().approved);
    StartClient(*anna.client);
    StartClient(*bob.client);
  }
  // Sends it and waits for its viewer on Bob's side.
  void Deliver(w::TFMessageOut* composer, const char* subject) {
    composer->show();
    composer->BSendClick();
    ASSERT_TRUE(Until([&] { return bob.Viewer(subject) != nullptr; })) << bob.client->Log();
  }
  server::audit_test::AuditListener audit_listener;
  std::unique_ptr<server::audit_test::FakeAudit> audit;
  WindowedClient anna{"UID-ANNA"};
  WindowedClient bob{"UID-BOB"};
};

TEST_F(MessageWindowsE2E, ButtonsArriveInOrderAndAgreeRepliesToTheSender) {
  w::TFMessageOut* composer = anna.qt->CreateComposer({{"Bob", {"UID-BOB"}}});
  ASSERT_NE(composer, nullptr);
  composer->SetSubject("Budget");
  QTextCursor cursor(composer->document());
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  cursor.insertText("Do you agree with the plan?", bold);
  cursor.insertBlock();
  QTextImageFormat picture;
  picture.setName(RedPicture());
  cursor.insertImage(picture);
  cursor.insertBlock();
  for (const auto& [caption, state] : std::vector<std::pair<std::string, int>>{{"Agree", 7}, {"Disagree", 8}, {"Later", 1}}) {
    MessageButton button;
    button.caption = caption;
    button.delivery_response = state != 1;
    button.state = state;
    w::InsertButton(cursor, button);
    cursor.insertText(" ");
  }
  const std::string file = anna.client->folder() + "plan.txt";
  std::ofstream(file) << "the plan itself";
  ASSERT_TRUE(composer->cAddFile(QString::fromStdString(file)));
  composer->show();
  composer->BSendClick();

  ASSERT_TRUE(Until([&] { return bob.Viewer("Budget") != nullptr; })) << bob.client->Log() << ServerTail();
  w::TFMessageIn* viewer = bob.Viewer("Budget");
  EXPECT_EQ(viewer->LFrom().toStdString(), anna.client->rt().helpers().cGetIdentity());
  const auto buttons = w::Buttons(*viewer->document());
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[0].caption, "Agree");
  EXPECT_EQ(buttons[1].caption, "Disagree");
  EXPECT_EQ(buttons[2].caption, "Later");
  ASSERT_EQ(viewer->attachments()->topLevelItemCount(), 1);
  EXPECT_EQ(viewer->attachments()->topLevelItem(0)->text(0), "plan.txt");
  EXPECT_TRUE(viewer->document()->toHtml().contains("data:image/png;base64,"));
  // The record as it arrived: the content tags in the composer's order, attachments last.
  const auto& held = bob.client->rt().windows().viewers();
  ASSERT_FALSE(held.empty());
  const std::vector<std::int32_t> tags = TagsOf(held.rbegin()->second.record);
  const std::vector<std::int32_t> head(tags.begin(), tags.begin() + 15);
  EXPECT_EQ(head, (std::vector<std::int32_t>{9, 101, 102, 108, 103, 109, 141, 105, 106, 100, 110, 111, 5, 104, 107}));
  EXPECT_EQ(tags.end()[-2], 3);
  EXPECT_EQ(tags.back(), 4);

  // The first button (the picture before it is an object too).
  int agree = 0;
  while (agree < viewer->document()->characterCount() && !w::ButtonAt(*viewer->document(), agree)) ++agree;
  ASSERT_EQ(w::ButtonAt(*viewer->document(), agree)->caption, "Agree");
  const std::string mid = viewer->message().mid;
  viewer->BInstantButtonMouseUp(agree);
  std::vector<std::int32_t> states;
  namespace am = server::audit_msg;
  EXPECT_TRUE(Until([&] {
    while (auto got = audit->Read(std::chrono::milliseconds(5))) {
      if (got->number == am::kMessageDelivered && got->record.cGetString(am::tag::kMID) == mid &&
          got->record.cGetString(am::tag::kUID) == "UID-BOB")
        states.push_back(got->record.cGetInteger(am::tag::kDeliveryState));
    }
    return std::find(states.begin(), states.end(), 7) != states.end();
  })) << "the audit link reported the states " << ::testing::PrintToString(states);
  ASSERT_TRUE(Until([&] { return anna.Viewer("RE: Budget (Agree)") != nullptr; }, 20000)) << [&] {
        std::string all = "BOB:";
        for (const auto& c : bob.client->rt().windows().calls()) all += c + "\n";
        all += "ANNA:";
        for (const auto& c : anna.client->rt().windows().calls()) all += c + "\n";
        for (const auto& [id, v] : anna.qt->open_viewers()) all += "viewer " + v->message().subject + "\n";
        return all;
      }();
  EXPECT_TRUE(anna.Viewer("RE: Budget (Agree)")->document()->toPlainText().startsWith("Agree"));
  EXPECT_EQ(bob.Viewer("Budget"), nullptr) << "the viewer closes after answering";
  EXPECT_TRUE(anna.boxes.empty());
}

TEST_F(MessageWindowsE2E, AMessageThatExpiresWithDeleteClosesAndLeavesTheInbox) {
  w::TFMessageOut* composer = anna.ToBob("Fire drill", "Leave the building now.");
  ASSERT_NE(composer, nullptr);
  composer->properties().expire_never = false;
  composer->properties().expire_relative = true;
  composer->properties().expire_minutes = 1;
  composer->properties().expire_delete = true;
  ASSERT_NO_FATAL_FAILURE(Deliver(composer, "Fire drill"));
  const std::string item = bob.client->rt().windows().HistoryItem(bob.qt->open_viewers().back().first);
  ASSERT_FALSE(item.empty());
  client::TItem* filed = bob.client->rt().history().FindItem(item);
  ASSERT_NE(filed, nullptr);
  EXPECT_EQ(filed->Folder, client::kFolderInbox);

  bob.client->set_clock(NowAsDateTime() + 2.0 / (24 * 60));
  ASSERT_TRUE(Until([&] { return bob.Viewer("Fire drill") == nullptr; }, 15000));
  filed = bob.client->rt().history().FindItem(item);
  ASSERT_NE(filed, nullptr);
  EXPECT_EQ(filed->Folder, client::kFolderDeleted);
}

TEST_F(MessageWindowsE2E, PreviousStepsThroughTheInboxAndDeleteMovesTheItemAndCloses) {
  for (const char* subject : {"First", "Second"}) {
    ASSERT_NO_FATAL_FAILURE(Deliver(anna.ToBob(subject, subject), subject));
    if (std::string(subject) == "First") bob.Viewer(subject)->close();
  }
  w::TFMessageIn* viewer = bob.Viewer("Second");
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(viewer->findChild<QAction*>("BPrev")->isEnabled());
  EXPECT_FALSE(viewer->findChild<QAction*>("BNext")->isEnabled());
  viewer->BPrevClick();
  EXPECT_EQ(viewer->message().subject, "First");
  EXPECT_FALSE(viewer->findChild<QAction*>("BPrev")->isEnabled());
  EXPECT_TRUE(viewer->findChild<QAction*>("BNext")->isEnabled());
  client::MessageHistory& history = bob.client->rt().history();
  const std::string id = bob.client->rt().windows().HistoryItem(viewer->id());
  ASSERT_NE(history.FindItem(id), nullptr);
  EXPECT_EQ(history.FindItem(id)->Folder, client::kFolderInbox);
  // A proceed prompt for the item does not outlive its deletion; one for another item stays.
  bob.qt->TFProceedExecute(id, "Display this message?");
  bob.qt->TFProceedExecute("{OTHER}", "Display this message?");
  const auto proceeds = [] {
    int shown = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) shown += widget->objectName() == "FProceed" && widget->isVisible();
    return shown;
  };
  ASSERT_EQ(proceeds(), 2);
  const QPointer<w::TFMessageIn> alive(viewer);
  viewer->BDeleteClick();
  EXPECT_EQ(history.FindItem(id)->Folder, client::kFolderDeleted);
  // The window that shows arriving messages is the single message window: it goes on to the
  // following item.
  ASSERT_FALSE(alive.isNull() || alive->closing());
  EXPECT_EQ(viewer->message().subject, "Second");
  EXPECT_EQ(proceeds(), 1);
  // A window of its own (opened from the Inbox in cascade mode) closes instead.
  const client::TItem* second = history.FindItem(bob.client->rt().windows().HistoryItem(viewer->id()));
  ASSERT_NE(second, nullptr);
  viewer->close();
  history.ShowMessageItem(second->Node, false);
  w::TFMessageIn* own = bob.Viewer("Second");
  ASSERT_NE(own, nullptr);
  const QPointer<w::TFMessageIn> own_alive(own);
  own->BDeleteClick();
  EXPECT_TRUE(own_alive.isNull() || own_alive->closing()) << "a viewer that is not the single window closes";
}

TEST_F(MessageWindowsE2E, ClosingTheViewerMarksTheMessageReadAndTheCountFalls) {
  client::MessageHistory& history = bob.client->rt().history();
  for (const char* subject : {"One", "Two"}) {
    ASSERT_NO_FATAL_FAILURE(Deliver(anna.ToBob(subject, subject), subject));
  }
  ASSERT_TRUE(Until([&] { return history.unread_count() == 2; }));
  // Both shown in the single window; closing it marks what it shows read, at once.
  w::TFMessageIn* viewer = bob.Viewer("Two");
  const std::string shown = bob.client->rt().windows().HistoryItem(viewer->id());
  viewer->close();
  EXPECT_EQ(history.unread_count(), 1);
  ASSERT_NE(history.FindItem(shown), nullptr);
  EXPECT_NE(history.FindItem(shown)->Read, 0);
  // The tray's double click opens the one still unread, not the one read.
  bob.client->rt().state().run.Tray = client::TrayState::kMessage;
  bob.client->rt().history().ShowMessageItem(history.FindItem(shown)->Node, false);
  ASSERT_TRUE(Until([&] { return bob.Viewer("Two") != nullptr; }));
  bob.Viewer("Two")->close();
  EXPECT_EQ(history.unread_count(), 1) << "reading a read message again changes nothing";
}

TEST_F(MessageWindowsE2E, SteppingAwayFromAnExpiringMessageKeepsTheWindowOpen) {
  ASSERT_NO_FATAL_FAILURE(Deliver(anna.ToBob("Lasting", "Stays."), "Lasting"));
  w::TFMessageOut* composer = anna.ToBob("Passing", "Gone in a minute.");
  composer->properties().expire_never = false;
  composer->properties().expire_relative = true;
  composer->properties().expire_minutes = 1;
  ASSERT_NO_FATAL_FAILURE(Deliver(composer, "Passing"));
  w::TFMessageIn* viewer = bob.Viewer("Passing");
  const QPointer<w::TFMessageIn> alive(viewer);
  viewer->BPrevClick();
  ASSERT_EQ(viewer->message().subject, "Lasting");
  bob.client->set_clock(NowAsDateTime() + 2.0 / (24 * 60));
  bob.client->rt().reception().cMessageInExpired();
  EXPECT_FALSE(alive.isNull() || alive->closing()) << "the earlier message's expiry closed the window";
}

// A message that says where its window goes and what it may not do: the window shows it so,
// and neither its corner nor its restrictions outlive it. The single window that shows the
// next message has Delete, its system menu and no float again; the place kept for later
// windows is the one the user gave, not the fixed corner.
TEST_F(MessageWindowsE2E, AMessagesPlacementAndRestrictionsStayWithThatMessage) {
  client::ClientRuntime& rt = bob.client->rt();
  rt.store().WriteBool(rt.settings().SettingsKey("FOptions"), "RMessageSingle.Checked", true);
  const std::string key = client::FormKey("FMessageIn");
  rt.store().WriteInteger(key, "Left", 40);
  rt.store().WriteInteger(key, "Top", 50);
  w::TFMessageOut* fixed = anna.ToBob("Fixed", "Stays in its corner.");
  MessageRecord& p = fixed->properties();
  p.remove_delete = p.remove_system_menu = p.float_on_top = true;
  p.use_position = true;
  p.position_upper_left = false;
  p.position_lower_right = true;
  ASSERT_NO_FATAL_FAILURE(Deliver(fixed, "Fixed"));
  w::TFMessageIn* viewer = bob.Viewer("Fixed");
  const QPointer<w::TFMessageIn> alive(viewer);
  QAction* remove = viewer->findChild<QAction*>("BDelete");
  EXPECT_FALSE(remove->isVisible());
  const std::string floats = "SetWindowTopmost " + std::to_string(viewer->id());
  EXPECT_TRUE(rt.windows().Called(floats + " on"));
  EXPECT_FALSE(rt.windows().Called(floats + " off"));
  EXPECT_FALSE(viewer->windowFlags().testFlag(Qt::WindowSystemMenuHint));
  EXPECT_TRUE(viewer->isVisible()) << "the restricted window was hidden by its own flags";

  ASSERT_NO_FATAL_FAILURE(Deliver(anna.ToBob("Plain", "Anywhere."), "Plain"));
  ASSERT_EQ(bob.Viewer("Plain"), viewer) << "the single window shows the next message";
  EXPECT_TRUE(remove->isVisible());
  EXPECT_TRUE(rt.windows().Called(floats + " off")) << "the next message floats no more";
  EXPECT_TRUE(viewer->windowFlags().testFlag(Qt::WindowSystemMenuHint));
  viewer->close();
  ASSERT_TRUE(Until([&] { return alive.isNull() || alive->closing(); }));
  EXPECT_NE(rt.store().ReadInteger(key, "Left"), std::optional<std::int32_t>(40)) << "a free window keeps its place";

  // A fixed message's window leaves the kept place alone.
  rt.store().WriteInteger(key, "Left", 40);
  rt.store().WriteInteger(key, "Top", 50);
  fixed = anna.ToBob("Fixed again", "Still in its corner.");
  fixed->properties().use_position = true;
  fixed->properties().position_upper_left = false;
  fixed->properties().position_lower_right = true;
  ASSERT_NO_FATAL_FAILURE(Deliver(fixed, "Fixed again"));
  bob.Viewer("Fixed again")->close();
  EXPECT_EQ(rt.store().ReadInteger(key, "Left"), std::optional<std::int32_t>(40));
  EXPECT_EQ(rt.store().ReadInteger(key, "Top"), std::optional<std::int32_t>(50));
}

// A viewer whose message expires while its own question waits (a button that answers and
// launches a file, a link in the body that is no web address) takes the question along: the
// question is the viewer's own, no answer comes for the gone window, and nothing of it is
// touched after (the link's question used to wait inside the body's mouse event, and its answer
// read the freed viewer).
TEST_F(MessageWindowsE2E, AViewerThatExpiresWhileItsQuestionWaitsTakesTheQuestionAlong) {
  bob.qt->message_parts()->ask = bob.real_ask;
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "body link" : "button launch");
    const char* subject = link ? "See the file" : "Pick one";
    w::TFMessageOut* composer = anna.ToBob(subject, "");
    ASSERT_NE(composer, nullptr);
    if (link) {
      QTextCursor(composer->document()).insertHtml(QStringLiteral("<a href=\"file:///etc/hostname\">the host's name</a>"));
    } else {
      MessageButton button;
      button.caption = "Open";
      button.delivery_response = true;
      button.state = 7;
      button.launch = true;
      button.launch_link = "/usr/bin/true";
      w::InsertButton(QTextCursor(composer->document()), button);
    }
    composer->properties().expire_never = false;
    composer->properties().expire_relative = true;
    composer->properties().expire_minutes = 1;
    ASSERT_NO_FATAL_FAILURE(Deliver(composer, subject));
    const QPointer<w::TFMessageIn> viewer = bob.Viewer(subject);
    viewer->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewer.data()));
    if (link) {
      // A click on the link, as the user makes it.
      const QTextCursor words = viewer->document()->find(QStringLiteral("host"));
      ASSERT_FALSE(words.isNull());
      const QPoint at = viewer->body()->cursorRect(words).center();
      QTest::mouseClick(viewer->body()->viewport(), Qt::LeftButton, {}, at);
    } else {
      viewer->BInstantButtonMouseUp(0);
    }
    QPointer<QMessageBox> question;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      question = viewer->findChild<QMessageBox*>(QStringLiteral("DQuestion"));
      return !question.isNull() && question->isVisible();
    }, 10000));
    EXPECT_TRUE(question->text().startsWith(QStringLiteral("Open the following target?"))) << question->text().toStdString();
    EXPECT_TRUE(question->text().contains(link ? QStringLiteral("file:///etc/hostname") : QStringLiteral("/usr/bin/true")));
    EXPECT_EQ(question->windowModality(), Qt::WindowModal);
    // The message expires while the question waits: the window goes, and its question with it.
    bob.client->set_clock(NowAsDateTime() + 2.0 / (24 * 60));
    bob.client->rt().reception().cMessageInExpired();
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer.isNull() && question.isNull(); }, 10000))
        << "window " << !viewer.isNull() << ", question " << !question.isNull();
    bob.client->set_clock(0);  // the next message arrives in the present
  }
  EXPECT_EQ(bob.client->Log().find("Exception"), std::string::npos) << bob.client->Log();
}

// The server's size limit as its approval announces it: on with bytes, on with none (no limit)
// and off (the default 5000000).
class ServerSizeLimit : public ServerFixture,
                        public ::testing::WithParamInterface<std::pair<std::int32_t, const char*>> {};

TEST_P(ServerSizeLimit, RefusalNamesTheLimitAndKeepsTheComposer) {
  const std::int32_t bytes = GetParam().first;
  const char* const text = GetParam().second;
  server::life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
    s.MessageSize = bytes >= 0;
    s.MessageSizeBytes = std::max(bytes, 0);
  });
  StartServer(106, {{"UID-ANNA", "Anna"}, {"UID-BOB", "Bob"}});
  WindowedClient anna("UID-ANNA");
  StartClient(*anna.client);
  // 300000 incompressible bytes: over 40000 and 250000, under 5000000 and no limit.
  std::string noise(300000, '\0');
  std::uint32_t x = 1;
  for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  const std::string file = anna.client->folder() + "noise.bin";
  std::ofstream(file, std::ios::binary).write(noise.data(), static_cast<std::streamsize>(noise.size()));
  w::TFMessageOut* composer = anna.ToBob("Data", "see attachment");
  ASSERT_TRUE(composer->cAddFile(QString::fromStdString(file)));
  composer->show();
  const QPointer<w::TFMessageOut> alive(composer);
  composer->BSendClick();
  if (text != nullptr) {
    EXPECT_EQ(anna.boxes, std::vector<QString>{QString::fromUtf8(text)});
    ASSERT_FALSE(alive.isNull());
    EXPECT_TRUE(composer->isVisible());
    EXPECT_EQ(composer->document()->toPlainText(), "see attachment");
    composer->close();
  } else {
    EXPECT_TRUE(anna.boxes.empty());
    EXPECT_TRUE(Until([&] { return !StoredIds().empty() || LogHas("CAPI: Message received from "); }, 20000))
        << ServerTail();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ServerSizeLimit,
    ::testing::Values(
        std::make_pair(40000, "The total message size has been limited to 40000 bytes.\r\n\r\nThis message has not been sent."),
        std::make_pair(250000, "The total message size has been limited to 0.2MB.\r\n\r\nThis message has not been sent."),
        std::make_pair(0, static_cast<const char*>(nullptr)), std::make_pair(-1, static_cast<const char*>(nullptr))));

// The history panes on real lists: the message is a row of the sender's Sent Items and the
// receiver's Inbox; Delete in the Inbox moves it to Deleted Items without asking.
class HistoryPanesE2E : public MessageWindowsE2E {
 protected:
  void SetUp() override {
    MessageWindowsE2E::SetUp();
    StartClient(*carla.client);
    StartClient(*dirk.client);
  }
  WindowedClient carla{"UID-CARLA", true};
  WindowedClient dirk{"UID-DIRK", true};
};

TEST_F(HistoryPanesE2E, HistoryPanesFileTheMessageAndDeleteMovesIt) {
  WindowedClient& anna = carla;
  WindowedClient& bob = dirk;
  w::TFMessageOut* composer = anna.qt->CreateComposer({{"Dirk", {"UID-DIRK"}}});
  ASSERT_NE(composer, nullptr);
  composer->SetSubject("Budget");
  composer->AppendBodyText("Numbers attached.");
  composer->show();
  composer->BSendClick();
  const auto subjects = [](w::QtHistoryPanes& panes, int folder) {
    std::vector<std::string> out;
    for (client::RowId row : panes.Rows(folder)) out.push_back(panes.Row(row)->subject);
    return out;
  };
  ASSERT_TRUE(Until([&] { return subjects(*bob.panes, client::kFolderInbox) == std::vector<std::string>{"Budget"}; }))
      << bob.client->Log();
  ASSERT_TRUE(Until([&] { return subjects(*anna.panes, client::kFolderSent) == std::vector<std::string>{"Budget"}; }));
  QTreeWidget* inbox = bob.panes->pane(client::kFolderInbox)->list();

  w::TFHistoryPane* pane = bob.panes->pane(client::kFolderInbox);
  pane->on_delete = [&](int folder) { bob.client->rt().history().DeleteCommand(folder); };
  pane->show();
  bob.panes->ClearSelection(client::kFolderInbox);
  bob.panes->SelectRow(bob.panes->Rows(client::kFolderInbox).front());
  QTest::keyClick(inbox, Qt::Key_Delete);
  EXPECT_TRUE(bob.panes->Rows(client::kFolderInbox).empty());
  EXPECT_EQ(subjects(*bob.panes, client::kFolderDeleted), std::vector<std::string>{"Budget"});
}

}  // namespace
}  // namespace tavrel::e2e
