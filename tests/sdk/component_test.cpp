// The component against a scripted server on 127.0.0.1: framing in both directions, the
// handshake's branches and refusals, the tables and the answers of dispatch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "tests/sdk/sdk_fixture.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::sdk::test {
namespace {

// A component connected to a scripted server that has approved its logon.
class SdkApproved : public ::testing::Test {
 protected:
  void SetUp() override {
    events_.Attach(sdk_);
    sdk_.SetIP(server_.address());
    sdk_.SetUID(uid_);
    sdk_.SetIdentity("Probe");
    ASSERT_TRUE(sdk_.Connect());
    ASSERT_TRUE(server_.Accept());
    ASSERT_TRUE(server_.LogOn(uid_));
    ASSERT_TRUE(events_.WaitFor("connected"));
    events_.Clear();
  }

  ScriptedServer server_;
  Recorder events_;
  TKSDK sdk_;
  std::string uid_ = CreateUniqueID();
};

TEST(SdkVersions, CompareFieldByFieldAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } const cases[] = {{"3.0.3.1000", "3.0.3.280", 1}, {"3.0.3.280", "3.0.3.280", 0}, {"3.0.3.279", "3.0.3.280", -1},
                     {"3.5", "3.0.3.280", 1},        {"3.0.3", "3.0.3.0", 0},        {"10.0", "9.9.9.9", 1},
                     {"", "0.0.0.1", -1}};
  for (const Case& c : cases) {
    const int got = CompareVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// A server that is not there: Connect answers false and the host hears the socket's text.
TEST(SdkHandshake, ARefusedConnectionReportsTheSocketError) {
  server::life_test::ClosedPort closed;
  Recorder events;
  TKSDK sdk;
  events.Attach(sdk);
  sdk.SetIP("127.0.0.1");
  sdk.SetPort(closed.port());
  EXPECT_FALSE(sdk.Connect());
  EXPECT_FALSE(sdk.Connected());
  EXPECT_EQ(events.events(), std::vector<std::string>{"error:Connection refused"});
  // A port in IP wins over Port.
  sdk.SetIP("127.0.0.1:" + std::to_string(closed.port()));
  sdk.SetPort(1);
  EXPECT_FALSE(sdk.Connect());
  EXPECT_EQ(events.Count("error:Connection refused"), 2);
}

// No host names no server: the resolver's "this machine" for an empty name is not taken, whatever
// listens there.
TEST(SdkHandshake, AnEmptyHostIsNotFound) {
  ScriptedServer listening;
  for (const std::string& ip : {std::string(), std::string("  "), ":" + std::to_string(listening.port())}) {
    SCOPED_TRACE("IP \"" + ip + "\"");
    Recorder events;
    TKSDK sdk;
    events.Attach(sdk);
    sdk.SetIP(ip);
    sdk.SetPort(listening.port());
    EXPECT_FALSE(sdk.Connect());
    EXPECT_FALSE(sdk.Connected());
    EXPECT_EQ(events.events(), std::vector<std::string>{"error:Host not found"});
  }
}

// The server's version decides: at or above 3.0.3.280 (numerically) the logon completes;
// below it the host hears "Server update required" and the link closes.
TEST(SdkHandshake, ServerVersionIsComparedAsNumbers) {
  for (const auto& [version, accepted] : std::vector<std::pair<std::string, bool>>{
           {"3.0.3.280", true}, {"3.0.3.1000", true}, {"3.0.3.279", false}}) {
    ScriptedServer server;
    Recorder events;
    TKSDK sdk;
    events.Attach(sdk);
    sdk.SetIP(server.address());
    ASSERT_TRUE(sdk.Connect());
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.LogOn("{00000000-0000-0000-0000-000000000001}", version));
    if (accepted) {
      EXPECT_TRUE(events.WaitFor("connected")) << version;
      EXPECT_EQ(sdk.ServerVersion(), version);
    } else {
      EXPECT_TRUE(events.WaitFor("disconnected")) << version;
      EXPECT_EQ(events.Count("server:Server update required"), 1) << version;
      EXPECT_EQ(events.Count("connected"), 0) << version;
    }
  }
}

// The same UID in Security fires no OnClientUID; Identify carries the account-logon flag and
// no key under code 106; the logon goes out under 106 with the secrets in string-cipher form.
TEST(SdkHandshake, LogonUnderTheFixedKeyCarriesTheSecretsCiphered) {
  ScriptedServer server;
  Recorder events;
  TKSDK sdk;
  events.Attach(sdk);
  const std::string uid = CreateUniqueID();
  sdk.SetIP(server.address());
  sdk.SetUID(uid);
  sdk.SetAccount("ada");
  sdk.SetPassword("secret");
  sdk.SetGlobal("code");
  sdk.SetLogon(true);
  ASSERT_TRUE(sdk.Connect());
  EXPECT_FALSE(sdk.Connect()) << "a second Connect on an open link";
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Greet());
  const auto identify = server.Read();
  ASSERT_TRUE(identify && identify->number == 208);
  EXPECT_EQ(identify->marker, 24);
  EXPECT_TRUE(identify->record.cGetBoolean(114));
  EXPECT_FALSE(identify->record.Has(106));
  TaggedRecord request = TaggedRecord::WithMessage(203);
  request.AddBoolean(114, true);
  ASSERT_TRUE(server.Send(request));
  const auto logon = server.Read();
  ASSERT_TRUE(logon && logon->number == 203);
  EXPECT_EQ(logon->marker, 24);
  EXPECT_EQ(logon->record.cGetString(102), uid);
  EXPECT_EQ(logon->record.cGetString(112), "ada");
  EXPECT_EQ(cDecryptString(logon->record.cGetString(113)), "secret");
  EXPECT_EQ(cDecryptString(logon->record.cGetString(100)), "code");
  EXPECT_EQ(logon->record.cGetInteger(136), 2);
  TaggedRecord security = TaggedRecord::WithMessage(207);
  security.AddString(102, uid);
  ASSERT_TRUE(server.Send(security));
  ASSERT_TRUE(server.Read());  // the empty Security
  TaggedRecord approved = TaggedRecord::WithMessage(205);
  approved.AddString(126, "3.5.0.1");
  ASSERT_TRUE(server.Send(approved));
  ASSERT_TRUE(events.WaitFor("connected"));
  EXPECT_EQ(events.Count("uid:"), 0);
  EXPECT_EQ(events.events(), (std::vector<std::string>{"progress:Connected, securing connection ...",
                                                       "progress:Connected, requesting authentication ...",
                                                       "progress:Connected, establishing secure connection ...",
                                                       "progress:Connected", "connected"}));
}

