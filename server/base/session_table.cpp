/*
 * Keeps one record per link in a vector sorted by case-insensitive session id, with a hash map
 * over the same records for fast lookups. Extra indexes by UID, by pipe kind, by "everybody"
 * status mode and by tracked UID are kept up to date by the setters, so the status audience and
 * the sessions of a user are found without walking the whole table. The single-value getters go
 * through Read, which takes the lock and turns an unknown id or an exception into a fallback
 * value, logging the exception. Deletion removes a record from every index before the vector entry
 * that owns it is destroyed.
 */
#include "server/base/session_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "protocol/log_writer.h"
#include "server/base/connection.h"
#include "server/base/server_log.h"

namespace tavrel::server {

// Only ASCII a–z are folded to upper case; other bytes compare as unsigned values, and a proper
// prefix orders first. For example, "ab" and "AB" give 0, and "ab" against "abc" gives -1.
int CompareIdText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  // Equal runs are passed over eight bytes at a time: ids mostly match as they are.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    // The break leaves i at the start of the differing block, so the byte loop below compares that
    // block with case folded: "abcdefgh" and "ABCDEFGH" still compare equal.
    if (x != y) break;
  }
  for (; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 'a' + 'A');
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 'a' + 'A');
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

SessionTable::SessionTable(ServerLog& log) : log_(log) {}
SessionTable::~SessionTable() = default;

// Needs sessions_ sorted by CompareIdText. On a miss, index is the insertion point that keeps this
// order. For ids "A","C" and a search for "b": "C" is greater, so high=1; "A" is less, so low=1;
// index=1.
bool SessionTable::Search(std::string_view session_id, std::size_t& index) const {
  std::size_t low = 0;
  std::size_t high = sessions_.size();
  while (low < high) {
    const std::size_t middle = (low + high) / 2;
    const int c = CompareIdText(sessions_[middle]->SessionID, session_id);
    if (c < 0) {
      low = middle + 1;
    } else if (c > 0) {
      high = middle;
    } else {
      index = middle;
      return true;
    }
  }
  index = low;
  return false;
}

TSession* SessionTable::cAddSession(std::string_view session_id) {
  try {
    std::lock_guard guard(lock_);
    // A known id, in any letter case, returns the existing record instead of adding a second one.
    if (const auto found = by_id_.find(session_id); found != by_id_.end()) return found->second;
    std::size_t index = 0;
    // The result is ignored because the map lookup has already shown the id is absent; only the
    // position is needed.
    Search(session_id, index);
    auto session = std::make_unique<TSession>();
    session->SessionID = std::string(session_id);
    // cClearSession does not touch SessionID, so the id set just above survives.
    cClearSession(*session);
    TSession* result = session.get();
    const auto slot = by_id_.emplace(session->SessionID, result).first;
    // If the vector insert throws, the map entry is removed so that map and vector keep holding
    // the same sessions. The outer catch then logs the exception and returns null, and the
    // unique_ptr frees the record.
    try {
      sessions_.insert(sessions_.begin() + static_cast<std::ptrdiff_t>(index), std::move(session));
    } catch (...) {
      by_id_.erase(slot);
      throw;
    }
    return result;
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), "cAddSession"));
    return nullptr;
  }
}

TSession* SessionTable::cSearchSession(std::string_view session_id) {
  std::lock_guard guard(lock_);
  const auto found = by_id_.find(session_id);
  return found != by_id_.end() ? found->second : nullptr;
}

