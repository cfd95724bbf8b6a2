// The loopback control socket and the single-instance lock, on real sockets and lock files.
#include "client/core/loopback_control.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>

#include <QHostAddress>
#include <QUdpSocket>

#include <chrono>
#include <thread>

#include "protocol/datagram_framing.h"
#include "protocol/envelope.h"
#include "platform/user_channel.h"
#include "protocol/unique_id.h"
#include "startup_fixture.h"

namespace tavrel::client {
namespace {

// Processes events for a while, or until `done`.
template <typename Done>
bool Spin(Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// The datagrams of a record as a client sends them.
std::vector<Bytes> Datagrams(const TaggedRecord& record) {
  CipherContext ctx;
  Bytes packet = record.bytes();
  EXPECT_TRUE(cEncryptNetSum(packet, kCipherFixedStream, ctx));
  return DatagramFragment(packet, CreateUniqueID());
}

class LoopbackControlTest : public testing::StartupFixture {
 protected:
  LoopbackControlTest() {
    running_.set_handlers({[this] { received_.emplace_back("unload"); },
                           [this](const TaggedRecord& r) { received_.push_back("macro " + r.cGetString(100)); },
                           [this] { return closing_; },
                           [this](std::string_view text) { boxes_.emplace_back(text); },
                           {}});
    running_.cInitUDPC();
  }

  // Sends raw datagrams from a socket bound to `source`.
  void SendFrom(const char* source, const TaggedRecord& record) {
    QUdpSocket socket;
    ASSERT_TRUE(socket.bind(QHostAddress(QString(source)), 0)) << source;
    for (const Bytes& d : Datagrams(record)) {
      ASSERT_EQ(socket.writeDatagram(d.data(), static_cast<qint64>(d.size()), QHostAddress(QHostAddress::LocalHost),
                                     control_port_),
                static_cast<qint64>(d.size()));
    }
    Spin([] { return false; }, std::chrono::milliseconds(200));
  }

  LoopbackControl running_{state_, log_, control_port_};
  std::vector<std::string> received_;
  std::vector<std::string> boxes_;
  bool closing_ = false;
};

// A datagram on the control socket names no sender the kernel vouches for (any local user may
// send one from a port this user holds on every address, or held a moment before): none is
// obeyed, from whatever address and port. The user's own starts are heard on the channel, a
// macro id of several datagrams whole, and nothing while the client closes.
TEST_F(LoopbackControlTest, DatagramsAreNeverObeyedAndTheOwnChannelIs) {
  ASSERT_TRUE(running_.active());
  ASSERT_EQ(running_.local_port(), control_port_);
  TaggedRecord macro = TaggedRecord::WithMessage(kMacroLink);
  macro.AddString(kTagMacroId, std::string(1000, 'm'));
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    SendFrom(source, TaggedRecord::WithMessage(kUnloadExisting));
    SendFrom(source, macro);
  }
  // A second control on the same port falls back to a free one; what it sends is not obeyed.
  ClientState other_state;
  LoopbackControl second(other_state, log_, control_port_);
  second.cInitUDPC();
  ASSERT_TRUE(second.active());
  EXPECT_NE(second.local_port(), control_port_);
  ASSERT_TRUE(second.cOutStreamUDPC(macro, "127.0.0.1"));
  ASSERT_TRUE(second.cOutStreamUDPC(TaggedRecord::WithMessage(kUnloadExisting), "127.0.0.1"));
  Spin([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(received_.empty());

  ASSERT_FALSE(running_.AlreadyRunning());
  running_.cInitOwnChannel();
  ASSERT_TRUE(running_.own_channel());
  EXPECT_EQ(second.ForwardToOwnClient(macro), "");
  EXPECT_EQ(second.ForwardToOwnClient(TaggedRecord::WithMessage(kUnloadExisting)), "");
  ASSERT_TRUE(Spin([&] { return received_.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(received_, (std::vector<std::string>{"macro " + std::string(1000, 'm'), "unload"}));

  // While closing, nothing is taken.
  closing_ = true;
  EXPECT_EQ(second.ForwardToOwnClient(TaggedRecord::WithMessage(kUnloadExisting)), "");
  Spin([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(received_.size(), 2u);
}

// A start that only forwards /UNLOAD or /MACRO= reaches the client that holds the lock of its own
// lock folder, whichever client holds the control port, or says why it could not: no client of
// the folder runs, or another user took the folder's channel.
TEST_F(LoopbackControlTest, AForwardedRequestReachesOnlyTheClientOfItsLockFolder) {
  const std::string first_folder = dir_.File("locks");
  const auto in_folder = [&](const std::string& folder) {
    ::mkdir(folder.c_str(), 0700);
    ::setenv("TAVREL_LOCK_DIR", folder.c_str(), 1);
  };
  // The first folder's client holds the control port; the second folder's has another.
  ASSERT_FALSE(running_.AlreadyRunning());
  running_.cInitOwnChannel();
  in_folder(dir_.File("second-locks"));
  ClientState second_state;
  LoopbackControl second(second_state, log_, control_port_);
  std::vector<std::string> heard;
  second.set_handlers({[&] { heard.emplace_back("unload"); },
                       [&](const TaggedRecord& r) { heard.push_back("macro " + r.cGetString(kTagMacroId)); },
                       {}, {}, {}});
  second.cInitUDPC();
  ASSERT_NE(second.local_port(), control_port_);
  ASSERT_FALSE(second.AlreadyRunning());
  second.cInitOwnChannel();
  EXPECT_TRUE(second.own_channel());

  // The second folder's starts reach the second client only.
  ClientState forward_state;
  forward_state.start.MacroName = "Lunch";
  LoopbackControl forward(forward_state, log_, control_port_);
  forward.cInitUDPC();
  forward.cInitMacroLinks();
  EXPECT_TRUE(forward_state.run.ControlFailure.empty()) << forward_state.run.ControlFailure;
  EXPECT_EQ(forward.ForwardToOwnClient(TaggedRecord::WithMessage(kUnloadExisting)), "");
  ASSERT_TRUE(Spin([&] { return heard.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(heard, (std::vector<std::string>{"macro Lunch", "unload"}));
  // The first folder's start reaches the first client only.
  in_folder(first_folder);
  EXPECT_EQ(forward.ForwardToOwnClient(TaggedRecord::WithMessage(kUnloadExisting)), "");
  ASSERT_TRUE(Spin([&] { return received_.size() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(received_, std::vector<std::string>{"unload"});
  EXPECT_EQ(heard.size(), 2u);

  // A folder without a client: nobody hears it, and the start says why.
  in_folder(dir_.File("empty-locks"));
  ClientState alone_state;
  alone_state.start.MacroName = "Lunch";
  LoopbackControl alone(alone_state, log_, control_port_);
  alone.cInitMacroLinks();
  EXPECT_EQ(alone_state.run.ControlFailure, kNotRunningText);

  // Another user can take neither the lock nor the channel of this user's folder, nor reach the
  // channel (only root can be another user).
  in_folder(first_folder);
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod(first_folder.c_str(), 0755);
  const std::string lock_file = first_folder + "/TavrelOneInstance-" + std::to_string(::getuid()) + ".lock";
  const std::string channel = LoopbackControl::FolderChannelName(control_port_);
  ASSERT_EQ(channel, first_folder + "/tavrel-control-" + std::to_string(control_port_));
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    if (::access(lock_file.c_str(), F_OK) != 0) ::_exit(5);  // the folder is within its sight
    platform::NamedLock lock;
    if (lock.AcquireFile(lock_file) != platform::NamedLock::Result::kUnavailable) ::_exit(2);
    platform::UserChannelListener taken;
    if (taken.Listen(first_folder + "/tavrel-control-1")) ::_exit(3);
    const std::vector<Bytes> unload = Datagrams(TaggedRecord::WithMessage(kUnloadExisting));
    ::_exit(platform::SendOnUserChannel(channel, unload) == platform::ChannelSend::kFailed ? 0 : 4);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Spin([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(received_, std::vector<std::string>{"unload"});
}

TEST_F(LoopbackControlTest, TheSingleInstanceLockIsHeldUntilReleased) {
  EXPECT_FALSE(running_.AlreadyRunning());
  EXPECT_TRUE(running_.mutex_held());
  ClientState other_state;
  LoopbackControl second(other_state, log_, control_port_);
  EXPECT_TRUE(second.AlreadyRunning());
  EXPECT_FALSE(second.mutex_held());
  running_.ReleaseMutex();
  EXPECT_FALSE(second.AlreadyRunning());
  EXPECT_TRUE(second.mutex_held());
}

struct RuleCase {
  const char* name;
  bool send_and_quit;
  bool allow_second;
  bool suppress;
  bool normal_start;
  bool box;
  friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
};

class AlreadyRunningRuleTest : public LoopbackControlTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(AlreadyRunningRuleTest, ASecondInstanceEndsUnlessAllowed) {
  const RuleCase& c = GetParam();
  ASSERT_FALSE(running_.AlreadyRunning());
  ClientState second_state;
  second_state.run.NormalStart = true;
  second_state.start.SendAndQuit = c.send_and_quit;
  second_state.start.AllowSecondInstance = c.allow_second;
  second_state.start.SuppressMessages = c.suppress;
  LoopbackControl second(second_state, log_, control_port_);
  std::vector<std::string> boxes;
  second.set_handlers({{}, {}, {}, [&](std::string_view text) { boxes.emplace_back(text); }, {}});
  second.cInitAlreadyRunning();
  EXPECT_TRUE(second_state.run.AlreadyRunningFlag);
  EXPECT_EQ(second_state.run.NormalStart, c.normal_start);
  EXPECT_EQ(boxes, c.box ? std::vector<std::string>{"Tavrel is already running."} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rules, AlreadyRunningRuleTest,
                         ::testing::Values(RuleCase{"Plain", false, false, false, false, true},
                                           RuleCase{"Suppressed", false, false, true, false, false},
                                           RuleCase{"SendAndQuit", true, false, false, true, false},
                                           RuleCase{"Already", false, true, false, true, false}),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::client
