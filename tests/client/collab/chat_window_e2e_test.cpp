// The chat room window between two clients and the built server, on the offscreen platform:
// both windows list both members, a typed line arrives with a working link, live typing and a
// pasted text reach the other window, only the owner sees the moderators' bar, Expel closes the
// target's window, and the export is RTF that reads back with the same lines.
#include <gtest/gtest.h>

#include <QAction>
#include <QPointer>
#include <QPrinter>
#include <QScreen>
#include <QWidgetAction>
#include <filesystem>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTest>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>
#include <fstream>
#include <sstream>

#include "client/collab/chat_window.h"
#include "client/collab/rooms_pane.h"
#include "client/windows/find_replace.h"
#include "client/windows/image_list.h"
#include "client/core/form_storage.h"
#include "client/windows/rich_text.h"
#include "client/windows/small_dialogs.h"
#include "e2e_fixture.h"
#include "platform/sqlite/sqlite_database.h"
#include "server/store/data_tables.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"
#include "tests/support/picture_overlap.h"
#include "tests/support/going_window.h"
#include "tests/support/accessible_names.h"
#include "ui_FChat.h"

namespace tavrel::e2e {
namespace {

using client::ChatRooms;
using client::ClientRuntime;
using client::CollaborationServices;
using client::RuntimeOptions;
using client::testing::SessionClient;
namespace w = client::windows;

struct WindowClient {
  WindowClient(const std::string& uid, std::string identity) : identity(std::move(identity)) {
    client = std::make_unique<SessionClient>(uid, [this](RuntimeOptions& options) {
      options.front_collaboration = [this](ClientRuntime& rt,
                                           CollaborationServices& below) -> std::unique_ptr<CollaborationServices> {
        auto made = std::make_unique<ChatRooms>(rt, below);
        rooms = made.get();
        windows = std::make_unique<w::QtChatWindows>(*rooms);
        windows->confirm = [this](const QString& text, bool&) {
          confirmations.push_back(text);
          return false;
        };
        windows->prompts.open_url = [this](const QUrl& url) { opened.push_back(url.toString()); };
        windows->prompts.open_other_link = [this](const QString& target) {
          asked.push_back(target);
          return false;
        };
        rooms->set_window_factory(windows.get());
        // The program always has the rooms pane, and room changes reach open windows through
        // it: without it a window's caption would wait for its flashing to be redrawn.
        pane = std::make_unique<w::TFRooms>(*rooms);
        rooms->set_pane(pane.get());
        return made;
      };
    });
  }
  ~WindowClient() {
    if (rooms) rooms->set_pane(nullptr);
    pane.reset();  // while the runtime it reads is there
  }
  WindowClient(const WindowClient&) = delete;
  WindowClient& operator=(const WindowClient&) = delete;
  w::TFChat* Window(const std::string& cid) { return windows->Window(cid); }
  std::vector<QString> Rows(const std::string& cid) {
    std::vector<QString> rows;
    if (w::TFChat* win = Window(cid)) {
      QTreeWidget* list = win->ui().TUser;
      for (int i = 0; i < list->topLevelItemCount(); ++i) rows.push_back(list->topLevelItem(i)->text(0));
      std::sort(rows.begin(), rows.end());
    }
    return rows;
  }
  QString Typing(const std::string& cid, const std::string& uid) {
    w::TFChat* win = Window(cid);
    QTreeWidgetItem* row = win ? win->UserRow(uid) : nullptr;
    return row && row->childCount() ? row->child(0)->text(0) : QStringLiteral("<none>");
  }
  QStringList ChatLines(const std::string& cid) {
    w::TFChat* win = Window(cid);
    return win ? win->chat_document()->toPlainText().split(QChar('\n'), Qt::SkipEmptyParts) : QStringList();
  }
  std::string identity;
  std::vector<QString> opened;
  std::vector<QString> asked;
  std::vector<QString> confirmations;
  std::unique_ptr<w::QtChatWindows> windows;
  ChatRooms* rooms = nullptr;
  std::unique_ptr<w::TFRooms> pane;
  std::unique_ptr<SessionClient> client;
};

class ChatWindowE2E : public ServerFixture {
 protected:
  void SetUp() override {
    StartServer(106, {{"UID-ANNA", "Anna"}, {"UID-BOB", "Bob"}});
    for (WindowClient* c : {&anna, &bob}) {
      StartClient(*c->client);
      c->client->rt().state().run.OwnIdentity = c->identity;
    }
  }
  WindowClient anna{"UID-ANNA", "Anna"};
  WindowClient bob{"UID-BOB", "Bob"};
};

TEST_F(ChatWindowE2E, TwoWindowsTalkTypeLiveExpelAndExport) {
  // The administrator's block switches off copying and printing at Bob.
  bob.client->rt().state().policy.ChatCopyDisabled = true;
  bob.client->rt().state().policy.ChatPrintDisabled = true;
  const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "General Discussion");
  const std::vector<QString> both{"Anna", "Bob"};
  ASSERT_TRUE(Until([&] { return anna.Rows(cid) == both && bob.Rows(cid) == both; }))
      << anna.client->Log() << bob.client->Log() << ServerTail();
  w::TFChat* a = anna.Window(cid);
  w::TFChat* b = bob.Window(cid);
  EXPECT_TRUE(a->isVisible());
  EXPECT_TRUE(b->isVisible());
  EXPECT_EQ(a->windowTitle(), "General Discussion (Private)");
  EXPECT_TRUE(Until([&] { return a->ui().TModerator->isVisibleTo(a); }));
  EXPECT_FALSE(b->ui().TModerator->isVisibleTo(b));
  EXPECT_FALSE(b->ui().BCopy->isVisible());
  EXPECT_FALSE(b->ui().BPrint->isVisible());
  EXPECT_TRUE(b->ui().BExport->isVisible());
  EXPECT_TRUE(a->ui().BCopy->isVisible());

