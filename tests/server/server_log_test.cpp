#include "server/base/server_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <set>
#include <thread>

#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "protocol/unique_id.h"
#include "server/base/server_settings.h"
#include "tests/server/server_fixture.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::server::test {
namespace {

using life_test::ViewerSocket;

// "[YYYY-MM-DD HH:MM:SS] " at the start of a file line.
bool HasTimeStamp(const std::string& line) {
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
  std::string path_ = folder_.path() + "/TavrelS.log";
};

TEST_F(ServerLogTest, EveryLineGoesToTheViewerAsIdWithEnvelopedServerMsgThenTheIdAlone) {
  ViewerSocket viewer;
  settings_.PortSUDP = viewer.port();
  ServerLog log(path_, settings_);
  ASSERT_TRUE(log.OpenViewerSocket());

  for (const std::string& text : {std::string("Tavrel Server has started."), std::string(1000, 'x')}) {
    log.cWriteLog(text);
    const auto first = viewer.Receive();
    const auto second = viewer.Receive();
    ASSERT_TRUE(first && second);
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

TEST_F(ServerLogTest, FileLinesCarryTheFixedDateFormatAndFollowConsoleLog) {
  ServerLog log(path_, settings_);
  log.cWriteLog("Tavrel Server 3.5.0.1");
  settings_.ConsoleLog = false;
  log.cWriteLog("not in the file");
  settings_.ConsoleLog = true;
  log.cWriteLog("appended again");
  log.CloseLogFile();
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
    ASSERT_EQ(std::sscanf(LogText(line).c_str(), "thread %d line %d %n", &t, &i, &used), 2) << line;
    EXPECT_EQ(LogText(line).substr(static_cast<std::size_t>(used)), std::string(200, static_cast<char>('a' + t % 26)))
        << line;
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tavrel::server::test
