/*
 * Keeps the message history: a case-insensitive map from item id to TItem, a map from pane row to
 * id, and the history table, which is opened and closed around each operation. Until
 * RefreshTDHistory has loaded the table, filed items keep their record as a memory copy; after it,
 * each filing writes the table row first and only then places the item and its row. Public steps
 * run inside Guarded, so an exception becomes a logged failure and a null, false or empty result.
 * UnreadChange keeps the Inbox unread count up to date as items move or change.
 */
#include "client/core/message_history.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/core/personal_folder.h"
#include "client/core/settings_access.h"
#include "client/core/text_helpers.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

using sqlite::Statement;

// The table name, quoted for use in SQL text.
std::string Table() { return Quoted(kHistoryLayout.name); }

// TaggedRecord field tags that Summary and the filed-message checks read.
constexpr std::int32_t kTagAttachment = 3;
constexpr std::int32_t kTagRecipient = 102;
constexpr std::int32_t kTagSender = 103;
constexpr std::int32_t kTagSubject = 105;
constexpr std::int32_t kTagSentTime = 106;
constexpr std::int32_t kTagMessageId = 101;

// Walks every pair of the record and ignores unknown tags. An attachment pair sets Attach whatever
// its value. If a tag repeats, the value visited last is kept.
THistoryMsg Summary(const TaggedRecord& message) {
  THistoryMsg summary;
  message.ForEachPair([&](std::int32_t tag, ByteView value) {
    switch (tag) {
      case kTagAttachment: summary.Attach = true; break;
      case kTagRecipient: summary.To = std::string(value); break;
      case kTagSender: summary.From = std::string(value); break;
      case kTagSubject: summary.Subject = std::string(value); break;
      case kTagSentTime: summary.Sent = AsDateTime(value); break;
      default: break;
    }
    return true;
  });
  return summary;
}

// Two flags choose one of four icons: Read 1 and Attach 0 gives kIconRead, Read 0 and Attach 1
// gives kIconUnreadAttach.
int IconOf(const TItem& item) {
  if (item.Read != 0) return item.Attach != 0 ? kIconReadAttach : kIconRead;
  return item.Attach != 0 ? kIconUnreadAttach : kIconUnread;
}

// Turns a false engine status into an exception that carries the engine's message, so callers'
// catch blocks and Guarded handle it.
void Check(bool ok, const sqlite::Database& db) {
  if (!ok) throw std::runtime_error(db.error().message);
}

void Check(bool ok, const Statement& statement) {
  if (!ok) throw std::runtime_error(statement.error().message);
}

// The value of one field of the record with the id, when found.
std::optional<std::string> FieldOf(sqlite::Database& db, std::string_view field, std::string_view id) {
  // The field name is quoted into the SQL text, because identifiers cannot be bound; the id is
  // bound as ?1. Only the first row is read. An engine error throws, and no row gives nullopt.
  auto select = db.Prepare("SELECT " + Quoted(field) + " FROM " + Table() + " WHERE " + Quoted("ID") + " = ?1");
  select.BindText(1, id);
  const auto result = select.Step();
  Check(result != Statement::Result::kError, select);
  if (result != Statement::Result::kRow) return std::nullopt;
  return select.Bytes(0);
}

}  // namespace

