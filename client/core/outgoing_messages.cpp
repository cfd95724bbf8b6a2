/*
 * Builds outgoing Message records and follows them until the server is known to hold them. Send
 * turns the composer into a record and hands it to SendRecord. In peer mode SendRecord writes it
 * at once; in server mode it keeps a Pending copy, writes it through Transmit and marks the link's
 * next UserQuery on it. cInUserQuery, OnUserDisconnect and OnServerNotice settle kept messages
 * through Confirm, and OnApproved writes the unsettled ones again on a new link. Sweep removes
 * settled messages, but never while `sending_` shows a write under way, because writing can run
 * events that call back into this class. SendingWindows forwards composer actions to the headless
 * windows and then sends each composer they marked sent, once.
 */
#include "client/core/outgoing_messages.h"

#include <algorithm>

#include "client/core/guard.h"
#include "protocol/body_text.h"
#include "protocol/compression.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

// Only these four characters are replaced, so the line can sit inside the HTML body. Every other
// byte is copied as it is.
std::string Escaped(std::string_view line) {
  std::string out;
  for (char c : line) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Each line becomes its escaped text followed by "<br>", with a "\r" before the "\n" dropped.
// "a\r\n\nb" gives "a<br><br>b<br>". A final "\n" adds no empty line, because the loop stops when
// start reaches the size, and empty text gives only the html and body tags.
std::string BodyDocument(std::string_view text) {
  std::string document = "<html><body>";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    document += Escaped(line) + "<br>";
    start = end + 1;
  }
  document += "</body></html>";
  return document;
}

bool OutgoingMessages::Send(const HeadlessComposer& composer) {
  bool went_out = false;
  Guarded(parts_.log, "TFMessageOut.BSendClick", [&] {
    const ClientRunState& run = parts_.state.run;
    const std::string body = BodyDocument(composer.body);
    // The limit is checked against the escaped HTML document before any compression, so escaping
    // counts toward it. A refusal counts in `refused_` and nothing is written.
    if (const auto limit = parts_.size_limit(); limit && static_cast<std::int64_t>(body.size()) > *limit) {
      ++refused_;
      parts_.log.cWriteLog("The message is larger than the server allows and was not sent.");
      return;
    }
    const std::string channel = CreateUniqueID();
    const std::string mid = CreateUniqueID();
    // Throwing here ends the send before any record is written.
    if (channel.empty() || mid.empty()) throw std::runtime_error("No message id could be made");

    TaggedRecord message = TaggedRecord::WithMessage(100);
    message.AddString(9, channel);
    message.AddString(101, mid);
    // Each recipient's display text comes first, followed by its own member UIDs, so the order of
    // the records keeps the grouping.
    for (const Recipient& recipient : composer.recipients) {
      message.AddString(102, recipient.display);
      for (const std::string& object : recipient.objects) message.AddString(108, object);
    }
    message.AddString(103, parts_.helpers.cGetIdentity());
    message.AddString(109, run.OwnUID);
    message.AddString(105, composer.subject);
    message.AddDateTime(106, parts_.now());
    message.AddBoolean(100, composer.reply_allowed);
    message.AddBoolean(110, composer.mark_read);
    message.AddBoolean(111, composer.hide);
    message.AddBoolean(5, composer.receipt);
    // Only a body strictly above kCompressBodyAbove bytes is compressed, so a body of exactly
    // 250000 bytes goes plain.
    if (body.size() > kCompressBodyAbove) {
      message.AddStream(kTagBodyCompressed, CompressStream(body));
    } else {
      message.AddStream(kTagBody, body);
    }
    went_out = SendRecord(channel, composer.recipients, std::move(message));
  });
  return went_out;
}

