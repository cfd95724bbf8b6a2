// The e-mail gateway in-process against a real mail server on 127.0.0.1: queuing, runs, tries,
// the audit copies, the safe forms of the mail's headers, and runs that never hold up queuing
// or the timer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite_database.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/links/smtp_gateway.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/server_context.h"
#include "tests/server_smtp/mail_sink.h"

namespace tavrel::server::smtp_test {
namespace {

// One audit call's arguments; the defaulted == lets tests compare whole lists.
struct Delivery {
  std::string mid, uid, identity;
  std::int32_t state = 0;
  bool operator==(const Delivery&) const = default;
};

// Records every delivery audit. The mutex lets the test read the list while a run on another
// thread may still be recording.
class RecordingAudit : public AuditLink {
 public:
  void cOutMessageDeliveredAudit(const std::string& mid, const std::string& uid, const std::string& identity,
                                 std::int32_t state) override {
    std::lock_guard guard(lock_);
    deliveries_.push_back({mid, uid, identity, state});
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard guard(lock_);
    return deliveries_;
  }

 private:
  std::mutex lock_;
  std::vector<Delivery> deliveries_;
};

// The parts of one queue row the tests check: the decoded SMTP address list, the tries left, and
// the message id read back from the stored record.
struct QueueRow {
  std::vector<std::string> smtp;
  std::int64_t attempts = 0;
  std::string mid;
};

// The defaults give two SMTP recipients and one local name, "Carol", which the gateway must not
// mail.
struct MessageParts {
  std::string mid = CreateUniqueID();
  std::string sender_identity = "Alice Example";
  std::string sender_email = "alice@example.com";
  std::string subject = "Quarterly figures";
  std::string body = "<html><body><p>The figures are <b>in</b>.</p><p>See you &amp; bye</p></body></html>";
  std::vector<std::string> recipients = {"SMTP=bob@example.com", "Carol", "SMTP=carol@example.org"};
};

// Builds message number 100, with each recipient followed by a tag-108 "name" entry. The sender
// address is left out when empty.
TaggedRecord MakeMessage(const MessageParts& m) {
  TaggedRecord record = TaggedRecord::WithMessage(100);
  record.AddString(9, CreateUniqueID()).AddString(101, m.mid);
  for (const std::string& r : m.recipients) record.AddString(102, r).AddString(108, "name");
  record.AddString(103, m.sender_identity).AddString(105, m.subject).AddString(109, CreateUniqueID());
  if (!m.sender_email.empty()) record.AddString(smtp_tag::kSenderEMail, m.sender_email);
  record.AddStream(104, m.body);
  return record;
}

class GatewayTest : public ::testing::Test {
 protected:
  // The queue table must exist before the gateway is built. The callback only sets run_flag_,
  // which tests read to see whether the gateway asked for a run.
  GatewayTest() : ctx_(ServerOptions{data_.path(), {}}), tables_(data_.path(), [](std::string_view) {}), settings_(tables_) {
    EXPECT_TRUE(tables_.cCreateTDSMTPQueue());
    ctx_.handlers().audit = &audit_;
    gateway_ = std::make_unique<SMTPGateway>(ctx_, settings_, tables_, [this] { run_flag_ = true; });
  }
  // The gateway is destroyed before the shared tables are closed.
  ~GatewayTest() override {
    gateway_.reset();
    tables_.CloseSharedTables();
  }

  // `attempts` is the number of tries a newly queued row gets; rows already queued keep their own
  // count.
  void UseMailServer(const std::string& address, std::int32_t attempts = 5) {
    settings_.Update([&](store::ServerSettings& s) {
      s.SMTPEnable = true;
      s.SMTPIP = address;
      s.SMTPAttempts = attempts;
    });
  }
  // One whole run, as the timer starts it.
  void Run() {
    // cProcessSMTPQueue starts a run, and EndRun finishes it, so its results are visible once Run
    // returns.
    gateway_->cProcessSMTPQueue();
    gateway_->EndRun();
  }
  std::vector<QueueRow> Rows() {
    std::vector<QueueRow> rows;
    store::TableUse use = tables_.Use(store::TableId::kSMTPQueue);
    EXPECT_TRUE(use);
    if (!use) return rows;
    sqlite::Error error;
    store::ReadRows(*use, store::kSMTPQueueLayout, [&](const store::RowView& row) {
      // The stored Stream blob is parsed back into a record to recover the message id in field
      // 101.
      rows.push_back({store::DecodeTextList(row.Blob("SMTP")), row.Int("Attempts"),
                      std::string(TaggedRecord(row.Blob("Stream")).cGetString(101))});
      return true;
    }, error);
    return rows;
  }
  std::vector<std::string> Log() const { return life_test::LogTexts(data_ / "TavrelS.log"); }
  bool Logged(std::string_view text) const { return life_test::Count(Log(), text) > 0; }

