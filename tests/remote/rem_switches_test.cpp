// The program's switches: "/FILE" lines equal the same switches on the command line, values
// that are not numbers, and the secrets that only an owner-only file or the environment give.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "remote/program/rem_switches.h"

using namespace tavrel::remote;

namespace {

// Writes text to a temporary file named from the process id and a running counter, so files in one
// run never share a path, then sets its mode, owner-only 0600 unless another is given; the
// destructor deletes the file again.
struct SwitchFile {
  explicit SwitchFile(const std::string& text, mode_t mode = 0600) {
    path = (std::filesystem::temp_directory_path() /
            ("rem_switches_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".txt"))
               .string();
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before chmod changes the mode.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  ~SwitchFile() { std::filesystem::remove(path); }
  std::string path;
  static inline int counter = 0;
};

// Uses a fresh SwitchReader on each call; every line it logs is kept in log when one is passed, so
// a test can search the log for values that must not appear there.
RemSwitches Read(const std::vector<std::string>& args, std::vector<std::string>* log = nullptr) {
  SwitchReader reader([log](std::string_view line) {
    if (log) log->emplace_back(line);
  });
  return reader.sInitCommands(args);
}

}  // namespace

TEST(RemSwitches, FileEqualsCommandLine) {
  ::unsetenv(kPasswordVariable);
  ::unsetenv(kTokenVariable);
  const std::vector<std::string> line = {
      "/STANDALONE", "/noclient", "/CLOSE", "/CONNECT=Host.Example:4000", "/CAPTION=Desk of Ann", "/SILENT",
      "/NOMOUSE", "/NOKEYBOARD", "/WALLPAPER", "/APPSHARE", "/BASEPORT=31000", "/NOLUMIVAR", "/MACHINE=M1",
      "/NAME=Ann Smith", "/NOTIFY", "/CURSOR", "/TCP_BASEPORT=5", "/MAIN2=&Quit", "/CLIENT1=Go", "/CLIENT15=Paste it",
      "/TIMER=250", "/LOCALHOST=127.0.0.1", "/UNKNOWN=1"};
  // Each file line drops the leading '/', puts the value after '=' in double quotes and ends in
  // CRLF: "/BASEPORT=31000" becomes BASEPORT="31000", while "/SILENT" becomes SILENT.
  std::string text;
  for (const std::string& a : line) {
    // In the file a value may be quoted; on the command line quoting is the shell's business.
    const auto eq = a.find('=');
    text += eq == std::string::npos ? a.substr(1) : a.substr(1, eq) + "\"" + a.substr(eq + 1) + "\"";
    text += "\r\n";
  }
  SwitchFile file(text);
  const RemSwitches from_line = Read(line);
  const RemSwitches from_file = Read({"/FILE=" + file.path});
  EXPECT_EQ(from_line, from_file);
  EXPECT_EQ(from_file.name, "Ann Smith");
  EXPECT_EQ(from_file.connect, "Host.Example:4000");
  EXPECT_EQ(from_file.baseport, 31000);
  EXPECT_EQ(from_file.timer_ms, 250);
  EXPECT_EQ(ClientText(from_file, 1), "Go");
  // No switch sets slot 4, so "Stretch" is what it holds without one.
  EXPECT_EQ(ClientText(from_file, 4), "Stretch");
  EXPECT_TRUE(from_file.noclient);
  // Later switches override earlier ones, across the file and the command line.
  EXPECT_EQ(Read({"/FILE=" + file.path, "/BASEPORT=32000"}).baseport, 32000);
  EXPECT_EQ(Read({"/BASEPORT=32000", "/FILE=" + file.path}).baseport, 31000);
}

// A missing or non-numeric /TIMER value gives 3000, not the 0 seen with no /TIMER at all; a
// non-numeric BASEPORT or one of 70000 leaves 30010, and a non-numeric TCP_BASEPORT leaves 0.
TEST(RemSwitches, ValuesThatAreNotNumbers) {
  const struct {
    std::string arg;
    int timer, baseport, tcp_baseport;
  } cases[] = {
      {"/TIMER=abc", 3000, 30010, 0},     {"/TIMER", 3000, 30010, 0},        {"/TIMER=1500", 1500, 30010, 0},
      {"/BASEPORT=x1", 0, 30010, 0},      {"/BASEPORT=70000", 0, 30010, 0},  {"/TCP_BASEPORT=zz", 0, 30010, 0},
      {"/TCP_BASEPORT=3", 0, 30010, 3},
  };
  for (const auto& c : cases) {
    const RemSwitches s = Read({c.arg});
    EXPECT_EQ(s.timer_ms, c.timer) << c.arg;
    EXPECT_EQ(s.baseport, c.baseport) << c.arg;
    EXPECT_EQ(s.tcp_baseport, c.tcp_baseport) << c.arg;
  }
  EXPECT_EQ(Read({}).timer_ms, 0);
  EXPECT_EQ(Read({}).caption, "Remote Control");
  EXPECT_EQ(Read({}).main2, "E&xit");
}

TEST(RemSwitches, SecretsOnlyFromAnOwnerOnlyFileOrTheEnvironment) {
  ::unsetenv(kPasswordVariable);
  ::unsetenv(kTokenVariable);
  std::vector<std::string> log;
  // The password given on the command line is refused and the reader logs something about it, but
  // no logged line may hold the value itself.
  EXPECT_EQ(Read({"/PASSWORD=open-secret", "/TOKEN=t1"}, &log).password, "");
  ASSERT_FALSE(log.empty());
  for (const std::string& line : log) EXPECT_EQ(line.find("open-secret"), std::string::npos) << line;

  // Mode 0644 lets group and others read the file, so its secrets are dropped while its other
  // switches still apply.
  SwitchFile readable("/PASSWORD=\"pw1\"\n/TOKEN=tok1\n/NAME=Bob\n", 0644);
  const RemSwitches open = Read({"/FILE=" + readable.path});
  EXPECT_EQ(open.password, "");
  EXPECT_TRUE(open.tokens.empty());
  EXPECT_EQ(open.name, "Bob");  // the rest of the file still counts

  SwitchFile owner_only("/PASSWORD=\"pw1\"\n/TOKEN=tok1\n", 0600);
  const RemSwitches own = Read({"/FILE=" + owner_only.path});
  EXPECT_EQ(own.password, "pw1");
  EXPECT_EQ(own.tokens, std::vector<std::string>{"tok1"});

  ::setenv(kPasswordVariable, "env-pw", 1);
  ::setenv(kTokenVariable, "env-token", 1);
  // With no arguments both secrets come from the environment variables set just above; they are
  // cleared at both ends of the test so that no other test sees them.
  const RemSwitches env = Read({});
  EXPECT_EQ(env.password, "env-pw");
  EXPECT_EQ(env.tokens, std::vector<std::string>{"env-token"});
  ::unsetenv(kPasswordVariable);
  ::unsetenv(kTokenVariable);
}
