#include "server/road/message_store.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include "platform/sqlite/sqlite_database.h"
#include "protocol/date_time.h"
#include "protocol/log_writer.h"
#include "protocol/version_text.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/life/life_cycle.h"
#include "server/road/channels.h"
#include "server/road/presence.h"
#include "server/store/data_tables.h"
#include "server/store/pipe_ledger.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/link_poller.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"
#include "server/transport/worker_threads.h"

namespace tavrel::server {
namespace {

// The statements of every relayed message and receipt, their text made once rather than at each
// step of the writer.
const std::string& FindMessageSql() {
  static const std::string sql = "SELECT " + sqlite::QuoteIdentifier("Message") + " FROM " +
                                 sqlite::QuoteIdentifier("TDMessage") + " WHERE " + sqlite::QuoteIdentifier("ID") +
                                 " = ?1 COLLATE NOCASE ORDER BY rowid LIMIT 1";
  return sql;
}
const std::string& DeleteMessageSql() {
  static const std::string sql = "DELETE FROM " + sqlite::QuoteIdentifier("TDMessage") + " WHERE " +
                                 sqlite::QuoteIdentifier("ID") + " = ?1 COLLATE NOCASE";
  return sql;
}

// Commits of fewer steps than this wait for more, up to the delay from the oldest.
constexpr std::size_t kGatherSteps = 16;
constexpr std::chrono::microseconds kGatherDelay{2000};

namespace tag = message_tag;

constexpr std::size_t kNumberItem = 8;
constexpr std::int32_t kMsgJoinChannel = 1;
// As many as a pipe's resends after a reconnect may reach back.
constexpr std::size_t kSettledMessages = 8192;
// Stored records read between two looks at whether the link that asked for them is still up.
constexpr std::size_t kReadsBetweenLooks = 64;
// Stored records read by one statement.
constexpr std::size_t kStoredReadBatch = 256;
constexpr std::int32_t kDeliveryUndelivered = 1;
constexpr std::size_t kFromWidth = 128;
constexpr std::size_t kToWidth = 250;
constexpr std::size_t kSubjectWidth = 128;

std::string Text(ByteView value) { return std::string(value); }

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// The timer's tasks and the start-up and shutdown work of the channels and the message store.
class MessageRoadTasks final : public ServerTasks {
 public:
  MessageRoadTasks(Channels& channels, MessageStore& messages) : channels_(channels), messages_(messages) {}
  void cProcessChannelDelete() override { channels_.cProcessChannelDelete(); }
  void cProcessReceipts() override { messages_.cProcessReceipts(); }
  void cAddMessage(const std::string& message_id) override {
    auto lock = messages_.LockMessages();
    messages_.cAddMessage(message_id);
  }
  void cAddMessageUser(const std::string& message_id, const std::string& uid) override {
    auto lock = messages_.LockMessages();
    messages_.cAddMessageUser(message_id, uid);
  }
  void cRemoveUnaddressedMessages() override { messages_.cRemoveUnaddressedMessages(); }
  void DeInitializeChannels() override { channels_.DeInitializeChannels(); }
  void StopHandingStored() override { messages_.StopHandingStored(); }
  void HurryTableWrites() override { messages_.HurryWrites(); }
  void AwaitStoredReceipts(std::chrono::steady_clock::time_point deadline) override {
    messages_.AwaitStoredReceipts(deadline);
  }
  void EndTableWrites(std::chrono::steady_clock::time_point deadline) override { messages_.EndWrites(deadline); }
  void DeInitializeMessages() override { messages_.DeInitializeMessages(); }

