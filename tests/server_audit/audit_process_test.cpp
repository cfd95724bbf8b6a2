// The audit link of the built TavrelS program against a fake audit server on 127.0.0.1: the
// handshake for pairs of cipher codes, records queued while the link is not approved and
// replayed in order on request, a replay cut by the audit server, and the e-mail gateway's
// delivery reports.
#include <gtest/gtest.h>

#include <thread>

#include "protocol/date_time.h"
#include "protocol/status_record.h"
#include "server/links/pipe_link.h"
#include "tests/server_audit/audit_fake.h"
#include "tests/server_pipes/pipe_process.h"
#include "tests/server_smtp/mail_sink.h"

namespace tavrel::server::audit_test {
namespace {

using pipe_test::PipeServer;
using pipe_test::WaitUntil;
namespace cm = testing::client_msg;

constexpr char kName[] = "Ledger";
constexpr char kPasswordText[] = "Audit-Secret-Text-77";

void ConfigureAudit(PipeServer& server, const std::string& address,
                    const std::function<void(store::ServerSettings&)>& more = {}) {
  server.Configure([&](store::ServerSettings& s) {
    s.AuditEnable = true;
    s.AuditIP = address;
    s.AuditName = kName;
    if (more) more(s);
  });
}

// ---- the queue table beside the server ----

struct QueuedRow {
  double logged = 0;
  Bytes stream;
};

void AddQueued(const std::string& folder, const std::vector<QueuedRow>& rows) {
  store::ServerTables tables(folder, [](std::string_view text) { ADD_FAILURE() << text; });
  ASSERT_TRUE(tables.cCreateTDAuditQueue());
  {
    store::TableUse use = tables.Use(store::TableId::kAuditQueue);
    ASSERT_TRUE(use);
    sqlite::Transaction transaction(*use);
    for (const QueuedRow& row : rows) {
      const store::Field fields[] = {{"Logged", row.logged}, {"Stream", row.stream}};
      sqlite::Error error;
      ASSERT_TRUE(store::InsertRow(*use, store::kAuditQueueLayout, fields, error)) << error.message;
    }
    ASSERT_TRUE(transaction.Commit());
  }
  tables.CloseSharedTables();
}

// The rows in table order; none when the table cannot be read right now.
std::optional<std::vector<QueuedRow>> Queued(const std::string& folder) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(std::filesystem::path(folder) / "TDAuditQueue", sqlite::Database::Access::kReadOnly,
                                   &error);
  if (!db) return std::nullopt;
  std::vector<QueuedRow> rows;
  const bool read = store::ReadRows(
      *db, store::kAuditQueueLayout,
      [&](const store::RowView& row) {
        rows.push_back({row.Real("Logged"), row.Blob("Stream")});
        return true;
      },
      error);
  if (!read) return std::nullopt;
  return rows;
}

TaggedRecord Marked(std::int32_t number, const std::string& mark, std::size_t padding = 0) {
  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.AddString(am::tag::kText, mark);
  if (padding > 0) record.AddString(105, std::string(padding, 'p'));
  return record;
}

// ---- the handshake ----

struct CipherPair {
  std::int32_t server;
  std::int32_t audit;
  // An audit account and password to send.
  bool secrets = true;
};

class AuditHandshake : public ::testing::TestWithParam<CipherPair> {};

// The audit server leads; the server answers each step with the tags and cipher codes of the
// link, logs the lines of a dial, the ciphers and the approval, and then reports a status. The
// password goes only into the logon record, never into the log (trace on).
TEST_P(AuditHandshake, AnswersEveryStepThenReportsAndNeverLogsThePassword) {
  const auto server_code = GetParam().server;
  const auto audit_code = GetParam().audit;
  const bool secrets = GetParam().secrets;
  const bool keyed = KeyedCode(server_code) || KeyedCode(audit_code);
  const std::string account = secrets ? "auditor" : "";
  const std::string password = secrets ? kPasswordText : "";
  AuditListener listener;
  PipeServer server("S");
  ConfigureAudit(server, listener.address(), [&](store::ServerSettings& s) {
    s.Encrypt = server_code;
    s.AuditAccount = account;
    s.AuditPassword = password;
    s.AuditOrg = "Harbour Office";
    s.AuditLoc = "Dock 4";
    s.AuditStatus = false;
    s.Trace = true;
  });
  server.Start();
  auto fake = listener.Accept(audit_code);
  ASSERT_TRUE(fake);
  const auto t = fake->Handshake();
  if (!keyed && secrets) {
    // Without a key on either side the account would travel under the fixed key: it is not sent.
    EXPECT_FALSE(t.logon);
    EXPECT_TRUE(server.WaitLog("Security: " + std::string(kName) + " audit and reporting: the audit account is not "
                               "sent without the audit server's key; set the server's cipher (Encrypt) to 102 to "
                               "105."));
    server.Stop();
    return;
  }
  ASSERT_TRUE(t.approved) << "the handshake stopped";

  EXPECT_EQ(t.connect->code, kCipherFixedStream);
  EXPECT_EQ(TagsOf(t.connect->record), (std::vector<std::int32_t>{128, 101}));
  EXPECT_EQ(t.connect->record.cGetString(128), kName);
  EXPECT_EQ(t.connect->record.cGetInteger(101), server_code);
  EXPECT_EQ(t.identify->code, kCipherFixedStream);
  EXPECT_EQ(TagsOf(t.identify->record), (keyed ? std::vector<std::int32_t>{106, 111} : std::vector<std::int32_t>{}));

  // A logon with nothing secret in it goes under the fixed key when there is no other.
  EXPECT_EQ(t.logon->code, keyed ? kCipherRSA : kCipherFixedStream);
  EXPECT_EQ(TagsOf(t.logon->record), (std::vector<std::int32_t>{127, 128, 112, 113, 129, 130, 133}));
  EXPECT_EQ(t.logon->record.cGetString(127), life_test::ReadSettings(server.folder()).ID);
  EXPECT_EQ(t.logon->record.cGetString(128), kName);
  EXPECT_EQ(t.logon->record.cGetString(112), account);
  EXPECT_EQ(t.logon->record.cGetString(113), password);
  EXPECT_EQ(t.logon->record.cGetString(129), "Harbour Office");
  EXPECT_EQ(t.logon->record.cGetString(130), "Dock 4");
  EXPECT_FALSE(t.logon->record.cGetBoolean(133));

  const std::map<std::int32_t, std::int32_t> key_tag{{102, 107}, {103, 108}, {104, 109}, {105, 110}};
  EXPECT_EQ(t.security->code, KeyedCode(server_code) ? kCipherRSA : kCipherFixedStream);
  EXPECT_EQ(TagsOf(t.security->record),
            (KeyedCode(server_code) ? std::vector<std::int32_t>{key_tag.at(server_code)} : std::vector<std::int32_t>{}));
  EXPECT_EQ(t.approved->code, server_code);

  ASSERT_TRUE(server.WaitLog(std::string(kName) + " audit and reporting has connected."));
  EXPECT_EQ(server.Count("The server is attempting to establish an audit and reporting connection from " +
                         std::string(kName) + " to " + listener.address()),
            1);
  EXPECT_EQ(server.Count("The server is attempting to authenticate the audit and reporting connection to " +
                         listener.address()),
            1);
  EXPECT_EQ(server.Count(kName + CipherLineText(" Audit: ", audit_code, false)), 1);
  EXPECT_EQ(server.Count(kName + CipherLineText(" Audit: ", server_code, true)), 1);
  EXPECT_GE(server.CountStarting("TRACE: cOutAuditDispatch 1004 "), 1);
  EXPECT_GE(server.CountStarting("TRACE: cOutAuditDispatched 1004 "), 1);

  // A status of a client reaches the audit server under the server's own cipher.
  const std::string uid = CreateUniqueID();
  auto client = server.Online(uid, "Ada");
  ASSERT_TRUE(client);
  std::optional<Got> status;
  ASSERT_TRUE(WaitUntil([&] {
    status = fake->ReadUntil(am::kStatus, 1s);
    return status && ReadStatus(status->record).uid == uid;
  }));
  EXPECT_EQ(status->code, server_code);

  fake.reset();
  EXPECT_TRUE(server.WaitLog(std::string(kName) + " audit and reporting has disconnected."));
  server.Stop();
  for (const std::string& line : server.Log()) EXPECT_EQ(line.find(kPasswordText), std::string::npos) << line;
  server.ExpectNoExceptions();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, AuditHandshake,
                         ::testing::Values(CipherPair{106, 106}, CipherPair{106, 106, false}, CipherPair{104, 102},
                                           CipherPair{106, 105}, CipherPair{103, 106}),
                         [](const auto& info) {
                           return "S" + std::to_string(info.param.server) + "A" + std::to_string(info.param.audit) +
                                  (info.param.secrets ? "" : "NoSecrets");
                         });

// A key that does not verify against its signature gets no answer and no line; the link stays
// open, and a key that verifies is then answered with the server's own.
TEST(AuditIdentify, AKeyThatDoesNotVerifyIsLeftUnanswered) {
  AuditListener listener;
  PipeServer server("S");
  ConfigureAudit(server, listener.address());
  server.Start();
  auto fake = listener.Accept(kCipherDES);
  ASSERT_TRUE(fake);
  TaggedRecord connect = TaggedRecord::WithMessage(am::kAuditConnect);
  connect.AddInteger(am::tag::kCipherMethod, kCipherDES);
  ASSERT_TRUE(fake->Send(connect, kCipherFixedStream));
  ASSERT_TRUE(fake->ReadUntil(am::kAuditConnect));
  // The cipher line follows the answer.
  ASSERT_TRUE(server.WaitLog(kName + CipherLineText(" Audit: ", kCipherFixedStream, true)));

  RsaKey key;
  key.set_key_size_code(2);
  ASSERT_TRUE(key.Generate());
  const Bytes public_key = key.PublicKeyBytes();
  Bytes bad = key.Sign(public_key).value_or("");
  bad[bad.size() / 2] ^= 0x01;
  const std::size_t lines = server.Log().size();
  struct Case {
    const char* what;
    std::optional<Bytes> key, signature;
  };
  for (const Case& c : {Case{"a flipped signature bit", public_key, bad}, Case{"no signature", public_key, {}},
                        Case{"no key", {}, key.Sign(public_key)}, Case{"a key that is no key", Bytes("not a key"), bad}}) {
    TaggedRecord identify = TaggedRecord::WithMessage(am::kAuditIdentify);
    if (c.key) identify.AddStream(am::tag::kPublicKey, *c.key);
    if (c.signature) identify.AddStream(am::tag::kKeySignature, *c.signature);
    ASSERT_TRUE(fake->Send(identify, kCipherFixedStream));
    EXPECT_TRUE(fake->Drain(300ms).empty()) << c.what;
  }
  // The key pair made for the check announces itself; the failed checks add nothing else.
  const auto log = server.Log();
  for (std::size_t i = lines; i < log.size(); ++i) {
    EXPECT_TRUE(log[i].starts_with("Security: The server is making a digital certificate")) << log[i];
  }

  TaggedRecord identify = TaggedRecord::WithMessage(am::kAuditIdentify);
  identify.AddStream(am::tag::kPublicKey, public_key).AddStream(am::tag::kKeySignature, *key.Sign(public_key));
  ASSERT_TRUE(fake->Send(identify, kCipherFixedStream));
  const auto answer = fake->ReadUntil(am::kAuditIdentify);
  ASSERT_TRUE(answer);
  EXPECT_EQ(TagsOf(answer->record), (std::vector<std::int32_t>{106, 111}));
  server.Stop();
  server.ExpectNoExceptions();
}

// ---- the queue ----

// While the link is not approved nothing reaches the listener, not even after an approval that
// skips the logon: records go to the queue, whose rows older than AuditDays leave from the front.
// On request the approved link gets them in order, and the table is empty afterwards.
TEST(AuditQueue, KeepsRecordsUntilApprovedAndReplaysThemInOrder) {
  AuditListener listener;
  PipeServer server("S");
  ConfigureAudit(server, listener.address(), [](store::ServerSettings& s) {
    s.AuditQueueEnable = true;
    s.AuditDays = 7;
  });
  const double now = NowAsDateTime();
  const TaggedRecord stale = Marked(1900, "stale"), older = Marked(100, "older"), young = Marked(1800, "young");
  AddQueued(server.folder(), {{now - 30, stale.bytes()}, {now - 8, older.bytes()}, {now - 1, young.bytes()}});
  server.Start();
  auto fake = listener.Accept(kCipherSessionStream);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->Send(am::kAuditApproved, kCipherFixedStream));

