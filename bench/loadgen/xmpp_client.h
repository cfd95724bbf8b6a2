#pragma once
// A small XMPP client for the side-by-side runs against Prosody and ejabberd: stream open,
// in-band registration (XEP-0077) when asked, SASL PLAIN, stream restart, resource bind,
// session, initial presence, then stanzas both ways; an IQ ping to the server (XEP-0199) is the
// fence (a server handles one stream's stanzas in order). Plain TCP on 127.0.0.1 only.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/loadgen/event_loop.h"

namespace tavrel::loadgen {

// One element of a stanza with its children; names keep their prefixes ("stream:features").
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  std::string text;

  // Empty when absent.
  std::string_view Attribute(std::string_view key) const;
  // The first child of that name (and namespace, when given); null when there is none.
  const XmlElement* Child(std::string_view child_name, std::string_view xmlns = {}) const;
};

// An incremental tokenizer for what XMPP servers send: the stream's opening tag, then complete
// top-level elements one by one. Handles split input, attributes in either quote, the five named
// and numeric character references, self-closing tags, and skips declarations and comments
// (no CDATA or DTDs: servers send neither).
class XmlStreamReader {
 public:
  enum class Event { kNone, kStreamOpen, kElement, kStreamClose, kError };
  void Feed(std::string_view data) { buffer_.append(data); }
  // The next event; kNone when more input is needed. `element` holds a kElement's stanza.
  Event Next(XmlElement& element);
  // Forgets everything (a stream restart after authentication).
  void Reset();

 private:
  std::string buffer_;
  std::size_t pos_ = 0;
  std::vector<XmlElement> open_;  // elements begun inside the stream
  bool in_stream_ = false;
};

std::string XmlEscape(std::string_view text);

struct XmppAccount {
  std::string user;
  std::string password;
  std::string resource = "load";
  bool register_first = false;  // in-band registration before logging in
  bool send_presence = true;    // initial presence (offline messages come after it)
};

class XmppClient;

class XmppRole {
 public:
  virtual ~XmppRole() = default;
  // Logged in, bound, presence sent and a first ping answered.
  virtual void OnReady(XmppClient& client) = 0;
  virtual void OnStanza(XmppClient& client, const XmlElement& stanza) = 0;
  // The answer to Ping(): every stanza sent before it has been handled.
  virtual void OnPong(XmppClient& client) = 0;
  virtual void OnClosed(XmppClient& client) = 0;
  virtual void Pump(XmppClient&) {}
};

class XmppClient final : public Connection {
 public:
  enum class Stage { kConnecting, kFeatures, kRegister, kAuth, kRestart, kBind, kSession, kFirstPing, kReady, kFailed };

  XmppClient(Worker& worker, XmppRole& role, std::uint64_t index, std::string domain, XmppAccount account);

  void SendRaw(std::string_view xml) { Write(xml); }
  // A message with a body, asking for a receipt (XEP-0184) unless told not to; type "chat" or
  // "groupchat".
  void SendMessage(std::string_view to, std::string_view id, std::string_view body, std::string_view type,
                   bool ask_receipt = true);
  // The receipt for message `id`.
  void SendReceipt(std::string_view to, std::string_view id);
  void Ping();
  // Ends the stream and closes.
  void Leave();

  std::uint64_t index() const { return index_; }
  Stage stage() const { return stage_; }
  bool ready() const { return stage_ == Stage::kReady; }
  const std::string& user() const { return account_.user; }
  const std::string& domain() const { return domain_; }
  std::string bare_jid() const { return account_.user + "@" + domain_; }
  const std::string& failure() const { return failure_; }

  bool leaving = false;  // closed on purpose, not dropped
  std::uint64_t sent = 0;
  std::uint64_t received = 0;

 protected:
  void OnConnected() override;
  void OnData(ByteView data) override;
  void OnClosed() override { role_.OnClosed(*this); }
  void Pump() override { role_.Pump(*this); }

 private:
  void OpenStream();
  void Handle(const XmlElement& element);
  void Authenticate();
  void Fail(std::string why);

  XmppRole& role_;
  std::uint64_t index_;
  std::string domain_;
  XmppAccount account_;
  Stage stage_ = Stage::kConnecting;
  bool session_needed_ = false;
  std::string failure_;
  XmlStreamReader reader_;
  std::uint64_t next_ping_ = 0;
};

}  // namespace tavrel::loadgen