 private:
  Channels& channels_;
  MessageStore& messages_;
};

}  // namespace

std::string MegabyteText(std::size_t bytes) {
  const long tenths = std::lround(static_cast<double>(bytes) / 100000.0);
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

std::string MessageNotStoredText(std::string_view message_id) {
  if (message_id.empty()) return kMessageNotStoredText;
  return "The server could not store your message " + std::string(message_id) +
         ", so it was not delivered. Please send it again later.";
}

std::string CutToCharacters(std::string_view text, std::size_t characters) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == characters) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string NoticeBody(const std::vector<std::string>& lines) {
  std::string body = "<html><head><meta charset=\"utf-8\"></head><body>\n";
  for (const std::string& line : lines) body += EscapeHtml(line) + "<br>\n";
  body += "</body></html>\n";
  return body;
}

MessageStore::MessageStore(ServerContext& ctx, Directory& directory, Channels& channels,
                           store::SettingsTable& settings, store::ServerTables& tables, std::function<double()> now)
    : ctx_(ctx),
      directory_(directory),
      channels_(channels),
      settings_(settings),
      tables_(tables),
      now_(std::move(now)),
      message_writes_(tables, store::TableId::kMessage) {
  // A poll thread's round of records shares one transaction, written once the round is over.
  message_writes_.set_deferring(&LinkPoller::OnPollThread);
  // A sync costs the disk's time and some 50 us of CPU whatever it carries: below a few
  // messages queued, the next waits up to 2 ms for more.
  message_writes_.set_gather(kGatherSteps, kGatherDelay);
  flush_on_round_end_ = ctx_.poller().AddRoundEnd([this] { message_writes_.Flush(); });
}

double MessageStore::Now() const { return now_ ? now_() : NowAsDateTime(); }

void MessageStore::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void MessageStore::LogException(std::string_view message, std::string_view routine) {
  ctx_.log().cWriteLog(ExceptionText(message, routine));
}

std::int32_t MessageStore::Encrypt() const { return settings_.Snapshot()->RunningEncrypt; }

std::int32_t MessageStore::SessionKind(const std::string& session_id, std::string* uid) {
  auto lock = ctx_.sessions().Lock();
  const TSession* session = ctx_.sessions().cSearchSession(session_id);
  if (session == nullptr) return 0;
  if (uid != nullptr) *uid = session->UID;
  return session->Kind;
}

bool MessageStore::SpeaksForItself(const std::string& session_id, std::span<const std::string> uids,
                                   std::string_view what) {
  std::string session_uid;
  if (SessionKind(session_id, &session_uid) != kSessionClient) return true;
  static const std::string kNobody;
  const std::span<const std::string> named = uids.empty() ? std::span<const std::string>(&kNobody, 1) : uids;
  for (const std::string& uid : named) {
    if (!session_uid.empty() && SameText(uid, session_uid)) continue;
    Log("Security: " + std::string(what) + " from " + directory_.cGetUserIdentity(session_uid) + " (" + PrivateText(session_uid) +
        ") names the user " + PrivateText(uid) + " and was dropped.");
    return false;
  }
  return true;
}

bool MessageStore::Receives(const std::string& session_id, std::string_view what) {
  if (!SendsOnly(ctx_.sessions(), session_id)) return true;
  Log("Security: " + std::string(what) + " from a send-and-quit session of " +
      directory_.cGetUserIdentity(ctx_.sessions().cGetSessionUID(session_id)) +
      " was dropped: the user is online through another session.");
  return false;
}

// ---- the pending-message list ----

TextSet* MessageStore::cSearchMessage(std::string_view message_id) {
  const auto it = messages_.find(message_id);
  return it == messages_.end() ? nullptr : &it->second;
}

TextSet& MessageStore::cAddMessage(std::string_view message_id) {
  auto it = messages_.find(message_id);
  if (it == messages_.end()) it = messages_.emplace(std::string(message_id), TextSet{}).first;
  return it->second;
}

void MessageStore::cDeleteMessage(std::string_view message_id) {
  const auto it = messages_.find(message_id);
  if (it != messages_.end()) messages_.erase(it);
}

bool MessageStore::cIsMessageExist(std::string_view message_id) {
  auto lock = LockMessages();
  return cSearchMessage(message_id) != nullptr;
}

std::size_t MessageStore::PendingCount() {
  auto lock = LockMessages();
  return messages_.size();
}

void MessageStore::cAddMessageUser(const std::string& message_id, const std::string& uid) {
  try {
    if (TextSet* recipients = cSearchMessage(message_id)) recipients->insert(uid);
    auto users = directory_.LockUsers();
    if (TUser* user = directory_.cSearchUser(uid)) {
      user->Messages.insert(message_id);
      user->MessagesChanged = true;
    } else {
      directory_.NoteUnknownRecipient(uid, message_id);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cAddMessageUser");
  }
}

void MessageStore::cAddMessageUsers(const std::string& message_id, const std::vector<std::string>& uids) {
  for (const std::string& uid : uids) cAddMessageUser(message_id, uid);
}

std::vector<std::string> MessageStore::cGetUserMessages(const std::string& uid) {
  std::vector<std::string> listed;
  try {
    std::vector<std::string> pending;
    {
      auto users = directory_.LockUsers();
      const TUser* user = directory_.cSearchUser(uid);
      if (user == nullptr) return listed;
      pending.assign(user->Messages.rbegin(), user->Messages.rend());
    }
    // The messages lock is never taken while the users lock is held.
    std::vector<std::string> gone;
    for (std::string& id : pending) {
      if (cIsMessageExist(id)) listed.push_back(std::move(id));
      else gone.push_back(std::move(id));
    }
    if (!gone.empty()) {
      auto users = directory_.LockUsers();
      if (TUser* user = directory_.cSearchUser(uid)) {
        for (const std::string& id : gone) {
          if (const auto it = user->Messages.find(id); it != user->Messages.end()) user->Messages.erase(it);
        }
        user->MessagesChanged = true;
      }
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetUserMessages");
  }
  return listed;
}

void MessageStore::cMessageDelivered(const std::string& message_id, const std::string& uid) {
  try {
    {
      // The row's change is queued under the lock, so that the rows change in the order the
      // list does.
      auto lock = LockMessages();
      if (TextSet* recipients = cSearchMessage(message_id)) {
        const auto it = recipients->find(uid);
        const bool listed = it != recipients->end();
        if (listed) recipients->erase(it);
        if (recipients->empty()) {
          cDeleteMessage(message_id);
          if (settled_.insert(message_id).second) {
            settled_order_.push_back(message_id);
            if (settled_order_.size() > kSettledMessages) {
              settled_.erase(settled_order_.front());
              settled_order_.pop_front();
            }
          }
          {
            std::lock_guard writes(recipient_writes_lock_);
            recipient_writes_.erase(message_id);
          }
          cDeleteTDMessage(message_id);
        } else if (listed) {
          cUpdateTDMessageRecipients(message_id, *recipients);
        }
      }
    }
    auto users = directory_.LockUsers();
    if (TUser* user = directory_.cSearchUser(uid)) {
      if (message_id.empty()) {
        user->Messages.clear();
      } else if (const auto it = user->Messages.find(message_id); it != user->Messages.end()) {
        user->Messages.erase(it);
      }
      user->MessagesChanged = true;
    } else {
      directory_.ForgetUnknownRecipient(uid, message_id);
    }
    // Saved within a second too: a start counts what the saved lists name and the messages
    // table lacks as lost, and a list saved long before names messages delivered since.
    directory_.NoteMessagesAdded();
  } catch (const std::exception& e) {
    LogException(e.what(), "cMessageDelivered");
  }
}

void MessageStore::KeepUnwritten(const std::string& message_id, const sqlite::Error& error) {
  bool first = false;
  {
    std::lock_guard lock(unwritten_lock_);
    unwritten_.insert(message_id);
    first = !std::exchange(refusing_, true);
  }
  if (!first) return;
  // Said once while the table refuses them; the table's open routine has said why it did not
  // open (no error then).
  Log("Receipts could not be written to the stored messages" +
      (error.message.empty() ? std::string() : " [" + error.message + "]") +
      ": each is kept, its message is offered to no one, and it is written as soon as the messages table takes "
      "it.");
}

void MessageStore::cProcessReceipts() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(unwritten_lock_);
    if (unwritten_.empty() || rewriting_) return;
    ids.assign(unwritten_.begin(), unwritten_.end());
    unwritten_.clear();
    rewriting_ = true;
  }
  try {
    // Each row becomes what the pending-message list says of its message now (gone: nobody
    // waits; else who still does), queued under the lock as every change of a row is.
    struct Rewrite {
      std::string id;
      std::optional<std::string> waiting;  // none: the row goes
    };
    auto rewrites = std::make_shared<std::vector<Rewrite>>();
    auto lock = LockMessages();
    for (const std::string& id : ids) {
      const TextSet* recipients = cSearchMessage(id);
      std::optional<std::string> waiting;
      if (recipients != nullptr) {
        waiting = store::EncodeTextList(std::vector<std::string>(recipients->begin(), recipients->end()));
      }
      rewrites->push_back({id, std::move(waiting)});
    }
    message_writes_.Submit(
        [this, rewrites](sqlite::Database& db, sqlite::Error& error) {
          const std::string table = sqlite::QuoteIdentifier("TDMessage");
          const std::string id = sqlite::QuoteIdentifier("ID");
          sqlite::Statement remove = db.PrepareCached("DELETE FROM " + table + " WHERE " + id + " = ?1 COLLATE NOCASE");
          sqlite::Statement update = db.PrepareCached("UPDATE " + table + " SET " + sqlite::QuoteIdentifier("Recipients") +
                                                      " = ?2 WHERE " + id + " = ?1 COLLATE NOCASE");
          if (!remove.valid() || !update.valid()) {
            error = db.error();
            return false;
          }
          for (const Rewrite& rewrite : *rewrites) {
            sqlite::Statement& statement = rewrite.waiting ? update : remove;
            statement.Reset();
            statement.BindText(1, rewrite.id);
            if (rewrite.waiting) statement.BindBlob(2, *rewrite.waiting);
            if (!statement.Run()) {
              error = statement.error();
              return false;
            }
            if (!rewrite.waiting && ledger_ != nullptr) ledger_->Removing(store::kStoredMessagesCount, db.Changes());
          }
          return true;
        },
        [this, rewrites](bool committed, const sqlite::Error&, store::GroupCommit::Finished) {
          std::size_t written = 0;
          {
            std::lock_guard lock(unwritten_lock_);
            rewriting_ = false;
            if (!committed) {
              for (const Rewrite& rewrite : *rewrites) unwritten_.insert(rewrite.id);
              return;
            }
            rewritten_ += rewrites->size();
            if (!unwritten_.empty()) return;
            written = std::exchange(rewritten_, 0);
            refusing_ = false;
          }
          Log("The " + std::to_string(written) +
              " receipt(s) kept since the messages table could not take them are written.");
        });
  } catch (const std::exception& e) {
    LogException(e.what(), "cProcessReceipts");
    // Kept for the next tick.
    std::lock_guard lock(unwritten_lock_);
    rewriting_ = false;
    unwritten_.insert(ids.begin(), ids.end());
  }
}

void MessageStore::StopHandingStored() { stopping_->store(true); }

void MessageStore::AwaitStoredReceipts(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // A link whose user confirms nothing for this long is not waited for any more.
  constexpr auto kQuiet = std::chrono::seconds(2);
  std::size_t last_left = 0;
  auto last_change = Clock::now();
  std::size_t left = 0;
  for (;;) {
    std::map<std::string, Awaited::Link> links;
    {
      std::lock_guard lock(awaited_->lock);
      links = awaited_->links;
    }
    left = 0;
    for (const auto& [session_id, link] : links) {
      if (!ctx_.transport().cOutSession(session_id)) continue;
      // A receipt read before the write was noted leaves a note of a message nobody waits for.
      auto lock = LockMessages();
      for (const std::string& mid : link.messages) {
        const TextSet* recipients = cSearchMessage(mid);
        left += recipients != nullptr && recipients->contains(link.uid) ? 1 : 0;
      }
    }
    const auto now = Clock::now();
    if (left == 0) return;
    if (left != last_left) {
      last_left = left;
      last_change = now;
    }
    if (now >= deadline || now - last_change >= kQuiet) break;
    std::unique_lock lock(awaited_->lock);
    awaited_->changed.wait_until(lock, std::min({deadline, last_change + kQuiet, now + std::chrono::milliseconds(100)}));
  }
  Log("Shutting down: " + std::to_string(left) +
      " stored message(s) the users were sent before the stop were not confirmed in time; they are offered again "
      "at the next start.");
}

void MessageStore::HurryWrites() { message_writes_.Hurry(); }

void MessageStore::EndWrites(std::chrono::steady_clock::time_point deadline) {
  // Those the table refused so far go with the last commits, if it takes them now.
  cProcessReceipts();
  const std::size_t left = message_writes_.Close(deadline);
  std::size_t unwritten = 0;
  {
    std::lock_guard lock(unwritten_lock_);
    unwritten = unwritten_.size();
  }
  if (left > 0) {
    Log("Shutting down: " + std::to_string(left) +
        " change(s) of the stored messages were not written in time; the next start offers their messages "
        "again.");
  }
  if (unwritten > 0) {
    Log(std::to_string(unwritten) +
        " receipt(s) could not be written to the stored messages before the stop: their messages are offered "
        "again after the next start.");
  }
}

void MessageStore::DeInitializeMessages() {
  auto lock = LockMessages();
  messages_.clear();
}

// ---- TDMessage ----

std::shared_ptr<MessageStore::SaveStep> MessageStore::MakeSaveStep(const TaggedRecord& record,
                                                                    const std::string& message_id,
                                                                    std::span<const std::string> recipients,
                                                                    std::string arrival_pid) {
  std::string to;
  std::string from;
  std::string subject;
  std::optional<std::string> sender;
  bool first_recipient = true;
  if (!WalkPairs(record.bytes(), [&](std::int32_t t, ByteView value, ByteView) {
        if (t == tag::kRecipient) {
          if (!first_recipient) to += "; ";
          to += value;
          first_recipient = false;
        }
        if (t == tag::kSenderIdentity) from = Text(value);
        if (t == tag::kSubject) subject = Text(value);
        if (t == tag::kSenderUID && !sender) sender = Text(value);
      })) {
    LogException(kReadPastEndText, "cSaveMessageHeader");
  }
  auto save = std::make_shared<SaveStep>();
  // Looked up and written in one step of the table's transaction: of two records with one id
  // only the first is stored, and a stored copy is never written over.
  save->fields = {{
      {"ID", message_id},
      {"Logged", Now()},
      {"From", CutToCharacters(from, kFromWidth)},
      {"To", CutToCharacters(to, kToWidth)},
      {"Subject", CutToCharacters(subject, kSubjectWidth)},
      {"Message", Bytes(record.bytes())},
      {"Recipients", store::EncodeTextList(recipients)},
  }};
  save->step = [this, save = save.get(), message_id, arrival_pid = std::move(arrival_pid),
                sender = sender.value_or(std::string{})](sqlite::Database& db, sqlite::Error& error) {
    save->existing.reset();
    // One cached statement for the lookup every relayed message makes; the general row
    // reader (which reads the table's columns first) only for a table laid out otherwise.
    sqlite::Statement find = db.PrepareCached(FindMessageSql());
    if (find.valid()) {
      find.BindText(1, message_id);
      switch (find.Step()) {
        case sqlite::Statement::Result::kError: error = find.error(); return false;
        case sqlite::Statement::Result::kRow:
          save->existing =
              std::string(TaggedRecord(find.IsNull(0) ? Bytes() : find.Bytes(0)).cGetString(tag::kSenderUID));
          return true;
        case sqlite::Statement::Result::kDone: break;
      }
    } else if (!store::ReadRows(db, store::kMessageLayout, [&](const store::RowView& row) {
                 save->existing = std::string(TaggedRecord(row.Blob("Message")).cGetString(tag::kSenderUID));
                 return false;
               }, error, message_id)) {
      return false;
    }
    // A pipe's message taken here before, whose copy its recipients have all had since.
    if (!save->existing && !arrival_pid.empty()) {
      save->existing = arrivals_.Find(db, message_id, error);
      if (error.code != 0) return false;
    }
    if (save->existing) return true;
    return store::InsertRow(db, store::kMessageLayout, save->fields, error).has_value() &&
           (arrival_pid.empty() || arrivals_.Note(db, message_id, arrival_pid, sender, error));
  };
  return save;
}

bool MessageStore::SaveStep::Saved(MessageStore& store, bool committed, const sqlite::Error& error,
                                   std::optional<std::string>* stored_sender) const {
  if (committed) {
    if (stored_sender != nullptr) *stored_sender = existing;
    if (!existing && store.ledger_ != nullptr) store.ledger_->Added(store::kStoredMessagesCount);
    return !existing;
  }
  // A table that cannot be opened has been logged by its open routine.
  if (error.code != 0) store.LogException(error.message, "cSaveMessageWrite");
  return false;
}

bool MessageStore::cSaveMessage(const TaggedRecord& record, const std::string& message_id,
                                std::span<const std::string> recipients, std::optional<std::string>* stored_sender,
                                std::string arrival_pid) {
  try {
    const auto save = MakeSaveStep(record, message_id, recipients, std::move(arrival_pid));
    sqlite::Error error;
    const bool committed = message_writes_.Write(save->step, error);
    return save->Saved(*this, committed, error, stored_sender);
  } catch (const std::exception& e) {
    LogException(e.what(), "cSaveMessageWrite");
    return false;
  }
}

void MessageStore::cDeleteTDMessage(const std::string& message_id) {
  try {
    // One statement by the primary index: every receipt ends here, and a lookup before the
    // deletion would double the engine's work for the row that a message id names. It lingers
    // for the next stored message's transaction: a deletion lost in a crash only keeps a copy
    // that is delivered again, and at light load it would otherwise take a commit of its own.
    message_writes_.Linger(
        [this, message_id](sqlite::Database& db, sqlite::Error& error) {
          sqlite::Statement remove = db.PrepareCached(DeleteMessageSql());
          if (!remove.valid()) {
            error = db.error();
            return false;
          }
          remove.BindText(1, message_id);
          if (remove.Run()) {
            // The count goes down before the row does (a step run again only lowers it more).
            if (ledger_ != nullptr) ledger_->Removing(store::kStoredMessagesCount, db.Changes());
            return true;
          }
          error = remove.error();
          return false;
        },
        [this, message_id](const sqlite::Error& error) { KeepUnwritten(message_id, error); });
  } catch (const std::exception& e) {
    LogException(e.what(), "cDeleteTDMessage");
  }
}

void MessageStore::cUpdateTDMessageRecipients(const std::string& message_id, const TextSet& waiting) {
  try {
    const std::vector<std::string> uids(waiting.begin(), waiting.end());
    {
      // The receipts of one message that come before its row is written share one write of
      // the newest list: a fan-out's receipts would otherwise each write the whole list.
      std::lock_guard lock(recipient_writes_lock_);
      const bool queued = recipient_writes_.contains(message_id);
      recipient_writes_[message_id] = store::EncodeTextList(uids);
      if (queued) return;
    }
    // Lingers as a deletion does: a change lost in a crash only offers the copy again to a
    // recipient who has confirmed it, and the client answers that without showing it again.
    auto taken = std::make_shared<std::optional<std::string>>();
    message_writes_.Linger(
        [this, message_id, taken](sqlite::Database& db, sqlite::Error& error) {
          if (!*taken) {
            // Taken once: a step run again after a rollback writes the same list.
            std::lock_guard lock(recipient_writes_lock_);
            const auto it = recipient_writes_.find(message_id);
            if (it == recipient_writes_.end()) return true;
            *taken = std::move(it->second);
            recipient_writes_.erase(it);
          }
          sqlite::Statement update = db.PrepareCached(
              "UPDATE " + sqlite::QuoteIdentifier("TDMessage") + " SET " + sqlite::QuoteIdentifier("Recipients") +
              " = ?2 WHERE " + sqlite::QuoteIdentifier("ID") + " = ?1 COLLATE NOCASE");
          if (!update.valid()) {
            error = db.error();
            return false;
          }
          update.BindText(1, message_id).BindBlob(2, **taken);
          if (update.Run()) return true;
          error = update.error();
          return false;
        },
        [this, message_id](const sqlite::Error& error) { KeepUnwritten(message_id, error); });
  } catch (const std::exception& e) {
    LogException(e.what(), "cUpdateTDMessageRecipients");
  }
}

void MessageStore::cRemoveUnaddressedMessages() {
  try {
    std::vector<std::string> unaddressed;
    {
      auto lock = LockMessages();
      for (auto it = messages_.begin(); it != messages_.end();) {
        if (!it->second.empty()) {
          ++it;
          continue;
        }
        unaddressed.push_back(it->first);
        it = messages_.erase(it);
      }
    }
    if (unaddressed.empty()) return;
    sqlite::Error error;
    const bool removed = message_writes_.Write(
        [&](sqlite::Database& db, sqlite::Error& step_error) {
          sqlite::Statement remove = db.PrepareCached(DeleteMessageSql());
          if (!remove.valid()) {
            step_error = db.error();
            return false;
          }
          for (const std::string& id : unaddressed) {
            remove.BindText(1, id);
            if (!remove.Run()) {
              step_error = remove.error();
              return false;
            }
            if (ledger_ != nullptr) ledger_->Removing(store::kStoredMessagesCount, db.Changes());
            remove.Reset();
          }
          return true;
        },
        error);
    if (!removed) {
      if (error.code != 0) LogException(error.message, "cRemoveUnaddressedMessages");
      return;
    }
    Log(std::to_string(unaddressed.size()) + " stored message(s) waited for no recipient and were removed.");
  } catch (const std::exception& e) {
    LogException(e.what(), "cRemoveUnaddressedMessages");
  }
}

void MessageStore::cPurgeTDMessages() {
  try {
    const auto settings = settings_.Snapshot();
    if (!settings->MessagePurge) return;
    store::TableUse use = tables_.Use(store::TableId::kMessage);
    if (!use) return;
    // Oldest first by Logged, stopping at the first row younger than the interval: the same
    // rows as every row at least that old.
    sqlite::Statement purge = use->Prepare("DELETE FROM " + sqlite::QuoteIdentifier("TDMessage") + " WHERE " +
                                           sqlite::QuoteIdentifier("Logged") + " IS NULL OR ?1 - " +
                                           sqlite::QuoteIdentifier("Logged") + " >= ?2");
    if (!purge.valid()) {
      LogException(use->error().message, "cPurgeTDMessagesDelete");
      return;
    }
    purge.BindDouble(1, Now()).BindDouble(2, settings->MessagePurgeInterval);
    // The count goes down before the rows do.
    sqlite::Transaction transaction(*use);
    if (!transaction.active() || !purge.Run()) {
      LogException(transaction.active() ? purge.error().message : use->error().message, "cPurgeTDMessagesDelete");
      return;
    }
    const std::int64_t purged = use->Changes();
    if (ledger_ != nullptr) ledger_->Removing(store::kStoredMessagesCount, purged);
    purge = sqlite::Statement();
    if (!transaction.Commit()) {
      if (ledger_ != nullptr) ledger_->Kept(store::kStoredMessagesCount, purged);
      LogException(use->error().message, "cPurgeTDMessagesDelete");
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cPurgeTDMessages");
  }
}

// ---- handlers ----

std::optional<MessageStore::Incoming> MessageStore::BeginMessage(TaggedRecord& record, const std::string& session_id,
                                                                  bool& relay, const StagedMembers* staged) {
  relay = false;
  bool complete = true;
  const std::string channel_id = FirstPairValue(record.bytes(), complete).value_or(std::string{});
  Incoming message;
  message.session_id = session_id;
  std::string mid;
  complete = complete && WalkPairs(record.bytes(), [&](std::int32_t t, ByteView value, ByteView) {
               if (t == tag::kSenderUID) message.senders.push_back(Text(value));
               if (t == tag::kMID) mid = Text(value);
             });
  if (!complete) {
    LogException(kReadPastEndText, "cInMessage");
    return std::nullopt;
  }
  const bool from_client = SessionKind(session_id) == kSessionClient;
  if (!SpeaksForItself(session_id, message.senders, "Message")) return std::nullopt;
  if (record.size() > kLargeMessageBytes && !message.senders.empty() && !message.senders.front().empty()) {
    const std::string& sender_uid = message.senders.front();  // receivers read the first copy
    Log(directory_.cGetUserIdentity(sender_uid) + " is sending a " + MegabyteText(record.size()) +
        "MB size message to " + std::to_string(channels_.cGetUserCountByChannel(channel_id)) + " user(s).");
  }
  message.mid = mid;
  message.key = mid.empty() ? cCreateUniqueID() : mid;
  // An empty channel id from a client names nobody.
  if (!channel_id.empty() || !from_client) {
    message.local = staged != nullptr ? channels_.cGetUsersByChannelByType(channel_id, kUserTypeLocal, *staged)
                                      : channels_.cGetUsersByChannelByType(channel_id, kUserTypeLocal);
  }
  if (message.local.empty()) {
    relay = FinishMessage(message, Stored::kNotNeeded, std::nullopt);
    return std::nullopt;
  }
  return message;
}

void MessageStore::RefuseUnstored(const Incoming& message) {
  std::string session_uid;
  const std::int32_t kind = SessionKind(message.session_id, &session_uid);
  const std::string sender_uid = message.senders.empty() ? session_uid : message.senders.front();
  const std::string named = message.mid.empty() ? std::string{} : " " + message.mid;
  Log("A message" + named + " from " + directory_.cGetUserIdentity(sender_uid) + " (" + PrivateText(sender_uid) +
      ") could not be stored and was not delivered.");
  ServerHandlers& h = ctx_.handlers();
  const std::string text = MessageNotStoredText(message.mid);
  if (kind == kSessionConsole) {
    h.console->cOutConsoleMsg(text, message.session_id);
    return;
  }
  if (kind != kSessionClient) return;
  h.logon->cOutUserMsg(text, message.session_id);
  // A send-and-quit client is let go as after a stored message, told first why.
  bool api_client = false;
  {
    auto lock = ctx_.sessions().Lock();
    if (const TSession* session = ctx_.sessions().cSearchSession(message.session_id)) api_client = session->ApiClient;
  }
  if (api_client && ctx_.transport().cOutSession(message.session_id)) h.logon->EndAfterMessage(message.session_id);
}

bool MessageStore::FinishMessage(const Incoming& message, Stored stored,
                                 const std::optional<std::string>& stored_sender, bool* repeat) {
  if (stored == Stored::kFailed) {
    // Neither relayed nor acknowledged: a copy the recipients got live could not be offered
    // again, and the sender would take it for delivered.
    RefuseUnstored(message);
    return false;
  }
  const bool saved = stored == Stored::kSaved;
  const std::vector<std::string>& local = message.local;
  const std::string& key = message.key;
  // Old clients get the message live and send no receipt.
  const auto add_live = [&](std::vector<std::string>& live) {
    for (const std::string& uid : local) {
      const TUser* user = directory_.cSearchUser(uid);
      if (user != nullptr && VersionOlderThan(user->Version, kReceiptVersion) && user->STI != kStatusOffline) {
        live.push_back(uid);
      }
    }
  };
  std::vector<std::string> live;
  bool live_read = false;
  if (saved) {
    // The recipients under the messages lock, then their pending lists under the users lock
    // taken once: every relayed message passes here, and the users lock held inside the
    // messages lock made each wait on the other.
    {
      auto lock = LockMessages();
      TextSet& recipients = cAddMessage(key);
      recipients.insert(local.begin(), local.end());
    }
    {
      auto users = directory_.LockUsers();
      try {
        for (const std::string& uid : local) {
          if (TUser* user = directory_.cSearchUser(uid)) {
            user->Messages.insert(key);
            user->MessagesChanged = true;
          } else {
            // The row names the UID: whoever logs on with it later finds the message.
            directory_.NoteUnknownRecipient(uid, key);
          }
        }
      } catch (const std::exception& e) {
        LogException(e.what(), "cAddMessageUser");
      }
      add_live(live);
      live_read = true;
    }
    // Written within a second rather than at the next ten-minute save: the recipients' lists
    // are what a restarted server delivers from.
    directory_.NoteMessagesAdded();
  } else if (stored == Stored::kRepeated && stored_sender) {
    const std::vector<std::string>& senders = message.senders;
    const bool same_sender =
        !senders.empty() && std::all_of(senders.begin(), senders.end(), [&](const std::string& uid) {
          return SameText(uid, *stored_sender);
        });
    if (!same_sender) {
      const std::string sender_uid = senders.empty() ? std::string{} : senders.front();
      Log("Security: Message from " + directory_.cGetUserIdentity(sender_uid) + " (" + PrivateText(sender_uid) +
          ") repeats the id " + key + " of a message stored for another sender and was dropped.");
      return false;
    }
    // A resend after a broken link: the stored copy stands and its recipients have had it;
    // only an API client's acknowledgement below is repeated, and the copies for the pipes,
    // which a death right after the stored copy's commit may have cut off (their servers drop
    // what they took before).
    AcknowledgeApiClient(message.session_id);
    if (repeat != nullptr) *repeat = true;
    return false;
  }

  if (!live_read) {
    auto users = directory_.LockUsers();
    add_live(live);
  }
  for (const std::string& uid : live) cMessageDelivered(key, uid);
  // An API client is let go once the echo has taken the message too (cMessageRelayed).
  return true;
}

std::string MessageStore::ArrivalPipe(const Incoming& message) {
  // A message without an id of its own is stored under a fresh one: no resend finds it.
  if (message.mid.empty() || message.session_id.empty()) return {};
  const std::int32_t kind = SessionKind(message.session_id);
  if (kind != kSessionIncomingPipe && kind != kSessionOutgoingPipe) return {};
  return ctx_.sessions().cGetSessionPID(message.session_id);
}

bool MessageStore::Settled(const TaggedRecord& record) {
  const std::string mid(record.cGetString(tag::kMID));
  if (mid.empty()) return false;
  auto lock = LockMessages();
  return settled_.contains(mid);
}

bool MessageStore::cInMessage(TaggedRecord& record, const std::string& session_id) {
  bool kept = true;
  return cInPipeMessage(record, session_id, kept);
}

bool MessageStore::cInPipeMessage(TaggedRecord& record, const std::string& session_id, bool& kept) {
  kept = true;
  try {
    if (Settled(record)) return false;
    bool relay = false;
    const auto message = BeginMessage(record, session_id, relay);
    if (!message) return relay;
    std::optional<std::string> stored_sender;
    const bool saved = cSaveMessage(record, message->key, message->local, &stored_sender, ArrivalPipe(*message));
    // Neither stored now nor before: the copy owed to the local recipients exists nowhere here.
    kept = saved || stored_sender.has_value();
    return FinishMessage(*message, StoredOf(saved, stored_sender), stored_sender);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInMessage");
    kept = false;
    return false;
  }
}

std::optional<MessageHandlers::Fate> MessageStore::cInMessage(TaggedRecord& record, const std::string& session_id,
                                                              bool from_pipe, const LinkResume& resume,
                                                              std::function<void(Fate)> settled,
                                                              const StagedMembers* staged) {
  try {
    if (from_pipe && Settled(record)) return Fate{};
    Fate fate;
    auto message = BeginMessage(record, session_id, fate.relay, staged);
    if (!message) return fate;
    auto save = MakeSaveStep(record, message->key, message->local, from_pipe ? ArrivalPipe(*message) : std::string{});
    store::GroupCommit::Step step = save->step;
    // The link waits for the commit, not its thread: the rest runs on the link's thread. The
    // commit goes with those of the link's other records at hand (FlushWrites).
    message_writes_.Submit(
        std::move(step),
        [this, save = std::move(save), message = std::move(*message), resume, settled = std::move(settled)](
            bool committed, const sqlite::Error& error, store::GroupCommit::Finished finished) mutable {
          // The step's state goes back with the rest, to be freed by the thread that made it.
          resume([this, save = std::move(save), message = std::move(message), committed, error,
                  settled = std::move(settled), finished = std::move(finished)] {
            Fate fate;
            try {
              std::optional<std::string> stored_sender;
              const bool saved = save->Saved(*this, committed, error, &stored_sender);
              fate.kept = saved || stored_sender.has_value();
              bool repeat = false;
              fate.relay = FinishMessage(message, StoredOf(saved, stored_sender), stored_sender, &repeat);
              if (repeat) fate = {true, true, false};
            } catch (const std::exception& e) {
              LogException(e.what(), "cInMessage");
              fate = {false, false};
            }
            settled(fate);
          });
        },
        true);
    return std::nullopt;
  } catch (const std::exception& e) {
    LogException(e.what(), "cInMessage");
    return Fate{false, false};
  }
}

void MessageStore::FlushWrites() { message_writes_.Flush(); }

void MessageStore::cMessageRelayed(TaggedRecord& record, const std::string& session_id, bool relayed) {
  try {
    if (relayed) {
      AcknowledgeApiClient(session_id);
      return;
    }
    Incoming message;
    message.session_id = session_id;
    WalkPairs(record.bytes(), [&](std::int32_t t, ByteView value, ByteView) {
      if (t == tag::kSenderUID) message.senders.push_back(Text(value));
      if (t == tag::kMID) message.mid = Text(value);
    });
    message.key = message.mid;
    if (!message.mid.empty()) Withdraw(message.mid);
    RefuseUnstored(message);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInMessage");
  }
}

void MessageStore::Withdraw(const std::string& message_id) {
  TextSet recipients;
  {
    auto lock = LockMessages();
    const auto entry = messages_.find(message_id);
    const bool stored = entry != messages_.end() || settled_.contains(message_id);
    if (entry != messages_.end()) {
      recipients = std::move(entry->second);
      messages_.erase(entry);
    }
    if (const auto it = settled_.find(message_id); it != settled_.end()) settled_.erase(it);
    if (stored) {
      {
        std::lock_guard writes(recipient_writes_lock_);
        recipient_writes_.erase(message_id);
      }
      cDeleteTDMessage(message_id);
    }
  }
  if (recipients.empty()) return;
  auto users = directory_.LockUsers();
  for (const std::string& uid : recipients) {
    if (TUser* user = directory_.cSearchUser(uid)) {
      if (const auto it = user->Messages.find(message_id); it != user->Messages.end()) user->Messages.erase(it);
      user->MessagesChanged = true;
    } else {
      directory_.ForgetUnknownRecipient(uid, message_id);
    }
  }
}

std::optional<std::vector<std::optional<Bytes>>> MessageStore::ReadStored(std::span<const std::string> ids,
                                                                          std::string_view routine,
                                                                          const std::function<bool()>& go_on) {
  std::vector<std::optional<Bytes>> streams(ids.size());
  if (!tables_.Use(store::TableId::kMessage)) return std::nullopt;
  // Where each id was asked for (an id asked twice gets its record twice).
  std::map<std::string_view, std::vector<std::size_t>, NoCaseLess> wanted;
  for (std::size_t i = 0; i < ids.size(); ++i) wanted[ids[i]].push_back(i);
  // A few hundred ids per statement, the table taken for each alone: a returning user's backlog
  // of any size then reads at the pace of a small one, and others' messages are stored between
  // its statements. Slots left over match nothing.
  static const std::string sql = [] {
    std::string text = "SELECT " + sqlite::QuoteIdentifier("ID") + ", " + sqlite::QuoteIdentifier("Message") +
                       " FROM " + sqlite::QuoteIdentifier("TDMessage") + " WHERE " + sqlite::QuoteIdentifier("ID") +
                       " IN (";
    for (std::size_t i = 0; i < kStoredReadBatch; ++i) text += i > 0 ? ", ?" : "?";
    return text + ")";
  }();
  auto next = wanted.begin();
  std::size_t read = 0;
  while (next != wanted.end()) {
    if (go_on && !go_on()) return streams;
    store::TableUse use = tables_.Use(store::TableId::kMessage);
    if (!use) return streams;
    sqlite::Statement select = use->PrepareCached(sql);
    if (!select.valid()) {
      // A table laid out otherwise: the general row reader, one id at a time.
      for (; next != wanted.end(); ++next) {
        if (go_on && !go_on()) return streams;
        sqlite::Error error;
        if (!store::ReadRows(*use, store::kMessageLayout, [&](const store::RowView& row) {
              for (const std::size_t i : next->second) streams[i] = row.Blob("Message");
              return false;
            }, error, next->first)) {
          LogException(error.message, routine);
        }
      }
      return streams;
    }
    int slot = 1;
    for (; slot <= static_cast<int>(kStoredReadBatch) && next != wanted.end(); ++slot, ++next) {
      select.BindText(slot, next->first);
    }
    for (; slot <= static_cast<int>(kStoredReadBatch); ++slot) select.BindNull(slot);
    sqlite::Statement::Result step;
    while ((step = select.Step()) == sqlite::Statement::Result::kRow) {
      // What nobody will be sent any more is not read.
      if (go_on && ++read % kReadsBetweenLooks == 0 && !go_on()) return streams;
      const auto at = wanted.find(select.Bytes(0));
      if (at == wanted.end()) continue;
      Bytes stream = select.Bytes(1);
      for (std::size_t i = 1; i < at->second.size(); ++i) streams[at->second[i]] = stream;
      streams[at->second.front()] = std::move(stream);
    }
    if (step == sqlite::Statement::Result::kError) LogException(select.error().message, routine);
  }
  return streams;
}

void MessageStore::cPassPendingToPipe(const std::string& uid) {
  try {
    std::string pid;
    std::int32_t type = 0;
    std::vector<std::string> ids;
    {
      auto users = directory_.LockUsers();
      const TUser* user = directory_.cSearchUser(uid);
      if (user == nullptr) return;
      type = user->Type;
      pid = user->PID;
      ids.assign(user->Messages.begin(), user->Messages.end());
    }
    if (ids.empty() || pid.empty() || (type != kUserTypeIncomingPipe && type != kUserTypeOutgoingPipe)) return;
    {
      std::lock_guard lock(passing_lock_);
      if (!passing_.insert(uid).second) return;
    }
    struct Passing {
      MessageStore& store;
      const std::string& uid;
      ~Passing() {
        std::lock_guard lock(store.passing_lock_);
        if (const auto it = store.passing_.find(uid); it != store.passing_.end()) store.passing_.erase(it);
      }
    } passing{*this, uid};

    auto read = ReadStored(ids, "cPassPendingToPipe");
    if (!read) return;
    std::vector<std::optional<Bytes>>& streams = *read;
    PipeLink& link = *ctx_.handlers().pipes;
    const std::string target = type == kUserTypeOutgoingPipe ? pid : link.cSearchPipe(pid);
    using Kept = PipeLink::PipeKeep::Result;
    std::vector<std::size_t> passed;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!streams[i]) continue;
      const TaggedRecord stored(std::move(*streams[i]));
      bool complete = true;
      const std::string channel_id = FirstPairValue(stored.bytes(), complete).value_or(std::string{});
      // The other server learns of the user's place in the channel first.
      TaggedRecord join = TaggedRecord::WithMessage(kMsgJoinChannel);
      join.AddString(tag::kChannelID, channel_id).AddString(tag::kUID, uid);
      const PipeLink::PipeKeep kept_join = link.cOutStreamPipeKeep(join.bytes(), pid, {});
      if (kept_join.result != Kept::kKept) break;
      const PipeLink::PipeKeep kept = link.cOutStreamPipeKeep(stored.bytes(), pid, {});
      if (kept.result != Kept::kKept) {
        link.cOutStreamPipeDrop(pid, kept_join.rowid);
        // A record that the queue never keeps (one without an id) stays stored here.
        if (kept.result == Kept::kFailed) break;
        continue;
      }
      link.cOutStreamPipeKept(join.bytes(), pid, kept_join.rowid, target);
      link.cOutStreamPipeKept(stored.bytes(), pid, kept.rowid, target);
      passed.push_back(i);
    }
    if (passed.empty()) return;
    // The queue rows reach the disk before the stored copies they stand for go; rows that could
    // not be synced leave them stored here.
    if (!link.SyncQueues()) return;
    for (const std::size_t i : passed) cMessageDelivered(ids[i], uid);
    Log(directory_.cGetUserIdentity(uid) + " is reached through a pipe: " + std::to_string(passed.size()) +
        " stored message(s) went on to it.");
  } catch (const std::exception& e) {
    LogException(e.what(), "cPassPendingToPipe");
  }
}

