// Opens every small dialog and the recipient picker with sample content on
// the display it is given and writes one PNG each into the folder named by its argument, as
// the X server shows them.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <functional>

#include "client/core/headless_windows.h"
#include "client/windows/instant_button.h"
#include "client/windows/message_composer.h"
#include "client/windows/message_properties.h"
#include "client/windows/message_viewer.h"
#include "client/windows/recipient_picker.h"
#include "protocol/compression.h"
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextImageFormat>
#include <fstream>
#include "client/windows/macros.h"
#include "client/windows/shortcuts_pane.h"
#include "client/windows/small_dialogs.h"
#include "ui_FAdd.h"
#include "ui_FCombo.h"
#include "ui_FConfirm.h"
#include "ui_FEdit.h"
#include "ui_FLogon.h"
#include "ui_FPassword.h"
#include "ui_FShortMacro.h"
#include "ui_FShortProp.h"
#include "tests/support/window_shot.h"

using namespace tavrel;
using namespace tavrel::client;
using namespace tavrel::client::windows;

namespace {

// Returns whether ShootWindow gave a non-null result. The window is hidden afterwards in either
// case, so a window that is shot twice (the macro and shortcut dialogs) is hidden between its two
// shots.
bool Shoot(QWidget& window, const QString& folder, const QString& name) {
  const bool saved = !tavrel::test_support::ShootWindow(window, folder, name).isNull();
  window.hide();
  return saved;
}

// Builds a sample directory user. The one group string is both the only key of GroupNodes (mapped
// to 0) and the only membership. The email stays empty unless one is given.
std::unique_ptr<TUser> User(std::string uid, std::string name, std::string group, std::int32_t status,
                            std::string email = {}) {
  auto user = std::make_unique<TUser>();
  user->UID = std::move(uid);
  user->Identity = std::move(name);
  user->GroupNodes.emplace(group, 0);
  user->Memberships = {group};
  user->StatusCode = status;
  user->EMail = std::move(email);
  return user;
}

}  // namespace

