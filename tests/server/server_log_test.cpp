/*
 * Tests ServerLog on its own, with no server context. Each line goes to the file after a
 * timestamp, unless ConsoleLog is off. Once the viewer socket is open, each line also goes to the
 * UDP viewer port as two datagrams: an id followed by an enveloped record carrying the text, then
 * the id alone. In those datagrams, private parts and GUIDs are replaced by "{hidden}". Local
 * channel viewers get the whole line, but only when their credentials allow it. Further tests
 * cover a file that could not be opened, a restart that appends, and many threads writing at once.
 */
#include "server/base/server_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <set>
#include <chrono>
#include <thread>

#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "platform/user_channel.h"
#include "protocol/unique_id.h"
#include "protocol/viewer_channel.h"
#include "server/base/server_settings.h"
#include "tests/server/server_fixture.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server::test {
namespace {

using life_test::ViewerSocket;
using life_test::WaitUntil;

// "[YYYY-MM-DD HH:MM:SS] " at the start of a file line.
bool HasTimeStamp(const std::string& line) {
  // Each 'd' in the form must be a digit, and every other character must match exactly. A line
  // shorter than the 22-character form fails at once.
  const std::string form = "[dddd-dd-dd dd:dd:dd] ";
  if (line.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

class ServerLogTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  ServerSettings settings_;
  // The file name sits in a folder unique to the test, so tests never share a log.
  std::string path_ = folder_.path() + "/TavrelS.log";
};

TEST_F(ServerLogTest, EveryLineGoesToTheViewerAsIdWithEnvelopedServerMsgThenTheIdAlone) {
  ViewerSocket viewer;
  settings_.PortSUDP = viewer.port();
  ServerLog log(path_, settings_);
  ASSERT_TRUE(log.OpenViewerSocket());

  // A short line and a 1000-character one show that the datagram size grows exactly by the text
  // length.
  for (const std::string& text : {std::string("Tavrel Server has started."), std::string(1000, 'x')}) {
    log.cWriteLog(text);
    const auto first = viewer.Receive();
    const auto second = viewer.Receive();
    ASSERT_TRUE(first && second);
    // The id is taken from the second datagram, which must consist of the id and nothing else.
    const std::string id = second->substr(0, kUniqueIdLength);
    EXPECT_EQ(*second, id);
    EXPECT_TRUE(IsStrictUniqueID(id));
    ASSERT_EQ(first->substr(0, kUniqueIdLength), id);
    // 38 + (message item 8, tag item 8, string item 4 + n) + marker and NetSum items 16.
    EXPECT_EQ(first->size(), 38 + 20 + text.size() + 16);

    const Bytes packet = first->substr(kUniqueIdLength);
    EXPECT_EQ(cGetNetSum(packet), 8);
    CipherContext none;
    const OpenedPacket opened = OpenPacket(packet, none);
    ASSERT_EQ(opened.status, OpenedPacket::Status::kOk);
    const TaggedRecord record(opened.record);
    EXPECT_EQ(record.MessageNumber(), 1000);
    EXPECT_EQ(record.cGetString(16), text);
  }
}

// The line a viewer datagram or channel message carries, with its packet id.
std::pair<std::string, std::string> Carried(const std::string& message) {
  CipherContext none;
  const OpenedPacket opened = OpenPacket(message.substr(kUniqueIdLength), none);
  EXPECT_EQ(opened.status, OpenedPacket::Status::kOk);
  return {message.substr(0, kUniqueIdLength), std::string(TaggedRecord(opened.record).cGetString(16))};
}

// What the log keeps private reaches the file whole and the datagram hidden: a part the line
// marks private, and every GUID (the form of UIDs) in it. Marks that open or close nothing, or
// that a name brings along, hide more at most, never less.
TEST_F(ServerLogTest, PrivatePartsAndGuidsAreHiddenInTheDatagramAndWholeInTheFile) {
  ViewerSocket viewer;
  settings_.PortSUDP = viewer.port();
  ServerLog log(path_, settings_);
  ASSERT_TRUE(log.OpenViewerSocket());
  const std::string uid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  // Each case lists the line given to cWriteLog, the text the file must hold after its timestamp,
  // and the text the datagram must carry.
  const struct {
    std::string line, file, shown;
  } cases[] = {
      {"ann (" + PrivateText(uid) + ") logged on from 10.0.0.5", "ann (" + uid + ") logged on from 10.0.0.5",
       "ann ({hidden}) logged on from 10.0.0.5"},
      {"bob (" + PrivateText("bob-chose-this") + ")", "bob (bob-chose-this)", "bob ({hidden})"},
      {"plain " + uid + " and 6f9619ff-8b86-d011-b42d-00c04fc964ff, TD-" + uid,
       "plain " + uid + " and 6f9619ff-8b86-d011-b42d-00c04fc964ff, TD-" + uid,
       "plain {hidden} and {hidden}, TD-{hidden}"},
      {"not one: 6F9619FF-8B86-D011-B42D-00C04FC964FFA and {6F9619FF-8B86-D011-B42D}",
       "not one: 6F9619FF-8B86-D011-B42D-00C04FC964FFA and {6F9619FF-8B86-D011-B42D}",
       "not one: 6F9619FF-8B86-D011-B42D-00C04FC964FFA and {6F9619FF-8B86-D011-B42D}"},
      {"stray \x0F and \x0E", "stray \\x0F and \\x0E", "stray \\x0F and \\x0E"},
      {"a name's \x0Emarks\x0F", "a name's marks", "a name's {hidden}"},
      {"x\x0E" + std::string("eve") + " (" + PrivateText("secret") + ") y", "xeve (\\x0Esecret) y", "x{hidden}) y"},
      {"z (" + PrivateText("a\x0F\xE2\x80\xAE" "b") + ")", "z (a\\x0F\\xE2\\x80\\xAEb)", "z ({hidden})"},
  };
  // Both datagrams of every case are read, so the next case starts with an empty queue. The file
  // check looks only at the last line written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    log.cWriteLog(c.line);
    const auto first = viewer.Receive();
    const auto second = viewer.Receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Carried(*first).second, c.shown);
    EXPECT_EQ(LogText(ReadLogLines(path_).back()), c.file);
  }
}