  // A typed line, with a web link and a link that is not one.
  a->ui().EChat->setText("look at https://example.com/plan or HTTP:evil");
  a->SendLine();
  ASSERT_TRUE(Until([&] { return !bob.ChatLines(cid).isEmpty(); })) << bob.client->Log();
  EXPECT_EQ(bob.ChatLines(cid).first(), "<Anna> look at https://example.com/plan or HTTP:evil");
  std::vector<QString> hrefs;
  for (QTextBlock block = b->chat_document()->begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it)
      if (it.fragment().charFormat().isAnchor()) hrefs.push_back(it.fragment().charFormat().anchorHref());
  ASSERT_EQ(hrefs, (std::vector<QString>{"https://example.com/plan", "HTTP:evil"}));
  b->LinkClicked(QUrl(hrefs[0]));
  b->LinkClicked(QUrl(hrefs[1]));
  EXPECT_EQ(bob.opened, (std::vector<QString>{"https://example.com/plan"}));
  EXPECT_EQ(bob.asked, (std::vector<QString>{"http:evil"})) << "the other link is shown and not opened";

  // Live typing "a", "ab", "a" as the edit changes.
  for (const QString& text : {QStringLiteral("a"), QStringLiteral("ab"), QStringLiteral("a")}) {
    a->ui().EChat->setText(text);
    EXPECT_TRUE(Until([&] { return bob.Typing(cid, "UID-ANNA") == text; })) << bob.Typing(cid, "UID-ANNA").toStdString();
  }
  a->ui().EChat->clear();
  // A pasted text: three lines, the middle one empty.
  a->PasteText(QStringLiteral("x\r\n\r\ny"));
  ASSERT_TRUE(Until([&] { return b->chat_document()->blockCount() == 4; })) << bob.client->Log();
  EXPECT_EQ(b->chat_document()->findBlockByNumber(1).text(), "<Anna> x");
  EXPECT_EQ(b->chat_document()->findBlockByNumber(2).text(), "<Anna> ");
  EXPECT_EQ(b->chat_document()->findBlockByNumber(3).text(), "<Anna> y");

  // The export is RTF and reads back with the same lines.
  EXPECT_EQ(w::TFChat::ExportFileName("chat"), "chat");
  EXPECT_EQ(w::TFChat::ExportFileName("room.RTF"), "room.RTF");
  EXPECT_EQ(w::TFChat::ExportFileName("talk"), "talk");
  EXPECT_EQ(w::TFChat::ExportFileName("talks"), "talks.rtf");
  const std::string path = bob.client->folder() + "room.rtf";
  ASSERT_TRUE(b->ExportTo(QString::fromStdString(path)));
  std::stringstream rtf;
  rtf << std::ifstream(path).rdbuf();
  EXPECT_TRUE(rtf.str().starts_with("{\\rtf1"));
  QTextDocument back;
  w::ReadRtf(rtf.str(), back);
  EXPECT_EQ(back.toPlainText(), b->chat_document()->toPlainText());

