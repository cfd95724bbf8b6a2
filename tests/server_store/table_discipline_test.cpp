// Creation, upgrade, repair, open and close of the server tables, and the open-table registry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "server/store/data_tables.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "store_test_support.h"

namespace tavrel::store {
namespace {

using sqlite::UserVersion;
using testing::ColumnsOf;
using testing::CorruptIndexEntry;
using testing::LogCapture;
using testing::MakeRawTable;
using testing::OpenRaw;
using testing::RunWithoutWriteAccess;
using testing::SetSchemaFormat;
using testing::TempFolder;
using testing::VersionOf;

using CreateFn = bool (ServerTables::*)();
using OpenFn = std::optional<sqlite::Database> (ServerTables::*)(bool);

// One entry per server table: its layout, its create and open members called through member
// pointers, and the user version a current table carries.
struct TableCase {
  const TableLayout* layout;
  CreateFn create;
  OpenFn open;
  UserVersion version;
};

// The expected version of each table, e.g. TDSetting at 1.17 and TDUser at 1.4; the upgrade tests
// read these through CaseOf.
const TableCase kTables[] = {
    {&kSettingLayout, &ServerTables::cCreateTDSetting, &ServerTables::cOpenTDSetting, {1, 17}},
    {&kAccountLayout, &ServerTables::cCreateTDAccount, &ServerTables::cOpenTDAccount, {1, 0}},
    {&kProfileLayout, &ServerTables::cCreateTDProfile, &ServerTables::cOpenTDProfile, {1, 0}},
    {&kMessageLayout, &ServerTables::cCreateTDMessage, &ServerTables::cOpenTDMessage, {1, 2}},
    {&kUserLayout, &ServerTables::cCreateTDUser, &ServerTables::cOpenTDUser, {1, 4}},
    {&kChatLayout, &ServerTables::cCreateTDChat, &ServerTables::cOpenTDChat, {1, 3}},
    {&kPipeLayout, &ServerTables::cCreateTDPipe, &ServerTables::cOpenTDPipe, {1, 2}},
    {&kAuditQueueLayout, &ServerTables::cCreateTDAuditQueue, &ServerTables::cOpenTDAuditQueue, {1, 0}},
    {&kSMTPQueueLayout, &ServerTables::cCreateTDSMTPQueue, &ServerTables::cOpenTDSMTPQueue, {1, 1}},
};

// Matches by layout object identity; a layout not in kTables falls back to the TDSetting entry.
const TableCase& CaseOf(const TableLayout& layout) {
  for (const auto& c : kTables)
    if (c.layout == &layout) return c;
  return kTables[0];
}

// Column names in layout order; with_added false keeps only the first layout's columns, which is
// all a table left at another major version has.
std::vector<std::string> NamesOf(const TableLayout& layout, bool with_added = true) {
  std::vector<std::string> names;
  for (const auto& c : layout.columns)
    if (with_added || !c.added) names.emplace_back(c.name);
  return names;
}

// CREATE TABLE text for the columns of `layout` that are not added by the upgrade step.
std::string FirstLayoutSql(const TableLayout& layout) {
  std::string sql = "CREATE TABLE " + sqlite::QuoteIdentifier(layout.table) + " (";
  bool first = true;
  // Added columns are skipped; only the first one written goes without a leading comma.
  for (const auto& c : layout.columns) {
    if (c.added) continue;
    if (!first) sql += ", ";
    first = false;
    sql += sqlite::QuoteIdentifier(c.name);
  }
  return sql + ")";
}

class TableDiscipline : public ::testing::Test {
 protected:
  std::filesystem::path File(std::string_view table) const { return dir.path() / std::string(table); }
  // Sorted, so listings taken before and after a call compare regardless of directory order.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder dir;
  LogCapture log;
  // tables is declared after dir and log, so both are built before it is built from them; placing
  // it earlier would hand it members not yet constructed.
  ServerTables tables{dir.path(), log.Fn()};
};

TEST_F(TableDiscipline, FirstCreateMakesEveryTableAtItsCurrentVersion) {
  for (const auto& c : kTables) {
    SCOPED_TRACE(std::string(c.layout->table));
    // Calls the create member through its pointer; each must succeed in an empty folder.
    EXPECT_TRUE((tables.*c.create)());
    const auto file = File(c.layout->table);
    EXPECT_EQ(VersionOf(file), c.version);
    // A fresh table has every layout column, added ones included, in layout order.
    EXPECT_EQ(ColumnsOf(file, c.layout->table), NamesOf(*c.layout));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A second start finds them current and changes nothing.
  for (const auto& c : kTables) EXPECT_TRUE((tables.*c.create)());
  // The second run leaves each version as the first run set it.
  for (const auto& c : kTables) EXPECT_EQ(VersionOf(File(c.layout->table)), c.version);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(TableDiscipline, UpgradeAddsTheMissingColumnsWithTheirDefaultsAndKeepsRows) {
  // TDUser as a 1.0 file with only the first layout's columns and one row, for cCreateTDUser to
  // take to 1.4.
  MakeRawTable(File("TDUser"), FirstLayoutSql(kUserLayout), {1, 0});
  {
    auto db = OpenRaw(File("TDUser"));
    ASSERT_TRUE(db.Execute("INSERT INTO TDUser (UID, Identity, STI, Type, RID) "
                           "VALUES ('{11111111-2222-3333-4444-555555555555}', 'alice', 1, 1, 'r')"));
  }
  ASSERT_TRUE(tables.cCreateTDUser());
  EXPECT_EQ(VersionOf(File("TDUser")), (UserVersion{1, 4}));
  EXPECT_EQ(ColumnsOf(File("TDUser"), "TDUser"), NamesOf(kUserLayout));

  // Reading through DataTables shows the old values kept and the added columns at their defaults:
  // empty Account and Password, ChangePassword false, Time 0.
  const auto users = DataTables(tables).cRefreshTDUser();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Identity, "alice");
  EXPECT_EQ(users[0].STI, 1);
  EXPECT_EQ(users[0].RID, "r");
  EXPECT_EQ(users[0].Account, "");
  EXPECT_EQ(users[0].Password, "");
  EXPECT_FALSE(users[0].ChangePassword);
  EXPECT_EQ(users[0].Time, 0.0);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(TableDiscipline, UpgradeOfEachVersionedTable) {
  // An old row of each table; what the added columns and index read as afterwards.
  MakeRawTable(File("TDSMTPQueue"), FirstLayoutSql(kSMTPQueueLayout), {1, 0});
  // One queued mail written before the Attempts column existed.
  OpenRaw(File("TDSMTPQueue")).Execute("INSERT INTO TDSMTPQueue (Logged, Stream) VALUES (45000.5, x'01')");
  // TDMessage starts with only its PrimaryKey index; the upgrade must add the Logged index.
  MakeRawTable(File("TDMessage"), FirstLayoutSql(kMessageLayout) + "; CREATE UNIQUE INDEX PrimaryKey ON TDMessage (ID)",
               {1, 0});
  // TDChat starts one step further, at 1.1, so an upgrade from a middle version is covered too.
  MakeRawTable(File("TDChat"), FirstLayoutSql(kChatLayout), {1, 1});
  MakeRawTable(File("TDPipe"), FirstLayoutSql(kPipeLayout), {1, 0});

  ASSERT_TRUE(tables.cCreateTDSMTPQueue());
  ASSERT_TRUE(tables.cCreateTDMessage());
  ASSERT_TRUE(tables.cCreateTDChat());
  ASSERT_TRUE(tables.cCreateTDPipe());
  for (const auto* layout : {&kSMTPQueueLayout, &kMessageLayout, &kChatLayout, &kPipeLayout}) {
    EXPECT_EQ(VersionOf(File(layout->table)), CaseOf(*layout).version) << layout->table;
    EXPECT_EQ(ColumnsOf(File(layout->table), layout->table), NamesOf(*layout)) << layout->table;
  }
  EXPECT_EQ(OpenRaw(File("TDMessage")).HasIndex("Logged"), true);

  auto use = tables.Use(TableId::kSMTPQueue);
  ASSERT_TRUE(use);
  sqlite::Error error;
  std::int64_t attempts = -1;
  // Reads the single row; the callback returning true lets the read continue.
  ASSERT_TRUE(ReadRows(*use, kSMTPQueueLayout, [&](const RowView& r) { attempts = r.Int("Attempts"); return true; }, error));
  EXPECT_EQ(attempts, 5) << "a queued mail keeps its tries; never an empty count";
}

TEST_F(TableDiscipline, TableOfAnotherMajorVersionIsOpenedAsItIs) {
  // A file at major 2 is one this server does not upgrade: create leaves its version and columns
  // as found yet still succeeds, and the table opens.
  MakeRawTable(File("TDUser"), FirstLayoutSql(kUserLayout), {2, 0});
  ASSERT_TRUE(tables.cCreateTDUser());
  EXPECT_EQ(VersionOf(File("TDUser")), (UserVersion{2, 0}));
  EXPECT_EQ(ColumnsOf(File("TDUser"), "TDUser"), NamesOf(kUserLayout, false));
  EXPECT_TRUE(tables.Use(TableId::kUser));
}

TEST_F(TableDiscipline, BrokenIndexIsRepairedWithItsLine) {
  const std::string uid = "{11111111-2222-3333-4444-555555555555}";
  ASSERT_TRUE(tables.cCreateTDUser());
  UserRow alice;
  alice.UID = uid;
  alice.Identity = "alice";
  // Saves one user so the PrimaryKey index holds the UID that CorruptIndexEntry alters below.
  ASSERT_TRUE(DataTables(tables).cSaveTDUser(alice));
  // Closed first, so the repair and the byte edit work on a file no connection holds.
  tables.CloseSharedTables();

  tables.cRepairTD("TDUser", "users");
  EXPECT_TRUE(log.Lines().empty()) << "a sound table is left alone";

  CorruptIndexEntry(File("TDUser"), "PrimaryKey", uid);
  tables.cRepairTD("TDUser", "users");
  // After the damage there is exactly one line, and the rebuilt file checks clean.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Repairing users ..."});
  EXPECT_EQ(OpenRaw(File("TDUser")).IntegrityCheck(), std::vector<std::string>{});

  // The key lookup goes through the rebuilt index again.
  auto use = tables.Use(TableId::kUser);
  ASSERT_TRUE(use);
  sqlite::Error error;
  std::optional<std::int64_t> rowid;
  // FindRow looks the row up by its key; an engaged rowid means the rebuilt index finds alice.
  ASSERT_TRUE(FindRow(*use, kUserLayout, uid, rowid, error));
  EXPECT_TRUE(rowid);
}

TEST_F(TableDiscipline, StartUpStepLogsItsLineThenRepairsAndCreates) {
  const std::string uid = "{11111111-2222-3333-4444-555555555555}";
  ASSERT_TRUE(tables.cCreateTDUser());
  UserRow alice;
  alice.UID = uid;
  ASSERT_TRUE(DataTables(tables).cSaveTDUser(alice));
  tables.CloseSharedTables();
  CorruptIndexEntry(File("TDUser"), "PrimaryKey", uid);

  // Tables are started in this order; TDSetting is not among them.
  const TableId order[] = {TableId::kAccount, TableId::kProfile, TableId::kMessage, TableId::kUser,
                           TableId::kChat, TableId::kPipe, TableId::kAuditQueue, TableId::kSMTPQueue};
  for (const TableId id : order) EXPECT_TRUE(tables.StartTable(id));
  // Each table logs its starting line first; the damaged TDUser adds its repair line right after
  // its own, before chats start.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Starting accounts ...", "Starting profiles ...", "Starting messages ...",
                             "Starting users ...", "Repairing users ...", "Starting chats ...",
                             "Starting pipes ...", "Starting audit queue ...", "Starting smtp queue ...",
                         }));
  // The repair keeps alice's row.
  EXPECT_EQ(DataTables(tables).cRefreshTDUser().size(), 1u);
}

// A table of `rows` rows of about 1.2 KB each, as the server writes them, with no free pages
// left; its file's path.
std::filesystem::path MakeFullTable(ServerTables& tables, const TableLayout& layout, std::string_view name, int rows) {
  // A pipe queue has its own create call taking the queue name; other layouts go through
  // CreateTable under the given name.
  const bool queue = &layout == &kPipeQueueLayout;
  EXPECT_TRUE(queue ? tables.cCreateTDPipeQueue(name) : tables.CreateTable(layout, name));
  const auto file = tables.PathOf(name);
  auto db = OpenRaw(file);
  // All rows go in one transaction, committed before the Vacuum.
  sqlite::Transaction transaction(db);
  for (int i = 0; i < rows; ++i) {
    sqlite::Error error;
    const std::string body = "row " + std::to_string(i) + " " + std::string(1200, 'k');
    // A distinct zero-padded ID prefix per row: i = 7 gives "100000007", then "00000007".
    std::string id = std::to_string(100000000 + i).substr(1);
    id = "{" + id + "-2222-3333-4444-555555555555}";
    if (queue) {
      EXPECT_TRUE(InsertRow(db, layout, std::array<Field, 1>{{{"Stream", body}}}, error)) << error.message;
    } else {
      const std::array<Field, 3> fields{{{"ID", id}, {"Message", body}, {"Recipients", std::string("r")}}};
      EXPECT_TRUE(InsertRow(db, layout, fields, error)) << error.message;
    }
  }
  EXPECT_TRUE(transaction.Commit());
  // Vacuum leaves no free pages, so the noise later lands on pages that hold rows or index
  // entries.
  EXPECT_TRUE(db.Vacuum());
  return file;
}

// 8 KB of noise over whole pages at the page nearest `at` of the file's length.
void WriteNoise(const std::filesystem::path& file, double at) {
  std::string bytes = testing::ReadFile(file);
  constexpr std::size_t kPage = 4096;
  // Rounds the chosen point down to a page start and caps it so two whole pages fit before the
  // end: a 400,000-byte file at 0.5 gives 200,000, rounded to 196,608.
  const std::size_t offset = std::min(static_cast<std::size_t>(static_cast<double>(bytes.size()) * at) / kPage * kPage,
                                      bytes.size() - 2 * kPage);
  std::mt19937 noise(7);
  // Starting no lower than the second page leaves the first page, which holds the file header,
  // untouched; the fixed seed makes the noise the same on every run.
  for (std::size_t i = std::max(offset, kPage); i < std::max(offset, kPage) + 2 * kPage; ++i)
    bytes[i] = static_cast<char>(noise());
  testing::WriteFile(file, bytes);
}

// The leading number of the line that says the rows lost, -1 without one.
// The rows a repair line says were lost (-1 without one); `floor` tells whether it said "At least".
int RowsSaidLost(const std::vector<std::string>& lines, const std::filesystem::path& file, bool* floor = nullptr) {
  for (const std::string& line : lines) {
    // Only the line that names the kept copy of the damaged table carries a loss count.
    const auto kept_at = line.find("; the damaged table was kept as ");
    if (kept_at == std::string::npos) continue;
    // The text after the 32-character marker is the kept copy's path; it must exist and be the
    // table file's path followed by ".damaged-".
    EXPECT_TRUE(std::filesystem::exists(line.substr(kept_at + 32))) << line;
    EXPECT_EQ(line.substr(kept_at + 32).rfind(file.string() + ".damaged-", 0), 0u) << line;
    constexpr std::string_view kAtLeast = "At least ";
    const bool at_least = line.starts_with(kAtLeast);
    if (floor != nullptr) *floor = at_least;
    // atoi reads the leading digits, after "At least " when present: a line starting "At least 12"
    // gives 12 and sets floor.
    return std::atoi(line.c_str() + (at_least ? kAtLeast.size() : 0));
  }
  // No line named a kept copy, which the caller reads as nothing lost.
  return -1;
}

// The count is exact where the table's index or the ledger's exact count tells it; else it is a
// floor, said as one.
TEST_F(TableDiscipline, GarbageAnywhereInATableIsRepairedAndWhatItCostIsCounted) {
  constexpr int kRows = 300;
  // A queue name in the form PipeQueueName produces.
  const std::string queue = "TD-{A1B2C3D4-0000-4000-8000-00000000ABCD}";
  struct Case {
    const TableLayout* layout;
    std::string name;
    std::optional<bool> ledger;  // what the ledger knew: an exact count, a floor, nothing
  };
  for (const Case& c : {Case{&kMessageLayout, "TDMessage", std::nullopt}, Case{&kPipeQueueLayout, queue, true},
                        Case{&kPipeQueueLayout, queue, false}, Case{&kPipeQueueLayout, queue, std::nullopt}}) {
    // Noise near the start, at a tenth, in the middle and near the end of the file.
    for (const double at : {0.02, 0.10, 0.50, 0.95}) {
      SCOPED_TRACE(c.name + " at " + std::to_string(at) + " ledger " +
                   (c.ledger ? *c.ledger ? "exact" : "floor" : "none"));
      TempFolder folder;
      ServerTables t(folder.path(), log.Fn());
      const auto file = MakeFullTable(t, *c.layout, c.name, kRows);
      WriteNoise(file, at);
      // A floor below what the walk finds lost tells nothing more.
      if (c.ledger) t.ExpectRows(c.name, *c.ledger ? kRows : kRows - 100, *c.ledger);
      log.Clear();
      // The queue is repaired as the registry opens it, the messages table at the start.
      std::shared_ptr<RegisteredTable> opened;
      // opened is kept to check below that the repaired queue opens.
      if (c.layout == &kPipeQueueLayout) opened = t.cAddTable(c.name, false);
      else t.cRepairTD(c.name, "messages");
      const auto lines = log.Lines();
      ASSERT_FALSE(lines.empty()) << "the damage was not seen";
      // The first line names the table: a queue uses the generic text, the messages table its own.
      EXPECT_EQ(lines.front(), c.layout == &kPipeQueueLayout ? "Repairing table ..." : "Repairing messages ...");
      // Noise over an index alone is mended in place, and nothing is lost.
      bool floor = false;
      const int lost = RowsSaidLost(lines, file, &floor);
      auto db = OpenRaw(file);
      // Whatever was lost, the repaired file must check clean.
      EXPECT_EQ(db.IntegrityCheck(), std::vector<std::string>{});
      sqlite::Error error;
      const auto rows = CountRows(db, *c.layout, error);
      ASSERT_TRUE(rows) << error.message;
      // An exact count is expected for the messages table or when the ledger knew the exact count;
      // kept plus lost must then be 300.
      if (lost >= 0 && (c.layout == &kMessageLayout || c.ledger.value_or(false))) {
        EXPECT_FALSE(floor);
        EXPECT_EQ(*rows + lost, kRows) << "every row either kept or counted lost";
      } else if (lost >= 0) {
        EXPECT_TRUE(floor) << "a floor said as an exact count";
        EXPECT_GE(lost, 1);
        EXPECT_LE(*rows + lost, kRows) << "more said lost than was";
      } else {
        EXPECT_EQ(*rows, kRows) << "rows lost without a count";
      }
      if (c.layout == &kPipeQueueLayout) {
        EXPECT_TRUE(opened) << "the repaired queue opens";
      }
      // Prints each case's figures to the test output; they take part in no assertion.
      std::cout << "FIGURES: repair " << c.name.substr(0, 3) << " at=" << at << " kept=" << *rows << " lost=" << lost
                << std::endl;
    }
  }
}

TEST_F(TableDiscipline, UnreadableFileGivesTheRepairAndFailureLines) {
  // 4096 'x' bytes are not a database: repair logs its line and fails, and create fails too, each
  // naming its routine.
  testing::WriteFile(File("TDUser"), std::string(4096, 'x'));
  tables.cRepairTD("TDUser", "users");
  EXPECT_FALSE(tables.cCreateTDUser());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Repairing users ...",
                             "Exception: [file is not a database] cRepairTD",
                             "Exception: [file is not a database] cCreateTDUser",
                         }));
  EXPECT_EQ(testing::ReadFile(File("TDUser")), std::string(4096, 'x')) << "nothing is thrown away";
}