void SessionTable::cDeleteSession(std::string_view session_id) {
  std::lock_guard guard(lock_);
  std::size_t index = 0;
  // An unknown id does nothing.
  if (!Search(session_id, index)) return;
  // The record owns its subscribed list and cipher objects; they go with it.
  TSession& session = *sessions_[index];
  // Every index holds raw pointers to this record, so each entry must go before the vector erase
  // below destroys the record.
  Unindex(session);
  // These multimap iterators stay valid across other inserts and erases, so each still points at
  // this session's own entry.
  for (const auto& entry : session.TrackEntries) trackers_.erase(entry);
  pipes_.erase(&session);
  watchers_.erase(&session);
  by_id_.erase(session.SessionID);
  sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SessionTable::Unindex(TSession& session) {
  // An empty IndexedUID means the session is not in by_uid_.
  if (session.IndexedUID.empty()) return;
  const auto [first, last] = by_uid_.equal_range(session.IndexedUID);
  // Several sessions may share a UID, letter case aside, so only the entry for this session is
  // erased.
  for (auto it = first; it != last; ++it) {
    if (it->second == &session) {
      by_uid_.erase(it);
      break;
    }
  }
  session.IndexedUID.clear();
}

// An empty UID leaves the session unindexed. cClearSession clears UID but not IndexedUID, so the
// old index entry stays until this call or deletion.
void SessionTable::SetClientUID(TSession& session, std::string uid) {
  std::lock_guard guard(lock_);
  Unindex(session);
  session.UID = std::move(uid);
  if (session.UID.empty()) return;
  session.IndexedUID = session.UID;
  by_uid_.emplace(session.IndexedUID, &session);
}

std::vector<TSession*> SessionTable::ClientSessionsOf(std::string_view uid) {
  std::lock_guard guard(lock_);
  std::vector<TSession*> found;
  const auto [first, last] = by_uid_.equal_range(uid);
  for (auto it = first; it != last; ++it) found.push_back(it->second);
  return found;
}

void SessionTable::SetKind(TSession& session, int kind) {
  std::lock_guard guard(lock_);
  session.Kind = kind;
  // The sets ignore repeats, so calling this again with the same kind changes nothing.
  if (kind == kSessionIncomingPipe || kind == kSessionOutgoingPipe) {
    pipes_.insert(&session);
  } else {
    pipes_.erase(&session);
  }
}

void SessionTable::SetStatusMode(TSession& session, int mode) {
  std::lock_guard guard(lock_);
  session.StatusMode = mode;
  if (mode == kStatusModeEverybody) {
    watchers_.insert(&session);
  } else {
    watchers_.erase(&session);
  }
}

void SessionTable::AddSubscription(TSession& session, const std::string& uid) {
  std::lock_guard guard(lock_);
  auto& subscribed = session.Subscribed;
  // lower_bound needs Subscribed sorted by NoCaseLess; inserting at that position keeps it sorted,
  // and SameText catches a duplicate in another letter case.
  const auto at = std::lower_bound(subscribed.begin(), subscribed.end(), uid, NoCaseLess{});
  if (at != subscribed.end() && SameText(*at, uid)) return;
  subscribed.insert(at, uid);
  // A cleared list leaves its entries behind; one of them may already stand for this UID.
  const bool indexed = std::any_of(session.TrackEntries.begin(), session.TrackEntries.end(),
                                   [&](const auto& entry) { return SameText(entry->first, uid); });
  if (!indexed) session.TrackEntries.push_back(trackers_.emplace(uid, &session));
}

std::vector<TSession*> SessionTable::StatusAudience(std::string_view uid) {
  std::lock_guard guard(lock_);
  std::vector<TSession*> audience;
  // Kind and StatusMode are checked again here. The three checks exclude one another, so no
  // session is added twice.
  for (TSession* s : pipes_) {
    if (s->Kind == kSessionIncomingPipe || s->Kind == kSessionOutgoingPipe) audience.push_back(s);
  }
  for (TSession* s : watchers_) {
    if (s->Kind == kSessionClient && s->StatusMode == kStatusModeEverybody) audience.push_back(s);
  }
  const auto [first, last] = trackers_.equal_range(uid);
  for (auto it = first; it != last; ++it) {
    TSession* s = it->second;
    if (s->Kind == kSessionClient && s->StatusMode == kStatusModeTracked) audience.push_back(s);
  }
  return audience;
}

std::string SessionTable::PipeSessionOf(std::string_view pid) {
  std::lock_guard guard(lock_);
  // The index is ordered by address; the first in table order is the lowest session id.
  const TSession* incoming = nullptr;
  const TSession* incoming_live = nullptr;
  const TSession* outgoing = nullptr;
  // pipes_ is ordered by address, so comparing ids is what selects the lowest id, which is the
  // first session in table order.
  const auto keep_first = [](const TSession*& kept, const TSession* s) {
    if (kept == nullptr || CompareIdText(s->SessionID, kept->SessionID) < 0) kept = s;
  };
  for (const TSession* s : pipes_) {
    if (!SameText(s->PID, pid)) continue;
    if (s->Kind == kSessionIncomingPipe) {
      keep_first(incoming, s);
      if (s->ServerThread && s->ServerThread->connected()) keep_first(incoming_live, s);
    } else if (s->Kind == kSessionOutgoingPipe) {
      keep_first(outgoing, s);
    }
  }
  // For example, with a live incoming "B", an idle incoming "A" and an outgoing "0", the result is
  // "B". Without the live one it would be "A".
  const TSession* chosen = incoming_live != nullptr ? incoming_live : incoming != nullptr ? incoming : outgoing;
  return chosen != nullptr ? chosen->SessionID : std::string{};
}

// Only the link state, keys, credentials, identities, subscriptions and counters are reset. Kind,
// StatusMode, ServerID and the index fields stay as they were, and being static it cannot update
// the table's indexes.
void SessionTable::cClearSession(TSession& session) {
  session.SecurityAck = false;
  session.Connected = false;
  session.Active = false;
  session.Authenticated = false;
  session.Identified = false;
  session.PipeState = 0;
  session.ClientThread.reset();
  session.ServerThread.reset();
  session.ApiClient = false;
  session.EndBy = {};
  session.AccountLogon = false;
  // The cipher references are let go of; whoever else holds one keeps it alive.
  session.RSA.reset();
  session.DES.reset();
  session.DES3.reset();
  session.AES.reset();
  session.StreamKey.clear();
  session.Account.clear();
  session.Password.clear();
  session.UID.clear();
  session.PID.clear();
  session.SIP.clear();
  session.DIP.clear();
  session.Name.clear();
  session.Subscribed.clear();
  session.BytesTotal = 0;
  session.MessageBytes = 0;
  session.StatusBytes = 0;
  session.DeleteOnClose = false;
}

template <class T, class F>
T SessionTable::Read(std::string_view session_id, std::string_view routine, T fallback, F read) {
  try {
    std::lock_guard guard(lock_);
    const auto found = by_id_.find(session_id);
    // An unknown id gives the fallback, the same as a failure, without a log line.
    if (found == by_id_.end()) return fallback;
    return read(*found->second);
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), routine));
    return fallback;
  }
}