void MessageStore::AcknowledgeApiClient(const std::string& session_id) {
  bool api_client = false;
  std::string session_uid;
  {
    auto lock = ctx_.sessions().Lock();
    if (const TSession* session = ctx_.sessions().cSearchSession(session_id)) {
      api_client = session->Kind == kSessionClient && session->ApiClient;
      session_uid = session->UID;
    }
  }
  if (api_client && ctx_.transport().cOutSession(session_id)) {
    // Counted as sent once the client is let go: a copy it left for a pipe is on the disk first.
    // One that could not be synced has been refused to it instead.
    if (!ctx_.handlers().pipes->SyncQueues()) return;
    Log("CAPI: Message received from " + directory_.cGetUserIdentity(session_uid));
    ctx_.handlers().logon->EndAfterMessage(session_id);
  }
}

bool MessageStore::cInMessageDelivered(TaggedRecord& record, const std::string& session_id) {
  try {
    std::vector<std::string> uids;
    std::string mid;
    std::int32_t state = 0;
    if (!WalkPairs(record.bytes(), [&](std::int32_t t, ByteView value, ByteView) {
          if (t == tag::kUID) uids.push_back(Text(value));
          if (t == tag::kMID) mid = Text(value);
          if (t == tag::kDeliveryState) state = AsInteger(value);
        })) {
      LogException(kReadPastEndText, "cInMessageDelivered");
      return false;
    }
    if (!Receives(session_id, "MessageDelivered") || !SpeaksForItself(session_id, uids, "MessageDelivered")) {
      return false;
    }
    const std::string uid = uids.empty() ? std::string{} : uids.back();
    if (state > kDeliveryUndelivered) {
      cMessageDelivered(mid, uid);
      std::lock_guard lock(awaited_->lock);
      if (const auto link = awaited_->links.find(session_id);
          link != awaited_->links.end() && link->second.messages.erase(mid) > 0) {
        awaited_->changed.notify_all();
      }
    }
    return true;
  } catch (const std::exception& e) {
    LogException(e.what(), "cInMessageDelivered");
    return false;
  }
}

