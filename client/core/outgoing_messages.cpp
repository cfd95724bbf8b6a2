#include "client/core/outgoing_messages.h"

#include "client/core/guard.h"
#include "protocol/body_text.h"
#include "protocol/compression.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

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
    if (const auto limit = parts_.size_limit(); limit && static_cast<std::int64_t>(body.size()) > *limit) {
      ++refused_;
      parts_.log.cWriteLog("The message is larger than the server allows and was not sent.");
      return;
    }
    const std::string channel = CreateUniqueID();
    const std::string mid = CreateUniqueID();
    if (channel.empty() || mid.empty()) throw std::runtime_error("No message id could be made");

    TaggedRecord message = TaggedRecord::WithMessage(100);
    message.AddString(9, channel);
    message.AddString(101, mid);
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
    if (body.size() > kCompressBodyAbove) {
      message.AddStream(kTagBodyCompressed, CompressStream(body));
    } else {
      message.AddStream(kTagBody, body);
    }
    if (!run.ServerMode) {
      parts_.channels.cOutJoin(channel, composer.recipients);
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
    Pending pending{mid, channel, composer.recipients, message};
    if (!parts_.session_ready()) {
      // No link: the user is told as before and nothing is kept. A link whose session is not
      // approved yet would have the message dropped: it goes out after the approval.
      if (!parts_.link_up()) {
        parts_.channels.cOutJoin(channel, composer.recipients);
        parts_.sender.cOutStream(message, {}, parts_.link.session_cipher_code);
        parts_.channels.cOutLeaveAll(channel);
        return;
      }
    } else {
      FollowLink();
      Transmit(pending);
      Query();
      pending.query = queries_sent_;
    }
    went_out = true;
    ++sent_;
    parts_.history.AddMessageItem({}, message, kFolderSent, nullptr, true, parts_.now());
    pending_.push_back(std::move(pending));
    if (pending_.size() > kMaxPendingMessages) {
      parts_.log.cWriteLog("The server has not confirmed message " + pending_.front().mid + "; it is no longer sent again.");
      pending_.pop_front();
    }
  });
  return went_out;
}

void OutgoingMessages::Transmit(Pending& pending) {
  parts_.channels.cOutJoin(pending.channel, pending.recipients);
  parts_.sender.cOutStream(pending.message, {}, parts_.link.session_cipher_code);
  parts_.channels.cOutLeaveAll(pending.channel);
  pending.link = query_link_;
  pending.query = 0;
}

void OutgoingMessages::Query() {
  parts_.sender.cOutStream(TaggedRecord::WithMessage(kMsgUserQuery), {}, parts_.link.session_cipher_code);
  ++queries_sent_;
}

void OutgoingMessages::FollowLink() {
  const std::uint64_t link = parts_.link_id();
  if (link == query_link_) return;
  query_link_ = link;
  queries_sent_ = 0;
  queries_answered_ = 0;
}

void OutgoingMessages::Confirm(const std::function<bool(const Pending&)>& proven) {
  const auto before = pending_.size();
  std::erase_if(pending_, proven);
  delivered_ += static_cast<int>(before - pending_.size());
}

void OutgoingMessages::OnApproved() {
  Guarded(parts_.log, "OnApproved", [&] {
    if (!parts_.state.run.ServerMode || !parts_.session_ready()) return;
    FollowLink();
    if (pending_.empty()) return;
    for (Pending& pending : pending_) Transmit(pending);
    Query();
    for (Pending& pending : pending_) pending.query = queries_sent_;
  });
}

void OutgoingMessages::cInUserQuery(const TaggedRecord&) {
  Guarded(parts_.log, "cInUserQuery", [&] {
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
    if (!record.Has(kKeepLocation) || record.cGetBoolean(kKeepLocation)) return;
    const std::uint64_t link = parts_.link_id();
    if (link != query_link_) return;
    Confirm([&](const Pending& p) { return p.link == link && p.query != 0; });
  });
}

void SendingWindows::SendComposed() {
  for (const auto& [id, composer] : inner_.composers()) {
    if (!composer.sent || done_.contains(id)) continue;
    done_.insert(id);
    if (send_) send_(composer);
  }
}

void SendingWindows::BSendClick(WindowId composer) {
  inner_.BSendClick(composer);
  SendComposed();
}

void SendingWindows::cMessageSimple(const RecipientList& recipients, std::string_view subject, std::string_view text,
                                    bool reply_allowed, bool mark_read, bool hide) {
  inner_.cMessageSimple(recipients, subject, text, reply_allowed, mark_read, hide);
  SendComposed();
}

void SendingWindows::cSendAutoReply(const TaggedRecord& message) {
  inner_.cSendAutoReply(message);
  SendComposed();
}

}  // namespace tavrel::client
