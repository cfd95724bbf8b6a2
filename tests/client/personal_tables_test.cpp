// The personal tables: creation, upgrades of older layouts with their rows kept, the old file
// format, repair, the once-per-run access text, and the identity and shortcut tables.
#include "client/core/personal_tables.h"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "client/core/identity_table.h"
#include "client/core/shortcut_table.h"
#include "client/core/status_reception.h"
#include "table_support.h"
#include "temp_dir.h"

namespace tavrel::client {
namespace {

using testing::ColumnsOf;
using testing::ColumnValues;
using testing::MakeRawTable;
using testing::VersionOf;

// Fixture: a temporary folder, a log writer and the tables object. Shown messages and start-up
// notices are collected in two vectors for the checks.
class PersonalTablesTest : public ::testing::Test {
 protected:
  PersonalTablesTest() {
    // show_message receives the texts shown to the user, such as the access-denied text.
    // init_message receives progress notices, such as the upgrade notice.
    tables_.set_show_message([this](std::string_view text) { shown_.emplace_back(text); });
    tables_.set_init_message([this](std::string_view text) { notices_.emplace_back(text); });
  }
  std::string Path(std::string_view table) const { return dir_.File(std::string(table)); }
  // Reads the whole log file, so tests can search it for an entry.
  std::string Log() const { return testing::FileBytes(log_.path()); }

