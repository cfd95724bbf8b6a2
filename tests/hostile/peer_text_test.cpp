// Texts a peer names (an account, a pipe's name) as the built TavrelS writes them to its log and
// sends them to the viewer: one holding a line end and a forged time stamp never makes a line of
// its own, nor one with bidirectional controls turns the line around, on the client, console and
// pipe ports. And what the log keeps private (a user's UID) as other local users meet the
// viewer's ways: listening on the viewer port, or dialling the server's channel.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "platform/user_channel.h"
#include "protocol/unique_id.h"
#include "protocol/viewer_channel.h"
#include "tests/server_pipes/pipe_peer.h"
#include "tests/server_pipes/pipe_process.h"
#include "tests/support/as_user.h"

namespace tavrel::server::peer_text_test {
namespace {

using namespace std::chrono_literals;
using pipe_test::PipeServer;
using life_test::WaitUntil;
using test_support::AsUser;

constexpr char kForged[] = "[2026-01-01 00:00:00] administrator logged on";

struct Peer {
  const char* name;
  // Gives `text` as the peer's own word on its port.
  void (*say)(PipeServer& server, const std::string& text);
};

void PrintTo(const Peer& peer, std::ostream* out) { *out << peer.name; }

// The line a viewer datagram carries; none for the datagram of the packet id alone.
std::optional<std::string> ViewerLine(const std::string& datagram) {
  if (datagram.size() <= kUniqueIdLength) return std::nullopt;
  CipherContext none;
  const OpenedPacket opened = OpenPacket(datagram.substr(kUniqueIdLength), none);
  if (opened.status != OpenedPacket::Status::kOk) return std::nullopt;
  return std::string(TaggedRecord(opened.record).cGetString(16));
}

// Each line of the file as written, its time stamp included, split at its CR LF only.
std::vector<std::string> FileLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 2;
  }
  return lines;
}

class PeerText : public ::testing::TestWithParam<Peer> {};

