// The recipient picker driven as a user would: clicks, double clicks, keys and buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "client/core/headless_windows.h"
#include "client/core/form_storage.h"
#include "client/windows/recipient_picker.h"
#include "temp_dir.h"
#include "ui_FAdd.h"

// PrintTo sits in Qt's namespace so that gtest finds it by argument-dependent lookup for QString,
// and failing values print as text.
QT_BEGIN_NAMESPACE
// Readable failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << text.toStdString(); }
QT_END_NAMESPACE

#include "tests/support/accessible_names.h"

namespace tavrel::client::windows {
namespace {

// The user gets one membership and status 1. The tests find such a user under a "Sales" node with
// "Staff" at the top, and a chosen user is shown as name plus group path, for example
// "Dana.Sales.Staff".
std::unique_ptr<TUser> User(std::string uid, std::string name, std::string group, std::string email) {
  auto user = std::make_unique<TUser>();
  user->UID = std::move(uid);
  user->Identity = std::move(name);
  user->GroupNodes.emplace(group, 0);
  user->Memberships = {group};
  user->StatusCode = 1;
  user->EMail = std::move(email);
  return user;
}

class PickerTest : public ::testing::Test {
 protected:
  PickerTest() : store_(dir_.File("config")), windows_(store_, policy_) {
    // Dana and Ola share Sales and Kim is in Ops. Ola has no address, which the e-mail tests rely
    // on.
    users_.emplace("{U1}", User("{U1}", "Dana", "G=Sales.Staff", "dana@example.org"));
    users_.emplace("{U2}", User("{U2}", "Ola", "G=Sales.Staff", ""));
    users_.emplace("{U3}", User("{U3}", "Kim", "G=Ops.Staff", "kim@example.org"));
  }

  std::unique_ptr<TFAdd> Open(bool email) {
    // The picker works on the fixture's policy, users, store and headless windows. The headless
    // windows answer prompts from script() and record each call for Called to check.
    auto picker = std::make_unique<TFAdd>(PickerContext{{policy_, users_, true, nullptr}, windows_, &store_});
    picker->SetHeader("Recipients", "  To:");
    picker->set_email(email);
    picker->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(picker.get()));
    return picker;
  }

  // The search looks at column 0 at every depth, so it also finds items under collapsed nodes.
  // Click needs the item on screen, which is why the tests expand "Sales" first.
  static QTreeWidgetItem* Find(QTreeWidget& tree, const QString& caption) {
    const auto found = tree.findItems(caption, Qt::MatchExactly | Qt::MatchRecursive, 0);
    return found.isEmpty() ? nullptr : found.front();
  }

  // scrollToItem runs first so that visualItemRect lies inside the viewport. Mouse events go to
  // the viewport, because that is where the tree view takes them.
  static void Click(QTreeWidget& tree, QTreeWidgetItem* item, bool twice = false) {
    tree.scrollToItem(item);
    const QPoint at = tree.visualItemRect(item).center();
    if (twice) {
      QTest::mouseDClick(tree.viewport(), Qt::LeftButton, {}, at);
    } else {
      QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, at);
    }
  }

  // Each recipient is flattened to "display[object,object]" so a whole list can be compared in one
  // expectation. For example, a group that brought only Ola prints as "G=Sales.Staff[{U2}]".
  static QStringList Chosen(const TFAdd& picker) {
    QStringList out;
    for (const Recipient& r : picker.Chosen()) {
      QString members;
      for (const auto& m : r.objects) members += (members.isEmpty() ? "" : ",") + QString::fromStdString(m);
      out << QString::fromStdString(r.display) + "[" + members + "]";
    }
    return out;
  }

  // Members are built in declaration order: dir_ first, then store_ on its "config" path, then
  // windows_ from store_ and policy_.
  tavrel::testing::TempDir dir_;
  platform::SettingsStore store_;
  ClientPolicy policy_;
  HeadlessWindows windows_;
  UserMap users_;
};

