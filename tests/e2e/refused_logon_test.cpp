// A refused account logon with the real client: the server closes the link after telling the
// client its logon failed; the user is asked once more, the client connects again with the
// answer and is logged on, and a cancelled prompt ends the connecting for good, its status line
// left with no handshake step.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_fixture.h"

namespace tavrel::e2e {
namespace {

using client::LogonAnswer;
using client::testing::SessionClient;

class RefusedLogon : public ServerFixture {
 protected:
  void SetUp() override {
    StartServer(106, {ivy_}, [](store::ServerSettings& s) { s.UserAccounts = true; });
  }
  static long Prompts(SessionClient& c) {
    const auto& calls = c.rt().windows().calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.starts_with("TFLogon"); });
  }

  SeedUser ivy_{CreateUniqueID(), "Ivy", "ivy", "ivy-pass"};
};

TEST_F(RefusedLogon, TheUserIsAskedOnceMoreAndLogsOnWithTheRightPassword) {
  SessionClient c(ivy_.uid);
  c.rt().windows().script().logon = {LogonAnswer{true, "ivy", "wrong"}, LogonAnswer{true, "ivy", "ivy-pass"}};
  c.AddLocation(address());
  c.Start({"/SUPPRESS", "/TCP_RECONNECT=1"});
  ASSERT_TRUE(Until([&] { return c.rt().session().approved() && OnlineLines() == 1; })) << c.Log() << ServerTail();
  EXPECT_EQ(server::life_test::Count(Log(), "Security: 127.0.0.1 access denied, invalid logon."), 1);
  EXPECT_EQ(Prompts(c), 2) << c.Log();
  EXPECT_FALSE(c.rt().windows().Called("TFLogon \"\" refused")) << "the first prompt told of a refusal";
  EXPECT_TRUE(c.rt().windows().Called("TFLogon \"ivy\" refused")) << "the second prompt did not tell why";
  // Logged on, the client neither asks again nor comes back.
  client::testing::RunFor(1500);
  EXPECT_EQ(Prompts(c), 2);
  EXPECT_TRUE(c.rt().session().approved());
  EXPECT_EQ(OnlineLines(), 1);
}

TEST_F(RefusedLogon, ACancelledPromptAfterTheRefusalEndsTheConnecting) {
  SessionClient c(ivy_.uid);
  c.rt().windows().script().logon = {LogonAnswer{true, "ivy", "wrong"}, LogonAnswer{false, "", ""}};
  c.AddLocation(address());
  c.Start({"/SUPPRESS", "/TCP_RECONNECT=1"});
  ASSERT_TRUE(Until([&] { return Prompts(c) == 2 && !c.rt().links().server().Connected(); })) << c.Log();
  // Nothing connects again, so nothing asks again.
  client::testing::RunFor(2500);
  EXPECT_EQ(Prompts(c), 2) << c.Log();
  EXPECT_FALSE(c.rt().links().server().Connected());
  EXPECT_TRUE(c.rt().state().run.CurrentLocationID.empty());
  EXPECT_FALSE(c.rt().session().approved());
  // The status line tells no handshake step beside the link shown down.
  EXPECT_EQ(c.rt().windows().status_text(), "") << c.Log();
}

}  // namespace
}  // namespace tavrel::e2e