  // Expel closes the target's window.
  b->ui().TUser->clearSelection();
  a->ui().TUser->clearSelection();
  a->UserRow("UID-BOB")->setSelected(true);
  a->ui().BExpel->trigger();
  ASSERT_TRUE(Until([&] { return bob.Window(cid) == nullptr; })) << bob.client->Log() << ServerTail();
  EXPECT_TRUE(Until([&] { return anna.Rows(cid) == std::vector<QString>{"Anna"}; }));
}

TEST_F(ChatWindowE2E, AGrantedModeratorGetsTheBarAndAThirdMemberJoins) {
  WindowClient carl{"UID-CARL", "Carl"};
  StartClient(*carl.client);
  carl.client->rt().state().run.OwnIdentity = carl.identity;
  const std::string cid =
      anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}, {"Carl", {"UID-CARL"}}}, "General Discussion");
  const std::vector<QString> all{"Anna", "Bob", "Carl"};
  ASSERT_TRUE(Until([&] { return anna.Rows(cid) == all && bob.Rows(cid) == all && carl.Rows(cid) == all; }))
      << carl.client->Log() << ServerTail();
  w::TFChat* a = anna.Window(cid);
  a->UserRow("UID-BOB")->setSelected(true);
  a->ui().BGrantModerator->trigger();
  w::TFChat* b = bob.Window(cid);
  ASSERT_TRUE(Until([&] { return b->ui().TModerator->isVisibleTo(b); })) << bob.client->Log();
  EXPECT_FALSE(carl.Window(cid)->ui().TModerator->isVisibleTo(carl.Window(cid)));
  EXPECT_TRUE(Until([&] { return carl.Window(cid)->system_document()->toPlainText().contains("Bob is now moderating."); }));
  // The bar's pictures and the members' states are told apart, the moderator's from Away's too.
  std::vector<std::pair<std::string, QIcon>> pictures{{"listening", w::ImageListIcon(client::kChatImageListening)},
                                                      {"present", w::ImageListIcon(client::kChatImagePresent)},
                                                      {"Away status", w::ImageListIcon(106)}};
  for (QAction* tool : {a->ui().BPrivateMsg, a->ui().BPrivateChat, a->ui().BGrantModerator, a->ui().BGrantAddPart})
    pictures.emplace_back(tool->objectName().toStdString(), tool->icon());
  EXPECT_EQ(test_support::LookAlikes(pictures), std::vector<std::string>{});
  a->ui().EChat->setText("Welcome, see www.example.com");
  a->SendLine();
  carl.Window(cid)->ui().EChat->setText("thanks");
  ASSERT_TRUE(Until([&] { return bob.ChatLines(cid).size() == 1 && bob.Typing(cid, "UID-CARL") == "thanks"; }));
  if (const char* folder = std::getenv("TAVREL_SHOTS")) {
    b->resize(640, 420);
    b->show();
    b->raise();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(b, 5000));
    QTest::qWait(200);
    EXPECT_TRUE(b->grab().save(QString::fromLocal8Bit(folder) + "/chat_room.png"));
    // On a real display the whole screen too, as its window manager frames the window.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      b->FitToScreen();
      QTest::qWait(500);
      EXPECT_TRUE(b->screen()->grabWindow(0).save(QString::fromLocal8Bit(folder) + "/chat_room_screen.png"));
    }
  }
  // Set password from the moderators' bar.
  anna.windows->prompts.password = [] { return std::optional<QString>(QStringLiteral("pw")); };
  a->ui().BPassword->trigger();
  EXPECT_TRUE(Until([&] { return bob.rooms->SearchChat(cid)->HasPassword; })) << bob.client->Log();
  // The window's toggles are kept for the next chat window.
  a->ui().BRotate->setChecked(true);
  a->close();
  EXPECT_EQ(anna.client->rt().store().ReadBool(client::FormKey("FChat"), "BRotate.Down"), std::optional<bool>(true));
  EXPECT_EQ(anna.Window(cid), nullptr);
  EXPECT_EQ(anna.confirmations,
            std::vector<QString>{"Completely close this private chat room for all participants?"});
  EXPECT_TRUE(Until([&] { return bob.Rows(cid) == std::vector<QString>{"Bob", "Carl"}; }));
}

