#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace tavrel::platform {
namespace {

constexpr const char* kOptions = "Software\\Corvane\\Tavrel\\FOptions";

TEST(SettingsStore, KeepsKeyPathsAndControlPropertyNamesInOneIniFilePerProgram) {
  testing::TempDir dir;
  SettingsStore store(dir.path());
  EXPECT_FALSE(store.KeyExists(kOptions));
  ASSERT_TRUE(store.WriteBool(kOptions, "RMulticast.Checked", true));
  ASSERT_TRUE(store.WriteText(kOptions, "EIdentity.Text", "Anna, Sales; x=y"));
  ASSERT_TRUE(store.WriteInteger(kOptions, "CAddress.Tag", 3));
  ASSERT_TRUE(store.WriteList("Software\\Corvane\\Tavrel\\FProtocol", "CIP.Items.Strings",
                              {"255.255.255.255", "10.0.0.255"}));

  EXPECT_EQ(store.FilePath(kOptions), dir.path() + "/Corvane/Tavrel.ini");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/Corvane/Tavrel.ini"));
  // The registry is case-insensitive in key and value names.
  EXPECT_TRUE(store.KeyExists("\\SOFTWARE\\Corvane\\Tavrel\\FOPTIONS"));
  EXPECT_EQ(store.ReadBool("software\\corvane\\tavrel\\foptions", "rmulticast.checked"), true);
  EXPECT_EQ(store.ReadText(kOptions, "EIdentity.Text"), "Anna, Sales; x=y");
  EXPECT_EQ(store.ReadInteger(kOptions, "CAddress.Tag"), 3);
  EXPECT_EQ(store.ReadList("Software\\Corvane\\Tavrel\\FProtocol", "CIP.Items.Strings"),
            (std::vector<std::string>{"255.255.255.255", "10.0.0.255"}));
  EXPECT_FALSE(store.ReadText(kOptions, "Missing.Text").has_value());
  EXPECT_FALSE(store.KeyExists("Software\\Corvane\\Tavrel\\FOther"));

  // Rewriting through another spelling keeps one value.
  ASSERT_TRUE(store.WriteBool(kOptions, "RMULTICAST.CHECKED", false));
  EXPECT_EQ(store.ReadBool(kOptions, "RMulticast.Checked"), false);
  EXPECT_EQ(store.ValueNames(kOptions).size(), 3u);

  // Several values read together, as each is read alone.
  EXPECT_EQ(store.ReadBools("software\\corvane\\tavrel\\foptions",
                            std::vector<std::string>{"rmulticast.checked", "Missing.Checked", "EIdentity.Text"}),
            (std::vector<std::optional<bool>>{false, std::nullopt, std::nullopt}));

  // The program's file in another letter case is the same file; a file that only begins with
  // its name is not.
  std::filesystem::rename(dir.path() + "/Corvane/Tavrel.ini", dir.path() + "/Corvane/TAVREL.INI");
  std::ofstream(dir.path() + "/Corvane/Tavrel.ini.old") << "[FOptions]\nRMulticast.Checked=true\n";
  EXPECT_EQ(store.FilePath(kOptions), dir.path() + "/Corvane/TAVREL.INI");
  EXPECT_EQ(store.ReadBool(kOptions, "RMulticast.Checked"), false);
}

TEST(SettingsStore, ListsOfZeroAndOneEntryAndBinaryValuesRoundTrip) {
  testing::TempDir dir;
  SettingsStore store(dir.path());
  const std::string key = "Software\\Corvane\\Tavrel\\FStatus";
  ASSERT_TRUE(store.WriteList(key, "Empty.Items.Strings", {}));
  ASSERT_TRUE(store.WriteList(key, "One.Items.Strings", {"a, b"}));
  EXPECT_EQ(store.ReadList(key, "Empty.Items.Strings"), std::vector<std::string>{});
  EXPECT_EQ(store.ReadList(key, "One.Items.Strings"), std::vector<std::string>{"a, b"});
  const Bytes binary("\x00\x01\xFF=\n", 5);
  ASSERT_TRUE(store.WriteBinary(key, "Secret.Text", binary));
  EXPECT_EQ(store.ReadBinary(key, "Secret.Text"), binary);
  EXPECT_FALSE(store.ReadBinary(key, "One.Items.Strings").has_value());
  EXPECT_TRUE(store.DeleteValue(key, "secret.text"));
  EXPECT_FALSE(store.HasValue(key, "Secret.Text"));
}

// A value that is not there, or is no truth value, reads as none with the value's byte set
// (false) all the same: a caller's value_or may test the flag and the byte at once, and a memory
// checker then finds a choice made on an unset byte.
TEST(SettingsStore, ABooleanThatIsNotThereLeavesNoByteUnset) {
  testing::TempDir dir;
  SettingsStore store(dir.path());
  ASSERT_TRUE(store.WriteText(kOptions, "EIdentity.Text", "Anna"));
  for (const char* name : {"Missing.Checked", "EIdentity.Text"}) {
    SCOPED_TRACE(name);
    // The stack below the call is left full of ones, as an earlier call may leave it.
    [] {
      volatile unsigned char used[4096];
      for (auto& byte : used) byte = 0xFF;
    }();
    const std::optional<bool> read = store.ReadBool(kOptions, name);
    EXPECT_FALSE(read.has_value());
    unsigned char bytes[sizeof read];
    std::memcpy(bytes, &read, sizeof read);
    EXPECT_EQ(bytes[0], 0);
  }
  EXPECT_EQ(store.ReadBool(kOptions, "Missing.Checked").value_or(true), true);
}

// Values written together cost one rewrite of the file (a new file takes its place), values it
// holds already none, whether read back from the file or written earlier in this process.
TEST(SettingsStore, ValuesWrittenTogetherRewriteTheFileOnceAndUnchangedOnesNotAtAll) {
  testing::TempDir dir;
  SettingsStore store(dir.path());
  const std::string file = dir.path() + "/Corvane/Tavrel.ini";
  const auto identity = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? std::pair{st.st_ino, st.st_mtim.tv_nsec} : std::pair{ino_t{0}, long{0}};
  };
  const std::vector<NamedSetting> values = {{"EIdentity.Text", std::string("Anna, Sales")},
                                            {"RMulticast.Checked", true},
                                            {"CAddress.Tag", std::int32_t{3}},
                                            {"CIP.Items.Strings", std::vector<std::string>{"10.0.0.255", "a, b"}},
                                            {"One.Items.Strings", std::vector<std::string>{"only"}},
                                            {"None.Items.Strings", std::vector<std::string>{}},
                                            {"Secret.Text", SettingsBinary{Bytes("\x00\xFF", 2)}}};
  ASSERT_TRUE(store.WriteValues(kOptions, values));
  const auto written = identity();
  ASSERT_NE(written.first, ino_t{0});
  EXPECT_EQ(store.ReadText(kOptions, "EIdentity.Text"), "Anna, Sales");
  EXPECT_EQ(store.ReadBool(kOptions, "RMulticast.Checked"), true);
  EXPECT_EQ(store.ReadInteger(kOptions, "CAddress.Tag"), 3);
  EXPECT_EQ(store.ReadList(kOptions, "CIP.Items.Strings"), (std::vector<std::string>{"10.0.0.255", "a, b"}));
  EXPECT_EQ(store.ReadList(kOptions, "One.Items.Strings"), std::vector<std::string>{"only"});
  EXPECT_EQ(store.ReadList(kOptions, "None.Items.Strings"), std::vector<std::string>{});
  EXPECT_EQ(store.ReadBinary(kOptions, "Secret.Text"), Bytes("\x00\xFF", 2));

