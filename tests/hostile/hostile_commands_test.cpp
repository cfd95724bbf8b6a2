// Command records that name their sender, against the built TavrelS program: a logged-on
// client that names another user in a sender tag is dropped with a "Security:" line and the
// addressee sees nothing; the same record naming the client itself is relayed. Only the owner
// of an application-sharing session steers it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/unique_id.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::hostile_test {
namespace {

using namespace std::chrono_literals;
using pipe_test::Join;
using pipe_test::LeaveAll;
using pipe_test::PipeServer;
using testing::Received;
using testing::TestClient;

class HostileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Configure([](store::ServerSettings& s) { s.Encrypt = 104; });
    server_.Start();
    sender_ = server_.Online(CreateUniqueID(), "Sender");
    receiver_ = server_.Online(CreateUniqueID(), "Receiver");
    ASSERT_TRUE(sender_ && receiver_);
  }
  void TearDown() override { server_.Stop(); }

  using Fill = std::function<void(TaggedRecord&)>;

  // Sends the record on a fresh channel with the receiver as member; returns the mark it carries.
  std::string Post(TestClient& from, std::int32_t number, const Fill& fill) {
    const std::string channel = CreateUniqueID();
    const std::string mark = CreateUniqueID();
    TaggedRecord record = TaggedRecord::WithMessage(number);
    record.AddString(9, channel);
    fill(record);
    record.AddString(999, mark);
    EXPECT_TRUE(from.Send(Join(channel, receiver_->uid())));
    EXPECT_TRUE(from.Send(record));
    EXPECT_TRUE(from.Send(LeaveAll(channel)));
    return mark;
  }

  // The marks of the records of that number that reach the receiver, up to the one awaited.
  std::vector<std::string> MarksUntil(std::int32_t number, const std::string& awaited) {
    std::vector<std::string> marks;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto got = receiver_->ReadUntil(number, 1s);
      if (!got) continue;
      marks.emplace_back(got->record.cGetString(999));
      if (marks.back() == awaited) break;
    }
    return marks;
  }

  // The bad record is dropped with the line; an honest one sent after the drop is the only one
  // the receiver gets (had the bad one been relayed, it would have come first).
  void ExpectDropped(TestClient& bad_from, std::int32_t number, const Fill& bad, const std::string& line,
                     TestClient& good_from, const Fill& good) {
    const int before = server_.Count(line);
    Post(bad_from, number, bad);
    EXPECT_TRUE(server_.WaitLog(line, before + 1)) << line;
    const std::string honest = Post(good_from, number, good);
    EXPECT_EQ(MarksUntil(number, honest), std::vector<std::string>{honest});
  }

  std::string Line(const char* what, TestClient& from, const std::string& named) {
    return std::string("Security: ") + what + " from " + from_identity_ + " (" + from.uid() + ") names the user " +
           named + " and was dropped.";
  }

  PipeServer server_{"commands"};
  std::unique_ptr<TestClient> sender_;
  std::unique_ptr<TestClient> receiver_;
  std::string from_identity_ = "Sender";
};

// Each record with its sender tags filled by one UID (the tags a check must see).
struct Row {
  const char* name;
  std::int32_t number;
  std::function<void(TaggedRecord&, const std::string& uid)> fill;
};