bool OutgoingMessages::SendRecord(const std::string& channel, const RecipientList& recipients, TaggedRecord message) {
  bool went_out = false;
  Guarded(parts_.log, "SendRecord", [&] {
    const ClientRunState& run = parts_.state.run;
    // The id is taken from the record itself, because records built by other composers also arrive
    // here.
    const std::string mid(message.cGetString(101));
    // Peer mode keeps nothing. The message counts as sent and delivered, and goes into Sent
    // history, only when link_up reports that the record reached the link in full. LeaveAll
    // follows either way.
    if (!run.ServerMode) {
      parts_.channels.cOutJoin(channel, recipients);
      parts_.sender.cOutStream(message, {}, parts_.link.session_cipher_code);
      went_out = parts_.link_up();
      if (went_out) {
        ++sent_;
        ++delivered_;
        parts_.history.AddMessageItem({}, message, kFolderSent, nullptr, true, parts_.now());
      }
      parts_.channels.cOutLeaveAll(channel);
      return;
    }
    if (!parts_.session_ready() && !parts_.link_up()) {
      // No link: the user is told as before and nothing is kept.
      parts_.channels.cOutJoin(channel, recipients);
      parts_.sender.cOutStream(message, {}, parts_.link.session_cipher_code);
      parts_.channels.cOutLeaveAll(channel);
      return;
    }
    // From here on, server mode reports success even before the server holds the message, because
    // the kept copy goes out again after approval.
    went_out = true;
    ++sent_;
    parts_.history.AddMessageItem({}, message, kFolderSent, nullptr, true, parts_.now());
    // Kept before it goes out, so that a link coming back while it is being written sends it too.
    // A link whose session is not approved yet would have it dropped: the approval sends it.
    pending_.push_back(Pending{mid, channel, recipients, std::move(message)});
    if (!parts_.session_ready()) {
      Sweep();
      return;
    }
    // The index stays valid through the writes: new messages only join at the back, and only Sweep
    // removes elements, which it does not do while `sending_` is above zero.
    const std::size_t at = pending_.size() - 1;
    ++sending_;
    FollowLink();
    const std::uint64_t link = query_link_;
    Transmit(at);
    // A UserQuery is sent only when Transmit stamped the message on this same link and no
    // re-entrant OnApproved has already given it a query. Otherwise the newer link's approval
    // covers the message.
    if (pending_[at].link == link && pending_[at].query == 0 && parts_.link_id() == link) pending_[at].query = Query();
    --sending_;
    Sweep();
  });
  return went_out;
}

// Uses the link as FollowLink last set it. If the link changed while the writes ran, the message
// keeps its old stamp and the newer link's OnApproved writes it again.
void OutgoingMessages::Transmit(std::size_t at) {
  const std::uint64_t link = query_link_;
  // Writing may let events run (a new link, confirmations); the element stays where it is.
  parts_.channels.cOutJoin(pending_[at].channel, pending_[at].recipients);
  parts_.sender.cOutStream(pending_[at].message, {}, parts_.link.session_cipher_code);
  parts_.channels.cOutLeaveAll(pending_[at].channel);
  if (query_link_ != link || parts_.link_id() != link) return;  // a newer link has it in hand
  pending_[at].link = link;
  // A fresh write clears the old query, so only a UserQuery sent after this write can confirm it.
  pending_[at].query = 0;
}

// Queries on a link are numbered 1, 2 and so on from the last FollowLink. The server answers in
// order, so the nth answer proves every message stamped with a query number up to n.
std::uint64_t OutgoingMessages::Query() {
  const std::uint64_t query = ++queries_sent_;
  parts_.sender.cOutStream(TaggedRecord::WithMessage(kMsgUserQuery), {}, parts_.link.session_cipher_code);
  return query;
}

// A new link restarts the query and answer counts, so answers still in flight for an older link
// cannot confirm anything.
void OutgoingMessages::FollowLink() {
  const std::uint64_t link = parts_.link_id();
  if (link == query_link_) return;
  query_link_ = link;
  queries_sent_ = 0;
  queries_answered_ = 0;
}

// `delivered_` grows once per message, because messages already confirmed are skipped.
void OutgoingMessages::Confirm(const std::function<bool(const Pending&)>& proven) {
  for (Pending& p : pending_) {
    if (p.confirmed || !proven(p)) continue;
    p.confirmed = true;
    ++delivered_;
  }
  Sweep();
}

// Confirmed messages leave first, and then the oldest are dropped while the limits on count or
// bytes are exceeded. With 1001 kept, the front one goes. The newest message is always kept,
// whatever its size.
void OutgoingMessages::Sweep() {
  if (sending_ > 0) return;
  std::erase_if(pending_, [](const Pending& p) { return p.confirmed; });
  std::size_t bytes = 0;
  for (const Pending& p : pending_) bytes += p.message.size();
  while (pending_.size() > 1 && (pending_.size() > kMaxPendingMessages || bytes > kMaxPendingBytes)) {
    parts_.log.cWriteLog("The server has not confirmed message " + pending_.front().mid + "; it is no longer sent again.");
    bytes -= pending_.front().message.size();
    pending_.pop_front();
  }
}

