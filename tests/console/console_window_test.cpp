// The console's main window against the built TavrelS: server entry, logon dialog, the pages
// filled after approval, drops between the lists through the views' models, refusals with
// their messages, a changed server key, and screenshots of the windows (when a folder for them
// is given in TAVREL_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "console/core/text_compare.h"
#include "console/ui/dialogs.h"
#include "console/ui/image_list.h"
#include "console/ui/form_settings.h"
#include "console/ui/main_window.h"
#include "console/ui/pipe_windows.h"
#include "console/ui/accounts_dialog.h"
#include "console/ui/settings_dialog.h"
#include "protocol/string_cipher.h"
#include "tests/console/console_test_support.h"
#include "tests/support/going_window.h"
#include "tests/support/picture_overlap.h"
#include "ui_main_window.h"
#include "tests/support/open_watch.h"
#include "tests/console/window_names.h"

namespace tavrel::console::test {
namespace {

// Settings of these runs go to a folder of their own.
class ConfigFolder : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1); }

 private:
  life::TempFolder folder_{"tavrel-console-config"};
};
const auto* const kConfig = ::testing::AddGlobalTestEnvironment(new ConfigFolder);

// Answers the next modal window that opens, once.
class ModalAnswer : public QObject {
 public:
  explicit ModalAnswer(std::function<void(QWidget*)> answer) : answer_(std::move(answer)) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || !modal->isVisible()) return;
      timer_.stop();
      seen_ = modal->objectName();
      answer_(modal);
      answered_ = true;
    });
    timer_.start();
  }
  const QString& seen() const { return seen_; }
  // The dialogs do not wait: true once the answer was given and its dialog has closed.
  bool settled() const {
    const QWidget* modal = QApplication::activeModalWidget();
    return answered_ && (modal == nullptr || !modal->isVisible());
  }

 private:
  QTimer timer_;
  std::function<void(QWidget*)> answer_;
  QString seen_;
  bool answered_ = false;
};

void Click(QWidget* dialog, const char* name) {
  auto* button = dialog->findChild<QAbstractButton*>(name);
  ASSERT_NE(button, nullptr) << name;
  button->click();
}
void Type(QWidget* dialog, const char* name, const QString& text) {
  auto* edit = dialog->findChild<QLineEdit*>(name);
  ASSERT_NE(edit, nullptr) << name;
  edit->setText(text);
}

