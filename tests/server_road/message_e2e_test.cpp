// The main road end to end: the built TavrelS program in a temporary folder and scripted clients
// that run the whole handshake on the loopback. A message to an online user and the receipts
// both ways; a message to an offline user kept across a restart and fetched after logon; forged
// requests of a third client that change nothing.
#include <gtest/gtest.h>

#include "platform/single_instance.h"
#include "protocol/unique_id.h"
#include "server/life/life_cycle.h"
#include "tests/peer/test_client.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server::road_e2e {
namespace {

using namespace std::chrono_literals;
using life_test::ChildProcess;
using life_test::TempFolder;
using life_test::WaitUntil;
using testing::Received;
using testing::TestClient;
namespace cm = testing::client_msg;

class MessageRoadProcess : public ::testing::Test {
 protected:
  explicit MessageRoadProcess(std::int32_t encrypt = 106) : port_(reserved_port_.port()) {
    life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
      life_test::UseEphemeralPorts(s);
      s.PortSCOND = std::to_string(port_);
      s.Encrypt = encrypt;
    });
  }

  void Start() {
    const ChildProcess::Options options = life_test::ServerProcess(TAVREL_SERVER_PROGRAM, data_, locks_);
    const int before = StartedCount();
    server_ = std::make_unique<ChildProcess>(options);
    ASSERT_TRUE(WaitUntil([&] { return StartedCount() > before || !server_->running(); }));
    ASSERT_TRUE(server_->running());
  }
  void Stop() {
    ASSERT_TRUE(server_->Signal(SIGTERM));
    EXPECT_EQ(server_->Wait(), 0);
    server_.reset();
  }
  int StartedCount() const { return life_test::Count(Log(), kStartedText); }
  std::vector<std::string> Log() const { return life_test::LogTexts(data_ / "TavrelS.log"); }
  int LogCountStarting(std::string_view prefix) const {
    int n = 0;
    for (const auto& text : Log()) n += text.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Logged on and announced Available; waits until the server has taken the status.
  std::unique_ptr<TestClient> Online(const std::string& uid, const std::string& identity) {
    testing::LogonOutcome outcome = testing::LogonOutcome::kTimeout;
    auto client = testing::Logon("127.0.0.1", port_, uid, "", "", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::LogonOutcome::kApproved) << testing::OutcomeName(outcome);
    if (!client || outcome != testing::LogonOutcome::kApproved) return nullptr;
    EXPECT_TRUE(client->SendStatus(testing::MakeStatus(uid, 1, "Available", identity)));
    // The own status comes back once the server has it.
    EXPECT_TRUE(ReadStatusOf(*client, uid));
    return client;
  }
  static bool ReadStatusOf(TestClient& client, const std::string& uid) {
    const auto deadline = std::chrono::steady_clock::now() + life_test::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = client.ReadUntil(cm::kStatus, 2s);
      if (status && status->record.cGetString(113) == uid) return true;
    }
    return false;
  }

  std::vector<std::string> StoredIds() const { return life_test::StoredMessageIds(data_.path()); }

  static TaggedRecord Join(const std::string& channel, const std::string& member) {
    TaggedRecord join = TaggedRecord::WithMessage(cm::kJoin);
    join.AddString(9, channel).AddString(10, member);
    return join;
  }
  static TaggedRecord LeaveAll(const std::string& channel) {
    TaggedRecord leave = TaggedRecord::WithMessage(cm::kLeaveAll);
    leave.AddString(9, channel);
    return leave;
  }
  static TaggedRecord Message(const std::string& channel, const std::string& mid, const std::string& sender,
                              const std::string& sender_identity, const std::string& subject, bool receipt) {
    TaggedRecord message = TaggedRecord::WithMessage(cm::kMessage);
    message.AddString(9, channel)
        .AddString(101, mid)
        .AddString(102, "Recipient")
        .AddString(103, sender_identity)
        .AddString(105, subject)
        .AddString(109, sender)
        .AddBoolean(5, receipt)
        .AddStream(104, "<html><body>" + subject + "</body></html>");
    return message;
  }
  static TaggedRecord Receipt(const std::string& mid, const std::string& uid, std::int32_t state) {
    TaggedRecord receipt = TaggedRecord::WithMessage(cm::kMessageDelivered);
    receipt.AddString(101, mid).AddString(10, uid).AddString(17, "Someone").AddInteger(122, state).AddDateTime(123, 1);
    return receipt;
  }
  // What a client's composer sends: Join, the message, LeaveAll.
  static void Compose(TestClient& client, const std::string& to, const TaggedRecord& message) {
    const std::string channel(message.cGetString(9));
    EXPECT_TRUE(client.Send(Join(channel, to)));
    EXPECT_TRUE(client.Send(message));
    EXPECT_TRUE(client.Send(LeaveAll(channel)));
  }
  static int CountOf(const std::vector<Received>& records, std::int32_t number) {
    return static_cast<int>(std::count_if(records.begin(), records.end(),
                                          [&](const Received& r) { return r.number == number; }));
  }

  TempFolder data_{"tavrel-road-data"};
  TempFolder locks_{"tavrel-road-locks"};
  life_test::ReservedPort reserved_port_;
  int port_;
  std::unique_ptr<ChildProcess> server_;
};