// A member's window that goes while its Export, Print or Set Password dialog is open (the owner
// closes the room for all, or expels the member): the dialog is the window's own and goes with
// it, and the click under it has long returned.
TEST_F(ChatWindowE2E, AWindowThatGoesWhileItsDialogIsOpenTakesTheDialogAlong) {
  anna.windows->confirm = [](const QString&, bool&) { return true; };
  const std::vector<QString> both{"Anna", "Bob"};
  for (const char* button : {"BExport", "BPrint", "BPassword"}) {
    for (const bool expel : {false, true}) {
      SCOPED_TRACE(std::string(button) + (expel ? " expelled" : " closed for all"));
      const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "Short Lived");
      ASSERT_TRUE(Until([&] { return anna.Rows(cid) == both && bob.Rows(cid) == both; })) << ServerTail();
      w::TFChat* a = anna.Window(cid);
      a->UserRow("UID-BOB")->setSelected(true);
      a->ui().BGrantModerator->trigger();
      const QPointer<w::TFChat> b = bob.Window(cid);
      ASSERT_TRUE(Until([&] { return b->ui().TModerator->isVisibleTo(b); })) << bob.client->Log();
      const auto go = [&] {
        if (!expel) {
          a->close();
          return;
        }
        a->ui().TUser->clearSelection();
        a->UserRow("UID-BOB")->setSelected(true);
        a->ui().BExpel->trigger();
      };
      test_support::WindowGoesUnderItsDialog(b, button, go, [](const std::function<bool()>& done) { return Until(done); });
      if (QPointer<w::TFChat> left = anna.Window(cid)) left->close();
      ASSERT_TRUE(Until([&] { return anna.rooms->SearchChat(cid) == nullptr; }));
    }
  }
  EXPECT_EQ(bob.client->Log().find("Exception"), std::string::npos) << bob.client->Log();
}

// The owner's close-all question waits on the user while records keep arriving: a room the
// server deletes meanwhile is gone when the answer comes, and the leave goes on without it.
TEST_F(ChatWindowE2E, ARoomDeletedWhileTheCloseAllQuestionWaitsIsLeftCleanly) {
  const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "Short Lived");
  const std::vector<QString> both{"Anna", "Bob"};
  ASSERT_TRUE(Until([&] { return anna.Rows(cid) == both && bob.Rows(cid) == both; })) << ServerTail();
  bool asked = false;
  anna.windows->confirm = [&](const QString&, bool&) {
    asked = true;
    TaggedRecord deleted = TaggedRecord::WithMessage(920);
    deleted.AddString(9, cid).AddString(105, cid);
    anna.rooms->cInChatRoomDelete(deleted);
    EXPECT_EQ(anna.rooms->SearchChat(cid), nullptr);
    return true;
  };
  anna.Window(cid)->close();
  EXPECT_TRUE(asked);
  EXPECT_EQ(anna.rooms->SearchChat(cid), nullptr);
  EXPECT_EQ(anna.client->Log().find("Exception"), std::string::npos) << anna.client->Log();
}

// Private Message on a member opens a message window to that member, shown, through the
// program's own composer; nothing hidden is left behind.
TEST_F(ChatWindowE2E, PrivateMessageOpensAShownMessageToTheSelectedMember) {
  const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "Chatter");
  const std::vector<QString> both{"Anna", "Bob"};
  ASSERT_TRUE(Until([&] { return anna.Rows(cid) == both; })) << ServerTail();
  std::vector<client::RecipientList> asked;
  anna.windows->prompts.private_message = [&](const client::RecipientList& people) { asked.push_back(people); };
  w::TFChat* a = anna.Window(cid);
  a->UserRow("UID-BOB")->setSelected(true);
  const std::size_t composers = anna.client->rt().windows().composers().size();
  a->ui().BPrivateMsg->trigger();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].size(), 1u);
  EXPECT_EQ(asked[0][0].display, "Bob");
  EXPECT_EQ(asked[0][0].objects, std::vector<std::string>{"UID-BOB"});
  EXPECT_EQ(anna.client->rt().windows().composers().size(), composers) << "a composer nobody shows";
  anna.windows->prompts.private_message = {};
}

// A room window that opens takes the keyboard only while "bring to the front" is on.
TEST_F(ChatWindowE2E, AnOpeningWindowComesToTheFrontOnlyWhenTheOptionSaysSo) {
  const std::string key = bob.client->rt().settings().SettingsKey("FOptions");
  for (const bool top : {false, true}) {
    SCOPED_TRACE(top);
    bob.client->rt().store().WriteBool(key, "CChatTop.Checked", top);
    const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "Front");
    ASSERT_TRUE(Until([&] { return bob.Window(cid) && bob.Window(cid)->isVisible() && anna.Window(cid); }));
    // The offscreen platform activates every window it shows; what the window asks of the
    // window manager is the flag it is shown with.
    w::TFChat* b = bob.Window(cid);
    EXPECT_EQ(b->testAttribute(Qt::WA_ShowWithoutActivating), !top);
    b->close();
    anna.Window(cid)->close();
    ASSERT_TRUE(Until([&] { return !bob.Window(cid) && !anna.Window(cid); }));
  }
}

bool SameIcon(const QIcon& a, const QIcon& b) { return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage(); }

