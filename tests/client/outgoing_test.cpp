// A message sent by a logged-on client whose server is a listener the test plays: the client
// keeps it until the answer to the UserQuery that follows it on the same link, and a link that
// dies first brings it again, with the same id, after the next approval.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace tavrel::client::testing {
namespace {

class OutgoingTest : public ListenerSession {
 protected:
  void SetUp() override {
    Handshake(kCipherFixedStream);
    ASSERT_TRUE(WaitUntil([&] { return client_.rt().session().approved(); }, kWait));
    while (auto next = Next(300)) {
    }
    client_.rt().state().start.ReconnectSpread = 1;
    client_.rt().state().start.ReconnectIntervalMs = 200;
  }

  // The numbers of what the client sent next, up to and with the record numbered `last`.
  std::vector<std::int32_t> SentUpTo(std::int32_t last, std::vector<TaggedRecord>* records = nullptr) {
    std::vector<std::int32_t> numbers;
    while (auto next = Next()) {
      const std::int32_t number = next->first.MessageNumber();
      if (number == 5) continue;  // keep-alives come at any time
      numbers.push_back(number);
      if (records != nullptr) records->push_back(next->first);
      if (number == last) break;
    }
    return numbers;
  }
  void AnswerQuery() {
    TaggedRecord answer = TaggedRecord::WithMessage(214);
    answer.AddInteger(124, 3);
    server_.Send(answer, kCipherFixedStream);
  }
  // The client came back on a new link: the handshake once more.
  void LogonAgain() {
    ASSERT_TRUE(WaitUntil([&] { return server_.connections == 2 && server_.peer != nullptr; }, kWait));
    server_.Send(Connect(kCipherFixedStream, nullptr), kCipherFixedStream);
    ASSERT_EQ(SentUpTo(208).back(), 208);
    server_.Send(LogonRequest(false), kCipherFixedStream);
    ASSERT_EQ(SentUpTo(203).back(), 203);
    TaggedRecord security = TaggedRecord::WithMessage(207);
    security.AddString(102, client_.uid());
    server_.Send(security, kCipherFixedStream);
    ASSERT_EQ(SentUpTo(207).back(), 207);
    server_.Send(Approved(), kCipherFixedStream);
  }
  bool Send(const std::string& subject) {
    return client_.rt().SendMessage({{"Bert", {"{B0000000-0000-0000-0000-000000000002}"}}}, subject, "Hello");
  }
  OutgoingMessages& outgoing() { return client_.rt().outgoing(); }
};

TEST_F(OutgoingTest, EachAnswerConfirmsWhatWentOutBeforeItsQuery) {
  ASSERT_TRUE(Send("One"));
  EXPECT_EQ(SentUpTo(214), (std::vector<std::int32_t>{1, 100, 3, 214}));
  ASSERT_TRUE(Send("Two"));
  EXPECT_EQ(SentUpTo(214), (std::vector<std::int32_t>{1, 100, 3, 214}));
  EXPECT_EQ(outgoing().pending(), 2u);
  EXPECT_EQ(outgoing().sent(), 2);
  AnswerQuery();
  ASSERT_TRUE(WaitUntil([&] { return outgoing().pending() == 1; }, kWait));
  EXPECT_EQ(outgoing().delivered(), 1);
  AnswerQuery();
  ASSERT_TRUE(WaitUntil([&] { return outgoing().pending() == 0; }, kWait));
  // An answer nobody asked for confirms nothing and breaks no count. It is read before the next
  // message goes: once a query is out, an answer is that query's.
  AnswerQuery();
  RunFor(300);
  EXPECT_EQ(outgoing().delivered(), 2);
  ASSERT_TRUE(Send("Three"));
  SentUpTo(214);
  RunFor(300);
  EXPECT_EQ(outgoing().pending(), 1u);
  AnswerQuery();
  ASSERT_TRUE(WaitUntil([&] { return outgoing().pending() == 0; }, kWait));
  EXPECT_EQ(outgoing().delivered(), 3);
}

TEST_F(OutgoingTest, AMessageTheServerDidNotConfirmGoesAgainWithItsIdAfterTheNextApproval) {
  ASSERT_TRUE(Send("Kept"));
  std::vector<TaggedRecord> first;
  SentUpTo(214, &first);
  ASSERT_EQ(first.size(), 4u);
  const std::string mid(first[1].cGetString(101));
  ASSERT_FALSE(mid.empty());

  // The link dies before the answer.
  server_.peer->abort();
  ASSERT_TRUE(WaitUntil([&] { return !client_.rt().links().server().Connected(); }, kWait));
  EXPECT_EQ(outgoing().pending(), 1u);
  ASSERT_NO_FATAL_FAILURE(LogonAgain());

  // After the approval's own records: the message once more, then the query.
  std::vector<TaggedRecord> again;
  SentUpTo(214, &again);
  std::vector<std::int32_t> numbers;
  for (const TaggedRecord& r : again) numbers.push_back(r.MessageNumber());
  ASSERT_GE(numbers.size(), 4u);
  EXPECT_EQ(std::vector<std::int32_t>(numbers.end() - 4, numbers.end()), (std::vector<std::int32_t>{1, 100, 3, 214}));
  const TaggedRecord& resent = again[again.size() - 3];
  EXPECT_EQ(resent.cGetString(101), mid);
  EXPECT_EQ(resent.cGetString(105), "Kept");
  EXPECT_EQ(outgoing().pending(), 1u);
  AnswerQuery();
  ASSERT_TRUE(WaitUntil([&] { return outgoing().pending() == 0; }, kWait));
  EXPECT_EQ(outgoing().delivered(), 1);
  // Filed once among the sent items, however often it went out.
  EXPECT_EQ(client_.rt().panes().Rows(kFolderSent).size(), 1u);
}

// A send-and-quit run: the server ends the link after the message either way, but a message it
// did not take (not stored, not relayed) comes with its word first. The run must not claim it.
struct EndCase {
  const char* name;
  const char* notice;  // the server's Msg text before it ends the link, or none
  int exit_code;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SendAndQuitEnd : public OutgoingTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SendAndQuitEnd, TheRunEndsWellOnlyWhenTheServerTookTheMessage) {
  const EndCase& c = GetParam();
  client_.rt().state().start.SendAndQuit = true;
  ASSERT_TRUE(Send("Drill"));
  EXPECT_EQ(SentUpTo(214), (std::vector<std::int32_t>{1, 100, 3, 214}));
  if (c.notice != nullptr) {
    TaggedRecord notice = TaggedRecord::WithMessage(201);
    notice.AddString(16, c.notice);
    server_.Send(notice, kCipherFixedStream);
  }
  TaggedRecord end = TaggedRecord::WithMessage(202);
  end.AddBoolean(132, false);
  server_.Send(end, kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return !client_.rt().links().server().Connected(); }, kWait));
  EXPECT_EQ(outgoing().pending(), 0u);
  EXPECT_EQ(client_.rt().ExitCode(), c.exit_code);
  if (c.notice == nullptr) {
    EXPECT_EQ(outgoing().delivered(), 1);
    EXPECT_EQ(client_.rt().ExitReason(), "");
    return;
  }
  EXPECT_EQ(outgoing().delivered(), 0);
  EXPECT_EQ(outgoing().refused(), 1);
  EXPECT_EQ(client_.rt().ExitReason(), std::string("The message was not delivered: ") + c.notice);
  EXPECT_NE(client_.Log().find(std::string("Send and quit: the server did not take the message: ") + c.notice),
            std::string::npos)
      << client_.Log();
  // Told to keep quiet, the run puts no box in the way of its end.
  for (const std::string& call : client_.rt().windows().calls())
    EXPECT_EQ(call.find("TFMsg.Execute"), std::string::npos) << call;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SendAndQuitEnd,
    ::testing::Values(
        EndCase{"Stored", nullptr, 0},
        EndCase{"NotStored",
                "The server could not store your message, so it was not delivered. Please send it again later.", 1},
        EndCase{"DroppedForWantOfRoom",
                "The server is short of room for records arriving and dropped one you were sending. Please send it "
                "again.",
                1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::client::testing