void Shot(QWidget& widget, const char* name) {
  const char* dir = std::getenv("TAVREL_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  std::filesystem::create_directories(dir);
  QApplication::processEvents();
  EXPECT_TRUE(widget.grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png")));
}

class ConsoleWindow : public ::testing::Test {
 protected:
  void Open() {
    window_ = std::make_unique<ui::MainWindow>(folder_.path(), LinkSettings{});
    window_->resize(1000, 640);
    window_->show();
  }
  Ui::TFMain& form() { return window_->form(); }

  void AddServer(const std::string& name) {
    ModalAnswer answer([&](QWidget* dialog) {
      Type(dialog, "EServer", QString::fromStdString(name));
      Type(dialog, "EIP", QString("127.0.0.1:%1").arg(server_.console_port()));
      Click(dialog, "BOK");
    });
    window_->BServersAddClick();
    EXPECT_TRUE(Until([&] { return answer.settled(); }));
    EXPECT_EQ(answer.seen(), "TFServer");
  }

  // Connect with an answer to the logon dialog (none when the server asks no account).
  bool Connect(const QString& account, const QString& password) {
    ModalAnswer answer([&](QWidget* dialog) {
      if (dialog->objectName() != "TFLogon") return;
      Type(dialog, "EAccount", account);
      Type(dialog, "EPassword", password);
      Click(dialog, "BOK");
    });
    window_->BServersConnectClick();
    // The start-up lists have come once the profiles (always answered) are in.
    return Until([&] {
      return window_->link().approved() && form().BServersConnect->text() == "Disconnect" &&
             window_->pages().profiles_enabled();
    }, 30s);
  }

  life::TempFolder folder_{"tavrel-console-window"};
  ServerRun server_;
  std::unique_ptr<ui::MainWindow> window_;
};

TEST_F(ConsoleWindow, ConnectsFillsThePagesAndRefuses) {
  server_.Start([](tavrel::store::ServerSettings& s) {
    s.Encrypt = 104;
    s.ConsoleAccounts = true;
  }, {{"admin", cEncryptString("admin-password"), true, false}});
  Open();
  // Disconnected: the pages are closed, the server buttons hidden.
  EXPECT_FALSE(form().PIUsers->isEnabled());
  EXPECT_FALSE(form().SPGroups->isEnabled());
  EXPECT_EQ(form().BServersConnect->text(), "Connect");
  AddServer("Main office");
  ASSERT_TRUE(Connect("admin", "admin-password"));
  ASSERT_TRUE(Until([&] { return form().BServersConnect->text() == "Disconnect"; }));
  EXPECT_TRUE(form().BSettings->isVisible());
  EXPECT_TRUE(window_->findChild<QLabel*>("sStatusVersion")->text().startsWith("Server Version: ("));

  // A user added through the dialog.
  ModalAnswer user([&](QWidget* dialog) {
    Type(dialog, "EAccount", "jsmith");
    Type(dialog, "EPassword", "js-password");
    Click(dialog, "BOK");
  });
  window_->ExecutePage("Users", true);
  window_->BUsersAddClick();
  ASSERT_TRUE(Until([&] { return user.settled() && window_->pages().users().rowCount() == 1; }));
  ASSERT_EQ(user.seen(), "TFUser");
  EXPECT_EQ(form().TUsers->model()->index(0, 0).data().toString(), "<jsmith>");

  // Groups page: a group, and the user dropped on it from the list below through the models.
  window_->ExecutePage("Groups", true);
  TreeNode* group = window_->pages().cGroupsAddNode(true, nullptr);
  QApplication::processEvents();
  window_->pages().groups_tree().setData(window_->pages().groups_tree().IndexOf(group), "Sales");
  QTreeView* list = form().TUsers1;
  list->selectAll();
  std::unique_ptr<QMimeData> drag(list->model()->mimeData(list->selectionModel()->selectedIndexes()));
  QAbstractItemModel* tree = form().TGroups1->model();
  const QModelIndex sales = tree->index(0, 0);
  ASSERT_EQ(sales.data().toString(), "Sales");
  ASSERT_TRUE(tree->canDropMimeData(drag.get(), Qt::CopyAction, -1, -1, sales));
  tree->dropMimeData(drag.get(), Qt::CopyAction, -1, -1, sales);
  EXPECT_EQ(tree->rowCount(sales), 1);
  // The Profiles page takes drops only from its own lower tree.
  EXPECT_FALSE(form().TProfile->model()->canDropMimeData(drag.get(), Qt::CopyAction, -1, -1, {}));

  // Refresh brings the same back from the server.
  window_->MMRefreshClick();
  ASSERT_TRUE(Until([&] { return form().TGroups1->model()->rowCount() == 1 && tree->rowCount(tree->index(0, 0)) == 1; }));

  // A second console with a wrong password: "Access denied." and the disconnected look.
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return form().BServersConnect->text() == "Connect"; }));
  EXPECT_FALSE(form().PIUsers->isEnabled());
  QString shown;
  ModalAnswer denied([&](QWidget* dialog) {
    if (dialog->objectName() == "TFLogon") {
      Type(dialog, "EAccount", "admin");
      Type(dialog, "EPassword", "not-the-password");
      Click(dialog, "BOK");
    }
  });
  // The message box follows the logon dialog.
  QTimer boxes;
  boxes.setInterval(20);
  QObject::connect(&boxes, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      box->accept();
    }
  });
  boxes.start();
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return !shown.isEmpty(); }));
  EXPECT_EQ(shown, "Access denied.");
  ASSERT_TRUE(Until([&] { return !window_->link().Connected(); }));
  EXPECT_EQ(form().BServersConnect->text(), "Connect");
  EXPECT_EQ(window_->pages().users().rowCount(), 0);
  // The status says why, and the next logon says the last was refused; the account is there, the
  // focus in the password.
  EXPECT_EQ(window_->findChild<QLabel*>("SStatusMsg")->text().toStdString(), kLogonRefusedText);
  boxes.stop();
  QString text, account;
  ModalAnswer again([&](QWidget* dialog) {
    text = dialog->findChild<QLabel*>("LText")->text();
    account = dialog->findChild<QLineEdit*>("EAccount")->text();
    // The dialog's own focus: the application's follows once the window manager makes it active.
    EXPECT_EQ(dialog->focusWidget(), dialog->findChild<QLineEdit*>("EPassword"));
    Type(dialog, "EAccount", "admin");
    Type(dialog, "EPassword", "admin-password");
    Click(dialog, "BOK");
  });
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return window_->link().approved(); }, 30s));
  EXPECT_TRUE(text.startsWith(QStringLiteral("Access denied, invalid logon.\n\n"))) << text.toStdString();
  EXPECT_EQ(account, "admin");
}

TEST_F(ConsoleWindow, AChangedServerKeyWarnsAndWaitsForTheUser) {
  server_.Start([](tavrel::store::ServerSettings& s) { s.Encrypt = 104; });
  Open();
  AddServer("Pinned");
  ASSERT_TRUE(Connect("", ""));
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return !window_->link().Connected(); }));

  server_.Replace([](tavrel::store::ServerSettings& s) { s.Encrypt = 104; });
  QString warning;
  {
    ModalAnswer refuse([&](QWidget* dialog) {
      warning = dialog->findChild<QLabel*>("LMsg")->text();
      Click(dialog, "BNo");
    });
    window_->BServersConnectClick();
    ASSERT_TRUE(Until([&] { return !warning.isEmpty() && !window_->link().Connected(); }));
  }
  EXPECT_TRUE(warning.startsWith("WARNING"));
  EXPECT_FALSE(window_->link().approved());
  {
    ModalAnswer accept([&](QWidget* dialog) { Click(dialog, "BYes"); });
    window_->BServersConnectClick();
    ASSERT_TRUE(Until([&] { return window_->link().approved(); }));
  }
  // The new key is pinned: the next connection asks nothing.
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return !window_->link().Connected(); }));
  ASSERT_TRUE(Connect("", ""));
}

// Answers every modal window that opens while it lives, as `answer` says, and keeps the names
// of the windows in the order they came.
class ModalAnswers : public QObject {
 public:
  explicit ModalAnswers(std::function<void(QWidget*)> answer) : answer_(std::move(answer)) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || !modal->isVisible() || modal == last_) return;
      last_ = modal;
      seen.push_back(modal->objectName());
      answer_(modal);
    });
    timer_.start();
  }
  QStringList seen;

 private:
  QTimer timer_;
  std::function<void(QWidget*)> answer_;
  QPointer<QWidget> last_;
};

