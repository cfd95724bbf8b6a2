// The small dialogs' answers, as the window interface hands them to the core.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>

#include "client/core/form_storage.h"
#include "client/core/headless_windows.h"
#include "client/windows/qt_windows.h"
#include "client/windows/small_dialogs.h"
#include "protocol/log_writer.h"
#include "temp_dir.h"
#include "tests/support/accessible_names.h"
#include "tests/support/open_watch.h"
#include "ui_FCombo.h"
#include "ui_FConfirm.h"
#include "ui_FEdit.h"
#include "ui_FMsg.h"
#include "ui_FPassword.h"

namespace tavrel::client::windows {
namespace {

// Runs `act` on the modal dialog once it is up (bounded wait), as a person would answer it;
// the flag it gives is set once it acted.
std::shared_ptr<bool> WhenModal(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer(qApp);
  auto deadline = std::make_shared<int>(0);
  auto acted = std::make_shared<bool>(false);
  QObject::connect(timer, &QTimer::timeout, [timer, act, deadline, acted] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal->isVisible()) {
      timer->stop();
      timer->deleteLater();
      act(modal);
      *acted = true;
    } else if (++*deadline > 500) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no modal dialog appeared";
    }
  });
  timer->start(10);
  return acted;
}

// Waits until the answer `acted` gave has closed its dialog; the prompts do not wait for it.
void Answered(const std::shared_ptr<bool>& acted) {
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const QWidget* modal = QApplication::activeModalWidget();
        return *acted && (modal == nullptr || !modal->isVisible());
      },
      10000));
}

class SmallDialogsTest : public ::testing::Test {
 protected:
  SmallDialogsTest()
      : store_(dir_.File("config")), headless_(store_, state_.policy), main_(store_, state_),
        windows_(headless_, main_, store_, state_) {}

  tavrel::testing::TempDir dir_;
  platform::SettingsStore store_;
  ClientState state_;
  HeadlessWindows headless_;
  TavrelMainWindow main_;
  QtWindows windows_;
};

// A message box's text may come from a server or another computer: it shows as it stands, and
// a picture it names is never read from this computer.
TEST_F(SmallDialogsTest, AMessageBoxShowsItsTextAsTextAndOpensNoLocalFile) {
  const std::string planted = dir_.File("planted.png");
  const auto watch = test_support::OpenWatch::Planted(planted);
  ASSERT_TRUE(watch.valid());
  const std::string text = "<b>Notice</b><img src=\"" + planted + "\">";
  QString shown;
  Qt::TextFormat format = Qt::AutoText;
  WhenModal([&](QWidget* dialog) {
    auto* label = dialog->findChild<QLabel*>("LMsg");
    ASSERT_NE(label, nullptr);
    dialog->grab();
    shown = label->text();
    format = label->textFormat();
    dialog->close();
  });
  windows_.TFMsgExecute(text);
  EXPECT_EQ(shown.toStdString(), text);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_FALSE(watch.Opened()) << "the picture the text named was opened";
}

TEST_F(SmallDialogsTest, MismatchedAndEmptyPasswordsKeepTheDialogOpen) {
  QStringList notices;
  TFPassword dialog(&store_, nullptr, [&](const QString& text) { notices << text; });
  EXPECT_EQ(dialog.windowTitle(), "Change Password");
  dialog.open();
  dialog.ui().EPassword->setText("secret");
  dialog.ui().EPassword2->setText("secreT");
  QTest::mouseClick(dialog.ui().BOK, Qt::LeftButton);
  EXPECT_EQ(notices, QStringList{"Passwords do not match, try again."});
  EXPECT_TRUE(dialog.isVisible());
  dialog.ui().EPassword->setText("  ");
  dialog.ui().EPassword2->setText("");
  QTest::mouseClick(dialog.ui().BOK, Qt::LeftButton);
  EXPECT_EQ(notices.back(), "Please provide a password.");
  EXPECT_TRUE(dialog.isVisible());
  // Blanks around either entry do not count; Enter in the retype field presses OK.
  dialog.ui().EPassword->setText(" secret");
  dialog.ui().EPassword2->setText("secret  ");
  dialog.ui().EPassword2->setFocus();
  QTest::keyClick(dialog.ui().EPassword2, Qt::Key_Return);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Password(), "secret");
  EXPECT_EQ(dialog.ui().EPassword2->text(), "secret");
}