class EveryCipher : public MessageRoadProcess, public ::testing::WithParamInterface<std::int32_t> {
 protected:
  EveryCipher() : MessageRoadProcess(GetParam()) {}
};

// A sends Join, Message, LeaveAll; B gets the message once, confirms it (which clears the
// stored copy) and, as the message asked, sends its return receipt, which reaches A. The relayed
// copy is enveloped once for all sessions with the server's key of the session cipher.
TEST_P(EveryCipher, OnlineMessageIsDeliveredOnceAndBothReceiptsTravel) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), mid = CreateUniqueID();
  auto a = Online(ua, "Alice");
  auto b = Online(ub, "Bob");
  ASSERT_TRUE(a && b);

  const TaggedRecord message = Message(CreateUniqueID(), mid, ua, "Alice", "Lunch", true);
  Compose(*a, ub, message);
  const auto received = b->ReadUntil(cm::kMessage);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->record.bytes(), message.bytes());
  EXPECT_EQ(received->marker, GetParam() - 82) << "markers 20 to 24 stand for 102 to 106";
  EXPECT_EQ(StoredIds(), std::vector<std::string>{mid}) << "kept until B confirms";

  ASSERT_TRUE(b->Send(Receipt(mid, ub, 2)));
  TaggedRecord returned = Message(CreateUniqueID(), CreateUniqueID(), ub, "Bob", "Message Received: (Lunch)", false);
  returned.AddBoolean(110, true).AddBoolean(111, true);
  Compose(*b, ua, returned);
  EXPECT_EQ(CountOf(b->Drain(500ms), cm::kMessage), 0) << "the message arrived once";

  const auto back = a->ReadUntil(cm::kMessage);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->record.cGetString(105), "Message Received: (Lunch)");
  EXPECT_EQ(back->record.cGetString(109), ub);
  ASSERT_TRUE(WaitUntil([&] {
    const auto ids = StoredIds();
    return std::find(ids.begin(), ids.end(), mid) == ids.end();
  }));
  ASSERT_TRUE(a->Send(Receipt(std::string(back->record.cGetString(101)), ua, 2)));
  EXPECT_TRUE(WaitUntil([&] { return StoredIds().empty(); }));
  Stop();
}
INSTANTIATE_TEST_SUITE_P(SessionCipher, EveryCipher, ::testing::Values(102, 103, 104, 105, 106));

// B is offline: the message waits in the table across a restart; C's forged receipt, check and
// fetch for B's message change nothing; B logs on, asks, fetches and confirms.
TEST_F(MessageRoadProcess, OfflineMessageSurvivesARestartAndIsFetchedByItsRecipientOnly) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), uc = CreateUniqueID(), mid = CreateUniqueID();
  {
    auto b = Online(ub, "Bob");
    ASSERT_TRUE(b);
    b->Close();
    ASSERT_TRUE(WaitUntil([&] { return life_test::Count(Log(), "Bob user offline.") == 1; }));
  }
  auto a = Online(ua, "Alice");
  auto c = Online(uc, "Carol");
  ASSERT_TRUE(a && c);
  const TaggedRecord message = Message(CreateUniqueID(), mid, ua, "Alice", "While you were out", false);
  Compose(*a, ub, message);
  ASSERT_TRUE(WaitUntil([&] { return StoredIds() == std::vector<std::string>{mid}; }));

  TaggedRecord check = TaggedRecord::WithMessage(cm::kMessageCheck);
  check.AddString(10, ub);
  TaggedRecord get = TaggedRecord::WithMessage(cm::kMessageGet);
  get.AddString(101, mid);
  ASSERT_TRUE(c->Send(Receipt(mid, ub, 2)));
  ASSERT_TRUE(c->Send(check));
  ASSERT_TRUE(c->Send(get));
  ASSERT_TRUE(WaitUntil([&] { return LogCountStarting("Security: ") == 3; }));
  const auto after = c->Drain(500ms);
  EXPECT_EQ(CountOf(after, cm::kMessage), 0);
  EXPECT_EQ(CountOf(after, cm::kMessageItems), 0);
  EXPECT_EQ(StoredIds(), std::vector<std::string>{mid});
  a.reset();
  c.reset();

  Stop();
  Start();
  auto b = Online(ub, "Bob");
  ASSERT_TRUE(b);
  TaggedRecord own_check = TaggedRecord::WithMessage(cm::kMessageCheck);
  own_check.AddString(10, ub);
  ASSERT_TRUE(b->Send(own_check));
  const auto items = b->ReadUntil(cm::kMessageItems);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->record.cGetString(101), mid);
  ASSERT_TRUE(b->Send(get));
  const auto fetched = b->ReadUntil(cm::kMessage);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->record.bytes(), message.bytes());
  ASSERT_TRUE(b->Send(Receipt(mid, ub, 2)));
  EXPECT_TRUE(WaitUntil([&] { return StoredIds().empty(); }));
  Stop();
}

}  // namespace
}  // namespace tavrel::server::road_e2e
