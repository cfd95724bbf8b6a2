// Two real servers link: the handshake's lines on both sides for pairs of cipher codes, the logon
// refusals, a pipe that dials the server itself, and two servers that dial each other.
#include <gtest/gtest.h>

#include "server/links/pipe_link.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::pipe_test {
namespace {

struct CipherPair {
  std::int32_t accepting;
  std::int32_t dialling;
};

class PipeHandshake : public ::testing::TestWithParam<CipherPair> {};

// A accepts, D dials: each logs the other's cipher as incoming and its own as outgoing, then the
// connected line; A then synchronises, and a client of each side is seen on the other.
TEST_P(PipeHandshake, BothSidesLogTheirCiphersAndConnect) {
  const auto a_code = GetParam().accepting;
  const auto d_code = GetParam().dialling;
  PipeServer a("A"), d("D");
  a.Configure([&](store::ServerSettings& s) { s.Encrypt = a_code; });
  d.Configure([&](store::ServerSettings& s) { s.Encrypt = d_code; });
  a.AddPipes({Pipe("FromD", "127.0.0.1", "")});
  d.AddPipes({Pipe("ToA", "", a.pipe_address())});
  a.Start();
  d.Start();

  ASSERT_TRUE(d.WaitLog("ToA Pipe: Outgoing pipe is connected."));
  ASSERT_TRUE(a.WaitLog("ToA Pipe: Incoming pipe is connected."));
  EXPECT_EQ(d.Count("ToA" + CipherLineText(" Pipe: ", a_code, false)), 1);
  EXPECT_EQ(d.Count("ToA" + CipherLineText(" Pipe: ", d_code, true)), 1);
  EXPECT_EQ(a.Count("ToA" + CipherLineText(" Pipe: ", a_code, true)), 1);
  EXPECT_EQ(a.Count("ToA" + CipherLineText(" Pipe: ", d_code, false)), 1);
  EXPECT_EQ(a.Count("The server is attempting to authenticate the pipe ToA"), 1);
  EXPECT_EQ(a.Count("An incoming pipe is attempting to connect from 127.0.0.1"), 1);
  EXPECT_EQ(d.Count("The server is attempting to connect an outgoing pipe ToA to " + a.pipe_address()), 1);
  EXPECT_EQ(d.Count("The server is attempting to authenticate the outgoing pipe to " + a.pipe_address()), 1);
  EXPECT_TRUE(a.WaitLog("ToA Pipe: Sending statuses complete."));
  EXPECT_TRUE(d.WaitLog("ToA Pipe: Sending statuses complete."));

  // Records after the handshake go with each side's own cipher, deciphered with the keys the
  // peer gave: a status of a client on D reaches a client on A, and back.
  const std::string ux = CreateUniqueID(), uy = CreateUniqueID();
  auto x = a.Online(ux, "Xavier");
  auto y = d.Online(uy, "Yvonne");
  ASSERT_TRUE(x && y);
  EXPECT_TRUE(PipeServer::WaitStatus(*x, uy, 1, "Available"));
  ASSERT_TRUE(y->SendStatus(testing::MakeStatus(uy, 4, "Away", "Yvonne")));
  EXPECT_TRUE(PipeServer::WaitStatus(*x, uy, 4, "Away"));
  ASSERT_TRUE(x->SendStatus(testing::MakeStatus(ux, 3, "Privacy", "Xavier")));
  EXPECT_TRUE(PipeServer::WaitStatus(*y, ux, 3, "Privacy"));

  d.Stop();
  a.Stop();
  a.ExpectNoExceptions();
  d.ExpectNoExceptions();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, PipeHandshake,
                         ::testing::Values(CipherPair{106, 106}, CipherPair{106, 102}, CipherPair{104, 104}),
                         [](const auto& info) {
                           return "A" + std::to_string(info.param.accepting) + "D" +
                                  std::to_string(info.param.dialling);
                         });

struct RefusalCase {
  const char* name;
  bool pipe_accounts;
  bool source_entry;
  const char* account;
  const char* password;
  const char* line;  // the accepting side's security line
};

class PipeRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The accepting side refuses with the access-denied text and PipeDisconnect; the dialling side
// logs the text and closes. A right account given through the console then links at once.
TEST_P(PipeRefusal, AccessDeniedUntilTheConsoleFixesTheAccount) {
  const RefusalCase& c = GetParam();
  PipeServer a("A"), d("D");
  a.Configure([&](store::ServerSettings& s) { s.PipeAccounts = c.pipe_accounts; });
  d.Configure({});
  a.AddAccounts({{"piper", cEncryptString("right"), false, true}, {"admin", cEncryptString("right"), true, false}});
  if (c.source_entry) a.AddPipes({Pipe("FromD", "127.0.0.1", "")});
  store::PipeRow to_a = Pipe("ToA", "", a.pipe_address(), true, c.account, c.password);
  d.AddPipes({to_a});
  a.Start();
  d.Start();

  ASSERT_TRUE(a.WaitLog(c.line));
  ASSERT_TRUE(d.WaitLog(kPipeAccessDeniedText));
  ASSERT_TRUE(a.WaitLog("ToA Pipe: Incoming pipe has disconnected.")) << "D closes after PipeDisconnect";
  EXPECT_EQ(a.Count("ToA Pipe: Incoming pipe is connected."), 0);
  EXPECT_EQ(d.Count("ToA Pipe: Outgoing pipe is connected."), 0);

  if (c.pipe_accounts) {
    auto console = d.Console();
    ASSERT_TRUE(console);
    ListedPipe fixed{to_a.PID, "ToA", 3, "", a.pipe_address(), true, 0, "piper", cEncryptString("right")};
    ASSERT_TRUE(console->Send(PipeSetRecord({fixed})));
    EXPECT_TRUE(d.WaitLog("ToA Pipe: Outgoing pipe is connected."));
    EXPECT_TRUE(a.WaitLog("ToA Pipe: Incoming pipe is connected."));
  }
  d.Stop();
  a.Stop();
  a.ExpectNoExceptions();
  d.ExpectNoExceptions();
}

INSTANTIATE_TEST_SUITE_P(
    Logon, PipeRefusal,
    ::testing::Values(
        RefusalCase{"WrongPassword", true, true, "piper", "wrong",
                    "Security: A pipe attempted to logon with an invalid account piper from 127.0.0.1"},
        RefusalCase{"NoPipeRight", true, true, "admin", "right",
                    "Security: A pipe attempted to logon with an invalid account admin from 127.0.0.1"},
        RefusalCase{"NoAccount", true, true, "", "",
                    "Security: A pipe attempted to logon without an account from 127.0.0.1"},
        RefusalCase{"UnknownSourceAddress", false, false, "piper", "right",
                    "Security: A pipe attempted to logon without an account from 127.0.0.1, which is not the "
                    "source address of an active pipe."}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe to the server itself (its own pipe port, named without a port or with letters after
// the colon) stops at its first handshake with the self-connection line and stays disabled.
TEST(PipeSelf, ADestinationOfTheServerItselfIsDisabled) {
  PipeServer s("S");
  s.Configure({});
  s.AddPipes({Pipe("Plain", "", "127.0.0.1"), Pipe("Letters", "", "127.0.0.1:abc")});
  s.Start();
  ASSERT_TRUE(s.WaitLog("Plain Pipe: You cannot create a pipe that connects a server to itself, disabling pipe."));
  ASSERT_TRUE(s.WaitLog("Letters Pipe: You cannot create a pipe that connects a server to itself, disabling pipe."));
  auto console = s.Console();
  ASSERT_TRUE(console);
  ASSERT_TRUE(WaitUntil([&] {
    int disabled = 0;
    for (const auto& p : s.Pipes(*console)) disabled += p.kind == 3 && p.state == 2 && !p.active ? 1 : 0;
    return disabled == 2;
  }));
  EXPECT_EQ(s.Count("Plain Pipe: Outgoing pipe is connected."), 0);
  s.Stop();
  s.ExpectNoExceptions();
}

// A and B each have a pipe to the other. B's pipe links first; when A's is switched on, both
// sides see the loop once the new link has logged on, and only A's pipe stays.
TEST(PipeLoop, TwoServersDiallingEachOtherEndWithOnePipe) {
  PipeServer a("A"), b("B");
  a.Configure({});
  b.Configure({});
  store::PipeRow a_to_b = Pipe("AtoB", "127.0.0.1", b.pipe_address(), false);
  a.AddPipes({a_to_b, Pipe("FromB", "127.0.0.1", "")});
  b.AddPipes({Pipe("BtoA", "127.0.0.1", a.pipe_address())});
  a.Start();
  b.Start();
  ASSERT_TRUE(b.WaitLog("BtoA Pipe: Outgoing pipe is connected."));
  ASSERT_TRUE(a.WaitLog("BtoA Pipe: Incoming pipe is connected."));

  auto console = a.Console();
  ASSERT_TRUE(console);
  ListedPipe on{a_to_b.PID, "AtoB", 3, "127.0.0.1", b.pipe_address(), true, 0, "", ""};
  ASSERT_TRUE(console->Send(PipeSetRecord({on})));
  ASSERT_TRUE(a.WaitLog("AtoB Pipe: Pipe loop has been detected, disabling pipe."));
  ASSERT_TRUE(b.WaitLog("AtoB Pipe: Pipe loop has been detected, disabling pipe."));
  ASSERT_TRUE(a.WaitLog("AtoB Pipe: Outgoing pipe is connected."));
  ASSERT_TRUE(b.WaitLog("BtoA Pipe: Outgoing pipe has disconnected."));
  ASSERT_TRUE(a.WaitLog("BtoA Pipe: Incoming pipe has disconnected."));

  // A: its own pipe up, no incoming link left. B: A's link up, its own pipe disabled.
  EXPECT_TRUE(WaitUntil([&] {
    int up = 0, incoming = 0;
    for (const auto& p : a.Pipes(*console)) {
      up += p.kind == 3 && p.state == 1 && p.name == "AtoB" ? 1 : 0;
      incoming += p.kind == 2 && p.state != 0 && p.name == "BtoA" ? 1 : 0;
    }
    return up == 1 && incoming == 0;
  }));
  auto console_b = b.Console();
  ASSERT_TRUE(console_b);
  EXPECT_TRUE(WaitUntil([&] {
    int up = 0, disabled = 0;
    for (const auto& p : b.Pipes(*console_b)) {
      up += p.kind == 2 && p.state == 1 && p.name == "AtoB" ? 1 : 0;
      disabled += p.kind == 3 && p.state == 2 && !p.active && p.name == "BtoA" ? 1 : 0;
    }
    return up == 1 && disabled == 1;
  }));
  EXPECT_EQ(b.Count("BtoA Pipe: Outgoing pipe is connected."), 1) << "the disabled pipe is not dialled again";
  b.Stop();
  a.Stop();
  a.ExpectNoExceptions();
  b.ExpectNoExceptions();
}

}  // namespace
}  // namespace tavrel::server::pipe_test
