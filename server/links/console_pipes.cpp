/*
 * Answers a console's requests about pipes and chat rooms, reading live state from the session
 * table and the chat rooms, and storing changes in the pipe and chat tables. A pipe change or
 * delete works under the session lock: it edits every session carrying the pipe id and collects
 * the connections to drop. It then releases the lock before disconnecting them and before touching
 * the table. Pipe entries travel as runs of tagged items closed by a bare end marker, which
 * AddPipeEntry writes and WalkPipeEntries reads. Chat handlers likewise copy what they need under
 * the chat lock and release it before logging, telling members or writing rows.
 */
#include "server/links/console_pipes.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "protocol/date_time.h"
#include "protocol/log_writer.h"
#include "protocol/unique_id.h"
#include "server/base/connection.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/chat/chat_rooms.h"
#include "server/life/directory.h"
#include "server/links/pipe_link.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

namespace pt = console_pipe_tag;
namespace ct = console_chat_tag;

// Offset of the first tagged item; WalkPipeEntries rejects a record shorter than this and starts
// reading after it.
constexpr std::size_t kRecordBody = 8;
// Message numbers of the records this file sends back to a console.
constexpr std::int32_t kPipeSet = 502, kPipeGraphTraffic = 507, kChatsSet = 2001, kChatContentSet = 2005;
// Kind and state given to the stored pipe rows in a pipe list; cInConsolePipeSet applies only
// entries with this kind, so live links echoed back are ignored.
constexpr std::int32_t kRowKind = 3;
constexpr std::int32_t kRowState = 0;
// State a newly added configured pipe session starts in.
constexpr int kPipeStateDown = 2;

// The counters are running totals; a console turns them into rates by difference, which stays
// right modulo 2^32 when a total passes the integer item's range.
std::int32_t CounterItem(std::int64_t total) {
  // Keeps the low 32 bits: a total of 4294967301 (2^32 + 5) is sent as 5, and 3000000000 as
  // -1294967296.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(total)));
}

// Writes one pipe entry as nine tagged items followed by the bare kEntryEnd item, which carries no
// value and is what marks the entry's end for WalkPipeEntries.
void AddPipeEntry(TaggedRecord& out, const std::string& pid, const std::string& name, std::int32_t kind,
                  const std::string& sip, const std::string& dip, bool active, std::int32_t state,
                  const std::string& account, const std::string& password) {
  out.AddString(pt::kPID, pid)
      .AddString(pt::kName, name)
      .AddInteger(pt::kPipeKind, kind)
      .AddString(pt::kSIP, sip)
      .AddString(pt::kDIP, dip)
      .AddBoolean(pt::kActive, active)
      .AddInteger(pt::kPipeState, state)
      .AddString(pt::kAccount, account)
      .AddString(pt::kPassword, password);
  out.AppendInteger(pt::kEntryEnd);
}

// The kind a configured pipe takes from its addresses: only a source address makes it incoming.
std::int32_t KindOfEntry(const std::string& sip, const std::string& dip) {
  // For example, sip "a" with dip "" gives incoming, while both empty or any dip gives outgoing.
  return !dip.empty() || sip.empty() ? kSessionOutgoingPipe : kSessionIncomingPipe;
}

}  // namespace

// Reads items as a 4-byte length and that many bytes; each tag item must be exactly 4 bytes and,
// unless it is the end marker, is followed by a value item. It stops with false at the first
// malformed item, but the visits already made stand.
bool WalkPipeEntries(ByteView record, const std::function<void(std::int32_t tag, ByteView value)>& visit) {
  std::size_t pos = kRecordBody;
  // A record of exactly kRecordBody bytes passes and is walked with no visits, returning true.
  if (record.size() < pos) return false;
  const auto item = [&](ByteView& value) {
    // Too few bytes left for a length item.
    if (record.size() - pos < 4) return false;
    const std::int32_t length = GetInt32(record.data() + pos);
    // Comparing against the bytes left, rather than adding to pos, keeps a large length from
    // overflowing the check.
    if (length < 0 || record.size() - pos - 4 < static_cast<std::size_t>(length)) return false;
    value = record.substr(pos + 4, static_cast<std::size_t>(length));
    pos += 4 + static_cast<std::size_t>(length);
    return true;
  };
  while (pos < record.size()) {
    ByteView tag_item;
    if (!item(tag_item) || tag_item.size() != 4) return false;
    const std::int32_t tag = GetInt32(tag_item.data());
    // The end marker has no value item, so the walk moves straight on to the next tag.
    if (tag == pt::kEntryEnd) {
      visit(tag, {});
      continue;
    }
    ByteView value;
    if (!item(value)) return false;
    visit(tag, value);
  }
  return true;
}