TEST_F(TableDiscipline, MissingTableIsNotRepairedOrOpened) {
  // With no file, repair fails only at opening, logs that, and creates nothing.
  tables.cRepairTD("TDUser", "users");
  EXPECT_FALSE(tables.Use(TableId::kUser));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Exception: [unable to open database file] cOpenTDUser"});
  EXPECT_FALSE(std::filesystem::exists(File("TDUser")));
  ASSERT_TRUE(tables.cCreateTDUser());
  EXPECT_TRUE(tables.Use(TableId::kUser));
  // CloseTable drops the open connection; the next Use reopens it.
  tables.CloseTable(TableId::kUser);
  EXPECT_TRUE(tables.Use(TableId::kUser)) << "a use after closing opens it again";
}

TEST_F(TableDiscipline, FolderWithoutWriteAccessGivesTheAccessText) {
  // One table already current, one that needs its upgrade step; the rest are missing.
  ASSERT_TRUE(tables.cCreateTDSetting());
  MakeRawTable(File("TDUser"), FirstLayoutSql(kUserLayout), {1, 0});
  // Closed so the child starts from the files alone.
  tables.CloseSharedTables();
  ::chmod(File("TDSetting").c_str(), 0666);
  ::chmod(File("TDUser").c_str(), 0666);

  // The body runs without write access to the folder and hands back its lines, which are compared
  // here.
  const auto lines = RunWithoutWriteAccess(dir.path(), [&] {
    LogCapture child_log;
    ServerTables t(dir.path(), child_log.Fn());
    std::vector<std::string> out;
    for (const auto& c : kTables) {
      // Each create's log lines go in before its result line, so their order is checked too.
      const bool ok = (t.*c.create)();
      for (auto& line : child_log.Lines()) out.push_back(line);
      child_log.Clear();
      out.push_back(std::string(c.layout->table) + (ok ? " true" : " false"));
    }
    const bool queue = t.cCreateTDPipeQueue("TD-{11111111-2222-3333-4444-555555555555}");
    for (auto& line : child_log.Lines()) out.push_back(line);
    out.push_back(queue ? "queue true" : "queue false");
    return out;
  });
  std::vector<std::string> want;
  for (const auto& c : kTables) {
    const std::string name(c.layout->table);
    // Only TDSetting, already current, succeeds without writing; every other table, missing or
    // needing its upgrade, logs the access text and fails.
    if (name == "TDSetting") {
      want.push_back(name + " true");
      continue;
    }
    want.push_back(AccessDeniedText(name));
    want.push_back(name + " false");
  }
  // The pipe queue fails the same way, named by "TDPipeQueue" rather than by its file name.
  want.push_back(AccessDeniedText("TDPipeQueue"));
  want.push_back("queue false");
  EXPECT_EQ(lines, want);
  EXPECT_EQ(AccessDeniedText("TDUser"),
            "Access to the TDUser file is denied.  This error indicates you have read access, but do not have write "
            "access to the directory where Tavrel Server is installed.  Check with your system administrator "
            "regarding the access rights you have been granted.");
  EXPECT_EQ(VersionOf(File("TDUser")), (UserVersion{1, 0})) << "a failed upgrade leaves the table as it was";
}

