/*
 * Tests LanManager against the fake network in ClientFixture, where smb_conf, user and host are
 * set per test and samba_reads and asked record what was read. Without a Samba configuration the
 * network is reported missing and lookups give empty results, with the uppercased computer name as
 * the domain. With one, the workgroup, domain name, controller and user details come from it.
 * Domain and controller answers are cached once found.
 */
#include "client/core/lan_manager.h"

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace tavrel::client {
namespace {

using testing::ClientFixture;

// A joined machine: ADS security, a realm and a password server, which supply the domain name and
// the controller.
constexpr const char* kJoined =
    "[global]\n workgroup = corp\n security = ads\n realm = CORP.EXAMPLE.COM\n password server = dc1.corp.example.com\n";

TEST_F(ClientFixture, WithoutSambaTheWindowsNetworkIsNotFound) {
  EXPECT_FALSE(lan().LMIsAPIAvailable());
  EXPECT_EQ(lan().LMGetPlatformId(), 2);
  EXPECT_GT(lan().LMGetMajorVersion(), 0);
  EXPECT_EQ(lan().LMGetDefaultUser(), "anna");
  EXPECT_EQ(lan().LMGetDefaultComputerName(), "desk7");
  EXPECT_EQ(lan().LMGetDefaultWorkgroup(), "");
  EXPECT_EQ(lan().LMGetDefaultDomainName(), "");
  EXPECT_EQ(lan().LMGetAuthenticatingAgent(), "");
  EXPECT_EQ(lan().LMGetDCName("CORP"), "");
  EXPECT_EQ(lan().LMGetUserFullName("", ""), "");
  EXPECT_TRUE(lan().LMGetUserGroups("", "anna").empty());
  // A local account's own domain is the computer.
  EXPECT_EQ(lan().LMGetDefaultDomain(), "DESK7");
}

TEST_F(ClientFixture, StandaloneSambaGivesTheWorkgroupAndTheComputerAsDomain) {
  network_.smb_conf = "[global]\nworkgroup = office\n";
  EXPECT_TRUE(lan().LMIsAPIAvailable());
  EXPECT_EQ(lan().LMGetDefaultWorkgroup(), "OFFICE");
  EXPECT_EQ(lan().LMGetDefaultDomainName(), "");
  EXPECT_EQ(lan().LMGetDefaultDomain(), "DESK7");
  // The full name and groups come from the fake account data, and an unknown user gets an empty
  // group list.
  EXPECT_EQ(lan().LMGetUserFullName("", ""), "Anna Berg");
  EXPECT_EQ(lan().LMGetUserGroups("", "anna"), (std::vector<std::string>{"staff", "sales"}));
  EXPECT_TRUE(lan().LMGetUserGroups("", "nobody-here").empty());
}

TEST_F(ClientFixture, LocalLogonOnAJoinedMachineTakesTheDefaultDomainName) {
  network_.smb_conf = kJoined;
  EXPECT_EQ(lan().LMGetDefaultDomainName(), "CORP");
  EXPECT_EQ(lan().LMGetDefaultDomain(), "CORP");
}

TEST_F(ClientFixture, DomainUserTakesItsLogonDomainAndPlainName) {
  network_.smb_conf = kJoined;
  // "LAB\\anna" splits into the plain name "anna" and the logon domain "LAB".
  network_.user = "LAB\\anna";
  EXPECT_EQ(lan().LMGetDefaultUser(), "anna");
  EXPECT_EQ(lan().LMGetDefaultDomain(), "LAB");
  network_.user = "OTHER\\anna";
  EXPECT_EQ(lan().LMGetDefaultDomain(), "LAB");  // found once, kept
}

TEST_F(ClientFixture, TheComputerCountsByItsNetbiosName) {
  network_.host = "a-very-long-workstation-name";
  // The computer counts by its first 15 characters, uppercased: "a-very-long-workstation-name"
  // becomes "A-VERY-LONG-WOR".
  EXPECT_EQ(lan().LMGetDefaultDomain(), "A-VERY-LONG-WOR");
  network_.smb_conf = "[global]\nworkgroup = office\nnetbios name = desk7b\n";
  // A fresh LanManager reads the new configuration, where the netbios name "desk7b" overrides the
  // host.
  LanManager with_samba(network_, log_);
  EXPECT_EQ(with_samba.LMGetDefaultDomain(), "DESK7B");
}

TEST_F(ClientFixture, ControllersAreCachedOnceFoundAndAskedAgainWhileMissing) {
  network_.smb_conf = "[global]\n workgroup = corp\n security = ads\n";
  LanManager& lm = lan();
  const int reads = network_.samba_reads;
  // A controller not found is looked up again each time, so two misses cost two Samba reads.
  EXPECT_EQ(lm.LMGetDCName("corp"), "");
  EXPECT_EQ(lm.LMGetDCName("CORP"), "");
  EXPECT_EQ(network_.samba_reads, reads + 2);
  network_.smb_conf = kJoined;
  // The controller matches the workgroup or the realm in any case and comes back prefixed with two
  // backslashes.
  EXPECT_EQ(lm.LMGetDCName("corp"), "\\\\dc1.corp.example.com");
  EXPECT_EQ(lm.LMGetDCName("corp.example.com"), "\\\\dc1.corp.example.com");
  const int after = network_.samba_reads;
  network_.smb_conf = "[global]\n workgroup = corp\n security = ads\n password server = dc9\n";
  // Once found, the controller stays cached: the new password server is not read and no read
  // happens.
  EXPECT_EQ(lm.LMGetDCName("Corp"), "\\\\dc1.corp.example.com");
  EXPECT_EQ(network_.samba_reads, after);
  EXPECT_EQ(lm.LMGetDCName("elsewhere"), "");
}

TEST_F(ClientFixture, FullNameWithEmptyServerAndUserAsksAboutTheLoggedOnUser) {
  network_.smb_conf = kJoined;
  network_.user = "CORP\\anna";
  EXPECT_EQ(lan().LMGetUserFullName("", ""), "Anna Berg");
  // Empty server and user ask about the logged-on user by plain name, without the "CORP\\" part.
  EXPECT_EQ(network_.asked, std::vector<std::string>{"fullname anna"});
  EXPECT_EQ(lan().LMGetUserFullName("\\\\dc1", "ghost"), "");
}

}  // namespace
}  // namespace tavrel::client