TEST_F(HostileCommands, SenderTagsMustNameTheSessionUser) {
  const std::string victim = receiver_->uid();
  const std::vector<Row> rows = {
      {"Run", 102, [](TaggedRecord& r, const std::string& u) { r.AddString(103, "c").AddString(101, "x").AddString(102, u).AddString(100, "true"); }},
      {"Reboot", 103, [](TaggedRecord& r, const std::string& u) { r.AddString(106, "c").AddString(100, "x").AddString(105, u); }},
      {"TaskQuery", 104, [](TaggedRecord& r, const std::string& u) { r.AddString(10, u).AddString(106, "q").AddString(101, "*"); }},
      {"TaskQueryResponse", 105, [](TaggedRecord& r, const std::string& u) { r.AddString(10, u).AddString(106, "q").AddString(103, "t"); }},
      {"Task", 106, [](TaggedRecord& r, const std::string& u) { r.AddString(10, u).AddString(110, "c").AddString(107, u); }},
      {"Remote", 108, [](TaggedRecord& r, const std::string& u) { r.AddString(10, u).AddString(17, "x").AddString(112, "id"); }},
      {"RemoteConnect", 109, [](TaggedRecord& r, const std::string& u) { r.AddString(10, u).AddString(11, "127.0.0.1"); }},
      {"RemoteApproved", 110, [](TaggedRecord& r, const std::string& u) { r.AddString(10, u).AddString(112, "id"); }},
      {"RemotePasswordResponse", 112, [](TaggedRecord& r, const std::string& u) { r.AddString(10, u).AddString(109, "p"); }},
      {"RemotePasswordRequest", 113, [](TaggedRecord& r, const std::string& u) { r.AddString(10, u).AddString(100, "x"); }},
      {"RemoteSettings", 114, [](TaggedRecord& r, const std::string& u) { r.AddString(10, u).AddString(100, "x"); }},
      {"AppShareUserSet", 1804, [](TaggedRecord& r, const std::string& u) { r.AddString(100, "s").AddString(102, u); }},
      {"AppShareUserLeave", 1816, [](TaggedRecord& r, const std::string& u) { r.AddString(100, "s").AddString(102, u); }},
      {"AppShareConnectHost", 1822, [](TaggedRecord& r, const std::string& u) { r.AddString(100, "s").AddString(102, u); }},
      {"VoiceConnectHost", 1900, [](TaggedRecord& r, const std::string& u) { r.AddString(100, "s").AddString(102, u).AddString(103, "127.0.0.1"); }},
  };
  const std::string own = sender_->uid();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectDropped(*sender_, row.number, [&](TaggedRecord& r) { row.fill(r, victim); }, Line(row.name, *sender_, victim),
                  *sender_, [&](TaggedRecord& r) { row.fill(r, own); });
  }
  // A second copy of the tag naming another user, and a record naming nobody.
  ExpectDropped(
      *sender_, 106, [&](TaggedRecord& r) { r.AddString(10, own).AddString(107, own).AddString(107, victim); },
      Line("Task", *sender_, victim), *sender_, [&](TaggedRecord& r) { r.AddString(10, own).AddString(107, own); });
  ExpectDropped(
      *sender_, 102, [](TaggedRecord& r) { r.AddString(100, "true"); }, Line("Run", *sender_, ""), *sender_,
      [&](TaggedRecord& r) { r.AddString(102, own).AddString(100, "true"); });
}

TEST_F(HostileCommands, OnlyTheOwnerSteersAnApplicationSharingSession) {
  auto intruder = server_.Online(CreateUniqueID(), "Intruder");
  ASSERT_TRUE(intruder);
  const std::string session = CreateUniqueID();
  const std::string owner = sender_->uid();
  const auto with_session = [&](const std::string& uid) {
    return [&session, uid](TaggedRecord& r) { r.AddString(100, session).AddString(102, uid); };
  };
  const std::string announced = Post(*sender_, 1805, with_session(owner));
  ASSERT_EQ(MarksUntil(1805, announced), std::vector<std::string>{announced});
  from_identity_ = "Intruder";
  const std::vector<std::pair<const char*, std::int32_t>> steering = {
      {"AppShareWindowShow", 1805}, {"AppShareUserControls", 1810}, {"AppShareUserExpel", 1811}, {"AppShareMakeHost", 1821}};
  for (const auto& [name, number] : steering) {
    SCOPED_TRACE(name);
    ExpectDropped(*intruder, number, with_session(intruder->uid()), Line(name, *intruder, owner), *sender_,
                  with_session(number == 1805 ? owner : receiver_->uid()));
  }
}

}  // namespace
}  // namespace tavrel::server::hostile_test