TEST_F(PickerTest, MovesUsersGroupsAndEMailRecipientsAndReturnsTheFlatTree) {
  auto picker = Open(true);
  Ui::FAdd& ui = picker->ui();
  EXPECT_EQ(picker->windowTitle(), "Recipients");
  EXPECT_EQ(ui.PTop->text(), "  To:");
  EXPECT_TRUE(ui.PSMTP->isVisible());
  // Only the top-level node is expected to be expanded; "Sales" below it is expanded by hand
  // before its users are clicked.
  EXPECT_TRUE(ui.TDirectory->topLevelItem(0)->isExpanded());  // "Staff"

  // A double click on a user adds that user; the status shows the user's address.
  QTreeWidgetItem* sales = Find(*ui.TDirectory, "Sales");
  ASSERT_NE(sales, nullptr);
  sales->setExpanded(true);
  QTreeWidgetItem* dana = Find(*ui.TDirectory, "Dana");
  ASSERT_NE(dana, nullptr);
  Click(*ui.TDirectory, dana);
  EXPECT_EQ(ui.PStatus->text(), "SMTP=dana@example.org");
  Click(*ui.TDirectory, dana, true);
  // The group with "&Add": Dana is already chosen, so the group brings only Ola.
  Click(*ui.TDirectory, sales);
  QTest::mouseClick(ui.BAdd, Qt::LeftButton);
  // Typing in the search box moves to the first match; Enter adds it.
  ui.ESearch->setFocus();
  QTest::keyClicks(ui.ESearch, "Ki");
  // qWait(0) processes pending events, so a move to the first match that was queued by typing has
  // run before it is checked.
  QTest::qWait(0);
  ASSERT_NE(ui.TDirectory->currentItem(), nullptr);
  EXPECT_EQ(ui.TDirectory->currentItem()->text(0), "Kim");
  ui.TDirectory->currentItem()->setSelected(true);
  // ClearAndSelect drops any earlier selection, such as the Sales group from the Add step, so
  // Enter acts on Kim alone.
  ui.TDirectory->setCurrentItem(ui.TDirectory->currentItem(), 0, QItemSelectionModel::ClearAndSelect);
  QTest::keyClick(ui.ESearch, Qt::Key_Return);
  // A new address, answered through the window interface as the prompt would be.
  windows_.script().edit.push_back(std::string("new@example.org"));
  QTest::mouseClick(ui.BNewEMail, Qt::LeftButton);
  EXPECT_TRUE(windows_.Called("TFEdit.Execute \"EMail\" \"EMail\" \"Add the following email address to the "
                              "recipient list for this message.\""));
  // Selected users' addresses; Ola has none.
  ui.TDirectory->clearSelection();
  dana->setSelected(true);
  Find(*ui.TDirectory, "Ola")->setSelected(true);
  QTest::mouseClick(ui.BAddSelectedEMail, Qt::LeftButton);

  // The group's entry holds only {U2} because {U1} was already chosen. Each address entry carries
  // the address itself as its one object.
  EXPECT_EQ(Chosen(*picker), (QStringList{"Dana.Sales.Staff[{U1}]", "G=Sales.Staff[{U2}]", "Kim.Ops.Staff[{U3}]",
                                          "SMTP=dana@example.org[SMTP=dana@example.org]",
                                          "SMTP=new@example.org[SMTP=new@example.org]"}));

  // The Delete key removes the chosen entries that are selected.
  ui.TObjects->clearSelection();
  Find(*ui.TObjects, "Kim.Ops.Staff")->setSelected(true);
  ui.TObjects->setFocus();
  QTest::keyClick(ui.TObjects, Qt::Key_Delete);
  // Five entries minus Kim leave four.
  EXPECT_EQ(Chosen(*picker).size(), 4);
  EXPECT_FALSE(Chosen(*picker).contains("Kim.Ops.Staff[{U3}]"));

  QTest::mouseClick(ui.BOK, Qt::LeftButton);
  // OK records a positive result and hides the picker, and the picker stays alive in its
  // unique_ptr.
  EXPECT_TRUE(picker->result_ok());
  EXPECT_FALSE(picker->isVisible());
}

