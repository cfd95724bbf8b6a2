// The console link in-process: the handshake under every cipher code, the logon decisions, the
// refusal of non-local consoles without console accounts, the gate of the dispatcher, the key
// checks, the handshake time-out, and the routes to the administration of later parts.
#include "tests/server_console/console_fixture.h"

#include <thread>
#include <vector>

namespace tavrel::server::console_test {
namespace {

using Step = TestConsole::Step;

class ConsoleLinkTest : public ConsoleServer {};

class ConsoleCipherTest : public ConsoleServer, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(ConsoleCipherTest, HandshakeCompletesAndAdministrationAnswers) {
  const std::int32_t code = GetParam();
  SetEncrypt(code);
  Set([](store::ServerSettings& s) { s.GlobalCode = "secret-code"; });
  auto console = LogOnConsole();
  ASSERT_TRUE(console);
  EXPECT_EQ(console->cipher_code(), code);
  EXPECT_TRUE(console->global_code_set());
  EXPECT_FALSE(console->server_version().empty());
  EXPECT_EQ(console->account_required(), std::optional<bool>(false));

  const bool block = code != 106;
  const std::int32_t security_marker = block ? 19 : 24;
  const std::vector<Step> expected{{'S', ct::kUserConnect, 24}, {'C', ct::kIdentify, 24},
                                   {'S', ct::kUserLogon, 24},   {'C', ct::kUserLogon, block ? 19 : 24},
                                   {'S', ct::kSecurity, security_marker}, {'C', ct::kSecurity, 24},
                                   {'S', ct::kApproved, code - 101 + 19}};
  EXPECT_EQ(console->transcript(), expected);
  const std::size_t key_size = code == 102 ? 8u : code == 105 ? kServerStreamKeySize : code == 106 ? 0u : 16u;
  EXPECT_EQ(console->session_key().size(), key_size);
  EXPECT_EQ(console->server_key_verified(), block);

  // Administration goes with the session cipher from here on.
  ASSERT_TRUE(console->Send(TaggedRecord::WithMessage(ct::kSettingGet)));
  const auto settings = console->ReadUntil(ct::kSettingSet);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->marker, code - 101 + 19);
  EXPECT_TRUE(WaitForLog("127.0.0.1 console has connected."));
}

INSTANTIATE_TEST_SUITE_P(EveryCipher, ConsoleCipherTest, ::testing::Values(102, 103, 104, 105, 106));

TEST_F(ConsoleLinkTest, ConsoleAccountsCheckNameRightAndPassword) {
  SetEncrypt(104);
  Set([](store::ServerSettings& s) { s.ConsoleAccounts = true; });
  AddAccount("admin", "right-password", true);
  AddAccount("piper", "pipe-password", false, true);

  auto good = LogOnConsole("admin", "right-password");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->account_required(), std::optional<bool>(true));

  struct Case {
    std::string account, password, line;
  };
  const std::vector<Case> refused{
      {"admin", "wrong-password", "Security: A user attempted to console logon with an invalid account admin from 127.0.0.1"},
      {"ADMIN", "right-password", "Security: A user attempted to console logon with an invalid account ADMIN from 127.0.0.1"},
      {"piper", "pipe-password", "Security: A user attempted to console logon with an invalid account piper from 127.0.0.1"},
      {"", "", "Security: A user attempted to console logon without an account from 127.0.0.1"},
      {"admin", "", "Security: A user attempted to console logon without an account from 127.0.0.1"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.account + "/" + c.password);
    const int before = LogCount(c.line);
    auto console = LogOnConsole(c.account, c.password, ConsoleOutcome::kDisconnected);
    ASSERT_TRUE(console);
    EXPECT_EQ(console->last_msg(), "Access denied.");
    EXPECT_TRUE(console->WaitClosed());
    EXPECT_EQ(LogCount(c.line), before + 1);
  }
  EXPECT_EQ(LogCount("Security: 127.0.0.1 access denied."), static_cast<int>(refused.size()));
  // Neither the passwords nor their enciphered forms reach the log.
  for (const std::string secret : {"right-password", "wrong-password", "pipe-password"}) {
    EXPECT_FALSE(LogContains(secret)) << secret;
    EXPECT_FALSE(LogContains(cEncryptString(secret))) << secret;
  }
}