// Messages counted here are those not yet confirmed, because confirmed ones can linger while a
// write is under way.
std::size_t OutgoingMessages::pending() const {
  return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), [](const Pending& p) { return !p.confirmed; }));
}

void OutgoingMessages::OnApproved() {
  Guarded(parts_.log, "OnApproved", [&] {
    if (!parts_.state.run.ServerMode || !parts_.session_ready()) return;
    FollowLink();
    if (pending_.empty()) return;
    ++sending_;
    const std::uint64_t link = query_link_;
    // The count is taken before writing, so a message that a re-entrant SendRecord adds during
    // these writes is left to its own send. One UserQuery then covers every message stamped on
    // this link.
    const std::size_t count = pending_.size();
    for (std::size_t at = 0; at < count; ++at) {
      if (!pending_[at].confirmed) Transmit(at);
    }
    if (query_link_ == link && parts_.link_id() == link) {
      const std::uint64_t query = Query();
      for (std::size_t at = 0; at < count; ++at) {
        if (pending_[at].link == link && pending_[at].query == 0) pending_[at].query = query;
      }
    }
    --sending_;
    Sweep();
  });
}

void OutgoingMessages::cInUserQuery(const TaggedRecord&) {
  Guarded(parts_.log, "cInUserQuery", [&] {
    // Ignores answers that came on another link and answers beyond the queries sent. If queries 1
    // and 2 are out, the first answer confirms only messages with query 1.
    if (parts_.link_id() != query_link_ || queries_answered_ >= queries_sent_) return;
    const std::uint64_t answered = ++queries_answered_;
    const std::uint64_t link = query_link_;
    Confirm([&](const Pending& p) { return p.link == link && p.query != 0 && p.query <= answered; });
  });
}

void OutgoingMessages::OnUserDisconnect(const TaggedRecord& record) {
  Guarded(parts_.log, "OnUserDisconnect", [&] {
    // Only the server's answer to an approved send-and-quit session's message drops the
    // location; a refused logon comes before any approval.
    constexpr std::int32_t kKeepLocation = 132;
    if (!parts_.state.start.SendAndQuit || !parts_.session_ready()) return;
    // Only a present and false value settles anything. Settling then takes every message on this
    // link that had a query after it.
    if (!record.Has(kKeepLocation) || record.cGetBoolean(kKeepLocation)) return;
    const std::uint64_t link = parts_.link_id();
    if (link != query_link_) return;
    Confirm([&](const Pending& p) { return p.link == link && p.query != 0; });
  });
}

bool OutgoingMessages::OnServerNotice(const TaggedRecord& record) {
  bool refused = false;
  Guarded(parts_.log, "OnServerNotice", [&] {
    constexpr std::int32_t kTagText = 16;
    if (!parts_.state.start.SendAndQuit || !parts_.session_ready()) return;
    const std::uint64_t link = parts_.link_id();
    if (link != query_link_) return;
    // These are marked confirmed so that Sweep removes them, but they count as refused rather than
    // delivered.
    for (Pending& p : pending_) {
      if (p.confirmed || p.link != link) continue;
      p.confirmed = true;  // taken out, but not delivered: a new run must send it again
      ++refused_;
      refused = true;
    }
    if (!refused) return;
    refusal_ = std::string(record.cGetString(kTagText));
    parts_.log.cWriteLog("Send and quit: the server did not take the message: " + refusal_);
    Sweep();
  });
  return refused;
}

// `done_` makes each composer go out once, even though every later action visits all composers
// again. A composer found while `send_` is empty is still recorded as done.
void SendingWindows::SendComposed() {
  for (const auto& [id, composer] : windows_.composers()) {
    if (!composer.sent || done_.contains(id)) continue;
    done_.insert(id);
    if (send_) send_(composer);
  }
}

// The inner windows act first so that the composer is already marked sent when SendComposed looks
// for it.
void SendingWindows::BSendClick(WindowId composer) {
  windows_.BSendClick(composer);
  SendComposed();
}

void SendingWindows::cMessageSimple(const RecipientList& recipients, std::string_view subject, std::string_view text,
                                    bool reply_allowed, bool mark_read, bool hide) {
  windows_.cMessageSimple(recipients, subject, text, reply_allowed, mark_read, hide);
  SendComposed();
}

void SendingWindows::cSendAutoReply(const TaggedRecord& message) {
  windows_.cSendAutoReply(message);
  SendComposed();
}

}  // namespace tavrel::client