void MessageStore::cInMessageCheck(TaggedRecord& record, const std::string& session_id) {
  try {
    std::vector<std::string> uids;
    if (!WalkPairs(record.bytes(), [&](std::int32_t t, ByteView value, ByteView) {
          if (t == tag::kUID) uids.push_back(Text(value));
        })) {
      LogException(kReadPastEndText, "cInMessageCheck");
      return;
    }
    if (!Receives(session_id, "MessageCheck") || !SpeaksForItself(session_id, uids, "MessageCheck")) return;
    const std::string uid = uids.empty() ? std::string{} : uids.back();
    if (ctx_.ShuttingDown() || !ctx_.transport().cOutSession(session_id)) return;
    cPurgeTDMessages();
    const std::vector<std::string> ids = cGetUserMessages(uid);
    if (ids.empty()) return;
    Log(directory_.cGetUserIdentity(uid) + " is requesting offline messages.");
    cOutMessageItems(session_id, ids);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInMessageCheck");
  }
}

void MessageStore::cOutMessageItems(const std::string& session_id, const std::vector<std::string>& message_ids) {
  try {
    if (!ctx_.transport().cOutSession(session_id)) return;
    TaggedRecord items = TaggedRecord::WithMessage(message_msg::kMessageItems);
    items.AddString(tag::kChannelID, "");
    for (const std::string& id : message_ids) items.AddString(tag::kMID, id);
    ctx_.transport().cOutStreamSession(items.bytes(), session_id, false, Encrypt(), message_msg::kMessageItems);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutMessageItems");
  }
}