// A refused logon with an account request: without a handler the component gives up; a
// handler that clears Abort logs on with what it gave, over a new connection.
TEST(SdkHandshake, RefusedLogonAsksTheHostOrGivesUp) {
  for (const bool with_handler : {false, true}) {
    ScriptedServer server;
    Recorder events;
    TKSDK sdk;
    events.Attach(sdk);
    if (!with_handler) sdk.OnClientLogon = nullptr;
    if (with_handler) {
      sdk.OnClientLogon = [](TKSDK&, std::string& account, std::string& password, bool& abort) {
        EXPECT_TRUE(account.empty() && password.empty() && abort);
        account = "bob";
        password = "pw";
        abort = false;
      };
    }
    sdk.SetIP(server.address());
    ASSERT_TRUE(sdk.Connect());
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Greet());
    ASSERT_TRUE(server.Read());
    TaggedRecord refused = TaggedRecord::WithMessage(203);
    refused.AddBoolean(114, true).AddBoolean(137, true);
    ASSERT_TRUE(server.Send(refused));
    if (with_handler) {
      // The server closes a refused link: the answer goes on a new connection, once.
      EXPECT_TRUE(server.link().WaitClosed());
      ASSERT_TRUE(server.Accept());
      ASSERT_TRUE(server.Greet());
      ASSERT_TRUE(server.Read());
      TaggedRecord ask = TaggedRecord::WithMessage(203);
      ask.AddBoolean(114, true).AddBoolean(137, false);
      ASSERT_TRUE(server.Send(ask));
      const auto logon = server.Read();
      ASSERT_TRUE(logon && logon->number == 203);
      EXPECT_EQ(logon->record.cGetString(112), "bob");
      EXPECT_EQ(cDecryptString(logon->record.cGetString(113)), "pw");
      EXPECT_EQ(events.Count("disconnected"), 0);
    } else {
      EXPECT_TRUE(events.WaitFor("disconnected"));
      EXPECT_EQ(events.Count("progress:Connection aborted, access denied."), 1);
      EXPECT_TRUE(server.link().WaitClosed());
      EXPECT_FALSE(sdk.Connected());
    }
  }
}

