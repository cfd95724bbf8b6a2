// The settings table: defaults, round trip, upgrade of an old row, cipher code checks, secrets.
#include <gtest/gtest.h>

#include "protocol/string_cipher.h"
#include "server/store/settings_table.h"
#include "server/store/table_rows.h"
#include "store_test_support.h"

namespace tavrel::store {
namespace {

using testing::LogCapture;
using testing::OpenRaw;
using testing::TempFolder;
using testing::VersionOf;

// Builds settings in which every field differs from a default-constructed ServerSettings, so a
// round trip that dropped or swapped any one column would fail the equality check. SMTPPassword is
// held already enciphered in memory, while GlobalCode and AuditPassword are held in clear.
ServerSettings EveryValueChanged() {
  ServerSettings s;
  s.ID = "{0F0E0D0C-0B0A-4908-8706-050403020100}";
  s.GlobalCode = "global code";
  s.ConsoleLog = false;
  s.ChatMemoryBuffer = 75;
  s.UsersMessage = true;
  s.UsersUID = "{11111111-2222-3333-4444-555555555555}";
  s.UsersProfile = true;
  s.UsersRID = "{21111111-2222-3333-4444-555555555555}";
  s.PortSCOND = "36000";
  s.PortSREMD = "36001";
  s.PortSPIPED = "36002";
  s.PortSUDP = "36003";
  // Both codes are 104, inside the 102 to 106 span that the cipher test below runs as stored, so a
  // reload keeps it rather than falling back to 106.
  s.Encrypt = 104;
  s.RunningEncrypt = 104;
  s.UserAccounts = true;
  s.PipeAccounts = true;
  s.ConsoleAccounts = true;
  s.MessagePurge = true;
  s.MessagePurgeInterval = 12.5;
  s.MessageSize = true;
  s.MessageSizeBytes = 123456;
  s.AuditEnable = true;
  s.AuditIP = "audit.example:36005";
  s.AuditLoc = "loc";
  s.AuditOrg = "org";
  s.AuditStatus = false;
  s.AuditMessage = false;
  s.AuditChat = false;
  s.AuditRemote = false;
  s.PortAudit = "1";
  s.PortAuditLocal = false;
  s.Trace = true;
  s.AuditName = "Main";
  s.AuditAppShare = false;
  s.AuditVoice = false;
  s.AuditAdmin = false;
  s.AuditAccount = "auditor";
  s.AuditPassword = "audit password";
  s.AuditDays = 3;
  s.SMTPEnable = true;
  s.SMTPIP = "mail.example";
  s.SMTPAccount = "mailer";
  s.SMTPPassword = cEncryptString("mail password");
  s.SMTPMinutes = 2;
  s.SMTPAttempts = 9;
  s.UserRegistrations = false;
  s.AuditQueueEnable = true;
  s.AbortTime = true;
  s.AbortTimeThreshold = 30;
  s.AbortSize = true;
  s.AbortSizeThreshold = 4000;
  return s;
}

// Each test gets its own temporary server folder and a log that records every line, so an empty
// log.Lines() shows nothing was reported.
class SettingsTableTest : public ::testing::Test {
 protected:
  TempFolder dir;
  LogCapture log;
};

TEST_F(SettingsTableTest, EmptyTableKeepsTheDefaultsAndGetsItsRowWhenSaved) {
  {
    ServerTables tables(dir.path(), log.Fn());
    SettingsTable settings(tables);
    // cCreateTDSetting makes the table with no row; refreshing from an empty table must leave the
    // in-memory defaults untouched.
    ASSERT_TRUE(tables.cCreateTDSetting());
    settings.cRefreshTDSetting();
    EXPECT_EQ(*settings.Snapshot(), ServerSettings{});
    settings.Update([](ServerSettings& s) { s.ID = "{0F0E0D0C-0B0A-4908-8706-050403020100}"; });
    // The first save adds the row; the second must find and edit it, which the count of 1 after
    // reopening confirms.
    ASSERT_TRUE(settings.cSaveTDSetting());
    ASSERT_TRUE(settings.cSaveTDSetting()) << "a second save edits the row";
    // Closing the shared tables before the scope ends lets the second ServerTables open the file
    // anew, so the checks read what was written rather than state held by the first.
    tables.CloseSharedTables();
  }
  ServerTables tables(dir.path(), log.Fn());
  SettingsTable settings(tables);
  settings.cRefreshTDSetting();
  ServerSettings want;
  want.ID = "{0F0E0D0C-0B0A-4908-8706-050403020100}";
  EXPECT_EQ(*settings.Snapshot(), want);
  auto use = tables.Use(TableId::kSetting);
  sqlite::Error error;
  // One row after two saves; a save that always inserted would leave 2.
  EXPECT_EQ(CountRows(*use, kSettingLayout, error), 1);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SettingsTableTest, EveryValueSurvivesCloseAndReopen) {
  const ServerSettings changed = EveryValueChanged();
  {
    ServerTables tables(dir.path(), log.Fn());
    SettingsTable settings(tables);
    ASSERT_TRUE(tables.cCreateTDSetting());
    // Replaces the whole snapshot in one Update call.
    settings.Update([&](ServerSettings& s) { s = changed; });
    ASSERT_TRUE(settings.cSaveTDSetting());
    tables.CloseSharedTables();
  }
  ServerTables tables(dir.path(), log.Fn());
  SettingsTable settings(tables);
  settings.cRefreshTDSetting();
  EXPECT_EQ(*settings.Snapshot(), changed);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SettingsTableTest, OlderRowIsUpgradedWithItsValuesKept) {
  // The first layout and the columns up to PortSUDPB, at user version 1.5.
  std::string sql = "CREATE TABLE TDSetting (";
  // Quotes the names of the first 20 layout columns into the CREATE TABLE text, the first without
  // a leading comma.
  for (int i = 0; i < 20; ++i) sql += std::string(i ? ", " : "") + "\"" + std::string(kSettingLayout.columns[i].name) + "\"";
  testing::MakeRawTable(dir.path() / "TDSetting", sql + ")", {1, 5});
  {
    auto db = OpenRaw(dir.path() / "TDSetting");
    // GlobalCode is bound as the enciphered blob, as the table stores it; the refresh must
    // decipher it back to "kept code".
    auto st = db.Prepare(
        "INSERT INTO TDSetting (ID, GlobalCode, ConsoleLog, ChatMemoryBuffer, UsersMessage, UsersUID, PortSCOND) "
        "VALUES (?1, ?2, 0, 70, 1, ?3, ?4)");
    st.BindText(1, "{0F0E0D0C-0B0A-4908-8706-050403020100}")
        .BindBlob(2, cEncryptString("kept code"))
        .BindText(3, "{11111111-2222-3333-4444-555555555555}")
        .BindText(4, "36000");
    ASSERT_TRUE(st.Run()) << st.error().message;
  }
  ServerTables tables(dir.path(), log.Fn());
  SettingsTable settings(tables);
  // Repair then create runs the upgrade path on the hand-made file, which must end at user version
  // 1.17 with all 60 layout columns.
  tables.cRepairTD("TDSetting", "settings");
  ASSERT_TRUE(tables.cCreateTDSetting());
  EXPECT_EQ(VersionOf(dir.path() / "TDSetting"), (sqlite::UserVersion{1, 17}));
  EXPECT_EQ(testing::ColumnsOf(dir.path() / "TDSetting", "TDSetting").size(), 60u);
  settings.cRefreshTDSetting();

  ServerSettings want;
  want.ID = "{0F0E0D0C-0B0A-4908-8706-050403020100}";
  want.GlobalCode = "kept code";
  want.ConsoleLog = false;
  want.ChatMemoryBuffer = 70;
  want.UsersMessage = true;
  want.UsersUID = "{11111111-2222-3333-4444-555555555555}";
  want.PortSCOND = "36000";
  // Every added column reads as its default: Encrypt 106, the audit switches and
  // UserRegistrations on, the intervals and counts at their values.
  EXPECT_EQ(*settings.Snapshot(), want);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SettingsTableTest, StoredCipherCodeOutsideTheRangeRunsAs106) {
  // stored is what the Encrypt column holds, running is the code the server uses, and logged says
  // whether the invalid-code line is written.
  struct Case {
    std::int64_t stored;
    std::int32_t running;
    bool logged;
  };
  // 102, 105 and 106 run as stored; 101, 107, 0 and -3 fall outside and run as 106, each with one
  // log line naming the stored value.
  const Case cases[] = {{102, 102, false}, {105, 105, false}, {106, 106, false},
                        {101, 106, true},  {107, 106, true},  {0, 106, true}, {-3, 106, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // A fresh folder and log per case keeps one case's row and log lines out of the next.
    TempFolder folder;
    LogCapture lines;
    ServerTables tables(folder.path(), lines.Fn());
    ASSERT_TRUE(tables.cCreateTDSetting());
    {
      auto use = tables.Use(TableId::kSetting);
      sqlite::Error error;
      // Inserts a row that sets only Encrypt, so every other column takes its table default.
      ASSERT_TRUE(InsertRow(*use, kSettingLayout, std::array<Field, 1>{{{"Encrypt", c.stored}}}, error));
    }
    SettingsTable settings(tables);
    settings.cRefreshTDSetting();
    EXPECT_EQ(settings.Snapshot()->Encrypt, c.stored) << "the stored value is kept for the console";
    EXPECT_EQ(settings.Snapshot()->RunningEncrypt, c.running);
    // The narrowing cast is exact here since every stored case fits in 32 bits.
    const auto want = c.logged ? std::vector<std::string>{InvalidEncryptText(static_cast<std::int32_t>(c.stored))}
                               : std::vector<std::string>{};
    EXPECT_EQ(lines.Lines(), want);
  }
}

TEST(ServerSettings, EmailQueueRunsEveryTenMinutesWhenTheSettingIsNotPositive) {
  // Each pair is the stored SMTPMinutes and the minutes the queue runs at: positive values run as
  // stored, while 0, -1 and -600 all run every 10.
  const std::pair<std::int32_t, std::int32_t> cases[] = {{10, 10}, {1, 1}, {45, 45}, {0, 10}, {-1, 10}, {-600, 10}};
  for (const auto& [stored, runs] : cases) {
    ServerSettings s;
    s.SMTPMinutes = stored;
    EXPECT_EQ(s.SMTPRunMinutes(), runs) << stored;
  }
}

// Scans the raw file bytes after a save for each plain secret, then reads the row back to show the
// stored forms decode to the same values.
TEST_F(SettingsTableTest, SecretsAreNotKeptInClearInTheFile) {
  ServerTables tables(dir.path(), log.Fn());
  SettingsTable settings(tables);
  ASSERT_TRUE(tables.cCreateTDSetting());
  settings.Update([](ServerSettings& s) {
    s.GlobalCode = "GlobalSecretText";
    s.AuditPassword = "AuditSecretText";
    s.SMTPPassword = cEncryptString("MailSecretText");
  });
  ASSERT_TRUE(settings.cSaveTDSetting());
  // Closing before reading the bytes means the scan sees the file as the closed connection left
  // it.
  tables.CloseSharedTables();
  const std::string bytes = testing::ReadFile(dir.path() / "TDSetting");
  for (const char* secret : {"GlobalSecretText", "AuditSecretText", "MailSecretText"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;

  // A new SettingsTable over the same tables reopens the file; GlobalCode and AuditPassword come
  // back in clear, while SMTPPassword comes back still enciphered, hence the cDecryptString.
  SettingsTable reread(tables);
  reread.cRefreshTDSetting();
  EXPECT_EQ(reread.Snapshot()->GlobalCode, "GlobalSecretText");
  EXPECT_EQ(reread.Snapshot()->AuditPassword, "AuditSecretText");
  EXPECT_EQ(cDecryptString(reread.Snapshot()->SMTPPassword), "MailSecretText");
}

}  // namespace
}  // namespace tavrel::store
