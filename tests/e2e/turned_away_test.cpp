// A brand-new PC's headless client, turned away while guessers at its own address keep the
// server's queue of logons full, comes online by itself once they stop: each time it waits
// longer, and its log says why. Its password comes from a file only its user may read; a file
// others may read stops the start with the reason, and the password never stands on the command
// line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "e2e_fixture.h"
#include "tests/e2e/client_folder.h"

namespace tavrel::e2e {
namespace {

using tavrel::testing::TestClient;

constexpr char kRefused[] = "Logon refused: the server asked to try later.";

// A wrong password of a made-up account from 127.0.0.1, waiting for its answer as a patient
// guesser's link does, until told to stop.
void Guess(int port, const std::string& account, const std::atomic<bool>& stop) {
  auto link = TestClient::Connect("127.0.0.1", port);
  if (!link || !link->ReadConnect() || !link->SendIdentify() || !link->ReadLogonRequest() ||
      !link->SendLogon(CreateUniqueID(), account, "guess", ""))
    return;
  for (bool closed = false; !stop && !closed;) closed = link->WaitClosed(200ms);
}

int CountIn(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

class TurnedAway : public ServerFixture {
 protected:
  void SetUp() override {
    // The server's waits ten times shorter (the longest six seconds); the client's are its own.
    server_environment_["TAVREL_LOGON_PACE_SCALE"] = "0.1";
    StartServer(106, {ivy_}, [](store::ServerSettings& s) { s.UserAccounts = true; });
    test_support::WriteClientFolder(dir_.path(), CreateUniqueID(), address(), TAVREL_HEADLESS_PROGRAM);
    std::ofstream(password_) << ivy_.password << "\n";
  }
  server::life_test::ChildProcess::Options Client(int mode) {
    EXPECT_EQ(::chmod(password_.c_str(), static_cast<mode_t>(mode)), 0);
    return test_support::ClientRun(dir_.path(), {"/SUPPRESS", "/ACCOUNT=ivy", "/PASSWORDFILE=" + password_.string()},
                                   client::testing::FreeUdpPort());
  }
  std::filesystem::path ClientLog() const { return dir_ / "program/Tavrel.log"; }

  SeedUser ivy_{CreateUniqueID(), "Ivy", "ivy", "ivy-pass"};
  TempFolder dir_{"tavrel-e2e-turned"};
  std::filesystem::path password_ = dir_ / "password";
};

TEST_F(TurnedAway, ANewPCsHeadlessClientComesOnlineByItselfOnceTheGuessersStop) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> guessers;
  const auto stop_guessing = [&] {
    stop = true;
    for (auto& t : guessers) t.join();
    guessers.clear();
  };
  struct Stopper {
    std::function<void()> stop;
    ~Stopper() { stop(); }
  } stopper{stop_guessing};
  for (int g = 0; g < 8; ++g) {
    guessers.emplace_back([&, g] {
      for (int n = 0; !stop; ++n) Guess(port_, "guess-" + std::to_string(g) + "-" + std::to_string(n), stop);
    });
  }
  // The guesses fill the address's queue: the server turns the next one away.
  ASSERT_TRUE(Until(
      [&] { return LoggedSince(0, [](const std::string& line) { return line.find("already wait their turn") != std::string::npos; }); },
      60000))
      << ServerTail();

  server::life_test::ChildProcess client(Client(0600));
  ASSERT_TRUE(Until([&] { return CountIn(ClientLog(), kRefused) >= 2 || !client.running(); }, 120000))
      << server::life_test::ReadFile(dir_ / "stderr") << ServerTail();
  ASSERT_TRUE(client.running()) << server::life_test::ReadFile(dir_ / "stderr");
  // The password is nowhere on its command line.
  EXPECT_EQ(server::life_test::ReadFile("/proc/" + std::to_string(client.pid()) + "/cmdline").find(ivy_.password),
            std::string::npos);
  stop_guessing();
  const auto stopped = std::chrono::steady_clock::now();

  ASSERT_TRUE(Until([&] { return OnlineLines() == 1; }, 300000))
      << server::life_test::ReadFile(ClientLog()) << ServerTail();
  const auto online_after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stopped);
  std::cout << "online " << online_after.count() << " s after the guessers stopped\n";
  EXPECT_LT(online_after, 420s);
  // It never came back sooner than its wait: five seconds after the first refusal, twice that
  // after the next.
  EXPECT_EQ(CountIn(ClientLog(), std::string(kRefused) + " Next try in 5 seconds."), 1)
      << server::life_test::ReadFile(ClientLog());
  EXPECT_GE(CountIn(ClientLog(), std::string(kRefused) + " Next try in 10 seconds."), 1)
      << server::life_test::ReadFile(ClientLog());
  ASSERT_TRUE(client.Signal(SIGTERM));
  EXPECT_EQ(client.Wait(60s), 0);
}

TEST_F(TurnedAway, APasswordFileOthersMayReadStopsTheStart) {
  server::life_test::ChildProcess client(Client(0644));
  EXPECT_EQ(client.Wait(60s), 2);
  const std::string said = server::life_test::ReadFile(dir_ / "stderr");
  EXPECT_NE(said.find("The password file " + password_.string() +
                      " is refused: other users may read or change it (mode 0644); make it the owner's alone (chmod "
                      "600 " +
                      password_.string() + ")."),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find(ivy_.password), std::string::npos);
  EXPECT_EQ(OnlineLines(), 0);
}

}  // namespace
}  // namespace tavrel::e2e