TEST_P(PeerText, MakesNoLineOfItsOwnInTheLogOrTheViewer) {
  PipeServer server("text");
  life_test::ViewerSocket viewer;
  server.Configure([&](store::ServerSettings& s) {
    s.Encrypt = 106;
    s.UserAccounts = true;
    s.ConsoleAccounts = true;
    s.PortSUDP = std::to_string(viewer.port());
  });
  server.AddPipes({pipe_test::Pipe("Back", "127.0.0.1", "")});
  server.Start();
  const std::string marker = std::string("peer-") + GetParam().name;
  // A right-to-left override and an isolate, then the line end and the forged line.
  GetParam().say(server, marker + "\xE2\x80\xAE\xE2\x81\xA6\r\n" + kForged);
  const std::string escaped = marker + "\\xE2\\x80\\xAE\\xE2\\x81\\xA6\\x0D\\x0A" + kForged;

  // Whatever became of the text, it is in the log once the peer is done.
  const auto file = [&] { return life_test::ReadFile(server.folder() + "/TavrelS.log"); };
  ASSERT_TRUE(life_test::WaitUntil([&] { return file().find(marker) != std::string::npos; }, 30s));
  int carried = 0;
  for (const std::string& line : FileLines(file())) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xE2\x80\xAE"), std::string::npos) << line;
    EXPECT_FALSE(line.starts_with(kForged)) << line;
    if (line.find(marker) != std::string::npos) {
      EXPECT_NE(line.find(escaped), std::string::npos) << line;
      ++carried;
    }
  }
  EXPECT_GT(carried, 0);

  // The viewer's lines alike: every datagram sent so far, up to the peer's text.
  int shown = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (shown == 0 && std::chrono::steady_clock::now() < until) {
    const auto datagram = viewer.Receive(1000);
    if (!datagram) continue;
    const auto line = ViewerLine(*datagram);
    if (!line) continue;
    EXPECT_EQ(line->find_first_of("\r\n"), std::string::npos) << *line;
    EXPECT_EQ(line->find("\xE2\x81\xA6"), std::string::npos) << *line;
    if (line->find(marker) != std::string::npos) {
      EXPECT_NE(line->find(escaped), std::string::npos) << *line;
      ++shown;
    }
  }
  EXPECT_GT(shown, 0) << "the viewer never showed the peer's text";
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PeerText,
    ::testing::Values(Peer{"client",
                           [](PipeServer& server, const std::string& text) {
                             testing::Logon("127.0.0.1", server.client_port(), CreateUniqueID(), text, "wrong", "");
                           }},
                      Peer{"console",
                           [](PipeServer& server, const std::string& text) {
                             auto console = testing::TestConsole::Connect("127.0.0.1", server.console_port());
                             ASSERT_TRUE(console);
                             testing::RunConsoleHandshake(*console, text, "wrong");
                           }},
                      Peer{"pipe",
                           [](PipeServer& server, const std::string& text) {
                             EXPECT_TRUE(pipe_test::ScriptedPipePeer::Dial(server.pipe_port(), CreateUniqueID(), text));
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

// A user logs on twice with its UID: the server's line of it names the UID. Another local user
// who listens on the viewer port before the server starts gets every line, the UID hidden; the
// same user dialling the server's channel is turned away with nothing; root, who may read the
// log, has the line whole on the channel, as the file has it.
TEST(LocalUsers, AnotherUserGetsNoUidFromTheViewerWaysAndTheLogsReaderDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  const uid_t other = 65534;
  const int port = test_support::FreeUdpPort();
  const std::string uid = CreateUniqueID();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::optional<std::string> overheard;
  std::jthread listener([&] {
    overheard = AsUser(other, [&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<std::uint16_t>(port));
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return std::string("no bind");
      (void)!::write(ready[1], "r", 1);
      std::string lines;
      std::string datagram(70000, '\0');
      // Until the second logon's line has come by, or a while after the last datagram.
      for (;;) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), 0);
        if (n <= 0) break;
        if (const auto line = ViewerLine(datagram.substr(0, static_cast<std::size_t>(n)))) lines += *line + "\n";
        if (lines.find("while online from") != std::string::npos) break;
      }
      return lines;
    });
  });
  char got = 0;
  const bool bound = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(bound);

  PipeServer server("local-users");
  server.Configure([&](store::ServerSettings& s) { s.PortSUDP = std::to_string(port); });
  server.Start();
  bool nobody = false;
  auto channel = platform::ConnectChannel(ViewerChannelAddress(port), nobody);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->second.uid, 0u);
  const auto turned_away = AsUser(other, [&] {
    bool none = false;
    auto theirs = platform::ConnectChannel(ViewerChannelAddress(port), none);
    if (!theirs) return std::string("no connection");
    char byte = 0;
    return ::recv(theirs->first.fd(), &byte, 1, 0) == 0 ? std::string("closed") : std::string("read a line");
  });
  EXPECT_EQ(turned_away, "closed");

  auto first = testing::Logon("127.0.0.1", server.client_port(), uid, "", "", "");
  ASSERT_TRUE(first);
  auto second = testing::Logon("127.0.0.1", server.client_port(), uid, "", "", "");
  ASSERT_TRUE(second);
  const std::string whole = "(" + uid + ") logged on from 127.0.0.1 while online from 127.0.0.1";
  std::string read;
  ASSERT_TRUE(WaitUntil([&] {
    std::string message(70000, '\0');
    const ssize_t n = ::recv(channel->first.fd(), message.data(), message.size(), MSG_DONTWAIT);
    if (n > 0) read += ViewerLine(message.substr(0, static_cast<std::size_t>(n))).value_or("") + "\n";
    return read.find(whole) != std::string::npos;
  }, 30s)) << read;
  EXPECT_NE(life_test::ReadFile(server.folder() + "/TavrelS.log").find(whole), std::string::npos);

  listener.join();
  ASSERT_TRUE(overheard) << "the other user's listener failed";
  EXPECT_NE(overheard->find("({hidden}) logged on from 127.0.0.1 while online from 127.0.0.1"), std::string::npos)
      << *overheard;
  EXPECT_EQ(overheard->find(uid), std::string::npos) << *overheard;
  EXPECT_EQ(overheard->find(uid.substr(1, 36)), std::string::npos) << *overheard;
}

}  // namespace
}  // namespace tavrel::server::peer_text_test
