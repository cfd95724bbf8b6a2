#pragma once
// Message store and forward: a copy of every Message with local recipients is kept in TDMessage
// until each of them has confirmed it; the pending-message list and the users' pending lists say
// who still waits for what. Offline users fetch their copies with MessageCheck, MessageItems and
// MessageGet. Also the UserDelete handling and the server's own notice message.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/adaptive_mutex.h"
#include "server/base/handlers.h"
#include "server/life/directory.h"
#include "server/store/group_commit.h"
#include "server/store/pipe_arrivals.h"
#include "server/store/table_rows.h"

namespace tavrel::store {
class PipeLedger;
class ServerTables;
class SettingsTable;
}  // namespace tavrel::store

namespace tavrel::server {

class Channels;
class ServerContext;
class ServerLife;

// Tags of the records of the message store.
namespace message_tag {
inline constexpr std::int32_t kChannelID = 9, kReceipt = 5, kUID = 10, kIdentity = 17, kReplyAllowed = 100,
                              kMID = 101, kRecipient = 102, kSenderIdentity = 103, kBody = 104, kSubject = 105,
                              kSentTime = 106, kRecipientName = 108, kSenderUID = 109, kMarkRead = 110,
                              kHideMessage = 111, kDeliveryState = 122, kDeliveryTime = 123;
}
namespace message_msg {
inline constexpr std::int32_t kMessage = 100, kMessageCheck = 400, kMessageItems = 401, kMessageGet = 402,
                              kMessageDelivered = 405, kUserDelete = 803;
}

// Told to the sender of a message the server could not store; the message went nowhere. The
// text names the message by its id (a client reads no other item of the notice), so that a
// sender with several messages in flight knows which to send again.
inline constexpr char kMessageNotStoredText[] =
    "The server could not store your message, so it was not delivered. Please send it again later.";
std::string MessageNotStoredText(std::string_view message_id);

// Clients older than this get messages live without sending receipts.
inline constexpr char kReceiptVersion[] = "3.0.3.200";
// Records above this many bytes are logged with their size.
inline constexpr std::size_t kLargeMessageBytes = 100000;

// A record's size in megabytes, to the nearest tenth, in its shortest form ("2", "1.5", "0.2").
std::string MegabyteText(std::size_t bytes);
// The text cut to at most `characters` UTF-8 characters.
std::string CutToCharacters(std::string_view text, std::size_t characters);
// A rich-text body holding each line followed by a line break.
std::string NoticeBody(const std::vector<std::string>& lines);

class MessageStore final : public MessageHandlers {
 public:
  // `now` gives the date-time (days since 30 December 1899); the clock when empty.
  MessageStore(ServerContext& ctx, Directory& directory, Channels& channels, store::SettingsTable& settings,
               store::ServerTables& tables, std::function<double()> now = {});
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;
  // The ledger that counts TDMessage's rows, before the first row is written; none unless set.
  void CountRowsIn(store::PipeLedger& ledger) { ledger_ = &ledger; }

  // The pending-message list: message id -> the local recipients still waiting.
  [[nodiscard]] std::unique_lock<AdaptiveMutex> LockMessages() { return std::unique_lock(messages_lock_); }
  // The caller holds the messages lock.
  TextSet* cSearchMessage(std::string_view message_id);
  TextSet& cAddMessage(std::string_view message_id);
  void cDeleteMessage(std::string_view message_id);
  // Take the locks they need themselves.
  bool cIsMessageExist(std::string_view message_id);
  // The caller holds the messages lock; the users lock is taken inside.
  void cAddMessageUser(const std::string& message_id, const std::string& uid);
  void cAddMessageUsers(const std::string& message_id, const std::vector<std::string>& uids);
  // The user's pending ids still listed, last to first; ids no longer listed are dropped.
  std::vector<std::string> cGetUserMessages(const std::string& uid);
  // Clears one recipient's pending copy; an empty id clears the user's whole pending list.
  void cMessageDelivered(const std::string& message_id, const std::string& uid);
  std::size_t PendingCount();

  // TDMessage, opened on first use. A saved row is committed when cSaveMessage returns; rows
  // saved and deleted by other threads meanwhile share its transaction. A deletion is queued
  // behind them without waiting for its commit.
  // A row already stored under the id is never written over: the result is then false and
  // `stored_sender` (when given) receives the stored record's first SenderUID.
  // The row names `recipients`, the local users who wait for the message.
  // `arrival_pid`: the pipe that brought the message; its id is then kept with the row (and found
  // after the row has gone) as taken from pipes.
  bool cSaveMessage(const TaggedRecord& record, const std::string& message_id, std::span<const std::string> recipients,
                    std::optional<std::string>* stored_sender = nullptr, std::string arrival_pid = {});
  void cDeleteTDMessage(const std::string& message_id);
  // The row's recipients become those still waiting; queued like a deletion.
  void cUpdateTDMessageRecipients(const std::string& message_id, const TextSet& waiting);
  // Start-up, once every row's recipients are added: rows nobody waits for are deleted.
  void cRemoveUnaddressedMessages();
  // Timer: the rows whose receipts the table could not take (a full disk, say) are written
  // again, as the pending-message list has them by then.
  void cProcessReceipts();
  // With MessagePurge on: the rows stored at least MessagePurgeInterval days ago.
  void cPurgeTDMessages();