ConsolePipes::ConsolePipes(ServerContext& ctx, store::SettingsTable& settings, store::ServerTables& tables,
                           PipeLinkService& pipes, ChatRooms* chats, std::function<void()> dial_now,
                           std::function<double()> now)
    : ctx_(ctx),
      settings_(settings),
      tables_(tables),
      pipes_(pipes),
      chats_(chats),
      dial_now_(std::move(dial_now)),
      now_(std::move(now)) {}

// The injected clock, when one was given, replaces the current date-time.
double ConsolePipes::Now() const { return now_ ? now_() : NowAsDateTime(); }

std::int32_t ConsolePipes::Encrypt() const { return settings_.Snapshot()->RunningEncrypt; }

void ConsolePipes::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void ConsolePipes::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

// Nothing is sent, and false is returned, when the transport refuses the session; encryption
// follows the running settings snapshot.
bool ConsolePipes::Send(const TaggedRecord& record, const std::string& session_id) {
  if (!ctx_.transport().cOutSession(session_id)) return false;
  return ctx_.transport().cOutStreamSession(record.bytes(), session_id, false, Encrypt(), record.MessageNumber());
}

// ---- pipe list ----

void ConsolePipes::cInConsolePipeGet(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    cOutConsolePipes(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsolePipeGet");
  }
}

// Builds one kPipeSet reply from the stored rows first, then from the live pipe sessions. A table
// failure is caught by the inner try, so the live sessions are still sent.
void ConsolePipes::cOutConsolePipes(const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(kPipeSet);
    try {
      struct Row {
        std::string pid, name, sip, dip, account, password;
        bool active = false;
      };
      std::vector<Row> rows;
      {
        store::TableUse use = tables_.Use(store::TableId::kPipe);
        if (use) {
          sqlite::Error error;
          // On a read error the rows already read are kept and listed.
          if (!store::ReadRows(*use, store::kPipeLayout, [&](const store::RowView& r) {
                rows.push_back({r.Text("PID"), r.Text("Name"), r.Text("SIP"), r.Text("DIP"), r.Text("Account"),
                                r.Text("Password"), r.Bool("Active")});
                return true;
              }, error)) {
            LogException(error.message, "cOutConsolePipesSend");
          }
        }
      }
      // Primary-index order: by pipe id without regard to letter case.
      std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return NoCaseLess{}(a.pid, b.pid); });
      for (const Row& r : rows) {
        // Stored rows go out with kRowKind and kRowState rather than any live kind or state.
        AddPipeEntry(out, r.pid, r.name, kRowKind, r.sip, r.dip, r.active, kRowState, r.account, r.password);
      }
    } catch (const std::exception& e) {
      LogException(e.what(), "cOutConsolePipesSend");
    }
    // Outgoing links are listed first, then incoming ones.
    for (const int kind : {kSessionOutgoingPipe, kSessionIncomingPipe}) {
      for (const std::string& id : ctx_.sessions().cGetSessionsByType(kind)) {
        // The lock is taken per session, so a session that vanished or changed kind since the
        // listing is skipped by the next check.
        auto lock = ctx_.sessions().Lock();
        const TSession* s = ctx_.sessions().cSearchSession(id);
        if (s == nullptr || s->Kind != kind) continue;
        AddPipeEntry(out, s->PID, s->Name, kind, s->SIP, s->DIP, s->Active, s->PipeState, s->Account, s->Password);
      }
    }
    Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsolePipes");
  }
}