  TempFolder data_{"tavrel-smtp"};
  ServerContext ctx_;
  store::ServerTables tables_;
  store::SettingsTable settings_;
  RecordingAudit audit_;
  std::atomic<bool> run_flag_{false};
  std::unique_ptr<SMTPGateway> gateway_;
};

TEST_F(GatewayTest, TwoRecipientsGetOneMailAndTwoAuditCopies) {
  MailSink sink({});
  ASSERT_NE(sink.port(), 0);
  UseMailServer(sink.address());
  MessageParts parts;
  parts.subject = "Quarterly figures \xE2\x80\x94 f\xC3\xBCr alle";

  // Queuing alone requests a run and logs 2 recipients, because only the "SMTP=" entries count.
  gateway_->cOutStreamEchoSMTP(MakeMessage(parts));
  EXPECT_TRUE(run_flag_);
  EXPECT_TRUE(Logged("SMTP: Alice Example is sending a message to 2 recipients."));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].smtp, (std::vector<std::string>{"bob@example.com", "carol@example.org"}));
  // A fresh row holds the full 5 tries set by UseMailServer.
  EXPECT_EQ(rows[0].attempts, 5);

  Run();
  const auto mails = sink.WaitMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, (std::vector<std::string>{"bob@example.com", "carol@example.org"}));
  // Without accounts the server vouches for no user's address: the mail is the server's, and
  // answers go to the user.
  EXPECT_EQ(mails[0].mail_from, "tavrel@127.0.0.1");
  EXPECT_NE(mails[0].raw.find("\r\nReply-To: alice@example.com\r\n"), std::string::npos) << mails[0].raw;
  EXPECT_EQ(mails[0].subject, parts.subject);
  EXPECT_EQ(mails[0].body, "The figures are in.\nSee you & bye\n");
  EXPECT_FALSE(mails[0].tls);
  EXPECT_EQ(mails[0].login, "");
  EXPECT_TRUE(Rows().empty());
  // One audit copy per SMTP recipient, with state 2, and the uid and identity both set to the
  // "SMTP=" recipient text.
  EXPECT_EQ(audit_.Deliveries(),
            (std::vector<Delivery>{{parts.mid, "SMTP=bob@example.com", "SMTP=bob@example.com", 2},
                                   {parts.mid, "SMTP=carol@example.org", "SMTP=carol@example.org", 2}}));
  EXPECT_TRUE(Logged("SMTP: Sending 1 queued messages."));
  EXPECT_TRUE(Logged("SMTP: 1 messages sent."));

  // Nothing left: the next turn starts no run.
  Run();
  // The count stays at 1, so the second Run started no send.
  EXPECT_EQ(life_test::Count(Log(), "SMTP: Sending 1 queued messages."), 1);
}

// A sender that logged on with an account mails from its own address.
TEST_F(GatewayTest, WithAccountsTheMailComesFromTheUser) {
  MailSink sink({});
  ASSERT_NE(sink.port(), 0);
  UseMailServer(sink.address());
  // With UserAccounts on, the envelope sender is the user's own address, and Reply-To still names
  // it.
  settings_.Update([](store::ServerSettings& s) { s.UserAccounts = true; });
  gateway_->cOutStreamEchoSMTP(MakeMessage({}));
  Run();
  const auto mails = sink.WaitMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].mail_from, "alice@example.com");
  EXPECT_NE(mails[0].raw.find("\r\nReply-To: alice@example.com\r\n"), std::string::npos) << mails[0].raw;
}

// The first row gets 1 try and the second 3, and the sink refuses both. After one run the first
// row's only try is spent and the row is gone, while the second has 2 left. Two more runs take it
// to 0, each logging one failure; no mail and no audit copy results.
TEST_F(GatewayTest, RefusedMailUsesUpItsTries) {
  MailSink sink({.port = 0, .refuse = true, .auth = {}, .tls = false});
  ASSERT_NE(sink.port(), 0);
  UseMailServer(sink.address(), 1);
  MessageParts last_try;
  gateway_->cOutStreamEchoSMTP(MakeMessage(last_try));
  UseMailServer(sink.address(), 3);
  MessageParts more_tries;
  gateway_->cOutStreamEchoSMTP(MakeMessage(more_tries));

  Run();
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mid, more_tries.mid);
  EXPECT_EQ(rows[0].attempts, 2);
  EXPECT_TRUE(Logged("SMTP: 2 queued messages failed."));
  EXPECT_TRUE(audit_.Deliveries().empty());
  EXPECT_TRUE(sink.Mails().empty());
  // The mail client's own error text reaches the log.
  bool client_error = false;
  // 550 is the refusal the sink answers with; the test needs it to appear in an SMTP log line.
  for (const auto& line : Log()) client_error = client_error || (line.starts_with("SMTP: ") && line.find("550") != std::string::npos);
  EXPECT_TRUE(client_error);

  Run();
  Run();
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(life_test::Count(Log(), "SMTP: 1 queued messages failed."), 2);
}