TEST_F(ConsoleLinkTest, WithoutConsoleAccountsOnlyLocalConsolesLogOn) {
  // The loopback is the whole of 127.0.0.0/8; but a local console whose socket's owner cannot
  // be told to be root or the server's user (here one end of a socket pair) needs an account.
  auto local = InjectConsole("127.0.0.2");
  EXPECT_EQ(testing::RunConsoleHandshake(*local, "", ""), ConsoleOutcome::kDisconnected);
  EXPECT_EQ(LogCount("Security: A local console attempted to logon without an account from 127.0.0.2, and its user "
                     "could not be known."),
            1);

  auto remote = InjectConsole("192.0.2.7");
  EXPECT_EQ(testing::RunConsoleHandshake(*remote, "", ""), ConsoleOutcome::kDisconnected);
  EXPECT_EQ(remote->last_msg(), "Access denied.");
  EXPECT_TRUE(remote->WaitClosed());
  EXPECT_EQ(LogCount("Security: A console attempted to logon without an account from 192.0.2.7, which is not a local "
                     "address."),
            1);
  EXPECT_EQ(LogCount("Security: 192.0.2.7 access denied."), 1);

  // With console accounts a remote console logs on with its account.
  Set([](store::ServerSettings& s) { s.ConsoleAccounts = true; });
  AddAccount("admin", "pw", true);
  auto remote_with_account = InjectConsole("192.0.2.8");
  EXPECT_EQ(testing::RunConsoleHandshake(*remote_with_account, "admin", "pw"), ConsoleOutcome::kApproved);
}

TEST(LoopbackAddress, RecognisesLoopbackOnly) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(IsLoopbackAddress(yes)) << yes;
  for (const char* no : {"128.0.0.1", "10.0.0.1", "0.0.0.0", "::", "::ffff:10.0.0.1", "", "localhost", "127.0.0.1x"})
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
}

TEST_F(ConsoleLinkTest, NothingBeyondTheHandshakeBeforeTheLogonIsAccepted) {
  auto console = TestConsole::Connect("127.0.0.1", Port(LinkPort::kConsole));
  ASSERT_TRUE(console && console->ReadConnect());
  // Administration, a logon before the key check and an early acknowledgement: all ignored.
  ASSERT_TRUE(console->Send(TaggedRecord::WithMessage(ct::kSettingGet), 106));
  ASSERT_TRUE(console->SendLogon("", ""));
  ASSERT_TRUE(console->SendSecurityAck());
  EXPECT_TRUE(console->Drain(kQuiet).empty());

  ASSERT_TRUE(console->SendIdentify());
  ASSERT_TRUE(console->ReadLogonRequest());
  ASSERT_TRUE(console->Send(TaggedRecord::WithMessage(ct::kSettingGet), 106));
  EXPECT_TRUE(console->Drain(kQuiet).empty());

  // Once the logon is accepted administration is answered, before the key exchange ends.
  ASSERT_TRUE(console->SendLogon("", ""));
  ASSERT_EQ(console->ReadSecurity(), ConsoleOutcome::kApproved);
  ASSERT_TRUE(console->Send(TaggedRecord::WithMessage(ct::kSettingGet), 106));
  EXPECT_TRUE(console->ReadUntil(ct::kSettingSet));
  ASSERT_TRUE(console->SendSecurityAck());
  EXPECT_EQ(console->ReadApproved(), ConsoleOutcome::kApproved);
}