void MessageStore::cInMessageGet(TaggedRecord& record, const std::string& session_id) {
  try {
    std::vector<std::string> ids;
    if (!WalkPairs(record.bytes(), [&](std::int32_t t, ByteView value, ByteView) {
          if (t == tag::kMID) ids.push_back(Text(value));
        })) {
      LogException(kReadPastEndText, "cInMessageGet");
      return;
    }
    if (!Receives(session_id, "MessageGet")) return;
    std::string uid;
    std::string version;
    {
      auto lock = ctx_.sessions().Lock();
      const TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      uid = session->UID;
      version = session->ClientVersion;
    }
    const std::string identity = directory_.cGetUserIdentity(uid);

    // Only what is waiting for the session's own user is served.
    std::size_t refused = 0;
    {
      auto users = directory_.LockUsers();
      const TUser* user = uid.empty() ? nullptr : directory_.cSearchUser(uid);
      std::erase_if(ids, [&](const std::string& id) {
        const bool waiting = user != nullptr && user->Messages.contains(id);
        if (!waiting) ++refused;
        return !waiting;
      });
    }
    if (refused > 0) {
      Log("Security: MessageGet from " + identity + " (" + PrivateText(uid) + ") asked for " + std::to_string(refused) +
          " message(s) not waiting for it; they were not sent.");
    }
    if (ids.empty()) return;

    // A backlog larger than one read goes off the poll thread, so that the links beside it are
    // not held for the whole of it; a session's requests keep their order.
    Drain drain{session_id, uid, identity, version, std::move(ids)};
    {
      std::lock_guard lock(drains_lock_);
      auto waiting = drains_.find(session_id);
      if (waiting == drains_.end() && drain.ids.size() <= kStoredReadBatch) {
        // Nothing of the session's under way: answered here.
      } else if (waiting != drains_.end()) {
        waiting->second.push_back(std::move(drain));
        return;
      } else {
        auto& waiting_now = drains_[session_id];
        waiting_now.push_back(std::move(drain));
        if (ctx_.workers().Start([this, session_id] { RunDrains(session_id); })) return;
        // No thread to be had: answered here after all.
        drain = std::move(waiting_now.front());
        drains_.erase(session_id);
      }
    }
    SendStored(drain);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInMessageGet");
  }
}