TEST_F(GatewayTest, MailQueuedWhileTheServerIsDownIsSentWhenItIsBack) {
  // Held while the mail server is down, so that nothing else listens there meanwhile; the mail
  // server binds it later all the same.
  const life_test::ReservedPort reserved;
  const int port = reserved.port();
  ASSERT_NE(port, 0);
  UseMailServer("127.0.0.1:" + std::to_string(port));
  MessageParts first, second;
  first.subject = "first";
  second.subject = "second";
  gateway_->cOutStreamEchoSMTP(MakeMessage(first));
  gateway_->cOutStreamEchoSMTP(MakeMessage(second));

  Run();
  EXPECT_TRUE(Logged("SMTP: 2 queued messages failed."));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // A failed connection costs each row one try: 5 becomes 4.
  EXPECT_EQ(rows[0].attempts, 4);
  EXPECT_EQ(rows[1].attempts, 4);

  MailSink sink({.port = port, .refuse = false, .auth = {}, .tls = false});
  ASSERT_EQ(sink.port(), port);
  Run();
  const auto mails = sink.WaitMails(2);
  ASSERT_EQ(mails.size(), 2u);
  // A run walks the queue from its last row to its first.
  EXPECT_EQ(mails[0].subject, "second");
  EXPECT_EQ(mails[1].subject, "first");
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Logged("SMTP: 2 messages sent."));
  // 4 = 2 mails times the 2 SMTP recipients each message has.
  EXPECT_EQ(audit_.Deliveries().size(), 4u);
}

TEST_F(GatewayTest, HeadersCannotBeInjected) {
  MailSink sink({});
  ASSERT_NE(sink.port(), 0);
  UseMailServer(sink.address());
  MessageParts parts;
  parts.subject = "Hello\r\nBcc: eve@example.com\r\nX-Evil: 1";
  // A sender address that is not one address is not used at all.
  parts.sender_email = "alice@example.com\r\nCc: eve@example.com";
  // Only bob passes. The comma list, the display-name form and the address with CR LF are all
  // rejected, so the log reports 1 recipient and names the comma entry as invalid.
  parts.recipients = {"SMTP=bob@example.com", "SMTP=carol@example.org,eve@example.com", "SMTP=Eve <eve@example.com>",
                      "SMTP=dave@example.net\r\nBcc: eve@example.com"};
  gateway_->cOutStreamEchoSMTP(MakeMessage(parts));
  EXPECT_TRUE(Logged("SMTP: Alice Example is sending a message to 1 recipients."));
  EXPECT_TRUE(Logged("SMTP: carol@example.org,eve@example.com is not a valid e-mail address."));

  Run();
  const auto mails = sink.WaitMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, (std::vector<std::string>{"bob@example.com"}));
  EXPECT_EQ(mails[0].mail_from, "tavrel@127.0.0.1");
  // Each CR LF in the subject became one blank, so Bcc and X-Evil stay text inside Subject.
  EXPECT_EQ(mails[0].subject, "Hello Bcc: eve@example.com X-Evil: 1");
  EXPECT_EQ(mails[0].headers, (std::vector<std::string>{"Date", "From", "Reply-To", "To", "Subject", "Message-ID",
                                                        "MIME-Version", "Content-Type", "Content-Transfer-Encoding"}));
  // No raw line ends with eve's address, so none of the injected addresses became a header line of
  // its own.
  EXPECT_EQ(mails[0].raw.find("eve@example.com\r\n"), std::string::npos);
}

TEST_F(GatewayTest, StartTlsAndLoginWhenAnAccountIsSet) {
  MailSink sink({.port = 0, .refuse = false, .auth = "mailer:s3cret-Pa55", .tls = true});
  ASSERT_NE(sink.port(), 0);
  UseMailServer(sink.address());
  settings_.Update([](store::ServerSettings& s) {
    s.SMTPAccount = "mailer";
    // The password is stored the way the gateway reads it back, through cEncryptString.
    s.SMTPPassword = cEncryptString("s3cret-Pa55");
  });
  gateway_->cOutStreamEchoSMTP(MakeMessage({}));
  Run();
  const auto mails = sink.WaitMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].tls);
  EXPECT_EQ(mails[0].login, "mailer");

  // A wrong password is refused and kept for the next try; no password reaches the log.
  settings_.Update([](store::ServerSettings& s) { s.SMTPPassword = cEncryptString("wrong-Pa55"); });
  gateway_->cOutStreamEchoSMTP(MakeMessage({}));
  Run();
  // The first mail was already sent, so the one row left is the message refused with the wrong
  // password.
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(Logged("SMTP: 1 queued messages failed."));
  for (const auto& line : Log()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-Pa55"), std::string::npos) << line;
  }
}