TEST_F(ConsoleWindow, APinnedServerThatOffersNoKeyGetsNoCredentialsUnlessTheUserAccepts) {
  const std::vector<tavrel::store::AccountRow> admin{{"admin", cEncryptString("admin-password"), true, false}};
  server_.Start([](tavrel::store::ServerSettings& s) {
    s.Encrypt = 104;
    s.ConsoleAccounts = true;
  }, admin);
  Open();
  AddServer("Pinned");
  ASSERT_TRUE(Connect("admin", "admin-password"));
  ASSERT_EQ(window_->servers().entries().size(), 1u);
  const TServer& entry = *window_->servers().entries().front();
  const std::string pin = entry.KeyPin;
  ASSERT_FALSE(pin.empty());
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return !window_->link().Connected(); }));
  server_.Stop();

  // Warnings are refused, logons answered.
  QString warning;
  auto answer = [&](bool accept) {
    return [&warning, accept](QWidget* dialog) {
      if (dialog->objectName() == "TFConfirm") {
        warning = dialog->findChild<QLabel*>("LMsg")->text();
        Click(dialog, accept ? "BYes" : "BNo");
      } else if (dialog->objectName() == "TFLogon") {
        Type(dialog, "EAccount", "admin");
        Type(dialog, "EPassword", "admin-password");
        Click(dialog, "BOK");
      }
    };
  };
  {
    // Someone else on the server's address greets without a key and asks for the account.
    FakeConsoleServer hostile(server_.console_port());
    hostile.account_required = true;
    ModalAnswers answers(answer(false));
    window_->BServersConnectClick();
    ASSERT_TRUE(Until([&] {
      return hostile.Count(msg::kUserLogon) > 0 || (!answers.seen.isEmpty() && !window_->link().Connected());
    }, 30s));
    EXPECT_EQ(hostile.Count(msg::kUserLogon), 0);
    for (const TaggedRecord& r : hostile.records) {
      if (r.MessageNumber() == msg::kUserLogon) ADD_FAILURE() << "password given away: " << cDecryptString(r.cGetString(link_tag::kPassword));
    }
    EXPECT_EQ(answers.seen.join(","), "TFConfirm");
    EXPECT_TRUE(warning.startsWith("WARNING: this server no longer offers its security key")) << warning.toStdString();
    EXPECT_FALSE(window_->link().approved());
    EXPECT_EQ(window_->findChild<QLabel*>("SStatusMsg")->text().toStdString(),
              "The server offered no security key: connection refused.");
    EXPECT_EQ(entry.KeyPin, pin);
  }

  // The real server set to code 106: the same warning; accepted, the logon goes ahead and the
  // entry holds no pin from then on.
  server_.Replace([](tavrel::store::ServerSettings& s) {
    s.Encrypt = 106;
    s.ConsoleAccounts = true;
  }, admin);
  warning.clear();
  {
    ModalAnswers answers(answer(true));
    window_->BServersConnectClick();
    ASSERT_TRUE(Until([&] { return window_->link().approved(); }, 30s));
    EXPECT_EQ(answers.seen.join(","), "TFConfirm,TFLogon");
    EXPECT_TRUE(warning.startsWith("WARNING: this server no longer offers its security key"));
  }
  EXPECT_TRUE(entry.KeyPin.empty());
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return !window_->link().Connected(); }));
  {
    ModalAnswers answers(answer(false));
    window_->BServersConnectClick();
    ASSERT_TRUE(Until([&] { return window_->link().approved(); }, 30s));
    EXPECT_EQ(answers.seen.join(","), "TFLogon");
  }
}

TEST_F(ConsoleWindow, TheCountsAndButtonsFollowTheListsAndALostLinkIsSaid) {
  server_.Start([](tavrel::store::ServerSettings& s) { s.Encrypt = 106; });
  Open();
  AddServer("Main office");
  ASSERT_TRUE(Connect("", ""));
  const QLabel* status = window_->findChild<QLabel*>("SStatusMsg");
  window_->ExecutePage("Users", true);
  EXPECT_EQ(status->text().toStdString(), "Users: 0");
  {
    ModalAnswer user([&](QWidget* dialog) {
      Type(dialog, "EAccount", "jsmith");
      Type(dialog, "EPassword", "js-password");
      Click(dialog, "BOK");
    });
    window_->BUsersAddClick();
    ASSERT_TRUE(Until([&] { return user.settled(); }));
    ASSERT_EQ(user.seen(), "TFUser");
  }
  EXPECT_EQ(status->text().toStdString(), "Users: 1");

  // Profile commands only while a profile is open.
  window_->ExecutePage("Profiles", true);
  EXPECT_FALSE(form().BProfilesEdit->isEnabled());
  EXPECT_FALSE(form().BProfilesDelete->isEnabled());
  {
    ModalAnswer name([&](QWidget* dialog) {
      Type(dialog, "EItem", "Sales");
      Click(dialog, "BOK");
    });
    window_->BProfilesAddClick();
    ASSERT_TRUE(Until([&] { return name.settled(); }));
    ASSERT_EQ(name.seen(), "TFEdit");
  }
  EXPECT_TRUE(form().BProfilesEdit->isEnabled());
  EXPECT_TRUE(form().BProfilesDelete->isEnabled());
  {
    ModalAnswer yes([&](QWidget* dialog) { Click(dialog, "BYes"); });
    window_->BProfilesDeleteClick();
    ASSERT_TRUE(Until([&] { return yes.settled(); }));
    ASSERT_EQ(yes.seen(), "TFConfirm");
  }
  EXPECT_FALSE(form().BProfilesEdit->isEnabled());
  EXPECT_FALSE(form().BProfilesDelete->isEnabled());

  // Room commands only with a room selected.
  window_->ExecutePage("Chats", true);
  EXPECT_FALSE(form().BChatsModerator->isEnabled());
  EXPECT_FALSE(form().BChatsDelete->isEnabled());
  const auto rooms_with = [](std::int32_t count) {
    TaggedRecord rooms = TaggedRecord::WithMessage(msg::kChatsSet);
    rooms.AddString(chat_tag::kCID, "{C0000000-0000-0000-0000-000000000001}").AddString(chat_tag::kTitle, "Lobby");
    rooms.AddInteger(chat_tag::kUserCount, count);
    return rooms;
  };
  TaggedRecord rooms = rooms_with(2);
  window_->chats().sInChatsSet(rooms);
  ASSERT_EQ(form().TChats->model()->rowCount(), 1);
  EXPECT_FALSE(form().BChatsDelete->isEnabled());
  form().TChats->selectionModel()->select(form().TChats->model()->index(0, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
  EXPECT_TRUE(form().BChatsModerator->isEnabled());
  EXPECT_TRUE(form().BChatsDelete->isEnabled());
  // A member leaves: the server's new list changes the count where the row is, and keeps the
  // selection and the history being read.
  form().RChat->setPlainText("<Olga> hello");
  TaggedRecord fewer = rooms_with(1);
  window_->chats().sInChatsSet(fewer);
  const QModelIndex participants = form().TChats->model()->index(0, ChatListModel::kColParticipants);
  EXPECT_EQ(participants.data().toInt(), 1);
  EXPECT_EQ(form().TChats->model()->headerData(ChatListModel::kColParticipants, Qt::Horizontal).toString(),
            "Participants:");
  EXPECT_TRUE(form().BChatsDelete->isEnabled()) << "still selected";
  EXPECT_EQ(form().RChat->toPlainText(), "<Olga> hello");
  form().TChats->clearSelection();
  EXPECT_FALSE(form().BChatsModerator->isEnabled());

  // The server goes away: the disconnected look says so.
  server_.Stop();
  ASSERT_TRUE(Until([&] { return form().BServersConnect->text() == "Connect"; }));
  EXPECT_EQ(status->text().toStdString(), "The connection to the server was lost.");
  // A disconnect asked for says nothing of the kind.
  server_.Run();
  ASSERT_TRUE(Connect("", ""));
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return form().BServersConnect->text() == "Connect"; }));
  EXPECT_EQ(status->text().toStdString(), "");
}