// Compares the shared prefix without regard to case, and on a tie puts the shorter first. For
// "abc" and "ABCD", the first 3 characters compare equal and 3 < 4, so "abc" sorts first. Ids that
// differ only in case name the same item.
bool MessageHistory::CaseLess::operator()(std::string_view a, std::string_view b) const {
  const int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Holds references only, so every service passed in must outlive the history.
MessageHistory::MessageHistory(PersonalTables& tables, ClientRunState& run, SettingsAccess& settings,
                               WindowServices& windows, HistoryPanes& panes, platform::SettingsStore& store,
                               LogWriter& log)
    : tables_(tables), run_(run), settings_(settings), windows_(windows), panes_(panes), store_(store), log_(log) {}

std::string MessageHistory::path() const { return PersonalTablePath(run_, kHistoryLayout.name); }

bool MessageHistory::CreateTDHistory(const std::string& path) { return tables_.CreateTable(kHistoryLayout, path); }

std::optional<sqlite::Database> MessageHistory::OpenTDHistory(const std::string& path, bool read_only) {
  return tables_.OpenTable(kHistoryLayout, path, read_only);
}

// A table that cannot be opened marks the history unusable and leaves in_use_ false, so later
// filings keep memory copies. A failure while restoring saved pane columns is only logged, and
// loading goes on.
void MessageHistory::RefreshTDHistory() {
  auto table = OpenTDHistory(path(), true);
  if (!table) {
    unusable_ = true;
    return;
  }
  try {
    const std::array<std::pair<int, std::string_view>, 3> layouts = {
        {{kFolderInbox, "FInbox"}, {kFolderDeleted, "FDeleted"}, {kFolderSent, "FSent"}}};
    for (const auto& [folder, key] : layouts) {
      if (store_.KeyExists(FormKey(key))) panes_.RestoreColumns(folder);
    }
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), "RefreshTDHistory"));
  }
  // Rows are added with updates and sorting held off; both are resumed below whatever the load's
  // outcome.
  panes_.BeginUpdate();
  panes_.SuspendSorting();
  bool loaded = false;
  Guarded(log_, "RefreshTDHistory", [&] {
    // The table is marked in use before the rows are read. The load passes store false, so nothing
    // is written back during it.
    in_use_ = true;
    auto select = table->Prepare("SELECT " + Quoted("ID") + ", " + Quoted("Type") + ", " + Quoted("Attach") + ", " +
                                 Quoted("To") + ", " + Quoted("From") + ", " + Quoted("Subject") + ", " +
                                 Quoted("Sent") + ", " + Quoted("Logged") + " FROM " + Table() + " ORDER BY rowid");
    THistoryMsg load;
    const TaggedRecord none;
    Statement::Result result;
    // Rows come in rowid order. Each becomes an item through AddMessageItem, with the table's own
    // summary columns, so the Stream blob is not read and `none` stands for the record.
    while ((result = select.Step()) == Statement::Result::kRow) {
      load.Attach = select.Int(2) != 0;
      load.To = select.Bytes(3);
      load.From = select.Bytes(4);
      load.Subject = select.Bytes(5);
      load.Sent = select.Double(6);
      AddMessageItem(select.Bytes(0), none, static_cast<std::int32_t>(select.Int(1)), &load, false, select.Double(7));
    }
    // Step returns a non-row result both at the end and on failure, so only kError throws here.
    Check(result != Statement::Result::kError, select);
    loaded = true;
  });
  // A table that cannot be read whole is not one to file into either.
  if (!loaded) unusable_ = true;
  // Closed on both paths, because a failure inside Guarded does not leave this method.
  tables_.CloseTD(table);
  Guarded(log_, "RefreshTDHistory", [&] {
    panes_.ResumeSorting();
    // After sorting resumes, each pane that has rows gets only its first row selected.
    for (int folder : {kFolderInbox, kFolderDeleted, kFolderSent}) {
      const auto rows = panes_.Rows(folder);
      if (rows.empty()) continue;
      panes_.ClearSelection(folder);
      panes_.SelectRow(rows.front());
    }
  });
  panes_.EndUpdate();
}

// Sent Items shows the recipient as the name and no received time; other folders show the sender
// and the logged time.
void MessageHistory::FillRow(TItem& item, const THistoryMsg& summary) {
  HistoryRow row;
  const bool sent_items = item.Folder == kFolderSent;
  row.name = sent_items ? summary.To : summary.From;
  row.subject = summary.Subject;
  row.sent = summary.Sent;
  if (!sent_items) row.received = item.Logged;
  row.icon = IconOf(item);
  panes_.SetRow(item.Node, row);
}

