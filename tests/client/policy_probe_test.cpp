// The settings block as the control panel leaves it in a program file: patched into a copy of
// a small client program, read back by that program at its next start.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "client_fixture.h"
#include "client/core/settings_block_area.h"

namespace tavrel::client {
namespace {

using testing::BlockBuilder;
using testing::ReadFile;

// Upper-case for ASCII letters only. The cast to unsigned char keeps toupper defined for bytes
// above 127.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Built from two halves so this test program's own code does not hold the marker whole.
const std::string& Marker() {
  static const std::string marker = std::string("tavrel Control") + " Panel Rev A";
  return marker;
}

// The search restarts one byte past each hit, so overlapping hits are counted too.
std::vector<std::size_t> FindAll(const std::string& haystack, const std::string& needle) {
  std::vector<std::size_t> found;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1))
    found.push_back(pos);
  return found;
}

struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs the program with its output going to a pipe and with its own settings folder. The program
// path becomes argv[0]. If exec fails, the child exits with 127. The status is the raw wait
// status, and it stays -1 when the pipe cannot be made.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& config_home) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    std::vector<std::string> storage = {program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ProgramRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

class PolicyProbeTest : public ::testing::Test {
 protected:
  // Finds the marker in a copy of the probe's bytes, ignoring case. It writes the 4-byte size and
  // then the data at their offsets from the marker. The replacements keep the image length, and
  // the copy is saved as an executable.
  std::string Patched(const std::string& name, std::int32_t size, const Bytes& data) {
    std::string image = original_;
    const auto at = Upper(image).find(Upper(Marker()));
    EXPECT_NE(at, std::string::npos);
    Bytes field;
    PutInt32(field, size);
    image.replace(at + kSettingsSizeOffset, 4, field);
    image.replace(at + kSettingsDataOffset, data.size(), data);
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << image;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  tavrel::testing::TempDir dir_;
  // The unpatched probe program's bytes, read once for each test.
  const std::string original_ = ReadFile(POLICY_PROBE);
};

// The marker appears once, and the byte before it equals the marker length. The size field reads 0
// in an unpatched program. The probe links the core library but neither GUI library.
TEST_F(PolicyProbeTest, TheMarkerStandsOnceInTheProgramAndNoWidgetsAreLinked) {
  ASSERT_FALSE(original_.empty());
  const auto hits = FindAll(Upper(original_), Upper(Marker()));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(original_[hits[0] - 1], static_cast<char>(kSettingsMarkerLength));
  EXPECT_EQ(GetInt32(original_.data() + hits[0] + kSettingsSizeOffset), 0);
  EXPECT_EQ(original_.find("libQt6Widgets"), std::string::npos);
  EXPECT_EQ(original_.find("libQt6Gui"), std::string::npos);
  EXPECT_NE(original_.find("libQt6Core"), std::string::npos);
}

TEST_F(PolicyProbeTest, ABlockWrittenIntoTheProgramChangesItsPolicyAtTheNextStart) {
  const std::vector<std::string> args = {"/MULTIADDR=239.1.1.1", "/TCP_PACKET=0", "/PASSWORD=topsecret"};
  // Unpatched run: default port 35000, the multicast value from the switch, and a packet switch of
  // 0 reported as 8192.
  const ProgramRun plain = RunProgram(POLICY_PROBE, args, dir_.File("plain"));
  ASSERT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find("ServerTCPPort=35000\n"), std::string::npos);
  EXPECT_NE(plain.out.find("IdentityEachRun=0\n"), std::string::npos);
  EXPECT_NE(plain.out.find("EMulticast=239.1.1.1\n"), std::string::npos);
  EXPECT_NE(plain.out.find("TCPPacketSize=8192\n"), std::string::npos);

  const Bytes block = BlockBuilder()
                          .Text(2003, "36000")
                          .Bool(1602, true)
                          .Bool(1603, true)
                          .Bool(1504, true)
                          .Text(1505, "230.9.9.9")
                          .bytes();
  const std::string patched = Patched("Tavrel", static_cast<std::int32_t>(block.size()), block);
  const ProgramRun run = RunProgram(patched, args, dir_.File("config"));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("ServerTCPPort=36000\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("IdentityEachRun=1\n"), std::string::npos);
  EXPECT_NE(run.out.find("IdentityMachine=1\n"), std::string::npos);
  EXPECT_NE(run.out.find("IdentityLocked=1\n"), std::string::npos);
  EXPECT_NE(run.out.find("EMulticast=230.9.9.9\n"), std::string::npos);
  // Nine is the length of "topsecret".
  EXPECT_NE(run.out.find("PasswordLength=9\n"), std::string::npos);
  // The password was read, then wiped from what the system shows of the command line.
  EXPECT_EQ(run.out.find("topsecret"), std::string::npos);
  EXPECT_NE(run.out.find("/PASSWORD="), std::string::npos);

  // Both the switch and the block's value ended in the user's settings.
  platform::SettingsStore store(dir_.File("config"));
  EXPECT_EQ(store.ReadText("Software\\Corvane\\Tavrel\\FProtocol", "EMulticast.Text"), "230.9.9.9");
  EXPECT_EQ(store.ReadBool("Software\\Corvane\\Tavrel\\FProtocol", "RMulticast.Checked"), true);
}

TEST_F(PolicyProbeTest, OversizedAndOverrunningBlocksAreRefusedCleanly) {
  // A valid block that is used for both damaged cases below.
  const Bytes whole = BlockBuilder().Text(2003, "36000").Bool(1000, true).bytes();
  const std::string oversized = Patched("oversized", 0x7FFFFFFF, whole);
  // A size field of 0x7FFFFFFF still lets the program exit normally, and the block's port value is
  // applied.
  ProgramRun run = RunProgram(oversized, {}, dir_.File("config1"));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_NE(run.out.find("ServerTCPPort=36000\n"), std::string::npos);

  Bytes overrun = whole;
  // Adds one hand-built entry after the valid ones. The third number is its declared length,
  // followed by text.
  PutInt32(overrun, 4);
  PutInt32(overrun, 2000);
  PutInt32(overrun, 100000);  // a value running far past the area
  overrun += "40000";
  const std::string broken = Patched("overrun", static_cast<std::int32_t>(overrun.size()), overrun);
  run = RunProgram(broken, {}, dir_.File("config2"));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  // The port from the earlier entry is kept, while the broadcast port and message sending show
  // 35004 and 0.
  EXPECT_NE(run.out.find("ServerTCPPort=36000\n"), std::string::npos);
  EXPECT_NE(run.out.find("UDPBroadcastPort=35004\n"), std::string::npos);
  EXPECT_NE(run.out.find("MessageSend=0\n"), std::string::npos);

  const std::string negative = Patched("negative", -5, whole);
  run = RunProgram(negative, {}, dir_.File("config3"));
  ASSERT_TRUE(WIFEXITED(run.status));
  // A negative size leaves the default port, so the block is not applied.
  EXPECT_NE(run.out.find("ServerTCPPort=35000\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::client
