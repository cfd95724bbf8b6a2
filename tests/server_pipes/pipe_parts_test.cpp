// The small parts of the pipe link on their own: where a destination dials, the cipher lines,
// the console's pipe entries, the bounded dial, and the client thread's resume.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "server/links/console_pipes.h"
#include "server/links/pipe_link.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::pipe_test {
namespace {

TEST(SplitDialAddress, TakesAValidPortAfterTheFirstColonElseTheOwnPipePort) {
  struct Case {
    const char* address;
    const char* host;
    int port;
  };
  for (const Case& c : {Case{"relay.example", "relay.example", 35002}, Case{"relay.example:36000", "relay.example", 36000},
                        Case{"relay.example:abc", "relay.example", 35002}, Case{"relay.example:0", "relay.example", 35002},
                        Case{"relay.example:70000", "relay.example", 35002}, Case{"relay.example:", "relay.example", 35002},
                        Case{"10.0.0.1:36000:1", "10.0.0.1", 35002}, Case{"", "", 35002}}) {
    const DialTarget target = SplitDialAddress(c.address, 35002);
    EXPECT_EQ(target.host, c.host) << c.address;
    EXPECT_EQ(target.port, c.port) << c.address;
  }
}

// Codes 100 and 101 give an empty string rather than a line. The prefix passes through unchanged,
// as the " Audit: " case shows.
TEST(CipherLineText, NamesEachCipherBothWays) {
  EXPECT_EQ(CipherLineText(" Pipe: ", 106, true), " Pipe: Outgoing encrypted RC4.");
  EXPECT_EQ(CipherLineText(" Pipe: ", 102, false),
            " Pipe: Incoming encrypted RSA+DES encryption, digital certificates and signing.");
  EXPECT_EQ(CipherLineText(" Pipe: ", 103, true),
            " Pipe: Outgoing encrypted RSA+Triple DES encryption, digital certificates and signing.");
  EXPECT_EQ(CipherLineText(" Pipe: ", 104, false),
            " Pipe: Incoming encrypted RSA+AES standard encryption, digital certificates and signing.");
  EXPECT_EQ(CipherLineText(" Audit: ", 105, true), " Audit: Outgoing encrypted RSA+RC4, digital certificates and signing.");
  EXPECT_EQ(CipherLineText(" Pipe: ", 100, true), "");
  EXPECT_EQ(CipherLineText(" Pipe: ", 101, false), "");
}

// The record holds tag 100, tag 107 with a four-byte integer 3, a lone 105 with no value, then 108
// and another lone 105. The walk reports each lone 105 with an empty value.
TEST(WalkPipeEntries, TheEndTagStandsAloneAndATruncatedItemStops) {
  TaggedRecord record = TaggedRecord::WithMessage(502);
  record.AddString(100, "first").AddInteger(107, 3);
  record.AppendInteger(105);
  record.AddString(108, "second");
  record.AppendInteger(105);
  std::vector<std::pair<std::int32_t, std::string>> seen;
  EXPECT_TRUE(WalkPipeEntries(record.bytes(), [&](std::int32_t tag, ByteView value) {
    seen.emplace_back(tag, std::string(value));
  }));
  const std::vector<std::pair<std::int32_t, std::string>> expected{
      {100, "first"}, {107, std::string("\3\0\0\0", 4)}, {105, ""}, {108, "second"}, {105, ""}};
  EXPECT_EQ(seen, expected);

  Bytes cut = record.bytes();
  // Each lone 105 takes 8 bytes (a length of 4, then the tag). Cutting 8 drops the final end tag,
  // and 3 more bytes fall inside "second". That leaves 100, 107 and the first 105 whole, so the
  // walk fails after three entries.
  cut.resize(cut.size() - 8 - 3);  // the end tag and into the value of 108
  seen.clear();
  EXPECT_FALSE(WalkPipeEntries(cut, [&](std::int32_t tag, ByteView value) { seen.emplace_back(tag, std::string(value)); }));
  EXPECT_EQ(seen.size(), 3u);
  // A tag item 100 follows, then a value length of 0x7FFFFFFF with no bytes behind it. The walk
  // returns false rather than taking a value longer than what is left.
  Bytes huge = TaggedRecord::WithMessage(502).bytes();
  PutInt32(huge, 4);
  PutInt32(huge, 100);
  PutInt32(huge, 0x7FFFFFFF);
  EXPECT_FALSE(WalkPipeEntries(huge, [](std::int32_t, ByteView) {}));
}

TEST(DialTcp, ConnectsOrNamesTheSocketError) {
  // The address is zeroed, so its port is 0 and the system picks a free loopback port. getsockname
  // then writes that port back into address for the dial.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const DialResult up = DialTcp("127.0.0.1", ntohs(address.sin_port), 5s);
  EXPECT_GE(up.fd, 0);
  EXPECT_EQ(up.peer_address, "127.0.0.1");
  if (up.fd >= 0) ::close(up.fd);
  ::close(listener);

  const ClosedPort closed;  // held, so nothing can listen on it meanwhile
  const DialResult refused = DialTcp("127.0.0.1", closed.port(), 5s);
  EXPECT_EQ(refused.fd, -1);
  EXPECT_EQ(refused.error, 10061) << "Connection refused";
  // The reserved ".invalid" top-level name never resolves, so this dial fails at name lookup and
  // reports an error in the checked range.
  const DialResult unknown = DialTcp("no-such-host.invalid", 35002, 5s);
  EXPECT_EQ(unknown.fd, -1);
  EXPECT_GE(unknown.error, 11001);
  EXPECT_LE(unknown.error, 11004);
}

// A resume that comes before the thread waits is kept; terminating ends a waiting thread.
TEST(TClientThread, AResumeIsNeverLostAndTerminateEndsTheThread) {
  std::mutex lock;
  std::condition_variable ran;
  int runs = 0;
  // The lock and condition variable let each round wait until its own run is counted. The body
  // returns true, so the thread goes back to waiting for the next resume.
  auto thread = std::make_shared<TClientThread>("{00000000-0000-0000-0000-000000000001}", [&](const std::string& id) {
    EXPECT_EQ(id, "{00000000-0000-0000-0000-000000000001}");
    std::lock_guard guard(lock);
    ++runs;
    ran.notify_all();
    return true;
  });
  // Each round resumes at once, possibly before the thread is waiting again. Over 50 rounds, a
  // dropped resume shows up as a timeout.
  for (int round = 1; round <= 50; ++round) {
    thread->Resume(nullptr);
    std::unique_lock guard(lock);
    ASSERT_TRUE(ran.wait_for(guard, 10s, [&] { return runs >= round; })) << "resume " << round << " was lost";
  }
  EXPECT_FALSE(thread->Finished());
  thread->Terminate();
  thread->Join();
  EXPECT_TRUE(thread->Finished());
  // A resume after Join must not start the body again, so runs stays at 50.
  thread->Resume(nullptr);
  EXPECT_EQ(runs, 50) << "nothing runs after the end";
}

// The body returns false, which ends the thread after one run, so Finished turns true without
// Terminate.
TEST(TClientThread, ABodyThatSaysNoEndsTheThread) {
  std::atomic<int> runs{0};
  TClientThread thread("{00000000-0000-0000-0000-000000000002}", [&](const std::string&) {
    ++runs;
    return false;
  });
  thread.Resume(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return thread.Finished(); }, 10s));
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace tavrel::server::pipe_test
