// A log in a folder others may write to, as another local user prepares it: a link (to a file of
// the user's own), a file that user made first, a second name of one of the user's files, a pipe.
// None of them gets a line; a plain file of the user's own gets each line appended whole.
#include "protocol/log_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrel {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogWriterFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "tavrel-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ::chmod(folder_.c_str(), 01777);  // as a shared folder is
    std::ofstream(owned_) << "export PATH=/usr/bin\n";
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
  fs::path log_ = folder_ / "KSDK.log";
  fs::path owned_ = folder_ / "bashrc";
};

TEST_F(LogWriterFolder, WritesOnlyToAPlainFileOfTheUsersOwn) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool needs_root;
    void (*prepare)(const fs::path& log, const fs::path& owned);
  } cases[] = {
      {"a link to the user's file", false, [](const fs::path& log, const fs::path& owned) { fs::create_symlink(owned, log); }},
      {"a link to a missing file", false,
       [](const fs::path& log, const fs::path& owned) { fs::create_symlink(owned.string() + ".new", log); }},
      {"a second name of the user's file", false,
       [](const fs::path& log, const fs::path& owned) { fs::create_hard_link(owned, log); }},
      {"a pipe", false, [](const fs::path& log, const fs::path&) { ::mkfifo(log.c_str(), 0666); }},
      {"a file another user made", true,
       [](const fs::path& log, const fs::path&) {
         std::ofstream(log) << "theirs\n";
         ::chmod(log.c_str(), 0666);
         ::chown(log.c_str(), kOther, kOther);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    std::error_code ec;
    fs::remove(log_, ec);
    fs::remove(owned_.string() + ".new", ec);
    c.prepare(log_, owned_);
    const std::string before = ReadAll(owned_);
    const auto log_before = fs::is_regular_file(fs::symlink_status(log_)) ? ReadAll(log_) : std::string();
    LogWriter log(log_.string(), "KSDK: ");
    log.cWriteLog("Security: planted");  // must neither block on the pipe nor write anywhere
    EXPECT_EQ(ReadAll(owned_), before);
    EXPECT_FALSE(fs::exists(owned_.string() + ".new")) << "the link made a file where it pointed";
    if (fs::is_regular_file(fs::symlink_status(log_))) {
      EXPECT_EQ(ReadAll(log_), log_before);
    }
  }

  // The user's own log, made fresh and then appended to.
  fs::remove(log_);
  LogWriter log(log_.string(), "KSDK: ");
  log.cWriteLog("first");
  log.cWriteLog("second");
  const std::string text = ReadAll(log_);
  EXPECT_NE(text.find("first\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("second\r\n"), std::string::npos) << text;
  struct stat info {};
  ASSERT_EQ(::stat(log_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tavrel