  bool cInMessage(TaggedRecord& record, const std::string& session_id) override;
  std::optional<Fate> cInMessage(TaggedRecord& record, const std::string& session_id, bool from_pipe,
                                 const LinkResume& resume, std::function<void(Fate)> settled,
                                 const StagedMembers* staged) override;
  void FlushWrites() override;
  bool cInPipeMessage(TaggedRecord& record, const std::string& session_id, bool& kept) override;
  void cMessageRelayed(TaggedRecord& record, const std::string& session_id, bool relayed) override;
  void cPassPendingToPipe(const std::string& uid) override;
  bool cInMessageDelivered(TaggedRecord& record, const std::string& session_id) override;
  void cInMessageCheck(TaggedRecord& record, const std::string& session_id) override;
  void cInMessageGet(TaggedRecord& record, const std::string& session_id) override;
  bool cInUserDelete(TaggedRecord& record, const std::string& session_id) override;

  void cOutMessageItems(const std::string& session_id, const std::vector<std::string>& message_ids);
  // UserDelete (803) for the user to every user and pipe.
  void cOutUserDeleteAll(const std::string& uid) override;
  void cOutMessage(const std::string& recipient_uid, const std::string& sender_uid, const std::string& subject,
                   const std::vector<std::string>& lines) override;
  // Removes the user from the directory and from TDUser.
  void cDeleteUserRecord(const std::string& uid) override;

  // Shutdown, first of all: the links' receipts may go unread from here on, so stored copies
  // are handed to no link, and those still waiting on a link are not sent.
  void StopHandingStored();
  // Shutdown, as it begins: the commits the links' last records wait for go at once.
  void HurryWrites();
  // Shutdown, once stored messages are handed out no more, while the links still read: waits
  // for the receipts of the stored messages written to links before, while they keep coming and
  // at most until `deadline`, so that what the users had is not offered again after the start.
  // Those left are said in the log.
  void AwaitStoredReceipts(std::chrono::steady_clock::time_point deadline);
  // Shutdown, once no thread can hand it a step: every write queued for TDMessage (receipts'
  // deletions among them) is committed by `deadline`, so that the table can close; what is
  // still queued then is left to the next start and said in the log.
  void EndWrites(std::chrono::steady_clock::time_point deadline);
  // Shutdown: the pending-message list.
  void DeInitializeMessages();

 private:
  double Now() const;
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  std::int32_t Encrypt() const;
  // The session's kind and user, read under the session lock; kind 0 for an unknown session.
  std::int32_t SessionKind(const std::string& session_id, std::string* uid = nullptr);
  // An API client is dropped once its message is taken: its sign that the message arrived.
  void AcknowledgeApiClient(const std::string& session_id);
  // The stored records of `ids`, in their order (nothing where a row is missing or unreadable);
  // nullopt when the messages table cannot be used. Read errors are logged under `routine`.
  // Reading ends early, with what was read, once `go_on` (when given) says so.
  std::optional<std::vector<std::optional<Bytes>>> ReadStored(std::span<const std::string> ids,
                                                              std::string_view routine,
                                                              const std::function<bool()>& go_on = {});
  // A MessageGet's ids, once checked, with what answering it needs of its session.
  struct Drain {
    std::string session_id;
    std::string uid;
    std::string identity;
    std::string version;
    std::vector<std::string> ids;
  };
  // Reads the records and hands them to the session's link, last id first.
  void SendStored(const Drain& drain);
  // A worker's turn: the session's requests waiting in `drains_`, in order, until none is left.
  void RunDrains(const std::string& session_id);
  // A client session may speak only for its own user: every copy of the tag must name it (no
  // copy at all names nobody).
  // False, said in the log, for a session that may only send (a send-and-quit session of a
  // user online elsewhere).
  bool Receives(const std::string& session_id, std::string_view what);
  // A pipe's resend of a message whose recipients all had it and let it go in this life, its
  // confirmation missed by the sender.
  bool Settled(const TaggedRecord& record);
  bool SpeaksForItself(const std::string& session_id, std::span<const std::string> uids, std::string_view what);