// The window as it opens and as its tools act: the room in the caption while it flashes too, a
// system pane that would hide the chat, the screen's free area, the export's start folder, the
// printer's failure, the find dialog, and a picture on every tool.
TEST_F(ChatWindowE2E, TheWindowOpensFitsAndItsToolsAct) {
  // A system pane stored at almost the whole height.
  anna.client->rt().store().WriteInteger(client::FormKey("FChat"), "Split1", 99);
  // Float was down when the last room window closed.
  anna.client->rt().store().WriteBool(client::FormKey("FChat"), "BFloat.Down", true);
  const std::string export_folder = anna.client->folder() + "exports";
  std::filesystem::create_directories(export_folder);
  anna.client->rt().state().policy.ExportFolder = export_folder;
  const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "Plans");
  const std::vector<QString> both{"Anna", "Bob"};
  ASSERT_TRUE(Until([&] { return anna.Rows(cid) == both && bob.Rows(cid) == both; })) << anna.client->Log();
  w::TFChat* a = anna.Window(cid);
  // The creator's window names the room like everybody's, and flashing leaves the caption as it
  // is (the window manager's urgency draws the eye): a screen reader or a task bar never reads an
  // empty name.
  EXPECT_EQ(a->windowTitle(), "Plans (Private)");
  EXPECT_EQ(bob.Window(cid)->windowTitle(), "Plans (Private)");
  EXPECT_TRUE(a->ui().BFloat->isChecked());
  EXPECT_TRUE(a->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(a->isVisible());
  EXPECT_FALSE(bob.Window(cid)->windowFlags() & Qt::WindowStaysOnTopHint);
  auto* flash = a->findChild<QTimer*>(QStringLiteral("TFlash"));
  ASSERT_NE(flash, nullptr);
  flash->setInterval(10);
  int ticks = 0;
  QStringList captions;
  const auto seen = QObject::connect(flash, &QTimer::timeout, [&] {
    ++ticks;
    if (!captions.contains(a->windowTitle())) captions << a->windowTitle();
  });
  a->StartFlash(true);
  ASSERT_TRUE(Until([&] { return ticks >= 6; }, 10000));
  QObject::disconnect(seen);
  a->StartFlash(false);
  EXPECT_EQ(captions, QStringList{QStringLiteral("Plans (Private)")});
  EXPECT_EQ(a->windowTitle(), "Plans (Private)");

  const int split_height = a->ui().Split1->height();
  EXPECT_LE(a->ui().Split1->sizes().value(0), split_height - 40) << split_height;

  // Reaching below and past the free area: moved to its top left, shrunk to its size less 30.
  const QRect area = a->screen()->availableGeometry();
  a->setGeometry(area.left() + 50, area.top() + 60, area.width() + 100, area.height() + 100);
  a->FitToScreen();
  EXPECT_EQ(a->frameGeometry(), QRect(area.left(), area.top(), area.width() - 30, area.height() - 30));

  QString start;
  anna.windows->prompts.export_name = [&](const QString& folder) {
    start = folder;
    return QString();
  };
  a->ui().BExport->trigger();
  EXPECT_EQ(start.toStdString(), export_folder);
  anna.client->rt().state().policy.ExportFolder = anna.client->folder() + "missing";
  a->ui().BExport->trigger();
  EXPECT_EQ(start.toStdString(), anna.client->rt().state().run.ProgramFolder);

  std::vector<QString> told;
  anna.windows->prompts.inform = [&](const QString& text) { told.push_back(text); };
  const std::string printed = anna.client->folder() + "chat.pdf";
  for (const std::string& target : {anna.client->folder() + "no folder/chat.pdf", printed}) {
    anna.windows->prompts.print_dialog = [&](QPrinter& printer) {
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(QString::fromStdString(target));
      return true;
    };
    a->ui().BPrint->trigger();
  }
  EXPECT_EQ(told, std::vector<QString>{"The default printer is not available."});
  EXPECT_TRUE(std::filesystem::exists(printed));

  // Find: the dialog searches the chat view.
  a->ui().EChat->setText("the plan is ready");
  a->SendLine();
  ASSERT_TRUE(Until([&] { return anna.ChatLines(cid).size() == 1; }));
  QAction* find = a->findChild<QAction*>("MFind");
  ASSERT_NE(find, nullptr);
  find->trigger();
  auto* dialog = a->findChild<w::FindReplace*>("DFind");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  dialog->SetFindText("plan");
  EXPECT_TRUE(dialog->FindNext());
  EXPECT_EQ(a->ui().RChat->textCursor().selectedText(), "plan");
  dialog->close();
  // A right click on the selection keeps it for Copy; outside it, the selection goes.
  QTextBrowser* view = a->ui().RChat;
  const auto right_click = [&](int position) {
    QTextCursor at(view->document());
    at.setPosition(position);
    const QPoint point = view->cursorRect(at).center();
    emit view->customContextMenuRequested(point);
    if (auto* menu = a->findChild<QMenu*>("PRChat")) menu->hide();
  };
  right_click(view->textCursor().selectionStart() + 2);
  EXPECT_EQ(view->textCursor().selectedText(), "plan");
  right_click(0);
  EXPECT_FALSE(view->textCursor().hasSelection());

  // Public or private: the button's picture and hint follow it.
  EXPECT_TRUE(SameIcon(a->ui().BPublicPrivate->icon(), w::ImageListIcon(w::kRoomImagePrivate)));
  EXPECT_EQ(a->ui().BPublicPrivate->toolTip(), "Make public");
  a->ui().BPublicPrivate->trigger();
  EXPECT_TRUE(SameIcon(a->ui().BPublicPrivate->icon(), w::ImageListIcon(w::kRoomImagePublic)));
  EXPECT_EQ(a->ui().BPublicPrivate->toolTip(), "Make private");
  EXPECT_TRUE(Until([&] { return bob.Window(cid)->windowTitle() == "Plans (Public)"; }));
  for (QToolBar* bar : {a->ui().TButton, a->ui().TModerator})
    for (QAction* action : bar->actions()) {
      if (!action->isSeparator() && !qobject_cast<QWidgetAction*>(action)) {
        EXPECT_FALSE(action->icon().isNull()) << action->objectName().toStdString();
      }
    }
}

