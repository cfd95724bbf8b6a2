// The start-up choices of the personal folder, the identity, the desktop links and the location.
#include "client/core/personal_folder.h"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

#include <filesystem>

#include "client/core/settings_access.h"
#include "startup_fixture.h"

namespace tavrel::client {
namespace {

using testing::Traces;

// Fixture built on the shared start-up fixture. Each test calls the folder object through
// startup() and then reads the run state, policy, stores and hooks that the fixture shares with
// it.
class PersonalFolderTest : public testing::StartupFixture {
 protected:
  // The program folder is stored with a trailing slash, so a default table path is that folder
  // plus the table name, as the first test checks. Diagnostic mode stays on for every test, and
  // the tests read the MYFILES and IDENTITY traces from the log.
  PersonalFolderTest() {
    state_.run.ProgramFolder = program_folder() + "/";
    log_.SetDiagnosticMode(true);
  }
  PersonalFolder& folder() { return startup().folder(); }
  // Writes the value under the options key as "control.property". For example, EMyFiles and Text
  // give "EMyFiles.Text".
  void SaveOption(std::string_view control, std::string_view property, std::string_view value) {
    store_.WriteText(OptionsKey(), std::string(control) + "." + std::string(property), value);
  }
  // Returns only the permission bits, such as 0700. A failed stat gives 0, so a missing path fails
  // the comparison instead of the call.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
};

// With no option and no policy, the traces show both fallbacks in order: first the options, then
// the program folder. The chosen folder itself stays empty.
TEST_F(PersonalFolderTest, WithoutAChoiceTheTablesLieInTheProgramFolder) {
  folder().cInitMyFiles();
  EXPECT_EQ(state_.run.PersonalFilesFolder, "");
  EXPECT_EQ(PersonalTablePath(state_.run, "MyHistory"), program_folder() + "/MyHistory");
  EXPECT_EQ(Traces(Log(), "MYFILES: "),
            (std::vector<std::string>{"MYFILES: Path was not detected, defaulting to Options.",
                                      "MYFILES: Path is empty, defaulting to application directory."}));
}

// The option has spaces around it and an environment reference. The expected path shows that the
// folder is trimmed, expanded and given a trailing slash. Both the new parent and the folder
// itself are created owner-only.
TEST_F(PersonalFolderTest, TheOptionsFolderIsExpandedCreatedAndKeptForTheRun) {
  ::setenv("TAVREL_TEST_FILES", dir_.File("mine").c_str(), 1);
  SaveOption("EMyFiles", "Text", " %TAVREL_TEST_FILES%/tables ");
  folder().cInitMyFiles();
  const std::string chosen = dir_.File("mine") + "/tables/";
  EXPECT_EQ(state_.run.PersonalFilesFolder, chosen);
  EXPECT_EQ(Mode(dir_.File("mine")), 0700u);
  EXPECT_EQ(Mode(chosen), 0700u);
  EXPECT_EQ(PersonalTablePath(state_.run, "MyIdentity"), chosen + "MyIdentity");
  // A later change of the option waits for the next start.
  SaveOption("EMyFiles", "Text", dir_.File("other"));
  // The second call still returns the first folder, so a changed option is not picked up while the
  // run lasts.
  folder().cInitMyFiles();
  EXPECT_EQ(state_.run.PersonalFilesFolder, chosen);
}

// The first call settles on the options folder. After the policy flag is set, a second call
// switches to the user data folder. So a policy change takes effect in the same run, unlike the
// option change in the test above.
TEST_F(PersonalFolderTest, PolicyChoosesTheUsersDataFolderOverTheOptions) {
  SaveOption("EMyFiles", "Text", dir_.File("options"));
  folder().cInitMyFiles();
  state_.policy.FolderAppData = true;
  folder().cInitMyFiles();
  // The data folder from the fixture, with the vendor and product subfolders appended and a
  // trailing slash.
  const std::string data = dir_.File("data") + "/Corvane/Tavrel/";
  EXPECT_EQ(state_.run.PersonalFilesFolder, data);
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_EQ(Mode(data), 0700u);
  // The last two traces name the data-folder source and its base path. The base path is given
  // without the appended subfolders.
  const auto traces = Traces(Log(), "MYFILES: ");
  EXPECT_EQ(traces[traces.size() - 2], "MYFILES: Using Documents and Settings");
  EXPECT_EQ(traces.back(), "MYFILES: Path is " + dir_.File("data"));

  // Once the data-folder flag is off, the folder named by policy is used and given a trailing
  // slash.
  state_.policy.FolderSpecified = true;
  state_.policy.SpecifiedFolder = dir_.File("specified");
  state_.policy.FolderAppData = false;
  folder().cInitMyFiles();
  EXPECT_EQ(state_.run.PersonalFilesFolder, dir_.File("specified") + "/");
}

// The text typed into the options form is the starting identity for every step below.
TEST_F(PersonalFolderTest, TheIdentityComesFromTheSourcesThePolicyNames) {
  settings_.OptOpen();
  FormControls& form = *settings_.options_form();
  form.SetText("EIdentity", "Typed Name");

  // The machine flag is on, yet the typed text is kept. Without the each-run flag, the named
  // source does not replace it here.
  state_.policy.IdentityFirstRun = true;
  state_.policy.IdentityMachine = true;
  folder().cInitIdentity();
  EXPECT_EQ(state_.run.OwnIdentity, "Typed Name");  // set only on the first run

  // With the each-run flag, the machine name replaces the identity, and the new value is written
  // back into the form field.
  state_.policy.IdentityEachRun = true;
  folder().cInitIdentity();
  EXPECT_EQ(state_.run.OwnIdentity, lan().LMGetDefaultComputerName());
  EXPECT_EQ(form.Text("EIdentity"), state_.run.OwnIdentity);

  // A failing NDS name falls back to the logon name.
  state_.policy.IdentityMachine = false;
  // The NDS user is a dotted name. When the full-name lookup throws, the exception text is logged
  // and the part before the first dot becomes the identity.
  state_.policy.IdentityNDS = true;
  hooks_.facts.nds_detected = true;
  hooks_.facts.nds_user = "anna.sales.acme";
  hooks_.nds_full_name = [](const std::string&) -> std::string { throw std::runtime_error("no tree"); };
  folder().cInitIdentity();
  EXPECT_EQ(state_.run.OwnIdentity, "anna");
  // A search is used instead of a fixed position, because the failure trace and the final trace
  // need not be next to each other.
  const auto traces = Traces(Log(), "IDENTITY: ");
  EXPECT_NE(std::find(traces.begin(), traces.end(),
                      "IDENTITY: Identity from NDS complete name has failed with exception. [no tree]"),
            traces.end());
  EXPECT_EQ(traces.back(), "IDENTITY: Identity is anna");

  // The account name: empty until the logon gives it.
  state_.policy.IdentityAccount = true;
  folder().cInitIdentity();
  EXPECT_EQ(state_.run.OwnIdentity, "");
  // Closes the options form opened at the start of the test.
  settings_.OptClose();
}

// Every start removes this program's value from the machine run key and leaves other values there.
// Links are made only when the policy asks for them.
TEST_F(PersonalFolderTest, LinksAreMadeWhenAskedAndTheMachineRunValueGoesEveryStart) {
  ASSERT_TRUE(machine_store_.WriteText(kRunKey, "Tavrel", "/opt/tavrel/Tavrel"));
  ASSERT_TRUE(machine_store_.WriteText(kRunKey, "Other", "/usr/bin/other"));
  folder().cInitShortcuts();
  EXPECT_FALSE(machine_store_.HasValue(kRunKey, "Tavrel"));
  EXPECT_TRUE(machine_store_.HasValue(kRunKey, "Other"));
  // Without the policy flag, no autostart entry is written.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("config") + "/autostart/Tavrel.desktop"));

  state_.policy.CreateShortcuts = true;
  folder().cInitShortcuts();
  const std::string autostart = dir_.File("config") + "/autostart/Tavrel.desktop";
  ASSERT_TRUE(std::filesystem::exists(autostart));
  // The autostart entry runs the program from the program folder.
  EXPECT_NE(testing::ReadFile(autostart).find(program_folder() + "/Tavrel"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(helpers().GetSpecialFolder(SpecialFolder::kDesktop) + "/Tavrel.desktop"));
}

// One row of the location table: the known locations, the switches, the saved choice and the
// chooser's answer, followed by the expected id, the mode and whether the chooser was shown.
struct LocationCase {
  const char* name;
  std::vector<LocationSummary> locations;
  std::string location_switch;
  std::string server_switch;
  std::string saved_choice;  // RLocation checked with this CLoc
  // An empty value stands for a chooser closed without a choice, as the ChooserClosed case expects
  // no id.
  std::optional<std::string> chooser;
  bool send_and_quit;
  std::string expected_id;
  bool server_mode;
  bool asked;
  // Makes gtest print only the case name for a failing parameter.
  friend void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }
};

class LocationChoiceTest : public PersonalFolderTest, public ::testing::WithParamInterface<LocationCase> {};

// The first location has a server address, with spaces around both its name and its address that
// the matching must ignore. The second location has no address.
const std::vector<LocationSummary> kTwo = {{"{L1}", " Office ", " srv1.example ", 100}, {"{L2}", "Peers", "", 103}};

// Besides the chosen id, each case checks that the two modes start different work. Server mode
// fetches messages with "visible". Otherwise advertising is set pending and messages are fetched
// with "never".
TEST_P(LocationChoiceTest, TheLocationIsChosenAndDecidesTheMode) {
  const LocationCase& c = GetParam();
  hooks_.locations = c.locations;
  hooks_.chooser_answer = c.chooser;
  state_.start.StartLocationName = c.location_switch;
  state_.start.StartServerAddress = c.server_switch;
  state_.start.SendAndQuit = c.send_and_quit;
  // A saved choice counts only while the RLocation radio is checked, so both values are stored.
  if (!c.saved_choice.empty()) {
    store_.WriteBool(OptionsKey(), "RLocation.Checked", true);
    SaveOption("CLoc", "Text", c.saved_choice);
  }
  folder().cInitLocations();
  EXPECT_EQ(state_.run.CurrentLocationID, c.expected_id);
  EXPECT_EQ(state_.run.ServerMode, c.server_mode);
  EXPECT_EQ(hooks_.Called("cShowLocations"), c.asked);
  EXPECT_EQ(hooks_.Called("SetAdvertisePending"), !c.server_mode);
  EXPECT_EQ(shell_.Called("GetMessages visible"), c.server_mode);
  EXPECT_EQ(shell_.Called("GetMessages never"), !c.server_mode);
}

// In SavedChoice, "office" matches " Office " regardless of case and spaces. ByServerAddress
// matches the address in upper case. MissingNameBeatsServer: an unknown location name leaves
// nothing chosen, even though the server switch would match. SendAndQuitNeverAsks ignores the
// chooser answer. The port cases treat 35000 as the default, so a switch without a port matches an
// address with 35000. An address with 36000 is a different server.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocationChoiceTest,
    ::testing::Values(
        LocationCase{"OnlyOne", {kTwo[0]}, "", "", "", std::nullopt, false, "{L1}", true, false},
        LocationCase{"ChooserAsked", kTwo, "", "", "", "{L2}", false, "{L2}", false, true},
        LocationCase{"ChooserClosed", kTwo, "", "", "", std::nullopt, false, "", false, true},
        LocationCase{"SavedChoice", kTwo, "", "", "office", std::nullopt, false, "{L1}", true, false},
        LocationCase{"ByServerAddress", kTwo, "", "SRV1.EXAMPLE", "", std::nullopt, false, "{L1}", true, false},
        LocationCase{"MissingNameBeatsServer", kTwo, "Nowhere", "srv1.example", "", std::nullopt, true, "", false,
                     false},
        LocationCase{"SendAndQuitNeverAsks", kTwo, "", "", "", "{L1}", true, "", false, false},
        LocationCase{"PeerByName", kTwo, "peers", "", "", std::nullopt, false, "{L2}", false, false},
        // By host and port: a location without a port has the default one.
        LocationCase{"ByServerAndDefaultPort", kTwo, "", "srv1.example:35000", "", std::nullopt, true, "{L1}", true,
                     false},
        LocationCase{"ByServerWithoutThePort", {{"{L3}", "Home", "10.0.0.5:35000", 100}}, "", "10.0.0.5", "",
                     std::nullopt, true, "{L3}", true, false},
        LocationCase{"AnotherPortIsAnotherServer", {{"{L3}", "Home", "10.0.0.5:36000", 100}}, "", "10.0.0.5", "",
                     std::nullopt, true, "", false, false}),
    [](const ::testing::TestParamInfo<LocationCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::client