namespace {

// Appends one history row; throws on an engine error.
void InsertItemRow(sqlite::Database& table, std::string_view id, std::int32_t folder, double logged,
                   const THistoryMsg& summary, const TaggedRecord& message) {
  // The cached statement is reused for every row that AddMessageItems inserts within one
  // transaction. The three text columns go through FitText with 250.
  auto insert = table.PrepareCached(
      "INSERT INTO " + Table() + " (" + Quoted("ID") + ", " + Quoted("Type") + ", " + Quoted("Logged") + ", " +
      Quoted("Attach") + ", " + Quoted("To") + ", " + Quoted("From") + ", " + Quoted("Subject") + ", " +
      Quoted("Sent") + ", " + Quoted("Stream") + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  Check(insert.valid(), table);
  insert.BindText(1, id)
      .BindInt(2, folder)
      .BindDouble(3, logged)
      .BindBool(4, summary.Attach)
      .BindText(5, FitText(summary.To, 250))
      .BindText(6, FitText(summary.From, 250))
      .BindText(7, FitText(summary.Subject, 250))
      .BindDouble(8, summary.Sent)
      .BindBlob(9, message.bytes());
  Check(insert.Run(), insert);
}

}  // namespace

// AddItem returns the existing item for an id that matches ignoring case, so filing the same id
// again moves that item to a new row. The UnreadChange adjusts unread_items_ once all the changes
// below are made.
TItem* MessageHistory::PlaceItem(const std::string& id, const TaggedRecord& message, std::int32_t folder,
                                 const THistoryMsg& summary, bool store, double logged) {
  TItem* item = AddItem(id);
  if (item == nullptr) throw std::runtime_error("The item could not be made");
  const UnreadChange change(*this, *item);
  // One row per item: a row the item had before goes.
  if (item->Node != 0) {
    row_items_.erase(item->Node);
    panes_.FreeRow(item->Node);
  }
  item->Folder = folder;
  item->Logged = logged;
  item->Attach = summary.Attach ? 1 : 0;
  item->Sent = summary.Sent;
  // The row is added empty and filled by FillRow once the item's fields are set, because the icon
  // depends on them.
  item->Node = panes_.AddRow(folder, HistoryRow{});
  row_items_[item->Node] = item->ID;
  // With the table in use the record lives on disk, so there is no memory copy. Loaded items
  // (store false) have none either.
  if (store && !in_use_) item->Stream = message.bytes();
  FillRow(*item, summary);
  return item;
}

TItem* MessageHistory::AddMessageItem(std::string_view id, const TaggedRecord& message, std::int32_t folder,
                                      const THistoryMsg* load, bool store, double logged) {
  TItem* result = nullptr;
  Guarded(log_, "AddMessageItem", [&] {
    // An empty `id` means a new item with a fresh id. The result is checked because an id that
    // comes back empty would collide in items_.
    const std::string item_id = id.empty() ? CreateUniqueID() : std::string(id);
    if (item_id.empty()) throw std::runtime_error("No item id could be made");
    // `load` saves parsing the record when the table already supplied its summary.
    const THistoryMsg summary = load != nullptr ? *load : Summary(message);
    // The row first: an item whose row could not be written is not filed at all, so that its
    // sender's copy is not confirmed and comes again.
    if (store && in_use_) {
      auto table = OpenTDHistory(path(), false);
      if (!table) throw std::runtime_error("The history table could not be opened");
      try {
        InsertItemRow(*table, item_id, folder, logged, summary, message);
      } catch (...) {
        tables_.CloseTD(table);
        throw;
      }
      tables_.CloseTD(table);
    }
    result = PlaceItem(item_id, message, folder, summary, store, logged);
  });
  return result;
}

std::vector<TItem*> MessageHistory::AddMessageItems(std::span<const TaggedRecord> messages, std::int32_t folder,
                                                    double logged) {
  std::vector<TItem*> items;
  // Every id and summary is made before any write, so a failure there leaves nothing on disk and
  // nothing placed.
  Guarded(log_, "AddMessageItem", [&] {
    std::vector<std::string> ids;
    std::vector<THistoryMsg> summaries;
    for (const TaggedRecord& message : messages) {
      ids.push_back(CreateUniqueID());
      if (ids.back().empty()) throw std::runtime_error("No item id could be made");
      summaries.push_back(Summary(message));
    }
    // The rows first, in one transaction: one commit, and with it the syncs that make it
    // durable, for all that arrived together; none of them is filed when it fails.
    if (in_use_ && !messages.empty()) {
      auto table = OpenTDHistory(path(), false);
      if (!table) throw std::runtime_error("The history table could not be opened");
      try {
        // If an insert throws, the transaction is left without Commit, and the exception goes on
        // after the table is closed.
        sqlite::Transaction transaction(*table);
        Check(transaction.active(), *table);
        for (std::size_t i = 0; i < messages.size(); ++i) {
          InsertItemRow(*table, ids[i], folder, logged, summaries[i], messages[i]);
        }
        Check(transaction.Commit(), *table);
      } catch (...) {
        tables_.CloseTD(table);
        throw;
      }
      tables_.CloseTD(table);
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // Store is always true here. When the table is not in use, no rows were written and each
      // item keeps its memory copy.
      items.push_back(PlaceItem(ids[i], messages[i], folder, summaries[i], true, logged));
    }
  });
  // A row committed whose item could not be placed is on the disk all the same: a copy of it
  // offered again is found there and confirmed.
  items.resize(messages.size(), nullptr);
  return items;
}

// Gives false when the record has no message id or the table is not in use. Stored records with
// the same Sent value outside Sent Items are decoded, and their ids are compared with SameText
// until one matches.
bool MessageHistory::IsFiled(const TaggedRecord& message) {
  bool filed = false;
  Guarded(log_, "IsFiled", [&] {
    const std::string mid(message.cGetString(kTagMessageId));
    if (mid.empty() || !in_use_) return;
    auto table = OpenTDHistory(path(), true);
    if (!table) return;
    try {
      // Only the rows sent at the same moment are read whole: few, however long the history.
      auto select = table->Prepare("SELECT " + Quoted("Stream") + " FROM " + Table() + " WHERE " + Quoted("Sent") +
                                   " = ?1 AND " + Quoted("Type") + " <> ?2");
      select.BindDouble(1, Summary(message).Sent).BindInt(2, kFolderSent);
      while (!filed && select.Step() == Statement::Result::kRow) {
        filed = SameText(TaggedRecord(select.Bytes(0)).cGetString(kTagMessageId), mid);
      }
    } catch (...) {
      tables_.CloseTD(table);
      throw;
    }
    tables_.CloseTD(table);
  });
  return filed;
}

// Messages with no id are left out and stay false. Messages sent at the same moment share one
// entry of by_sent, so each stored row is compared with all of them.
std::vector<bool> MessageHistory::FiledAmong(std::span<const TaggedRecord> messages) {
  std::vector<bool> filed(messages.size(), false);
  Guarded(log_, "IsFiled", [&] {
    if (!in_use_ || messages.empty()) return;
    // The messages by the moment they were sent: a stored row is read whole only when one of
    // them was sent at that moment.
    std::map<double, std::vector<std::size_t>> by_sent;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (std::string_view(messages[i].cGetString(kTagMessageId)).empty()) continue;
      by_sent[Summary(messages[i]).Sent].push_back(i);
    }
    if (by_sent.empty()) return;
    auto table = OpenTDHistory(path(), true);
    if (!table) return;
    try {
      std::string in;
      // ?1 is the folder, and the sent times follow from ?2. For three distinct times, `in`
      // becomes "?2, ?3, ?4".
      for (std::size_t n = 1; n <= by_sent.size(); ++n) in += (n > 1 ? ", ?" : "?") + std::to_string(n + 1);
      // One pass over the table for the lot, not one per message.
      auto select = table->Prepare("SELECT " + Quoted("Sent") + ", " + Quoted("Stream") + " FROM " + Table() +
                                   " WHERE " + Quoted("Type") + " <> ?1 AND " + Quoted("Sent") + " IN (" + in + ")");
      Check(select.valid(), *table);
      select.BindInt(1, kFolderSent);
      int index = 2;
      // The map is walked in key order, so each time is bound to the matching placeholder built
      // above.
      for (const auto& entry : by_sent) select.BindDouble(index++, entry.first);
      Statement::Result step;
      while ((step = select.Step()) == Statement::Result::kRow) {
        // The time read back from the row is looked up exactly; rows whose time is in no entry are
        // skipped.
        const auto at = by_sent.find(select.Double(0));
        if (at == by_sent.end()) continue;
        const std::string stored(TaggedRecord(select.Bytes(1)).cGetString(kTagMessageId));
        for (const std::size_t i : at->second) {
          // Every message with that time and the stored id is marked, so two copies of one id in
          // the batch are both marked.
          if (SameText(messages[i].cGetString(kTagMessageId), stored)) filed[i] = true;
        }
      }
      Check(step != Statement::Result::kError, select);
    } catch (...) {
      tables_.CloseTD(table);
      throw;
    }
    tables_.CloseTD(table);
  });
  return filed;
}

