// TDKnownLogon: which device logged on as whom, kept across runs as the gate keeps them (rows it
// gives up deleted); rows too old to count go at start, rows of the earlier form (no device, no
// first logon) are read as their address and last logon say, and a damaged file costs the pairs
// it cannot give back, not the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "server/store/known_logons.h"
#include "server/store/table_rows.h"
#include "store_test_support.h"

namespace tavrel::store {
namespace {

using testing::LogCapture;
using testing::TempFolder;

std::vector<std::string> Pairs(const std::vector<KnownLogonRow>& rows) {
  std::vector<std::string> pairs;
  for (const auto& row : rows) {
    pairs.push_back(row.principal + "/" + row.device + "@" + row.address + "=" + std::to_string(row.first_logon) +
                    "-" + std::to_string(row.last_logon));
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST(KnownLogons, PairsAreKeptAcrossRunsAndTheOldOnesGo) {
  TempFolder dir;
  {
    LogCapture log;
    ServerTables tables(dir.path(), log.Fn());
    KnownLogonTable table(tables);
    EXPECT_TRUE(table.Start(0).empty());
    table.Note({"account alice", "uid A", "10.0.0.1", 1000, 1000});
    table.Note({"account alice", "uid B", "10.0.0.2", 500, 500});
    table.Note({"account Alice", "uid A", "10.0.0.1", 900, 900});  // names are told apart by case
    table.Note({"account alice", "uid A", "10.0.0.3", 1000, 2000});  // a second day, from elsewhere
    table.Note({"account bob", "10.0.0.7", "10.0.0.7", 3000, 3000});
    table.Forget("account bob", "10.0.0.7");  // given up by the gate, written or not
    table.Forget("account carol", "uid C");  // never written
    EXPECT_TRUE(log.Lines().empty());
  }
  LogCapture log;
  ServerTables tables(dir.path(), log.Fn());
  {
    KnownLogonTable table(tables);
    EXPECT_EQ(Pairs(table.Start(800)), (std::vector<std::string>{"account Alice/uid A@10.0.0.1=900-900",
                                                                 "account alice/uid A@10.0.0.3=1000-2000"}));
  }
  KnownLogonTable table(tables);
  EXPECT_EQ(Pairs(table.Start(0)).size(), 2u) << "the old row was not deleted";
  EXPECT_TRUE(log.Lines().empty());
}

TEST(KnownLogons, ADamagedTableIsRepairedAndTheServerStartsWithoutIt) {
  TempFolder dir;
  {
    std::ofstream garbage(dir.path() / "TDKnownLogon", std::ios::binary);
    garbage << std::string(8192, '\x5a');
  }
  LogCapture log;
  ServerTables tables(dir.path(), log.Fn());
  KnownLogonTable table(tables);
  EXPECT_TRUE(table.Start(0).empty());
  EXPECT_FALSE(log.Lines().empty()) << "the damage went unsaid";
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    kept += entry.path().filename().string().starts_with("TDKnownLogon.damaged-") ? 1 : 0;
  }
  EXPECT_EQ(kept, 1) << "the damaged file was not kept aside";
  table.Note({"account bob", "uid B", "10.0.0.3", 42, 42});
  table.Close();
  KnownLogonTable again(tables);
  EXPECT_EQ(Pairs(again.Start(0)), std::vector<std::string>{"account bob/uid B@10.0.0.3=42-42"});
}

TEST(KnownLogons, RowsOfTheEarlierFormAreReadAndKeptUp) {
  TempFolder dir;
  LogCapture log;
  ServerTables tables(dir.path(), log.Fn());
  {
    static constexpr ColumnDef kEarlier[] = {
        {"Principal", ColumnType::kString, 250, false, ""},
        {"Address", ColumnType::kString, 64, false, ""},
        {"LastLogon", ColumnType::kInteger, 0, false, "0"},
    };
    const TableLayout earlier{"TDKnownLogon", "known logons", kEarlier, {}, "", -1, "", "", "", ""};
    ASSERT_TRUE(tables.CreateTable(earlier, "TDKnownLogon"));
    sqlite::Error error;
    auto db = sqlite::Database::Open(dir.path() / "TDKnownLogon", sqlite::Database::Access::kReadWrite, &error);
    ASSERT_TRUE(db) << error.message;
    const std::array<Field, 3> row{{{"Principal", std::string("console admin")},
                                   {"Address", std::string("10.0.0.5")},
                                   {"LastLogon", std::int64_t{700}}}};
    ASSERT_TRUE(InsertRow(*db, earlier, row, error)) << error.message;
  }
  {
    KnownLogonTable table(tables);
    EXPECT_EQ(Pairs(table.Start(0)), std::vector<std::string>{"console admin/10.0.0.5@10.0.0.5=700-700"});
    table.Note({"console admin", "10.0.0.5", "10.0.0.5", 700, 90000});
  }
  KnownLogonTable table(tables);
  EXPECT_EQ(Pairs(table.Start(0)), std::vector<std::string>{"console admin/10.0.0.5@10.0.0.5=700-90000"});
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace tavrel::store
