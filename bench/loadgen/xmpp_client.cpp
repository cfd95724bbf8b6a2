/*
 * Turns bytes from an XMPP server into events and uses them to step a client through login.
 * XmlStreamReader appends fed bytes to a buffer and reports the stream's opening tag. It then
 * builds each top-level element on a stack of open elements and returns it only once its end tag
 * arrives. XmppClient feeds each received chunk to the reader in OnData and hands every complete
 * element to Handle, where stage_ says which answer is awaited and each expected answer triggers
 * the next request. After the first pong, stanzas go to the role; Fail keeps the first reason,
 * sets kFailed and closes.
 */
#include "bench/loadgen/xmpp_client.h"

#include <cstdlib>

namespace tavrel::loadgen {
namespace {

// A server never sends a stanza this large here; anything larger is a broken stream.
constexpr std::size_t kMaxPending = 1 << 20;
// More than this many elements open at once, the stanza itself included, is an error.
constexpr std::size_t kMaxDepth = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// '=' ends a name too, so "a='1'" yields the key a with no whitespace needed.
bool IsNameEnd(char c) { return IsSpace(c) || c == '>' || c == '/' || c == '='; }

// Encodes one code point in one to four bytes; for example 0x41 becomes a single 'A' and 0xE9
// becomes C3 A9.
void AppendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Replaces character references; false on a malformed one.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      out.push_back(in[i]);
      continue;
    }
    // A reference runs to the next ';', and a '&' with no ';' after it fails the whole text.
    const auto end = in.find(';', i);
    if (end == std::string_view::npos) return false;
    const std::string_view ref = in.substr(i + 1, end - i - 1);
    if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "amp") out.push_back('&');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (ref.size() > 1 && ref[0] == '#') {
      // Only a lowercase x marks hex: "#x41" gives 65 ('A'), while "#X41" leaves strtoul stopped
      // at 'X' and fails. "#" alone and values above 0x10FFFF fail as well.
      const bool hex = ref[1] == 'x';
      const std::string digits(ref.substr(hex ? 2 : 1));
      char* stop = nullptr;
      const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      if (digits.empty() || *stop != '\0' || code > 0x10FFFF) return false;
      AppendUtf8(out, code);
    } else {
      return false;
    }
    i = end;
  }
  return true;
}

// Base64 with '=' padding: each group of up to three bytes is packed into 24 bits, zero-filled,
// and yields n+1 digits plus padding, so "ab" becomes "YWI=".
std::string Base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kDigits[(v >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return out;
}

}  // namespace

// The first attribute with that key wins; an absent key and an empty value both give an empty
// view.
std::string_view XmlElement::Attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return v;
  }
  return {};
}