TEST_F(TableDiscipline, OldEngineFormatIsConvertedWithTheTableText) {
  struct Case {
    const TableLayout* layout;
    std::string_view open_text;
  };
  const Case cases[] = {
      {&kSettingLayout, "Upgrading settings ..."},
      {&kAccountLayout, "Upgrading accounts ..."},
      {&kProfileLayout, "Upgrading profiles (please wait) ..."},
      {&kMessageLayout, "Upgrading messages (please wait) ..."},
      {&kUserLayout, "Upgrading users (please wait) ..."},
      {&kChatLayout, "Upgrading chats (please wait) ..."},
      {&kPipeLayout, "Upgrading pipes ..."},
      {&kAuditQueueLayout, "Upgrading audit (please wait) ..."},
      {&kSMTPQueueLayout, "Upgrading SMTP (please wait) ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout->table));
    // Each table is first created current, then its header is set to the old format.
    const auto& t = CaseOf(*c.layout);
    ASSERT_TRUE((tables.*t.create)());
    SetSchemaFormat(File(c.layout->table), 1);
    log.Clear();
    // open(true) converts the file, logs the table's own text and returns a read-only connection.
    auto db = (tables.*t.open)(true);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->read_only());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string(c.open_text)});
    // The conversion brings the header back to format 4.
    EXPECT_EQ(sqlite::ReadSchemaFormat(File(c.layout->table)), 4);
  }

  // The create routine converts an old table before its upgrade step, with its own text.
  MakeRawTable(File("TDPipe.old"), FirstLayoutSql(kPipeLayout), {1, 0});
  // TDPipe at 1.0 is built under another name, moved over the current TDPipe, then marked old.
  std::filesystem::rename(File("TDPipe.old"), File("TDPipe"));
  SetSchemaFormat(File("TDPipe"), 1);
  log.Clear();
  ASSERT_TRUE(tables.cCreateTDPipe());
  // Create logs its "(please wait)" text, unlike the pipes open text above, and the upgrade then
  // reaches 1.2.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Upgrading pipes (please wait) ..."});
  EXPECT_EQ(VersionOf(File("TDPipe")), (UserVersion{1, 2}));
  EXPECT_EQ(sqlite::ReadSchemaFormat(File("TDPipe")), 4);
}