// The console finds the show in its "Overview" folder, beside it, or on the search path it is
// given (here a folder of the test's, so a show installed on the machine plays no part).
TEST_F(ConsoleWindow, OverviewStartsTheShowWhereTheConsoleFindsIt) {
  // The build places the show beside the server programs, a folder beside the console's.
  EXPECT_EQ(ui::OverviewProgram(std::filesystem::path(TAVREL_CONSOLE_PROGRAM).parent_path(), {}),
            std::filesystem::canonical(TAVREL_OVERVIEW_PROGRAM).string());

  const std::filesystem::path search = folder_ / "bin";
  const std::filesystem::path overview = folder_ / "Overview";
  const std::filesystem::path started = folder_ / "started";
  std::filesystem::create_directories(search);
  const auto open = [&] {
    window_.reset();
    window_ = std::make_unique<ui::MainWindow>(folder_.path(), LinkSettings{}, nullptr,
                                               std::vector<std::string>{search.string()});
    window_->show();
  };
  // A show that writes the folder it was started in.
  const auto place_show = [&](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::ofstream show(folder / "TavrelSP");
    show << "#!/bin/sh\npwd > '" << started.string() << ".new' && mv '" << started.string() << ".new' '"
         << started.string() << "'\n";
    show.close();
    std::filesystem::permissions(folder / "TavrelSP", std::filesystem::perms::owner_all);
  };
  // Starts the show by the menu item and returns the folder it ran in.
  const auto start_show = [&] {
    std::filesystem::remove(started);
    form().MMOverview->trigger();
    if (!Until([&] { return std::filesystem::exists(started); }, 30s)) return std::string("(not started)");
    std::ifstream in(started);
    std::string folder;
    std::getline(in, folder);
    return folder;
  };

  // Neither beside the console nor on its search path: the item is hidden.
  open();
  EXPECT_FALSE(form().MMOverview->isVisible());

  // On the search path: the item is there and starts it in its own folder.
  place_show(search);
  open();
  EXPECT_TRUE(form().MMOverview->isVisible());
  EXPECT_EQ(start_show(), search.string());

  // In the console's "Overview" folder: that one, started there.
  place_show(overview);
  open();
  EXPECT_TRUE(form().MMOverview->isVisible());
  EXPECT_EQ(start_show(), overview.string());
}

TEST_F(ConsoleWindow, TheMainWindowOpensWithinTheScreen) {
  window_ = std::make_unique<ui::MainWindow>(folder_.path(), LinkSettings{});
  const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size();
  EXPECT_LE(window_->width(), room.width());
  EXPECT_LE(window_->height(), room.height());
}

