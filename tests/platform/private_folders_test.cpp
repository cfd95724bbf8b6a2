// Every test program runs with folders of its own: nothing it writes through the user's
// configuration, data, cache or temporary folders lands outside them.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(PrivateFolders, HomeConfigurationDataCacheAndTemporaryFoldersAreTheTestsOwn) {
  const std::string own = Env("TAVREL_TEST_PRIVATE_FOLDER");
  ASSERT_FALSE(own.empty()) << "the test runs without its private folders";
  EXPECT_EQ(Env("TMPDIR"), own);
  EXPECT_EQ(std::filesystem::temp_directory_path().string(), own);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const std::string value = Env(name);
    EXPECT_TRUE(value.starts_with(own + "/")) << name << "=" << value;
    EXPECT_TRUE(std::filesystem::is_directory(value)) << name;
  }
}

}  // namespace
