// The headless client's password from a file or standard input: a file only its user may read
// gives its first line; one that others may read or change, that is not the user's, that is no
// plain file or whose first line is empty gives nothing but the reason.
#include "client/core/password_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace tavrel::client {
namespace {

namespace fs = std::filesystem;

TEST(PasswordFile, OnlyAFileOfTheUsersOwnThatNoOneElseMayReadGivesItsFirstLine) {
  tavrel::testing::TempDir folder;
  const std::string file = folder.File("password");
  // Cases that give the file to another owner run only as root, because only root may change a
  // file's owner to user 65534.
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    const char* content;
    mode_t mode;
    bool other_owner;
    const char* password;  // nullptr: refused
    std::string refusal;
  } cases[] = {
      {"the owner's alone", "s3cret pass\r\nsecond line\n", 0600, false, "s3cret pass", ""},
      {"no line end", "s3cret", 0400, false, "s3cret", ""},
      {"readable by the group", "s3cret\n", 0640, false, nullptr,
       "other users may read or change it (mode 0640); make it the owner's alone (chmod 600 " + file + ")"},
      {"readable by everyone", "s3cret\n", 0604, false, nullptr, "other users may read or change it (mode 0604)"},
      {"writable by the group", "s3cret\n", 0620, false, nullptr, "other users may read or change it (mode 0620)"},
      {"an empty first line", "\nlater\n", 0600, false, nullptr, "its first line is empty"},
      {"another user's", "s3cret\n", 0600, true, nullptr, "it belongs to user 65534, not to the user who runs the client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && !root) continue;
    // The file is removed first, so each case starts from a new file owned by whoever runs the
    // test, whatever owner or mode the case before left behind.
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << c.content;
    // The mode is set only after the content is written, so the read-only 0400 case can still be
    // filled.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    const PasswordSource source = ReadPasswordSource(file);
    if (c.password != nullptr) {
      EXPECT_EQ(source.password, c.password);
      EXPECT_EQ(source.refusal, "");
    } else {
      EXPECT_EQ(source.password, "");
      // The refusal is matched as a part of the text, so it may say more; in the group case it
      // also suggests the chmod command to run.
      EXPECT_NE(source.refusal.find("The password file " + file + " is refused: " + c.refusal), std::string::npos)
          << source.refusal;
    }
  }
  // A folder is refused as not a plain file.
  EXPECT_EQ(ReadPasswordSource(folder.path()).refusal,
            "The password file " + folder.path() + " is refused: it is not a plain file.");
  EXPECT_NE(ReadPasswordSource(folder.File("missing")).refusal.find("it cannot be opened"), std::string::npos);
}

TEST(PasswordFile, AMinusReadsTheFirstLineOfStandardInput) {
  // The real standard input is saved so each piped case can put it back before the next one
  // replaces it.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  const auto from_input = [&](const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The whole text goes into the pipe and the write end is closed before reading, so the reader
    // meets end of input after the text; the empty case meets it at once.
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    PasswordSource source = ReadPasswordSource("-");
    ::dup2(saved, STDIN_FILENO);
    return source;
  };
  EXPECT_EQ(from_input("piped pass\nrest\n").password, "piped pass");
  // A "\r\n" ending is cut from the line just as "\n" is.
  EXPECT_EQ(from_input("piped pass\r\n").password, "piped pass");
  EXPECT_EQ(from_input("").refusal, "Standard input gave no password.");
  ::close(saved);
}

}  // namespace
}  // namespace tavrel::client