// The window fits a 1024 by 768 screen, one of 1920 by 1080 at twice the scale (960 by 540) and
// one of 800 by 600, and opens at a size that fits: every button of every page's tool bar in
// view, none in the bar's overflow.
TEST_F(ConsoleWindow, EveryToolBarButtonShowsOnSmallScreens) {
  window_ = std::make_unique<ui::MainWindow>(folder_.path(), LinkSettings{});
  window_->show();
  Ui::TFMain& u = form();
  const std::vector<QToolBar*> pages{u.TPipesBar, u.TGroupsBar, u.TProfilesBar, u.TUsersBar, u.TChatsBar};
  // Every button as a connected console shows them, with the longer of two captions.
  for (QToolBar* bar : window_->findChildren<QToolBar*>())
    for (QAction* action : bar->actions()) action->setVisible(true);
  u.BServersConnect->setText("Disconnect");
  // What the window keeps of each screen inside a window manager's frame; first the size it
  // opens at.
  for (const QSize screen : {window_->size() + QSize(16, 48), QSize(1024, 768), QSize(960, 540), QSize(800, 600)}) {
    window_->resize(screen - QSize(16, 48));
    for (QToolBar* shown : pages) {
      for (QToolBar* bar : pages) bar->setVisible(bar == shown);
      for (QToolBar* bar : {u.TServers, shown}) {
        ASSERT_TRUE(Until([&] { return bar->isVisible() && bar->width() > 0; }, 10s));
        QCoreApplication::processEvents();
        const auto* overflow = bar->findChild<QToolButton*>("qt_toolbar_ext_button");
        ASSERT_NE(overflow, nullptr);
        EXPECT_FALSE(overflow->isVisible()) << bar->objectName().toStdString() << " at " << screen.width() << "x"
                                            << screen.height() << ": " << bar->width() << " wide, needs "
                                            << bar->sizeHint().width();
      }
    }
    EXPECT_LE(window_->minimumSizeHint().width(), window_->width());
  }
}

// The buttons of each tool bar have pictures told apart, and the pipes' buttons show no person
// of the Users or Groups pages.
TEST_F(ConsoleWindow, EachToolBarsButtonsHavePicturesOfTheirOwn) {
  window_ = std::make_unique<ui::MainWindow>(folder_.path(), LinkSettings{});
  Ui::TFMain& u = form();
  using Pictures = std::vector<std::pair<std::string, QIcon>>;
  const std::pair<QToolBar*, Pictures> bars[] = {
      {u.TServers, {}},
      {u.TPipesBar, {{"Users page", ui::LargeImage("Users")}, {"Groups page", ui::LargeImage("Groups")}}},
      {u.TGroupsBar, {}},
      {u.TProfilesBar, {}},
      {u.TUsersBar, {}},
      {u.TChatsBar, {}},
  };
  for (const auto& [bar, beside] : bars) {
    Pictures pictures = beside;
    for (QAction* action : bar->actions())
      if (!action->icon().isNull()) pictures.emplace_back(action->objectName().toStdString(), action->icon());
    EXPECT_EQ(test_support::LookAlikes(pictures), std::vector<std::string>{}) << bar->objectName().toStdString();
  }
}

