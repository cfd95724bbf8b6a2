/*
 * Tests the directory probes for a Windows domain, NetWare NDS, Active Directory and GroupWise.
 * Each probe is driven by a settings block built with BlockBuilder and passed to ApplyBlock, and
 * by scripted or fake client layers. Probes() builds the probes from a DirectoryLayers set, whose
 * per-client factories the tests take from SystemDirectoryLayers() and then wrap or replace with
 * fakes. Each test checks the flags, groups and names left in results_, the trace lines returned
 * by Lines(), and the lookups or calls the layers recorded. A probe whose enable setting is off,
 * or whose client or network is missing, stops early and leaves its detected flag false.
 */
#include "client/core/directory_probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "probe_fixture.h"

namespace tavrel::client {
namespace {

using ::testing::ElementsAre;
using testing::BlockBuilder;
using testing::ProbeFixture;

// Layers that count how often each client is made.
struct CountingLayers {
  // Counts how often each client factory is called.
  int netware = 0;
  int directory = 0;
  int groupwise = 0;
  // Wraps each system factory so that a call is counted and then forwarded. The originals are
  // captured by value because the fields of layers are overwritten.
  DirectoryLayers Make() {
    DirectoryLayers layers = SystemDirectoryLayers();
    auto nw = layers.netware;
    auto ad = layers.active_directory;
    auto gw = layers.groupwise;
    layers.netware = [this, nw] { ++netware; return nw(); };
    layers.active_directory = [this, ad] { ++directory; return ad(); };
    layers.groupwise = [this, gw] { ++groupwise; return gw(); };
    return layers;
  }
};

// With an empty block every probe reports itself disabled and no client factory is called. Only
// the domain, ADSI and GroupWise probes post a checking message, and they do so even when
// disabled.
TEST_F(ProbeFixture, WithoutSettingsBlockEveryProbeReportsDisabled) {
  ApplyBlock(BlockBuilder());
  CountingLayers made;
  DirectoryProbes& probes = Probes(made.Make());
  probes.cInitNDS();
  probes.cInitDomain();
  probes.cInitADSI();
  probes.cInitGW();

  EXPECT_THAT(Lines(), ElementsAre("NDS: Control panel disabled.", "DOMAIN: Control panel disabled.",
                                   "ADSI: Control panel disabled.", "GW: Control panel disabled."));
  EXPECT_THAT(init_messages_,
              ElementsAre("Checking for NT/2000/XP Domain ...", "Checking for Active Directory Services ...",
                          "Checking for Groupwise Address Book Services ..."));
  EXPECT_FALSE(results_.DomainDetected);
  EXPECT_FALSE(results_.NDSDetected);
  EXPECT_FALSE(results_.ADSIDetected);
  EXPECT_FALSE(results_.GWDetected);
  EXPECT_TRUE(results_.DomainGroups.empty());
  EXPECT_TRUE(results_.ADSIGroups.empty());
  EXPECT_FALSE(results_.NDSEntries.has_value());
  EXPECT_FALSE(results_.GWGroups.has_value());
  EXPECT_TRUE(scripted_.asked.empty());
  EXPECT_EQ(made.netware + made.directory + made.groupwise, 0);
}

// ---- Windows domain ----

struct DomainCase {
  // Whether bit 804 is set, which qualifies each group with its domain, and the groups expected in
  // that case.
  bool qualify;
  std::vector<std::string> groups;
};
// Names the parameter in failure messages instead of dumping its bytes.
void PrintTo(const DomainCase& c, std::ostream* out) { *out << (c.qualify ? "qualified" : "plain"); }

class DomainProbe : public ProbeFixture, public ::testing::WithParamInterface<DomainCase> {};

TEST_P(DomainProbe, CollectsTheGroupsOfEveryNamedDomain) {
  BlockBuilder block;
  // Bit 811 turns the domain probe on, and text 806 holds the domain names, separated by
  // semicolons.
  block.Bool(811, true).Text(806, "corp;branch.office");
  if (GetParam().qualify) block.Bool(804, true);
  ApplyBlock(block);
  // Controllers come back with leading backslashes, which the default server name drops ("\\\\dc1"
  // gives "dc1"); the full name is then asked of that server for the user anna.
  scripted_.controllers = {{"corp", "\\\\dc1"}, {"branch-office", "\\\\dc2"}};
  scripted_.groups = {{"\\\\dc1", {"Domain Users", "Sales.EU"}}, {"\\\\dc2", {"domain users", "Branch Staff"}}};
  scripted_.full_names = {{"dc1", "Anna Berg"}};

  Probes(SystemDirectoryLayers()).cInitDomain();

  EXPECT_TRUE(results_.DomainDetected);
  EXPECT_EQ(results_.DomainGroups, GetParam().groups);
  EXPECT_EQ(results_.DefaultDomainServer, "dc1");
  EXPECT_EQ(results_.DomainFullName, "Anna Berg");
  // The second domain's controller is asked under its name without periods.
  EXPECT_THAT(scripted_.asked, ElementsAre("dc corp", "groups \\\\dc1 anna", "dc branch-office",
                                           "groups \\\\dc2 anna", "fullname dc1 anna"));
  EXPECT_THAT(Lines(), ElementsAre("DOMAIN: Control panel enabled.",
                                   "DOMAIN: Domain names specified are corp;branch.office",
                                   "DOMAIN: Network available.", "DOMAIN: Default domain is corp",
                                   "DOMAIN: Default domain server detected is dc1", "DOMAIN: Default user is anna",
                                   "DOMAIN: Automatic full name detected is Anna Berg"));
}

// Qualified, each group gets ".domain" with the domain's periods turned into dashes, and a period
// inside a group name becomes a dash as well ("Sales.EU" gives "Sales-EU").
INSTANTIATE_TEST_SUITE_P(
    Qualification, DomainProbe,
    ::testing::Values(
        DomainCase{true, {"Domain Users.corp", "Sales-EU.corp", "domain users.branch-office", "Branch Staff.branch-office"}},
        // Unqualified, the same group of two domains is listed once, whatever its case.
        DomainCase{false, {"Domain Users", "Sales-EU", "Branch Staff"}}),
    [](const ::testing::TestParamInfo<DomainCase>& info) { return info.param.qualify ? "Qualified" : "Plain"; });

// No controller is scripted, so both lookups fail: no groups are asked for, the default server
// stays empty and the domain is not detected.
TEST_F(ProbeFixture, DomainWithoutReachableControllerSetsNoFlag) {
  ApplyBlock(BlockBuilder().Bool(811, true).Text(806, "corp;branch.office"));
  scripted_.groups = {{"\\\\dc1", {"Domain Users"}}};
  Probes(SystemDirectoryLayers()).cIsDomainAvailable();

  EXPECT_FALSE(results_.DomainDetected);
  EXPECT_TRUE(results_.DomainGroups.empty());
  EXPECT_EQ(results_.DefaultDomainServer, "");
  EXPECT_THAT(scripted_.asked, ElementsAre("dc corp", "dc branch-office"));
  EXPECT_THAT(Lines(), ElementsAre("DOMAIN: Control panel enabled.",
                                   "DOMAIN: Domain names specified are corp;branch.office",
                                   "DOMAIN: Network available.", "DOMAIN: Default domain is corp",
                                   "DOMAIN: Default domain server detection failed."));
}

// With no names the probe stops after the network line, and with names but no network it stops as
// well; neither run asks the layer anything. The names line is written before the network check.
TEST_F(ProbeFixture, DomainProbeStopsWithoutNetworkOrNames) {
  ApplyBlock(BlockBuilder().Bool(811, true));
  Probes(SystemDirectoryLayers()).cIsDomainAvailable();
  EXPECT_THAT(Lines(), ElementsAre("DOMAIN: Control panel enabled.", "DOMAIN: Domain names not specified.",
                                   "DOMAIN: Network available."));
  scripted_.available = false;
  state_.policy.DomainNames = "corp";
  Probes(SystemDirectoryLayers()).cIsDomainAvailable();
  EXPECT_THAT(Lines(), ElementsAre("DOMAIN: Control panel enabled.", "DOMAIN: Domain names not specified.",
                                   "DOMAIN: Network available.", "DOMAIN: Control panel enabled.",
                                   "DOMAIN: Domain names specified are corp", "DOMAIN: Network not available."));
  EXPECT_TRUE(scripted_.asked.empty());
  EXPECT_FALSE(results_.DomainDetected);
}

TEST_F(ProbeFixture, DomainFailuresAreTracedAndTheProbeGoesOn) {
  // A specified server whose group list fails, a second domain whose controller lookup fails, a
  // third that answers, and a failing full-name lookup.
  ApplyBlock(BlockBuilder().Bool(811, true).Text(806, "corp;west;east").Text(802, "dc9").Bool(804, true));
  // Text 802 names the default server dc9, which is used as is instead of a detected one. Each
  // failure writes its own line and the probe moves on, so the east domain still yields
  // "Staff.east" and the failing full-name lookup leaves the full name empty.
  scripted_.controllers = {{"east", "\\\\dc3"}};
  scripted_.groups = {{"\\\\dc3", {"Staff"}}};
  scripted_.failing = {"groups \\\\dc9", "dc west", "fullname"};
  Probes(SystemDirectoryLayers()).cIsDomainAvailable();

  EXPECT_TRUE(results_.DomainDetected);
  EXPECT_THAT(results_.DomainGroups, ElementsAre("Staff.east"));
  EXPECT_EQ(results_.DefaultDomainServer, "dc9");
  EXPECT_EQ(results_.DomainFullName, "");
  EXPECT_THAT(Lines(), ElementsAre("DOMAIN: Control panel enabled.", "DOMAIN: Domain names specified are corp;west;east",
                                   "DOMAIN: Network available.", "DOMAIN: Default domain is corp",
                                   "DOMAIN: Default domain server specified is dc9", "DOMAIN: Get user groups failure.",
                                   "DOMAIN: Get user groups domain controller failure.", "DOMAIN: Default user is anna",
                                   "DOMAIN: Automatic full name detection failure."));

  // A failing detection of the default domain's controller.
  results_ = {};
  // Without a named server the controller of corp is detected, and its failure is the fifth line
  // of the run, after the enabled, names, network and default-domain lines.
  state_.policy.DomainServer.clear();
  scripted_.failing = {"dc corp"};
  const std::size_t before = Lines().size();
  Probes(SystemDirectoryLayers()).cIsDomainAvailable();
  const auto lines = Lines();
  EXPECT_EQ(lines.at(before + 4), "DOMAIN: Detect default domain server failure.");
  EXPECT_THAT(results_.DomainGroups, ElementsAre("Staff.east"));
}

TEST_F(ProbeFixture, DomainProbeAsksTheLanManagerLayer) {
  // The Lan Manager layer reads this configuration, and the default server comes from its password
  // server entry. The probes are built directly here, with the adapter in place of the scripted
  // network.
  network_.smb_conf =
      "[global]\n workgroup = corp\n security = ads\n realm = CORP.EXAMPLE.COM\n password server = dc1.corp.example.com\n";
  ApplyBlock(BlockBuilder().Bool(811, true).Text(806, "corp").Bool(804, true));
  LanManagerProbeNetwork adapter(lan());
  DirectoryProbes probes(state_.policy, adapter, SystemDirectoryLayers(), results_, log_, {});
  probes.cIsDomainAvailable();

  EXPECT_TRUE(results_.DomainDetected);
  EXPECT_EQ(results_.DefaultDomainServer, "dc1.corp.example.com");
  EXPECT_THAT(results_.DomainGroups, ElementsAre("staff.corp", "sales.corp"));
  EXPECT_EQ(results_.DomainFullName, "Anna Berg");
}

// ---- NetWare NDS ----

class FakeNetWare final : public NetWareBase {
 public:
  // These gate the network and directory checks that the probe makes first.
  bool net = true;
  bool nds = true;
  // The identity returned by NWDSWhoAmI; left empty, that call throws.
  std::string who = "jsmith.sales.acme";
  // Attribute values keyed "object|attribute"; a missing key makes the read throw.
  std::map<std::string, std::vector<std::string>> values;  // "object|attribute"
  // Bindery identification values by object, read through NWReadPropertyValue.
  std::map<std::string, std::string> identification;
  bool has_bindery = true;
  bool home_fails = false;
  // Points at the fixture's vector, so the calls of every fake made in a test land in one list.
  std::vector<std::string>* calls;