TEST_F(SmallDialogsTest, ConfirmationAnswersAndItsBox) {
  struct Case {
    const char* press;  // nullptr: the close box
    ConfirmAnswer answer;
  };
  std::optional<std::pair<ConfirmAnswer, bool>> given;
  const auto answer = [&](ConfirmAnswer a, bool again) { given = std::make_pair(a, again); };
  for (const Case c : {Case{"BYes", ConfirmAnswer::kYes}, Case{"BNo", ConfirmAnswer::kNo},
                       Case{"BCancel", ConfirmAnswer::kCancel}, Case{nullptr, ConfirmAnswer::kClosed}}) {
    const auto acted = WhenModal([c](QWidget* modal) {
      EXPECT_TRUE(modal->findChild<QCheckBox*>("CFutureConfirmation")->isVisible());
      EXPECT_EQ(modal->findChild<QLabel*>("LMsg")->text(), "Delete it?");
      modal->findChild<QCheckBox*>("CFutureConfirmation")->setChecked(false);
      if (c.press != nullptr) {
        QTest::mouseClick(modal->findChild<QPushButton*>(c.press), Qt::LeftButton);
      } else {
        modal->close();
      }
    });
    given.reset();
    windows_.TFConfirmExecute(nullptr, "Delete it?", true, true, answer);
    Answered(acted);
    EXPECT_EQ(given, std::make_pair(c.answer, false)) << (c.press ? c.press : "close");
  }
  // A question that is not remembered hides the box and leaves the caller's value.
  const auto acted = WhenModal([](QWidget* modal) {
    EXPECT_FALSE(modal->findChild<QCheckBox*>("CFutureConfirmation")->isVisible());
    QTest::mouseClick(modal->findChild<QPushButton*>("BYes"), Qt::LeftButton);
  });
  given.reset();
  windows_.TFConfirmExecute(nullptr, "Try again?", true, false, answer);
  Answered(acted);
  EXPECT_EQ(given, std::make_pair(ConfirmAnswer::kYes, true));
}

TEST_F(SmallDialogsTest, ListPromptAnswersMinusOneForAnEmptyListAndTheFirstEntryOtherwise) {
  std::optional<int> index;
  const auto choose = [&](const std::shared_ptr<bool>& acted, const std::vector<std::string>& items) {
    index.reset();
    windows_.TFComboExecute(nullptr, "Macros", "Run", "Choose a macro.", items, [&](int chosen) { index = chosen; });
    Answered(acted);
  };
  choose(WhenModal([](QWidget* modal) { QTest::mouseClick(modal->findChild<QPushButton*>("BOK"), Qt::LeftButton); }), {});
  EXPECT_EQ(index, -1);

  const auto acted = WhenModal([](QWidget* modal) {
    EXPECT_EQ(modal->windowTitle(), "Macros");
    EXPECT_EQ(modal->findChild<QLabel*>("LTitle")->text(), "Run");
    auto* combo = modal->findChild<QComboBox*>("CCombo");
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(modal->focusWidget(), combo);
    QTest::keyClick(combo, Qt::Key_Return);  // Enter in the list presses OK
  });
  choose(acted, {"Fire drill", "Lunch"});
  EXPECT_EQ(index, 0);

  choose(WhenModal([](QWidget* modal) { QTest::mouseClick(modal->findChild<QPushButton*>("BCancel"), Qt::LeftButton); }),
         {"Lunch"});
  EXPECT_EQ(index, std::nullopt);
}

TEST_F(SmallDialogsTest, OneLinePromptTakesTheTextAsTypedAndKeepsItsPlace) {
  std::optional<std::string> item;
  const auto accepted = [&](std::string given) { item = std::move(given); };
  auto acted = WhenModal([](QWidget* modal) {
    EXPECT_EQ(modal->windowTitle(), "EMail");
    auto* edit = modal->findChild<QLineEdit*>("EItem");
    EXPECT_EQ(modal->focusWidget(), edit);
    EXPECT_EQ(edit->text(), "preset");
    edit->clear();
    modal->move(133, 71);
    QTest::keyClick(edit, Qt::Key_Return);
  });
  windows_.TFEditExecute(nullptr, "EMail", "EMail", "Add the following email address.", "preset", accepted);
  Answered(acted);
  EXPECT_EQ(item, "");  // empty is an answer too

  // The next prompt opens where the last one was left.
  acted = WhenModal([](QWidget* modal) {
    EXPECT_EQ(modal->pos(), QPoint(133, 71));
    QTest::keyClicks(modal->findChild<QLineEdit*>("EItem"), " x ");
    QTest::mouseClick(modal->findChild<QPushButton*>("BOK"), Qt::LeftButton);
  });
  item.reset();
  windows_.TFEditExecute(nullptr, "EMail", "EMail", "Again.", "", accepted);
  Answered(acted);
  EXPECT_EQ(item, " x ");
}