TEST_F(TableDiscipline, PipeQueueTablesAreNamedOnlyFromGuids) {
  const std::string id = "{a1b2c3d4-0000-4000-8000-00000000abcd}";
  const std::string name = "TD-{A1B2C3D4-0000-4000-8000-00000000ABCD}";
  // PipeQueueName prefixes "TD-" and upper-cases the braced GUID; an ID that is not exactly a
  // braced GUID gives an empty name.
  EXPECT_EQ(PipeQueueName(id), name);
  for (const std::string bad_id : {"", "{a1b2c3d4-0000-4000-8000-00000000abcd", "../../etc/passwd",
                                   "{a1b2c3d4-0000-4000-8000-00000000abcd}x"})
    EXPECT_EQ(PipeQueueName(bad_id), "") << bad_id;

  const auto before = FolderEntries();
  // Names that are empty, not queue names, escape the folder, hold a non-hex digit or a wrong
  // separator, lack braces, carry SQL, or use a lower-case prefix.
  const std::string bad_names[] = {
      "",
      "TDUser",
      "TD-",
      "TD-../TDUser",
      "TD-{a1b2c3d4-0000-4000-8000-00000000abcd}/../../x",
      "TD-{a1b2c3d4-0000-4000-8000-00000000abcg}",
      "TD-{a1b2c3d4+0000-4000-8000-00000000abcd}",
      "TD-a1b2c3d4-0000-4000-8000-00000000abcd00",
      "TD-{a1b2c3d4-0000-4000-8000-00000000abcd}\"; DROP TABLE x; --",
      "td-{a1b2c3d4-0000-4000-8000-00000000abcd}",
  };
  for (const auto& bad : bad_names) {
    SCOPED_TRACE(bad);
    log.Clear();
    EXPECT_FALSE(tables.cCreateTDPipeQueue(bad));
    // Create refuses each with one line; add and search must refuse too, and the folder is
    // unchanged afterwards.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Exception: [Invalid table name] cCreateTDPipeQueue"});
    EXPECT_FALSE(tables.cAddTable(bad, false));
    EXPECT_FALSE(tables.cSearchTable(bad));
  }
  EXPECT_EQ(FolderEntries(), before);

  log.Clear();
  // cAddTable only opens tables that exist, so with no file it fails and the folder stays empty.
  EXPECT_FALSE(tables.cAddTable("TD-" + id, false)) << "the registry does not create a table";
  EXPECT_TRUE(FolderEntries().empty());
  ASSERT_TRUE(tables.cCreateTDPipeQueue("TD-" + id));
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{name});
  // A new queue table starts at 1.0.
  EXPECT_EQ(VersionOf(File(name)), (UserVersion{1, 0}));

  auto entry = tables.cAddTable("TD-" + id, false);
  ASSERT_TRUE(entry);
  EXPECT_EQ(tables.cSearchTable(name), entry) << "registry names compare without letter case";
  // Adding a registered name again returns the same entry.
  EXPECT_EQ(tables.cAddTable(name, false), entry);
  {
    // Writes go through the entry's table under its lock.
    std::lock_guard lock(entry->lock);
    sqlite::Error error;
    for (const std::string record : {"first", "second"})
      ASSERT_TRUE(InsertRow(*entry->table, kPipeQueueLayout, std::array<Field, 1>{{{"Stream", record}}}, error));
  }
  // cDeleteTableAll empties the registry and closes each entry's table, while the rows stay in the
  // file.
  tables.cDeleteTableAll();
  EXPECT_FALSE(tables.cSearchTable(name));
  EXPECT_FALSE(entry->table) << "deleting an entry closes its table";

  // Adding again reopens the file, and the two streams read back in insert order.
  entry = tables.cAddTable(name, false);
  ASSERT_TRUE(entry);
  std::vector<std::string> streams;
  sqlite::Error error;
  ASSERT_TRUE(ReadRows(*entry->table, kPipeQueueLayout, [&](const RowView& r) {
    streams.push_back(r.Blob("Stream"));
    return true;
  }, error));
  EXPECT_EQ(streams, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace tavrel::store
