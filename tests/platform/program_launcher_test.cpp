/*
 * Exercises the POSIX launcher. Detached starts pass arguments to the program verbatim in the
 * given working folder. Programs or folders that cannot be used are refused. A watched start's
 * descriptor delivers the child's wait status, and programs are found on the path.
 */
#include "platform/program_launcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace tavrel::platform {
namespace {

std::string WaitForFile(const std::string& path) {
  // The started program runs detached; give it a bounded while to write its report.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find("END\n") != std::string::npos) return s.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

TEST(ProgramLauncher, PassesEveryArgumentLiterallyWithoutAShell) {
  testing::TempDir dir;
  const std::string script = dir.File("report.sh");
  {
    std::ofstream out(script);
    // The script writes its working folder and then each remaining argument on its own line into a
    // .tmp file that is renamed into place, so the reader never sees a half-written report.
    out << "#!/bin/sh\nout=$1\nshift\n{ pwd; printf '%s\\n' \"$@\"; echo END; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  }
  ::chmod(script.c_str(), 0700);
  const std::string report = dir.File("report.txt");
  const std::string canary = dir.File("canary");
  PosixProgramLauncher launcher;
  // Each argument would change meaning under a shell: command substitution, a space, a separator,
  // quotes.
  ASSERT_TRUE(launcher.StartDetached(script, {report, "$(touch " + canary + ")", "a b", ";ls", "'q'"}, dir.path()));
  const std::string text = WaitForFile(report);
  EXPECT_EQ(text, dir.path() + "\n$(touch " + canary + ")\na b\n;ls\n'q'\nEND\n");
  // Had a shell run the $(touch ...) argument, the canary file would exist.
  EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST(ProgramLauncher, ReportsWhatCannotStart) {
  testing::TempDir dir;
  PosixProgramLauncher launcher;
  EXPECT_FALSE(launcher.StartDetached("tavrel-no-such-program", {}, {}));
  EXPECT_FALSE(launcher.StartDetached(dir.File("missing"), {}, {}));
  // A working folder that does not exist makes the start fail even for a program that exists.
  EXPECT_FALSE(launcher.StartDetached("true", {}, dir.File("no-such-folder")));
  // A file without the execute bit is no program.
  std::ofstream(dir.File("plain.txt")) << "x";
  EXPECT_FALSE(launcher.StartDetached(dir.File("plain.txt"), {}, {}));
  EXPECT_TRUE(launcher.StartDetached("true", {}, dir.path()));
}

// A watched program's descriptor yields its wait status once it ended; a program that cannot
// start gives none.
TEST(ProgramLauncher, AWatchedProgramTellsHowItEnded) {
  testing::TempDir dir;
  PosixProgramLauncher launcher;
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
  } cases[] = {{{"-c", "exit 0"}, 0}, {{"-c", "exit 3"}, 3}, {{"-c", "sleep 0.2; exit 4"}, 4}};
  for (const auto& c : cases) {
    const int fd = launcher.StartWatched("sh", c.arguments, dir.path());
    ASSERT_GE(fd, 0) << c.arguments.back();
    // Close-on-exec keeps the descriptor out of programs started later.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "no status within 30 s";
    int status = -1;
    // The status arrives as one raw int in a single read and is decoded with the wait macros
    // below.
    EXPECT_EQ(::read(fd, &status, sizeof status), static_cast<ssize_t>(sizeof status));
    ::close(fd);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.arguments.back();
  }
  EXPECT_EQ(launcher.StartWatched("tavrel-no-such-program", {}, {}), -1);
  EXPECT_EQ(launcher.StartWatched("true", {}, dir.File("no-such-folder")), -1);
}

TEST(ProgramLauncher, FindsProgramsOnThePath) {
  EXPECT_FALSE(FindExecutable("sh").empty());
  EXPECT_EQ(FindExecutable("/bin/sh"), "/bin/sh");
  EXPECT_TRUE(FindExecutable("tavrel-no-such-program").empty());
  EXPECT_TRUE(FindExecutable("").empty());
}

}  // namespace
}  // namespace tavrel::platform
