// The client's half of the session against a listener that plays the server: the handshake
// under the fixed key and under AES with its keys and order, what follows the approval, the
// faults of a greeting (bad key, a cipher without session cipher, a changed key), the
// credentials, a logon that waits and a logon prompt that no longer applies, the server's
// orders and the pick-up of stored messages.
#include <gtest/gtest.h>

#include <QPointer>

#include "client/core/forwarding_windows.h"
#include "protocol/string_cipher.h"
#include "session_fixture.h"

namespace tavrel::client::testing {
namespace {

using ServerSessionTest = ListenerSession;

class HandshakeByCode : public ServerSessionTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(HandshakeByCode, AfterApprovalStatusRequestCheckAndRoomsGoOutUnderTheSessionCipher) {
  const std::int32_t code = GetParam();
  Handshake(code);
  std::vector<std::int32_t> numbers;
  for (int i = 0; i < 4; ++i) {
    auto next = Next();
    ASSERT_TRUE(next) << i;
    if (next->first.MessageNumber() == 5) {  // a keep-alive may slip in
      --i;
      continue;
    }
    numbers.push_back(next->first.MessageNumber());
    EXPECT_EQ(next->second, CipherMarkerFor(code));
    if (next->first.MessageNumber() == 4) {
      const StatusRecord status = ReadStatus(next->first);
      EXPECT_EQ(status.uid, client_.uid());
      EXPECT_EQ(status.status_code, 1);
      EXPECT_EQ(status.status_text, "Available");
      EXPECT_EQ(status.advertise, -1);
      EXPECT_EQ(status.groups, std::vector<std::string>{"W=Users"});
    }
    if (next->first.MessageNumber() == 400) {
      EXPECT_EQ(next->first.cGetString(10), client_.uid());
    }
  }
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{4, 204, 400, 913}));
  EXPECT_FALSE(client_.rt().shell().security_msg_visible());
  EXPECT_TRUE(client_.rt().session().approved());
  const ApprovedSettings& approved = client_.rt().session().approved_settings();
  EXPECT_TRUE(approved.MessageSize);
  EXPECT_EQ(approved.MessageSizeBytes, 1000);
  EXPECT_TRUE(approved.SMTPEnable);
  EXPECT_EQ(MessageSizeLimit(approved), 1000);
}

INSTANTIATE_TEST_SUITE_P(Codes, HandshakeByCode, ::testing::Values(kCipherFixedStream, kCipherAES));

TEST_F(ServerSessionTest, LocationWithoutMessagesFlagSkipsMessageCheck) {
  client_.rt().links().locations().SearchLocation(client_.location_id())->Messages = false;
  client_.rt().links().locations().SaveLocation(client_.location_id());
  Handshake(kCipherFixedStream);
  std::vector<std::int32_t> numbers;
  while (numbers.size() < 3) {
    auto next = Next();
    ASSERT_TRUE(next);
    if (next->first.MessageNumber() != 5) numbers.push_back(next->first.MessageNumber());
  }
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{4, 204, 913}));
  EXPECT_TRUE(NothingButKeepAlives(300));
}

TEST_F(ServerSessionTest, BadSignatureSendsNothingButSaysSo) {
  StartAndConnect();
  ASSERT_TRUE(server_key_.Generate());
  server_.Send(Connect(kCipherAES, &server_key_, true), kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().windows().status_text() == kBadServerKeyStatus; }, kWait));
  EXPECT_TRUE(NothingButKeepAlives(500));
  EXPECT_TRUE(client_.rt().links().server().Connected());
  EXPECT_NE(client_.Log().find("Security: The server's digital certificate could not be verified"),
            std::string::npos);
}

class UnsupportedCipher : public ServerSessionTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(UnsupportedCipher, IsLoggedAndTheLinkClosed) {
  StartAndConnect();
  server_.Send(Connect(GetParam(), nullptr), kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return server_.drops > 0; }, kWait));
  EXPECT_NE(client_.Log().find("unsupported cipher method " + std::to_string(GetParam())), std::string::npos);
  EXPECT_EQ(client_.rt().windows().status_text(), kUnsupportedCipherStatus);
  EXPECT_EQ(server_.records.size(), 1u);  // the SessionAck only
}