// Register and Query are one-shot: with both set the first connection registers (no Identify)
// and the second asks for the count; each closes after its answer.
TEST(SdkHandshake, RegisterThenQueryEachOnItsOwnConnection) {
  ScriptedServer server;
  Recorder events;
  TKSDK sdk;
  events.Attach(sdk);
  sdk.SetIP(server.address());
  sdk.SetAccount("carol");
  sdk.SetPassword("pw");
  sdk.SetRegister(true);
  sdk.SetQuery(true);
  ASSERT_TRUE(sdk.Connect());
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Greet());
  const auto reg = server.Read();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->number, 219);
  EXPECT_EQ(reg->record.cGetString(112), "carol");
  EXPECT_EQ(cDecryptString(reg->record.cGetString(113)), "pw");
  EXPECT_FALSE(sdk.Register());
  EXPECT_TRUE(sdk.Query());
  TaggedRecord answer = TaggedRecord::WithMessage(219);
  answer.AddString(112, "carol").AddBoolean(140, true);
  ASSERT_TRUE(server.Send(answer));
  ASSERT_TRUE(events.WaitFor("disconnected"));
  EXPECT_TRUE(server.link().WaitClosed());
  EXPECT_EQ(events.events(), (std::vector<std::string>{"register:carol:true", "disconnected"}));

  events.Clear();
  ASSERT_TRUE(sdk.Connect());
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Greet());
  const auto query = server.Read();
  ASSERT_TRUE(query);
  EXPECT_EQ(query->number, 214);
  EXPECT_FALSE(sdk.Query());
  TaggedRecord count = TaggedRecord::WithMessage(214);
  count.AddInteger(124, 7);
  ASSERT_TRUE(server.Send(count));
  ASSERT_TRUE(events.WaitFor("disconnected"));
  EXPECT_EQ(events.events(), (std::vector<std::string>{"query:7", "disconnected"}));
}

// A server that asks for a cipher the link cannot run, or shows a key that does not verify,
// is refused with a clear text and nothing is sent under a code that would not be enciphered.
TEST(SdkHandshake, RefusesUnusableCiphersAndUnverifiedKeys) {
  struct Case {
    std::int32_t code;
    bool bad_key;
    const char* text;
  } const cases[] = {{101, false, "Connection closed: the server asked for a cipher this component does not support."},
                     {100, false, "Connection closed: the server asked for a cipher this component does not support."},
                     {104, true, "Connection closed: the server's digital certificate could not be verified."}};
  for (const Case& c : cases) {
    ScriptedServer server;
    Recorder events;
    TKSDK sdk;
    events.Attach(sdk);
    sdk.SetIP(server.address());
    ASSERT_TRUE(sdk.Connect());
    ASSERT_TRUE(server.Accept());
    TaggedRecord connect = TaggedRecord::WithMessage(200);
    connect.AddInteger(101, c.code);
    if (c.bad_key) connect.AddStream(106, "not a key").AddStream(111, "no signature");
    ASSERT_TRUE(server.Send(connect));
    EXPECT_TRUE(events.WaitFor("disconnected")) << c.code;
    EXPECT_EQ(events.Count(std::string("progress:") + c.text), 1) << c.code;
    EXPECT_FALSE(server.Read(200ms)) << "nothing after a refused greeting";
  }
}