// Gives empty for an unknown row, and for a memory-held item that has no copy. With the table in
// use, the Stream blob is read by id, and a missing row also gives empty.
Bytes MessageHistory::GetMessageStream(RowId row) {
  Bytes stream;
  Guarded(log_, "GetMessageStream", [&] {
    const TItem* item = ItemOfRow(row);
    if (item == nullptr) return;
    if (!in_use_) {
      if (item->Stream) stream = *item->Stream;
      return;
    }
    auto table = OpenTDHistory(path(), true);
    if (!table) return;
    try {
      stream = FieldOf(*table, "Stream", item->ID).value_or(Bytes());
    } catch (...) {
      tables_.CloseTD(table);
      throw;
    }
    tables_.CloseTD(table);
  });
  return stream;
}

void MessageHistory::ShowMessageItem(RowId row, bool reuse) {
  Guarded(log_, "ShowMessageItem", [&] {
    const TItem* found = ItemOfRow(row);
    if (found == nullptr) return;
    const std::string id = found->ID;
    const std::int32_t folder = found->Folder;

    // Search, selection and display are guarded separately, so a failure in one of the first two
    // still lets the message be shown.
    WindowId open_viewer = 0;
    Guarded(log_, "ShowMessageItem Search", [&] {
      const auto viewers = panes_.OpenViewers();
      if (!viewers.empty()) open_viewer = viewers.front();
    });
    Guarded(log_, "ShowMessageItem Clear", [&] {
      panes_.ClearSelection(folder);
      panes_.SelectRow(row);
    });
    Guarded(log_, reuse ? "ShowMessageItem DisplayS" : "ShowMessageItem DisplayC", [&] {
      // With `reuse`, the first open viewer is used if there is one; otherwise a new viewer is
      // made. A zero id means none could be made.
      const WindowId viewer = (reuse && open_viewer != 0) ? open_viewer : windows_.cCreateMessageIn();
      if (viewer == 0) return;
      windows_.SetNavigating(viewer, reuse);
      // Links the viewer to the item's id; cDeleteMessageItem uses this link to close the viewers
      // of a deleted item.
      windows_.SetHistoryItem(viewer, id);
      const TaggedRecord record(GetMessageStream(row));
      windows_.cStreamToMessage(viewer, record);
      // An empty sender after decoding counts as nothing to show. Only new viewers are cascaded; a
      // reused one stays where it is.
      if (!windows_.LFrom(viewer).empty()) {
        if (!reuse) windows_.cCascade(viewer);
        panes_.ShowViewer(viewer);
      } else {
        // Nothing to show: the viewer used (found or just made) goes.
        panes_.CloseViewer(viewer);
      }
    });
  });
}

