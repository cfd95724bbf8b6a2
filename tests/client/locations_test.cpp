// MyLocations: creation, the upgrade from 1.1 with its rows kept, the list and saving.
#include <gtest/gtest.h>

#include "client/core/locations.h"
#include "client_fixture.h"
#include "platform/sqlite/sqlite_database.h"

namespace tavrel::client::testing {
namespace {

// Each test gets a fresh LocationsTest, so every case starts with no MyLocations file in the
// fixture's folder.
class LocationsTest : public ClientFixture {
 protected:
  // Every call here and in the tests names the same file, so the 1.1 table built below is the one
  // CreateTDLocation and RefreshTDLocations later open.
  std::string Path() const { return dir_.File("MyLocations"); }
  // A table as the 1.1 layout left it: no Compress, KeepAlive or Speed.
  void MakeVersion11() {
    // The file is made before Open is called on it.
    ASSERT_TRUE(sqlite::MakePrivateFile(Path(), nullptr));
    auto db = sqlite::Database::Open(Path(), sqlite::Database::Access::kReadWrite, nullptr);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Execute(
        "CREATE TABLE \"MyLocations\" (\"ID\" VARCHAR(64), \"Identity\" VARCHAR(64), \"IP\" VARCHAR(250), "
        "\"Type\" INTEGER, \"Encrypt\" BOOLEAN, \"Messages\" BOOLEAN, \"PhonebookEntry\" VARCHAR(250), "
        "\"Phone\" VARCHAR(250), \"Domain\" VARCHAR(250), \"Username\" VARCHAR(250), \"Password\" VARCHAR(250), "
        "\"Callback\" VARCHAR(250))"));
    ASSERT_TRUE(db->Execute("CREATE UNIQUE INDEX \"MyLocations_ID\" ON \"MyLocations\" (\"ID\")"));
    ASSERT_TRUE(db->Execute(
        "INSERT INTO \"MyLocations\" VALUES ('{L1}', 'Head office', '10.0.0.5:36000', 100, 1, 1, '', '', '', '', '', "
        "''), ('{L2}', 'Home', '', 101, 0, 0, 'Office line', '', '', '', '', '')"));
    // Marks the file as 1.1, so CreateTDLocation takes the upgrade path instead of creating a new
    // table.
    ASSERT_TRUE(db->SetUserVersion({1, 1}));
  }

  // Declared before locations_ because members are built in declaration order and locations_ takes
  // tables_ by reference.
  PersonalTables tables_{log_};
  Locations locations_{tables_, windows_, log_};
};

TEST_F(LocationsTest, AVersion11TableIsUpgradedTo13WithItsRowsKept) {
  // The second row ('{L2}', Type 101, 'Office line') is the one list[1] is checked against below.
  MakeVersion11();
  // Upgrades the 1.1 file in place; the checks below prove the rows survived.
  ASSERT_TRUE(locations_.CreateTDLocation(Path()));

  auto db = sqlite::Database::Open(Path(), sqlite::Database::Access::kReadOnly, nullptr);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->GetUserVersion(), (sqlite::UserVersion{1, 3}));
  const std::vector<std::string> fields = {"ID",       "Identity", "IP",       "Type",     "Encrypt",
                                           "Messages", "PhonebookEntry", "Phone", "Domain", "Username",
                                           "Password", "Callback", "Compress", "KeepAlive", "Speed"};
  // The three new columns are expected after the twelve 1.1 ones, in this order.
  EXPECT_EQ(db->ColumnNames("MyLocations"), fields);
  db->Close();

  ASSERT_TRUE(locations_.RefreshTDLocations(Path()));
  const std::vector<TLoc> list = locations_.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "{L1}");
  EXPECT_EQ(list[0].Identity, "Head office");
  EXPECT_EQ(list[0].IP, "10.0.0.5:36000");
  // The stored Type 100 of '{L1}' reads back as kLocationTCP, and 101 of '{L2}' as
  // kLocationPhonebook.
  EXPECT_EQ(list[0].Type, kLocationTCP);
  EXPECT_TRUE(list[0].Messages);
  // A row from before the upgrade reads its new columns as false and 0.
  EXPECT_FALSE(list[0].KeepAlive);
  EXPECT_EQ(list[0].Speed, 0);
  EXPECT_EQ(list[1].PhonebookEntry, "Office line");
  EXPECT_EQ(list[1].Type, kLocationPhonebook);
  EXPECT_FALSE(list[1].Messages);

  // A second run finds 1.3 and leaves it alone.
  EXPECT_TRUE(locations_.CreateTDLocation(Path()));
}