// The keyboard: any key stops the flashing wherever the focus is, a character typed in the
// member list goes to the chat edit while the keys that move stay in the list, and every
// control the keyboard reaches has a name for screen readers. The export writes the text as
// Unicode or in the code page as "Use Unicode language settings" says.
TEST_F(ChatWindowE2E, KeysStopTheFlashingAndKeepTheListUsableAndTheExportFollowsTheUnicodeOption) {
  const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "Caf\u00e9");
  const std::vector<QString> both{"Anna", "Bob"};
  ASSERT_TRUE(Until([&] { return anna.Rows(cid) == both && bob.Rows(cid) == both; })) << anna.client->Log();
  w::TFChat* a = anna.Window(cid);
  auto* flash = a->findChild<QTimer*>("TFlash");
  ASSERT_NE(flash, nullptr);
  a->StartFlash(true);
  QTest::keyClick(a->ui().EChat, Qt::Key_H);
  EXPECT_FALSE(flash->isActive()) << "a key in the chat edit";
  a->StartFlash(true);
  QTest::keyClick(a->title_edit(), Qt::Key_End);
  EXPECT_FALSE(flash->isActive()) << "a key in the room's title";
  a->StartFlash(true);
  a->findChild<QAction*>("MFind")->trigger();
  EXPECT_FALSE(flash->isActive()) << "a pop-up menu click";
  if (auto* dialog = a->findChild<QWidget*>("DFind")) dialog->close();

  QTreeWidget* list = a->ui().TUser;
  a->ui().EChat->clear();
  list->setFocus();
  list->setCurrentItem(list->topLevelItem(0));
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(a->focusWidget(), list) << "an arrow moves in the list";
  EXPECT_NE(list->currentItem(), list->topLevelItem(0));
  QTest::keyClick(list, Qt::Key_Tab);
  EXPECT_EQ(a->focusWidget(), a->ui().RSystem) << "Tab goes on in the tab order";
  EXPECT_TRUE(a->ui().EChat->text().isEmpty());
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Y);
  EXPECT_EQ(a->focusWidget(), a->ui().EChat) << "a character goes to the chat edit";
  EXPECT_EQ(a->ui().EChat->text(), "y");
  EXPECT_EQ(test_support::UnnamedControls(*a), std::vector<std::string>{});

  a->ui().EChat->setText(QStringLiteral("caf\u00e9 \u0438 \u20ac"));
  a->SendLine();
  ASSERT_TRUE(Until([&] { return anna.ChatLines(cid).size() == 1; }));
  const std::string path = anna.client->folder() + "unicode.rtf";
  for (const bool unicode : {false, true}) {
    SCOPED_TRACE(unicode);
    anna.client->rt().settings().mutable_options().Unicode = unicode;
    ASSERT_TRUE(a->ExportTo(QString::fromStdString(path)));
    std::stringstream rtf;
    rtf << std::ifstream(path).rdbuf();
    // The code page holds the accent and the euro sign; the Cyrillic letter stays Unicode.
    EXPECT_EQ(rtf.str().find("caf\\'e9 \\u1080? \\'80") != std::string::npos, !unicode) << rtf.str();
    EXPECT_EQ(rtf.str().find("caf\\u233? \\u1080? \\u8364?") != std::string::npos, unicode) << rtf.str();
    QTextDocument back;
    w::ReadRtf(rtf.str(), back);
    EXPECT_EQ(back.toPlainText(), a->chat_document()->toPlainText());
  }

  // A new line shows, in the system view too, also after the reader scrolled back.
  QScrollBar* system_bar = a->ui().RSystem->verticalScrollBar();
  EXPECT_TRUE(Until([&] { return system_bar->maximum() > 0 && system_bar->value() == system_bar->maximum(); }))
      << system_bar->value() << " of " << system_bar->maximum();
  // A smaller window lays the lines out again: the newest stays in sight.
  a->resize(a->width() - 200, a->height() - 120);
  EXPECT_TRUE(Until([&] { return system_bar->value() == system_bar->maximum(); }, 2000))
      << system_bar->value() << " of " << system_bar->maximum();
  a->PasteText(QStringLiteral("line\r\n").repeated(40));
  ASSERT_TRUE(Until([&] { return anna.ChatLines(cid).size() == 42; }));
  QScrollBar* bar = a->ui().RChat->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->triggerAction(QAbstractSlider::SliderToMinimum);  // as the reader drags it
  EXPECT_EQ(bar->value(), 0);
  a->ui().EChat->setText("newest");
  a->SendLine();
  ASSERT_TRUE(Until([&] { return anna.ChatLines(cid).size() == 43; }));
  EXPECT_EQ(bar->value(), bar->maximum());

  // Closing a flashing window gives the tray its icon back.
  a->StartFlash(true);
  EXPECT_TRUE(anna.client->rt().windows().tray_animating());
  a->close();
  EXPECT_FALSE(anna.client->rt().windows().tray_animating());
}

