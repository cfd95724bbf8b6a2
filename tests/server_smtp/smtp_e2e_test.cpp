// The e-mail gateway in the built TavrelS program: a client sends a message whose channel holds a
// local member and two "SMTP=" recipients; with SMTPEnable on one mail reaches the mail server on
// 127.0.0.1, with it off nothing is queued.
#include <gtest/gtest.h>

#include "platform/single_instance.h"
#include "platform/sqlite/sqlite_database.h"
#include "protocol/unique_id.h"
#include "server/life/life_cycle.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"
#include "tests/peer/test_client.h"
#include "tests/server_smtp/mail_sink.h"

namespace tavrel::server::smtp_test {
namespace {

using testing::TestClient;
namespace cm = testing::client_msg;

// Runs the built server program as a child process, with its own data and lock folders and a
// client port from the reserved one. The gateway settings are written before the process starts,
// because it reads them only at start.
class GatewayProcess : public ::testing::Test {
 protected:
  void Start(bool smtp_enable, const std::string& smtp_ip) {
    port_ = reserved_port_.port();
    life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
      life_test::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(port_);
      s.SMTPEnable = smtp_enable;
      s.SMTPIP = smtp_ip;
    });
    const ChildProcess::Options options = life_test::ServerProcess(TAVREL_SERVER_PROGRAM, data_, locks_);
    server_ = std::make_unique<ChildProcess>(options);
    // Waits for either the start text in the log or the process exiting. The next assertion tells
    // these two outcomes apart.
    ASSERT_TRUE(WaitUntil([&] { return life_test::Count(Log(), kStartedText) > 0 || !server_->running(); }));
    ASSERT_TRUE(server_->running());
  }
  void Stop() {
    ASSERT_TRUE(server_->Signal(SIGTERM));
    // A clean stop on SIGTERM must exit with code 0.
    EXPECT_EQ(server_->Wait(), 0);
    server_.reset();
  }
  std::vector<std::string> Log() const { return life_test::LogTexts(data_ / "TavrelS.log"); }

  // Logs on with the given uid and no credentials, sends an "Available" status under `identity`,
  // and waits until a status record whose field 113 equals the uid comes back. Returns null when
  // logon is not approved.
  std::unique_ptr<TestClient> Online(const std::string& uid, const std::string& identity) {
    testing::LogonOutcome outcome = testing::LogonOutcome::kTimeout;
    auto client = testing::Logon("127.0.0.1", port_, uid, "", "", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::LogonOutcome::kApproved) << testing::OutcomeName(outcome);
    if (!client || outcome != testing::LogonOutcome::kApproved) return nullptr;
    EXPECT_TRUE(client->SendStatus(testing::MakeStatus(uid, 1, "Available", identity)));
    const bool seen = WaitUntil([&] {
      auto status = client->ReadUntil(cm::kStatus, 1s);
      return status && status->record.cGetString(113) == uid;
    });
    EXPECT_TRUE(seen);
    return client;
  }

  // Alice writes to Bob and to two e-mail addresses; Bob receives the relayed copy.
  TaggedRecord SendToBobAndTwoAddresses() {
    const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), channel = CreateUniqueID();
    auto a = Online(ua, "Alice");
    auto b = Online(ub, "Bob");
    EXPECT_TRUE(a && b);
    TaggedRecord message = TaggedRecord::WithMessage(cm::kMessage);
    if (!a || !b) return message;
    // The recipient list mixes Bob's local name with two "SMTP=" addresses. The stream is HTML,
    // which the tests expect to arrive as plain text.
    message.AddString(9, channel)
        .AddString(101, CreateUniqueID())
        .AddString(102, "Bob")
        .AddString(102, "SMTP=bob.home@example.com")
        .AddString(102, "SMTP=team@example.org")
        .AddString(103, "Alice")
        .AddString(105, "Release plan")
        .AddString(109, ua)
        .AddString(141, "alice@example.com")
        .AddStream(104, "<html><body><p>Ship it on <i>Friday</i>.</p></body></html>");
    TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
    // The join makes Bob and both SMTP= addresses channel members before the message is sent. The
    // leave afterwards ends Alice's membership.
    join.AddString(9, channel).AddString(10, ub).AddString(10, "SMTP=bob.home@example.com").AddString(10, "SMTP=team@example.org");
    TaggedRecord leave = TaggedRecord::WithMessage(cm::kLeaveAll);
    leave.AddString(9, channel);
    EXPECT_TRUE(a->Send(join));
    EXPECT_TRUE(a->Send(message));
    EXPECT_TRUE(a->Send(leave));
    // The gateway's part of the echo comes before the delivery to the members.
    EXPECT_TRUE(b->ReadUntil(cm::kMessage, 10s));
    return message;
  }

  // Opens the queue database read-only. -1 means it could not be opened or counted, which is
  // distinct from 0 for an empty queue.
  std::int64_t QueuedRows() const {
    sqlite::Error error;
    auto db = sqlite::Database::Open(data_ / "TDSMTPQueue", sqlite::Database::Access::kReadOnly, &error);
    if (!db) return -1;
    return store::CountRows(*db, store::kSMTPQueueLayout, error).value_or(-1);
  }

  TempFolder data_{"tavrel-smtp-data"};
  TempFolder locks_{"tavrel-smtp-locks"};
  life_test::ReservedPort reserved_port_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

// With the gateway on, both addresses share one mail, the server is the envelope sender, and the
// queue ends empty once the send is logged.
TEST_F(GatewayProcess, MessageToTwoAddressesArrivesAsOneMail) {
  MailSink sink({});
  ASSERT_NE(sink.port(), 0);
  Start(true, sink.address());
  SendToBobAndTwoAddresses();
  const auto mails = sink.WaitMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, (std::vector<std::string>{"bob.home@example.com", "team@example.org"}));
  // Without accounts the sender's address is only its client's word: the mail comes from the
  // server, and answers go to Alice.
  EXPECT_EQ(mails[0].mail_from, "tavrel@127.0.0.1");
  EXPECT_NE(mails[0].raw.find("\r\nFrom: tavrel@127.0.0.1\r\n"), std::string::npos) << mails[0].raw;
  EXPECT_NE(mails[0].raw.find("\r\nReply-To: alice@example.com\r\n"), std::string::npos) << mails[0].raw;
  EXPECT_EQ(mails[0].subject, "Release plan");
  EXPECT_EQ(mails[0].body, "Ship it on Friday.\n");
  // The send happens after Bob's delivery, so the test waits for the log line. The next checks
  // then confirm each line appeared only once.
  EXPECT_TRUE(WaitUntil([&] { return life_test::Count(Log(), "SMTP: 1 messages sent.") == 1; }));
  EXPECT_EQ(life_test::Count(Log(), "SMTP: Alice is sending a message to 2 recipients."), 1);
  EXPECT_EQ(QueuedRows(), 0);
  Stop();
}

// With the gateway off, nothing is queued, logged or sent. The log and the sink are read after
// Stop, so any late activity would already show.
TEST_F(GatewayProcess, GatewayOffQueuesAndSendsNothing) {
  MailSink sink({});
  ASSERT_NE(sink.port(), 0);
  Start(false, sink.address());
  SendToBobAndTwoAddresses();
  EXPECT_EQ(QueuedRows(), 0);
  Stop();
  for (const auto& line : Log()) EXPECT_FALSE(line.starts_with("SMTP: ")) << line;
  EXPECT_TRUE(sink.Mails().empty());
}

}  // namespace
}  // namespace tavrel::server::smtp_test
