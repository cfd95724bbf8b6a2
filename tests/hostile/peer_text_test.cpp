// Texts a peer names (an account, a pipe's name) as the built TavrelS writes them to its log and
// sends them to the viewer: one holding a line end and a forged time stamp never makes a line of
// its own, on the client, console and pipe ports.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "protocol/unique_id.h"
#include "tests/server_pipes/pipe_peer.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::peer_text_test {
namespace {

using namespace std::chrono_literals;
using pipe_test::PipeServer;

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
  GetParam().say(server, marker + "\r\n" + kForged);
  const std::string escaped = marker + "\\x0D\\x0A" + kForged;

  // Whatever became of the text, it is in the log once the peer is done.
  const auto file = [&] { return life_test::ReadFile(server.folder() + "/TavrelS.log"); };
  ASSERT_TRUE(life_test::WaitUntil([&] { return file().find(marker) != std::string::npos; }, 30s));
  int carried = 0;
  for (const std::string& line : FileLines(file())) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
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

}  // namespace
}  // namespace tavrel::server::peer_text_test