INSTANTIATE_TEST_SUITE_P(Codes, UnsupportedCipher, ::testing::Values(kCipherNone, kCipherRSA));

TEST_F(ServerSessionTest, ServerKeyIsPinnedAtTheFirstSecuredLogonAndAChangedKeyRefused) {
  Handshake(kCipherAES);
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().session().approved(); }, kWait));
  const auto pinned = ServerKeyPins(client_.rt().store()).Pinned(client_.location_id());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, server_key_.PublicKeyBytes());

  // The same location answers with another key: refused, no Identify, no reconnect.
  const quint16 port = server_.port();
  server_.Kill();
  ASSERT_TRUE(WaitUntil([&] { return !client_.rt().links().server().Connected(); }, kWait));
  TestListener impostor;
  ASSERT_TRUE(impostor.Listen(port));
  client_.rt().links().connecting().cConnect(client_.location_id());
  ASSERT_TRUE(WaitUntil([&] { return impostor.peer != nullptr && !impostor.records.empty(); }, kWait))
      << client_.Log();
  RsaKey other;
  ASSERT_TRUE(other.Generate());
  impostor.Send(Connect(kCipherAES, &other), kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return impostor.drops > 0; }, kWait));
  EXPECT_EQ(impostor.records.size(), 1u);  // SessionAck, no Identify
  EXPECT_EQ(client_.rt().windows().status_text(), kChangedServerKeyStatus);
  EXPECT_TRUE(client_.rt().state().run.CurrentLocationID.empty());
  EXPECT_NE(client_.Log().find("differs from the one accepted before"), std::string::npos);
}

TEST_F(ServerSessionTest, OneShotCredentialsFirstThenTheDialog) {
  StartAndConnect({"/SUPPRESS", "/ACCOUNT=anna", "/PASSWORD=secret"});
  server_.Send(Connect(kCipherFixedStream, nullptr), kCipherFixedStream);
  ASSERT_TRUE(Next());  // Identify
  server_.Send(LogonRequest(false), kCipherFixedStream);
  auto first = Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.cGetString(112), "anna");
  EXPECT_EQ(first->first.cGetString(113), cEncryptString("secret"));
  EXPECT_FALSE(client_.rt().windows().Called("TFLogon \"\""));

  // Refused: asked again with an account required, the dialog answers.
  client_.rt().windows().script().logon.push_back(LogonAnswer{true, "bert", "pw2"});
  server_.Send(LogonRequest(true), kCipherFixedStream);
  auto second = Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.cGetString(112), "bert");
  EXPECT_EQ(second->first.cGetString(113), cEncryptString("pw2"));

  // Without an account required: empty credentials, no dialog.
  server_.Send(LogonRequest(false), kCipherFixedStream);
  auto third = Next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first.cGetString(112), "");
  EXPECT_EQ(third->first.cGetString(113), "");

  // Cancelled dialog: the link closes without reconnect.
  server_.Send(LogonRequest(true), kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return server_.drops > 0; }, kWait));
  EXPECT_TRUE(client_.rt().state().run.CurrentLocationID.empty());
}