// The whole lines go on the viewer port's channel to whom the kernel names as one who may read
// the log: the server's own user (here root), and members of the readers' group; another user's
// connection is closed with nothing on it. A line's message comes with its datagrams' packet id.
TEST_F(ServerLogTest, WholeLinesReachOnlyTheLogsReadersOnTheChannel) {
  ViewerSocket viewer;
  settings_.PortSUDP = viewer.port();
  ServerLog log(path_, settings_);
  constexpr gid_t kReaders = 4242;
  log.set_log_readers(kReaders);
  ASSERT_TRUE(log.OpenViewerSocket());
  log.OpenViewerChannel();
  const std::string address = ViewerChannelAddress(viewer.port());
  const std::string uid = "{0E984725-C51C-4BF4-9960-E1C80E27ABA0}";
  const std::string line = "ann (" + PrivateText(uid) + ") logged on";
  // A reader: its connection, and the line it then gets, or nothing within `wait_ms`.
  const auto read_as = [&](std::optional<uid_t> user, std::vector<gid_t> groups) -> int {
    // The child switches user if asked, then connects and reads one message. Its exit code says
    // what happened: 10 means the switch failed, 11 means no connection or the connection did not
    // report uid 0, 0 means the connection closed empty, 1 means the whole line arrived, and 12
    // means some other line arrived.
    const pid_t child = ::fork();
    if (child == 0) {
      if (user && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0))
        ::_exit(10);
      bool nobody = false;
      auto connection = platform::ConnectChannel(address, nobody);
      if (!connection || connection->second.uid != 0) ::_exit(11);
      std::string message(70000, '\0');
      const ssize_t n = ::recv(connection->first.fd(), message.data(), message.size(), 0);
      if (n <= 0) ::_exit(0);  // closed with nothing on it
      message.resize(static_cast<std::size_t>(n));
      ::_exit(Carried(message).second == "ann (" + uid + ") logged on" ? 1 : 12);
    }
    // The line is logged until the reader was taken or turned away.
    int status = 0;
    // A line is written on every poll, so a child that connects after an earlier write still
    // receives one.
    const bool ended = WaitUntil([&] {
      log.cWriteLog(line);
      return ::waitpid(child, &status, WNOHANG) == child;
    });
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    // Drains the datagrams left by the repeated writes, so later Receive calls see only new lines.
    while (viewer.Receive(0)) {
    }
    // A child that had to be killed, or that did not exit normally, counts as -1.
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(read_as(std::nullopt, {}), 1) << "the server's own user";
  // Only root can switch to another user, so these two cases run only as root.
  if (::geteuid() == 0) {
    EXPECT_EQ(read_as(65534, {}), 0) << "another user";
    EXPECT_EQ(read_as(65534, {kReaders}), 1) << "a member of the readers' group";
  }

  // The channel's message goes first, with the id of the line's datagrams.
  log.cWriteLog("the readers that went are let go");
  // Drains again, so the Receive after the next write returns that line's datagram.
  while (viewer.Receive(0)) {
  }
  bool nobody = false;
  auto connection = platform::ConnectChannel(address, nobody);
  ASSERT_TRUE(connection);
  // The line is written only after the log counts this connection, so it cannot go out before the
  // viewer is registered.
  ASSERT_TRUE(WaitUntil([&] { return log.channel_viewers() == 1; }));
  log.cWriteLog(line);
  std::string message(70000, '\0');
  const ssize_t n = ::recv(connection->first.fd(), message.data(), message.size(), 0);
  ASSERT_GT(n, 0);
  message.resize(static_cast<std::size_t>(n));
  const auto first = viewer.Receive();
  ASSERT_TRUE(first);
  // The channel message and the datagram must share one packet id. Only the channel gets the uid
  // unhidden.
  EXPECT_EQ(Carried(message), std::make_pair(first->substr(0, kUniqueIdLength), "ann (" + uid + ") logged on"));
  EXPECT_EQ(Carried(*first).second, "ann ({hidden}) logged on");
  // Another program holding the name of a port: said, and the datagrams still go.
  ViewerSocket second_port;
  platform::UserChannelListener squatter;
  // The squatter holds the channel address for second_port's port before the second log tries to
  // open it.
  ASSERT_TRUE(squatter.Listen(ViewerChannelAddress(second_port.port())));
  ServerLog second(folder_.path() + "/second.log", settings_);
  settings_.PortSUDP = second_port.port();
  second.OpenViewerChannel();
  // The refusal is reported as the last line of the second log's own file.
  EXPECT_EQ(LogText(ReadLogLines(folder_.path() + "/second.log").back()),
            "The viewer channel " + ViewerChannelAddress(second_port.port()) +
                " is taken by another program: viewers show this server's lines with their user ids hidden.");
}