TEST_F(ConsoleLinkTest, BadConsoleKeyOrSignatureIsRefused) {
  SetEncrypt(104);
  RsaKey own;
  ASSERT_TRUE(own.Generate());
  const Bytes key = own.PublicKeyBytes();
  RsaKey other;
  ASSERT_TRUE(other.Generate());

  struct Case {
    const char* name;
    Bytes key;
    std::optional<Bytes> signature;
    std::vector<std::string> lines;
  };
  const std::string bad_key = "Security: An invalid RSA public key was received from 127.0.0.1";
  const std::string bad_signature = "Security: An invalid RSA public key signature was received from 127.0.0.1";
  const std::vector<Case> cases{
      {"garbage key", "not a key", Bytes(64, 'x'), {bad_key, bad_signature}},
      {"no signature", key, std::nullopt, {bad_signature}},
      {"short signature", key, Bytes(5, 's'), {bad_signature}},
      {"signed by another key", key, *other.Sign(key), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int keys_before = LogCount(bad_key), signatures_before = LogCount(bad_signature);
    auto console = TestConsole::Connect("127.0.0.1", Port(LinkPort::kConsole));
    ASSERT_TRUE(console && console->ReadConnect());
    TaggedRecord identify = TaggedRecord::WithMessage(ct::kIdentify);
    identify.AddString(115, "3.5.0.0").AddStream(106, c.key);
    if (c.signature) identify.AddStream(111, *c.signature);
    ASSERT_TRUE(console->Send(identify, 106));
    EXPECT_TRUE(console->ReadUntil(ct::kUserDisconnect));
    EXPECT_TRUE(console->WaitClosed());
    int keys = 0, signatures = 0;
    for (const auto& line : c.lines) (line == bad_key ? keys : signatures)++;
    EXPECT_EQ(LogCount(bad_key), keys_before + keys);
    EXPECT_EQ(LogCount(bad_signature), signatures_before + signatures);
  }
}

TEST_F(ConsoleLinkTest, GreetingWithoutAServerKeyIsWithheld) {
  SetEncrypt(103);
  SetKeys(nullptr);
  auto console = TestConsole::Connect("127.0.0.1", Port(LinkPort::kConsole));
  ASSERT_TRUE(console);
  EXPECT_TRUE(console->Drain(kQuiet).empty());
  EXPECT_TRUE(WaitFor([&] { return LogCount("Security: The server's digital certificate is invalid or corrupted") == 2; }));
  EXPECT_EQ(LogCount("127.0.0.1 console has connected."), 0);
}

TEST_F(ConsoleLinkTest, DispatchChecksTheNetSumAndTraces) {
  Set([](store::ServerSettings& s) { s.Trace = true; });
  ctx_.settings().Trace = true;
  auto console = LogOnConsole();
  ASSERT_TRUE(console);
  const std::string session = ctx_.sessions().cGetSessionsByType(kSessionConsole).at(0);

  ASSERT_TRUE(console->peer().SendWithBadNetSum(TaggedRecord::WithMessage(ct::kSettingGet), 106));
  ASSERT_TRUE(console->Send(TaggedRecord::WithMessage(ct::kSessionAck)));
  ASSERT_TRUE(console->Send(TaggedRecord::WithMessage(4242)));
  EXPECT_TRUE(WaitForLog("TRACE: cConsoleDispatched 4242 " + session));
  EXPECT_EQ(LogCount("cConsoleDispatch CRC32 check failed, indicates server processing or poor line conditions."), 1);
  EXPECT_EQ(LogCount("TRACE: cConsoleDispatch 4242 " + session), 1);
  EXPECT_EQ(LogCount("TRACE: cConsoleDispatch 1100 " + session), 0);
  EXPECT_EQ(LogCount("TRACE: cConsoleDispatch 5 " + session), 0);
  EXPECT_TRUE(console->Drain(kQuiet).empty());
}

TEST_F(ConsoleLinkTest, LaterPartsGetTheirRecords) {
  auto console = LogOnConsole();
  ASSERT_TRUE(console);
  for (std::int32_t number : {ct::kPipeGet, ct::kPipeSet, ct::kPipeDelete, ct::kPipeGraphTraffic, ct::kChatsGet,
                              ct::kChatDelete, ct::kChatModerator, ct::kChatContentGet}) {
    ASSERT_TRUE(console->Send(TaggedRecord::WithMessage(number)));
  }
  const std::vector<std::string> expected{"cInConsolePipeGet",  "cInConsolePipeSet",       "cInConsolePipeDelete",
                                          "cInConsolePipeGraphTraffic", "cInConsoleChatsGet", "cInConsoleChatDelete",
                                          "cInConsoleChatModeratorSet", "cInConsoleChatContentGet"};
  EXPECT_TRUE(WaitFor([&] { return later_.Calls().size() == expected.size(); }));
  EXPECT_EQ(later_.Calls(), expected);
  ctx_.handlers().console->cOutConsolePipesAll();
  EXPECT_EQ(later_.Calls().back(), "cOutConsolePipesAll");
}

// The time-out leaves room for a whole handshake on a loaded machine: the consoles below must
// get through their steps before it.
class ConsoleTimeoutTest : public ConsoleServer {
 protected:
  ConsoleTimeoutTest() : ConsoleServer({.handshake_timeout = 4s, .disconnect_flush_limit = 5s}) {}
};

TEST_F(ConsoleTimeoutTest, AConsoleThatDoesNotLogOnInTimeIsClosed) {
  // Logged on first: its own time-out has passed by the time the silent one's has.
  auto approved = LogOnConsole();
  ASSERT_TRUE(approved);

  auto silent = TestConsole::Connect("127.0.0.1", Port(LinkPort::kConsole));
  ASSERT_TRUE(silent && silent->ReadConnect());
  ASSERT_TRUE(silent->SendIdentify());
  ASSERT_TRUE(silent->ReadLogonRequest());
  EXPECT_TRUE(silent->WaitClosed(30s));
  EXPECT_TRUE(WaitForLog("Security: 127.0.0.1 console logon timed out."));
  EXPECT_TRUE(WaitForLog("127.0.0.1 console has disconnected."));

  // A console that logged on stays, however long it is quiet.
  ASSERT_TRUE(approved->Send(TaggedRecord::WithMessage(ct::kSettingGet)));
  EXPECT_TRUE(approved->ReadUntil(ct::kSettingSet));
  EXPECT_EQ(LogCount("Security: 127.0.0.1 console logon timed out."), 1);
}

// A console that waits for its turn at the gate outlasts the handshake time: it is answered
// once its turn comes.
class ConsoleWaitTest : public ConsoleServer {
 protected:
  ConsoleWaitTest()
      : ConsoleServer({.handshake_timeout = 2s, .disconnect_flush_limit = 5s},
                      {.shortest = 4s, .longest = 10s, .free_failures = 0}) {}
};

TEST_F(ConsoleWaitTest, AConsoleWaitingItsTurnOutlastsTheHandshakeTimeout) {
  Set([](store::ServerSettings& s) { s.ConsoleAccounts = true; });
  AddAccount("admin", "right-password", true);
  auto guess = LogOnConsole("admin", "guess", ConsoleOutcome::kDisconnected);
  ASSERT_TRUE(guess);
  const auto started = std::chrono::steady_clock::now();
  auto waiting = LogOnConsole("admin", "right-password");
  EXPECT_TRUE(waiting) << "the console waiting its turn was closed";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s) << "it did not wait past the handshake time: the case shows nothing";
  EXPECT_EQ(LogCount("Security: 127.0.0.1 console logon timed out."), 0);
}

