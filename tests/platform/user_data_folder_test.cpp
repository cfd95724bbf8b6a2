// Each user's data folder beside a program folder they may write, else under their XDG data
// folder; the folders helpers may come from; files opened without blocking on a pipe.
#include "platform/user_data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/platform/temp_dir.h"
#include "tests/platform/without_write_access.h"

namespace tavrel::platform {
namespace {

// A program folder the user may write keeps its own data. Once write access is taken away, the
// data goes under the XDG data folder in Corvane/<name>/.
TEST(UserDataFolder, BesideAWritableProgramElseTheUsersOwnPrivateFolder) {
  testing::TempDir base;
  ::chmod(base.path().c_str(), 0755);
  const std::string program = base.File("program");
  const std::string data = base.File("data");
  ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(data.c_str(), 0777), 0);
  ::chmod(data.c_str(), 0777);
  // The result ends in exactly one slash, whether or not the argument had one.
  EXPECT_EQ(UserDataFolder(program, "Tavrel"), program + "/");
  EXPECT_EQ(UserDataFolder(program + "/", "Tavrel"), program + "/");

  // The body's findings come back as strings so they can be checked after it has run.
  const auto lines = test_support::RunWithoutWriteAccess(program, [&] {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const std::string folder = UserDataFolder(program, "TavrelCon");
    struct stat st {};
    // The made folder must be a directory with none of the group or other bits (077) set, so its
    // mode is 0700 or narrower.
    const bool made = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
    // A relative XDG_DATA_HOME is no data folder: the home's is taken.
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", (data + "/home").c_str(), 1);
    // The second call sees a relative XDG_DATA_HOME, so it falls back to $HOME/.local/share, which
    // gives data/home/.local/share/Corvane/Tavrel/.
    return std::vector<std::string>{folder, made ? "private" : "not made", UserDataFolder(program, "Tavrel"),
                                    ProgramFolderIsWritable(program) ? "writable" : "read-only"};
  });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], data + "/Corvane/TavrelCon/");
  EXPECT_EQ(lines[1], "private");
  EXPECT_EQ(lines[2], data + "/home/.local/share/Corvane/Tavrel/");
  EXPECT_EQ(lines[3], "read-only");
}

// An installed program folder keeps nothing of anyone's, root's included, though root (or a user
// who owns a staging copy) may write it: its programs' data goes to the running user's folder.
TEST(UserDataFolder, AnInstalledProgramFolderKeepsNoUsersDataRootsIncluded) {
  // Folders under the program root count as installed, as do staged copies that end in it, /usr
  // and /usr/local/bin. /usr2 and root followed by "ish" do not, because the match has to end at a
  // path separator.
  const std::string root = TAVREL_PROGRAM_ROOT;
  const struct {
    std::string folder;
    bool installed;
  } cases[] = {{root + "/console", true},
               {root + "/client/", true},
               {"/tmp/stage/root" + root + "/server", true},
               {"/usr/local/bin", true},
               {"/usr", true},
               {"/usr2/tavrel/client", false},
               {"/home/ann/build/console", false},
               {"/tmp/stage" + root + "ish/client", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsInstalledProgramFolder(c.folder), c.installed) << c.folder;

  // A staging copy of the installed tree that this user (or root) may write.
  testing::TempDir base;
  const std::string program = base.File("stage") + root + "/console";
  std::filesystem::create_directories(program);
  const std::string data = base.File("data");
  // XDG_DATA_HOME is saved and put back afterwards so later tests see it unchanged.
  const char* kept = std::getenv("XDG_DATA_HOME");
  const std::string before = kept != nullptr ? kept : "";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  // This copy may be written, yet it lies at an installed path, so it is reported as not writable
  // and its data goes to the XDG folder.
  EXPECT_FALSE(ProgramFolderIsWritable(program));
  EXPECT_EQ(UserDataFolder(program, "TavrelCon"), data + "/Corvane/TavrelCon/");
  if (kept != nullptr) ::setenv("XDG_DATA_HOME", before.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(std::filesystem::is_empty(program)) << "nothing was made beside the program";
}

// A folder that group or others may write (0775, 0757, 03775) is untrusted. A folder owned by
// another account is trusted only when that account is the effective user.
TEST(UserDataFolder, HelpersComeOnlyFromFoldersNobodyElseMayWrite) {
  testing::TempDir base;
  const std::string folder = base.File("program");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  struct Case {
    mode_t mode;
    uid_t owner;
    bool trusted;
  } const cases[] = {{0755, ::geteuid(), true},  {0700, ::geteuid(), true},  {0775, ::geteuid(), false},
                     {0757, ::geteuid(), false}, {03775, ::geteuid(), false}, {0755, 65534, ::geteuid() == 65534}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.mode) + " owner " + std::to_string(c.owner));
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    // Giving the folder to account 65534 needs privilege; without it the case is skipped.
    if (c.owner != ::geteuid() && ::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) continue;
    EXPECT_EQ(IsTrustedFolder(folder), c.trusted);
    EXPECT_EQ(TrustedFolder(folder), c.trusted ? folder + "/" : std::string());
    if (c.owner != ::geteuid()) {
      // Ownership is given back so that later cases start from this user's folder.
      ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
  }
  // A missing path, an empty path and a plain file are never trusted folders.
  EXPECT_FALSE(IsTrustedFolder(base.File("missing")));
  EXPECT_FALSE(IsTrustedFolder(""));
  std::ofstream(base.File("file")) << "x";
  EXPECT_FALSE(IsTrustedFolder(base.File("file")));
}

// Only a regular file opens; a FIFO, a directory, a device or a missing path gives -1. Opening the
// FIFO must return within two seconds instead of waiting for a writer.
TEST(UserDataFolder, OnlyRegularFilesOpenAndAPipeNeverBlocks) {
  testing::TempDir base;
  std::ofstream(base.File("th_en.dat")) << "utf-8\n";
  ASSERT_EQ(::mkfifo(base.File("th_en.idx").c_str(), 0644), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenRegularFile(base.File("th_en.idx")), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(OpenRegularFile(base.path()), -1);
  EXPECT_EQ(OpenRegularFile("/dev/zero"), -1);
  EXPECT_EQ(OpenRegularFile(base.File("missing")), -1);
  const int fd = OpenRegularFile(base.File("th_en.dat"));
  ASSERT_GE(fd, 0);
  // The returned descriptor must be in blocking mode and must be close-on-exec.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  char text[5] = {};
  EXPECT_EQ(::read(fd, text, 5), 5);
  EXPECT_EQ(std::string(text, 5), "utf-8");
  ::close(fd);
}

}  // namespace
}  // namespace tavrel::platform