void MessageHistory::ShowMessageUnreadCount() {
  Guarded(log_, "ShowMessageUnreadCount", [&] {
    // Each Inbox row has its item, and the unread ones are counted as they change: a recount of
    // the rows at every message made a backlog of thousands cost the square of its length.
    const int count = unread_items_;
    // unread_ is what unread_count returns. A count of 3 gives the caption "Inbox (3)", and 0
    // gives plain "Inbox".
    unread_ = count;
    panes_.SetInboxCaption(count == 0 ? std::string("Inbox") : "Inbox (" + std::to_string(count) + ")");
  });
}

void MessageHistory::ShowMessageRead(RowId row, bool read) {
  Guarded(log_, "ShowMessageRead", [&] {
    TItem* item = ItemOfRow(row);
    if (item == nullptr) return;
    // A flag change on an Inbox item changes unread_items_ as this guard ends, before the count is
    // shown below.
    const UnreadChange change(*this, *item);
    item->Read = read ? 1 : 0;
    // The icon is updated only when the pane still has the row. The count below is shown even when
    // no item was found.
    if (auto values = panes_.Row(row)) {
      values->icon = IconOf(*item);
      panes_.SetRow(row, *values);
    }
  });
  ShowMessageUnreadCount();
}

void MessageHistory::ConfirmDeleteItem(QObject* owner, std::string_view prompt,
                                       std::function<void(bool confirmed)> answered) {
  Guarded(log_, "ConfirmDeleteItem", [&] {
    // "Always" wins over "Never". When neither is checked, "Ask" unchecked also answers false
    // without asking.
    if (settings_.GetOptB("RHistoryDeleteAlways", "Checked")) {
      answered(true);
      return;
    }
    if (settings_.GetOptB("RHistoryDeleteNever", "Checked") || !settings_.GetOptB("RHistoryDeleteAsk", "Checked")) {
      answered(false);
      return;
    }
    // The question is answered later; `answered` is moved into the callback and is called once,
    // with the answer.
    windows_.TFConfirmExecute(owner, prompt, true, true,
                              [this, answered = std::move(answered)](ConfirmAnswer answer, bool show_again) {
                                const bool confirmed = answer == ConfirmAnswer::kYes;
                                Guarded(log_, "ConfirmDeleteItem", [&] {
                                  // An answer is saved as Always or Never only when it is yes or
                                  // no and the user chose not to be asked again. Any other answer
                                  // gives false and saves nothing.
                                  if (show_again || (answer != ConfirmAnswer::kYes && answer != ConfirmAnswer::kNo))
                                    return;
                                  settings_.SetOption(confirmed ? "RHistoryDeleteAlways" : "RHistoryDeleteNever", true);
                                });
                                // Called outside the inner guard, so a failure to save the option
                                // still delivers the answer.
                                answered(confirmed);
                              });
  });
}