  const std::string uid = CreateUniqueID();
  auto client = server.Online(uid, "Ada");
  ASSERT_TRUE(client);
  std::vector<QueuedRow> rows;
  ASSERT_TRUE(WaitUntil([&] {
    rows = Queued(server.folder()).value_or(std::vector<QueuedRow>{});
    return rows.size() >= 2 && TaggedRecord(rows.back().stream).MessageNumber() == am::kStatus;
  }));
  EXPECT_EQ(rows.front().stream, young.bytes()) << "the expired rows leave from the front";
  EXPECT_EQ(ReadStatus(TaggedRecord(rows.back().stream)).uid, uid);
  EXPECT_TRUE(fake->Drain(500ms).empty()) << "nothing goes to a link that is not approved";
  EXPECT_EQ(server.Count(std::string(kName) + " audit and reporting has connected."), 0);

  ASSERT_TRUE(fake->Handshake().approved);
  ASSERT_TRUE(server.WaitLog(std::string(kName) + " audit and reporting has connected."));
  rows = *Queued(server.folder());
  ASSERT_TRUE(fake->Send(am::kAuditQueueRequest, kCipherFixedStream));
  for (const QueuedRow& row : rows) {
    const auto got = fake->Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, kCipherFixedStream);
    EXPECT_EQ(got->record.bytes(), row.stream);
  }
  ASSERT_TRUE(server.WaitLog(std::string(kName) + " audit and reporting is done sending queued records."));
  EXPECT_EQ(server.Count(std::string(kName) + " audit and reporting is sending " + std::to_string(rows.size()) +
                         " queued records."),
            1);
  EXPECT_TRUE(Queued(server.folder()).value_or(std::vector<QueuedRow>{{}}).empty());
  server.Stop();
  server.ExpectNoExceptions();
}

