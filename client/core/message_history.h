#pragma once
// The message history: the MyHistory table, the ordered list of history items behind the
// "Inbox", "Sent Items" and "Deleted Items" panes, and filing, showing, marking, moving,
// deleting and renaming stored messages.
#include <cstdint>
#include <map>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_run_state.h"
#include "client/core/history_panes.h"
#include "client/core/personal_tables.h"
#include "client/core/window_services.h"
#include "platform/settings_store.h"
#include "protocol/record_codec.h"

namespace tavrel::client {

class SettingsAccess;

// One history item, one per pane row.
struct TItem {
  std::optional<Bytes> Stream;  // the memory copy, kept while the table is not in use
  std::string ID;
  std::int32_t Folder = 0;
  RowId Node = 0;
  std::uint8_t Read = 1;
  std::uint8_t Attach = 0;
  double Sent = 0.0;
  double Logged = 0.0;
};

// The summary of a stored record, as the load reads it from the table.
struct THistoryMsg {
  bool Attach = false;
  std::string To;
  std::string From;
  std::string Subject;
  double Sent = 0.0;
};

inline constexpr std::string_view kPermanentDeletePrompt = "Permanently delete these items?";

class MessageHistory {
 public:
  MessageHistory(PersonalTables& tables, ClientRunState& run, SettingsAccess& settings, WindowServices& windows,
                 HistoryPanes& panes, platform::SettingsStore& store, LogWriter& log);

  // The table's path in the personal-files folder.
  std::string path() const;

  bool CreateTDHistory(const std::string& path);
  std::optional<sqlite::Database> OpenTDHistory(const std::string& path, bool read_only);

  // Loads every stored item into the panes and puts the table in use.
  void RefreshTDHistory();
  // Files one item (a fresh id when `id` is empty) in the folder's pane; `load` is the
  // table's summary when loading, else the record is read; `store` writes it to the table
  // (or to the item's memory copy while the table is not in use). Null after an error.
  TItem* AddMessageItem(std::string_view id, const TaggedRecord& message, std::int32_t folder, const THistoryMsg* load,
                        bool store, double logged);
  // Files messages as AddMessageItem does, each under a fresh id, with one commit of the table
  // for them all: the items in the messages' order, or none at all (nothing of them on the
  // disk) when that commit failed.
  std::vector<TItem*> AddMessageItems(std::span<const TaggedRecord> messages, std::int32_t folder, double logged);
  // Whether a received message with the record's id is in the Inbox or Deleted Items already
  // (filed by an earlier run: the server offers a copy again when a confirmation was lost).
  bool IsFiled(const TaggedRecord& message);
  // For each of the messages, whether it is filed already as IsFiled tells: one read of the
  // table for them all.
  std::vector<bool> FiledAmong(std::span<const TaggedRecord> messages);
  // The stored record of a row; empty when none is found.
  Bytes GetMessageStream(RowId row);
  void ShowMessageItem(RowId row, bool reuse);
  void ShowMessageUnreadCount();
  void ShowMessageRead(RowId row, bool read);
  // Asks before a permanent delete unless the options answer for the user; `answered` gets
  // whether to delete once the answer is known. `owner`: the window that asks, or null.
  void ConfirmDeleteItem(QObject* owner, std::string_view prompt, std::function<void(bool confirmed)> answered);
  // `table`: the open history table, or nothing to leave the disk untouched.
  bool cMoveMessageToDeleted(RowId row, sqlite::Database* table);
  void cMoveMessagesToDeleted(std::int32_t folder);
  bool cDeleteMessageItem(RowId row, sqlite::Database* table);
  void cDeleteMessageItems(std::int32_t folder);
  void RenameMessageItem(std::int32_t folder);
  // A pane's delete command: Inbox moves its selection to Deleted Items; Sent Items and Deleted
  // Items delete it for good once confirmed.
  void DeleteCommand(std::int32_t folder);

  TItem* AddItem(std::string_view id);
  void DeleteItem(std::string_view id);
  TItem* ItemOfRow(RowId row);
  TItem* FindItem(std::string_view id);
  std::size_t item_count() const { return items_.size(); }
  // Frees every item (the close path).
  void Clear();

  bool HistoryTableInUse() const { return in_use_; }
  // The history is kept, but its table could not be loaded: nothing received can be filed on
  // disk in this run.
  bool HistoryUnusable() const { return unusable_; }
  int unread_count() const { return unread_; }

 private:
  // Writes a subject the user gave to the item's row and stored record.
  void SetSubject(const std::string& id, const std::string& edited);
  struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  void FillRow(TItem& item, const THistoryMsg& summary);
  // An item on an Inbox row that is not read.
  static bool Unread(const TItem& item) { return item.Folder == kFolderInbox && item.Node != 0 && item.Read == 0; }
  // Keeps unread_items_ as an item's folder, row or read flag change while it lives.
  class UnreadChange {
   public:
    UnreadChange(MessageHistory& history, const TItem& item) : history_(history), item_(item), was_(Unread(item)) {}
    ~UnreadChange() { history_.unread_items_ += (Unread(item_) ? 1 : 0) - (was_ ? 1 : 0); }
    UnreadChange(const UnreadChange&) = delete;
    UnreadChange& operator=(const UnreadChange&) = delete;

   private:
    MessageHistory& history_;
    const TItem& item_;
    const bool was_;
  };
  // The item of a filed record with its pane row; its memory copy while the table is not in use.
  TItem* PlaceItem(const std::string& id, const TaggedRecord& message, std::int32_t folder,
                   const THistoryMsg& summary, bool store, double logged);

  PersonalTables& tables_;
  ClientRunState& run_;
  SettingsAccess& settings_;
  WindowServices& windows_;
  HistoryPanes& panes_;
  platform::SettingsStore& store_;
  LogWriter& log_;
  std::map<std::string, TItem, CaseLess> items_;
  std::map<RowId, std::string> row_items_;
  bool in_use_ = false;
  bool unusable_ = false;
  int unread_ = 0;
  int unread_items_ = 0;  // items for which Unread holds
};

}  // namespace tavrel::client
