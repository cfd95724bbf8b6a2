// The built connection wizard as a user meets it, on an 800 by 600 desktop of the test's own
// (Xvfb with openbox): Next on the address page with no address says what is missing and goes
// nowhere, and nothing is saved.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/desktop_session.h"

namespace tavrel::wizard {
namespace {

using namespace std::chrono_literals;
using server::life_test::ChildProcess;
using server::life_test::ReadFile;
using server::life_test::TempFolder;
using server::life_test::WaitUntil;
namespace fs = std::filesystem;

TEST(WizardProgram, AnEmptyAddressIsRefusedAndNothingIsSaved) {
  TempFolder scratch("tavrel-wizard-program");
  fs::create_directories(scratch / "desktop");
  test_support::DesktopSession desktop(800, 600, scratch / "desktop");
  ASSERT_TRUE(desktop.ok()) << "no Xvfb with openbox";
  // The wizard's own copy beside no client.
  fs::create_directories(scratch / "program");
  fs::copy_file(TAVREL_WIZARD_PROGRAM, scratch / "program/TavrelWiz");
  ChildProcess::Options options;
  options.program = scratch / "program/TavrelWiz";
  options.arguments = {"/PROGRAM=Tavrel.exe"};
  options.environment = desktop.environment();
  options.environment["XDG_DATA_HOME"] = scratch / "data";
  options.environment["XDG_CONFIG_HOME"] = scratch / "config";
  options.environment["HOME"] = scratch / "home";
  options.stderr_path = scratch / "stderr";
  ChildProcess wizard(options);
  const std::string window = desktop.WaitForWindow("^Setup - Tavrel Wizard$");
  ASSERT_FALSE(window.empty()) << ReadFile(scratch / "stderr");
  // Next on the welcome, on how the computer connects and on whether a server is installed (the
  // wizard takes the keys in order, each on the page the one before led to); then Next on an
  // emptied address.
  ASSERT_TRUE(desktop.Press(window, {"Return", "Return", "Return", "ctrl+a", "BackSpace", "Return"}));
  const std::string box = desktop.WaitForWindow("^Tavrel Wizard$", 30s);
  ASSERT_FALSE(box.empty()) << "no box\n" << ReadFile(scratch / "stderr");
  EXPECT_TRUE(desktop.FindWindow("^Testing connection").empty()) << "it tested an empty address";
  EXPECT_TRUE(desktop.FindWindow("^Congratulations").empty());
  fs::create_directories(SCREENSHOT_DIR);
  desktop.Shoot(std::string(SCREENSHOT_DIR) + "/wizard_empty_address_800x600.png");
  // Closed, the box leaves the wizard on the address page; Escape then asks to cancel.
  ASSERT_TRUE(desktop.Press(box, {"Return"}));
  EXPECT_TRUE(WaitUntil([&] { return desktop.FindWindow("^Tavrel Wizard$").empty(); }, 30s));
  EXPECT_FALSE(desktop.FindWindow("^Setup - Tavrel Wizard$").empty());
  desktop.Shoot(std::string(SCREENSHOT_DIR) + "/wizard_empty_address_after_box_800x600.png");
  wizard.Signal(SIGTERM);
  wizard.Wait(30s);
  // No location without an address (the tables lie beside a copy its user may write).
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
    if (entry.path().filename() != "MyLocations") continue;
    EXPECT_EQ(ReadFile(entry.path()).find("Default"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tavrel::wizard