  tavrel::testing::TempDir dir_;
  LogWriter log_{dir_.File("Tavrel.log"), "Tavrel (3.5.0.1): "};
  PersonalTables tables_{log_};
  std::vector<std::string> shown_;
  std::vector<std::string> notices_;
};

// The text with its line breaks made visible, one line for the pipe.
std::string OneLine(std::string_view text) {
  // CR and LF become <CR> and <LF>. For example, "a\r\nb" gives "a<CR><LF>b", so texts that differ
  // only in their line breaks show the difference in the failure output.
  std::string out;
  for (char c : text) out += c == '\r' ? std::string("<CR>") : c == '\n' ? std::string("<LF>") : std::string(1, c);
  return out;
}

// Field names in layout order. They are compared with the table's columns, so the column order
// must match the layout too.
std::vector<std::string> FieldNames(const PersonalLayout& layout) {
  std::vector<std::string> names;
  for (const auto& f : layout.fields) names.emplace_back(f.name);
  return names;
}

// Each layout, made from scratch, must have exactly the layout's columns, user version
// 1.current_minor and mode 0600. A second create must succeed, and no message may be shown.
TEST_F(PersonalTablesTest, NewTablesHaveTheCurrentLayoutVersionAndOwnerOnlyFiles) {
  for (const PersonalLayout* layout : {&kHistoryLayout, &kShortcutLayout, &kIdentityLayout, &kCertificateLayout,
                                       &kMacrosLayout}) {
    SCOPED_TRACE(std::string(layout->name));
    const std::string path = Path(layout->name);
    ASSERT_TRUE(tables_.CreateTable(*layout, path));
    EXPECT_EQ(ColumnsOf(path, layout->name), FieldNames(*layout));
    EXPECT_EQ(VersionOf(path), (sqlite::UserVersion{1, layout->current_minor}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second create finds nothing to do and keeps the file.
    EXPECT_TRUE(tables_.CreateTable(*layout, path));
  }
  EXPECT_TRUE(shown_.empty());
}

struct UpgradeCase {
  const char* name;
  const PersonalLayout* layout;
  const char* sql;  // the older table with two rows
  sqlite::UserVersion version;
  const char* kept;  // a query over the kept values
  std::vector<std::string> expected;
  // True when the columns should grow to the full layout. False when both the columns and the
  // version must stay as they were.
  bool upgraded;
  friend void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }
};

class PersonalTableUpgradeTest : public PersonalTablesTest, public ::testing::WithParamInterface<UpgradeCase> {};

// Builds the older table and sets its version directly, then lets CreateTable handle it. In the
// kept query, coalesce(..., 'empty') shows that the added columns are NULL in the old rows.
TEST_P(PersonalTableUpgradeTest, OlderLayoutsGainTheirMissingFieldsAndKeepTheirRows) {
  const UpgradeCase& c = GetParam();
  const std::string path = Path(c.layout->name);
  MakeRawTable(path, c.sql, c.version);
  const auto before = ColumnsOf(path, c.layout->name);
  ASSERT_TRUE(tables_.CreateTable(*c.layout, path));
  EXPECT_EQ(ColumnValues(path, c.kept), c.expected);
  if (c.upgraded) {
    EXPECT_EQ(ColumnsOf(path, c.layout->name), FieldNames(*c.layout));
    // Only layouts upgraded by version have their stored version raised to 1.current_minor. For
    // the other rules, only the columns are checked.
    if (c.layout->upgrade == UpgradeRule::kVersion) {
      EXPECT_EQ(VersionOf(path), (sqlite::UserVersion{1, c.layout->current_minor}));
    }
  } else {
    // A table left alone keeps its own columns and its version, even when it lacks layout fields.
    EXPECT_EQ(ColumnsOf(path, c.layout->name), before);
    EXPECT_EQ(VersionOf(path), c.version);
  }
}

// History10 gains every later field at once. HistoryOtherMajor, at major version 2, is left alone.
// Shortcuts11Untouched shows that a table at 1.1 is not widened even though it has only two
// columns. The identity and certificate layouts never change an existing table.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PersonalTableUpgradeTest,
    ::testing::Values(
        UpgradeCase{"History10", &kHistoryLayout,
                    "CREATE TABLE \"MyHistory\" (\"ID\" VARCHAR(64), \"Type\" INTEGER, \"Stream\" BLOB);"
                    "INSERT INTO \"MyHistory\" VALUES ('{A}', 1, x'0102'), ('{B}', 3, x'03');",
                    {1, 0},
                    "SELECT \"ID\" || '/' || \"Type\" || '/' || hex(\"Stream\") || '/' || "
                    "coalesce(\"Subject\", 'empty') || '/' || coalesce(\"Attach\", 'empty') FROM \"MyHistory\"",
                    {"{A}/1/0102/empty/empty", "{B}/3/03/empty/empty"},
                    true},
        UpgradeCase{"History11", &kHistoryLayout,
                    "CREATE TABLE \"MyHistory\" (\"ID\" VARCHAR(64), \"Type\" INTEGER, \"Stream\" BLOB, "
                    "\"Logged\" REAL, \"Attach\" BOOLEAN);"
                    "INSERT INTO \"MyHistory\" VALUES ('{A}', 2, x'01', 40000.5, 1);",
                    {1, 1},
                    "SELECT \"ID\" || '/' || \"Logged\" || '/' || \"Attach\" || '/' || coalesce(\"To\", 'empty') "
                    "FROM \"MyHistory\"",
                    {"{A}/40000.5/1/empty"},
                    true},
        UpgradeCase{"HistoryOtherMajor", &kHistoryLayout,
                    "CREATE TABLE \"MyHistory\" (\"ID\" VARCHAR(64), \"Type\" INTEGER, \"Stream\" BLOB);"
                    "INSERT INTO \"MyHistory\" VALUES ('{A}', 1, x'01');",
                    {2, 0},
                    "SELECT \"ID\" FROM \"MyHistory\"",
                    {"{A}"},
                    false},
        UpgradeCase{"Shortcuts10", &kShortcutLayout,
                    "CREATE TABLE \"MyShortcuts\" (\"Tag\" INTEGER, \"Identity\" VARCHAR(64), \"UID\" VARCHAR(64), "
                    "\"NIDSelf\" VARCHAR(64), \"NIDParent\" VARCHAR(64), \"Default\" VARCHAR(64));"
                    "INSERT INTO \"MyShortcuts\" VALUES (1, 'Sales', '', '{G}', '', ''), "
                    "(2, 'Anna', '{U}', '{N}', '{G}', 'Message');",
                    {1, 0},
                    "SELECT \"Identity\" || '/' || \"NIDParent\" || '/' || coalesce(\"ShowOnline\", 'empty') || '/' "
                    "|| coalesce(\"SoundOffline\", 'empty') FROM \"MyShortcuts\"",
                    {"Sales//empty/empty", "Anna/{G}/empty/empty"},
                    true},
        UpgradeCase{"Shortcuts11Untouched", &kShortcutLayout,
                    "CREATE TABLE \"MyShortcuts\" (\"Tag\" INTEGER, \"Identity\" VARCHAR(64));"
                    "INSERT INTO \"MyShortcuts\" VALUES (2, 'Anna');",
                    {1, 1},
                    "SELECT \"Identity\" FROM \"MyShortcuts\"",
                    {"Anna"},
                    false},
        UpgradeCase{"MacrosWithoutSelected", &kMacrosLayout,
                    "CREATE TABLE \"MyMacros\" (\"ID\" VARCHAR(64), \"Identity\" VARCHAR(64), \"HotKey\" "
                    "VARCHAR(64), \"Send\" BOOLEAN, \"Popup\" BOOLEAN, \"Button\" BOOLEAN, \"Stream\" BLOB);"
                    "INSERT INTO \"MyMacros\" VALUES ('M1', 'Fire drill', 'Ctrl+F', 1, 0, 1, x'00');",
                    {1, 0},
                    "SELECT \"ID\" || '/' || \"HotKey\" || '/' || \"Send\" || '/' || coalesce(\"Selected\", 'empty') "
                    "FROM \"MyMacros\"",
                    {"M1/Ctrl+F/1/empty"},
                    true},
        UpgradeCase{"IdentityHasNoUpgrade", &kIdentityLayout,
                    "CREATE TABLE \"MyIdentity\" (\"UID\" VARCHAR(64), \"Old\" INTEGER);"
                    "INSERT INTO \"MyIdentity\" VALUES ('{U}', 7);",
                    {1, 0},
                    "SELECT \"UID\" FROM \"MyIdentity\"",
                    {"{U}"},
                    false},
        UpgradeCase{"CertificateHasNoUpgrade", &kCertificateLayout,
                    "CREATE TABLE \"MyCertificate\" (\"Public\" BLOB, \"Private\" BLOB);"
                    "INSERT INTO \"MyCertificate\" VALUES (x'01', x'02');",
                    {1, 0},
                    "SELECT hex(\"Public\") FROM \"MyCertificate\"",
                    {"01"},
                    false}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

// A received message is checked against the history by the moment it was sent: that look
// must not read the whole history (every row's message with it), however the table was made.
TEST_F(PersonalTablesTest, HistoryRowsAreLookedUpBySentTimeThroughAnIndexWhicheverWayTheTableWasMade) {
  // Three ways the history table can exist: made new, upgraded from 1.1, or already at 1.2 but
  // built with only the ID index.
  const struct {
    const char* name;
    const char* sql;  // empty: made by the client
    sqlite::UserVersion version;
  } cases[] = {
      {"new", "", {}},
      {"upgraded from 1.1",
       "CREATE TABLE \"MyHistory\" (\"ID\" VARCHAR(64), \"Type\" INTEGER, \"Stream\" BLOB, \"Logged\" REAL, "
       "\"Attach\" BOOLEAN); INSERT INTO \"MyHistory\" VALUES ('{A}', 1, x'01', 40000.5, 0);",
       {1, 1}},
      {"current, made without it",
       "CREATE TABLE \"MyHistory\" (\"ID\" VARCHAR(64), \"Type\" INTEGER, \"Stream\" BLOB, \"Logged\" REAL, "
       "\"Attach\" BOOLEAN, \"To\" VARCHAR(250), \"From\" VARCHAR(250), \"Subject\" VARCHAR(250), \"Sent\" REAL); "
       "CREATE UNIQUE INDEX \"MyHistory_ID\" ON \"MyHistory\" (\"ID\"); "
       "INSERT INTO \"MyHistory\" VALUES ('{A}', 1, x'01', 40000.5, 0, '', 'Anna', 'Hi', 40000.25);",
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own file, named by its position in the array. For example, the second
    // case uses MyHistory-1.
    const std::string path = Path(std::string("MyHistory-") + std::to_string(&c - cases));
    // An empty statement means CreateTable makes the table itself.
    if (*c.sql != '\0') MakeRawTable(path, c.sql, c.version);
    ASSERT_TRUE(tables_.CreateTable(kHistoryLayout, path));
    auto db = testing::OpenRaw(path);
    // Column 3 of the plan's first row is the detail text. A full table scan would not mention
    // USING INDEX, so the lookup by Sent must go through an index.
    auto plan = db.Prepare("EXPLAIN QUERY PLAN SELECT \"Stream\" FROM \"MyHistory\" WHERE \"Type\" <> 3 AND "
                           "\"Sent\" IN (40000.25, 40001.5)");
    ASSERT_EQ(plan.Step(), sqlite::Statement::Result::kRow);
    EXPECT_NE(plan.Bytes(3).find("USING INDEX"), std::string::npos) << plan.Bytes(3);
    // The prebuilt tables must still hold their row after the index is added.
    if (*c.sql != '\0') {
      EXPECT_EQ(ColumnValues(path, "SELECT \"ID\" FROM \"MyHistory\""), std::vector<std::string>{"{A}"});
    }
  }
}

TEST_F(PersonalTablesTest, AnOldFileFormatIsConvertedWithTheUpgradeNotice) {
  const std::string path = Path("MyHistory");
  ASSERT_TRUE(tables_.CreateTable(kHistoryLayout, path));
  // Sets the file's schema format to 1 so that OpenTable finds an old format.
  testing::SetSchemaFormat(path, 1);
  auto table = tables_.OpenTable(kHistoryLayout, path, true);
  ASSERT_TRUE(table);
  // CloseTD empties the handle it is given, as the next check shows.
  tables_.CloseTD(table);
  EXPECT_FALSE(table);
  // The notice is given exactly once, and the file ends at schema format 4.
  EXPECT_EQ(notices_, std::vector<std::string>{"Upgrading MyHistory (please wait) ..."});
  EXPECT_EQ(sqlite::ReadSchemaFormat(path), 4);
  // A missing table gives nothing back, silently.
  EXPECT_FALSE(tables_.OpenTable(kHistoryLayout, Path("Missing"), true));
  // Neither the conversion nor the missing table writes anything to the log.
  EXPECT_EQ(Log(), "");
}

TEST_F(PersonalTablesTest, RepairRebuildsABrokenIndexAndLeavesASoundTableAlone) {
  const std::string path = Path("MyHistory");
  ASSERT_TRUE(tables_.CreateTable(kHistoryLayout, path));
  {
    auto db = testing::OpenRaw(path);
    ASSERT_TRUE(db.Execute("INSERT INTO \"MyHistory\" (\"ID\", \"Type\") VALUES ('{11111111-2222-3333-4444-555555555555}', 1)"));
  }
  tables_.cRepairTD(path, "MyHistory");
  // A sound table gets no repair and no log entry.
  EXPECT_EQ(Log().find("Repairing"), std::string::npos);

  testing::CorruptIndexEntry(path, "MyHistory_ID", "{11111111-2222-3333-4444-555555555555}");
  tables_.cRepairTD(path, "MyHistory");
  // After one index entry is corrupted, the repair runs and is logged.
  EXPECT_NE(Log().find("] Repairing MyHistory ..."), std::string::npos);
  auto db = testing::OpenRaw(path);
  const auto problems = db.IntegrityCheck();
  // The integrity check gives a result that holds no problems.
  ASSERT_TRUE(problems);
  EXPECT_TRUE(problems->empty());
}

TEST_F(PersonalTablesTest, AFolderWithoutWriteAccessShowsTheAccessTextOncePerRun) {
  ::chmod(dir_.path().c_str(), 0711);
  const std::string folder = dir_.File("files");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // All four creates fail inside a folder without write access, yet exactly one message is shown:
  // the one for the first table.
  const auto lines = testing::RunWithoutWriteAccess(folder, [&] {
    std::vector<std::string> out;
    LogWriter log(folder + "/Tavrel.log", "");
    PersonalTables tables(log);
    tables.set_show_message([&](std::string_view text) { out.push_back(OneLine(text)); });
    tables.CreateTable(kHistoryLayout, folder + "/MyHistory");
    tables.CreateTable(kShortcutLayout, folder + "/MyShortcuts");
    tables.CreateTable(kIdentityLayout, folder + "/MyIdentity");
    tables.CreateTable(kCertificateLayout, folder + "/MyCertificate");
    return out;
  });
  // The expected text is compared with its line breaks made visible, so they must match too.
  const std::string expected = AccessDeniedMessage(folder + "/MyHistory");
  EXPECT_EQ(lines, std::vector<std::string>{OneLine(expected)});
  EXPECT_NE(expected.find("Access to " + folder + "/MyHistory is denied."), std::string::npos);
  EXPECT_NE(expected.find("do not have write access to the directory where your Tavrel personal data files are "
                          "located."),
            std::string::npos);
}

TEST_F(PersonalTablesTest, IdentityReadsTheFirstRecordAndSavesIntoIt) {
  // The identity file lies in the program folder, because no personal folder is set in this run
  // state.
  ClientRunState run;
  run.ProgramFolder = dir_.path() + "/";
  IdentityTable identity(tables_, run);
  ASSERT_EQ(identity.path(), Path("MyIdentity"));
  ASSERT_TRUE(identity.CreateTDIdentity(identity.path()));
  run.OwnUID = "stale";
  // Refreshing from an empty table clears the stale UID instead of keeping it.
  identity.RefreshTDIdentity();
  EXPECT_EQ(run.OwnUID, "");

  run.OwnUID = "{AAAAAAAA-0000-0000-0000-000000000001}";
  identity.SaveTDIdentity();
  run.OwnUID = "{AAAAAAAA-0000-0000-0000-000000000002}";
  // The second save overwrites the first record, so the table holds one row with the last UID.
  identity.SaveTDIdentity();
  EXPECT_EQ(ColumnValues(identity.path(), "SELECT \"UID\" FROM \"MyIdentity\""),
            std::vector<std::string>{"{AAAAAAAA-0000-0000-0000-000000000002}"});
  run.OwnUID.clear();
  identity.RefreshTDIdentity();
  EXPECT_EQ(run.OwnUID, "{AAAAAAAA-0000-0000-0000-000000000002}");
}

// Saving and then loading gives back the same rows in the same order. A save that fails part-way
// leaves the earlier rows untouched.
TEST_F(PersonalTablesTest, ShortcutRewriteIsAllOrNothing) {
  ShortcutTable shortcuts(tables_);
  const std::string path = Path("MyShortcuts");
  ASSERT_TRUE(shortcuts.CreateTDShortcut(path));
  ShortcutRow group;
  group.Tag = kShortcutGroup;
  group.Identity = "Sales";
  group.NIDSelf = "{G}";
  group.Default = "";
  ShortcutRow user;
  user.Identity = "Anna";
  user.UID = "{U}";
  user.NIDSelf = "{N}";
  user.NIDParent = "{G}";
  user.ShowOnline = true;
  user.SoundOfflineSpecify = true;
  user.SoundOffline = "/sounds/off.wav";
  ASSERT_TRUE(shortcuts.SaveTDShortcut(path, {group, user}));
  EXPECT_EQ(shortcuts.LoadTDShortcut(path), (std::vector<ShortcutRow>{group, user}));

  // A row the table refuses half-way leaves the earlier tree in place.
  {
    auto db = testing::OpenRaw(path);
    // The trigger aborts the insert of the second row only, after the first row was already
    // written in the same save.
    ASSERT_TRUE(db.Execute("CREATE TRIGGER refuse BEFORE INSERT ON \"MyShortcuts\" WHEN NEW.\"Identity\" = 'Bad' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  ShortcutRow bad = user;
  bad.Identity = "Bad";
  // The save reports failure and logs it under its own name, and the load still returns the
  // earlier two rows.
  EXPECT_FALSE(shortcuts.SaveTDShortcut(path, {user, bad}));
  EXPECT_EQ(shortcuts.LoadTDShortcut(path), (std::vector<ShortcutRow>{group, user}));
  EXPECT_NE(Log().find("] SaveTDShortcut"), std::string::npos);

  shortcuts.ClearTDShortcut(path);
  EXPECT_EQ(shortcuts.LoadTDShortcut(path), std::vector<ShortcutRow>{});
  // A missing file gives no result at all, while a cleared table gives an empty list.
  EXPECT_FALSE(shortcuts.LoadTDShortcut(Path("Missing")));
}

// Ids are compared regardless of letter case. The list is kept in that order: {a}, {B}, {C}. Plain
// byte order would put {a} last.
TEST_F(PersonalTablesTest, UserShortcutNodesStaySortedAndUnique) {
  TUser user;
  AddUserNID(user, "{C}", ShortcutNode{3, std::nullopt}, log_);
  AddUserNID(user, "{a}", ShortcutNode{1, std::nullopt}, log_);
  AddUserNID(user, "{B}", ShortcutNode{2, std::nullopt}, log_);
  ShortcutRow row;
  row.Identity = "Anna";
  // The same id in another letter case: the node and its row are replaced.
  AddUserNID(user, "{A}", ShortcutNode{9, row}, log_);
  // Adding {A} replaced the node and row of {a}, but the list keeps the spelling "{a}" that was
  // stored first.
  EXPECT_EQ(user.ShortcutNodes, (ShortcutNodeList{{"{a}", {9, row}}, {"{B}", {2, std::nullopt}}, {"{C}", {3, std::nullopt}}}));
  DeleteUserNID(user, "{b}", log_);
  // Deleting an unknown id changes nothing. Deleting "{b}" removes "{B}".
  DeleteUserNID(user, "{unknown}", log_);
  EXPECT_EQ(user.ShortcutNodes, (ShortcutNodeList{{"{a}", {9, row}}, {"{C}", {3, std::nullopt}}}));
}

}  // namespace
}  // namespace tavrel::client