// The component's log in a shared current folder: a link another user planted there in its
// name is not followed, and the file it points at keeps what it had; without the link the
// security line is written there.
TEST(SdkLog, ALinkPlantedAsTheLogInTheCurrentFolderIsNotFollowed) {
  server::life_test::TempFolder shared("tavrel-sdk-log");
  ::chmod(shared.path().c_str(), 01777);
  const std::filesystem::path log = shared / "KSDK.log", owned = shared / "bashrc";
  const std::string owned_text = "export PATH=/usr/bin\n";
  std::ofstream(owned) << owned_text;
  std::filesystem::create_symlink(owned, log);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(shared.path());
  const auto refused_greeting = [] {
    ScriptedServer server;
    Recorder events;
    TKSDK sdk;
    events.Attach(sdk);
    sdk.SetIP(server.address());
    ASSERT_TRUE(sdk.Connect());
    ASSERT_TRUE(server.Accept());
    TaggedRecord connect = TaggedRecord::WithMessage(200);
    connect.AddInteger(101, 101);
    ASSERT_TRUE(server.Send(connect));
    EXPECT_TRUE(events.WaitFor("disconnected"));
  };
  refused_greeting();
  EXPECT_EQ(server::life_test::ReadFile(owned), owned_text);
  EXPECT_TRUE(std::filesystem::is_symlink(log));
  std::filesystem::remove(log);
  refused_greeting();
  std::filesystem::current_path(before);
  EXPECT_EQ(server::life_test::ReadFile(owned), owned_text);
  EXPECT_NE(server::life_test::ReadFile(log).find("KSDK: ["), std::string::npos);
  EXPECT_NE(server::life_test::ReadFile(log).find("unsupported cipher method 101"), std::string::npos)
      << server::life_test::ReadFile(log);
}

// Lines that are no packet's are skipped; packets interleaved line by line and a record with
// "EOL" in it arrive whole; a record with "EOL" goes out whole.
TEST_F(SdkApproved, FramingInBothDirections) {
  const std::string with_eol = "before EOL after, and EOLEOL twice";
  TaggedRecord first = TaggedRecord::WithMessage(6);
  first.AddString(100, with_eol + std::string(20000, 'x'));
  TaggedRecord second = TaggedRecord::WithMessage(7);
  second.AddString(100, std::string(9000, 'y'));
  ASSERT_TRUE(server_.link().SendRaw("no id hereEOLEOL"));
  const auto a = TestPeer::Frame(server_.link().Envelope(first, 100), 100);
  const auto b = TestPeer::Frame(server_.link().Envelope(second, 106), 1000);
  ASSERT_TRUE(server_.link().SendInterleaved({a, b}));
  ASSERT_TRUE(Eventually([&] { return events_.Count("command:") == 2; }));
  // The records were dropped after their events (CommandAutoClear); file them again to read them.
  sdk_.SetCommandAutoClear(false);
  TaggedRecord third = TaggedRecord::WithMessage(8);
  third.AddString(100, with_eol);
  ASSERT_TRUE(server_.link().SendPacket(server_.link().Envelope(third, 106), 5));
  ASSERT_TRUE(Eventually([&] { return events_.Count("command:") == 3; }));
  const std::string rid = events_.events().back().substr(8);
  const auto command = sdk_.cSearchCommand(rid);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->MessageNumber, 8);
  EXPECT_EQ(command->Record, third.bytes());

  ASSERT_TRUE(sdk_.cOutStream(TKRecord(107).AddString(100, with_eol)));
  const auto out = server_.Read();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->number, 107);
  EXPECT_EQ(out->record.cGetString(100), with_eol);
}

// Markers of ciphers the link holds no key for, and damaged packets, are dropped unread.
TEST_F(SdkApproved, UndecipherableAndDamagedPacketsAreDropped) {
  sdk_.SetCommandAutoClear(false);
  TaggedRecord record = TaggedRecord::WithMessage(6);
  record.AddString(100, "payload");
  Bytes fake = record.bytes();
  AppendEnvelopeTrailer(fake, 20);  // DES, with no DES key ever given
  ASSERT_TRUE(server_.link().SendPacket(fake));
  ASSERT_TRUE(server_.link().SendWithBadNetSum(record, 106));
  ASSERT_TRUE(server_.link().SendPacket("short"));
  ASSERT_TRUE(server_.Send(TaggedRecord::WithMessage(9)));
  ASSERT_TRUE(events_.WaitFor("command:", true));
  // Records are handled in order: the first command reported is the last one sent.
  const auto command = sdk_.cSearchCommand(events_.events().front().substr(8));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->MessageNumber, 9);
  EXPECT_TRUE(sdk_.Connected());
}

