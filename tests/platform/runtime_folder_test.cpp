// The user's own runtime folder, as another local user meets it: a folder that user made first
// (or may write to, or a link) is refused with the reason, so that no lock or channel of this
// user lies where someone else can hold or answer it; in the folder used, the lock is this user's
// alone.
#include "platform/runtime_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/single_instance.h"
#include "tests/support/scoped_env.h"

namespace tavrel::platform {
namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;

constexpr uid_t kOther = 65534;

TEST(RuntimeFolder, AFolderAnotherUserMadeOrMayWriteIsRefused) {
  std::string pattern = fs::temp_directory_path() / "tavrel-runtime-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path base = pattern;
  ::chmod(base.c_str(), 01777);  // as /tmp is
  const std::string own = (base / ("tavrel-" + std::to_string(::geteuid()))).string();
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    void (*prepare)(const std::string& folder);
    const char* refused;  // what the refusal says, nullptr when the folder is used
  } cases[] = {
      {"made fresh", [](const std::string&) {}, nullptr},
      {"made by another user",
       [](const std::string& folder) {
         ::mkdir(folder.c_str(), 0777);
         ::chown(folder.c_str(), kOther, kOther);
       },
       "it belongs to user 65534"},
      {"writable by others", [](const std::string& folder) { ::mkdir(folder.c_str(), 0700), ::chmod(folder.c_str(), 0777); },
       "other users may write to it"},
      {"a link to a folder", [](const std::string& folder) { fs::create_symlink(fs::temp_directory_path(), folder); },
       "it is not a folder"},
  };
  ScopedEnv no_dir(kLockDirVariable, nullptr);
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv temporary("TMPDIR", base.c_str());
  // An account whose home gives no folder: the temporary folder's is the last one tried.
  ScopedEnv no_cache("XDG_CACHE_HOME", "/dev/null");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && c.refused != nullptr && std::string(c.refused).find("user") != std::string::npos) continue;
    std::error_code ec;
    fs::remove_all(own, ec);
    c.prepare(own);
    const RuntimeFolder folder = UserRuntimeFolder();
    NamedLock lock;
    const auto taken = lock.Acquire("Local\\TavrelTest");
    if (c.refused == nullptr) {
      EXPECT_EQ(folder.path, own);
      EXPECT_EQ(folder.refusal, "");
      ASSERT_EQ(taken, NamedLock::Result::kAcquired);
      struct stat file {};
      ASSERT_EQ(::stat(lock.path().c_str(), &file), 0);
      EXPECT_EQ(file.st_mode & 0777, 0600u) << "no one else may open it to hold it";
      EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
    } else {
      EXPECT_EQ(folder.path, "");
      EXPECT_EQ(folder.refusal, "The folder " + own + " is not used for this user's locks and control channel: " +
                                    c.refused + ".");
      EXPECT_EQ(taken, NamedLock::Result::kUnavailable);
      EXPECT_EQ(lock.refusal(), folder.refusal);
    }
  }

  // With a home, the folder is in the user's cache folder there, and one that another user made
  // first in the temporary folder changes nothing; a link planted in its place is passed over.
  const fs::path home = base / "home";
  fs::create_directory(home);
  fs::permissions(home, fs::perms::owner_all);
  const std::string in_home = (home / ".cache" / "tavrel").string();
  {
    ScopedEnv set_home("HOME", home.c_str());
    ScopedEnv no_cache_variable("XDG_CACHE_HOME", nullptr);
    fs::remove_all(own);
    ::mkdir(own.c_str(), 0777);
    if (root) ::chown(own.c_str(), kOther, kOther);
    const RuntimeFolder folder = UserRuntimeFolder();
    EXPECT_EQ(folder.path, in_home);
    EXPECT_EQ(folder.refusal, "");
    EXPECT_EQ(fs::status(in_home).permissions(), fs::perms::owner_all);
    NamedLock lock;
    EXPECT_EQ(lock.Acquire("Local\\TavrelTest"), NamedLock::Result::kAcquired);
    EXPECT_EQ(fs::path(lock.path()).parent_path(), in_home);
    lock.Release();
    fs::remove_all(own);
    fs::remove_all(in_home);
    fs::create_symlink(base, in_home);
    EXPECT_EQ(UserRuntimeFolder().path, own);
    fs::remove(in_home);
    ScopedEnv set_cache("XDG_CACHE_HOME", (base / "cache").c_str());
    EXPECT_EQ(UserRuntimeFolder().path, (base / "cache" / "tavrel").string());
  }

  // A runtime folder of this user's comes first; another user's is passed over.
  fs::remove_all(own);
  const fs::path runtime = base / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ScopedEnv set_runtime("XDG_RUNTIME_DIR", runtime.c_str());
  EXPECT_EQ(UserRuntimeFolder().path, runtime.string());
  if (root) {
    ASSERT_EQ(::chown(runtime.c_str(), kOther, kOther), 0);
    EXPECT_EQ(UserRuntimeFolder().path, own);
    // The home's folder, used in its place, leaves nothing refused.
    ScopedEnv set_home("HOME", home.c_str());
    ScopedEnv no_cache_variable("XDG_CACHE_HOME", nullptr);
    const RuntimeFolder folder = UserRuntimeFolder();
    EXPECT_EQ(folder.path, in_home);
    EXPECT_EQ(folder.refusal, "");
  }
  // The folder a variable names stands alone.
  const std::string named = (base / "named").string();
  ScopedEnv set_named(kLockDirVariable, named.c_str());
  EXPECT_EQ(UserRuntimeFolder().path, named) << "made when missing";
  ::chmod(named.c_str(), 0777);
  EXPECT_EQ(UserRuntimeFolder().path, "");
  fs::remove_all(base);
}

}  // namespace
}  // namespace tavrel::platform