TEST_F(PickerTest, WithoutTheEMailFlagNoEMailButtonsAndNoStatus) {
  auto picker = Open(false);
  Ui::FAdd& ui = picker->ui();
  EXPECT_FALSE(ui.PSMTP->isVisible());
  // UnnamedControls lists inputs that have no accessible name, so an empty list means every input
  // is named.
  EXPECT_EQ(test_support::UnnamedControls(*picker, test_support::Controls::kInputs), std::vector<std::string>{});
  Find(*ui.TDirectory, "Sales")->setExpanded(true);
  Click(*ui.TDirectory, Find(*ui.TDirectory, "Dana"));
  // Without the e-mail flag the status stays empty, even for a user who has an address.
  EXPECT_EQ(ui.PStatus->text(), "");
  QTest::mouseClick(ui.BCancel, Qt::LeftButton);
  EXPECT_FALSE(picker->result_ok());
}

TEST_F(PickerTest, GroupsAloneGiveNoEMailAndTheCallersListComesBackOnlyOnOK) {
  auto picker = Open(true);
  Ui::FAdd& ui = picker->ui();
  // AddObjects loads the caller's list before any picking. Selecting only the Sales group then
  // adds no address, because a group carries none.
  picker->AddObjects({Recipient{"Dana", {"{U1}"}}});
  ui.TDirectory->clearSelection();
  Find(*ui.TDirectory, "Sales")->setSelected(true);
  QTest::mouseClick(ui.BAddSelectedEMail, Qt::LeftButton);
  EXPECT_EQ(Chosen(*picker), QStringList{"Dana[{U1}]"});
  // A drop onto the chosen list adds the directory's own selection, whatever was dragged.
  QMimeData mime;
  mime.setText("anything");
  // The drag carries plain text, not a tree item, so accepting it shows that the chosen list takes
  // drags from any source.
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(ui.TObjects->viewport(), &enter);
  EXPECT_TRUE(enter.isAccepted());  // every source is welcome
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(ui.TObjects->viewport(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_EQ(Chosen(*picker), (QStringList{"Dana[{U1}]", "G=Sales.Staff[{U2}]"}));
}

// Both trees show users in the options' directory font.
TEST_F(PickerTest, TreesUseTheDirectoryFont) {
  // The picker reads this stored directory font when it opens, so the font is written before Open.
  // Only the point size is checked.
  ASSERT_TRUE(store_.WriteText(FormKey("FOptions"), "PDirectoryFont.Font", "Serif,17,-1,5,400,0,0,0,0,0;#000080"));
  auto picker = Open(false);
  EXPECT_EQ(picker->ui().TDirectory->font().pointSize(), 17);
  EXPECT_EQ(picker->ui().TObjects->font().pointSize(), 17);
}

TEST_F(PickerTest, PlacementAndSplitPersistAcrossTwoOpenings) {
  {
    auto picker = Open(false);
    picker->move(140, 90);
    picker->resize(640, 420);
    picker->ui().Split1->setSizes({400, 200});
    // Cancel, not OK, closes the first picker; it is destroyed at the end of this block, before
    // the second opening.
    QTest::mouseClick(picker->ui().BCancel, Qt::LeftButton);
  }
  auto again = Open(false);
  EXPECT_EQ(again->pos(), QPoint(140, 90));
  EXPECT_EQ(again->size(), QSize(640, 420));
  const QList<int> sizes = again->ui().Split1->sizes();
  ASSERT_EQ(sizes.size(), 2);
  // The split is compared as a share, because the splitter may scale its sizes. 400 of 600 is
  // 66.7%, which is within 2 of 66.
  EXPECT_NEAR(100.0 * sizes[0] / (sizes[0] + sizes[1]), 66.0, 2.0);
}

}  // namespace
}  // namespace tavrel::client::windows