// 65536 bytes without a line end end the link.
TEST_F(SdkApproved, AFloodWithoutLineEndsClosesTheLink) {
  ASSERT_TRUE(server_.link().FloodWithoutEol(70000));
  EXPECT_TRUE(events_.WaitFor("disconnected"));
  EXPECT_FALSE(sdk_.Connected());
}

// Statuses go into the shared table; a status without UID stores nothing; a deleted user leaves
// this component's list but keeps its last status.
TEST_F(SdkApproved, StatusesAndDeletions) {
  const std::string other = CreateUniqueID();
  TaggedRecord status = TaggedRecord::WithMessage(4);
  status.AddString(113, other).AddInteger(101, 1).AddString(100, "Available").AddString(103, "Dora");
  status.AddString(115, "Sales").AddString(115, "Admin").AddString(115, "Sales").AddDateTime(110, 45000.5);
  ASSERT_TRUE(server_.Send(status));
  TaggedRecord nameless = TaggedRecord::WithMessage(4);
  nameless.AddInteger(101, 1);
  ASSERT_TRUE(server_.Send(nameless));
  ASSERT_TRUE(events_.WaitFor("status:"));
  ASSERT_TRUE(events_.WaitFor("status:" + other));
  const auto user = TKSDK::cSearchUserMemory(other);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Identity, "Dora");
  EXPECT_EQ(user->StatusCode, 1);
  EXPECT_EQ(user->StatusTime, 45000.5);
  EXPECT_EQ(user->Groups, (std::set<std::string>{"Admin", "Sales"}));
  EXPECT_EQ(user->Record, status.bytes());
  EXPECT_EQ(sdk_.Users(), std::vector<std::string>{other});

  TaggedRecord deleted = TaggedRecord::WithMessage(803);
  deleted.AddString(10, other);
  ASSERT_TRUE(server_.Send(deleted));
  ASSERT_TRUE(Eventually([&] { return events_.Count("status:" + other) == 2; }));
  EXPECT_TRUE(sdk_.Users().empty());
  EXPECT_TRUE(TKSDK::cSearchUserMemory(other));
}

// A message is filed, reported, answered with a receipt (the handler's state), and cleared;
// recipients and attachments are kept by name, the second attachment of a name winning.
TEST_F(SdkApproved, MessagesAreFiledReportedAndAnswered) {
  sdk_.SetMessageAutoClear(false);
  std::optional<TKMessage> seen;
  sdk_.OnMessage = [&](TKSDK& sdk, const std::string& mid, std::int32_t& delivered) {
    EXPECT_EQ(delivered, 2);
    seen = sdk.cSearchMessage(mid);
    delivered = 4;
    events_.Add("message:" + mid);
  };
  const std::string mid = CreateUniqueID();
  TaggedRecord message = TaggedRecord::WithMessage(100);
  message.AddString(9, "channel").AddString(101, mid).AddString(102, "Team").AddString(108, "u1");
  message.AddString(108, "U1").AddString(102, "Alone").AddString(3, "a.txt").AddStream(4, "first");
  message.AddString(3, "b.txt").AddStream(4, "other").AddString(3, "A.TXT").AddStream(4, "second");
  message.AddStream(104, "<p>hi</p>");
  ASSERT_TRUE(server_.Send(message));
  const auto receipt = server_.Read();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->number, 405);
  EXPECT_EQ(receipt->record.cGetString(101), mid);
  EXPECT_EQ(receipt->record.cGetString(10), uid_);
  EXPECT_EQ(receipt->record.cGetString(17), "Probe");
  EXPECT_EQ(receipt->record.cGetInteger(122), 4);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Record, message.bytes());
  EXPECT_EQ(seen->Body, "<p>hi</p>");
  EXPECT_FALSE(seen->BodyCompressed);
  ASSERT_EQ(seen->Recipients.size(), 1u);
  EXPECT_EQ(seen->Recipients.at("team").size(), 1u);
  ASSERT_EQ(seen->Attachments.size(), 2u);
  EXPECT_EQ(seen->Attachments.at("a.txt"), "second");
  EXPECT_TRUE(sdk_.cSearchMessage(mid));
  sdk_.SetMessageAutoClear(true);

  // Without a handler the state is 2, and the message is gone after the event.
  sdk_.OnMessage = nullptr;
  const std::string next = CreateUniqueID();
  TaggedRecord plain = TaggedRecord::WithMessage(100);
  plain.AddString(101, next);
  ASSERT_TRUE(server_.Send(plain));
  const auto second = server_.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->record.cGetInteger(122), 2);
  // The receipt goes out before the message is dropped.
  EXPECT_TRUE(Eventually([&] { return !sdk_.cSearchMessage(next); }));

  // No MID: nothing filed, nothing sent.
  ASSERT_TRUE(server_.Send(TaggedRecord::WithMessage(100)));
  EXPECT_FALSE(server_.Read(300ms));
}