// Each console the transport still accepts gets its own full list.
void ConsolePipes::cOutConsolePipesAll() {
  try {
    for (const std::string& id : ctx_.sessions().cGetSessionsByType(kSessionConsole)) {
      if (ctx_.transport().cOutSession(id)) cOutConsolePipes(id);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsolePipesAll");
  }
}

// ---- pipe changes ----

void ConsolePipes::cInConsolePipeSet(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    PipeEntry entry;
    std::vector<PipeEntry> entries;
    // One PipeEntry accumulates the values and each end marker pushes a copy. So "PID A, Name N,
    // end, PID B, end" yields B with name N as well.
    const bool complete = WalkPipeEntries(record.bytes(), [&](std::int32_t t, ByteView value) {
      switch (t) {
        case pt::kPID: entry.pid = std::string(value); break;
        case pt::kSIP: entry.sip = std::string(value); break;
        case pt::kDIP: entry.dip = std::string(value); break;
        case pt::kActive: entry.active = AsBoolean(value); break;
        case pt::kPipeKind: entry.kind = AsInteger(value); break;
        case pt::kName: entry.name = std::string(value); break;
        case pt::kAccount: entry.account = std::string(value); break;
        case pt::kPassword: entry.password = std::string(value); break;
        // Values not given keep those of the previous entry.
        case pt::kEntryEnd: entries.push_back(entry); break;
        default: break;
      }
    });
    // Entries read before a stream error are still applied; the error is only logged after them.
    for (const PipeEntry& e : entries) {
      if (e.kind != kRowKind) continue;
      // A pipe id names a session, a row and a queue table: only a GUID text will do.
      if (!IsStrictUniqueID(e.pid)) {
        Log("Security: A pipe entry with an invalid pipe id was ignored.");
        continue;
      }
      SetPipe(e);
    }
    if (!complete) LogException("Stream read error", "cInConsolePipeSet");
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsolePipeSet");
  }
}

// The sessions carrying a pipe id: its configured entry (whose session id is the pipe id) and
// the live links that named it. The session lock must be held.
std::vector<TSession*> ConsolePipes::SessionsOfPipe(const std::string& pid) {
  std::vector<TSession*> found;
  SessionTable& sessions = ctx_.sessions();
  // Visits every session by index; only pipe kinds whose PID compares equal by CompareIdText are
  // kept.
  for (std::size_t i = 0; i < sessions.Count(); ++i) {
    TSession& s = sessions.At(i);
    if ((s.Kind == kSessionIncomingPipe || s.Kind == kSessionOutgoingPipe) && CompareIdText(s.PID, pid) == 0) {
      found.push_back(&s);
    }
  }
  return found;
}

void ConsolePipes::SetPipe(const PipeEntry& entry) {
  // Connections are gathered under the session lock and disconnected only after it is released.
  std::vector<std::shared_ptr<Connection>> drops;
  {
    auto lock = ctx_.sessions().Lock();
    const std::vector<TSession*> carrying = SessionsOfPipe(entry.pid);
    // The entry and every link of the pipe take the change, so that what a live link was
    // allowed by cannot outlast it (a disabled pipe is not accepted again).
    const auto configured = std::find_if(carrying.begin(), carrying.end(), [&](const TSession* s) {
      return CompareIdText(s->SessionID, entry.pid) == 0;
    });
    // The configured entry is judged first, else the first live link. Only a change of SIP, DIP or
    // Active counts as a change, so a new name, account or password is applied without dropping
    // links.
    const TSession* judged = configured != carrying.end() ? *configured : carrying.empty() ? nullptr : carrying.front();
    const bool changed = judged != nullptr &&
                         (judged->SIP != entry.sip || judged->DIP != entry.dip || judged->Active != entry.active);
    for (TSession* session : carrying) {
      session->Name = entry.name;
      session->SIP = entry.sip;
      session->DIP = entry.dip;
      session->Account = entry.account;
      session->Password = entry.password;
      session->Active = entry.active;
      // A configured pipe (not an accepted link) takes the kind its addresses give it.
      if (!session->ServerThread) ctx_.sessions().SetKind(*session, KindOfEntry(entry.sip, entry.dip));
      // Without a change the sessions are updated in place and stay connected.
      if (!changed) continue;
      // An outgoing link is reached through its client thread's TCP client, an accepted link
      // through its server thread; only connected ones are dropped.
      if (session->ClientThread) {
        if (auto client = session->ClientThread->TcpClient(); client && client->connected()) drops.push_back(client);
      } else if (session->ServerThread && session->ServerThread->connected()) {
        drops.push_back(session->ServerThread);
      }
    }
    // With no configured session for the pid, one is added whose session id is the pid itself. If
    // cAddSession returns null, only the table row is written.
    if (configured == carrying.end()) {
      if (TSession* added = ctx_.sessions().cAddSession(entry.pid)) {
        SessionTable::cClearSession(*added);
        ctx_.sessions().SetKind(*added, KindOfEntry(entry.sip, entry.dip));
        added->Name = entry.name;
        added->PID = entry.pid;
        added->SIP = entry.sip;
        added->DIP = entry.dip;
        added->Account = entry.account;
        added->Password = entry.password;
        added->Active = entry.active;
        added->PipeState = kPipeStateDown;
      }
    }
  }
  // Dialled again with the new values.
  for (const auto& drop : drops) drop->Disconnect();
  // The dial hook runs after the drops, and the row is written last, outside the session lock.
  if (dial_now_) dial_now_();
  WritePipeRow(entry);
}