// A logon the server turns away before checking it (it keeps the location) comes back by itself,
// each time after a longer wait, with the start's account, and says why and since when; the
// approval ends the waits, and a client that stops connecting waits for nothing.
TEST_F(ServerSessionTest, ALogonTurnedAwayUncheckedComesBackAfterALongerWaitEachTime) {
  constexpr int kFirstWait = 400;
  client_.rt().state().start.RefusalWaitMs = kFirstWait;
  StartAndConnect({"/SUPPRESS", "/TCP_RECONNECT=1", "/ACCOUNT=anna", "/PASSWORD=secret"});
  TaggedRecord refusal = TaggedRecord::WithMessage(202);
  refusal.AddBoolean(132, true);
  const auto turn_away = [&](int round) {
    SCOPED_TRACE(round);
    server_.Send(Connect(kCipherFixedStream, nullptr), kCipherFixedStream);
    ASSERT_TRUE(Next());  // Identify
    server_.Send(LogonRequest(true), kCipherFixedStream);
    const auto logon = Next();
    ASSERT_TRUE(logon);
    EXPECT_EQ(logon->first.cGetString(112), "anna");
    EXPECT_EQ(logon->first.cGetString(113), cEncryptString("secret"));
    const int drops = server_.drops;
    server_.Send(refusal, kCipherFixedStream);
    ASSERT_TRUE(WaitUntil([&] { return server_.drops > drops; }, kWait));
  };
  int wait = kFirstWait;
  for (int round = 0; round < 3; ++round, wait *= 2) {
    ASSERT_NO_FATAL_FAILURE(turn_away(round));
    const auto refused = std::chrono::steady_clock::now();
    const std::string status = client_.rt().windows().status_text();
    EXPECT_TRUE(status.starts_with("Logon refused since ")) << status;
    EXPECT_NE(status.find(": the server asked to try later. Next try "), std::string::npos) << status;
    EXPECT_EQ(client_.rt().links().connecting().refusal_wait(), wait);
    // The next link's SessionAck, no sooner than the wait (a timer may run a little early).
    const auto ack = Next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->first.MessageNumber(), 5);
    EXPECT_GE(std::chrono::steady_clock::now() - refused, std::chrono::milliseconds(wait * 9 / 10)) << round;
  }
  EXPECT_NE(client_.Log().find("Logon refused: the server asked to try later. Next try in 1 seconds."),
            std::string::npos)
      << client_.Log();

  // Let in: the waits end, and the status line tells nothing of them.
  server_.Send(Connect(kCipherFixedStream, nullptr), kCipherFixedStream);
  ASSERT_TRUE(Next());
  server_.Send(LogonRequest(true), kCipherFixedStream);
  ASSERT_TRUE(Next());
  TaggedRecord security = TaggedRecord::WithMessage(207);
  security.AddString(102, client_.uid());
  server_.Send(security, kCipherFixedStream);
  ASSERT_TRUE(Next());
  server_.Send(Approved(), kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().session().approved(); }, kWait));
  EXPECT_EQ(client_.rt().links().connecting().refusal_wait(), 0);
  EXPECT_EQ(client_.rt().windows().status_text(), "");

  // An approved session the server ends is no refusal; the next refusal waits the shortest time
  // again, and a client that stops connecting (as signing off does) waits for nothing.
  int drops = server_.drops;
  server_.Send(refusal, kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return server_.drops > drops; }, kWait));
  EXPECT_EQ(client_.rt().links().connecting().refusal_wait(), 0);
  EXPECT_FALSE(client_.rt().windows().status_text().starts_with("Logon refused")) << client_.rt().windows().status_text();
  while (const auto next = Next()) {
    if (next->first.MessageNumber() == 5) break;  // the next link's SessionAck
  }
  ASSERT_NO_FATAL_FAILURE(turn_away(3));
  EXPECT_EQ(client_.rt().links().connecting().refusal_wait(), kFirstWait);
  client_.rt().links().connecting().cDisconnect();
  RunFor(kFirstWait * 3);
  EXPECT_EQ(server_.peer, nullptr) << "connected again after the client stopped";
  EXPECT_FALSE(client_.rt().links().connecting().reconnect_active());
}