// An audit server that stops reading after a few records and then resets the link: the replay
// stops with the aborting line, and the rows not yet written stay queued, in order.
TEST(AuditQueue, AReplayCutByTheAuditServerKeepsTheUnsentRows) {
  constexpr int kRows = 300;
  AuditListener listener(4096);
  PipeServer server("S");
  ConfigureAudit(server, listener.address(), [](store::ServerSettings& s) { s.AuditQueueEnable = true; });
  std::vector<QueuedRow> rows;
  const double now = NowAsDateTime();
  for (int i = 0; i < kRows; ++i) rows.push_back({now, Marked(am::kStatus, std::to_string(i), 64 * 1024).bytes()});
  AddQueued(server.folder(), rows);
  server.Start();
  auto fake = listener.Accept(kCipherSessionStream, 30s, true);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->Handshake().approved);
  ASSERT_TRUE(fake->Send(am::kAuditQueueRequest, kCipherFixedStream));
  for (int i = 0; i < 3; ++i) {
    const auto got = fake->Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->record.cGetString(am::tag::kText), std::to_string(i));
  }
  // The audit server stops reading: the replay waits with the rows not yet written still queued
  // (records only held in memory would be lost with the link).
  std::size_t before = kRows + 1, now_left = kRows;
  ASSERT_TRUE(WaitUntil([&] {
    before = now_left;
    std::this_thread::sleep_for(300ms);
    now_left = Queued(server.folder()).value_or(std::vector<QueuedRow>(before)).size();
    return now_left == before;
  }));
  EXPECT_GT(now_left, 0u);
  fake.reset();

  ASSERT_TRUE(server.WaitLog(std::string(kName) + " audit and reporting is aborting sending queued records."));
  EXPECT_EQ(server.Count(std::string(kName) + " audit and reporting is sending 300 queued records."), 1);
  EXPECT_EQ(server.Count(std::string(kName) + " audit and reporting is done sending queued records."), 0);
  const auto left = Queued(server.folder());
  ASSERT_TRUE(left && !left->empty());
  const int first = std::stoi(std::string(TaggedRecord(left->front().stream).cGetString(am::tag::kText)));
  EXPECT_GE(first, 3) << "the rows read by the audit server are gone";
  EXPECT_EQ(static_cast<int>(left->size()), kRows - first) << "every later row stays";
  EXPECT_EQ(left->back().stream, rows.back().stream);
  server.Stop();
  server.ExpectNoExceptions();
}