TEST_F(LocationsTest, ANewLocationSavedAtOnceHasTheDefaults) {
  ASSERT_TRUE(locations_.CreateTDLocation(Path()));
  // AddLocation hands back the in-memory entry, so the edit must come before SaveLocation to reach
  // the file.
  locations_.AddLocation("{NEW}")->Identity = "Branch";
  locations_.SaveLocation("{NEW}");

  // A second Locations sees only what was written to the file, not the first one's memory.
  Locations again{tables_, windows_, log_};
  ASSERT_TRUE(again.RefreshTDLocations(Path()));
  const auto loc = again.Location("{NEW}");
  ASSERT_TRUE(loc.has_value());
  TLoc expected;
  expected.ID = "{NEW}";
  expected.Identity = "Branch";
  // Comparing with a default-built TLoc shows that every field other than ID and Identity was
  // saved with its default.
  EXPECT_EQ(*loc, expected);
  EXPECT_EQ(expected.Type, kLocationTCP);
  EXPECT_TRUE(expected.Messages);
}

TEST_F(LocationsTest, SavingEditsTheRowAndKeepsThePasswordOutOfTheClear) {
  ASSERT_TRUE(locations_.CreateTDLocation(Path()));
  TLoc* loc = locations_.AddLocation("{DIAL}");
  loc->Type = kLocationDialNumber;
  loc->Phone = "5551234";
  loc->Username = "anna";
  loc->Password = "dial secret";
  loc->KeepAlive = true;
  loc->Speed = 2;
  locations_.SaveLocation("{DIAL}");
  loc->Identity = "Modem";
  locations_.SaveLocation("{DIAL}");

  EXPECT_EQ(ReadFile(Path()).find("dial secret"), std::string::npos);
  Locations again{tables_, windows_, log_};
  ASSERT_TRUE(again.RefreshTDLocations(Path()));
  ASSERT_EQ(again.List().size(), 1u);
  EXPECT_EQ(*again.Location("{DIAL}"), *locations_.Location("{DIAL}"));
}

TEST_F(LocationsTest, SavingAnIdNotInTheListWritesNothing) {
  ASSERT_TRUE(locations_.CreateTDLocation(Path()));
  // An id with no entry in memory leaves the table empty.
  locations_.SaveLocation("{NONE}");
  Locations again{tables_, windows_, log_};
  ASSERT_TRUE(again.RefreshTDLocations(Path()));
  EXPECT_TRUE(again.List().empty());
}

TEST_F(LocationsTest, TwoLocationsWithOneNameAreBothListed) {
  ASSERT_TRUE(locations_.CreateTDLocation(Path()));
  locations_.AddLocation("{A}")->Identity = "Office";
  locations_.AddLocation("{B}")->Identity = "Office";
  locations_.SaveLocation("{A}");
  locations_.SaveLocation("{B}");
  Locations again{tables_, windows_, log_};
  ASSERT_TRUE(again.RefreshTDLocations(Path()));
  EXPECT_EQ(again.List().size(), 2u);
  // The test expects the lower-case id to remove '{A}', so deletion matches ids without regard to
  // case.
  again.DeleteLocation("{a}");
  EXPECT_EQ(again.List().size(), 1u);
}

TEST_F(LocationsTest, AMissingOrForeignFileGivesAnEmptyList) {
  // A file that does not exist gives false.
  EXPECT_FALSE(locations_.RefreshTDLocations(dir_.File("nothing-here")));
  {
    std::ofstream junk(dir_.File("junk"));
    junk << "not a table";
  }
  // A file that is not a database gives false and leaves the list empty.
  EXPECT_FALSE(locations_.CreateTDLocation(dir_.File("junk")));
  EXPECT_TRUE(locations_.List().empty());
}

TEST_F(LocationsTest, TheDialogGivesTheLocationChosenWithConnect) {
  // Queues the id the scripted dialog returns as if Connect were pressed; an empty queue stands
  // for closing without it.
  windows_.script().location.push_back(std::string("{B}"));
  std::vector<std::string> chosen;
  const auto remember = [&](const std::string& id) { chosen.push_back(id); };
  locations_.cShowLocations(true, remember);
  EXPECT_EQ(chosen, std::vector<std::string>{"{B}"});
  locations_.cShowLocations(true, remember);  // closed without Connect: nothing chosen
  EXPECT_EQ(chosen.size(), 1u);
  windows_.script().location.push_back(std::string("{C}"));
  std::string id = "stale";
  // The id chosen at start is written into the caller's string.
  locations_.cShowLocationsAtStart(id);
  EXPECT_EQ(id, "{C}");
  // With no answer queued, the stale id is cleared, not kept.
  locations_.cShowLocationsAtStart(id);
  EXPECT_TRUE(id.empty());
  // The blank entry is dropped, so only 'Office line' ends up in the phonebook.
  locations_.cRASPhonebookEntry("  ");
  locations_.cRASPhonebookEntry("Office line");
  EXPECT_EQ(locations_.phonebook(), std::vector<std::string>{"Office line"});
}

}  // namespace
}  // namespace tavrel::client::testing
