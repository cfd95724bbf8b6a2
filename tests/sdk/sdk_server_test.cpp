// The component against the built TavrelS: the user count, registrations, logons under the
// fixed key and under a keyed cipher, messages with their receipts as the server reports them to
// an audit server, and a room list.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/sdk/sdk_fixture.h"
#include "tests/sdk/audited_server.h"

namespace tavrel::sdk::test {
namespace {

using server::pipe_test::PipeServer;

std::string Address(PipeServer& server) { return "127.0.0.1:" + std::to_string(server.client_port()); }

// One connection of a fresh component that only registers or only queries; the events it fired.
std::vector<std::string> OneShot(PipeServer& server, bool do_register, const std::string& account = {},
                                 const std::string& password = {}) {
  Recorder events;
  TKSDK sdk;
  events.Attach(sdk);
  sdk.SetIP(Address(server));
  sdk.SetAccount(account);
  sdk.SetPassword(password);
  if (do_register) sdk.SetRegister(true);
  else sdk.SetQuery(true);
  EXPECT_TRUE(sdk.Connect());
  EXPECT_TRUE(events.WaitFor("disconnected"));
  return events.events();
}

// The count of local users before and after a registration; a server with registrations
// switched off answers false and adds nobody.
TEST(SdkServer, QueryCountsUsersAndRegistrationAnswersTrueThenFalse) {
  PipeServer server("S");
  server.Configure([](tavrel::store::ServerSettings& s) { s.UserRegistrations = true; });
  server.Start();
  EXPECT_EQ(OneShot(server, false), (std::vector<std::string>{"query:0", "disconnected"}));
  EXPECT_EQ(OneShot(server, true, "ada", "lovelace"), (std::vector<std::string>{"register:ada:true", "disconnected"}));
  EXPECT_EQ(OneShot(server, true, "bob", "pw"), (std::vector<std::string>{"register:bob:true", "disconnected"}));
  EXPECT_EQ(OneShot(server, false), (std::vector<std::string>{"query:2", "disconnected"}));
  server.Stop();

  server.Configure([](tavrel::store::ServerSettings& s) { s.UserRegistrations = false; });
  server.Start();
  EXPECT_EQ(OneShot(server, true, "carol", "pw"),
            (std::vector<std::string>{"register:carol:false", "disconnected"}));
  EXPECT_EQ(OneShot(server, false), (std::vector<std::string>{"query:2", "disconnected"}));
  EXPECT_EQ(server.Count("carol new account registration not allowed, disabled in console."), 1);
  server.Stop();
  server.ExpectNoExceptions();
}

class SdkLogon : public ::testing::TestWithParam<std::int32_t> {};

// An account logon of a registered user: the server names the account's UID, so the events
// run through every step in order, and the approved link carries the session cipher.
TEST_P(SdkLogon, FiresTheEventsInOrder) {
  PipeServer server("S");
  server.Configure([&](tavrel::store::ServerSettings& s) { s.Encrypt = GetParam(); });
  server.Start();
  ASSERT_EQ(OneShot(server, true, "ada", "lovelace").front(), "register:ada:true");

  Recorder events;
  TKSDK sdk;
  events.Attach(sdk);
  sdk.SetIP(Address(server));
  sdk.SetLogon(true);
  sdk.SetAccount("ada");
  sdk.SetPassword("lovelace");
  sdk.SetIdentity("Ada");
  ASSERT_TRUE(sdk.Connect());
  ASSERT_TRUE(events.WaitFor("connected")) << ::testing::PrintToString(events.events());
  const std::string uid = sdk.UID();
  EXPECT_EQ(uid.size(), 38u);
  EXPECT_EQ(events.events(), (std::vector<std::string>{"progress:Connected, securing connection ...",
                                                       "progress:Connected, requesting authentication ...",
                                                       "progress:Connected, establishing secure connection ...",
                                                       "uid:" + uid, "progress:Connected", "connected"}));
  EXPECT_EQ(sdk.CipherCode(), GetParam());
  // The session cipher carries the own status to the server, which echoes it to its own user.
  ASSERT_TRUE(sdk.SetStatus());
  auto watcher = server.Online(CreateUniqueID(), "Watcher");
  ASSERT_TRUE(watcher);
  EXPECT_TRUE(PipeServer::WaitStatus(*watcher, uid, 1, "Online"));
  sdk.Disconnect();
  EXPECT_TRUE(events.WaitFor("disconnected"));
  server.ExpectNoExceptions();
}

INSTANTIATE_TEST_SUITE_P(SdkCiphers, SdkLogon, ::testing::Values(106, 104),
                         [](const auto& info) { return "Cipher" + std::to_string(info.param); });

// A refused account logon: the server closes the link, so the host's answer to OnClientLogon
// is carried by a new connection, which logs on; the host is asked once.
TEST(SdkServer, TheHostsAnswerToARefusedLogonLogsOnOverANewConnection) {
  PipeServer server("S");
  server.Configure([](tavrel::store::ServerSettings& s) { s.UserRegistrations = true; });
  server.Start();
  ASSERT_EQ(OneShot(server, true, "ada", "lovelace").front(), "register:ada:true");

  Recorder events;
  TKSDK sdk;
  events.Attach(sdk);
  std::atomic<int> asked{0};
  sdk.OnClientLogon = [&](TKSDK&, std::string& account, std::string& password, bool& abort) {
    ++asked;
    account = "ada";
    password = "lovelace";
    abort = false;
  };
  sdk.SetIP(Address(server));
  sdk.SetLogon(true);
  sdk.SetAccount("ada");
  sdk.SetPassword("wrong");
  ASSERT_TRUE(sdk.Connect());
  ASSERT_TRUE(events.WaitFor("connected")) << ::testing::PrintToString(events.events());
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(server.Count("Security: 127.0.0.1 access denied, invalid logon."), 1);
  EXPECT_EQ(events.Count("disconnected"), 0) << "the retry is the component's own";
  ASSERT_TRUE(sdk.SetStatus());
  sdk.Disconnect();
  EXPECT_TRUE(events.WaitFor("disconnected"));
  server.ExpectNoExceptions();
}

// A client's messages raise OnMessage; the component's receipts (state 2, or 4 where the
// handler says so) reach the audit server as the server reports them.
TEST(SdkServer, MessagesAreAnsweredAndReportedToTheAuditServer) {
  server::audit_test::AuditListener listener;
  PipeServer server("S");
  auto audit = StartAudited(server, listener);
  ASSERT_TRUE(audit);

  const std::string denied_mid = CreateUniqueID();
  Recorder events;
  TKSDK sdk;
  events.Attach(sdk);
  events.set_delivered([&](const std::string& mid) { return mid == denied_mid ? 4 : 2; });
  const std::string uid = CreateUniqueID();
  sdk.SetIP(Address(server));
  sdk.SetUID(uid);
  sdk.SetIdentity("Robot");
  ASSERT_TRUE(sdk.Connect());
  ASSERT_TRUE(events.WaitFor("connected"));
  ASSERT_TRUE(sdk.SetStatus());

  const std::string sender_uid = CreateUniqueID();
  auto sender = server.Online(sender_uid, "Sender");
  ASSERT_TRUE(sender);
  const std::string plain_mid = CreateUniqueID();
  for (const std::string& mid : {plain_mid, denied_mid}) {
    server::pipe_test::Compose(*sender, uid,
                               server::pipe_test::Message(CreateUniqueID(), mid, sender_uid, "Sender", "Hello", true));
    ASSERT_TRUE(events.WaitFor("message:" + mid));
  }

  std::map<std::string, std::int32_t> reported;
  ASSERT_TRUE(Eventually([&] {
    while (auto got = audit->ReadUntil(405, 500ms)) {
      if (got->record.cGetString(10) == uid) reported[std::string(got->record.cGetString(101))] = got->record.cGetInteger(122);
    }
    return reported.size() == 2;
  }, 60s));
  EXPECT_EQ(reported.at(plain_mid), 2);
  EXPECT_EQ(reported.at(denied_mid), 4);
  server.ExpectNoExceptions();
}

// A client announces three public rooms in one ChatRoomSet; each copy the server hands on
// fires one OnChatRoom per room, in order.
TEST(SdkServer, ThreeRoomsInOneListFireThreeEvents) {
  PipeServer server("S");
  server.Configure({});
  server.Start();
  Recorder events;
  TKSDK sdk;
  events.Attach(sdk);
  sdk.SetIP(Address(server));
  sdk.SetUID(CreateUniqueID());
  sdk.SetIdentity("Robot");
  ASSERT_TRUE(sdk.Connect());
  ASSERT_TRUE(events.WaitFor("connected"));
  ASSERT_TRUE(sdk.SetStatus());
  // Rooms go to the users online when they are announced: the robot's status must be in first.
  ASSERT_TRUE(server.WaitLog("Robot user online."));

  const std::string owner = CreateUniqueID();
  auto client = server.Online(owner, "Owner");
  ASSERT_TRUE(client);
  const std::vector<std::string> ids = {CreateUniqueID(), CreateUniqueID(), CreateUniqueID()};
  TaggedRecord rooms = TaggedRecord::WithMessage(914);
  rooms.AddString(9, "");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    rooms.AddString(105, ids[i]).AddString(106, "Room " + std::to_string(i)).AddString(107, owner);
    rooms.AddInteger(116, 0).AddBoolean(117, true).AddBoolean(119, false).AddInteger(15, 0);
  }
  ASSERT_TRUE(client->Send(rooms));
  ASSERT_TRUE(Eventually([&] { return events.Count("chatroom:") >= 3; }));
  // Copies that are still on their way arrive whole.
  ASSERT_TRUE(server.WaitLog("Room 2 public chat room added."));
  std::vector<std::string> rooms_seen;
  ASSERT_TRUE(Eventually([&] {
    rooms_seen.clear();
    for (const std::string& e : events.events())
      if (e.starts_with("chatroom:")) rooms_seen.push_back(e.substr(9));
    return rooms_seen.size() % 3 == 0;
  }));
  for (std::size_t i = 0; i < rooms_seen.size(); ++i) EXPECT_EQ(rooms_seen[i], ids[i % 3]) << i;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto room = sdk.cSearchChat(ids[i]);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->Title, "Room " + std::to_string(i));
    EXPECT_EQ(room->Owner, owner);
    EXPECT_TRUE(room->Public);
  }
  server.ExpectNoExceptions();
}

}  // namespace
}  // namespace tavrel::sdk::test