// A dialog that goes while its own box waits (the settings' account box, the pipe's account box,
// the accounts list's properties) takes the box along: the box is the dialog's own and modal to
// it alone, and no answer comes for the gone dialog.
TEST(ConsoleDialogs, ADialogThatGoesWhileItsBoxWaitsTakesTheBoxAlong) {
  QWidget owner;
  owner.show();
  SettingsCopy copy;
  const ConsoleDirectory directory;
  life::TempFolder folder{"tavrel-console-going"};
  ConsoleLog log{folder.path()};
  ConsoleAccounts accounts(log, [](const TaggedRecord&) {});
  struct Case {
    const char* button;
    std::function<QDialog*()> make;
  };
  const Case cases[] = {
      {"BSMTPAccount", [&] { return new ui::SettingsDialog(&owner, copy, directory); }},
      {"BAccount", [&] { return new ui::PipeDialog(&owner); }},
      {"BAdd", [&] { return new ui::AccountsDialog(&owner, accounts); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    QDialog* dialog = c.make();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    const QPointer<QDialog> alive(dialog);
    test_support::WindowGoesUnderItsDialog(
        dialog, [&] { dialog->findChild<QPushButton*>(c.button)->click(); }, [&] { alive->close(); },
        [](const std::function<bool()>& done) { return Until(done, 10s); });
  }
}

// The Server Settings dialog, with and without its Custom tab, fits the screen with a window
// manager's frame around it (800 by 600 under console_fits_small_screens), every button inside.
TEST_F(ConsoleWindow, TheServerSettingsDialogFitsTheScreen) {
  SettingsCopy copy;
  const ConsoleDirectory directory;
  const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size() - QSize(8, 34);
  for (const bool custom : {false, true}) {
    ui::SettingsDialog dialog(nullptr, copy, directory);
    dialog.ShowCustom(custom);
    dialog.show();
    ASSERT_TRUE(Until([&] { return dialog.isVisible(); }, 10s));
    EXPECT_LE(dialog.width(), room.width()) << "custom " << custom;
    EXPECT_LE(dialog.height(), room.height()) << "custom " << custom;
    EXPECT_LE(dialog.minimumSizeHint().width(), dialog.width()) << "custom " << custom;
    EXPECT_LE(dialog.minimumSizeHint().height(), dialog.height()) << "custom " << custom;
    for (const char* name : {"BOK", "BCancel"}) {
      const auto* button = dialog.findChild<QPushButton*>(name);
      ASSERT_NE(button, nullptr) << name;
      const QRect at(button->mapTo(&dialog, QPoint(0, 0)), button->size());
      EXPECT_TRUE(dialog.rect().contains(at)) << name << " custom " << custom;
    }
  }
}

// The dialogs that keep their place: one saved on a larger screen comes back whole on this one
// (800x600 under console_dialogs_fit_small_screens), one that fits comes back to the pixel, and
// opening and closing again moves neither.
TEST_F(ConsoleWindow, TheDialogsComeBackWholeWhereTheyWereLeft) {
  struct Dialog {
    const char* form;
    std::function<std::unique_ptr<QDialog>()> make;
  };
  SettingsCopy copy;
  const ConsoleDirectory directory;
  const std::vector<Dialog> dialogs = {
      {"FEdit", [] { return std::make_unique<ui::EditDialog>(nullptr); }},
      {"FCombo", [] { return std::make_unique<ui::ComboDialog>(nullptr); }},
      {"FServer", [] { return std::make_unique<ui::ServerDialog>(nullptr); }},
      {"FSettings", [&] { return std::make_unique<ui::SettingsDialog>(nullptr, copy, directory); }},
  };
  auto store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  for (const Dialog& d : dialogs) {
    const std::string key = ui::FormKey(d.form);
    for (const QPoint saved : {area.bottomRight() + QPoint(700, 500), area.bottomRight() - QPoint(100, 40),
                               QPoint(-40, -30), QPoint(60, 90)}) {
      SCOPED_TRACE(::testing::Message() << d.form << " saved at " << saved.x() << "," << saved.y());
      store.WriteInteger(key, "Left", saved.x());
      store.WriteInteger(key, "Top", saved.y());
      std::optional<QPoint> first;
      QSize size;
      for (int run = 0; run < 3; ++run) {
        std::unique_ptr<QDialog> dialog = d.make();
        dialog->show();
        size = dialog->size();
        EXPECT_TRUE(area.contains(dialog->frameGeometry()))
            << "run " << run << ": " << dialog->x() << "," << dialog->y() << " " << dialog->width() << "x"
            << dialog->height();
        dialog->reject();
        dialog.reset();
        const QPoint now(store.ReadInteger(key, "Left").value_or(-1), store.ReadInteger(key, "Top").value_or(-1));
        if (!first) first = now;
        EXPECT_EQ(now, *first) << "run " << run << ": " << now.x() << "," << now.y();
      }
      // Where it fits with a window manager's frame around it, it stays.
      if (saved == QPoint(60, 90) && area.contains(QRect(saved, size.grownBy({4, 30, 4, 4})))) {
        EXPECT_EQ(*first, saved);
      }
    }
    store.DeleteValue(key, "Left");
    store.DeleteValue(key, "Top");
  }
}

// The dialogs' pictures have as many pixels as the screen shows (twice the scale under
// console_pictures_at_twice_the_scale): none is an enlarged small one.
TEST_F(ConsoleWindow, TheDialogsPicturesAreSharpAtTheScreensScale) {
  ui::SplashDialog splash(nullptr);
  ui::ConfirmDialog confirm(nullptr);
  ui::SecurityMsg secure(nullptr, "Secure");
  const struct {
    QWidget* window;
    const char* label;
  } pictures[] = {{&splash, "IProduct"}, {&confirm, "IPicture"}, {&secure, "IPicture"}};
  for (const auto& p : pictures) {
    const auto* label = p.window->findChild<QLabel*>(p.label);
    ASSERT_NE(label, nullptr) << p.label;
    const QPixmap picture = label->pixmap();
    ASSERT_FALSE(picture.isNull()) << p.window->objectName().toStdString();
    EXPECT_GE(picture.devicePixelRatio(), p.window->devicePixelRatioF()) << p.window->objectName().toStdString();
  }
}

// The security notice's text stands beside its picture also when the notice is wider than both.
TEST_F(ConsoleWindow, TheSecurityNoticeStandsBesideItsPicture) {
  ui::SecurityMsg secure(nullptr, "Secure");
  secure.show();
  secure.resize(600, secure.height());
  QApplication::sendPostedEvents();
  secure.layout()->activate();
  const auto* picture = secure.findChild<QLabel*>("IPicture");
  const auto* text = secure.findChild<QLabel*>("LMsg");
  const int drawn_right = picture->x() + static_cast<int>(picture->pixmap().deviceIndependentSize().width());
  EXPECT_LE(text->x() - drawn_right, 2 * secure.layout()->spacing());
}

// A place saved on a larger screen (or at a smaller scale) is pulled back until the window is
// whole on this one.
TEST_F(ConsoleWindow, ASavedPlacePastTheScreensEdgeIsPulledBack) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  auto store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  store.WriteInteger(ui::kConsoleKey, "Left", area.right() - 100);
  store.WriteInteger(ui::kConsoleKey, "Top", area.bottom() - 80);
  store.WriteInteger(ui::kConsoleKey, "Width", area.width() / 2);
  store.WriteInteger(ui::kConsoleKey, "Height", area.height() / 2);
  window_ = std::make_unique<ui::MainWindow>(folder_.path(), LinkSettings{});
  EXPECT_TRUE(area.contains(window_->geometry())) << window_->x() << "," << window_->y() << " " << window_->width()
                                                  << "x" << window_->height() << " on " << area.width() << "x"
                                                  << area.height();
  EXPECT_EQ(window_->width(), area.width() / 2);
  // The test's settings go, so that the other tests open where they always did.
  for (const char* name : {"Left", "Top", "Width", "Height"}) store.DeleteValue(ui::kConsoleKey, name);
}

// A server's message (which comes before the logon, from whatever answers on the port) is
// shown as it stands: markup in it is text, and a picture it names is never read from here.
TEST_F(ConsoleWindow, AServersMessageIsPlainTextAndOpensNoLocalFile) {
  Open();
  const std::string planted = folder_.path() + "/planted.png";
  const auto watch = test_support::OpenWatch::Planted(planted);
  ASSERT_TRUE(watch.valid());
  const std::string text = "<b>Notice</b><img src=\"" + planted + "\">";
  Qt::TextFormat format = Qt::AutoText;
  QString shown;
  ModalAnswer answer([&](QWidget* dialog) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    ASSERT_NE(box, nullptr);
    box->grab();
    format = box->textFormat();
    shown = box->text();
    box->accept();
  });
  window_->ShowMessage(text);
  ASSERT_TRUE(Until([&] { return answer.settled(); }));
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(shown.toStdString(), text);
  EXPECT_FALSE(watch.Opened()) << "the picture the server named was opened";
}

