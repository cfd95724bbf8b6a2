// Local channels on real sockets, at socket files and abstract names: packets reach this user's
// listener in order and whole; nobody listening, a name another user took and a connection from
// another user are each told apart and none of them carries anything; in a folder of the user's
// own no other user can listen or connect at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
  return "@tavrel-channel-test-" + std::to_string(random());
}

// A folder of this user's own, removed with its contents.
class OwnFolder {
 public:
  OwnFolder() {
    std::string pattern = std::filesystem::temp_directory_path() / "tavrel-channel-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OwnFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
  OwnFolder folder;
  // A socket file; one whose path is longer than a socket address holds; an abstract name.
  const std::string deep = folder.path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  std::filesystem::create_directories(deep);
  for (const std::string& name : {folder.path() + "/control", deep + "/control", FreshName()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SendOnUserChannel(name, std::vector<Bytes>{"x"}), ChannelSend::kNobody);
    UserChannelListener listener;
    ASSERT_TRUE(listener.Listen(name));
    if (name.front() == '@') {
      UserChannelListener second;
      EXPECT_FALSE(second.Listen(name)) << "the name is taken";
    }
    EXPECT_FALSE(listener.AcceptOwn().has_value());

    const std::vector<Bytes> packets{Bytes(422, 'a'), std::string("b\0c", 3), "end"};
    ASSERT_EQ(SendOnUserChannel(name, packets), ChannelSend::kSent);
    EXPECT_EQ(Drain(listener, 1), packets);
    EXPECT_EQ(SendOnUserChannel(name, std::vector<Bytes>{Bytes(5000, 'x')}), ChannelSend::kFailed);

    listener.Close();
    EXPECT_EQ(SendOnUserChannel(name, packets), ChannelSend::kNobody);
    EXPECT_FALSE(std::filesystem::exists(name)) << "the socket file goes with its listener";
  }
  // A socket file an ended run left is replaced; any other file is not.
  const std::string left = folder.path() + "/left";
  {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strcpy(at.sun_path, left.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ::close(fd);
  }
  UserChannelListener again;
  ASSERT_TRUE(again.Listen(left));
  EXPECT_EQ(SendOnUserChannel(left, std::vector<Bytes>{"x"}), ChannelSend::kSent);
  const std::string plain = folder.path() + "/plain";
  std::ofstream(plain) << "mine";
  UserChannelListener listener;
  EXPECT_FALSE(listener.Listen(plain));
  EXPECT_TRUE(std::filesystem::is_regular_file(plain));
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
              // The raw name of this user's listener is dialled.
              const std::string raw = name.substr(1);
              sockaddr_un at{};
              at.sun_family = AF_UNIX;
              std::memcpy(at.sun_path + 1, raw.data(), raw.size());
              const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
              const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + raw.size());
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

  // In a folder of this user's own another user can take no name and reach no listener.
  OwnFolder folder;
  ::chmod(folder.path().c_str(), 0755);
  const std::string file = folder.path() + "/control";
  UserChannelListener own;
  ASSERT_TRUE(own.Listen(file));
  EXPECT_EQ(AsOtherUser([&] {
              UserChannelListener taken;
              if (taken.Listen(folder.path() + "/taken")) return 1;
              return SendOnUserChannel(file, std::vector<Bytes>{"unload"}) == ChannelSend::kFailed ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(own.AcceptOwn().has_value());
}

}  // namespace
}  // namespace tavrel::platform