TEST_F(GatewayTest, NothingToMailQueuesNothing) {
  UseMailServer("127.0.0.1:25");
  MessageParts no_mail;
  // A local name, a "G=" entry and an invalid SMTP address leave no address to mail to.
  no_mail.recipients = {"Carol", "G=Sales", "SMTP=not an address"};
  gateway_->cOutStreamEchoSMTP(MakeMessage(no_mail));
  TaggedRecord not_a_message = MakeMessage({});
  not_a_message.bytes()[4] = 101;  // message number 101, after its length field
  gateway_->cOutStreamEchoSMTP(not_a_message);
  // Neither record queues a row or requests a run, and Run then starts nothing.
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(run_flag_);
  Run();
  EXPECT_FALSE(gateway_->RunActive());
  for (const auto& line : Log()) EXPECT_FALSE(line.starts_with("SMTP: Sending")) << line;
}

// A listener that takes the gateway's connection and says nothing until told to hang up.
class SilentServer {
 public:
  // Binds a loopback address with port 0, so the system picks a free port, and reads that port
  // back with getsockname. port_ stays 0 if any step fails.
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    HangUp();
    ::close(listener_);
  }
  int port() const { return port_; }
  // True once a client has connected.
  bool Accept() {
    pollfd wait{listener_, POLLIN, 0};
    // Waits at most 30000 ms for a connection.
    if (::poll(&wait, 1, 30000) != 1) return false;
    client_ = ::accept(listener_, nullptr, nullptr);
    return client_ >= 0;
  }
  void HangUp() {
    if (client_ >= 0) ::close(client_);
    // Setting -1 makes a second HangUp, like the one in the destructor, do nothing.
    client_ = -1;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
};

TEST_F(GatewayTest, ARunHoldsUpNeitherQueuingNorTheTimer) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  UseMailServer("127.0.0.1:" + std::to_string(silent.port()));
  MessageParts first;
  gateway_->cOutStreamEchoSMTP(MakeMessage(first));
  // Only starts the run. It then blocks on the silent server while the test goes on, which
  // RunActive confirms.
  gateway_->cProcessSMTPQueue();
  // The run now waits for the mail server's greeting.
  ASSERT_TRUE(silent.Accept());
  EXPECT_TRUE(gateway_->RunActive());

  MessageParts second;
  gateway_->cOutStreamEchoSMTP(MakeMessage(second));
  // Queuing still works while the run waits, adding a second row.
  EXPECT_EQ(Rows().size(), 2u);
  run_flag_ = false;
  gateway_->cProcessSMTPQueue();
  // A tick during a run starts no second run but asks for another one.
  EXPECT_TRUE(run_flag_) << "a tick during a run asks for another";
  EXPECT_TRUE(gateway_->RunActive());

  silent.HangUp();
  // The hang-up makes the run's send fail, and EndRun then records that result.
  gateway_->EndRun();
  EXPECT_TRUE(Logged("SMTP: 1 queued messages failed."));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].attempts, 4);  // tried by the run
  EXPECT_EQ(rows[1].attempts, 5);  // queued during it
}

// Both rows are queued and the run is blocked on the silent server when shutdown is set. The run
// must end on its own, with no try used and both rows reported as failed.
TEST_F(GatewayTest, ShutdownEndsARunEarly) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  UseMailServer("127.0.0.1:" + std::to_string(silent.port()));
  gateway_->cOutStreamEchoSMTP(MakeMessage({}));
  gateway_->cOutStreamEchoSMTP(MakeMessage({}));
  gateway_->cProcessSMTPQueue();
  ASSERT_TRUE(silent.Accept());
  ctx_.SetShutdown();
  ASSERT_TRUE(life_test::WaitUntil([&] { return !gateway_->RunActive(); }, 30s));
  gateway_->EndRun();
  // The send cut short costs no try; the other row was never tried.
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].attempts, 5);
  EXPECT_EQ(rows[1].attempts, 5);
  EXPECT_TRUE(Logged("SMTP: 2 queued messages failed."));
  // No run starts while shutting down.
  gateway_->cProcessSMTPQueue();
  // Once shutdown is set, a tick starts no new run.
  EXPECT_FALSE(gateway_->RunActive());
}

}  // namespace
}  // namespace tavrel::server::smtp_test
