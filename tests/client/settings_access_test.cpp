/*
 * Tests the client's settings access against the fixture's recorded window calls, settings store
 * and run state. The options and protocol forms are shared by a holder count: each open takes a
 * hold, each close gives one back, and only the last give-back closes the form. Refresh calls copy
 * a form's controls into the run settings, so a test must open the form first and close it to
 * save. Getters read saved values, so they work with or without a form.
 */
#include "client/core/settings_access.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client_fixture.h"
#include "protocol/password_hash.h"

namespace tavrel::client {
namespace {

using testing::ClientFixture;
using testing::ReadFile;

class SettingsAccessTest : public ClientFixture {
 protected:
  // Counts exact matches only, so a call string must match what the window layer recorded, quoted
  // arguments included.
  long Count(std::string_view call) const {
    return std::count(windows_.calls().begin(), windows_.calls().end(), std::string(call));
  }
};

TEST_F(SettingsAccessTest, OptionsFormIsSavedAtEveryGiveBackAndReleasedByTheLastHolder) {
  settings_.OptOpen();
  settings_.OptOpen();
  // The second open reuses the form, so only one open is recorded.
  EXPECT_EQ(Count("TFOptions.OpenOptions"), 1);
  settings_.options_form()->SetText("EIdentity", "Anna");
  // Unlike the protocol form, every options give-back saves. So the edit is saved here although
  // one holder remains, and the getter returns it.
  settings_.OptClose();
  EXPECT_EQ(Count("TFOptions.SaveOptions"), 1);
  ASSERT_NE(settings_.options_form(), nullptr);
  EXPECT_EQ(settings_.GetOptE("EIdentity", "Text"), "Anna");
  settings_.OptClose();
  EXPECT_EQ(Count("TFOptions.SaveOptions"), 2);
  EXPECT_EQ(Count("CloseForm FOptions"), 1);
  EXPECT_EQ(settings_.options_form(), nullptr);
  // A give-back too many neither saves a missing form nor leaves the count below zero.
  settings_.OptClose();
  EXPECT_EQ(settings_.options_holders(), 0);
  settings_.OptOpen();
  settings_.OptClose();
  EXPECT_EQ(settings_.options_form(), nullptr);
}

TEST_F(SettingsAccessTest, ProtocolFormIsSavedOnlyByItsLastHolder) {
  settings_.ProtOpen();
  settings_.ProtOpen();
  settings_.protocol_form()->SetChecked("RMulticast", true);
  settings_.ProtClose();
  // One holder remains, so nothing is saved. The getter reads the stored value, which is still
  // unchecked although the form's box is checked.
  EXPECT_EQ(Count("TFProtocol.SaveProtocolOptions"), 0);
  EXPECT_FALSE(settings_.GetProtB("RMulticast", "Checked"));
  settings_.ProtClose();
  EXPECT_EQ(Count("TFProtocol.SaveProtocolOptions"), 1);
  EXPECT_EQ(settings_.protocol_form(), nullptr);
  // The saved value is read while no form exists.
  EXPECT_TRUE(settings_.GetProtB("RMulticast", "Checked"));
  EXPECT_FALSE(settings_.GetProtB("RBroadcast", "Checked"));
  // No save ever set this field, so this is the stored value a fresh store gives.
  EXPECT_EQ(settings_.GetProtE("EMulticast", "Text"), "230.45.45.1");
}

TEST_F(SettingsAccessTest, InterfaceAndDefaultAddressFollowTheAdapterChoice) {
  windows_.set_host_addresses({"0.0.0.0", "192.168.1.5", "10.0.0.7"});
  settings_.ProtOpen();
  FormControls& form = *settings_.protocol_form();
  // Index 1 is the first host address with its route label. The tag indexes these items, so tag 3
  // below selects 10.0.0.7.
  ASSERT_EQ(form.Items("CAddress")[1], "0.0.0.0  Route [0]");
  form.SetChecked("CInterface", true);
  settings_.RefreshProtocol();
  EXPECT_EQ(settings_.protocol().InterfaceAddress, "192.168.1.5");
  EXPECT_EQ(settings_.protocol().DefaultAddress, "192.168.1.5");
  form.SetTag("CAddress", 3);
  settings_.RefreshProtocol();
  EXPECT_EQ(settings_.protocol().InterfaceAddress, "10.0.0.7");
  // A typed interface address overrides the chosen adapter after trimming. DefaultAddress still
  // follows the adapter choice.
  form.SetText("EInterface", " 172.16.0.1 ");
  settings_.RefreshProtocol();
  EXPECT_EQ(settings_.protocol().InterfaceAddress, "172.16.0.1");
  EXPECT_EQ(settings_.protocol().DefaultAddress, "10.0.0.7");
  form.SetChecked("CInterface", false);
  form.SetChecked("CNAT", true);
  form.SetText("ENAT", "203.0.113.9");
  settings_.RefreshProtocol();
  // Unchecking the interface box empties the interface address, whatever the edit field holds.
  EXPECT_EQ(settings_.protocol().InterfaceAddress, "");
  EXPECT_TRUE(settings_.protocol().NATEnabled);
  EXPECT_EQ(settings_.protocol().NATAddress, "203.0.113.9");
  EXPECT_EQ(state_.lists.IPBroadcast, (std::vector<std::string>{"255.255.255.255"}));
  EXPECT_EQ(state_.lists.IPX, (std::vector<std::string>{"00.00.00.00:FF.FF.FF.FF.FF.FF"}));

  // A stored index the machine no longer has falls back to the detected route; with nothing
  // detected both addresses stay empty.
  settings_.ProtClose();
  windows_.set_host_addresses({});
  settings_.ProtOpen();
  // With no addresses, the stored tag 3 has no item, so it falls back to 0.
  EXPECT_EQ(settings_.protocol_form()->Tag("CAddress"), 0);
  settings_.protocol_form()->SetChecked("CInterface", true);
  settings_.protocol_form()->SetText("EInterface", "");
  settings_.RefreshProtocol();
  EXPECT_EQ(settings_.protocol().InterfaceAddress, "");
  EXPECT_EQ(settings_.protocol().DefaultAddress, "");
}

TEST_F(SettingsAccessTest, RefreshOptionsCopiesTheFormAndKeepsSecretsScrambled) {
  int refreshed = 0;
  settings_.set_on_options_refreshed([&] { ++refreshed; });
  settings_.OptOpen();
  FormControls& form = *settings_.options_form();
  form.SetText("EIdentity", "Anna");
  form.SetItems("CWorkgroup", {"SALES"});
  // Non-numeric text does not parse. This test reads 10 seconds back after it.
  form.SetText("EBalloonSeconds", "ten");
  // Zero minutes is not kept either: AwayMinutes reads back as 10.
  form.SetText("EStatusAway", "0");
  // Tag 2 of the default-action list maps to "Remote Control".
  form.SetTag("CDefault", 2);
  form.SetChecked("CAllowChat", false);
  form.SetText("ERemoteHost", "open sesame");
  form.SetText("EHotKeyProgram", "Ctrl+Alt+T");
  settings_.RefreshOptions();
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(state_.run.OwnIdentity, "Anna");
  EXPECT_EQ(state_.lists.Workgroups, (std::vector<std::string>{"SALES"}));
  EXPECT_EQ(settings_.options().BalloonSeconds, 10);
  EXPECT_EQ(settings_.options().AwayMinutes, 10);
  EXPECT_EQ(settings_.options().DefaultAction, "Remote Control");
  EXPECT_FALSE(settings_.options().Allow[kFeatureChat]);
  // Clearing one feature's box leaves the others allowed.
  EXPECT_TRUE(settings_.options().Allow[kFeatureVoice]);
  EXPECT_EQ(settings_.options().RemoteHostPassword, "open sesame");
  EXPECT_EQ(windows_.hot_keys().at(HotKeySlot::kProgram), "Ctrl+Alt+T");
  EXPECT_FALSE(windows_.hot_keys().contains(HotKeySlot::kDirectory));

  // An empty hot-key text unregisters the slot rather than registering an empty key.
  form.SetText("EHotKeyProgram", "");
  settings_.RefreshOptions();
  EXPECT_FALSE(windows_.hot_keys().contains(HotKeySlot::kProgram));

  settings_.OptClose();
  EXPECT_EQ(ReadFile(store_.FilePath(OptionsKey())).find("open sesame"), std::string::npos);
  // Only compared, so only its salted hash is kept; reopening and saving keeps that hash.
  const std::string hash = settings_.GetOptE("ERemoteHost", "Text");
  // The hash verifies against the upper-cased text, so the comparison ignores case.
  EXPECT_TRUE(VerifyPassword(hash, "OPEN SESAME")) << hash;
  EXPECT_EQ(store_.ReadText(OptionsKey(), "HotKey"), "");
  settings_.OptOpen();
  // The form shows the hash itself. Saving it again must keep it as it is, not hash it a second
  // time.
  EXPECT_EQ(settings_.options_form()->Text("ERemoteHost"), hash);
  settings_.OptClose();
  EXPECT_EQ(settings_.GetOptE("ERemoteHost", "Text"), hash);
}

TEST_F(SettingsAccessTest, RefreshWithoutAFormIsLogged) {
  settings_.RefreshOptions();
  settings_.RefreshProtocol();
  // Each failure is logged as the message in brackets followed by the routine's name.
  // SessionClient's destructor matches this same pattern.
  EXPECT_NE(Log().find("Exception: [The options form is not open] RefreshOptions\r\n"), std::string::npos);
  EXPECT_NE(Log().find("Exception: [The protocol form is not open] RefreshProtocol\r\n"), std::string::npos);
}

TEST_F(SettingsAccessTest, TrayFollowsPolicyAndStopsCycling) {
  settings_.cShowTrayAnimation({1, 2, 3});
  EXPECT_TRUE(windows_.tray_animating());
  settings_.cShowTray(true);
  // Showing the tray stops a running animation and resets it to image 0.
  EXPECT_FALSE(windows_.tray_animating());
  EXPECT_EQ(windows_.tray_image(), 0);
  EXPECT_TRUE(windows_.tray_visible());
  state_.policy.TrayIconDisabled = true;
  // The policy wins over the request: the icon is hidden and disabled even though showing was
  // asked for.
  settings_.cShowTray(true);
  EXPECT_FALSE(windows_.tray_visible());
  EXPECT_FALSE(windows_.tray_enabled());
  settings_.cMessageDlg("Hello");
  EXPECT_TRUE(windows_.Called("TFMsg.Execute \"Hello\""));
}

TEST_F(SettingsAccessTest, HotKeysToggleTheMainWindowAndThePanes) {
  // The program hot key toggles: the first press minimises and hides the main window, the next
  // restores it.
  settings_.HotKeyProgramDown();
  EXPECT_TRUE(windows_.main_window_minimized());
  EXPECT_FALSE(windows_.main_window_visible());
  settings_.HotKeyProgramDown();
  EXPECT_FALSE(windows_.main_window_minimized());
  EXPECT_TRUE(windows_.main_window_visible());

  settings_.HotKeyDirectoryDown();
  EXPECT_EQ(windows_.current_pane(), kPaneDirectory);
  settings_.HotKeyDirectoryDown();
  EXPECT_EQ(windows_.current_pane(), kPaneInbox);
  state_.policy.ShowShortcutsAtStart = true;
  // With shortcuts shown at start, the toggle goes to the shortcuts pane instead of the directory.
  settings_.HotKeyDirectoryDown();
  EXPECT_EQ(windows_.current_pane(), kPaneShortcuts);
  settings_.HotKeyDirectoryDown();
  EXPECT_EQ(windows_.current_pane(), kPaneInbox);
  state_.policy.ShowShortcutsAtStart = false;
  state_.policy.DirectoryDisabled = true;
  // A disabled directory leaves the pane unchanged.
  settings_.HotKeyDirectoryDown();
  EXPECT_EQ(windows_.current_pane(), kPaneInbox);

  state_.policy.ActivationDisabled = true;
  windows_.ClearCalls();
  settings_.HotKeyProgramDown();
  // With activation disabled, the hot key makes no window call at all.
  EXPECT_TRUE(windows_.calls().empty());
  windows_.set_key_down(ModifierKey::kShift, true);
  EXPECT_TRUE(settings_.IsShiftDown());
  EXPECT_FALSE(settings_.IsCtrlDown());
}

}  // namespace
}  // namespace tavrel::client