// Updates the row found by pid or inserts a new one; each failing step is logged under its own
// routine name. An unavailable table is skipped silently.
void ConsolePipes::WritePipeRow(const PipeEntry& entry) {
  try {
    store::TableUse use = tables_.Use(store::TableId::kPipe);
    if (!use) return;
    sqlite::Error error;
    std::optional<std::int64_t> rowid;
    if (!store::FindRow(*use, store::kPipeLayout, entry.pid, rowid, error)) {
      LogException(error.message, "cInConsolePipeSetWrite");
      return;
    }
    const std::array<store::Field, 7> fields{{
        {"PID", entry.pid},
        {"Name", entry.name},
        {"SIP", entry.sip},
        {"DIP", entry.dip},
        {"Account", entry.account},
        {"Password", entry.password},
        {"Active", entry.active},
    }};
    if (rowid) {
      if (!store::UpdateRow(*use, store::kPipeLayout, *rowid, fields, error)) {
        LogException(error.message, "cInConsolePipeSetModify");
      }
    } else if (!store::InsertRow(*use, store::kPipeLayout, fields, error)) {
      LogException(error.message, "cInConsolePipeSetAdd");
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsolePipeSetWrite");
  }
}

// ---- pipe deletion ----

void ConsolePipes::cInConsolePipeDelete(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    std::vector<std::string> pids;
    // Every PID item is collected, so a pid named twice is deleted twice.
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == pt::kPID) pids.emplace_back(value);
      return true;
    });
    for (const std::string& pid : pids) DeletePipe(pid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsolePipeDelete");
  }
}