  // The stored copy's write: its row, and what the transaction found under the id.
  struct SaveStep {
    std::array<store::Field, 7> fields;
    std::optional<std::string> existing;  // first SenderUID of a copy stored before
    store::GroupCommit::Step step;        // refers to this object
    // cSaveMessage's result once the step's transaction has ended.
    bool Saved(MessageStore& store, bool committed, const sqlite::Error& error,
               std::optional<std::string>* stored_sender) const;
  };
  std::shared_ptr<SaveStep> MakeSaveStep(const TaggedRecord& record, const std::string& message_id,
                                         std::span<const std::string> recipients, std::string arrival_pid = {});

  // A Message between its checks and its stored copy's commit.
  struct Incoming {
    std::string session_id;
    std::vector<std::string> senders;
    std::string mid;  // the record's own id, empty when it has none
    std::string key;  // the id it is stored under: its own, or a fresh one
    std::vector<std::string> local;
  };
  // The checks and the local recipients; nothing when the record is settled already (`relay`).
  // `staged`: member changes the sender's link will make before the message's turn.
  std::optional<Incoming> BeginMessage(TaggedRecord& record, const std::string& session_id, bool& relay,
                                       const StagedMembers* staged = nullptr);
  // How the stored copy's write ended.
  enum class Stored { kNotNeeded, kSaved, kRepeated, kFailed };
  static Stored StoredOf(bool saved, const std::optional<std::string>& stored_sender) {
    return saved ? Stored::kSaved : stored_sender ? Stored::kRepeated : Stored::kFailed;
  }
  // The rest once the stored copy's write has ended (and the sender of a copy stored before);
  // true to relay.
  // `repeat` (when given) is set for a resend of a copy stored here before: its copies for the
  // pipes go again, nothing else.
  bool FinishMessage(const Incoming& message, Stored stored, const std::optional<std::string>& stored_sender,
                     bool* repeat = nullptr);
  // The pipe that brought a message with an id of its own; empty for another link.
  std::string ArrivalPipe(const Incoming& message);
  // A message that could not be stored goes nowhere, and its sender is told so.
  void RefuseUnstored(const Incoming& message);
  // A receipt's change of the message's row could not be written: the message is offered to no
  // one meanwhile (it has left the pending-message list), and its row is written again later.
  void KeepUnwritten(const std::string& message_id, const sqlite::Error& error);
  // The stored copy of a message that went nowhere after all: no recipient waits for it, and a
  // resend of it is taken as new.
  void Withdraw(const std::string& message_id);

  ServerContext& ctx_;
  Directory& directory_;
  Channels& channels_;
  store::SettingsTable& settings_;
  store::ServerTables& tables_;
  store::PipeLedger* ledger_ = nullptr;
  std::function<double()> now_;
  // Recipient lists waiting for their row's write: message id -> the list. Before the writes,
  // whose last steps read it as the store is taken down.
  std::mutex recipient_writes_lock_;
  std::map<std::string, std::string, NoCaseLess> recipient_writes_;
  store::PipeArrivals arrivals_;
  store::GroupCommit message_writes_;

  AdaptiveMutex messages_lock_;
  std::map<std::string, TextSet, NoCaseLess> messages_;
  // Messages every recipient has had in this life, newest last (under the messages lock): a
  // pipe's resend of one of them is taken as a repeat, not stored and offered again. The pipe
  // link's own memory of arrivals holds only what came in this life. Hashed: a message's last
  // receipt adds one and drops the oldest, which in a sorted list of thousands was a third of
  // the receipt's handling.
  std::unordered_set<std::string, NoCaseHash, NoCaseEqual> settled_;
  std::deque<std::string> settled_order_;
  // Messages whose rows still wait for a receipt's change (KeepUnwritten); one rewrite at a time.
  std::mutex unwritten_lock_;
  TextSet unwritten_;
  bool rewriting_ = false;
  // Rows rewritten since the table first refused one, for the line that says they are written.
  std::size_t rewritten_ = 0;
  bool refusing_ = false;
  // Set as the stop begins (StopHandingStored).
  const std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  // Stored messages written whole to a client's link whose receipts have not come yet, by
  // session (noted by the writing thread, which may hold the link's locks: it only notes them).
  struct Awaited {
    std::mutex lock;
    std::condition_variable changed;
    struct Link {
      std::string uid;
      TextSet messages;
    };
    std::map<std::string, Link> links;
  };
  const std::shared_ptr<Awaited> awaited_ = std::make_shared<Awaited>();
  // Sessions whose MessageGet requests are answered off the poll threads: those still to come,
  // in order; an entry lives while its worker runs.
  std::mutex drains_lock_;
  std::map<std::string, std::deque<Drain>> drains_;
  // Users whose stored copies are on their way to a pipe (one hand-over at a time each).
  std::mutex passing_lock_;
  TextSet passing_;
  // Last, so that it goes first: no poll thread flushes the writes of a store being taken down.
  std::shared_ptr<void> flush_on_round_end_;
};

// Makes the channels and the message store, installs them as the server's handler areas and
// timer tasks, and keeps them for the server's life.
void InstallMessageRoad(ServerLife& life);

}  // namespace tavrel::server