// A place saved on a larger screen comes back whole on the screen it opens on (an 800x600 one
// beside a larger one under client_dialogs_fit_small_screens), one that fits on its screen comes
// back to the pixel, and opening and closing again moves neither.
TEST_F(SmallDialogsTest, TheDialogsComeBackWholeWhereTheyWereLeft) {
  struct Dialog {
    const char* form;
    std::function<std::unique_ptr<QDialog>()> make;
  };
  const std::vector<Dialog> dialogs = {
      {"FEdit",
       [&] {
         auto d = std::make_unique<TFEdit>(&store_);
         d->SetPrompt("EMail", "EMail", "Add the following email address.");
         return d;
       }},
      {"FCombo", [&] { return std::make_unique<TFCombo>(&store_); }},
      {"FPassword", [&] { return std::make_unique<TFPassword>(&store_); }},
  };
  // Places about the smallest screen; one beside it is on the larger one, where there is one.
  QRect small = QGuiApplication::primaryScreen()->availableGeometry();
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen->availableGeometry().width() < small.width()) small = screen->availableGeometry();
  }
  const QPoint fits = small.topLeft() + QPoint(60, 300), beside(small.right() + 100, 80);
  for (const Dialog& d : dialogs) {
    const std::string key = FormKey(d.form);
    for (const QPoint saved : {small.bottomRight() + QPoint(700, 500), small.bottomRight() - QPoint(100, 40),
                               QPoint(-40, -30), fits, beside}) {
      SCOPED_TRACE(::testing::Message() << d.form << " saved at " << saved.x() << "," << saved.y());
      store_.WriteInteger(key, "Left", saved.x());
      store_.WriteInteger(key, "Top", saved.y());
      // Whole on the screen under the saved place, or on some screen where none is there.
      const QScreen* on = QGuiApplication::screenAt(saved);
      const auto whole = [&](const QRect& frame) {
        if (on != nullptr) return on->availableGeometry().contains(frame);
        const QList<QScreen*> screens = QGuiApplication::screens();
        return std::any_of(screens.begin(), screens.end(),
                           [&](const QScreen* s) { return s->availableGeometry().contains(frame); });
      };
      std::optional<QPoint> first;
      for (int run = 0; run < 3; ++run) {
        std::unique_ptr<QDialog> dialog = d.make();
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        EXPECT_TRUE(whole(dialog->frameGeometry()))
            << "run " << run << ": " << dialog->x() << "," << dialog->y() << " " << dialog->width() << "x"
            << dialog->height();
        dialog->reject();
        const QPoint now(store_.ReadInteger(key, "Left").value_or(-1), store_.ReadInteger(key, "Top").value_or(-1));
        if (!first) first = now;
        EXPECT_EQ(now, *first) << "run " << run << ": " << now.x() << "," << now.y();
      }
      if (saved == fits || (saved == beside && on != nullptr)) {
        EXPECT_EQ(*first, saved);
      }
    }
  }
}

TEST_F(SmallDialogsTest, MessageBoxLogonAndProceed) {
  WhenModal([](QWidget* modal) {
    EXPECT_EQ(modal->windowTitle(), "Tavrel");
    EXPECT_EQ(modal->findChild<QLabel*>("LMsg")->font().pointSize(), 10);
    QTest::mouseClick(modal->findChild<QPushButton*>("BClose"), Qt::LeftButton);
  });
  windows_.TFMsgExecute("You are not connected to a server at this time.");
  EXPECT_TRUE(headless_.Called("TFMsg.Execute \"You are not connected to a server at this time.\""));

  auto acted = WhenModal([](QWidget* modal) {
    EXPECT_EQ(modal->windowTitle(), "Logon");
    auto* password = modal->findChild<QLineEdit*>("EPassword");
    EXPECT_EQ(modal->focusWidget(), password);  // an account is already there
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    QTest::keyClicks(password, "pw");
    QTest::keyClick(password, Qt::Key_Return);
  });
  LogonAnswer answer;
  windows_.TFLogon(nullptr, "dana", false, [&](LogonAnswer given) { answer = std::move(given); });
  Answered(acted);
  EXPECT_TRUE(answer.ok);

  // After a refusal the prompt says why, to the eye and to a screen reader.
  for (const bool refused : {true, false}) {
    acted = WhenModal([refused](QWidget* modal) {
      const QString text = modal->findChild<QLabel*>("LMsg")->text();
      EXPECT_EQ(text.startsWith("Access denied, invalid logon."), refused) << text.toStdString();
      EXPECT_TRUE(text.endsWith("Please provide an account name and password to logon to this server."));
      EXPECT_EQ(modal->accessibleDescription(), text);
      QTest::mouseClick(modal->findChild<QPushButton*>("BCancel"), Qt::LeftButton);
    });
    std::optional<bool> ok;
    windows_.TFLogon(nullptr, "dana", refused, [&](const LogonAnswer& given) { ok = given.ok; });
    Answered(acted);
    EXPECT_EQ(ok, false);
  }
  EXPECT_EQ(answer.account, "dana");
  EXPECT_EQ(answer.password, "pw");
  // The account name is kept for next time, the password never.
  const auto values = store_.ValueNames(FormKey("FLogon"));
  EXPECT_NE(std::find(values.begin(), values.end(), "EAccount.Text"), values.end());
  for (const auto& name : values) EXPECT_EQ(store_.ReadText(FormKey("FLogon"), name).value_or("").find("pw"), std::string::npos);

  std::vector<std::string> opened;
  windows_.set_open_history_item([&](std::string_view item) { opened.emplace_back(item); });
  windows_.TFProceedExecute("{ITEM}", "You have received a new message.  Display this message?");
  QWidget* prompt = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == "FProceed" && w->isVisible()) prompt = w;
  }
  ASSERT_NE(prompt, nullptr);  // shown without waiting
  EXPECT_EQ(prompt->focusWidget(), prompt->findChild<QPushButton*>("BNo"));
  QTest::mouseClick(prompt->findChild<QPushButton*>("BYes"), Qt::LeftButton);
  EXPECT_EQ(opened, std::vector<std::string>{"{ITEM}"});
}