void MessageStore::RunDrains(const std::string& session_id) {
  for (;;) {
    Drain drain;
    {
      std::lock_guard lock(drains_lock_);
      const auto waiting = drains_.find(session_id);
      if (waiting == drains_.end()) return;
      if (waiting->second.empty()) {
        drains_.erase(waiting);
        return;
      }
      drain = std::move(waiting->second.front());
      waiting->second.pop_front();
    }
    try {
      SendStored(drain);
    } catch (const std::exception& e) {
      LogException(e.what(), "cInMessageGet");
    }
  }
}

void MessageStore::SendStored(const Drain& drain) {
  const std::string& session_id = drain.session_id;
  const std::string& identity = drain.identity;
  const std::vector<std::string>& ids = drain.ids;
  const std::string& uid = drain.uid;
  // A request of a link that has gone, or of a server that is stopping, is not answered: its
  // records would be read for nobody, or their receipts not read.
  const auto link_up = [&] {
    return !stopping_->load() && !ctx_.ShuttingDown() && ctx_.transport().cOutSession(session_id);
  };
  if (!link_up()) return;
  auto read = ReadStored(ids, "cInMessageGet", link_up);
  if (!read) return;
  std::vector<std::optional<Bytes>>& streams = *read;
  for (const auto& stream : streams) {
    if (stream && stream->size() > kLargeMessageBytes) {
      Log(identity + " is receiving a " + MegabyteText(stream->size()) + "MB size message.");
    }
  }

  const bool old_client = VersionOlderThan(drain.version, kReceiptVersion);
  {
    // The notes of links that have gone go with them.
    std::vector<std::string> noted;
    {
      std::lock_guard lock(awaited_->lock);
      for (const auto& [id, link] : awaited_->links) noted.push_back(id);
    }
    std::erase_if(noted, [&](const std::string& id) { return ctx_.transport().cOutSession(id); });
    std::lock_guard lock(awaited_->lock);
    for (const std::string& id : noted) awaited_->links.erase(id);
  }
  int sent = 0;
  int failed = 0;
  for (std::size_t i = ids.size(); i-- > 0;) {
    if (!streams[i]) continue;
    TaggedRecord message(std::move(*streams[i]));
    if (old_client) message.cSetString(tag::kChannelID, "");
    bool ok = false;
    if (link_up()) {
      // Those still waiting on the link when the stop begins are not sent. An old client's copy
      // counts as delivered once handed over, so it goes whatever comes.
      std::function<void()> written;
      if (!old_client) {
        written = [awaited = awaited_, session_id, uid, mid = ids[i]] {
          std::lock_guard lock(awaited->lock);
          Awaited::Link& link = awaited->links[session_id];
          link.uid = uid;
          link.messages.insert(mid);
        };
      }
      const SharedPacket packet = ctx_.transport().cOutStreamToStrings(
          message.bytes(), session_id, false, Encrypt(), std::move(written), old_client ? nullptr : stopping_);
      ok = ctx_.transport().cOutStreamSession(packet, session_id, message_msg::kMessage);
    }
    if (ok) {
      ++sent;
      if (old_client) cMessageDelivered(ids[i], uid);
    } else {
      ++failed;
    }
  }
  if (failed == 1) Log(identity + " message failed to send.");
  if (failed > 1) Log(identity + " " + std::to_string(failed) + " messages failed to send.");
  if (sent == 1) Log(identity + " message sent.");
  if (sent > 1) Log(identity + " " + std::to_string(sent) + " messages sent.");
}