// A message the server offers again (its receipt lost with the link, or with a server that died
// before it committed the receipt) is answered with the first state but reaches the program once.
TEST_F(SdkApproved, AMessageOfferedAgainReachesTheProgramOnce) {
  sdk_.OnMessage = [&](TKSDK&, const std::string& mid, std::int32_t& delivered) {
    delivered = 4;
    events_.Add("message:" + mid);
  };
  const auto offer = [&](const std::string& mid) {
    TaggedRecord message = TaggedRecord::WithMessage(100);
    message.AddString(101, mid).AddStream(104, "<p>once</p>");
    EXPECT_TRUE(server_.Send(message));
    const auto receipt = server_.Read();
    EXPECT_TRUE(receipt);
    if (!receipt) return -1;
    EXPECT_EQ(receipt->number, 405);
    EXPECT_EQ(receipt->record.cGetString(101), mid);
    return receipt->record.cGetInteger(122);
  };
  const struct {
    const char* name;
    bool new_link;
  } cases[] = {{"on the same link", false}, {"after the link came back", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = CreateUniqueID();
    EXPECT_EQ(offer(mid), 4);
    if (c.new_link) {
      server_.link().Close();
      ASSERT_TRUE(events_.WaitFor("disconnected"));
      ASSERT_TRUE(sdk_.Connect());
      ASSERT_TRUE(server_.Accept());
      ASSERT_TRUE(server_.LogOn(uid_));
      ASSERT_TRUE(events_.WaitFor("connected"));
    }
    // The id's case is the server's business: it is the same message.
    std::string again = mid;
    std::transform(again.begin(), again.end(), again.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(offer(again), 4);
    EXPECT_EQ(offer(mid), 4);
    EXPECT_EQ(events_.Count("message:" + mid), 1);
    EXPECT_EQ(events_.Count("message:" + again), 0);
  }
  // Another message is reported as ever.
  const std::string other = CreateUniqueID();
  EXPECT_EQ(offer(other), 4);
  EXPECT_EQ(events_.Count("message:" + other), 1);
}

// A list of stored messages is fetched, also an empty one.
TEST_F(SdkApproved, MessageItemsAreFetched) {
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"m1", "m2"}, std::vector<std::string>{}}) {
    TaggedRecord items = TaggedRecord::WithMessage(401);
    items.AddString(9, "");
    for (const auto& id : ids) items.AddString(101, id);
    ASSERT_TRUE(server_.Send(items));
    const auto get = server_.Read();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->number, 402);
    std::vector<std::string> asked;
    get->record.ForEachPair([&](std::int32_t tag, ByteView value) {
      EXPECT_EQ(tag, 101);
      asked.emplace_back(value);
      return true;
    });
    EXPECT_EQ(asked, ids);
  }
}