// An invitation's prompt waits for nobody; a Yes or No that fails is logged and still closes it,
// and every way out of the prompt is reported once it closes.
TEST_F(SmallDialogsTest, AnInvitationPromptLogsAFailingAnswerAndStillCloses) {
  LogWriter log(dir_.File("Tavrel.log"), "Tavrel (test): ");
  for (const char* button : {"BYes", "BNo"}) {
    SCOPED_TRACE(button);
    std::vector<int> answers;
    QPointer<TFProceed> prompt =
        OpenProceedPrompt(ProceedKind::kChat, "You have been invited to enter a chat room, Proceed?", &log, [&](int answer) {
          answers.push_back(answer);
          if (answer < 2) throw std::runtime_error("the room is gone");
        });
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_EQ(prompt->focusWidget(), prompt->findChild<QPushButton*>("BNo"));
    QTest::mouseClick(prompt->findChild<QPushButton*>(button), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return prompt.isNull(); }, 5000));
    EXPECT_EQ(answers, (std::vector<int>{std::string_view(button) == "BYes" ? 0 : 1, 2}));
  }
  std::ifstream file(dir_.File("Tavrel.log"));
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exception: [the room is gone] TFProceed.BYesClick"), std::string::npos) << text;
  EXPECT_NE(text.find("Exception: [the room is gone] TFProceed.BNoClick"), std::string::npos) << text;

  // Cancel and the close box answer nothing but the closing.
  std::vector<int> answers;
  QPointer<TFProceed> prompt = OpenProceedPrompt(ProceedKind::kAppShare, "?", &log, [&](int a) { answers.push_back(a); });
  QTest::mouseClick(prompt->findChild<QPushButton*>("BCancel"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return prompt.isNull(); }, 5000));
  EXPECT_EQ(answers, std::vector<int>{2});
}

// Every field and button of the small dialogs has a name a screen reader can say; the
// prompts' fields are named by their title.
TEST_F(SmallDialogsTest, EveryControlOfTheSmallDialogsIsNamed) {
  TFEdit edit(&store_);
  edit.SetPrompt("Set Password", "Password", "Specify a password to join the public chat room");
  TFCombo combo(&store_);
  combo.SetPrompt("Macros", "Run", "Choose a macro.");
  combo.SetItems({"Lunch"});
  TFConfirm confirm;
  confirm.Prepare("Delete?", true, true);
  TFProceed proceed;
  TFMsg box;
  box.SetText("Done.");
  TFLogon logon(&store_);
  TFPassword password(&store_);
  for (QDialog* dialog : std::initializer_list<QDialog*>{&edit, &combo, &confirm, &proceed, &box, &logon, &password}) {
    dialog->show();
    EXPECT_EQ(test_support::UnnamedControls(*dialog), std::vector<std::string>{}) << dialog->objectName().toStdString();
    dialog->hide();
  }
  EXPECT_EQ(edit.ui().EItem->accessibleName(), "Password");
  EXPECT_EQ(edit.ui().EItem->accessibleDescription(), "Specify a password to join the public chat room");
}

}  // namespace
}  // namespace tavrel::client::windows
