/*
 * Checks the Linux account source against the running user's own passwd and group entries: the
 * login name, a short host name, membership of the primary group and a full name. It expects
 * nothing for an unknown user and no Samba settings from a smb.conf path in a fresh temporary
 * folder.
 */
#include "platform/network_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace tavrel::platform {
namespace {

TEST(LinuxNetworkAccountSource, AnswersFromTheAccountDatabase) {
  testing::TempDir dir;
  LinuxNetworkAccountSource source(dir.File("smb.conf"));
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(source.LoggedOnUser(), pw->pw_name);
  const std::string host = source.HostName();
  EXPECT_FALSE(host.empty());
  // No dot means the short host name, not a fully qualified one.
  EXPECT_EQ(host.find('.'), std::string::npos);

  const auto groups = source.UserGroups(pw->pw_name);
  ASSERT_TRUE(groups.has_value());
  const group* primary = ::getgrgid(pw->pw_gid);
  ASSERT_NE(primary, nullptr);
  EXPECT_NE(std::find(groups->begin(), groups->end(), std::string(primary->gr_name)), groups->end());
  EXPECT_TRUE(source.UserFullName(pw->pw_name).has_value());

  EXPECT_FALSE(source.UserFullName("tavrel-no-such-user").has_value());
  EXPECT_FALSE(source.UserGroups("tavrel-no-such-user").has_value());
  EXPECT_FALSE(source.Samba().has_value());
}

}  // namespace
}  // namespace tavrel::platform