TEST(ConsoleDialogs, AnswersAsTheCallersExpect) {
  QWidget owner;
  // The close box answers 3; the buttons 0, 1 and 2.
  for (const auto& [name, expected] : std::vector<std::pair<const char*, int>>{
           {"", ui::kClosed}, {"BYes", ui::kYes}, {"BNo", ui::kNo}, {"BCancel", ui::kCancel}}) {
    const char* button = name;  // a lambda may not capture a structured binding before C++20 in clang 14
    auto* confirm = new ui::ConfirmDialog(&owner, false);
    ModalAnswer answer([&](QWidget* dialog) {
      // The question stands beside its picture, however wide the title makes the box.
      const auto* picture = dialog->findChild<QLabel*>("IPicture");
      const auto* text = dialog->findChild<QLabel*>("LMsg");
      const int drawn_right = picture->x() + static_cast<int>(picture->pixmap().deviceIndependentSize().width());
      EXPECT_LE(text->x() - drawn_right, 2 * dialog->layout()->spacing()) << button;
      if (*button == '\0') {
        dialog->close();
      } else {
        Click(dialog, button);
      }
    });
    std::optional<int> given;
    confirm->Open("Are you sure you want to delete this server?", [&](int answer) { given = answer; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return given.has_value(); }, 10000)) << button;
    EXPECT_EQ(given, expected) << button;
  }
  // An empty list answers OK with nothing chosen.
  auto* combo = new ui::ComboDialog(&owner);
  combo->SetPrompt("Profile", "Profiles", "Select a profile to be assigned to the selected users.");
  ModalAnswer ok([&](QWidget* dialog) { Click(dialog, "BOK"); });
  std::optional<int> chosen;
  combo->Open([&] { chosen = combo->chosen(); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return chosen.has_value(); }, 10000));
  EXPECT_EQ(chosen, -1);
  // The logon dialog remembers the account and then starts in the password box.
  {
    ui::LogonDialog first(&owner);
    ModalAnswer answer([&](QWidget* dialog) {
      Type(dialog, "EAccount", "admin");
      Click(dialog, "BOK");
    });
    EXPECT_EQ(first.exec(), QDialog::Accepted);
  }
  ui::LogonDialog second(&owner);
  QString focused;
  ModalAnswer look([&](QWidget* dialog) {
    focused = QApplication::focusWidget() != nullptr ? QApplication::focusWidget()->objectName() : QString();
    EXPECT_EQ(dialog->findChild<QLineEdit*>("EAccount")->text(), "admin");
    Click(dialog, "BCancel");
  });
  EXPECT_EQ(second.exec(), QDialog::Rejected);
  EXPECT_EQ(focused, "EPassword");
}