  explicit FakeNetWare(std::vector<std::string>* log) : calls(log) {}
  bool NetAvailable() override { return net; }
  bool NDSAvailable() override { return nds; }
  void NWDSSetContext(std::string_view context) override { calls->push_back("context " + std::string(context)); }
  void AddContextFlags(std::uint32_t flags) override { calls->push_back("flags " + std::to_string(flags)); }
  void SetTypelessNames(bool on) override { calls->push_back(on ? "typeless" : "typed"); }
  std::string NWDSWhoAmI() override {
    if (who.empty()) throw std::runtime_error("no identity");
    return who;
  }
  std::vector<std::string> NWDSReadValues(std::string_view object, std::string_view attribute) override {
    const auto it = values.find(std::string(object) + "|" + std::string(attribute));
    if (it == values.end()) throw std::runtime_error("no such attribute");
    return it->second;
  }
  NetWareHomeDirectory NWDSReadHomeDirectory(std::string_view) override {
    if (home_fails) throw std::runtime_error("no home directory");
    return {"SRV1_VOL1.sales.acme", "USERS\\JSMITH"};
  }
  // Only the volume and path of the fixed home directory, joined by a colon, parse.
  std::optional<NetWarePath> NWParsePath(std::string_view path) override {
    if (path != "SRV1_VOL1.sales.acme:USERS\\JSMITH") return std::nullopt;
    return NetWarePath{"SRV1", "SRV1_VOL1.sales.acme", "USERS\\JSMITH"};
  }
  bool HasReadPropertyValue() override { return has_bindery; }
  std::optional<std::string> NWReadPropertyValue(std::string_view object, std::string_view property,
                                                 int segment) override {
    // Answers only the first segment of the IDENTIFICATION property.
    if (property != "IDENTIFICATION" || segment != 1) return std::nullopt;
    const auto it = identification.find(std::string(object));
    if (it == identification.end()) return std::nullopt;
    return it->second;
  }
};

class NDSProbe : public ProbeFixture {
 protected:
  // Each call of the factory makes a fresh fake preset with the user's three group memberships,
  // then lets the script change it before the probe uses it.
  DirectoryProbes& WithNetWare(const std::function<void(FakeNetWare&)>& script) {
    DirectoryLayers layers = SystemDirectoryLayers();
    layers.netware = [this, script] {
      auto fake = std::make_unique<FakeNetWare>(&calls_);
      fake->values["jsmith.sales.acme|Group Membership"] = {"staff.acme", "Admins.acme", "printers.sales.acme"};
      script(*fake);
      return fake;
    };
    return Probes(std::move(layers));
  }
  std::vector<std::string> calls_;
};

TEST_F(NDSProbe, FindsContextGroupsAndHomeDirectory) {
  // Bit 2400 enables NDS. The entries start with the user's context, which is the user name
  // without its first part, followed by the groups in alphabetical order; the group count leaves
  // the context out. The home volume drops its server prefix, giving \\SRV1\VOL1\USERS\JSMITH, and
  // the context set-up sequence appears twice in one run.
  ApplyBlock(BlockBuilder().Bool(2400, true));
  WithNetWare([](FakeNetWare&) {}).cInitNDS();

  EXPECT_TRUE(results_.NDSDetected);
  EXPECT_EQ(results_.NDSUser, "jsmith.sales.acme");
  ASSERT_TRUE(results_.NDSEntries.has_value());
  EXPECT_THAT(*results_.NDSEntries, ElementsAre("sales.acme", "Admins.acme", "printers.sales.acme", "staff.acme"));
  EXPECT_EQ(results_.NDSHomeDirectory, "\\\\SRV1\\VOL1\\USERS\\JSMITH");
  EXPECT_THAT(calls_, ElementsAre("context [root]", "flags 5", "typeless", "context [root]", "flags 5", "typeless"));
  EXPECT_THAT(Lines(), ElementsAre("NDS: Control panel enabled.", "NDS: Initialized", "NDS: Network available.",
                                   "NDS: Directory services detected.", "NDS: Context user is jsmith.sales.acme",
                                   "NDS: Contexts are included.", "NDS: Groups are included.",
                                   "NDS: 3 groups detected.", "NDS: Home directory \\\\SRV1\\VOL1\\USERS\\JSMITH"));
}

TEST_F(NDSProbe, ExclusionsAndFailuresAreTraced) {
  // Bits 2401 and 2402 exclude contexts and groups, which leaves an entry list that is present but
  // empty; a failing home directory read leaves the home directory empty.
  ApplyBlock(BlockBuilder().Bool(2400, true).Bool(2401, true).Bool(2402, true));
  WithNetWare([](FakeNetWare& nw) { nw.home_fails = true; }).cIsNDSAvailable();
  EXPECT_TRUE(results_.NDSDetected);
  ASSERT_TRUE(results_.NDSEntries.has_value());
  EXPECT_TRUE(results_.NDSEntries->empty());
  EXPECT_EQ(results_.NDSHomeDirectory, "");
  EXPECT_THAT(Lines(), ElementsAre("NDS: Control panel enabled.", "NDS: Initialized", "NDS: Network available.",
                                   "NDS: Directory services detected.", "NDS: Context user is jsmith.sales.acme",
                                   "NDS: Contexts are control panel excluded.",
                                   "NDS: Groups are control panel excluded.", "NDS: Home directory failed."));

  // Without an identity the probe ends after its failure line, detected but with no entries.
  results_ = {};
  const std::size_t before = Lines().size();
  // An empty identity makes NWDSWhoAmI throw; the five lines are the enabled, initialized,
  // network, detected and failure lines.
  WithNetWare([](FakeNetWare& nw) { nw.who.clear(); }).cIsNDSAvailable();
  const auto lines = Lines();
  EXPECT_EQ(lines.back(), "NDS: Context user detection failed.");
  EXPECT_EQ(lines.size(), before + 5);
  EXPECT_TRUE(results_.NDSDetected);
  EXPECT_FALSE(results_.NDSEntries.has_value());
}

// The system layer has no NetWare client, so the probe stops at the network check; with a client
// but no directory it stops right after that line.
TEST_F(NDSProbe, NoClientOrNoDirectoryLeavesTheFlagClear) {
  ApplyBlock(BlockBuilder().Bool(2400, true));
  Probes(SystemDirectoryLayers()).cIsNDSAvailable();
  EXPECT_THAT(Lines(), ElementsAre("NDS: Control panel enabled.", "NDS: Initialized", "NDS: Network not available."));
  EXPECT_FALSE(results_.NDSDetected);

  WithNetWare([](FakeNetWare& nw) { nw.nds = false; }).cIsNDSAvailable();
  const auto lines = Lines();
  EXPECT_EQ(lines.back(), "NDS: Network available.");
  EXPECT_FALSE(results_.NDSDetected);
}

TEST_F(NDSProbe, FullNameFallsBackToTheBinderyIdentification) {
  struct Case {
    std::vector<std::string> full_name;  // empty: the attribute cannot be read
    bool bindery;
    std::string expected;
  };
  // The Full Name attribute wins unless it is empty, unreadable or the user name itself, compared
  // after trimming and ignoring case. Otherwise the bindery identification is used if the layer
  // can read properties, and failing that the user name.
  const std::vector<Case> cases = {
      {{"John Smith"}, true, "John Smith"},
      {{" JSMITH.Sales.Acme "}, true, "J. Smith (bindery)"},  // equal to the name
      {{""}, true, "J. Smith (bindery)"},
      {{}, true, "J. Smith (bindery)"},
      {{}, false, "jsmith.sales.acme"},
  };
  ApplyBlock(BlockBuilder().Bool(2400, true));
  for (const auto& c : cases) {
    DirectoryProbes& probes = WithNetWare([&](FakeNetWare& nw) {
      if (!c.full_name.empty()) nw.values["jsmith.sales.acme|Full Name"] = c.full_name;
      nw.identification["jsmith.sales.acme"] = "J. Smith (bindery)";
      nw.has_bindery = c.bindery;
    });
    EXPECT_EQ(probes.cGetNDSFullName("jsmith.sales.acme"), "jsmith.sales.acme");  // no NWBase made yet
    probes.cInitNWBase();
    EXPECT_EQ(probes.cGetNDSFullName("jsmith.sales.acme"), c.expected);
    // Once freed, the lookup again falls back to the name as given.
    probes.FreeNWBase();
    EXPECT_EQ(probes.cGetNDSFullName("jsmith.sales.acme"), "jsmith.sales.acme");
  }
}

// ---- Active Directory (the directory itself is exercised against a real server elsewhere) ----

class UnavailableDirectory final : public ActiveDirectory {
 public:
  // A directory client that is not available; binding any path throws.
  bool ProviderAvailable() override { return false; }
  std::string QueryPath(std::string_view, std::string_view, std::string_view) override { return {}; }
  DirectoryObject Bind(std::string_view) override { throw DirectoryQueryError("unavailable"); }
  void EnumerateGroups(const DirectoryObject&, const std::function<void(const std::string&)>&) override {}
};

TEST_F(ProbeFixture, ActiveDirectoryNeedsTheClientAndHosts) {
  // Bit 903 enables Active Directory. An unavailable provider ends the probe at the network line;
  // the system layer gets past that line but stops because no domain name is set.
  ApplyBlock(BlockBuilder().Bool(903, true));
  DirectoryLayers layers = SystemDirectoryLayers();
  layers.active_directory = [] { return std::make_unique<UnavailableDirectory>(); };
  Probes(std::move(layers)).cIsADSIAvailable();
  Probes(SystemDirectoryLayers()).cIsADSIAvailable();
  EXPECT_THAT(Lines(), ElementsAre("ADSI: Control panel enabled.", "ADSI: Network not available.",
                                   "ADSI: Control panel enabled.", "ADSI: Network available.",
                                   "ADSI: Domain name not specified."));
  EXPECT_FALSE(results_.ADSIDetected);
}

TEST(ADSIParse, BuildsDottedGroupNamesFromPaths) {
  // Only CN and OU values are kept, joined by periods in path order. DC parts are dropped wherever
  // they stand, key case does not matter, and periods inside a value are removed. A path with no
  // CN or OU, or an empty path, gives an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LDAP://srv/CN=Sales Staff,OU=Groups,DC=corp,DC=com", "Sales Staff.Groups"},
      {"LDAP://srv/cn=Domain Users,cn=Users,dc=corp,dc=com", "Domain Users.Users"},
      {"LDAP://srv/OU=Groups,DC=corp", "Groups"},
      {"LDAP://dc1.corp.com/CN=Team.EU,OU=Groups,DC=corp", "TeamEU.Groups"},  // periods go
      {"GC://srv/CN=a,DC=x,OU=b", "a.b"},
      {"LDAP://srv/DC=corp,DC=com", ""},
      {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(cADSIParse(path), name) << path;
}

// ---- GroupWise ----

class FakeGW final : public GroupWiseObject {
 public:
  std::string display;
  std::string email;
  std::int32_t type = 0;
  bool broken = false;  // every property read fails
  // The account's owner, whose display name and e-mail address the probe reads.
  std::shared_ptr<GroupWiseObject> owner;
  std::map<GWCollection, std::vector<std::shared_ptr<GroupWiseObject>>> items;
  // Collections whose Count throws, though the object itself stays readable.
  std::set<GWCollection> broken_collections;

  static std::shared_ptr<FakeGW> Make(std::string display, std::string email, std::int32_t type) {
    auto object = std::make_shared<FakeGW>();
    object->display = std::move(display);
    object->email = std::move(email);
    object->type = type;
    return object;
  }
  std::shared_ptr<GroupWiseObject> Owner() override {
    Check();
    return owner;
  }
  std::string DisplayName() override {
    Check();
    return display;
  }
  std::string EMailAddress() override {
    Check();
    return email;
  }
  std::int32_t ObjType() override {
    Check();
    return type;
  }
  std::int32_t Count(GWCollection collection) override {
    Check();
    if (broken_collections.count(collection) != 0) throw std::runtime_error("collection not readable");
    return static_cast<std::int32_t>(items[collection].size());
  }
  std::shared_ptr<GroupWiseObject> Item(GWCollection collection, std::int32_t index) override {
    Check();
    // Items are numbered from 1, as the shifted index shows.
    return items[collection].at(static_cast<std::size_t>(index - 1));
  }

 private:
  void Check() const {
    if (broken) throw std::runtime_error("object not readable");
  }
};

class FakeGWSession final : public GroupWiseSession {
 public:
  explicit FakeGWSession(std::shared_ptr<GroupWiseObject> account) : account_(std::move(account)) {}
  std::shared_ptr<GroupWiseObject> Login(std::string_view user, std::string_view password) override {
    // Only a login with an empty user and password returns the account; any other login gives
    // null.
    return user.empty() && password.empty() ? account_ : nullptr;
  }

 private:
  std::shared_ptr<GroupWiseObject> account_;
};

class GWProbe : public ProbeFixture {
 protected:
  GWProbe() {
    // The owner's address carries spaces that the member comparison ignores but the stored address
    // keeps.
    account_->owner = FakeGW::Make("Anna Berg", " anna@corp.example ", 0);
    auto book = FakeGW::Make("Corp", "", kGWObjTypeAddressBook);
    auto sales = FakeGW::Make("Sales", "", kGWObjTypeGroup);
    // Sales lists the user twice, once in capitals, yet it appears only once among the groups.
    sales->items[GWCollection::kMembers] = {FakeGW::Make("Bob", "bob@corp.example", 0),
                                            FakeGW::Make("Anna", "ANNA@CORP.EXAMPLE", 0),
                                            FakeGW::Make("Anna again", "anna@corp.example", 0)};
    // An unreadable entry is skipped, and an unreadable member does not stop the search of
    // Support.
    auto broken_entry = FakeGW::Make("Broken", "", kGWObjTypeGroup);
    broken_entry->broken = true;
    auto support = FakeGW::Make("Support", "", kGWObjTypeGroup);
    auto broken_member = FakeGW::Make("?", "", 0);
    broken_member->broken = true;
    support->items[GWCollection::kMembers] = {broken_member, FakeGW::Make("Anna", "anna@corp.example", 0)};
    // A matching entry that is not a group adds nothing, and Staff does not list the user.
    auto person = FakeGW::Make("Anna herself", "anna@corp.example", 1);
    auto staff = FakeGW::Make("Staff", "", kGWObjTypeGroup);
    staff->items[GWCollection::kMembers] = {FakeGW::Make("Bob", "bob@corp.example", 0)};
    book->items[GWCollection::kAddressBookEntries] = {sales, broken_entry, support, person, staff};
    // Not an address book of the kind searched.
    auto other = FakeGW::Make("Frequent contacts", "", 1);
    other->items[GWCollection::kAddressBookEntries] = {sales};
    account_->items[GWCollection::kAddressBooks] = {book, other};
  }
  DirectoryProbes& WithGroupWise() {
    DirectoryLayers layers = SystemDirectoryLayers();
    layers.groupwise = [this] { return std::make_unique<FakeGWSession>(account_); };
    return Probes(std::move(layers));
  }
  std::shared_ptr<FakeGW> account_ = FakeGW::Make("", "", 0);
};

TEST_F(GWProbe, CollectsTheGroupsThatListTheUser) {
  ApplyBlock(BlockBuilder().Bool(2301, true));
  WithGroupWise().cInitGW();
  EXPECT_TRUE(results_.GWDetected);
  EXPECT_EQ(results_.GWDisplayName, "Anna Berg");
  EXPECT_EQ(results_.GWEMailAddress, " anna@corp.example ");
  ASSERT_TRUE(results_.GWGroups.has_value());
  EXPECT_THAT(*results_.GWGroups, ElementsAre("Sales", "Support"));
  // Groups come back in the address book's order. Only address books of type kGWObjTypeAddressBook
  // are searched, so Sales is not listed twice.
  EXPECT_THAT(Lines(), ElementsAre("GW: Control panel enabled.", "GW: Network available.", "GW: Addressbook detected."));
}

// A user listed in no group is still detected, with a group list that is present but empty.
TEST_F(GWProbe, NoListedGroupStillCountsAsDetected) {
  ApplyBlock(BlockBuilder().Bool(2301, true));
  std::dynamic_pointer_cast<FakeGW>(account_->owner)->email = "carl@corp.example";
  WithGroupWise().cIsGWAvailable();
  EXPECT_TRUE(results_.GWDetected);
  ASSERT_TRUE(results_.GWGroups.has_value());
  EXPECT_TRUE(results_.GWGroups->empty());
}

TEST_F(GWProbe, UnreadableAddressBooksOrOwnerLeaveItUndetected) {
  ApplyBlock(BlockBuilder().Bool(2301, true));
  // Unreadable address books are traced as an exception naming cGWGetUserGroups, and they leave
  // the probe undetected with no group list.
  account_->broken_collections = {GWCollection::kAddressBooks};
  WithGroupWise().cIsGWAvailable();
  EXPECT_FALSE(results_.GWDetected);
  EXPECT_FALSE(results_.GWGroups.has_value());
  EXPECT_THAT(Lines(), ElementsAre("GW: Control panel enabled.", "GW: Network available.",
                                   "Exception: [collection not readable] cGWGetUserGroups",
                                   "GW: Addressbook not detected."));

  // An owner that cannot be read stops the probe without a trace.
  results_ = {};
  std::dynamic_pointer_cast<FakeGW>(account_->owner)->broken = true;
  // Only the enabled and network lines appear, and the display name stays empty.
  const std::size_t before = Lines().size();
  WithGroupWise().cIsGWAvailable();
  EXPECT_EQ(Lines().size(), before + 2);
  EXPECT_FALSE(results_.GWDetected);
  EXPECT_EQ(results_.GWDisplayName, "");
}

// The system layer has no GroupWise client here.
TEST_F(ProbeFixture, GroupWiseIsNotInstalledHere) {
  ApplyBlock(BlockBuilder().Bool(2301, true));
  Probes(SystemDirectoryLayers()).cInitGW();
  EXPECT_THAT(Lines(), ElementsAre("GW: Control panel enabled.", "GW: Network not available."));
  EXPECT_FALSE(results_.GWDetected);
  EXPECT_FALSE(results_.GWGroups.has_value());
}

}  // namespace
}  // namespace tavrel::client