  // The same values again, from this process and from a fresh read of the file: no rewrite.
  ASSERT_TRUE(store.WriteValues(kOptions, values));
  EXPECT_EQ(identity(), written);
  {
    std::ofstream(dir.path() + "/Corvane/Other.ini") << "[x]\n";
  }
  SettingsStore fresh(dir.path());
  ASSERT_TRUE(fresh.WriteValues(kOptions, values));
  EXPECT_TRUE(fresh.WriteBool(kOptions, "rmulticast.checked", true));
  EXPECT_EQ(identity(), written);

  // A changed value (a text where a number was, too) is written, the rest kept.
  ASSERT_TRUE(store.WriteValues(kOptions, std::vector<NamedSetting>{{"CAddress.Tag", std::string("3")},
                                                                    {"EIdentity.Text", std::string("Bert")}}));
  EXPECT_NE(identity(), written);
  EXPECT_EQ(store.ReadText(kOptions, "EIdentity.Text"), "Bert");
  EXPECT_EQ(store.ReadBinary(kOptions, "Secret.Text"), Bytes("\x00\xFF", 2));
  EXPECT_EQ(store.ValueNames(kOptions).size(), values.size());
}

TEST(SettingsStore, RefusesKeysThatWouldLeaveTheFolder) {
  testing::TempDir dir;
  SettingsStore store(dir.path());
  EXPECT_FALSE(store.WriteText("Software\\Corvane\\..\\x", "A.Text", "v"));
  EXPECT_FALSE(store.WriteText("Software\\Corvane\\a/b", "A.Text", "v"));
  EXPECT_FALSE(store.WriteText("Software\\Corvane", "A.Text", "v"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SettingsStore, ScopesFollowTheXdgFolders) {
  testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir.path() + "/machine:/etc/xdg").c_str(), 1);
  EXPECT_EQ(SettingsStore::ForScope(SettingsScope::kUser).root(), dir.path());
  EXPECT_EQ(SettingsStore::ForScope(SettingsScope::kMachine).root(), dir.path() + "/machine");
  ::unsetenv("XDG_CONFIG_DIRS");
  EXPECT_EQ(SettingsStore::MachineRoot(), "/etc/xdg");
}

}  // namespace
}  // namespace tavrel::platform
