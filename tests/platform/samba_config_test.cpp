/*
 * These tests check how SambaConfig reads an smb.conf text the way Samba does. Names match in any
 * letter case, and only the [global] section counts. Lines may end in CRLF, lines starting with
 * "#" or ";" are skipped, and a trailing backslash joins the next line. Missing parameters take
 * defaults, and Load gives none for a file that does not exist.
 */
#include "platform/samba_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace tavrel::platform {
namespace {

TEST(SambaConfig, ReadsGlobalParametersAsSambaDoes) {
  // WorkGroup under [Global] counts in spite of its letter case, but the workgroup under [homes]
  // must not override it.
  const auto config = SambaConfig::Parse(
      "# comment\r\n"
      "[Global]\r\n"
      "   WorkGroup = CORP\r\n"
      "  security=ADS\n"
      "  realm = corp.example.com\n"
      "  netbios_name = Desk7\n"
      "  password server = *, dc1.corp.example.com dc2\n"
      "  winbind separator = +\n"
      "  ; server string = ignored\n"
      "  log file = /var/log/samba/\\\n"
      "    log.%m\n"
      "[homes]\n"
      "  workgroup = NOT-GLOBAL\n");
  EXPECT_EQ(config.Workgroup(), "CORP");
  EXPECT_EQ(config.Security(), "ads");
  EXPECT_EQ(config.Realm(), "corp.example.com");
  EXPECT_EQ(config.NetbiosName(), "Desk7");
  // The first entry that is not the "*" wildcard is taken, up to a comma or space: "*,
  // dc1.corp.example.com dc2" gives dc1.corp.example.com.
  EXPECT_EQ(config.PasswordServer(), "dc1.corp.example.com");
  EXPECT_EQ(config.WinbindSeparator(), "+");
  // The backslash joins the next line and keeps its four leading spaces.
  EXPECT_EQ(config.Get("Log File"), "/var/log/samba/    log.%m");
  EXPECT_FALSE(config.Get("server string").has_value());
}

TEST(SambaConfig, DefaultsAndMissingFile) {
  const auto config = SambaConfig::Parse("[global]\n");
  EXPECT_EQ(config.Workgroup(), "WORKGROUP");
  EXPECT_EQ(config.Security(), "user");
  EXPECT_EQ(config.WinbindSeparator(), "\\");
  EXPECT_EQ(config.PasswordServer(), "");
  // A lone "*" names no server, so the result is empty, as when the parameter is absent.
  EXPECT_EQ(SambaConfig::Parse("[global]\npassword server = *\n").PasswordServer(), "");
  testing::TempDir dir;
  // Load gives none while the file is missing, then reads it once it has been written.
  EXPECT_FALSE(SambaConfig::Load(dir.File("smb.conf")).has_value());
  std::ofstream(dir.File("smb.conf")) << "[global]\nworkgroup = SALES\n";
  EXPECT_EQ(SambaConfig::Load(dir.File("smb.conf"))->Workgroup(), "SALES");
}

}  // namespace
}  // namespace tavrel::platform
