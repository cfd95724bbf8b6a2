// The settings dialogs of clients logged on to the built server: a new e-mail address given in
// the options is announced to the other client; a location added and pointed at the server in
// the location dialogs is where the client connects.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "client/windows/location_dialogs.h"
#include "client/windows/options_dialog.h"
#include "e2e_fixture.h"
#include "ui_FLoc.h"
#include "ui_FLocProp.h"
#include "ui_FOptions.h"

namespace tavrel::e2e {
namespace {

using client::testing::SessionClient;
namespace w = client::windows;

class SettingsDialogsE2E : public ServerFixture {
 protected:
  void SetUp() override {
    // One server with Anna and Bob as known users; both clients log on to it before each test.
    StartServer(106, {{"UID-ANNA", "Anna"}, {"UID-BOB", "Bob"}});
    StartClient(anna);
    StartClient(bob);
  }
  SessionClient anna{"UID-ANNA"};
  SessionClient bob{"UID-BOB"};
};

TEST_F(SettingsDialogsE2E, ANewEMailAddressIsAnnouncedAfterOk) {
  // The check looks in Bob's status table for Anna's entry. It is true only once her new address
  // has reached Bob's client.
  const auto bob_sees = [&](const std::string& email) {
    const auto& users = bob.rt().status().users();
    const auto it = users.find("UID-ANNA");
    return it != users.end() && it->second->EMail == email;
  };
  auto* options = new w::TFOptions(anna.rt(), anna.rt().windows(), {});
  QPointer<QWidget> guard = options;
  options->show();
  // setText emits no textEdited, so the End key and the typed ".uk" are what mark the change. That
  // is why the expected address ends in ".uk".
  options->ui().EEMail->setText(QStringLiteral("anna@example.org"));
  // textEdited marks the identity as changed, as typing does.
  QTest::keyClick(options->ui().EEMail, Qt::Key_End);
  QTest::keyClicks(options->ui().EEMail, QStringLiteral(".uk"));
  QTest::mouseClick(options->ui().BOK, Qt::LeftButton);
  // OK must free the options dialog before anything is announced.
  ASSERT_TRUE(Until([&] { return guard.isNull(); }, 5000));
  EXPECT_TRUE(Until([&] { return bob_sees("anna@example.org.uk"); }, 15000)) << ServerTail();
}

TEST_F(SettingsDialogsE2E, ALocationMadeInTheDialogsIsWhereTheClientConnects) {
  client::Locations& locations = anna.rt().links().locations();
  w::LocationContext context{locations, anna.rt().state().policy, anna.rt().windows(), anna.rt().store(),
                             anna.rt().log(), {}};
  // The pushed name answers the naming prompt that Add opens.
  anna.rt().windows().script().edit.push_back(std::string("Backup"));
  w::TFLoc dialog(context);
  // The count of online lines before connecting; a later rise shows a new log-on.
  const int online = OnlineLines();
  // Execute runs the list modally and does not return until it ends. The zero timer runs the
  // clicks inside its loop, and Connect ends it.
  QTimer::singleShot(0, &dialog, [&] {
    QTest::mouseClick(dialog.ui().BAdd, Qt::LeftButton);
    // The new location's id is kept in the current item's UserRole data.
    const std::string id = dialog.ui().CLoc->currentItem()->data(Qt::UserRole).toString().toStdString();
    auto* properties = new w::TFLocProp(context, id);
    QPointer<QWidget> guard = properties;
    properties->show();
    // The address is the test server's, so connecting to this location reaches it.
    properties->ui().EIP->setText(QString::fromStdString(address()));
    QTest::mouseClick(properties->ui().BOK, Qt::LeftButton);
    EXPECT_TRUE(Until([&] { return guard.isNull(); }, 5000));
    QTest::mouseClick(dialog.ui().BConnect, Qt::LeftButton);
  });
  ASSERT_TRUE(dialog.Execute(true));
  ASSERT_TRUE(dialog.chosen_id().has_value());
  const std::string backup = *dialog.chosen_id();
  EXPECT_EQ(locations.Location(backup)->Identity, "Backup");
  anna.rt().links().connecting().cConnect(backup);
  // Both a new online line at the server and an approved session are needed, so a mere attempt
  // does not pass.
  EXPECT_TRUE(Until([&] { return OnlineLines() > online && anna.rt().session().approved(); }, 15000)) << ServerTail();
  EXPECT_EQ(anna.rt().state().run.CurrentLocationID, backup);
}

}  // namespace
}  // namespace tavrel::e2e