bool MessageStore::cInUserDelete(TaggedRecord& record, const std::string& session_id) {
  try {
    std::string uid;
    if (SessionKind(session_id, &uid) == kSessionClient) {
      Log("Security: UserDelete from " + directory_.cGetUserIdentity(uid) + " (" + PrivateText(uid) +
          ") was dropped: clients may not delete users.");
      return false;
    }
    uid.clear();
    if (!WalkPairs(record.bytes(), [&](std::int32_t t, ByteView value, ByteView) {
          if (t == tag::kUID) uid = Text(value);
        })) {
      LogException(kReadPastEndText, "cInUserDelete");
      return false;
    }
    cDeleteUserRecord(uid);
    return true;
  } catch (const std::exception& e) {
    LogException(e.what(), "cInUserDelete");
    return false;
  }
}

void MessageStore::cDeleteUserRecord(const std::string& uid) {
  try {
    // The user's stored copies go with the user: a row naming a user that no longer exists
    // would bring the user back at the next start.
    std::vector<std::string> pending;
    {
      auto users = directory_.LockUsers();
      if (const TUser* user = directory_.cSearchUser(uid)) pending.assign(user->Messages.begin(), user->Messages.end());
    }
    for (const std::string& id : pending) cMessageDelivered(id, uid);
    {
      auto users = directory_.LockUsers();
      directory_.cDeleteUser(uid);
    }
    // The table lock only once the users lock is released.
    store::TableUse use = tables_.Use(store::TableId::kUser);
    if (!use) return;
    sqlite::Error error;
    std::optional<std::int64_t> rowid;
    if (!store::FindRow(*use, store::kUserLayout, uid, rowid, error) ||
        (rowid && !store::DeleteRow(*use, store::kUserLayout, *rowid, error))) {
      LogException(error.message, "cDeleteUserRecord FindKey");
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cDeleteUserRecord FindKey");
  }
}

void MessageStore::cOutUserDeleteAll(const std::string& uid) {
  try {
    TaggedRecord notice = TaggedRecord::WithMessage(message_msg::kUserDelete);
    notice.AddString(tag::kChannelID, "").AddString(tag::kUID, uid);
    notice.Seek(kNumberItem);
    channels_.cOutStreamEchoChannel(notice, {}, {}, false, true, true);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutUserDeleteAll");
  }
}

void MessageStore::cOutMessage(const std::string& recipient_uid, const std::string& sender_uid,
                               const std::string& subject, const std::vector<std::string>& lines) {
  try {
    std::string recipient;
    std::string recipient_identity;
    std::string sender;
    std::string sender_identity;
    {
      auto users = directory_.LockUsers();
      const TUser* to = directory_.cSearchUser(recipient_uid);
      const TUser* from = directory_.cSearchUser(sender_uid);
      if (to == nullptr || from == nullptr) return;
      recipient = to->UID;
      recipient_identity = to->Identity;
      sender = from->UID;
      sender_identity = from->Identity;
    }
    const std::string channel_id = cCreateUniqueID();
    const std::string mid = cCreateUniqueID();
    if (channel_id.empty() || mid.empty()) return;
    channels_.cJoinUserToChannel(recipient, channel_id);

    TaggedRecord notice = TaggedRecord::WithMessage(message_msg::kMessage);
    notice.AddString(tag::kChannelID, channel_id)
        .AddString(tag::kMID, mid)
        .AddString(tag::kRecipient, recipient_identity)
        .AddString(tag::kRecipientName, recipient)
        .AddString(tag::kSenderIdentity, sender_identity)
        .AddString(tag::kSenderUID, sender)
        .AddString(tag::kSubject, subject)
        .AddDateTime(tag::kSentTime, Now())
        .AddBoolean(tag::kReplyAllowed, true)
        .AddBoolean(tag::kMarkRead, false)
        .AddBoolean(tag::kHideMessage, false)
        .AddBoolean(tag::kReceipt, false)
        .AddStream(tag::kBody, NoticeBody(lines));
    notice.Seek(kNumberItem);
    channels_.cOutStreamEcho(notice, {}, true);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutMessage");
  }
}

// ---- composition ----

void InstallMessageRoad(ServerLife& life) {
  auto channels = std::make_shared<Channels>(life.ctx(), life.directory(), life.settings(), life.tables());
  auto messages =
      std::make_shared<MessageStore>(life.ctx(), life.directory(), *channels, life.settings(), life.tables());
  messages->CountRowsIn(life.ledger());
  auto tasks = std::make_shared<MessageRoadTasks>(*channels, *messages);
  life.ctx().handlers().channels = channels.get();
  life.ctx().handlers().messages = messages.get();
  life.SetTasks(*tasks);
  life.Own(channels);
  life.Own(messages);
  life.Own(tasks);
}

}  // namespace tavrel::server