// Rooms: three in one list fire three events in order (values carry over); members of unknown
// rooms are not stored but reported; an announcement of a room the component owns is answered
// with both rights.
TEST_F(SdkApproved, ChatRoomsAndMembers) {
  TaggedRecord rooms = TaggedRecord::WithMessage(914);
  rooms.AddString(9, "");
  rooms.AddString(105, "R1").AddString(106, "One").AddString(107, uid_).AddBoolean(117, true).AddInteger(15, 0);
  rooms.AddString(105, "R2").AddString(106, "Two").AddInteger(15, 0);
  rooms.AddString(105, "R3").AddString(107, "someone").AddBoolean(119, true).AddInteger(15, 0);
  ASSERT_TRUE(server_.Send(rooms));
  ASSERT_TRUE(Eventually([&] { return events_.Count("chatroom:") == 3; }));
  EXPECT_EQ(events_.events(), (std::vector<std::string>{"chatroom:R1", "chatroom:R2", "chatroom:R3"}));
  const auto r2 = sdk_.cSearchChat("r2");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Title, "Two");
  EXPECT_EQ(r2->Owner, uid_);
  EXPECT_TRUE(r2->Public);
  EXPECT_TRUE(sdk_.cSearchChat("R3")->HasPassword);

  TaggedRecord stranger = TaggedRecord::WithMessage(904);
  stranger.AddString(105, "nowhere").AddString(109, "u9").AddBoolean(111, true);
  ASSERT_TRUE(server_.Send(stranger));
  TaggedRecord member = TaggedRecord::WithMessage(904);
  member.AddString(105, "R3").AddString(109, "u9").AddString(108, "Nine").AddBoolean(112, true);
  ASSERT_TRUE(server_.Send(member));
  TaggedRecord moderator = TaggedRecord::WithMessage(909);
  moderator.AddString(105, "R3").AddString(109, "u9").AddBoolean(111, true);
  ASSERT_TRUE(server_.Send(moderator));
  ASSERT_TRUE(Eventually([&] { return events_.Count("chatuser:") == 3; }));
  EXPECT_FALSE(sdk_.cSearchChatUser("nowhere", "u9"));
  EXPECT_TRUE(sdk_.cIsChatModerator("R3", "u9"));
  EXPECT_TRUE(sdk_.cIsChatParticipants("R3", "u9"));

  TaggedRecord announce = TaggedRecord::WithMessage(906);
  announce.AddString(105, "R1");
  ASSERT_TRUE(server_.Send(announce));
  const auto answer = server_.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 904);
  EXPECT_EQ(answer->record.cGetString(9), "R1");
  EXPECT_EQ(answer->record.cGetString(109), uid_);
  EXPECT_EQ(answer->record.cGetString(108), "Probe");
  EXPECT_TRUE(answer->record.cGetBoolean(110));
  EXPECT_TRUE(answer->record.cGetBoolean(111));
  EXPECT_TRUE(answer->record.cGetBoolean(112));
  announce = TaggedRecord::WithMessage(906);
  announce.AddString(105, "unknown");
  ASSERT_TRUE(server_.Send(announce));
  EXPECT_FALSE(server_.Read(300ms));

  TaggedRecord keys = TaggedRecord::WithMessage(902);
  keys.AddString(101, "hello").AddString(105, "R1").AddString(108, "Nine").AddString(109, "u9");
  ASSERT_TRUE(server_.Send(keys));
  ASSERT_TRUE(events_.WaitFor("chattext:R1:u9:Nine:hello"));
}

