/*
 * Points TMPDIR at a fresh folder and checks that a private temporary folder with a prefix is made
 * there with owner-only mode. It accepts files by plain name only, gives each object its own
 * folder, and disappears with its contents when the object is destroyed.
 */
#include "platform/private_temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace tavrel::platform {
namespace {

TEST(PrivateTempFolder, IsMadeOnFirstUseOwnerOnlyAndRemovedWithItsFiles) {
  testing::TempDir base;
  ::setenv("TMPDIR", base.path().c_str(), 1);
  std::string path;
  {
    PrivateTempFolder temp("tavrel");
    // Nothing exists yet: the path() call below makes the folder, so it must come before the stat.
    EXPECT_FALSE(temp.created());
    path = temp.path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind(base.path() + "/tavrel-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(temp.path(), path);  // one folder per owner
    std::ofstream(temp.FilePath("~TVsound.wav")) << "x";
    EXPECT_TRUE(std::filesystem::exists(path + "/~TVsound.wav"));
    // Names that climb out of the folder, or are empty, give an empty path instead of one outside
    // it.
    EXPECT_TRUE(temp.FilePath("../escape").empty());
    EXPECT_TRUE(temp.FilePath("..").empty());
    EXPECT_TRUE(temp.FilePath("").empty());
    PrivateTempFolder other("tavrel");
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tavrel::platform