// Every control a screen reader reaches, and every field and list that takes a value, has a name
// it can say: each page of the main window, disconnected and connected, and each dialog the
// pages open, looked at as it opens and then answered.
TEST_F(ConsoleWindow, EveryControlHasANameAScreenReaderCanSay) {
  server_.Start([](tavrel::store::ServerSettings& s) {
    s.Encrypt = 104;
    s.ConsoleAccounts = true;
  }, {{"admin", cEncryptString("admin-password"), true, false}});
  Open();
  std::vector<std::string> unnamed;
  const auto pages = [&](const std::string& look) {
    for (const char* page : {"Pipes", "Groups", "Users", "Profiles", "Chats"}) {
      window_->ExecutePage(page, true);
      AddUnnamed(*window_, look + " " + page, unnamed);
    }
  };
  pages("disconnected");

  const std::map<QString, std::function<void(QWidget*)>> answers = {
      {"TFServer", [&](QWidget* d) {
         Type(d, "EServer", "Main office");
         Type(d, "EIP", QString("127.0.0.1:%1").arg(server_.console_port()));
         Click(d, "BOK");
       }},
      {"TFLogon", [&](QWidget* d) {
         Type(d, "EAccount", "admin");
         Type(d, "EPassword", "admin-password");
         Click(d, "BOK");
       }},
      {"TFUser", [&](QWidget* d) {
         Type(d, "EAccount", "jsmith");
         Type(d, "EPassword", "js-password");
         Click(d, "BOK");
       }},
      {"TFEdit", [&](QWidget* d) {
         Type(d, "EItem", "Sales");
         Click(d, "BOK");
       }},
      {"TFConfirm", [&](QWidget* d) { Click(d, "BNo"); }},
      {"TFCombo", [&](QWidget* d) { Click(d, "BCancel"); }},
      {"TFSplash", [&](QWidget* d) { Click(d, "BClose"); }},
  };
  ModalAnswers modals([&](QWidget* dialog) {
    AddUnnamed(*dialog, dialog->objectName().toStdString(), unnamed);
    const auto answer = answers.find(dialog->objectName());
    if (answer != answers.end()) {
      answer->second(dialog);
    } else {
      ADD_FAILURE() << "unexpected " << dialog->objectName().toStdString();
      dialog->close();
    }
  });
  window_->BServersAddClick();
  ASSERT_TRUE(NoDialogLeft());
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return window_->link().approved() && window_->pages().profiles_enabled(); }, 30s));
  // A room's moderator chosen while there are no users: a list with nothing in it to say.
  window_->ExecutePage("Chats", true);
  TaggedRecord rooms = TaggedRecord::WithMessage(msg::kChatsSet);
  rooms.AddString(chat_tag::kCID, "{C0000000-0000-0000-0000-000000000001}").AddString(chat_tag::kTitle, "Lobby");
  window_->chats().sInChatsSet(rooms);
  form().TChats->selectionModel()->select(form().TChats->model()->index(0, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // Each command's dialog is answered before the next command.
  window_->BChatsModeratorClick();
  ASSERT_TRUE(NoDialogLeft());
  window_->ExecutePage("Users", true);
  window_->BUsersAddClick();
  ASSERT_TRUE(NoDialogLeft());
  ASSERT_TRUE(Until([&] { return form().TUsers->model()->rowCount() == 1; }));
  window_->ExecutePage("Profiles", true);
  window_->BProfilesAddClick();
  ASSERT_TRUE(NoDialogLeft());
  window_->BProfilesDeleteClick();
  ASSERT_TRUE(NoDialogLeft());
  window_->ExecutePage("Users", true);
  ASSERT_EQ(form().TUsers->model()->rowCount(), 1);
  form().TUsers->selectionModel()->select(form().TUsers->model()->index(0, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  window_->BUsersProfileClick();
  ASSERT_TRUE(NoDialogLeft());
  form().MMAbout->trigger();
  ASSERT_TRUE(NoDialogLeft());
  EXPECT_EQ(modals.seen.join(","), "TFServer,TFLogon,TFCombo,TFUser,TFEdit,TFConfirm,TFCombo,TFSplash");
  pages("connected");
  // A bar too narrow for its buttons (the window fits them all): its overflow button shows.
  form().TServers->setMaximumWidth(60);
  ASSERT_TRUE(Until([&] {
    auto* more = form().TServers->findChild<QToolButton*>("qt_toolbar_ext_button");
    return more != nullptr && more->isVisible();
  }, 10s));
  AddUnnamed(*window_, "narrow", unnamed);

  // The notice shown while the console makes its key pair.
  ui::SecurityMsg notice(window_.get(), "Making a key pair.");
  notice.show();
  AddUnnamed(notice, "TFSecurityMsg", unnamed);
  EXPECT_TRUE(unnamed.empty()) << "no name for a screen reader:" << Lines(unnamed);
}

TEST_F(ConsoleWindow, Screenshots) {
  if (std::getenv("TAVREL_SCREENSHOT_DIR") == nullptr) GTEST_SKIP() << "no TAVREL_SCREENSHOT_DIR";
  server_.Start([](tavrel::store::ServerSettings& s) { s.Encrypt = 104; });
  Open();
  AddServer("Main office");
  window_->ExecutePage("Pipes", false);
  Shot(*window_, "main-disconnected");
  // The Help menu with the show found in the console's "Overview" folder: the screen is taken,
  // since the menu is a window of its own.
  {
    const std::filesystem::path show = folder_ / "Overview/TavrelSP";
    std::filesystem::create_directories(show.parent_path());
    std::ofstream(show) << "#!/bin/sh\n";
    std::filesystem::permissions(show, std::filesystem::perms::owner_all);
    window_.reset();
    Open();
    form().MainMenu->setActiveAction(form().MHelp->menuAction());
    ASSERT_TRUE(Until([&] { return form().MHelp->isVisible(); }, 10s));
    EXPECT_TRUE(form().MMOverview->isVisible());
    QApplication::processEvents();
    const char* dir = std::getenv("TAVREL_SCREENSHOT_DIR");
    EXPECT_TRUE(window_->screen()->grabWindow(0).save(QString::fromStdString(std::string(dir) + "/main-help-menu.png")));
    form().MHelp->close();
  }
  ASSERT_TRUE(Connect("", ""));
  ConsolePages& pages = window_->pages();
  const char* people[][3] = {{"anna", "G=Sales", "G=North.Sales"}, {"bert", "G=Sales", "G=Support"},
                             {"cleo", "G=Support", "G=Sales"},     {"dave", "G=North.Sales", "G=Support"},
                             {"emma", "G=Managers", "G=Sales"},    {"finn", "G=Support", "G=Managers"}};
  std::vector<std::string> uids;
  for (const auto& p : people) {
    const std::string uid = pages.AddUser({p[0], "pw-" + std::string(p[0]), false, ""});
    uids.push_back(uid);
    for (int g = 1; g < 3; ++g) {
      window_->link().Send(out::GroupsAdd(uid, p[g]));
    }
  }
  const std::string rid = pages.AddProfile("Sales team");
  window_->ExecutePage("Groups", true);
  window_->MMRefreshClick();
  ASSERT_TRUE(Until([&] { return pages.groups_tree().root()->children.size() == 3; }));
  form().TGroups1->expandAll();
  Shot(*window_, "main-groups");
  window_->ExecutePage("Users", true);
  form().TUsers->selectionModel()->select(form().TUsers->model()->index(1, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
  Shot(*window_, "main-users");
  window_->ExecutePage("Profiles", true);
  pages.OpenProfile(rid);
  pages.ProfileDrop(kTagProfileUsersGroups, {{kNodeGroup, "", "G=Sales", "", "Sales", 1},
                                             {kNodeUser, uids[5], "", "G=Managers", "<finn>", 0}});
  ASSERT_TRUE(Until([&] { return !pages.profile_tree().root()->children.empty(); }));
  form().TProfile->expandAll();
  Shot(*window_, "main-profiles");
  ModalAnswer dialog([&](QWidget* modal) {
    Shot(*modal, "user-dialog");
    Click(modal, "BCancel");
  });
  window_->ExecutePage("Users", true);
  form().TUsers->setCurrentIndex(form().TUsers->model()->index(0, 0));
  form().TUsers->selectionModel()->select(form().TUsers->model()->index(0, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  window_->BUsersEditClick();
  EXPECT_TRUE(Until([&] { return dialog.settled(); }));
  EXPECT_EQ(dialog.seen(), "TFUser");
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return !window_->link().Connected(); }));
  Shot(*window_, "main-disconnected-after");
}

}  // namespace
}  // namespace tavrel::console::test
