#pragma once
// The e-mail gateway: a relayed Message (100) with "SMTP=" recipients is queued in TDSMTPQueue
// and sent later, one e-mail per queued message to all its addresses, by a queue thread that
// the timer starts; each queued e-mail has a bounded number of tries. Every e-mail sent is
// reported to the audit link as a delivery with state 2. The mail text is built here (plain
// text, UTF-8) and handed to the mail server by libcurl.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/record_codec.h"
#include "server/base/handlers.h"

namespace tavrel::store {
class ServerTables;
class SettingsTable;
}  // namespace tavrel::store

namespace tavrel::server {

class ServerContext;
class ServerLife;

// Tags of a Message (100) the gateway reads.
namespace smtp_tag {
inline constexpr std::int32_t kMID = 101, kSenderIdentity = 103, kSubject = 105, kSenderEMail = 141;
}

// The delivery state of an e-mail in the audit copies.
inline constexpr std::int32_t kDeliveredByEMail = 2;
// The mail server's port when its address names none.
inline constexpr int kDefaultSMTPPort = 25;

// ---- the mail text ----

// One plain address "local@domain" (dot-atom local part of ASCII letters, digits and the
// printable specials; domain of letter-digit-hyphen labels), nothing else: no display name,
// no second address, no blanks or control characters.
bool IsMailAddress(std::string_view text);

// A header value on one line: CR, LF and NUL (and every other control character) cannot
// start a new header; a run of line ends becomes one blank, a tab a blank, the rest is dropped.
std::string HeaderText(std::string_view text);

// "Name: value" and its CRLF, folded below 78 characters where blanks allow; a value that is not
// plain printable ASCII (or that could be taken for an encoded word) is written as RFC 2047
// encoded words in UTF-8. The value goes through HeaderText first.
std::string EncodeHeader(std::string_view name, std::string_view value);

// The From of a mail whose sender the server cannot vouch for: the relay account when it is an
// address, else "tavrel@" + the relay's host.
std::string ServerSenderAddress(std::string_view relay_account, std::string_view relay_host);

struct MailMessage {
  std::string from;             // checked address
  std::string reply_to;         // checked address; the From when empty
  std::vector<std::string> to;  // checked addresses
  std::string subject;
  std::string text;  // plain text, "\n" line ends
};

// The whole RFC 5322 message: Date, From, Reply-To, To, Subject, Message-ID, MIME headers for
// text/plain in UTF-8 (7bit when plain ASCII with short lines, else quoted-printable), the body.
std::string ComposeMail(const MailMessage& mail, std::chrono::system_clock::time_point date,
                        std::string_view message_id);

// The Date header's value: "Mon, 02 Jan 2006 15:04:05 +0100" in local time.
std::string MailDate(std::chrono::system_clock::time_point when);

struct MailServer {
  std::string host;
  int port = kDefaultSMTPPort;
};
// SMTPIP: a host name or IPv4 address, optionally ":" and a port; a port that is not a valid
// non-zero number gives the default. None when the host is empty or holds characters no host
// name has.
std::optional<MailServer> ParseMailServer(std::string_view smtp_ip);

// ---- the gateway ----

class SMTPGateway final : public MailGateway {
 public:
  // `set_run_flag` sets the timer's run-e-mail-queue flag; `now` gives the date-time (the
  // clock when empty).
  SMTPGateway(ServerContext& ctx, store::SettingsTable& settings, store::ServerTables& tables,
              std::function<void()> set_run_flag, std::function<double()> now = {});
  // Waits for a run in progress; it stops early once the server shuts down.
  ~SMTPGateway() override;
  SMTPGateway(const SMTPGateway&) = delete;
  SMTPGateway& operator=(const SMTPGateway&) = delete;

  // Queues a relayed Message for its "SMTP=" recipients and asks the timer for a run.
  void cOutStreamEchoSMTP(const TaggedRecord& record) override;
  // Appends a queue row with the full number of tries; false when it could not be stored.
  bool cOutStreamSMTPQueue(const TaggedRecord& record, const std::vector<std::string>& recipients);
  // The timer's task: starts a queue run over the rows queued now, unless one is running (then
  // the timer is asked to try again on its next tick). Never waits for the mail server.
  void cProcessSMTPQueue();
  // Sends one e-mail; the sender is `sender`, else the record's SenderEMail, else the first
  // recipient, whichever is first a valid address.
  bool cOutStreamSMTP(const TaggedRecord& record, const std::vector<std::string>& recipients,
                      const std::string& sender);
  // The mail client's error text.
  void cOutSMTPError(std::string_view text);

  // Waits until a run in progress has ended (shutdown; tests).
  void EndRun();
  bool RunActive();

 private:
  friend class TSMTPQueueThread;

  double Now() const;
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  // The end of a run, from its own thread.
  void RunEnded();

  ServerContext& ctx_;
  store::SettingsTable& settings_;
  store::ServerTables& tables_;
  std::function<void()> set_run_flag_;
  std::function<double()> now_;

  std::mutex run_lock_;
  bool active_ = false;
  std::jthread thread_;
};

// Makes the gateway of a starting server, installs it as the e-mail area and runs its queue
// from the timer; the run in progress ends with the other client threads at shutdown.
void InstallSMTPGateway(ServerLife& life);

}  // namespace tavrel::server
