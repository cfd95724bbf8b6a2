// The message history: filing, loading, showing, marking, renaming, moving and deleting items,
// with the MyHistory table in use and without it.
#include "client/core/message_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "client/core/headless_shell.h"
#include "client_fixture.h"
#include "startup_fixture.h"
#include "protocol/unique_id.h"
#include "table_support.h"

namespace tavrel::client {
namespace {

using testing::ColumnValues;

// Builds an Inbox-style record with two recipients (Bob, then Carl), a body and an attachment. An
// empty `from` leaves out tag 103, and `with_sent_time` adds the sent date-time 45000.25.
TaggedRecord Message(std::string_view from, std::string_view subject, bool with_sent_time) {
  TaggedRecord r = TaggedRecord::WithMessage(100);
  r.AddString(9, "{CCCCCCCC-0000-0000-0000-000000000001}");
  r.AddString(101, "{DDDDDDDD-0000-0000-0000-000000000001}");
  r.AddString(102, "Bob");
  r.AddString(102, "Carl");
  if (!from.empty()) r.AddString(103, from);
  r.AddString(105, subject);
  if (with_sent_time) r.AddDateTime(106, 45000.25);
  r.AddString(104, "<p>body</p>");
  r.AddStream(3, "attachment bytes");
  return r;
}

class MessageHistoryTest : public testing::ClientFixture {
 protected:
  MessageHistoryTest() {
    // Points the history at the fixture's temporary folder, where Path() and Stored() look for the
    // MyHistory file.
    state_.run.ProgramFolder = dir_.path() + "/";
    // The user's saved options, as every run after the first has them.
    settings_.OptOpen();
    settings_.OptClose();
  }

  ~MessageHistoryTest() override { testing::RestoreTmpdir(); }

  // Each call builds a new history over the same tables, settings, windows and panes, the way a
  // second run would.
  std::unique_ptr<MessageHistory> NewHistory() {
    return std::make_unique<MessageHistory>(tables_, state_.run, settings_, windows_, panes_, store_, log_);
  }
  std::string Path() const { return dir_.File("MyHistory"); }
  // Returns one string per row for `expression`, ordered by rowid so rows come back in the order
  // they were inserted.
  std::vector<std::string> Stored(const std::string& expression) const {
    return ColumnValues(Path(), "SELECT " + expression + " FROM \"MyHistory\" ORDER BY rowid");
  }