bool MessageHistory::cMoveMessageToDeleted(RowId row, sqlite::Database* table) {
  bool moved = false;
  Guarded(log_, "cMoveMessageToDeleted", [&] {
    TItem* item = ItemOfRow(row);
    if (item == nullptr) return;
    // Moving an unread Inbox item lowers the unread count as this guard ends.
    const UnreadChange change(*this, *item);
    const HistoryRow values = panes_.Row(row).value_or(HistoryRow{});
    // The row's values are copied to a new Deleted Items row, and the id mapping moves to it
    // before the old row is freed.
    const RowId new_row = panes_.AddRow(kFolderDeleted, values);
    row_items_.erase(row);
    row_items_[new_row] = item->ID;
    item->Node = new_row;
    item->Folder = kFolderDeleted;
    panes_.FreeRow(row);
    // Without a table the move is made in the panes only and the result stays false. With one, the
    // result is true only when the update changed a stored row.
    if (table == nullptr) return;
    auto update = table->Prepare("UPDATE " + Table() + " SET " + Quoted("Type") + " = ?1 WHERE " + Quoted("ID") +
                                 " = ?2");
    update.BindInt(1, kFolderDeleted).BindText(2, item->ID);
    Check(update.Run(), update);
    moved = table->Changes() > 0;
  });
  return moved;
}

void MessageHistory::cMoveMessagesToDeleted(std::int32_t folder) {
  panes_.BeginUpdate();
  Guarded(log_, "cMoveMessagesToDeleted", [&] {
    std::optional<sqlite::Database> table;
    // One table serves the whole selection. When the table is not in use, or cannot be opened, the
    // moves reach the panes but not the disk.
    if (in_use_) table = OpenTDHistory(path(), false);
    const auto selected = panes_.SelectedRows(folder);
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) cMoveMessageToDeleted(*it, table ? &*table : nullptr);
    tables_.CloseTD(table);
    // Only an Inbox move changes the unread count, so only then is the caption refreshed.
    if (folder == kFolderInbox) ShowMessageUnreadCount();
  });
  panes_.EndUpdate();
}

bool MessageHistory::cDeleteMessageItem(RowId row, sqlite::Database* table) {
  bool deleted = false;
  Guarded(log_, "cDeleteMessageItem", [&] {
    const TItem* item = ItemOfRow(row);
    if (item == nullptr) return;
    const std::string id = item->ID;
    // The stored row goes first: if the delete throws, the item, its row and its viewers stay as
    // they are.
    if (table != nullptr) {
      auto remove = table->Prepare("DELETE FROM " + Table() + " WHERE " + Quoted("ID") + " = ?1");
      remove.BindText(1, id);
      Check(remove.Run(), remove);
    }
    for (WindowId viewer : panes_.OpenViewers()) {
      if (windows_.HistoryItem(viewer) == id) panes_.CloseViewer(viewer);
    }
    // DeleteItem lowers the unread count itself before the item is erased. The row mapping and
    // pane row go after.
    DeleteItem(id);
    row_items_.erase(row);
    panes_.FreeRow(row);
    deleted = true;
  });
  return deleted;
}

void MessageHistory::cDeleteMessageItems(std::int32_t folder) {
  panes_.BeginUpdate();
  Guarded(log_, "cDeleteMessageItems", [&] {
    std::optional<sqlite::Database> table;
    if (in_use_) table = OpenTDHistory(path(), false);
    const auto selected = panes_.SelectedRows(folder);
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) cDeleteMessageItem(*it, table ? &*table : nullptr);
    tables_.CloseTD(table);
  });
  panes_.EndUpdate();
}