// The logon gate at a short pace: every failure of a console account makes the next check of
// it wait, 300 ms, then 600 ms, then 1.2 s.
class ConsoleGuessTest : public ConsoleServer {
 protected:
  ConsoleGuessTest()
      : ConsoleServer({.handshake_timeout = 20s, .disconnect_flush_limit = 5s},
                      {.shortest = 300ms, .longest = 10s, .free_failures = 0}) {}
};

// Guesses on parallel links are checked one after another at the pace's times, each answered
// when it is checked; a right password waits its turn behind them as a guess does; what is sent
// stays the same.
TEST_F(ConsoleGuessTest, EachCheckWaitsForTheFailuresBeforeIt) {
  Set([](store::ServerSettings& s) { s.ConsoleAccounts = true; });
  AddAccount("admin", "right-password", true);
  std::vector<std::unique_ptr<TestConsole>> consoles;
  for (int i = 0; i < 4; ++i) {
    auto console = TestConsole::Connect("127.0.0.1", Port(LinkPort::kConsole));
    ASSERT_TRUE(console && console->ReadConnect() && console->SendIdentify() && console->ReadLogonRequest());
    consoles.push_back(std::move(console));
  }
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(consoles[i]->SendLogon("admin", "guess"));
  std::vector<std::chrono::milliseconds> answered;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(consoles[i]->ReadSecurity(), ConsoleOutcome::kDisconnected);
    answered.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
    EXPECT_EQ(consoles[i]->last_msg(), "Access denied.");
    // Checked at 0, 300 and 900 ms: the right password's turn is at about 2.1 s.
    if (i == 0) {
      // The links are read apart: the right password comes once the other guesses reached the gate.
      ASSERT_TRUE(WaitFor([&] { return gate_.Waiting() + LogCount("Security: 127.0.0.1 access denied.") >= 3; }));
      ASSERT_TRUE(consoles[3]->SendLogon("admin", "right-password"));
    }
  }
  EXPECT_EQ(consoles[3]->ReadSecurity(), ConsoleOutcome::kApproved);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2000ms) << "the right password was checked before its turn";
  EXPECT_GE(answered[1], 300ms);
  EXPECT_GE(answered[2], 900ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(consoles[i]->WaitClosed());
  EXPECT_EQ(LogCount("Security: 127.0.0.1 access denied."), 3);
}

}  // namespace
}  // namespace tavrel::server::console_test