// A modal box would hold the whole client while it waits: after a bound the test closes it and fails.
void FailOnModalBox() {
  QTimer::singleShot(20000, qApp, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      ADD_FAILURE() << "a modal box waits for the answer";
      modal->close();
    }
  });
}

// An invitation asks through the proceed prompt and waits for nobody meanwhile: Yes opens the
// room; No leaves it, so the room's later lines reach Bob no more and Anna no longer lists him.
TEST_F(ChatWindowE2E, AnInvitationAsksWithoutWaitingYesOpensNoLeaves) {
  const std::string key = bob.client->rt().settings().SettingsKey("FOptions");
  for (const auto& [name, on] : {std::pair{"RChatPrompt", true}, {"RChatShow", false}, {"RChatShowInactive", false}})
    bob.client->rt().store().WriteBool(key, std::string(name) + ".Checked", on);
  FailOnModalBox();
  const auto prompt_of = [&](const std::string& cid) -> w::TFProceed* {
    w::TFChat* win = bob.Window(cid);
    return win ? win->proceed_prompt() : nullptr;
  };
  const std::string first = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "General Discussion");
  ASSERT_TRUE(Until([&] { return prompt_of(first) && prompt_of(first)->isVisible(); })) << bob.client->Log();
  w::TFProceed* prompt = prompt_of(first);
  EXPECT_EQ(prompt->findChild<QLabel*>("LMsg")->text(), "You have been invited to enter a chat room, Proceed?");
  EXPECT_FALSE(bob.Window(first)->isVisible());
  // Meanwhile Bob's client goes on: it answers the room's roll call, so Anna's room lists him
  // before he says Yes.
  const std::vector<QString> both{"Anna", "Bob"};
  EXPECT_TRUE(Until([&] { return anna.Rows(first) == both; })) << anna.client->Log() << ServerTail();
  EXPECT_TRUE(prompt->isVisible());
  QTest::mouseClick(prompt->findChild<QPushButton*>("BYes"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return bob.Window(first)->isVisible() && anna.Rows(first) == both; })) << bob.client->Log();
  EXPECT_TRUE(Until([&] { return prompt_of(first) == nullptr; }));

  const std::string second = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "Private Discussion");
  ASSERT_TRUE(Until([&] { return prompt_of(second) && prompt_of(second)->isVisible(); })) << bob.client->Log();
  // Anna's roll call follows the invitation: a No before it arrives would find Bob alone in a
  // private room, and the last one out closes it for everybody. No user answers that fast.
  ASSERT_TRUE(Until([&] {
    const auto* room = bob.rooms->SearchChat(second);
    return room && room->Users.contains("UID-ANNA");
  })) << bob.client->Log();
  QTest::mouseClick(prompt_of(second)->findChild<QPushButton*>("BNo"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return prompt_of(second) == nullptr; }));
  // Bob's leave and a line after it go out on his link in that order: once Anna has the line,
  // the server has taken the leave.
  bob.Window(first)->ui().EChat->setText("left the other");
  bob.Window(first)->SendLine();
  ASSERT_TRUE(Until([&] { return anna.ChatLines(first).size() == 1; })) << anna.client->Log();
  // A line in the left room, then one in the room Bob is in: once the second arrives, the
  // first would have arrived before it.
  anna.Window(second)->ui().EChat->setText("not for Bob");
  anna.Window(second)->SendLine();
  anna.Window(first)->ui().EChat->setText("for Bob");
  anna.Window(first)->SendLine();
  ASSERT_TRUE(Until([&] { return bob.ChatLines(first).size() == 2; })) << bob.client->Log();
  EXPECT_EQ(bob.Window(second), nullptr);
  EXPECT_EQ(bob.rooms->SearchChat(second), nullptr) << "a private room left is forgotten";
  EXPECT_TRUE(Until([&] { return anna.Rows(second) == std::vector<QString>{"Anna"}; })) << anna.client->Log();
}