std::vector<std::string> SessionTable::cGetSessionsByType(int kind) {
  try {
    std::lock_guard guard(lock_);
    std::vector<std::string> ids;
    // The vector is walked, so ids come out in table order.
    for (const auto& session : sessions_) {
      if (session->Kind == kind) ids.push_back(session->SessionID);
    }
    return ids;
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), "cGetSessionsByType"));
    return {};
  }
}

namespace {

// Outgoing pipe and audit sessions reach their peer through the client thread's TCP client, and
// other kinds through the accepted link. The result is null when either is missing.
std::shared_ptr<Connection> LinkOf(const TSession& s) {
  if (s.Kind == kSessionOutgoingPipe || s.Kind == kSessionAudit) {
    return s.ClientThread ? s.ClientThread->TcpClient() : nullptr;
  }
  return s.ServerThread;
}

}  // namespace

std::shared_ptr<Connection> SessionTable::cGetSessionSocket(std::string_view session_id) {
  return Read(session_id, "cGetSessionSocket", std::shared_ptr<Connection>{},
              [](TSession& s) -> std::shared_ptr<Connection> {
                auto link = LinkOf(s);
                return link && link->connected() ? link : nullptr;
              });
}

std::shared_ptr<Connection> SessionTable::cGetSessionLink(std::string_view session_id) {
  return Read(session_id, "cGetSessionLink", std::shared_ptr<Connection>{},
              [](TSession& s) { return LinkOf(s); });
}

int SessionTable::cGetSessionType(std::string_view session_id) {
  return Read(session_id, "cGetSessionType", 0, [](TSession& s) { return s.Kind; });
}

std::string SessionTable::cGetSessionUID(std::string_view session_id) {
  return Read(session_id, "cGetSessionUID", std::string{}, [](TSession& s) { return s.UID; });
}

std::string SessionTable::cGetSessionPID(std::string_view session_id) {
  return Read(session_id, "cGetSessionPID", std::string{}, [](TSession& s) { return s.PID; });
}

std::string SessionTable::cGetSessionName(std::string_view session_id) {
  return Read(session_id, "cGetSessionName", std::string{}, [](TSession& s) { return s.Name; });
}

bool SessionTable::cIsSessionAuthenticated(std::string_view session_id) {
  return Read(session_id, "cIsSessionAuthenticated", false, [](TSession& s) { return s.Authenticated; });
}

void SessionTable::cSetSessionBytes(std::string_view session_id, std::int32_t message_number, std::int64_t bytes,
                                    std::int64_t /*elapsed_ms: not kept*/) {
  // The lambda returns 0 only to fit Read's value type, and the result is discarded. BytesTotal
  // always grows; message numbers 4 and 100 also add to their own counters.
  Read(session_id, "cSetSessionBytes", 0, [&](TSession& s) {
    s.BytesTotal += bytes;
    if (message_number == 4) s.StatusBytes += bytes;
    if (message_number == 100) s.MessageBytes += bytes;
    return 0;
  });
}

// A linear walk in table order returns the first pipe session whose ServerID matches byte for
// byte, letter case included.
std::string SessionTable::cGetSessionFromServer(std::string_view server_id) {
  try {
    std::lock_guard guard(lock_);
    for (const auto& session : sessions_) {
      if ((session->Kind == kSessionIncomingPipe || session->Kind == kSessionOutgoingPipe) &&
          session->ServerID == server_id) {
        return session->SessionID;
      }
    }
    return {};
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), "cGetSessionFromServer"));
    return {};
  }
}

}  // namespace tavrel::server