TEST_F(ServerLogTest, FileLinesCarryTheFixedDateFormatAndFollowConsoleLog) {
  ServerLog log(path_, settings_);
  log.cWriteLog("Tavrel Server 3.5.0.1");
  // With ConsoleLog off, the line is not written to the file. The next line, written after it is
  // turned back on, is.
  settings_.ConsoleLog = false;
  log.cWriteLog("not in the file");
  settings_.ConsoleLog = true;
  log.cWriteLog("appended again");
  log.CloseLogFile();
  // A new ServerLog on the same path appends to the file, so all three kept lines are there.
  ServerLog later(path_, settings_);
  later.cWriteLog("after a restart");

  const auto lines = ReadLogLines(path_);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(HasTimeStamp(line)) << line;
  EXPECT_EQ(LogText(lines[0]), "Tavrel Server 3.5.0.1");
  EXPECT_EQ(LogText(lines[1]), "appended again");
  EXPECT_EQ(LogText(lines[2]), "after a restart");
}

TEST_F(ServerLogTest, NoViewerSocketStillWritesTheFile) {
  ServerLog log(path_, settings_);
  log.cWriteLog("file only");
  EXPECT_EQ(ReadLogLines(path_).size(), 1u);
}

TEST_F(ServerLogTest, AFileThatCouldNotBeOpenedIsTriedAgainOnTheNextLine) {
  // The folder does not exist at the first write. That line is dropped rather than kept for later,
  // which is why the file ends with a single line.
  const std::string folder = folder_.path() + "/later";
  ServerLog log(folder + "/TavrelS.log", settings_);
  log.cWriteLog("lost: no folder yet");
  std::filesystem::create_directory(folder);
  log.cWriteLog("kept");
  const auto lines = ReadLogLines(folder + "/TavrelS.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogText(lines[0]), "kept");
}

TEST_F(ServerLogTest, FiftyThreadsLoggingAtOnceGiveWholeLines) {
  ViewerSocket viewer;
  settings_.PortSUDP = viewer.port();
  ServerLog log(path_, settings_);
  log.OpenViewerSocket();
  constexpr int kThreads = 50;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t writes lines of the form "thread t line i " followed by 200 copies of one letter.
    // For example, t = 27 writes 'b', since 27 % 26 is 1.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log.cWriteLog("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(200, 'a' + t % 26));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = ReadLogLines(path_);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    ASSERT_TRUE(HasTimeStamp(line)) << line;
    int t = -1;
    int i = -1;
    int used = 0;
    // %n stores how many characters were consumed and is not counted in the return of 2. The
    // remainder after it must be the thread's 200 letters, untouched by any other thread.
    ASSERT_EQ(std::sscanf(LogText(line).c_str(), "thread %d line %d %n", &t, &i, &used), 2) << line;
    EXPECT_EQ(LogText(line).substr(static_cast<std::size_t>(used)), std::string(200, static_cast<char>('a' + t % 26)))
        << line;
    seen.emplace(t, i);
  }
  // 5000 distinct pairs among 5000 lines means no line was lost or duplicated.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tavrel::server::test