  PersonalTables tables_{log_};
  HeadlessHistoryPanes panes_{windows_};
};

TEST_F(MessageHistoryTest, AnItemIsFiledRenamedMovedAndDeletedInTheTable) {
  auto history = NewHistory();
  // CreateTDHistory makes the table, and RefreshTDHistory is what makes HistoryTableInUse true;
  // without both, items stay in memory only.
  ASSERT_TRUE(history->CreateTDHistory(history->path()));
  history->RefreshTDHistory();
  ASSERT_TRUE(history->HistoryTableInUse());

  const TaggedRecord lunch = Message("Anna", "Lunch", true);
  TItem* item = history->AddMessageItem("", lunch, kFolderInbox, nullptr, true, 45001.0);
  ASSERT_NE(item, nullptr);
  const std::string id = item->ID;
  EXPECT_TRUE(IsStrictUniqueID(id));
  const RowId row = item->Node;
  // The row shows the sender, the record's sent time 45000.25 and the logged time 45001.0; the
  // icon marks it read with an attachment.
  EXPECT_EQ(panes_.Row(row), (HistoryRow{"Anna", "Lunch", 45000.25, 45001.0, kIconReadAttach}));
  // Expected stored line: Type 1 for the Inbox, To is Carl (the last tag 102), Attach is 1 for the
  // tag 3 stream, then Sent 45000.25 and Logged 45001.0.
  EXPECT_EQ(Stored("\"ID\" || '/' || \"Type\" || '/' || \"To\" || '/' || \"From\" || '/' || \"Subject\" || '/' || "
                   "\"Attach\" || '/' || \"Sent\" || '/' || \"Logged\""),
            std::vector<std::string>{id + "/1/Carl/Anna/Lunch/1/45000.25/45001.0"});
  // The whole record is stored byte for byte in the Stream column.
  EXPECT_EQ(Stored("\"Stream\""), std::vector<std::string>{lunch.bytes()});
  TItem* kept = history->AddMessageItem("", Message("Dora", "Keep me", false), kFolderInbox, nullptr, true, 45002.0);
  ASSERT_NE(kept, nullptr);
  const std::string kept_id = kept->ID;

  // Renamed: the stored subject and tag 105 of the stored record, nothing else of it.
  panes_.Select(row);
  // Queues "Dinner" as the answer to the edit box that RenameMessageItem opens for the selected
  // row.
  windows_.script().edit.push_back("Dinner");
  history->RenameMessageItem(kFolderInbox);
  EXPECT_TRUE(windows_.Called(
      "TFEdit.Execute \"Edit Subject\" \"Subject\" \"Specify the subject for this message.\""));
  EXPECT_EQ(panes_.Row(row)->subject, "Dinner");
  const TaggedRecord renamed(history->GetMessageStream(row));
  EXPECT_EQ(renamed.cGetString(105), "Dinner");
  EXPECT_EQ(renamed.cGetString(103), "Anna");
  EXPECT_EQ(renamed.cGetString(104), "<p>body</p>");
  EXPECT_EQ(Stored("\"Subject\""), (std::vector<std::string>{"Dinner", "Keep me"}));

  // Moved by the Inbox's delete command, no question asked.
  history->DeleteCommand(kFolderInbox);
  const RowId moved = history->FindItem(id)->Node;
  EXPECT_EQ(panes_.FolderOf(moved), kFolderDeleted);
  EXPECT_FALSE(panes_.Row(row));
  EXPECT_EQ(panes_.Row(moved)->subject, "Dinner");
  // The moved row's Type becomes 2 while the kept Inbox row stays 1, in rowid order.
  EXPECT_EQ(Stored("\"Type\""), (std::vector<std::string>{"2", "1"}));
  EXPECT_TRUE(windows_.calls().end() ==
              std::find_if(windows_.calls().begin(), windows_.calls().end(),
                           [](const std::string& c) { return c.rfind("TFConfirm", 0) == 0; }));

  // Deleted for good once confirmed; its open viewer closes.
  history->ShowMessageItem(moved, false);
  ASSERT_EQ(panes_.shown_viewers().size(), 1u);
  const WindowId viewer = *panes_.shown_viewers().begin();
  EXPECT_EQ(windows_.HistoryItem(viewer), id);
  panes_.Select(moved);
  // Queues a Yes with show-again ticked, so the option to ask stays as it was.
  windows_.script().confirm.push_back({ConfirmAnswer::kYes, true});
  history->DeleteCommand(kFolderDeleted);
  EXPECT_TRUE(windows_.Called("TFConfirm.Execute \"Permanently delete these items?\""));
  EXPECT_EQ(history->FindItem(id), nullptr);
  EXPECT_TRUE(panes_.Rows(kFolderDeleted).empty());
  EXPECT_TRUE(panes_.OpenViewers().empty());
  EXPECT_EQ(Stored("\"ID\""), std::vector<std::string>{kept_id});

  // The next run loads what is left, read, with the table's summary.
  HeadlessHistoryPanes next_panes(windows_);
  MessageHistory next(tables_, state_.run, settings_, windows_, next_panes, store_, log_);
  next.RefreshTDHistory();
  ASSERT_EQ(next.item_count(), 1u);
  const auto rows = next_panes.Rows(kFolderInbox);
  ASSERT_EQ(rows.size(), 1u);
  // Dora's message had no tag 106, so the sent time loads as 0.0, and the loaded item shows as
  // read.
  EXPECT_EQ(next_panes.Row(rows[0]), (HistoryRow{"Dora", "Keep me", 0.0, 45002.0, kIconReadAttach}));
  EXPECT_EQ(next_panes.SelectedRows(kFolderInbox), rows);
  EXPECT_EQ(TaggedRecord(next.GetMessageStream(rows[0])).cGetString(105), "Keep me");
}

TEST_F(MessageHistoryTest, WithoutTheTableItemsLiveInMemoryOnly) {
  auto history = NewHistory();
  // Without CreateTDHistory and RefreshTDHistory, the table is not in use.
  ASSERT_FALSE(history->HistoryTableInUse());
  const TaggedRecord sent = Message("Anna", "Report", true);
  TItem* item = history->AddMessageItem("", sent, kFolderSent, nullptr, true, 45003.0);
  ASSERT_NE(item, nullptr);
  // Sent Items show the last recipient and no received time.
  EXPECT_EQ(panes_.Row(item->Node), (HistoryRow{"Carl", "Report", 45000.25, std::nullopt, kIconReadAttach}));
  // The in-memory item returns the exact bytes it was added with.
  EXPECT_EQ(history->GetMessageStream(item->Node), sent.bytes());
  EXPECT_FALSE(std::filesystem::exists(Path()));

  // A record without a sender line shows no window.
  TItem* anonymous = history->AddMessageItem("", Message("", "Who?", true), kFolderInbox, nullptr, true, 45004.0);
  ASSERT_NE(anonymous, nullptr);
  // Tag 103 is missing, so no viewer opens and none is left registered.
  history->ShowMessageItem(anonymous->Node, false);
  EXPECT_TRUE(panes_.shown_viewers().empty());
  EXPECT_TRUE(panes_.OpenViewers().empty());

  panes_.Select(anonymous->Node);
  windows_.script().edit.push_back("Renamed");
  history->RenameMessageItem(kFolderInbox);
  EXPECT_EQ(panes_.Row(anonymous->Node)->subject, "Renamed");
  // The memory copy keeps its old subject.
  EXPECT_EQ(TaggedRecord(history->GetMessageStream(anonymous->Node)).cGetString(105), "Who?");
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(MessageHistoryTest, ReadMarksSetTheIconAndTheUnreadCount) {
  auto history = NewHistory();
  // The item is added already marked read; ShowMessageRead(false) below turns it unread.
  TItem* item = history->AddMessageItem("", Message("Anna", "Hi", true), kFolderInbox, nullptr, true, 45005.0);
  ASSERT_NE(item, nullptr);
  history->ShowMessageRead(item->Node, false);
  EXPECT_EQ(panes_.Row(item->Node)->icon, kIconUnreadAttach);
  EXPECT_EQ(panes_.inbox_caption(), "Inbox (1)");
  EXPECT_EQ(history->unread_count(), 1);
  history->ShowMessageRead(item->Node, true);
  EXPECT_EQ(panes_.Row(item->Node)->icon, kIconReadAttach);
  EXPECT_EQ(panes_.inbox_caption(), "Inbox");
}

TEST_F(MessageHistoryTest, AConfirmationAnsweredWithoutShowAgainIsRemembered) {
  auto history = NewHistory();
  // Runs one confirmation and returns the answer given to the callback, or nullopt if the callback
  // never ran.
  const auto confirmed = [&] {
    std::optional<bool> given;
    history->ConfirmDeleteItem(nullptr, kPermanentDeletePrompt, [&](bool yes) { given = yes; });
    return given;
  };
  // Cancel with show-again unticked changes nothing: the Ask option stays checked.
  windows_.script().confirm.push_back({ConfirmAnswer::kCancel, false});
  EXPECT_EQ(confirmed(), false);
  EXPECT_TRUE(settings_.GetOptB("RHistoryDeleteAsk", "Checked"));

  // No with show-again unticked switches the setting from Ask to Never.
  windows_.script().confirm.push_back({ConfirmAnswer::kNo, false});
  EXPECT_EQ(confirmed(), false);
  EXPECT_TRUE(settings_.GetOptB("RHistoryDeleteNever", "Checked"));
  EXPECT_FALSE(settings_.GetOptB("RHistoryDeleteAsk", "Checked"));
  windows_.ClearCalls();
  // Under Never the answer is no straight away, and no confirmation dialog is shown.
  EXPECT_EQ(confirmed(), false);
  EXPECT_FALSE(windows_.Called("TFConfirm.Execute \"Permanently delete these items?\""));
}

}  // namespace
}  // namespace tavrel::client
