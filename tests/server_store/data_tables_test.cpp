// The data tables: rows survive close and reopen, invalid keys, the accounts rewrite, blobs.
#include <gtest/gtest.h>

#include "protocol/record_codec.h"
#include "protocol/string_cipher.h"
#include "server/store/data_tables.h"
#include "server/store/table_rows.h"
#include "store_test_support.h"

namespace tavrel::store {
namespace {

using testing::LogCapture;
using testing::OpenRaw;
using testing::TempFolder;

constexpr std::string_view kUid1 = "{11111111-2222-3333-4444-555555555555}";
constexpr std::string_view kUid2 = "{21111111-2222-3333-4444-555555555555}";
constexpr std::string_view kRid = "{31111111-2222-3333-4444-555555555555}";
constexpr std::string_view kCid = "{41111111-2222-3333-4444-555555555555}";
constexpr std::string_view kPid = "{51111111-2222-3333-4444-555555555555}";

// Creates all six tables. The && chain stops at the first table that fails and returns false, so
// the later tables are then never created.
bool CreateAll(ServerTables& t) {
  return t.cCreateTDAccount() && t.cCreateTDProfile() && t.cCreateTDMessage() && t.cCreateTDUser() &&
         t.cCreateTDChat() && t.cCreateTDPipe();
}

// Builds a user row with every field set, so a save and reload exercise each column, including the
// list fields and the encrypted password.
UserRow Alice() {
  UserRow u;
  u.UID = std::string(kUid1);
  u.Identity = "Alice";
  u.STI = 1;
  // The length argument keeps the embedded zero bytes. Built from the bare literal, the string
  // would end at the first zero byte and hold one byte.
  u.Status = std::string("\x04\x00\x00\x00\x04\x00\x00\x00", 8);
  u.Groups = {"G=Sales", "W=WORKGROUP"};
  u.Type = 1;
  u.RID = std::string(kRid);
  u.LastLogon = 45000.25;
  u.EMail = "alice@example";
  u.SIP = "10.0.0.7";
  u.Version = "3.5.0.1";
  u.Messages = {"{61111111-2222-3333-4444-555555555555}", "{71111111-2222-3333-4444-555555555555}"};
  u.Time = 45000.5;
  u.Password = cEncryptString("alice's password");
  u.ChangePassword = true;
  return u;
}

class DataTablesTest : public ::testing::Test {
 protected:
  // A failed creation aborts the test before its body runs.
  void SetUp() override { ASSERT_TRUE(CreateAll(tables)); }
  // Each table is its own file in the folder, named after the table. This opens a separate
  // connection to it, outside ServerTables.
  sqlite::Database Raw(std::string_view table) { return OpenRaw(dir.path() / std::string(table)); }

