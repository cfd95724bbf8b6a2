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

  // Sends the record on a fresh channel with the receiver as member; true when the receiver
  // got a record of that number carrying the marker tag value.
  bool Relayed(TestClient& from, std::int32_t number, const std::function<void(TaggedRecord&)>& fill,
               const std::string& marker) {
    const std::string channel = CreateUniqueID();
    TaggedRecord record = TaggedRecord::WithMessage(number);
    record.AddString(9, channel);
    fill(record);
    record.AddString(999, marker);
    EXPECT_TRUE(from.Send(Join(channel, receiver_->uid())));
    EXPECT_TRUE(from.Send(record));
    EXPECT_TRUE(from.Send(LeaveAll(channel)));
    for (const Received& r : receiver_->Drain(400ms)) {
      if (r.number == number && r.record.cGetString(999) == marker) return true;
    }
    return false;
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
    const std::string line = Line(row.name, *sender_, victim);
    const int before = server_.Count(line);
    EXPECT_FALSE(Relayed(*sender_, row.number, [&](TaggedRecord& r) { row.fill(r, victim); }, CreateUniqueID()));
    EXPECT_TRUE(server_.WaitLog(line, before + 1));
    EXPECT_TRUE(Relayed(*sender_, row.number, [&](TaggedRecord& r) { row.fill(r, own); }, CreateUniqueID()));
  }
  // A second copy of the tag naming another user, and a record naming nobody.
  const std::string second = Line("Task", *sender_, victim);
  EXPECT_FALSE(Relayed(*sender_, 106, [&](TaggedRecord& r) { r.AddString(10, own).AddString(107, own).AddString(107, victim); },
                       CreateUniqueID()));
  EXPECT_TRUE(server_.WaitLog(second));
  EXPECT_FALSE(Relayed(*sender_, 102, [](TaggedRecord& r) { r.AddString(100, "true"); }, CreateUniqueID()));
  EXPECT_TRUE(server_.WaitLog(Line("Run", *sender_, "")));
}

TEST_F(HostileCommands, OnlyTheOwnerSteersAnApplicationSharingSession) {
  auto intruder = server_.Online(CreateUniqueID(), "Intruder");
  ASSERT_TRUE(intruder);
  const std::string session = CreateUniqueID();
  const std::string owner = sender_->uid();
  const auto with_session = [&](const std::string& uid) {
    return [&session, uid](TaggedRecord& r) { r.AddString(100, session).AddString(102, uid); };
  };
  ASSERT_TRUE(Relayed(*sender_, 1805, with_session(owner), CreateUniqueID()));
  from_identity_ = "Intruder";
  const std::vector<std::pair<const char*, std::int32_t>> steering = {
      {"AppShareWindowShow", 1805}, {"AppShareUserControls", 1810}, {"AppShareUserExpel", 1811}, {"AppShareMakeHost", 1821}};
  for (const auto& [name, number] : steering) {
    SCOPED_TRACE(name);
    const std::string line = Line(name, *intruder, owner);
    EXPECT_FALSE(Relayed(*intruder, number, with_session(intruder->uid()), CreateUniqueID()));
    EXPECT_TRUE(server_.WaitLog(line));
    EXPECT_TRUE(Relayed(*sender_, number, with_session(number == 1805 ? owner : receiver_->uid()), CreateUniqueID()));
  }
}

}  // namespace
}  // namespace tavrel::server::hostile_test