// ---- with the e-mail gateway ----

// A message to a local user and two e-mail addresses: the audit server gets the relayed copy, a
// delivery with state 1 for the local user and, once the mail is out, one with state 2 for each
// address.
TEST(AuditReports, MailToTwoAddressesGivesTwoDeliveriesByEMail) {
  smtp_test::MailSink sink({});
  ASSERT_NE(sink.port(), 0);
  AuditListener listener;
  PipeServer server("S");
  ConfigureAudit(server, listener.address(), [&](store::ServerSettings& s) {
    s.SMTPEnable = true;
    s.SMTPIP = sink.address();
  });
  server.Start();
  auto fake = listener.Accept(kCipherSessionStream);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(fake->Handshake().approved);

  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), channel = CreateUniqueID(), mid = CreateUniqueID();
  auto alice = server.Online(ua, "Alice");
  auto bob = server.Online(ub, "Bob");
  ASSERT_TRUE(alice && bob);
  TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
  join.AddString(9, channel).AddString(10, ub).AddString(10, "SMTP=bob.home@example.com").AddString(10, "SMTP=team@example.org");
  TaggedRecord message = pipe_test::Message(channel, mid, ua, "Alice", "Release plan", false);
  // The gateway mails the "SMTP=" recipients the message names.
  message.AddString(102, "SMTP=bob.home@example.com").AddString(102, "SMTP=team@example.org");
  message.AddString(141, "alice@example.com");
  ASSERT_TRUE(alice->Send(join));
  ASSERT_TRUE(alice->Send(message));
  ASSERT_TRUE(alice->Send(pipe_test::LeaveAll(channel)));
  ASSERT_EQ(sink.WaitMails(1).size(), 1u);

  std::vector<std::tuple<std::string, std::string, std::int32_t>> deliveries;  // UID, identity, state
  bool relayed = false;
  WaitUntil([&] {
    while (auto got = fake->Read(200ms)) {
      if (got->number == cm::kMessage) relayed = relayed || got->record.cGetString(101) == mid;
      if (got->number != am::kMessageDelivered) continue;
      EXPECT_EQ(got->record.cGetString(am::tag::kMID), mid);
      EXPECT_GT(got->record.cGetDateTime(am::tag::kDeliveryTime), 0);
      deliveries.emplace_back(got->record.cGetString(am::tag::kUID), got->record.cGetString(am::tag::kIdentity),
                              got->record.cGetInteger(am::tag::kDeliveryState));
    }
    return deliveries.size() >= 3;
  });
  EXPECT_TRUE(relayed);
  const std::vector<std::tuple<std::string, std::string, std::int32_t>> expected{
      {ub, "Bob", 1},
      {"SMTP=bob.home@example.com", "SMTP=bob.home@example.com", 2},
      {"SMTP=team@example.org", "SMTP=team@example.org", 2}};
  EXPECT_EQ(deliveries, expected);
  server.Stop();
  server.ExpectNoExceptions();
}

}  // namespace
}  // namespace tavrel::server::audit_test