// Bob is expelled from a room with a password while his link is down. Back, the room will not
// take him: his window says so by the room's name on its status line and among its system
// lines, without a box, and takes no line; closed, it leaves the room listed, and the password
// brings him back in.
TEST_F(ChatWindowE2E, ARefusedReturnIsToldInTheWindowAndThePasswordBringsHimBack) {
  FailOnModalBox();
  const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "General Discussion");
  const std::vector<QString> both{"Anna", "Bob"};
  ASSERT_TRUE(Until([&] { return anna.Rows(cid) == both && bob.Rows(cid) == both; })) << ServerTail();
  anna.rooms->cOutChatPasswordSet(cid, "Tangerine");
  ASSERT_TRUE(Until([&] { return bob.rooms->SearchChat(cid)->HasPassword; }));

  const auto offline = [&] {
    const auto lines = Log();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" user offline."); });
  };
  const auto before = offline();
  const std::string location = bob.client->rt().state().run.CurrentLocationID;
  bob.client->rt().links().connecting().cDisconnect();
  ASSERT_TRUE(Until([&] { return offline() > before; })) << ServerTail();
  anna.rooms->cOutChatUserExpel(cid, "UID-BOB");
  ASSERT_TRUE(Until([&] {
    sqlite::Error error;
    auto db = sqlite::Database::Open(data_ / "TDChat", sqlite::Database::Access::kReadOnly, &error);
    std::vector<std::string> admitted{"UID-BOB"};
    if (db) {
      store::ReadRows(*db, store::kChatLayout, [&](const store::RowView& row) {
        admitted = store::DecodeTextList(row.Blob("Admitted"));
        return false;
      }, error, cid);
    }
    return std::find(admitted.begin(), admitted.end(), "UID-BOB") == admitted.end();
  })) << ServerTail();

  bob.client->rt().state().run.CurrentLocationID = location;
  bob.client->rt().links().connecting().cConnectTCP(location);
  const QString refused = "You were denied access to the chat room General Discussion.";
  const auto status_says = [&](const QString& text) {
    w::TFChat* win = bob.Window(cid);
    if (!win) return false;
    for (const QLabel* label : win->findChildren<QLabel*>())
      if (label->accessibleDescription() == text && label->text() == text) return true;
    return false;
  };
  ASSERT_TRUE(Until([&] { return status_says(refused); })) << bob.client->Log() << ServerTail();
  w::TFChat* win = bob.Window(cid);
  EXPECT_EQ(win->system_document()->lastBlock().text().trimmed().isEmpty()
                ? win->system_document()->lastBlock().previous().text()
                : win->system_document()->lastBlock().text(),
            refused);
  EXPECT_FALSE(win->ui().EChat->isEnabled());
  EXPECT_TRUE(bob.Rows(cid).empty());
  EXPECT_FALSE(bob.rooms->SearchChat(cid)->Rejoining);

  win->close();
  ASSERT_TRUE(Until([&] { return bob.Window(cid) == nullptr; }));
  ASSERT_NE(bob.rooms->SearchChat(cid), nullptr) << "still listed, to be joined again";
  bob.rooms->JoinChatRoom(cid, "Tangerine");
  ASSERT_TRUE(Until([&] { return bob.Rows(cid) == both && anna.Rows(cid) == both; })) << bob.client->Log() << ServerTail();
  EXPECT_TRUE(bob.Window(cid)->ui().EChat->isEnabled());
  EXPECT_TRUE(bob.rooms->cOutChatKeys(cid, "back with the password"));
  EXPECT_TRUE(Until([&] { return anna.ChatLines(cid).contains("<Bob> back with the password"); })) << anna.client->Log();
}

}  // namespace
}  // namespace tavrel::e2e
