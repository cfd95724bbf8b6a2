// TDKnownLogon: who logged on from where, kept across runs as the gate keeps them (rows it gives
// up deleted); rows too old to count go at start, and a damaged file costs the pairs it cannot
// give back, not the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "server/store/known_logons.h"
#include "store_test_support.h"

namespace tavrel::store {
namespace {

using testing::LogCapture;
using testing::TempFolder;

std::vector<std::string> Pairs(const std::vector<KnownLogonRow>& rows) {
  std::vector<std::string> pairs;
  for (const auto& row : rows) pairs.push_back(row.principal + "@" + row.address + "=" + std::to_string(row.last_logon));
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
    table.Note({"account alice", "10.0.0.1", 1000});
    table.Note({"account alice", "10.0.0.2", 500});
    table.Note({"account Alice", "10.0.0.1", 900});  // names are told apart by case
    table.Note({"account alice", "10.0.0.1", 2000});  // its last logon anew
    table.Note({"account bob", "10.0.0.7", 3000});
    table.Forget("account bob", "10.0.0.7");  // given up by the gate, written or not
    table.Forget("account carol", "10.0.0.8");  // never written
    EXPECT_TRUE(log.Lines().empty());
  }
  LogCapture log;
  ServerTables tables(dir.path(), log.Fn());
  {
    KnownLogonTable table(tables);
    EXPECT_EQ(Pairs(table.Start(800)), (std::vector<std::string>{"account Alice@10.0.0.1=900",
                                                                 "account alice@10.0.0.1=2000"}));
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
  table.Note({"account bob", "10.0.0.3", 42});
  table.Close();
  KnownLogonTable again(tables);
  EXPECT_EQ(Pairs(again.Start(0)), std::vector<std::string>{"account bob@10.0.0.3=42"});
}

}  // namespace
}  // namespace tavrel::store