  TempFolder dir;
  LogCapture log;
  // Members are built in declaration order, so dir and log exist before tables reads their path
  // and log function, and tables exists before data is built from it.
  ServerTables tables{dir.path(), log.Fn()};
  DataTables data{tables};
};

TEST_F(DataTablesTest, DirectorySurvivesCloseAndReopen) {
  UserRow bob;
  bob.UID = std::string(kUid2);
  bob.Identity = "Bob";
  bob.Type = 3;
  bob.PID = std::string(kPid);
  const std::vector<UserRow> users = {Alice(), bob};
  // Saving every user returns the UIDs written, in the order of the input rows.
  ASSERT_EQ(data.cSaveTDUserAll(users), (std::vector<std::string>{std::string(kUid1), std::string(kUid2)}));
  const std::vector<AccountRow> accounts = {{"console", cEncryptString("pw1"), true, false},
                                            {"peer", cEncryptString("pw2"), false, true}};
  ASSERT_TRUE(data.cSaveTDAccounts(accounts));

  // The second object entry puts a UID before the group text, so a list item carrying a key
  // round-trips as plain text.
  const ProfileRow profile{std::string(kRid), "Sales", {"G=Sales", std::string(kUid2) + "+G=Sales"}};
  const ChatRow room{std::string(kCid), std::string(kUid1), "Lobby", true, "room password",
                     {{std::string(kUid1), "Alice", "hello", 45000.1}, {std::string(kUid2), "Bob", "hi", 45000.2}}};
  // The empty SIP checks that an empty text column comes back empty rather than being dropped.
  const PipeRow pipe{std::string(kPid), "East", "", "east.example:35002", true, "peer", cEncryptString("pw2")};
  {
    // One error object serves all four inserts; only each insert's result is asserted.
    sqlite::Error error;
    auto profiles = tables.Use(TableId::kProfile);
    ASSERT_TRUE(InsertRow(*profiles, kProfileLayout,
                          std::array<Field, 3>{{{"RID", profile.RID}, {"Identity", profile.Identity},
                                                {"Objects", EncodeTextList(profile.Objects)}}},
                          error));
    auto chats = tables.Use(TableId::kChat);
    ASSERT_TRUE(InsertRow(*chats, kChatLayout,
                          std::array<Field, 6>{{{"CID", room.CID}, {"Owner", room.Owner}, {"Title", room.Title},
                                                {"Public", room.Public}, {"Password", room.Password},
                                                {"History", EncodeChatHistory(room.History)}}},
                          error));
    auto pipes = tables.Use(TableId::kPipe);
    ASSERT_TRUE(InsertRow(*pipes, kPipeLayout,
                          std::array<Field, 7>{{{"PID", pipe.PID}, {"Name", pipe.Name}, {"SIP", pipe.SIP},
                                                {"DIP", pipe.DIP}, {"Active", pipe.Active},
                                                {"Account", pipe.Account}, {"Password", pipe.Password}}},
                          error));
    auto messages = tables.Use(TableId::kMessage);
    ASSERT_TRUE(InsertRow(*messages, kMessageLayout,
                          std::array<Field, 2>{{{"ID", Alice().Messages[0]}, {"Message", std::string("record")}}},
                          error));
  }
  // Closing the shared tables lets the raw file read below and the second ServerTables see
  // everything written so far.
  tables.CloseSharedTables();
  // The chat password must not appear as plain bytes anywhere in the TDChat file.
  EXPECT_EQ(testing::ReadFile(dir.path() / "TDChat").find("room password"), std::string::npos);

  LogCapture next_log;
  // A second ServerTables over the same folder plays the part of a restart. It must find every row
  // written above.
  ServerTables next(dir.path(), next_log.Fn());
  ASSERT_TRUE(CreateAll(next));
  DataTables reread(next);
  int progress = 0;
  // The progress callback is set after the tables are created, so only the rows loaded by the
  // refresh calls below are counted.
  next.SetProgress([&] { ++progress; });
  EXPECT_EQ(reread.cRefreshTDAccount(), accounts);
  EXPECT_EQ(reread.cRefreshTDProfile(), std::vector<ProfileRow>{profile});
  EXPECT_EQ(reread.cRefreshTDMessage(), std::vector<std::string>{Alice().Messages[0]});
  auto want_users = users;
  EXPECT_EQ(reread.cRefreshTDUser(), want_users);
  EXPECT_EQ(reread.cRefreshTDChat(), std::vector<ChatRow>{room});
  EXPECT_EQ(reread.cRefreshTDPipe(), std::vector<PipeRow>{pipe});
  // 2 accounts + 1 profile + 1 message id + 2 users + 1 chat + 1 pipe = 8 rows loaded.
  EXPECT_EQ(progress, 2 + 1 + 1 + 2 + 1 + 1) << "one report per row loaded";
  // A clean reload writes nothing to the log.
  EXPECT_TRUE(next_log.Lines().empty());
}

TEST_F(DataTablesTest, SavingAUserEditsItsRowAndLeavesTheAccount) {
  UserRow alice = Alice();
  ASSERT_TRUE(data.cSaveTDUser(alice));
  {
    auto db = Raw("TDUser");
    // The account column is set behind the store's back, so the test can check that a later save
    // leaves it alone.
    ASSERT_TRUE(db.Execute("UPDATE TDUser SET Account = 'alice'"));
  }
  // The same user under its UID in other letter case, with fewer pending messages.
  UserRow changed = alice;
  // The cast through unsigned char keeps std::tolower defined for bytes above 127.
  for (auto& c : changed.UID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  changed.Messages.pop_back();
  changed.Account = "ignored";
  changed.Identity = "Alice B.";
  ASSERT_TRUE(data.cSaveTDUser(changed));

  const auto rows = data.cRefreshTDUser();
  ASSERT_EQ(rows.size(), 1u);
  // Only one row exists after the second save, and it still carries the UID as first written, so
  // the save edited that row rather than adding one.
  EXPECT_EQ(rows[0].UID, alice.UID) << "the row keeps its key";
  EXPECT_EQ(rows[0].Identity, "Alice B.");
  EXPECT_EQ(rows[0].Messages, changed.Messages);
  EXPECT_EQ(rows[0].Account, "alice");
}

TEST_F(DataTablesTest, RowsWithInvalidKeysAreReported) {
  {
    auto users = Raw("TDUser");
    // The first UID is 37 characters long with no closing brace, so it fails the key check.
    ASSERT_TRUE(users.Execute("INSERT INTO TDUser (UID, Identity) VALUES "
                              "('{11111111-2222-3333-4444-555555555555', 'no brace'), "
                              "('{21111111-2222-3333-4444-555555555555}', 'good')"));
    auto profiles = Raw("TDProfile");
    ASSERT_TRUE(profiles.Execute("INSERT INTO TDProfile (RID, Identity) VALUES ('bad', 'x'), "
                                 "('{31111111-2222-3333-4444-555555555555}', 'ok')"));
    auto chats = Raw("TDChat");
    // The archived row has a valid key, yet it is neither returned nor logged. Only the row with
    // the invalid key draws a warning.
    ASSERT_TRUE(chats.Execute("INSERT INTO TDChat (CID, Title, Archive) VALUES ('bad', 'x', 0), "
                              "('{41111111-2222-3333-4444-555555555555}', 'archived', 1), "
                              "('{42111111-2222-3333-4444-555555555555}', 'open', 0)"));
    auto pipes = Raw("TDPipe");
    ASSERT_TRUE(pipes.Execute("INSERT INTO TDPipe (PID, Name) VALUES ('', 'x'), "
                              "('{51111111-2222-3333-4444-555555555555}', 'ok')"));
  }
  EXPECT_EQ(data.cRefreshTDProfile().size(), 1u);
  EXPECT_EQ(data.cRefreshTDUser().size(), 1u);
  const auto chats = data.cRefreshTDChat();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Title, "open");
  EXPECT_EQ(data.cRefreshTDPipe().size(), 1u);
  // One warning per table, in the order the refresh calls were made. Only TDUser deletes its bad
  // row; the other tables just skip theirs.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Warning: Invalid user record in TDProfile, record ignored.",
                             "Warning: Invalid user record in TDUser, user record deleted.",
                             "Warning: Invalid user record in TDChat, record ignored.",
                             "Warning: Invalid user record in TDPipe, record ignored.",
                         }));
  // Only the user row is gone; the others stay for the administrator.
  log.Clear();
  // The bad user row was deleted on the first refresh, so a second refresh logs nothing.
  EXPECT_EQ(data.cRefreshTDUser().size(), 1u);
  EXPECT_TRUE(log.Lines().empty());
  sqlite::Error error;
  EXPECT_EQ(CountRows(*tables.Use(TableId::kProfile), kProfileLayout, error), 2);
  // All three chat rows remain: the bad one, the archived one and the open one.
  EXPECT_EQ(CountRows(*tables.Use(TableId::kChat), kChatLayout, error), 3);
}