void MessageHistory::RenameMessageItem(std::int32_t folder) {
  Guarded(log_, "RenameMessageItem", [&] {
    const auto selected = panes_.SelectedRows(folder);
    if (selected.empty()) return;
    // Only the first selected row is renamed.
    const RowId row = selected.front();
    const TItem* item = ItemOfRow(row);
    if (item == nullptr) return;
    const std::string id = item->ID;

    std::string subject;
    // The table holds the stored subject. Without the table in use, the pane row's subject is
    // offered instead.
    if (in_use_) {
      auto table = OpenTDHistory(path(), false);
      if (table) {
        try {
          subject = FieldOf(*table, "Subject", id).value_or("");
        } catch (...) {
          tables_.CloseTD(table);
          throw;
        }
        tables_.CloseTD(table);
      }
    } else if (const auto values = panes_.Row(row)) {
      subject = values->subject;
    }

    windows_.TFEditExecute(nullptr, "Edit Subject", "Subject", "Specify the subject for this message.", subject,
                           [this, id](const std::string& edited) {
                             Guarded(log_, "RenameMessageItem", [&] { SetSubject(id, edited); });
                           });
  });
}

void MessageHistory::SetSubject(const std::string& id, const std::string& edited) {
  // The item may have gone while the prompt waited.
  const TItem* item = FindItem(id);
  if (item == nullptr) return;
  // The pane row changes even when the table is not in use.
  const RowId row = item->Node;
  if (auto values = panes_.Row(row)) {
    values->subject = edited;
    panes_.SetRow(row, *values);
  }
  if (!in_use_) return;
  auto table = OpenTDHistory(path(), false);
  if (!table) return;
  try {
    sqlite::Database& db = *table;
    sqlite::Transaction tx(db);
    Check(tx.active(), db);
    // Reading and rewriting happen in one transaction. Both the record's subject tag and the
    // Subject column are written, so a later load's summary matches the record. With no stored
    // row, the commit changes nothing.
    const auto stream = FieldOf(db, "Stream", id);
    if (stream) {
      TaggedRecord record(*stream);
      record.cSetString(kTagSubject, edited);
      auto update = db.Prepare("UPDATE " + Table() + " SET " + Quoted("Stream") + " = ?1, " + Quoted("Subject") +
                               " = ?2 WHERE " + Quoted("ID") + " = ?3");
      update.BindBlob(1, record.bytes()).BindText(2, FitText(edited, 250)).BindText(3, id);
      Check(update.Run(), update);
    }
    Check(tx.Commit(), db);
  } catch (...) {
    tables_.CloseTD(table);
    throw;
  }
  tables_.CloseTD(table);
}

void MessageHistory::DeleteCommand(std::int32_t folder) {
  // Without a selection there is nothing to move or to ask about.
  if (panes_.SelectedRows(folder).empty()) return;
  // Inbox items are moved without asking; the other panes delete for good only once the answer is
  // yes.
  if (folder == kFolderInbox) {
    cMoveMessagesToDeleted(folder);
  } else {
    ConfirmDeleteItem(nullptr, kPermanentDeletePrompt, [this, folder](bool confirmed) {
      if (confirmed) cDeleteMessageItems(folder);
    });
  }
}

// An id that matches an existing one ignoring case returns that item. The pointer stays valid
// until the item is erased, because map nodes do not move.
TItem* MessageHistory::AddItem(std::string_view id) {
  TItem* item = nullptr;
  Guarded(log_, "AddItem", [&] {
    auto it = items_.find(id);
    if (it == items_.end()) {
      TItem fresh;
      fresh.ID = std::string(id);
      it = items_.emplace(fresh.ID, std::move(fresh)).first;
    }
    item = &it->second;
  });
  return item;
}

void MessageHistory::DeleteItem(std::string_view id) {
  Guarded(log_, "DeleteItem", [&] {
    if (auto it = items_.find(id); it != items_.end()) {
      // The unread count is adjusted here because an UnreadChange cannot outlive the erased item.
      if (Unread(it->second)) --unread_items_;
      items_.erase(it);
    }
  });
}

TItem* MessageHistory::ItemOfRow(RowId row) {
  // Row 0 stands for no row.
  if (row == 0) return nullptr;
  const auto it = row_items_.find(row);
  return it == row_items_.end() ? nullptr : FindItem(it->second);
}

TItem* MessageHistory::FindItem(std::string_view id) {
  const auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

void MessageHistory::Clear() {
  // Resets the count of unread items only; unread_ and the pane rows are left as they are.
  items_.clear();
  row_items_.clear();
  unread_items_ = 0;
}

}  // namespace tavrel::client