// The server's notices: a text, a password request (answered only when the host gives one), a
// room's title and window, and its order to disconnect.
TEST_F(SdkApproved, ServerNoticesPasswordChangeAndDisconnect) {
  std::string offered;
  sdk_.OnClientChangePassword = [&](TKSDK&, std::string& password) {
    EXPECT_TRUE(password.empty());
    password = offered;
    events_.Add("password");
  };
  TaggedRecord text = TaggedRecord::WithMessage(201);
  text.AddString(16, "Maintenance at noon.");
  ASSERT_TRUE(server_.Send(text));
  ASSERT_TRUE(server_.Send(TaggedRecord::WithMessage(218)));
  ASSERT_TRUE(events_.WaitFor("password"));
  offered = "n3w-pass";
  ASSERT_TRUE(server_.Send(TaggedRecord::WithMessage(218)));
  const auto change = server_.Read();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->number, 218);
  EXPECT_EQ(cDecryptString(change->record.cGetString(113)), "n3w-pass");
  EXPECT_EQ(events_.Count("password"), 2);

  TaggedRecord title = TaggedRecord::WithMessage(901);
  title.AddString(105, "unknown room").AddString(106, "Title").AddString(109, "ignored");
  ASSERT_TRUE(server_.Send(title));
  TaggedRecord show = TaggedRecord::WithMessage(905);
  show.AddString(105, "unknown room");
  ASSERT_TRUE(server_.Send(show));
  ASSERT_TRUE(events_.WaitFor("chatshow:unknown room"));
  EXPECT_EQ(events_.Count("chatroom:unknown room"), 1);
  EXPECT_FALSE(sdk_.cSearchChat("unknown room"));
  EXPECT_EQ(events_.Count("server:Maintenance at noon."), 1);

  ASSERT_TRUE(server_.Send(TaggedRecord::WithMessage(202)));
  ASSERT_TRUE(events_.WaitFor("disconnected"));
  EXPECT_TRUE(server_.link().WaitClosed());
}

// Disconnect announces Offline on an open link and does nothing on a closed one.
TEST_F(SdkApproved, DisconnectAnnouncesOfflineOnce) {
  sdk_.Disconnect();
  const auto status = server_.Read();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->number, 4);
  EXPECT_EQ(status->record.cGetInteger(101), 2);
  EXPECT_EQ(status->record.cGetString(100), "Offline");
  EXPECT_EQ(status->record.cGetString(113), uid_);
  server_.link().Close();
  ASSERT_TRUE(events_.WaitFor("disconnected"));
  sdk_.Disconnect();
  EXPECT_FALSE(sdk_.Connected());
}

// A handler that throws is logged and the link goes on.
TEST_F(SdkApproved, AThrowingHandlerDoesNotStopTheLink) {
  sdk_.OnCommand = [](TKSDK&, const std::string&) { throw std::runtime_error("host failure"); };
  ASSERT_TRUE(server_.Send(TaggedRecord::WithMessage(6)));
  TaggedRecord plain = TaggedRecord::WithMessage(100);
  plain.AddString(101, "after");
  ASSERT_TRUE(server_.Send(plain));
  const auto receipt = server_.Read();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->record.cGetString(101), "after");
}

// A component whose receive thread is stuck sending receipts to a peer that reads nothing goes
// away when destroyed.
TEST(SdkTearDown, DestroyedWhileItsReceiveThreadSendIsBlocked) {
  ScriptedServer server;
  Recorder events;
  auto sdk = std::make_unique<TKSDK>();
  events.Attach(*sdk);
  sdk->SetIP(server.address());
  ASSERT_TRUE(sdk->Connect());
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.LogOn(CreateUniqueID()));
  ASSERT_TRUE(events.WaitFor("connected"));
  // Each receipt repeats its long message id; the server never reads them, and its own sends
  // stall once the component stops reading.
  std::thread flood([&] {
    for (int i = 0; i < 400; ++i) {
      TaggedRecord message = TaggedRecord::WithMessage(100);
      message.AddString(101, std::to_string(i) + std::string(60000, 'm'));
      if (!server.Send(message)) return;
    }
  });
  // The count stops growing once the receipts fill the socket.
  int seen = -1;
  ASSERT_TRUE(Eventually([&] {
    const int now = events.Count("message:");
    const bool still = now == seen && now > 0;
    seen = now;
    std::this_thread::sleep_for(200ms);
    return still;
  }));
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::thread destroy([&sdk, gone] {
    sdk.reset();
    *gone = true;
  });
  const bool ended = Eventually([&] { return gone->load(); }, 20s);
  if (ended) destroy.join();
  else destroy.detach();
  EXPECT_TRUE(ended);
  server.link().Close();
  flood.join();
}

}  // namespace
}  // namespace tavrel::sdk::test