TEST_F(ServerSessionTest, OrdersAndNoticesOfTheServer) {
  Handshake(kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().session().approved(); }, kWait));
  IdentityTable identity(client_.rt().startup().tables(), client_.rt().state().run);

  // Stored messages: every id of MessageItems in order into MessageGet.
  TaggedRecord items = TaggedRecord::WithMessage(401);
  items.AddString(9, "").AddString(101, "{M1}").AddString(101, "{M2}").AddString(101, "{M3}");
  server_.Send(items, kCipherFixedStream);
  std::optional<std::pair<TaggedRecord, std::int32_t>> get;
  while ((get = Next()) && get->first.MessageNumber() != 402) {
  }
  ASSERT_TRUE(get);
  std::vector<std::string> mids;
  get->first.ForEachPair([&](std::int32_t tag, ByteView value) {
    EXPECT_EQ(tag, 101);
    mids.emplace_back(value);
    return true;
  });
  EXPECT_EQ(mids, (std::vector<std::string>{"{M1}", "{M2}", "{M3}"}));

  // A password change: the dialog's text in string-cipher form; Cancel sends nothing.
  client_.rt().windows().script().password.push_back(std::string("new-one"));
  server_.Send(TaggedRecord::WithMessage(218), kCipherFixedStream);
  std::optional<std::pair<TaggedRecord, std::int32_t>> change;
  while ((change = Next()) && change->first.MessageNumber() != 218) {
  }
  ASSERT_TRUE(change);
  EXPECT_EQ(change->first.cGetString(113), cEncryptString("new-one"));

  // Msg is shown; UserDisconnect with KeepLocation false closes for good.
  TaggedRecord msg = TaggedRecord::WithMessage(201);
  msg.AddString(16, "Access denied.");
  server_.Send(msg, kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().windows().Called("TFMsg.Execute \"Access denied.\""); }, kWait));
  TaggedRecord off = TaggedRecord::WithMessage(202);
  off.AddBoolean(132, false);
  server_.Send(off, kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return server_.drops > 0; }, kWait));
  EXPECT_TRUE(client_.rt().state().run.CurrentLocationID.empty());
  EXPECT_FALSE(client_.rt().links().connecting().reconnect_active());
}

TEST_F(ServerSessionTest, SecurityWithANewUidReplacesTheOwnOne) {
  StartAndConnect();
  server_.Send(Connect(kCipherFixedStream, nullptr), kCipherFixedStream);
  ASSERT_TRUE(Next());
  server_.Send(LogonRequest(false), kCipherFixedStream);
  ASSERT_TRUE(Next());
  const std::string other = CreateUniqueID();
  TaggedRecord security = TaggedRecord::WithMessage(207);
  security.AddString(102, other);
  server_.Send(security, kCipherFixedStream);
  ASSERT_TRUE(Next());
  EXPECT_EQ(client_.rt().state().run.OwnUID, other);
  ClientRunState reread = client_.rt().state().run;
  reread.OwnUID.clear();
  IdentityTable identity(client_.rt().startup().tables(), reread);
  identity.RefreshTDIdentity();
  EXPECT_EQ(reread.OwnUID, other);
}

// A logon with a password that the server does not answer for a while says that it waits for
// the server, and reads "Offline" with no online lamp until the logon is approved; a link that
// goes reads "Offline" again.
TEST_F(ServerSessionTest, AnUnansweredLogonSaysItWaitsAndReadsOfflineUntilApproved) {
  const HeadlessSessionWindow& window = client_.rt().session_window();
  StartAndConnect({"/SUPPRESS", "/ACCOUNT=anna", "/PASSWORD=secret"});
  EXPECT_EQ(window.status_caption(), "Status:  Offline");
  server_.Send(Connect(kCipherFixedStream, nullptr), kCipherFixedStream);
  ASSERT_TRUE(Next());  // Identify
  server_.Send(LogonRequest(true), kCipherFixedStream);
  ASSERT_TRUE(Next());  // the logon, which the server leaves waiting
  ASSERT_TRUE(WaitUntil([&] { return client_.rt().windows().status_text() == kLogonWaitStatus; }, kWait));
  EXPECT_EQ(window.status_caption(), "Status:  Offline");
  EXPECT_FALSE(window.logged_on());

  TaggedRecord security = TaggedRecord::WithMessage(207);
  security.AddString(102, client_.uid());
  server_.Send(security, kCipherFixedStream);
  ASSERT_TRUE(Next());
  EXPECT_EQ(client_.rt().windows().status_text(), "Connected, establishing secure connection ...");
  server_.Send(Approved(), kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return window.logged_on(); }, kWait));
  EXPECT_EQ(window.status_caption(), "Status:  Available");
  EXPECT_EQ(client_.rt().windows().status_text(), "");

  server_.peer->abort();
  ASSERT_TRUE(WaitUntil([&] { return !window.logged_on(); }, kWait));
  EXPECT_EQ(window.status_caption(), "Status:  Offline") << "no \"Available\" beside a link that is down";
  EXPECT_EQ(client_.rt().presence().OwnStatusText(), "Available") << "the own choice waits for the next logon";
}

