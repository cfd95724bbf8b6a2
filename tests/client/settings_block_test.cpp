/*
 * Tests how the client reads its settings block. ReadSettingsItems splits raw bytes into tag/value
 * pairs and reports whether the whole input parsed. SettingsBlockOf cuts a block out of a
 * fixed-layout area by its stored size. reader().Apply turns each tag into policy fields, form
 * control changes or window calls. Each fixture test opens the options and protocol forms first,
 * because form tags need them open. The cases check three things: only whole pairs before a break
 * are applied, bad sizes are clamped or refused with a logged exception, and block values beat
 * command-line switches and are stored when the forms close.
 */
#include "client/core/settings_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "client_fixture.h"
#include "client/core/form_storage.h"

namespace tavrel::client {
namespace {

using testing::BlockBuilder;
using testing::ClientFixture;

// Frames a value as the block stores it: a four-byte length from PutInt32, then the bytes. For
// example, "40000" becomes a length of 5 followed by the 5 characters, 9 bytes in all.
Bytes Item(std::string_view bytes) {
  Bytes out;
  PutInt32(out, static_cast<std::int32_t>(bytes.size()));
  out += bytes;
  return out;
}

// A tag is itself a framed item whose value is the four PutInt32 bytes of the number, so each pair
// in a block is two framed items, tag first and value second.
Bytes TagItem(std::int32_t tag) {
  Bytes v;
  PutInt32(v, tag);
  return Item(v);
}

// The unknown tag 4711 still has its value read out by its length, which keeps the following pair
// 300 aligned.
TEST(SettingsItems, ReadsWholePairsAndStopsBeforeABrokenOne) {
  const Bytes good = TagItem(2003) + Item("40000") + TagItem(4711) + Item("0123456789") + TagItem(300) + Item("\x01");
  auto read = ReadSettingsItems(good);
  ASSERT_TRUE(read.complete);
  ASSERT_EQ(read.items.size(), 3u);
  EXPECT_EQ(read.items[1].tag, 4711);
  EXPECT_EQ(read.items[1].value, "0123456789");  // an unknown 10-byte text is stepped over exactly
  EXPECT_EQ(read.items[2].tag, 300);

  // Each broken input gives the number of whole pairs before the break; the reader must keep
  // exactly those and report the read as incomplete.
  Bytes negative = TagItem(300);
  PutInt32(negative, -1);
  Bytes huge = TagItem(300);
  PutInt32(huge, 0x7FFFFFFF);
  huge += "x";
  // A tag item whose length field says 2 instead of 4 is refused at once, even though an intact
  // item follows it.
  Bytes short_tag;
  PutInt32(short_tag, 2);
  short_tag += "ab";
  short_tag += Item("\x01");
  const struct {
    Bytes data;
    std::size_t whole;
    const char* label;
  } broken[] = {
      {good.substr(0, good.size() - 1), 2, "value cut"},
      {good + "\x05\x00", 3, "length field cut"},
      {good + TagItem(301), 3, "tag without value"},
      {TagItem(2003) + Item("1") + negative, 1, "negative length"},
      {huge, 0, "length past the end"},
      {short_tag, 0, "tag item not 4 bytes"},
  };
  // "\x05\x00" leaves only two of the four length bytes, so no fourth pair starts; TagItem(301)
  // gives a tag whose value never comes; a length of -1 stops after the one whole pair.
  for (const auto& b : broken) {
    read = ReadSettingsItems(b.data);
    EXPECT_FALSE(read.complete) << b.label;
    EXPECT_EQ(read.items.size(), b.whole) << b.label;
  }
  // Empty input is a complete read with no pairs.
  EXPECT_TRUE(ReadSettingsItems("").complete);
}

// Builds an area holding the marker and 100 data bytes, then rewrites only the size field between
// checks.
TEST(SettingsBlockArea, SizeIsClampedToTheAreaAndNeverBelowZero) {
  Bytes area(kSettingsDataOffset + 100, '\0');
  std::memcpy(area.data(), "tavrel Control Panel Rev A", kSettingsMarkerLength);
  // Writes the four size bytes at kSettingsSizeOffset, leaving the marker and data untouched.
  auto set_size = [&](std::int32_t size) {
    Bytes s;
    PutInt32(s, size);
    area.replace(kSettingsSizeOffset, 4, s);
  };
  // Zero gives no data. A negative size is kept as stored_size, so it can be told apart from zero,
  // but it also gives no data.
  set_size(0);
  EXPECT_TRUE(SettingsBlockOf(area).data.empty());
  set_size(-7);
  EXPECT_EQ(SettingsBlockOf(area).stored_size, -7);
  EXPECT_TRUE(SettingsBlockOf(area).data.empty());
  set_size(40);
  EXPECT_EQ(SettingsBlockOf(area).data.size(), 40u);
  // 0x7FFFFFFF claims far more than the 100 bytes after kSettingsDataOffset, so data is cut to
  // those 100.
  set_size(0x7FFFFFFF);
  EXPECT_EQ(SettingsBlockOf(area).data.size(), 100u);
  EXPECT_EQ(OwnSettingsBlock().stored_size, 0);  // as built: no policy
  EXPECT_TRUE(OwnSettingsBlock().data.empty());
}

// SetUp names the workgroup in the smb.conf text; it later shows up upper-cased as OFFICE in the
// workgroup list. Both forms are opened because tags that set controls stop the reading when their
// form is closed.
class SettingsBlockTest : public ClientFixture {
 protected:
  void SetUp() override {
    network_.smb_conf = "[global]\nworkgroup = office\n";
    settings_.OptOpen();
    settings_.ProtOpen();
  }
  FormControls& options() { return *settings_.options_form(); }
  FormControls& protocol() { return *settings_.protocol_form(); }
};

// A default SettingsBlockView has size zero and no data. It must leave the policy, both forms, the
// three side-bar groups and the log as they were.
TEST_F(SettingsBlockTest, ShippedFileWithSizeZeroChangesNothing) {
  const FormControls options_before = options();
  const FormControls protocol_before = protocol();
  reader().Apply(SettingsBlockView{});
  EXPECT_EQ(state_.policy, ClientPolicy{});
  EXPECT_EQ(options().controls().size(), options_before.controls().size());
  EXPECT_EQ(options().Checked("CSplash"), options_before.Checked("CSplash"));
  EXPECT_EQ(protocol().Items("CIP"), protocol_before.Items("CIP"));
  EXPECT_EQ(windows_.SideBarGroups(), (std::vector<std::string>{"Message", "Conference", "Admin"}));
  EXPECT_EQ(Log(), "");
}

// write fills a builder with pairs, check inspects state and both forms after Apply, and label
// names the case in SCOPED_TRACE.
struct TagCase {
  std::function<void(BlockBuilder&)> write;
  std::function<void(const ClientState&, const FormControls& options, const FormControls& protocol)> check;
  const char* label;
};

// TAVREL_SOUNDS is set so that %TAVREL_SOUNDS% in the 1200 and 1300 values expands to a known
// folder.
TEST_F(SettingsBlockTest, EachTagTakesItsEffect) {
  ::setenv("TAVREL_SOUNDS", "/usr/share/sounds", 1);
  const std::vector<TagCase> cases = {
      {[](auto& b) { b.Bool(101, true); }, [](auto&, auto& o, auto&) { EXPECT_FALSE(o.Checked("CSplash")); }, "101"},
      {[](auto& b) { b.Bool(101, true).Bool(102, true); }, [](auto&, auto& o, auto&) { EXPECT_TRUE(o.Checked("CSplash")); }, "102"},
      {[](auto& b) { b.Bool(104, true); }, [](auto& s, auto& o, auto&) { EXPECT_TRUE(o.Checked("CMinimized")); EXPECT_FALSE(s.run.TaskbarMode); }, "104"},
      {[](auto& b) { b.Bool(105, true); }, [](auto& s, auto& o, auto&) { EXPECT_TRUE(o.Checked("CMinimized")); EXPECT_TRUE(s.run.TaskbarMode); }, "105"},
      {[](auto& b) { b.Bool(200, true); }, [](auto& s, auto&, auto&) { EXPECT_TRUE(s.policy.ExitDisabled); }, "200"},
      {[](auto& b) { b.Bool(203, true); }, [](auto&, auto& o, auto&) { EXPECT_TRUE(o.Checked("RCloseExit")); EXPECT_FALSE(o.Checked("RCloseAsk")); }, "203"},
      {[](auto& b) { b.Bool(204, true); }, [](auto&, auto& o, auto&) { EXPECT_TRUE(o.Checked("RCloseMinimize")); }, "204"},
      {[](auto& b) { b.Bool(300, true).Bool(301, true).Bool(302, true).Bool(309, true).Bool(310, true); },
       [](auto& s, auto&, auto&) {
         EXPECT_TRUE(s.policy.ActivationDisabled); EXPECT_TRUE(s.policy.TrayIconDisabled); EXPECT_TRUE(s.policy.TrayMenuDisabled);
         EXPECT_TRUE(s.policy.AutoAwayDisabled); EXPECT_TRUE(s.policy.DisconnectBalloonDisabled); }, "3xx"},
      {[](auto& b) { b.Bool(303, true).Bool(304, true).Bool(305, true).Bool(306, true).Bool(307, true).Bool(308, true); },
       [](auto& s, auto&, auto&) {
         EXPECT_TRUE(s.policy.DoNotDisturbHidden); EXPECT_TRUE(s.policy.StatusEditHidden); EXPECT_TRUE(s.policy.StatusChangeHidden);
         EXPECT_TRUE(s.policy.AutoReplyEditDisabled); EXPECT_TRUE(s.policy.AutoReplyChangeHidden); EXPECT_TRUE(s.policy.LocationsLocked); }, "303-308"},
      {[](auto& b) { b.Bool(400, true).Bool(401, true).Bool(402, true).Bool(419, true); },
       [](auto& s, auto& o, auto&) {
         EXPECT_TRUE(s.policy.OptionsDisabled); EXPECT_TRUE(s.policy.InstallOptionDisabled); EXPECT_FALSE(o.Enabled("CInstall"));
         EXPECT_TRUE(s.policy.OptionsPageHidden[0]); EXPECT_FALSE(s.policy.OptionsPageHidden[1]); EXPECT_TRUE(s.policy.OptionsPageHidden[17]); }, "4xx"},
      {[](auto& b) { b.Bool(500, true).Bool(502, true).Bool(504, true).Bool(507, true).Bool(508, true).Bool(509, true).Bool(510, true).Bool(511, true); },
       [](auto& s, auto&, auto&) {
         const auto& p = s.policy;
         EXPECT_TRUE(p.DirectoryDisabled && p.DomainObjectsHidden && p.NDSObjectsHidden && p.RemoveOfflineUsers &&
                     p.ADSIObjectsHidden && p.StatusReceiveDisabled && p.ShowShortcutsAtStart && p.GWObjectsHidden); }, "5xx"},
      {[](auto& b) { b.Text(605, " w=users ").Text(605, "D=Corp").Text(605, "W=Users"); },
       [](auto& s, auto&, auto&) {
         // 605 values are trimmed and upper-cased. " w=users " and "W=Users" end as a single
         // W=USERS after D=CORP, and IsExcludedNetwork matches it whatever the case.
         EXPECT_EQ(s.policy.ExcludedNetworks, (std::vector<std::string>{"D=CORP", "W=USERS"}));
         EXPECT_TRUE(s.policy.IsExcludedNetwork("w=Users")); }, "605"},
      {[](auto& b) { b.Bool(701, true); }, [](auto&, auto& o, auto&) { EXPECT_TRUE(o.Checked("RIPX")); EXPECT_FALSE(o.Checked("RIP")); }, "701"},
      {[](auto& b) { b.Bool(701, true).Bool(702, true); }, [](auto&, auto& o, auto&) { EXPECT_TRUE(o.Checked("RIP")); }, "702"},
      {[](auto& b) { b.Text(802, "dc1").Bool(804, true).Text(806, "corp;lab").Bool(811, true); },
       [](auto& s, auto&, auto&) {
         EXPECT_EQ(s.policy.DomainServer, "dc1"); EXPECT_TRUE(s.policy.DomainAlwaysInclude);
         EXPECT_EQ(s.policy.DomainNames, "corp;lab"); EXPECT_TRUE(s.policy.DomainEnabled); }, "8xx"},
      {[](auto& b) { b.Text(805, "none").Text(901, "").Text(2300, "Book"); },
       [](auto& s, auto&, auto&) {
         // 805 "none" gives an empty top name. 901 with an empty value leaves ADSITopName as
         // "ADSI", while 2300 sets the GW name directly.
         EXPECT_EQ(s.policy.DomainTopName, ""); EXPECT_EQ(s.policy.ADSITopName, "ADSI"); EXPECT_EQ(s.policy.GWTopName, "Book"); }, "top names"},
      {[](auto& b) { b.Text(902, "h1;h2").Bool(903, true).Bool(904, true).Bool(905, true); },
       [](auto& s, auto&, auto&) {
         EXPECT_EQ(s.policy.ADSIHosts, "h1;h2"); EXPECT_TRUE(s.policy.ADSIEnabled && s.policy.ADSIFlat && s.policy.ADSIIncludeUser); }, "9xx"},
      {[](auto& b) { b.Bool(1004, true).Bool(1016, true).Bool(1010, true); },
       [](auto& s, auto&, auto&) {
         // After 1004, 1016 and 1010, sending remote admin is allowed again but its item stays
         // hidden, and voice may not be sent.
         EXPECT_TRUE(s.policy.cFeatureSendAllowed(kFeatureRemoteAdmin));
         EXPECT_TRUE(s.policy.SendItemsHidden[kFeatureRemoteAdmin]);  // hidden when read, not shown again
         EXPECT_FALSE(s.policy.cFeatureSendAllowed(kFeatureVoice)); }, "send"},
      {[](auto& b) { b.Bool(1005, true).Bool(1037, true).Bool(1011, false); },
       [](auto& s, auto&, auto&) {
         EXPECT_FALSE(s.policy.cFeatureAllowed(kFeatureMessage, true));
         EXPECT_TRUE(s.policy.cFeatureAllowed(kFeatureChat, false));
         EXPECT_TRUE(s.policy.cFeatureAllowed(kFeatureVoice, true)); }, "receive"},
      {[](auto& b) { b.Bool(1101, true).Bool(1108, true).Bool(1120, false).Bool(1124, true); },
       [](auto& s, auto&, auto&) {
         // Only some confirmation kinds have a tag in this block; voice has none and keeps its
         // earlier setting.
         EXPECT_TRUE(s.policy.bMustConfirmReceive(kConfirmMessage, false));
         EXPECT_FALSE(s.policy.bMustConfirmReceive(kConfirmRun, true));
         EXPECT_TRUE(s.policy.bMustConfirmReceive(kConfirmRemoteControl, false));
         EXPECT_TRUE(s.policy.bMustConfirmReceive(kConfirmVoice, true));  // untouched: the user's choice
         EXPECT_TRUE(s.policy.ConfirmMultipleRecipients); }, "11xx"},
      {[](auto& b) { b.Text(1200, "%TAVREL_SOUNDS%/out").Bool(1202, true).Bool(1203, true).Bool(1204, true).Bool(1205, true)
                       .Bool(1206, true).Bool(1207, true).Bool(1208, true).Bool(1212, true).Bool(1216, true).Bool(1217, true); },
       [](auto& s, auto&, auto&) {
         const auto& p = s.policy;
         // Names between % signs in 1200 are replaced from the environment: "%TAVREL_SOUNDS%/out"
         // becomes "/usr/share/sounds/out".
         EXPECT_EQ(p.ExportFolder, "/usr/share/sounds/out");
         EXPECT_TRUE(p.AttachmentsDisabled && p.ReplyDisabled && p.RecipientsLocked && p.SubjectDisabled && p.CloseScreenSaver &&
                     p.SenderCaption && p.ExportDisabled && p.MessagePrompt && p.MessageCascadeWindows && p.ReplyHeaderAlways);
         EXPECT_FALSE(p.MessageHide); }, "12xx"},
      {[](auto& b) { b.Text(1300, "%TAVREL_SOUNDS%/a.wav").Text(1301, "  ").Bool(1302, true).Text(1303, "b.wav").Bool(1304, true); },
       [](auto&, auto& o, auto&) {
         // 1300 expands like 1200. 1301 holding only spaces becomes an empty edit. Bool tags 1302
         // and 1304 check the continuous boxes.
         EXPECT_EQ(o.Text("EMessageSound"), "/usr/share/sounds/a.wav"); EXPECT_EQ(o.Text("EChatSessSound"), "");
         EXPECT_TRUE(o.Checked("CMessageContinuous")); EXPECT_EQ(o.Text("EChatMsgSound"), "b.wav"); EXPECT_TRUE(o.Checked("CChatMsgContinuous")); }, "13xx"},
      {[](auto& b) { b.Text(1400, " /srv/tavrel ").Bool(1403, true).Bool(1406, true).Bool(1409, true).Bool(1414, true).Bool(1415, true).Bool(1417, true); },
       [](auto& s, auto& o, auto&) {
         const auto& p = s.policy;
         // 1400 is trimmed before use. A specified folder disables the EMyFiles edit, and locking
         // history also unchecks and disables its box.
         EXPECT_EQ(p.SpecifiedFolder, "/srv/tavrel"); EXPECT_FALSE(o.Enabled("EMyFiles"));
         EXPECT_FALSE(o.Checked("CHistoryEnable")); EXPECT_FALSE(o.Enabled("CHistoryEnable")); EXPECT_TRUE(p.HistoryLocked);
         EXPECT_FALSE(p.MacrosEnabled); EXPECT_TRUE(p.NewMacroItemHidden); EXPECT_FALSE(p.ShortcutsEnabled);
         EXPECT_TRUE(p.FolderSpecified && p.SharedLocations && p.CreateShortcuts); }, "14xx"},
      {[](auto& b) { b.Bool(1412, true).Bool(1413, true).Bool(1416, true).Bool(1418, true).Bool(1411, true); },
       [](auto& s, auto&, auto&) {
         EXPECT_TRUE(s.policy.FolderProgramFiles && s.policy.FolderAppData && s.policy.FolderProfile && s.policy.FolderNDSHome); }, "folders"},
      {[](auto& b) { b.Text(1500, "12.A3.47.3B:FF.FF.FF.FF.FF.FF").Text(1501, "10.0.0.255").Text(1501, "10.0.0.255 ").Bool(1503, true); },
       [](auto& s, auto&, auto& pr) {
         // The second 1501 differs only by a trailing space and is added once. CIP keeps its first
         // entry and gains the new address after it.
         EXPECT_EQ(s.lists.IPX, (std::vector<std::string>{"12.A3.47.3B:FF.FF.FF.FF.FF.FF"}));
         EXPECT_EQ(s.lists.IPBroadcast, (std::vector<std::string>{"10.0.0.255"}));
         EXPECT_EQ(pr.Items("CIP"), (std::vector<std::string>{"255.255.255.255", "10.0.0.255"}));
         EXPECT_TRUE(pr.Checked("RBroadcast")); }, "15xx"},
      {[](auto& b) { b.Text(1505, "239.9.9.9").Text(1506, "3"); },
       [](auto&, auto&, auto& pr) { EXPECT_EQ(pr.Text("EMulticast"), "230.45.45.1"); EXPECT_EQ(pr.Text("EMulticastTTL"), "7"); }, "1505 without 1504"},
      {[](auto& b) { b.Bool(1504, true).Text(1505, "239.9.9.9").Text(1506, "3"); },
       [](auto&, auto&, auto& pr) {
         // Only after 1504 has selected multicast do 1505 and 1506 replace the address and TTL. In
         // the previous case, without 1504, both edits keep their defaults.
         EXPECT_TRUE(pr.Checked("RMulticast")); EXPECT_FALSE(pr.Checked("RBroadcast"));
         EXPECT_EQ(pr.Text("EMulticast"), "239.9.9.9"); EXPECT_EQ(pr.Text("EMulticastTTL"), "3"); }, "1504 then 1505"},
      {[](auto& b) { b.Bool(1601, true).Bool(1602, true).Bool(1603, true).Bool(1609, true); },
       [](auto& s, auto& o, auto&) {
         EXPECT_TRUE(s.policy.IdentityFirstRun && s.policy.IdentityEachRun && s.policy.IdentityMachine && s.policy.IdentityAccount);
         EXPECT_FALSE(o.Enabled("EIdentity")); }, "16xx"},
      {[](auto& b) { b.Bool(1700, true).Bool(1704, true); },
       [](auto& s, auto& o, auto&) { EXPECT_TRUE(s.policy.WorkgroupsLocked && s.policy.NoDefaultWorkgroupEntry); EXPECT_FALSE(o.Enabled("CWorkgroup")); }, "1700"},
      {[](auto& b) { b.Bool(1702, true).Text(1701, "SALES").Bool(1703, true).Text(1701, " sales "); },
       [](auto& s, auto& o, auto&) {
         // 1701 values are trimmed and upper-cased, so " sales " merges with SALES. OFFICE comes
         // from the smb.conf text set in SetUp.
         EXPECT_EQ(s.lists.Workgroups, (std::vector<std::string>{"SALES", "OFFICE"}));
         EXPECT_EQ(o.Items("CWorkgroup"), (std::vector<std::string>{"SALES", "OFFICE"})); }, "workgroups"},
      {[](auto& b) { b.Text(1800, Bytes("\x01\xFF" "code", 6)).Bool(1811, true).Text(1812, "link"); },
       [](auto& s, auto&, auto&) {
         // 1800 is kept byte for byte, including the non-text bytes.
         EXPECT_EQ(s.policy.GlobalCode, Bytes("\x01\xFF" "code", 6)); EXPECT_TRUE(s.policy.RequireGlobalCode); EXPECT_EQ(s.policy.LinkCode, "link"); }, "18xx"},
      {[](auto& b) { b.Text(2000, " 40000 ").Text(2001, "30000").Text(2003, "36000"); },
       [](auto& s, auto&, auto&) {
         // 2000 sets the broadcast port, and the next two ports follow it: 40000 gives 40001 for
         // multicast and 40002 for unicast. Spaces around the number are trimmed.
         EXPECT_EQ(s.policy.UDPBroadcastPort, 40000); EXPECT_EQ(s.policy.UDPMulticastPort, 40001);
         EXPECT_EQ(s.policy.UDPUnicastPort, 40002); EXPECT_EQ(s.policy.IPXSocket, 30000); EXPECT_EQ(s.policy.ServerTCPPort, 36000); }, "ports"},
      {[](auto& b) { b.Text(2000, "40000").Text(2000, "abc").Text(2003, "36000").Text(2003, "65536").Text(2001, "0"); },
       [](auto& s, auto&, auto&) {
         // A later invalid value replaces an earlier good one with the values shown: "abc" after
         // "40000", "65536" after "36000", and "0" for 2001. In the next case, 65534 would push
         // unicast past 65535, so it also gets the value shown.
         EXPECT_EQ(s.policy.UDPBroadcastPort, 35004); EXPECT_EQ(s.policy.UDPMulticastPort, 35005);
         EXPECT_EQ(s.policy.UDPUnicastPort, 35006); EXPECT_EQ(s.policy.ServerTCPPort, 35000); EXPECT_EQ(s.policy.IPXSocket, 25004); }, "bad ports"},
      {[](auto& b) { b.Text(2000, "65534"); }, [](auto& s, auto&, auto&) { EXPECT_EQ(s.policy.UDPUnicastPort, 35006); }, "port past 65535"},
      {[](auto& b) { b.Bool(2103, true).Bool(2105, true).Bool(2108, false).Bool(2111, true); },
       [this](auto&, auto& o, auto&) {
         // The status tags are checked both on the form and in the cached options, so Apply must
         // update both.
         EXPECT_FALSE(o.Checked("CStatusDetails")); EXPECT_FALSE(settings_.options().StatusDetails);
         EXPECT_TRUE(o.Checked("CStatusContact")); EXPECT_FALSE(o.Checked("CStatusTime")); EXPECT_FALSE(settings_.options().StatusTime);
         EXPECT_TRUE(o.Checked("CStatusDate")); EXPECT_TRUE(settings_.options().StatusDate); }, "21xx"},
      {[](auto& b) { b.Bool(2200, true).Bool(2202, true).Bool(2203, true).Bool(2204, true).Bool(2301, true).Bool(2400, true).Bool(2401, true).Bool(2402, true); },
       [](auto& s, auto&, auto&) {
         const auto& p = s.policy;
         EXPECT_TRUE(p.ChatTypeAheadDisabled && p.ChatExportDisabled && p.ChatPrintDisabled && p.ChatCopyDisabled && p.GWEnabled &&
                     p.NDSEnabled && p.NDSExcludeGroups && p.NDSExcludeContexts); }, "22xx-24xx"},
      {[](auto& b) { b.Bool(100, true).Text(4711, "0123456789").Bool(1502, true).Text(2003, "36001"); },
       [](auto& s, auto&, auto&) { EXPECT_EQ(s.policy.ServerTCPPort, 36001); }, "skipped tags"},
  };
  // Before each case, state, cached options and the settings store are wiped and both forms
  // reopened. Forms close before the store folder is removed because closing writes them back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    state_ = ClientState{};
    settings_.mutable_options() = OptionsCache{};
    settings_.OptClose();
    settings_.ProtClose();
    std::filesystem::remove_all(store_.root());
    settings_.OptOpen();
    settings_.ProtOpen();
    BlockBuilder block;
    c.write(block);
    reader().Apply(block.View());
    c.check(state_, options(), protocol());
  }
  // No case may log an exception.
  EXPECT_EQ(Log(), "");
}

// Each Apply adds to the earlier policy. Once the features behind a side-bar group may not be
// sent, that group leaves the side bar; after 1004 no group is left.
TEST_F(SettingsBlockTest, SideBarGroupsGoWhenTheirFeaturesMayNotBeSent) {
  reader().Apply(BlockBuilder().Bool(1000, true).Bool(1001, true).View());
  EXPECT_FALSE(state_.policy.cFeatureSendAllowed(kFeatureMessage));
  EXPECT_TRUE(state_.policy.SendItemsHidden[kFeatureMessage]);
  EXPECT_EQ(windows_.SideBarGroups(), (std::vector<std::string>{"Conference", "Admin"}));
  reader().Apply(BlockBuilder().Bool(1002, true).Bool(1003, true).View());
  EXPECT_EQ(windows_.SideBarGroups(), (std::vector<std::string>{"Admin"}));
  reader().Apply(BlockBuilder().Bool(1004, true).View());
  EXPECT_TRUE(windows_.SideBarGroups().empty());
}

// 2100 texts are added after the user's stored entries. " in a MEETING " matches the existing "In
// a meeting" without regard to case or spaces, so it is not added twice. The status form is closed
// as part of this.
TEST_F(SettingsBlockTest, StatusMessagesJoinTheUsersStoredList) {
  reader().Apply(BlockBuilder().Text(2100, "Gone fishing").Text(2100, " in a MEETING ").View());
  FormControls stored(StatusFormDesign());
  RestoreForm(store_, stored);
  EXPECT_EQ(stored.Items("CStatus"),
            (std::vector<std::string>{"In a meeting", "Out to lunch", "On the phone", "Gone fishing"}));
  EXPECT_TRUE(windows_.Called("CloseForm FStatus"));
}

TEST_F(SettingsBlockTest, BrokenBlocksApplyTheWholePairsBeforeTheBreakOnly) {
  // An item running past the end: the pairs before it stay, the side-bar clean-up does not run.
  Bytes data = BlockBuilder().Text(2003, "36000").Bool(1000, true).bytes();
  // A tag item, then a length of 50 with only 5 bytes behind it, makes the third pair run past the
  // end.
  data += TagItem(300);
  PutInt32(data, 50);
  data += "short";
  reader().Apply(SettingsBlockView{static_cast<std::int32_t>(data.size()), data});
  EXPECT_EQ(state_.policy.ServerTCPPort, 36000);
  EXPECT_FALSE(state_.policy.cFeatureSendAllowed(kFeatureMessage));
  EXPECT_FALSE(state_.policy.ActivationDisabled);
  EXPECT_EQ(windows_.SideBarGroups().size(), 3u);
  EXPECT_NE(Log().find("Exception: [Settings block item runs past the end of the block] cInitCP\r\n"), std::string::npos);

  // A size below zero applies nothing.
  state_ = ClientState{};
  const Bytes good = BlockBuilder().Text(2003, "36000").bytes();
  reader().Apply(SettingsBlockView{-1, good});
  EXPECT_EQ(state_.policy, ClientPolicy{});
  EXPECT_NE(Log().find("Exception: [Settings block size below zero] cInitCP\r\n"), std::string::npos);
}

// The area is only as large as kSettingsBlockCapacity allows, while the size field claims
// 0x7FFFFFFF.
TEST_F(SettingsBlockTest, OversizedBlockIsClampedToTheArea) {
  // The size field claims more than the area holds: only what the area holds is read.
  Bytes area(kSettingsDataOffset + kSettingsBlockCapacity, '\0');
  const Bytes items = BlockBuilder().Text(2003, "36002").Bool(300, true).bytes();
  area.replace(kSettingsDataOffset, items.size(), items);
  Bytes size;
  PutInt32(size, 0x7FFFFFFF);
  area.replace(kSettingsSizeOffset, 4, size);
  reader().Apply(SettingsBlockOf(area));
  EXPECT_EQ(state_.policy.ServerTCPPort, 36002);
  EXPECT_TRUE(state_.policy.ActivationDisabled);
  // Clamping is logged as an exception, yet the pairs inside the area are still applied.
  EXPECT_NE(Log().find("] cInitCP\r\n"), std::string::npos);
}

// Switches fill the protocol form first. The block then replaces the multicast address, while
// values it does not touch (TTL, broadcast address) stay. Closing both forms writes the merged
// result to the store.
TEST_F(SettingsBlockTest, BlockBeatsCommandLineAndBothEndInTheUsersSettings) {
  std::vector<std::string> args = {"/MULTIADDR=239.1.1.1", "/MULTICAST", "/MULTITTL=9", "/BROADADDR=10.0.0.255"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  command_line_.cInitCommandLine(argv);
  ASSERT_EQ(protocol().Text("EMulticast"), "239.1.1.1");
  reader().Apply(BlockBuilder().Bool(1504, true).Text(1505, "230.9.9.9").Bool(101, true).View());
  EXPECT_EQ(protocol().Text("EMulticast"), "230.9.9.9");
  settings_.ProtClose();
  settings_.OptClose();
  // Closing releases the form, yet GetProtE still returns the applied address.
  EXPECT_EQ(settings_.protocol_form(), nullptr);
  EXPECT_EQ(store_.ReadText(ProtocolKey(), "EMulticast.Text"), "230.9.9.9");
  EXPECT_EQ(store_.ReadText(ProtocolKey(), "EMulticastTTL.Text"), "9");
  EXPECT_EQ(store_.ReadBool(ProtocolKey(), "RMulticast.Checked"), true);
  EXPECT_EQ(store_.ReadList(ProtocolKey(), "CIP.Items.Strings"),
            (std::vector<std::string>{"255.255.255.255", "10.0.0.255"}));
  // Tag 101 alone leaves splash unchecked, and that is what is written under the options key.
  EXPECT_EQ(store_.ReadBool(OptionsKey(), "CSplash.Checked"), false);
  EXPECT_EQ(settings_.GetProtE("EMulticast", "Text"), "230.9.9.9");
}

// With the options form closed, the first form tag (101) ends the reading. The 2003 before it
// applies; the 300 after it does not.
TEST_F(SettingsBlockTest, FormTagsWithoutTheFormEndTheReading) {
  settings_.OptClose();
  reader().Apply(BlockBuilder().Text(2003, "36000").Bool(101, true).Bool(300, true).View());
  EXPECT_EQ(state_.policy.ServerTCPPort, 36000);
  EXPECT_FALSE(state_.policy.ActivationDisabled);
  EXPECT_NE(Log().find("Exception: [The options form is not open] cInitCP\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::client
