// The user's own channel on real sockets: packets reach this user's listener in order and whole;
// nobody listening, a name another user took and a connection from another user are each told
// apart and none of them carries anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/user_channel.h"

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;

std::string FreshName() {
  static std::mt19937 random(std::random_device{}());
  return UserChannelName("tavrel-channel-test-" + std::to_string(random()));
}

// Everything waiting on the listener's connections until each sender has gone; the packets in
// arrival order.
std::vector<Bytes> Drain(UserChannelListener& listener, int senders) {
  std::vector<Bytes> packets;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (senders > 0 && std::chrono::steady_clock::now() < until) {
    auto connection = listener.AcceptOwn();
    if (!connection) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
      if (auto packet = ReceivePacket(*connection, ended)) packets.push_back(*packet);
      else if (!ended) std::this_thread::sleep_for(5ms);
    }
    --senders;
  }
  return packets;
}

TEST(UserChannel, PacketsReachThisUsersListenerInOrder) {
  const std::string name = FreshName();
  EXPECT_EQ(SendOnUserChannel(name, std::vector<Bytes>{"x"}), ChannelSend::kNobody);
  UserChannelListener listener;
  ASSERT_TRUE(listener.Listen(name));
  UserChannelListener second;
  EXPECT_FALSE(second.Listen(name)) << "the name is taken";
  EXPECT_FALSE(listener.AcceptOwn().has_value());

  const std::vector<Bytes> packets{Bytes(422, 'a'), std::string("b\0c", 3), "end"};
  ASSERT_EQ(SendOnUserChannel(name, packets), ChannelSend::kSent);
  EXPECT_EQ(Drain(listener, 1), packets);
  EXPECT_EQ(SendOnUserChannel(name, std::vector<Bytes>{Bytes(5000, 'x')}), ChannelSend::kFailed);

  listener.Close();
  EXPECT_EQ(SendOnUserChannel(name, packets), ChannelSend::kNobody);
}

// Runs `body` as another user in a child; its exit code.
template <typename Body>
int AsOtherUser(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UserChannel, AnotherUsersListenerOrSenderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's socket needs root";
  const std::string name = FreshName();

  // Another user holds this user's name: this user cannot listen, and sends nothing to it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    UserChannelListener taken;
    if (!taken.Listen(name)) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    // Whatever reaches it is reported back as a failure of the test.
    for (;;) {
      if (auto connection = taken.AcceptOwn()) ::_exit(2);
      ::usleep(5000);
    }
  }
  ::close(ready[1]);
  char got = 0;
  const bool listening = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  UserChannelListener mine;
  const bool listened = listening && mine.Listen(name);
  const ChannelSend sent = listening ? SendOnUserChannel(name, std::vector<Bytes>{"unload"}) : ChannelSend::kFailed;
  int status = 0;
  const bool squatter_ended = ::waitpid(squatter, &status, WNOHANG) == squatter;
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  ASSERT_TRUE(listening);
  EXPECT_FALSE(listened);
  EXPECT_EQ(sent, ChannelSend::kOtherUser);
  EXPECT_FALSE(squatter_ended) << "the other user's listener took a connection";

  // Another user connects to this user's listener: refused both ways, nothing is taken.
  ASSERT_TRUE(mine.Listen(name));
  EXPECT_EQ(AsOtherUser([&] {
              // Its own name differs; the raw name of this user's listener is dialled instead.
              sockaddr_un at{};
              at.sun_family = AF_UNIX;
              std::memcpy(at.sun_path + 1, name.data(), name.size());
              const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
              const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
              if (::connect(fd, reinterpret_cast<sockaddr*>(&at), size) != 0) return 1;
              return ::send(fd, "unload", 6, MSG_NOSIGNAL) == 6 ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(mine.AcceptOwn().has_value());
  // Its sender sees whose listener it reached and sends nothing.
  EXPECT_EQ(AsOtherUser([&] {
              return SendOnUserChannel(name, std::vector<Bytes>{"unload"}) == ChannelSend::kOtherUser ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(mine.AcceptOwn().has_value());
}

}  // namespace
}  // namespace tavrel::platform