// Exits with 2 when no folder is given, 1 when any shot failed and 0 when every shot was saved.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  // The result of mkpath is not checked; the shots themselves report whether anything could be
  // written.
  QDir().mkpath(folder);
  // Placements go to a settings folder of this run only.
  const QTemporaryDir config;
  // The store lives in the temporary folder, which is removed when config goes out of scope at the
  // end of main. Every dialog that takes a store gets this one.
  tavrel::platform::SettingsStore store(config.path().toStdString());
  // Each shot is folded in with &=, so one failure makes the run return 1 while the remaining
  // windows are still shot.
  bool ok = true;

  {
    // Each window lives in its own block, so it is destroyed before the next one is built.
    TFMsg box;
    box.SetText("You are not connected to a server at this time.  The Tavrel client is unable to communicate.");
    ok &= Shoot(box, folder, "FMsg");
  }
  {
    TFProceed prompt;
    prompt.SetTarget(ProceedKind::kMessage, {}, {});
    prompt.Execute("You have received a new message.  Display this message?");
    ok &= Shoot(prompt, folder, "FProceed");
  }
  {
    TFConfirm confirm;
    confirm.Prepare("Permanently delete these items?", true, true);
    ok &= Shoot(confirm, folder, "FConfirm");
  }
  {
    TFEdit edit(&store);
    edit.SetPrompt("EMail", "EMail", "Add the following email address to the recipient list for this message.");
    edit.SetItem("dana@example.org");
    ok &= Shoot(edit, folder, "FEdit");
  }
  {
    TFCombo combo(&store);
    combo.SetPrompt("Message Macros", "Macro", "Choose the message macro to run.");
    combo.SetItems({"Fire drill", "Network maintenance tonight", "Lunch is served"});
    // Selects the first of the three items so the shot shows a chosen macro.
    combo.ui().CCombo->setCurrentIndex(0);
    ok &= Shoot(combo, folder, "FCombo");
  }
  {
    TFLogon logon(&store);
    logon.SetAccount("dana");
    logon.ui().EPassword->setText("secret");
    ok &= Shoot(logon, folder, "FLogon");
  }
  {
    TFPassword password(&store);
    password.ui().EPassword->setText("secret");
    password.ui().EPassword2->setText("secret");
    ok &= Shoot(password, folder, "FPassword");
  }
  {
    TFShortMacro macro;
    TMacro sample;
    sample.send = true;
    sample.popup = true;
    sample.button = true;
    sample.hot_key = "Ctrl+Alt+R";
    macro.Load(sample);
    ok &= Shoot(macro, folder, "FShortMacro");
    // Index 2 turns to the third page, which is shot under its own name after the first page.
    macro.ui().PageControl->setCurrentIndex(2);
    ok &= Shoot(macro, folder, "FShortMacro-hotkey");
  }
  {
    TFShortProp properties({});
    ShortcutRow sample;
    sample.Identity = "Dana Whitfield";
    sample.ShowOnline = true;
    sample.Default = "Chat";
    sample.SoundOnlineSpecify = true;
    sample.SoundOnline = "/usr/share/sounds/knock.wav";
    properties.Load(sample, true);
    ok &= Shoot(properties, folder, "FShortProp");
    // Index 1 is the second page, shot after the first.
    properties.ui().PageControl->setCurrentIndex(1);
    ok &= Shoot(properties, folder, "FShortProp-sounds");
  }
  {
    TFSecurityMsg notice;
    notice.SetText("Security",
                   "Tavrel is authenticating your logon using a signed, digital certificate and public key "
                   "encryption.  Please wait ...");
    ok &= Shoot(notice, folder, "FSecurityMsg");
  }
  {
    TFSplash splash;
    splash.SetVersion("Tavrel " TAVREL_VERSION_TEXT);
    splash.SetStep("Initializing network protocols ...");
    ok &= Shoot(splash, folder, "FSplash");
  }
  {
    ClientPolicy policy;
    UserMap users;
    users.emplace("{U1}", User("{U1}", "Dana Kowalski", "G=Sales.Staff", 1, "dana@example.org"));
    users.emplace("{U2}", User("{U2}", "Ola Nowak", "G=Sales.Staff", 4));
    users.emplace("{U3}", User("{U3}", "Kim Berg", "G=Operations.Staff", 3, "kim@example.org"));
    users.emplace("{U4}", User("{U4}", "Rolf Adler", "G=Operations.Staff", 2));
    users.emplace("{U5}", User("{U5}", "Rita Lang", "W=Home", 1));
    HeadlessWindows prompts(store, policy);
    // The context holds the policy, the five sample users and the prompts built just above.
    TFAdd picker(PickerContext{{policy, users, true, nullptr}, prompts, nullptr});
    picker.SetHeader("Recipients", "  To:");
    picker.set_email(true);
    picker.resize(620, 420);
    // Adds one group recipient that carries the UIDs of both Operations users, and one SMTP
    // address whose only member is itself.
    picker.AddObjects({Recipient{"G=Operations.Staff", {"{U3}", "{U4}"}},
                       Recipient{"SMTP=boss@example.org", {"SMTP=boss@example.org"}}});
    // Expands the whole tree so that nested entries are visible. The exact, recursive search then
    // selects every item titled "Dana Kowalski" before cShowSelected runs.
    picker.ui().TDirectory->expandAll();
    for (auto* item : picker.ui().TDirectory->findItems("Dana Kowalski", Qt::MatchExactly | Qt::MatchRecursive)) {
      item->setSelected(true);
    }
    picker.cShowSelected();
    ok &= Shoot(picker, folder, "FAdd");
  }
  {
    ClientState state;
    state.run.ServerMode = true;
    UserMap users;
    HeadlessWindows prompts(store, state.policy);
    MessageParts parts;
    parts.state = &state;
    parts.users = &users;
    parts.windows = &prompts;
    // Identity and time are fixed lambdas, so every run renders the same sender and timestamp.
    parts.identity = [] { return std::string("Dana Kowalski"); };
    parts.now = [] { return 46000.4; };
    {
      TFMessageOut empty(parts, 1);
      // Keeps Qt from deleting this stack-allocated window if it is ever closed. The same holds
      // for each composer and viewer below.
      empty.setAttribute(Qt::WA_DeleteOnClose, false);
      empty.resize(640, 440);
      ok &= Shoot(empty, folder, "FMessageOut-empty");
    }
    // Draws a small chart of three coloured bars on white. It is used as the inline picture of the
    // sample body.
    QImage chart(120, 60, QImage::Format_RGB32);
    chart.fill(Qt::white);
    {
      QPainter painter(&chart);
      painter.fillRect(10, 30, 20, 25, QColor(0x33, 0x66, 0xcc));
      painter.fillRect(45, 15, 20, 40, QColor(0xcc, 0x66, 0x33));
      painter.fillRect(80, 5, 20, 50, QColor(0x33, 0x99, 0x33));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    chart.save(&buffer, "PNG");
    // The PNG bytes are embedded as a base64 data URL, so the picture travels inside the image
    // name and needs no file.
    const QString picture = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
    // Writes the same sample body into any document: a bold 12-point heading, a line of plain text
    // with a blue underlined link, the picture, and then three buttons. RegisterButtons is called
    // on the document before any InsertButton.
    auto fill = [&](QTextDocument& document) {
      RegisterButtons(document);
      QTextCursor cursor(&document);
      QTextCharFormat bold;
      bold.setFontWeight(QFont::Bold);
      bold.setFontPointSize(12);
      cursor.insertText("Quarterly budget", bold);
      cursor.insertBlock();
      QTextCharFormat plain;
      cursor.insertText("Please look at the figures below and tell me whether you agree. Details: ", plain);
      QTextCharFormat link;
      link.setAnchor(true);
      link.setAnchorHref("https://intranet.example.org/budget");
      link.setForeground(Qt::blue);
      link.setFontUnderline(true);
      cursor.insertText("https://intranet.example.org/budget", link);
      cursor.insertBlock();
      QTextImageFormat image;
      image.setName(picture);
      cursor.insertImage(image);
      cursor.insertBlock();
      // Agree and Disagree (states 7 and 8) get delivery_response true. "Call me" (state 1) gets
      // false.
      for (const auto& [caption, state] : std::vector<std::pair<std::string, int>>{{"Agree", 7}, {"Disagree", 8}, {"Call me", 1}}) {
        MessageButton button;
        button.caption = caption;
        button.delivery_response = state != 1;
        button.state = state;
        InsertButton(cursor, button);
        cursor.insertText(" ", plain);
      }
    };
    // A real file is written in the temporary folder, so cAddFile attaches an existing file.
    const QString attachment = config.path() + "/budget-2027.xlsx";
    std::ofstream(attachment.toStdString()) << "figures";
    {
      TFMessageOut full(parts, 2);
      full.setAttribute(Qt::WA_DeleteOnClose, false);
      full.AddRecipients({Recipient{"G=Sales.Staff", {}}, Recipient{"Kim Berg", {"{U3}"}}});
      full.SetSubject("Budget 2027");
      fill(*full.document());
      // SettlePictures runs after the body is filled, so it sees the inserted picture.
      full.document()->SettlePictures();
      full.cAddFile(attachment);
      full.resize(640, 480);
      ok &= Shoot(full, folder, "FMessageOut-full");
    }
    {
      TFMessageProp properties(parts);
      MessageRecord defaults;
      defaults.expire_relative = true;
      defaults.expire_never = false;
      properties.Load(defaults);
      // Turns to the fifth page before the shot.
      properties.pages()->setCurrentIndex(4);
      ok &= Shoot(properties, folder, "FMessageProp");
    }
    {
      TFMessageButton editor(nullptr);
      MessageButton agree;
      agree.caption = "Agree";
      agree.delivery_response = true;
      agree.state = 7;
      editor.Load(agree);
      ok &= Shoot(editor, folder, "FMessageButton");
    }
    {
      // The body is built in a standalone document. It is then turned into marked text and a
      // button list, just as a sent message carries them.
      BodyDocument body;
      fill(body);
      body.SettlePictures();
      MessageRecord m;
      m.mid = "M";
      // The group has no UID. Kim Berg carries {U3}.
      m.recipients = {{"G=Sales.Staff", std::nullopt}, {"Kim Berg", std::string("{U3}")}};
      m.sender_identity = "Dana Kowalski";
      m.subject = "Budget 2027";
      m.sent_time = 46000.4;
      m.body = BodyWithMarkers(body);
      m.buttons = Buttons(body);
      // The attachment uses a Windows-style path and holds the same "figures" text, compressed.
      m.attachments = {{"C:\\Reports\\budget-2027.xlsx", CompressStream("figures")}};
      TFMessageIn viewer(parts, 3, nullptr);
      viewer.setAttribute(Qt::WA_DeleteOnClose, false);
      // The viewer is filled from the serialized record, so the shot shows what it decodes from
      // the stream.
      viewer.cStreamToMessage(WriteMessage(m));
      viewer.resize(640, 520);
      ok &= Shoot(viewer, folder, "FMessageIn");
    }
    {
      // Bulleted paragraphs written in the composer, then read in the viewer with a long To list.
      TFMessageOut bulleted(parts, 4);
      bulleted.setAttribute(Qt::WA_DeleteOnClose, false);
      bulleted.AddRecipients({Recipient{"Kim Berg", {"{U3}"}}});
      bulleted.SetSubject("Agenda");
      QTextCursor cursor(bulleted.document());
      cursor.insertText("Agenda for Monday:");
      for (const char* item : {"Budget 2027", "The new office in Lyon", "Holiday rota"}) {
        cursor.insertBlock();
        cursor.insertText(item);
      }
      // Block 0 is the heading, so the selection runs from the first item to the end and leaves
      // the heading unbulleted.
      cursor.setPosition(bulleted.document()->findBlockByNumber(1).position());
      cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
      bulleted.body()->setTextCursor(cursor);
      // The bullet action is found by its object name and triggered on the body's current
      // selection.
      bulleted.findChild<QAction*>("BBullet")->trigger();
      bulleted.resize(640, 440);
      ok &= Shoot(bulleted, folder, "FMessageOut-bullets");

      MessageRecord m;
      m.mid = "M2";
      // Twelve recipients, none with a UID, give a To list long enough to need more than one line.
      for (const char* name : {"Kim Berg", "Dana Kowalski", "Lars Nygaard", "Marta Ruiz", "Omar Haddad", "Priya Nair",
                               "G=Sales.Staff", "G=Support", "Tomas Novak", "Yuki Tanaka", "Ana Souza", "Ben Carter"}) {
        m.recipients.push_back({name, std::nullopt});
      }
      m.sender_identity = "Dana Kowalski";
      m.subject = "Agenda";
      m.sent_time = 46000.4;
      // The body is taken from the composer after bulleting, so the viewer shows exactly what the
      // composer produced.
      m.body = BodyWithMarkers(*bulleted.document());
      TFMessageIn viewer(parts, 5, nullptr);
      viewer.setAttribute(Qt::WA_DeleteOnClose, false);
      viewer.cStreamToMessage(WriteMessage(m));
      viewer.resize(640, 400);
      ok &= Shoot(viewer, folder, "FMessageIn-long-to");
    }
  }
  return ok ? 0 : 1;
}
