// Every test program runs with a home and a temporary folder of its own: nothing it writes
// through the user's configuration, data, cache or temporary folders lands outside them.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(PrivateFolders, HomeAndTemporaryFolderAreTheTestsOwn) {
  const std::string own = Env("TAVREL_TEST_PRIVATE_FOLDER");
  ASSERT_FALSE(own.empty()) << "the test runs without its private folders";
  EXPECT_EQ(Env("TMPDIR"), own);
  EXPECT_EQ(std::filesystem::temp_directory_path().string(), own);
  EXPECT_TRUE(Env("HOME").starts_with(own + "/")) << Env("HOME");
  EXPECT_TRUE(std::filesystem::is_directory(Env("HOME")));
  // The configuration, data and cache folders follow the home.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const std::string value = Env(name);
    EXPECT_TRUE(value.empty() || value.starts_with(own + "/")) << name << "=" << value;
  }
}

}  // namespace