// A logon prompt that waits for the test's answer, as a user's does.
class HeldLogon final : public ForwardingWindows {
 public:
  using ForwardingWindows::ForwardingWindows;
  void TFLogon(QObject* owner, std::string_view, bool, std::function<void(LogonAnswer)> done) override {
    owners.emplace_back(owner);
    answers.push_back(std::move(done));
  }
  std::vector<QPointer<QObject>> owners;
  std::vector<std::function<void(LogonAnswer)>> answers;
};

// The server asks for an account; while the prompt waits the link goes, and on the next one the
// server asks for none and approves: the prompt goes, and its Cancel, given late, leaves the
// session alone.
TEST(StaleLogonPrompt, GoesOnLogonAndItsAnswerTouchesNothing) {
  TestListener server;
  ASSERT_TRUE(server.Listen());
  HeldLogon* held = nullptr;
  SessionClient client(CreateUniqueID(), [&](RuntimeOptions& options) {
    options.front_windows = [&](ClientRuntime&, WindowServices& below) -> std::unique_ptr<WindowServices> {
      auto windows = std::make_unique<HeldLogon>(below);
      held = windows.get();
      return windows;
    };
  });
  client.AddLocation("127.0.0.1:" + std::to_string(server.port()));
  client.Start({"/SUPPRESS", "/TCP_RECONNECT=1"});
  ASSERT_NE(held, nullptr);
  // A record of the number the client sent from the `from`th on.
  const auto sent = [&](std::size_t from, std::int32_t number) {
    return WaitUntil([&] {
      return std::any_of(server.records.begin() + static_cast<std::ptrdiff_t>(std::min(from, server.records.size())),
                         server.records.end(), [&](const TaggedRecord& r) { return r.MessageNumber() == number; });
    }, kWait);
  };
  // Each link: the greeting, then the logon request once the client identified itself.
  const auto greet = [&](bool account_required) {
    ASSERT_TRUE(WaitUntil([&] { return server.peer != nullptr; }, kWait));
    const std::size_t from = server.records.size();
    TaggedRecord connect = TaggedRecord::WithMessage(200);
    connect.AddInteger(101, kCipherFixedStream);
    server.Send(connect, kCipherFixedStream);
    ASSERT_TRUE(sent(from, 208));
    TaggedRecord logon = TaggedRecord::WithMessage(203);
    logon.AddBoolean(114, account_required).AddBoolean(137, false);
    server.Send(logon, kCipherFixedStream);
  };
  ASSERT_NO_FATAL_FAILURE(greet(true));
  ASSERT_TRUE(WaitUntil([&] { return held->answers.size() == 1; }, kWait));
  server.peer->abort();
  ASSERT_TRUE(WaitUntil([&] { return server.connections == 2; }, kWait)) << client.Log();
  const std::size_t before = server.records.size();
  ASSERT_NO_FATAL_FAILURE(greet(false));
  ASSERT_TRUE(sent(before, 203)) << "no logon without the prompt's answer";
  TaggedRecord security = TaggedRecord::WithMessage(207);
  security.AddString(102, client.uid());
  server.Send(security, kCipherFixedStream);
  TaggedRecord approved = TaggedRecord::WithMessage(205);
  server.Send(approved, kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return client.rt().session().approved(); }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return held->owners[0].isNull(); }, kWait)) << "the prompt stays";

  // A Cancel that counted would close the link there and then.
  held->answers[0](LogonAnswer{});
  EXPECT_TRUE(client.rt().session().approved()) << client.Log();
  EXPECT_FALSE(client.rt().state().run.CurrentLocationID.empty());
  EXPECT_EQ(client.rt().session_window().status_caption(), "Status:  Available");
  EXPECT_EQ(held->answers.size(), 1u) << "asked once";
}

}  // namespace
}  // namespace tavrel::client::testing