void ConsolePipes::DeletePipe(const std::string& pid) {
  std::vector<std::shared_ptr<Connection>> drops;
  std::vector<std::string> deleted;
  {
    auto lock = ctx_.sessions().Lock();
    // The entry and every link of the pipe: none of them may link the pipe again.
    const std::vector<TSession*> carrying = SessionsOfPipe(pid);
    // With no session carrying the pid, nothing is changed and the stored row is left as it is.
    if (carrying.empty()) return;
    for (TSession* session : carrying) {
      session->Active = false;
      // A connected outgoing link is dropped and freed by its thread later; an idle one is deleted
      // at once. An incoming session is only deactivated and, when accepted and connected,
      // dropped.
      if (session->Kind == kSessionOutgoingPipe) {
        std::shared_ptr<Connection> client = session->ClientThread ? session->ClientThread->TcpClient() : nullptr;
        if (client && client->connected()) {
          // The client thread frees the session when its connection has ended.
          session->DeleteOnClose = true;
          drops.push_back(client);
        } else {
          deleted.push_back(session->SessionID);
        }
      } else if (session->ServerThread && session->ServerThread->connected()) {
        drops.push_back(session->ServerThread);
      }
    }
    // Deletion happens after the walk over the collected pointers has finished.
    for (const std::string& id : deleted) ctx_.sessions().cDeleteSession(id);
  }
  for (const auto& drop : drops) drop->Disconnect();
  // Each removed outgoing session's client thread is ended by its session id, outside the session
  // lock.
  for (const std::string& id : deleted) pipes_.EndClientThread(id);
  try {
    store::TableUse use = tables_.Use(store::TableId::kPipe);
    if (!use) return;
    sqlite::Error error;
    std::optional<std::int64_t> rowid;
    if (!store::FindRow(*use, store::kPipeLayout, pid, rowid, error) ||
        (rowid && !store::DeleteRow(*use, store::kPipeLayout, *rowid, error))) {
      LogException(error.message, "cInConsolePipeDeleteRemove");
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsolePipeDeleteRemove");
  }
}

// ---- traffic sample ----

void ConsolePipes::cInConsolePipeGraphTraffic(TaggedRecord& record, const std::string& session_id) {
  try {
    const std::string pid = record.cGetString(pt::kPID);
    const std::string key = record.cGetString(pt::kGraphKey);
    // The pid is mapped to its pipe session; an empty result sends no reply.
    const std::string pipe = pipes_.cSearchPipe(pid);
    if (!pipe.empty()) cOutConsolePipeGraphTraffic(session_id, pipe, key);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsolePipeGraphTraffic");
  }
}

// The three counters are copied under the session lock; an unknown session reports zeros.
void ConsolePipes::cOutConsolePipeGraphTraffic(const std::string& session_id, const std::string& pipe_session_id,
                                               const std::string& graph_key) {
  try {
    std::int64_t total = 0;
    std::int64_t status = 0;
    std::int64_t message = 0;
    {
      auto lock = ctx_.sessions().Lock();
      if (const TSession* s = ctx_.sessions().cSearchSession(pipe_session_id)) {
        total = s->BytesTotal;
        status = s->StatusBytes;
        message = s->MessageBytes;
      }
    }
    TaggedRecord out = TaggedRecord::WithMessage(kPipeGraphTraffic);
    out.AddString(pt::kGraphKey, graph_key)
        .AddDateTime(pt::kSampleTime, Now())
        .AddInteger(pt::kTotalBytes, CounterItem(total))
        .AddInteger(pt::kStatusBytes, CounterItem(status))
        .AddInteger(pt::kMessageBytes, CounterItem(message));
    Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsolePipeGraphTraffic");
  }
}

// ---- chat rooms ----

void ConsolePipes::cInConsoleChatsGet(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    cOutConsoleChatsSet(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleChatsGet");
  }
}

void ConsolePipes::cOutConsoleChatsSet(const std::string& session_id) {
  try {
    // Without chat rooms no reply is sent at all.
    if (chats_ == nullptr) return;
    // The id list is taken before the lock, so rooms deleted in between are skipped below.
    const std::vector<std::string> rooms = chats_->cGetChatsAll();
    TaggedRecord out = TaggedRecord::WithMessage(kChatsSet);
    out.AddString(ct::kChannelID, "");
    {
      auto lock = chats_->LockChats();
      for (const std::string& cid : rooms) {
        const TChat* chat = chats_->cSearchChat(cid);
        if (chat == nullptr) continue;
        out.AddString(ct::kCID, chat->CID)
            .AddString(ct::kTitle, chat->Title)
            .AddString(ct::kOwner, chat->Owner)
            .AddInteger(ct::kUserCount, static_cast<std::int32_t>(std::min<std::size_t>(
                                            chat->Users.size(), std::numeric_limits<std::int32_t>::max())))
            .AddBoolean(ct::kPublic, chat->Public)
            .AddBoolean(ct::kHasPassword, !chat->Password.empty());
      }
    }
    Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleChatsSet");
  }
}

void ConsolePipes::cOutConsoleChatsAll() {
  try {
    // Only consoles whose logon was approved see rooms.
    for (const std::string& id : ctx_.sessions().cGetSessionsByType(kSessionConsole)) {
      bool approved = false;
      {
        auto lock = ctx_.sessions().Lock();
        const TSession* session = ctx_.sessions().cSearchSession(id);
        // Both the authentication and the security acknowledgement must be set.
        approved = session != nullptr && session->Authenticated && session->SecurityAck;
      }
      if (approved && ctx_.transport().cOutSession(id)) cOutConsoleChatsSet(id);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleChatsAll");
  }
}

// The room's title is read under the chat lock, then the deletion is logged and the members are
// told through cOutChatLeave. After that the stored row is removed, and last the in-memory room is
// deleted. An unknown room stops it before anything changes.
void ConsolePipes::cInConsoleChatDelete(TaggedRecord& record, const std::string& session_id) {
  try {
    if (chats_ == nullptr) return;
    const std::string cid = record.cGetString(ct::kCID);
    std::string title;
    {
      auto lock = chats_->LockChats();
      const TChat* chat = chats_->cSearchChat(cid);
      if (chat == nullptr) return;
      title = chat->Title;
    }
    Log(title + " chat room was deleted from console.");
    chats_->cOutChatLeave(cid, true, session_id);
    {
      store::TableUse use = tables_.Use(store::TableId::kChat);
      if (use) {
        sqlite::Error error;
        std::optional<std::int64_t> rowid;
        if (!store::FindRow(*use, store::kChatLayout, cid, rowid, error) ||
            (rowid && !store::DeleteRow(*use, store::kChatLayout, *rowid, error))) {
          LogException(error.message, "cInConsoleChatDelete");
        }
      }
    }
    auto lock = chats_->LockChats();
    chats_->cDeleteChat(cid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleChatDelete");
  }
}

// Unlike the other handlers this has no try. A failed row lookup or update throws to the caller
// and leaves the in-memory owner unchanged.
void ConsolePipes::cInConsoleChatModeratorSet(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  if (chats_ == nullptr) return;
  const std::string cid = record.cGetString(ct::kCID);
  const std::string owner = record.cGetString(ct::kUID);
  std::string title;
  {
    auto lock = chats_->LockChats();
    const TChat* chat = chats_->cSearchChat(cid);
    if (chat == nullptr) return;
    title = chat->Title;
  }
  Log(title + " chat room moderator was changed from console.");
  {
    // When the chat table is unavailable the row is skipped but the in-memory owner is still set.
    store::TableUse use = tables_.Use(store::TableId::kChat);
    if (use) {
      sqlite::Error error;
      std::optional<std::int64_t> rowid;
      const std::array<store::Field, 1> fields{{{"Owner", owner}}};
      if (!store::FindRow(*use, store::kChatLayout, cid, rowid, error) ||
          (rowid && !store::UpdateRow(*use, store::kChatLayout, *rowid, fields, error))) {
        throw std::runtime_error(error.message);
      }
    }
  }
  auto lock = chats_->LockChats();
  // The room is looked up again, since it may have been deleted while the lock was released.
  if (TChat* chat = chats_->cSearchChat(cid)) chat->Owner = owner;
}

void ConsolePipes::cInConsoleChatContentGet(TaggedRecord& record, const std::string& session_id) {
  try {
    cOutConsoleChatContentSet(record.cGetString(ct::kCID), session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleChatContentGet");
  }
}

// Sends every history line of one room, each line repeating the room id. An unknown room sends
// nothing.
void ConsolePipes::cOutConsoleChatContentSet(const std::string& cid, const std::string& session_id) {
  try {
    if (chats_ == nullptr) return;
    TaggedRecord out = TaggedRecord::WithMessage(kChatContentSet);
    {
      auto lock = chats_->LockChats();
      const TChat* chat = chats_->cSearchChat(cid);
      if (chat == nullptr) return;
      for (const TChatContent& line : chat->History) {
        out.AddString(ct::kCID, chat->CID)
            .AddString(ct::kUID, line.UID)
            .AddString(ct::kIdentity, line.Identity)
            .AddString(ct::kText, line.Text)
            .AddDateTime(ct::kLogged, line.Logged);
      }
    }
    Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleChatContentSet");
  }
}

}  // namespace tavrel::server