// Only a literal xmlns attribute on the child counts; a namespace declared on an ancestor or
// through a prefix does not match.
const XmlElement* XmlElement::Child(std::string_view child_name, std::string_view xmlns) const {
  for (const XmlElement& c : children) {
    if (c.name == child_name && (xmlns.empty() || c.Attribute("xmlns") == xmlns)) return &c;
  }
  return nullptr;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Unread bytes are dropped along with the open elements, so the next tag must again be a stream
// header.
void XmlStreamReader::Reset() {
  buffer_.clear();
  pos_ = 0;
  open_.clear();
  in_stream_ = false;
}

XmlStreamReader::Event XmlStreamReader::Next(XmlElement& element) {
  for (;;) {
    // Consumed input goes once it is a good part of the buffer.
    if (pos_ > 4096 && pos_ * 2 > buffer_.size()) {
      // Erasing only after 4096 consumed bytes that are also more than half the buffer keeps the
      // cost of moving the tail in proportion to what was read. With 10000 buffered and 6000 read
      // the tail moves; with 3000 read it stays.
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    if (buffer_.size() - pos_ > kMaxPending) return Event::kError;
    const auto lt = buffer_.find('<', pos_);
    if (lt == std::string::npos) {
      // Text; kept until its element ends (whitespace between stanzas is dropped).
      if (!open_.empty()) {
        std::string text;
        // rfind looks at the last '&' in the whole buffer. Only when that '&' lies in the unread
        // text and no ';' follows does stop hold back: with "a &l" unread, "a " is appended and
        // "&l" waits.
        const std::size_t amp = buffer_.rfind('&');
        // A reference cut in two waits for its end.
        const std::size_t stop = amp != std::string::npos && amp >= pos_ && buffer_.find(';', amp) == std::string::npos
                                     ? amp
                                     : buffer_.size();
        if (!Unescape(std::string_view(buffer_).substr(pos_, stop - pos_), text)) return Event::kError;
        open_.back().text += text;
        pos_ = stop;
      } else {
        // Any text outside an element is skipped, not only whitespace.
        pos_ = buffer_.size();
      }
      return Event::kNone;
    }
    // An element has one text field, so text before and after a child is joined into it.
    if (lt > pos_ && !open_.empty()) {
      std::string text;
      if (!Unescape(std::string_view(buffer_).substr(pos_, lt - pos_), text)) return Event::kError;
      open_.back().text += text;
    }
    pos_ = lt;
    const std::string_view rest = std::string_view(buffer_).substr(pos_);
    // Waits for a second character, and for four after "<!", since only then can a comment be told
    // from another declaration.
    if (rest.size() < 2 || (rest[1] == '!' && rest.size() < 4)) return Event::kNone;
    if (rest[1] == '?' || rest.starts_with("<!--")) {
      const std::string_view close = rest[1] == '?' ? "?>" : "-->";
      const auto end = rest.find(close);
      if (end == std::string_view::npos) return Event::kNone;
      pos_ += end + close.size();
      continue;
    }
    if (rest[1] == '!') return Event::kError;
    const auto gt = rest.find('>');
    if (gt == std::string_view::npos) return Event::kNone;
    // Attribute values may not hold '>' unescaped in what servers send; they escape it.
    const std::string_view tag = rest.substr(1, gt - 1);
    pos_ += gt + 1;
    if (tag.starts_with('/')) {
      std::string_view name = tag.substr(1);
      while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
      // An end tag with nothing open can only be the stream's own end; any other name, or a second
      // stream end, is an error.
      if (open_.empty()) {
        if (in_stream_ && name == "stream:stream") {
          in_stream_ = false;
          return Event::kStreamClose;
        }
        return Event::kError;
      }
      if (open_.back().name != name) return Event::kError;
      XmlElement done = std::move(open_.back());
      open_.pop_back();
      // An element closing with nothing left open is a finished stanza; a nested one is moved into
      // its parent and parsing goes on.
      if (open_.empty()) {
        element = std::move(done);
        return Event::kElement;
      }
      open_.back().children.push_back(std::move(done));
      continue;
    }
    // In "<a x='1'/>" the slash is dropped before the name and attributes are read.
    const bool self_closing = tag.ends_with('/');
    const std::string_view body = self_closing ? tag.substr(0, tag.size() - 1) : tag;
    XmlElement started;
    std::size_t i = 0;
    while (i < body.size() && !IsNameEnd(body[i])) ++i;
    started.name = std::string(body.substr(0, i));
    if (started.name.empty()) return Event::kError;
    for (;;) {
      while (i < body.size() && IsSpace(body[i])) ++i;
      if (i >= body.size()) break;
      const std::size_t key_start = i;
      while (i < body.size() && !IsNameEnd(body[i])) ++i;
      const std::string_view key = body.substr(key_start, i - key_start);
      while (i < body.size() && IsSpace(body[i])) ++i;
      if (key.empty() || i >= body.size() || body[i] != '=') return Event::kError;
      ++i;
      while (i < body.size() && IsSpace(body[i])) ++i;
      if (i >= body.size() || (body[i] != '\'' && body[i] != '"')) return Event::kError;
      const char quote = body[i++];
      const auto end = body.find(quote, i);
      if (end == std::string_view::npos) return Event::kError;
      std::string value;
      if (!Unescape(body.substr(i, end - i), value)) return Event::kError;
      started.attributes.emplace_back(std::string(key), std::move(value));
      i = end + 1;
    }
    // Before the stream opens, the only accepted tag is a non-self-closing stream:stream. It is
    // returned with kStreamOpen and never pushed onto open_, which is why its end tag arrives with
    // open_ empty.
    if (!in_stream_) {
      if (started.name != "stream:stream" || self_closing) return Event::kError;
      in_stream_ = true;
      element = std::move(started);
      return Event::kStreamOpen;
    }
    if (self_closing) {
      if (open_.empty()) {
        element = std::move(started);
        return Event::kElement;
      }
      open_.back().children.push_back(std::move(started));
      continue;
    }
    if (open_.size() >= kMaxDepth) return Event::kError;
    open_.push_back(std::move(started));
  }
}

XmppClient::XmppClient(Worker& worker, XmppRole& role, std::uint64_t index, std::string domain, XmppAccount account)
    : Connection(worker), role_(role), index_(index), domain_(std::move(domain)), account_(std::move(account)) {}

// The reader is reset before the header is written, both at connection and after SASL success, so
// the server's answering stream header is read as a fresh kStreamOpen.
void XmppClient::OpenStream() {
  reader_.Reset();
  Write("<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "version='1.0' to='" + XmlEscape(domain_) + "'>");
}

void XmppClient::OnConnected() {
  stage_ = Stage::kFeatures;
  OpenStream();
}

void XmppClient::SendMessage(std::string_view to, std::string_view id, std::string_view body, std::string_view type,
                             bool ask_receipt) {
  std::string xml;
  xml.reserve(body.size() + to.size() + 160);
  xml += "<message to='";
  xml += XmlEscape(to);
  xml += "' id='";
  xml += XmlEscape(id);
  xml += "' type='";
  xml += type;
  xml += "'><body>";
  xml += XmlEscape(body);
  xml += ask_receipt ? "</body><request xmlns='urn:xmpp:receipts'/></message>" : "</body></message>";
  Write(xml);
}

// The receipt's own stanza id is the message id with an 'r' prefix; the received element names the
// original id.
void XmppClient::SendReceipt(std::string_view to, std::string_view id) {
  Write("<message to='" + XmlEscape(to) + "' id='r" + XmlEscape(id) + "'><received xmlns='urn:xmpp:receipts' id='" +
        XmlEscape(id) + "'/></message>");
}

void XmppClient::Ping() {
  Write("<iq type='get' id='ping" + std::to_string(next_ping_++) + "' to='" + XmlEscape(domain_) +
        "'><ping xmlns='urn:xmpp:ping'/></iq>");
}

// leaving is set before the close, so OnClosed can already tell a chosen departure from a dropped
// one.
void XmppClient::Leave() {
  leaving = true;
  Write("<presence type='unavailable'/></stream:stream>");
  Close();
}

// Only the first reason is kept; later calls still set kFailed and close again.
void XmppClient::Fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  stage_ = Stage::kFailed;
  Close();
}

// The PLAIN message is an empty authorization identity, then user and password, each preceded by a
// NUL byte, and is base64-encoded.
void XmppClient::Authenticate() {
  stage_ = Stage::kAuth;
  std::string credentials;
  credentials.push_back('\0');
  credentials += account_.user;
  credentials.push_back('\0');
  credentials += account_.password;
  Write("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + Base64(credentials) + "</auth>");
}

void XmppClient::OnData(ByteView data) {
  reader_.Feed(data);
  XmlElement element;
  while (open()) {
    element = XmlElement{};
    switch (reader_.Next(element)) {
      case XmlStreamReader::Event::kNone:
        return;
      case XmlStreamReader::Event::kStreamOpen:
        continue;
      case XmlStreamReader::Event::kElement:
        Handle(element);
        continue;
      case XmlStreamReader::Event::kStreamClose:
        Fail("the server closed the stream");
        return;
      case XmlStreamReader::Event::kError:
        Fail("malformed XML from the server");
        return;
    }
  }
}

void XmppClient::Handle(const XmlElement& e) {
  // A stream error ends the client at any stage. Its first child names the condition, or "?"
  // stands in when there is none.
  if (e.name == "stream:error") {
    Fail("stream error: " + (e.children.empty() ? std::string("?") : e.children.front().name));
    return;
  }
  switch (stage_) {
    case Stage::kFeatures:
      if (e.name != "stream:features") return;
      if (account_.register_first) {
        stage_ = Stage::kRegister;
        Write("<iq type='set' id='reg'><query xmlns='jabber:iq:register'><username>" + XmlEscape(account_.user) +
              "</username><password>" + XmlEscape(account_.password) + "</password></query></iq>");
      } else {
        Authenticate();
      }
      return;
    case Stage::kRegister:
      if (e.name != "iq" || e.Attribute("id") != "reg") return;
      // An account made before (a conflict) serves as well.
      if (e.Attribute("type") == "result" ||
          (e.Child("error") && e.Child("error")->Child("conflict", "urn:ietf:params:xml:ns:xmpp-stanzas"))) {
        Authenticate();
      } else {
        const XmlElement* error = e.Child("error");
        Fail("in-band registration refused: " +
             (error && !error->children.empty() ? error->children.front().name : std::string("?")));
      }
      return;
    case Stage::kAuth:
      if (e.name == "success") {
        stage_ = Stage::kRestart;
        OpenStream();
      } else if (e.name == "failure") {
        Fail("authentication failed: " + (e.children.empty() ? std::string("?") : e.children.front().name));
      }
      return;
    case Stage::kRestart: {
      if (e.name != "stream:features") return;
      if (!e.Child("bind", "urn:ietf:params:xml:ns:xmpp-bind")) {
        Fail("no resource binding offered");
        return;
      }
      const XmlElement* session = e.Child("session", "urn:ietf:params:xml:ns:xmpp-session");
      // Session establishment is requested only when the feature is offered without an optional
      // child.
      session_needed_ = session && !session->Child("optional");
      stage_ = Stage::kBind;
      Write("<iq type='set' id='bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>" +
            XmlEscape(account_.resource) + "</resource></bind></iq>");
      return;
    }
    case Stage::kBind:
      if (e.name != "iq" || e.Attribute("id") != "bind") return;
      if (e.Attribute("type") != "result") {
        Fail("resource binding refused");
        return;
      }
      if (session_needed_) {
        stage_ = Stage::kSession;
        Write("<iq type='set' id='sess'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>");
        return;
      }
      // Without a session step, control falls into the kSession case with stage_ still kBind. Its
      // checks are skipped, and presence and the first ping follow at once.
      [[fallthrough]];
    case Stage::kSession:
      if (stage_ == Stage::kSession) {
        if (e.name != "iq" || e.Attribute("id") != "sess") return;
        if (e.Attribute("type") != "result") {
          Fail("session refused");
          return;
        }
      }
      stage_ = Stage::kFirstPing;
      if (account_.send_presence) Write("<presence/>");
      Ping();
      return;
    case Stage::kFirstPing:
      // Any iq whose id starts with "ping" counts as the first answer, whatever its type; the role
      // hears OnReady once, on this transition.
      if (e.name == "iq" && e.Attribute("id").starts_with("ping")) {
        stage_ = Stage::kReady;
        role_.OnReady(*this);
        return;
      }
      // Stanzas that came with the presence (offline messages) are the role's.
      role_.OnStanza(*this, e);
      return;
    case Stage::kReady:
      // A get is excluded here, so a server ping whose id happens to start with "ping" is answered
      // below instead of being counted as a pong.
      if (e.name == "iq" && e.Attribute("id").starts_with("ping") && e.Attribute("type") != "get") {
        role_.OnPong(*this);
      } else if (e.name == "iq" && e.Attribute("type") == "get") {
        // Servers ping their clients too; an unanswered IQ would be an error.
        const std::string_view from = e.Attribute("from");
        // The reply echoes the request's id and, when the request had a from, addresses the reply
        // back to it.
        Write("<iq type='result' id='" + XmlEscape(e.Attribute("id")) + "'" +
              (from.empty() ? std::string() : " to='" + XmlEscape(from) + "'") + "/>");
      } else {
        role_.OnStanza(*this, e);
      }
      return;
    // Before connecting and after failure, input is ignored.
    case Stage::kConnecting:
    case Stage::kFailed:
      return;
  }
}

}  // namespace tavrel::loadgen