TEST_F(DataTablesTest, AccountsRewriteIsAllOrNothing) {
  const std::vector<AccountRow> old_rows = {{"a", "1", true, false}, {"b", "2", false, true}};
  ASSERT_TRUE(data.cSaveTDAccounts(old_rows));
  {
    // Another writer makes the third insert fail, after the delete and two inserts.
    auto db = Raw("TDAccount");
    // The trigger lives in the table's schema, so it also fires for inserts made through the
    // store's own connection.
    ASSERT_TRUE(db.Execute("CREATE TRIGGER boom BEFORE INSERT ON TDAccount WHEN NEW.Account = 'boom' "
                           "BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  }
  const std::vector<AccountRow> new_rows = {{"c", "3", true, true}, {"d", "4", false, false}, {"boom", "5", true, true}};
  EXPECT_FALSE(data.cSaveTDAccounts(new_rows));
  // The log line puts the engine's message in brackets, followed by the name of the failing write.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Exception: [boom] cSaveTDAccountsWrite"});
  // The delete and the two inserts that did succeed were rolled back with the failing one, so the
  // old rows are intact.
  EXPECT_EQ(data.cRefreshTDAccount(), old_rows);

  // An empty list is a valid rewrite that leaves the table with no rows.
  ASSERT_TRUE(data.cSaveTDAccounts({}));
  EXPECT_TRUE(data.cRefreshTDAccount().empty());
}

TEST(BlobCodecs, TextListsMessageIdsAndChatHistory) {
  const std::vector<std::string> lines = {"G=Sales", "", "A=Team one"};
  // Every line, including empty ones and the last, is followed by CRLF.
  EXPECT_EQ(EncodeTextList(lines), "G=Sales\r\n\r\nA=Team one\r\n");
  EXPECT_EQ(DecodeTextList(EncodeTextList(lines)), lines);
  // Decoding accepts LF, CR or CRLF as separators. A final line without a terminator is kept, and
  // a trailing terminator adds no empty item.
  EXPECT_EQ(DecodeTextList("a\nb\rc\r\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(DecodeTextList("").empty());

  // Pending ids: other items are skipped.
  TaggedRecord items;
  // Only a string that follows the integer 101 is taken as an id. The pair of 7 and a boolean is
  // skipped without ending the decode.
  items.AppendInteger(101);
  items.AppendString("m1");
  items.AppendInteger(7);
  items.AppendBoolean(true);
  items.AppendInteger(101);
  items.AppendString("m2");
  EXPECT_EQ(DecodeMessageIds(items.bytes()), (std::vector<std::string>{"m1", "m2"}));
  const std::vector<std::string> ids = {"x", "y"};
  EXPECT_EQ(DecodeMessageIds(EncodeMessageIds(ids)), ids);

  // A line is closed by its time item; the values carry over to the next line.
  TaggedRecord history;
  // Each pair is an integer tag and its value. The strings after 109 and 108 fill a line's first
  // two fields, and the string after 122 fills its text. The time after 115 completes the line.
  // The 109 and 108 values carry over to "second", and "never closed" gets no time, so it is
  // dropped.
  history.AppendInteger(109);
  history.AppendString("u1");
  history.AppendInteger(108);
  history.AppendString("User One");
  history.AppendInteger(122);
  history.AppendString("first");
  history.AppendInteger(115);
  history.AppendDateTime(1.5);
  history.AppendInteger(122);
  history.AppendString("second");
  history.AppendInteger(115);
  history.AppendDateTime(2.5);
  history.AppendInteger(122);
  history.AppendString("never closed");
  EXPECT_EQ(DecodeChatHistory(history.bytes()),
            (std::vector<ChatLine>{{"u1", "User One", "first", 1.5}, {"u1", "User One", "second", 2.5}}));

  // Damaged blobs give what could be read and never read past their end.
  const std::string damaged[] = {
      std::string("\x04\x00\x00", 3),
      std::string("\x04\x00\x00\x00\x65\x00\x00\x00\xFF\xFF\xFF\x7F", 12),
      std::string("\x04\x00\x00\x00\x07\x00\x00\x00\xF0\xFF\xFF\xFF", 12),
      EncodeMessageIds(ids).substr(0, 20),
  };
  // A damaged blob may yield at most one id and never a chat line.
  for (const auto& blob : damaged) {
    EXPECT_LE(DecodeMessageIds(blob).size(), 1u);
    EXPECT_TRUE(DecodeChatHistory(blob).empty());
  }
}

// A key is accepted when its character at index 37 is '}'. Text after the brace is allowed.
// Shorter input, or a different character at index 37, is rejected.
TEST(StoredUniqueId, ClosingBraceAtTheGuidPosition) {
  EXPECT_TRUE(IsStoredUniqueID(kUid1));
  EXPECT_TRUE(IsStoredUniqueID(std::string(kUid1) + "tail"));
  EXPECT_FALSE(IsStoredUniqueID(kUid1.substr(0, 37)));
  EXPECT_FALSE(IsStoredUniqueID(""));
  EXPECT_FALSE(IsStoredUniqueID(std::string(kUid1.substr(0, 37)) + "]"));
}

}  // namespace
}  // namespace tavrel::store
