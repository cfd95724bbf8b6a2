// The command lines of the remote control and voice programs, built as argument lists from the
// records and options, and the checks on what goes into them.
#include <gtest/gtest.h>

#include "client/collab/app_sharing.h"
#include "client/collab/program_windows.h"
#include "client/collab/remote_control.h"

namespace tavrel::client {
namespace {

using Args = std::vector<std::string>;

TaggedRecord Settings(const std::function<void(TaggedRecord&)>& items) {
  TaggedRecord r = TaggedRecord::WithMessage(kMsgRemoteSettings);
  r.AddString(9, "channel").AddString(10, "UID-ANNA");
  items(r);
  r.AddString(112, "id");
  return r;
}

TEST(RemoteLines, HostLineFollowsTheTagsInTheirOrder) {
  const auto all_off = [](TaggedRecord& r) {
    r.AddString(100, "Anna").AddBoolean(101, false).AddBoolean(102, false).AddBoolean(103, false);
    r.AddBoolean(104, false).AddBoolean(110, false).AddBoolean(111, false);
  };
  struct Case {
    const char* name;
    HostLineInput input;
    std::function<void(TaggedRecord&)> items;
    Args expected;
  };
  const Case cases[] = {
      {"every option unchecked", {}, all_off, {"/NOCLIENT", "/CLOSE", "/NAME=Anna"}},
      {"every requester option",
       {},
       [](TaggedRecord& r) {
         r.AddString(100, "Anna").AddBoolean(101, true).AddBoolean(102, true).AddBoolean(103, true);
         r.AddBoolean(104, true).AddBoolean(110, true).AddBoolean(111, true).AddString(105, "5000");
       },
       {"/NOCLIENT", "/CLOSE", "/NAME=Anna", "/SILENT", "/NOKEYBOARD", "/NOMOUSE", "/WALLPAPER", "/NOTIFY",
        "/CURSOR", "/TIMER=5000"}},
      {"notify and cursor once when the target adds them",
       {"", true, true},
       [](TaggedRecord& r) { r.AddString(100, "Anna").AddBoolean(110, true).AddBoolean(111, true); },
       {"/NOCLIENT", "/CLOSE", "/NOTIFY", "/CURSOR", "/NAME=Anna"}},
      {"alternative interface", {"10.1.2.3", false, false}, all_off,
       {"/NOCLIENT", "/CLOSE", "/LOCALHOST=10.1.2.3", "/NAME=Anna"}},
      {"a timer that is not a number is dropped", {},
       [](TaggedRecord& r) { r.AddString(100, "Anna").AddString(105, "10 /FILE=/etc/passwd"); },
       {"/NOCLIENT", "/CLOSE", "/NAME=Anna"}},
      {"quotes and control characters leave the name", {},
       [](TaggedRecord& r) { r.AddString(100, "An\"na\n /SILENT"); },
       {"/NOCLIENT", "/CLOSE", "/NAME=Anna /SILENT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildHostLine(c.input, Settings(c.items)), c.expected);
  }
}

TEST(RemoteLines, ViewerAndSessionAndVoiceLines) {
  TaggedRecord connect = TaggedRecord::WithMessage(kMsgRemoteConnect);
  connect.AddString(9, "c").AddString(10, "UID-BOB").AddString(11, "10.0.0.7").AddString(108, "Bob");
  EXPECT_EQ(BuildViewerLine("", connect), (Args{"/CLOSE", "/NOLUMIVAR", "/CAPTION=Remote: Bob", "/CONNECT=10.0.0.7"}));
  EXPECT_EQ(BuildViewerLine("10.0.0.9", connect),
            (Args{"/CLOSE", "/NOLUMIVAR", "/LOCALHOST=10.0.0.9", "/CAPTION=Remote: Bob", "/CONNECT=10.0.0.7"}));

  EXPECT_EQ(AppShareHostLine({}), (Args{"/NOCLIENT", "/CLOSE"}));
  EXPECT_EQ(AppShareHostLine({true, "", "10.0.0.9", true}),
            (Args{"/NOCLIENT", "/CLOSE", "/TIMER=3000", "/LOCALHOST=10.0.0.9", "/CURSOR"}));
  EXPECT_EQ(AppShareViewerLine(true, "10.0.0.7", "Bob", ""),
            (Args{"/CLOSE", "/APPSHARE", "/NOLUMIVAR", "/CONNECT=10.0.0.7", "/CAPTION=AppShare: Bob"}));
  EXPECT_EQ(AppShareViewerLine(false, "10.0.0.7", "Bob", ""),
            (Args{"/CLOSE", "/APPSHARE", "/NOLUMIVAR", "/NOMOUSE", "/NOKEYBOARD", "/CONNECT=10.0.0.7",
                  "/CAPTION=AppShare: Bob"}));
  EXPECT_EQ(VoiceServerLine("10.0.0.7", "Anna", ""), (Args{"/SERVER", "/CONNECT=10.0.0.7", "/IDENTITY=Anna"}));
  EXPECT_EQ(VoiceClientLine("10.0.0.7", "Bob", "10.0.0.8"),
            (Args{"/CONNECT=10.0.0.7", "/IDENTITY=Bob", "/LOCALHOST=10.0.0.8"}));
}

TEST(RemoteLines, OnlyPlainAddressesAndNumbersBecomeSwitchValues) {
  for (const char* good : {"10.0.0.7", "host-1.example.org", "10.0.0.7:30010", "fe80::1"})
    EXPECT_TRUE(IsSwitchAddress(good)) << good;
  for (const char* bad : {"", "-x", "/FILE=/tmp/x", "a b", "a\"b", "10.0.0.7\n/SILENT", "a;b"})
    EXPECT_FALSE(IsSwitchAddress(bad)) << bad;
  for (const char* good : {"0", "3000", "999999999"}) EXPECT_TRUE(IsSwitchNumber(good)) << good;
  for (const char* bad : {"", "-1", "12a", "1 2", "1234567890"}) EXPECT_FALSE(IsSwitchNumber(bad)) << bad;
}

TEST(RemoteLines, TokensAreFreshAndSecretFilesPrivate) {
  const std::string a = OneTimeToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, OneTimeToken());
  EXPECT_TRUE(WriteSecretSwitches("", {"/TOKEN=x"}).empty());
}

}  // namespace
}  // namespace tavrel::client
