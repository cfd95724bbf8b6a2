// The audit dialler in a whole server run in-process with every service installed, whose
// 1-second ticks the test gives by hand: a dial that fails, and a console changing AuditIP,
// which drops the link and has the next 15-second turn dial the new address.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/single_instance.h"
#include "server/life/life_cycle.h"
#include "server/programs/server_program.h"
#include "server/transport/server_context.h"
#include "tests/peer/test_console.h"
#include "tests/server_audit/audit_fake.h"
#include "tests/server_life/life_test_support.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::audit_test {
namespace {

using life_test::TempFolder;
using life_test::WaitUntil;

class HandTickShell final : public ProgramShell {
 public:
  RunMode run_mode() const override { return RunMode::kService; }
  void CreateTimer(std::function<void()>) override {}
  void EnableTimer(bool) override {}
  void FreeTimer() override {}
};

class AuditDialler : public ::testing::Test {
 protected:
  AuditDialler() { ::setenv(platform::kLockDirVariable, locks_.path().c_str(), 1); }
  ~AuditDialler() override { ::unsetenv(platform::kLockDirVariable); }

  std::vector<std::string> Log() const { return life_test::LogTexts(data_ / "TavrelS.log"); }
  int Count(std::string_view text) const { return life_test::Count(Log(), text); }
  // Ticks until the timer's count reaches `n`.
  void TickTo(ServerLife& life, std::int64_t n) {
    while (life.timer().ticks() < n) life.TEventTimer();
  }
  std::unique_ptr<testing::TestConsole> Console(ServerLife& life) {
    testing::ConsoleOutcome outcome = testing::ConsoleOutcome::kTimeout;
    auto console =
        testing::ConsoleLogon("127.0.0.1", life.ctx().ListenerPort(LinkPort::kConsole), "", "", {}, &outcome);
    EXPECT_EQ(outcome, testing::ConsoleOutcome::kApproved);
    return console;
  }
  void SetAuditIP(testing::TestConsole& console, const std::string& address) {
    TaggedRecord set = TaggedRecord::WithMessage(testing::console_msg::kSettingSet);
    set.AddString(128, address);
    ASSERT_TRUE(console.Send(set));
  }

  TempFolder data_{"tavrel-audit-data"};
  TempFolder locks_{"tavrel-audit-locks"};
};

TEST_F(AuditDialler, AChangedAddressIsDialledAtTheNextFifteenSecondTurn) {
  pipe_test::ClosedPort closed;
  AuditListener first, second;
  const std::string nowhere = "127.0.0.1:" + std::to_string(closed.port());
  life_test::WriteSettings(data_.path(), [&](store::ServerSettings& s) {
    life_test::UseEphemeralPorts(s);
    s.AuditEnable = true;
    s.AuditIP = nowhere;
    s.AuditName = "Ledger";
  });
  LifeOptions options = MakeLifeOptions(0, nullptr);
  options.arguments = {"/DATA=" + data_.path()};
  options.program_folder = data_.path();
  HandTickShell shell;
  ServerLife life(std::move(options), shell);
  ASSERT_TRUE(life.Initialize());

  // The first tick dials whatever its number; the refused connect is logged with its error.
  TickTo(life, 1);
  EXPECT_EQ(Count("The server is attempting to establish an audit and reporting connection from Ledger to " + nowhere), 1);
  EXPECT_EQ(Count("Ledger audit and reporting connection unable to connect to " + nowhere +
                  " [Connection refused]"),
            1);

  auto console = Console(life);
  ASSERT_TRUE(console);
  SetAuditIP(*console, first.address());
  ASSERT_TRUE(WaitUntil([&] { return life.settings().Snapshot()->AuditIP == first.address(); }));
  TickTo(life, 14);
  EXPECT_FALSE(first.Pending(200ms)) << "no dial between the turns";
  TickTo(life, 15);
  auto link = first.Accept(kCipherSessionStream);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->Handshake().approved);
  ASSERT_TRUE(WaitUntil([&] { return Count("Ledger audit and reporting has connected.") == 1; }));

  // A new address drops the approved link; the turn after dials the new one.
  SetAuditIP(*console, second.address());
  EXPECT_TRUE(link->peer().WaitClosed(10s));
  ASSERT_TRUE(WaitUntil([&] { return Count("Ledger audit and reporting has disconnected.") == 1; }));
  TickTo(life, 29);
  EXPECT_FALSE(second.Pending(200ms));
  EXPECT_FALSE(first.Pending(0ms));
  TickTo(life, 30);
  auto next = second.Accept(kCipherSessionStream);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Handshake().approved);
  EXPECT_TRUE(WaitUntil([&] { return Count("Ledger audit and reporting has connected.") == 2; }));

  console.reset();
  life.DeInitialize();
  for (const auto& line : Log()) {
    EXPECT_FALSE(line.starts_with("Exception:") && !line.ends_with("] cGetIPAddress")) << line;
  }
}

}  // namespace
}  // namespace tavrel::server::audit_test
