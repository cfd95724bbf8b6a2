// The tag table, the block and settings-file items built from the form and read back.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "client/core/settings_block_area.h"
#include "client/core/settings_tags.h"
#include "controlpanel/core/policy_form.h"
#include "controlpanel/core/settings_stream.h"
#include "protocol/string_cipher.h"
#include "temp_dir.h"

namespace tavrel::controlpanel {
namespace {

using client::SettingsTags;
using client::TagKind;

// Items are still returned when reading stops early; only the expectation marks an incomplete
// stream as a failure.
std::vector<client::SettingsItem> Items(const Bytes& stream) {
  const auto read = client::ReadSettingsItems(stream);
  EXPECT_TRUE(read.complete);
  return read.items;
}

TEST(SettingsTagTable, HoldsEveryTagOnceWithOneDesignedButtonPerRadioGroup) {
  std::map<TagKind, int> kinds;
  std::set<std::int32_t> tags;
  std::set<std::string_view> controls;
  std::map<std::string, int> on_per_group;
  for (const auto& row : SettingsTags()) {
    ++kinds[row.kind];
    EXPECT_TRUE(tags.insert(row.tag).second) << row.tag;
    EXPECT_TRUE(controls.insert(row.control).second) << row.control;
    // The key joins page and group, so groups with the same name on two pages are counted apart;
    // the bool on adds 0 or 1.
    if (row.kind == TagKind::kRadio) on_per_group[std::string(row.page) + "/" + std::string(row.group)] += row.on;
  }
  // 113 + 71 + 16 + 5 + 2 = 207, so every row has one of these five kinds.
  EXPECT_EQ(tags.size(), 207u);
  EXPECT_EQ(kinds[TagKind::kRadio], 113);
  EXPECT_EQ(kinds[TagKind::kCheck], 71);
  EXPECT_EQ(kinds[TagKind::kText], 16);
  EXPECT_EQ(kinds[TagKind::kList], 5);
  EXPECT_EQ(kinds[TagKind::kCode], 2);
  for (const auto& [group, on] : on_per_group) EXPECT_EQ(on, 1) << group;
}

// A form cleared without security still has its designed radio buttons on, so the stream holds one
// item per radio group plus every text, even an empty one; unchecked boxes and empty lists write
// nothing.
TEST(SettingsStream, AnEmptyFormStillWritesEveryRadioGroupAndTextInTableOrder) {
  FormValues form;
  form.ClearFields(false);
  const Bytes stream = sCreateStream(form, false);
  std::vector<std::int32_t> written;
  for (const auto& item : Items(stream)) written.push_back(item.tag);
  std::vector<std::int32_t> expected;
  for (const auto& row : SettingsTags()) {
    if (client::IsSecurityTag(row.tag)) continue;
    if ((row.kind == TagKind::kRadio && row.on) || row.kind == TagKind::kText) expected.push_back(row.tag);
  }
  EXPECT_EQ(written, expected);
  // The features' buttons follow one another; the workgroup list comes after 1704.
  const std::vector<std::int32_t> send = {1012, 1013, 1014, 1015, 1016, 1017};
  // The six tags must appear consecutively, starting where 1012 first appears.
  auto first_send = std::find(written.begin(), written.end(), 1012);
  ASSERT_NE(first_send, written.end());
  EXPECT_TRUE(std::equal(send.begin(), send.end(), first_send));
}

TEST(SettingsStream, ListsRepeatTheirTagInOrderAndKindsKeepTheirWidths) {
  FormValues form;
  // The empty name in the middle checks that an empty list entry is still written, in its place.
  for (const char* w : {"SALES", "", "ADMIN"}) form.AddItem("CWorkgroups", w);
  form.SetChecked("CWorkgroupsExclude", true);
  form.SetChecked("RIdentityAlways", true);
  form.SetText("ESTCPBasePort", "40123");
  const Bytes stream = sCreateStream(form, false);
  const auto items = Items(stream);
  std::vector<std::string> workgroups;
  std::size_t exclude_at = 0, first_workgroup = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].tag == 1701) {
      if (workgroups.empty()) first_workgroup = i;
      workgroups.emplace_back(items[i].value);
    }
    if (items[i].tag == 1704) exclude_at = i;
    if (items[i].tag == 1602 || items[i].tag == 1704) {
      // A check box or radio button that is on is written as the single byte 1.
      EXPECT_EQ(items[i].value, Bytes(1, '\1'));
    }
    // Checking RIdentityAlways switches the other buttons of its group off, and a button that is
    // off is never written.
    if (items[i].tag == 1600) ADD_FAILURE() << "the default button is off";
    if (items[i].tag == 2003) {
      EXPECT_EQ(items[i].value, "40123");
    }
  }
  EXPECT_EQ(workgroups, (std::vector<std::string>{"SALES", "", "ADMIN"}));
  // The exclude flag (1704) is written before the first workgroup entry (1701).
  EXPECT_GT(first_workgroup, exclude_at);
}

// Every control of a form with everything set differently from the design.
FormValues EverythingChanged() {
  // Every counter value is used only once, so no two fields can match by accident; for example, a
  // text row that takes n = 1 gets "text 1", and a list row after it gets "first 2" and "second
  // 2".
  FormValues form;
  int n = 0;
  for (const auto& row : SettingsTags()) {
    switch (row.kind) {
      case TagKind::kCheck: form.SetChecked(row.control, true); break;
      case TagKind::kRadio:
        // Only the buttons off by design whose names end in "Disabled" are switched on here; the
        // list below covers groups that have no such button.
        if (!row.on && row.control.ends_with("Disabled")) form.SetChecked(row.control, true);
        break;
      case TagKind::kText:
      case TagKind::kCode: form.SetText(row.control, "text " + std::to_string(++n)); break;
      case TagKind::kList:
        form.AddItem(row.control, "first " + std::to_string(++n));
        form.AddItem(row.control, "second " + std::to_string(n));
        break;
    }
  }
  // Groups without a "Disabled" button.
  for (const char* control : {"RSplashAlways", "RMinimizeTask", "RExitConfirmAsk", "RProtocolIP", "RMessageHide",
                              "RMessageCascade", "RMyFilesSpecify", "RAdvancedMulticasting", "RIdentityFirst",
                              "RIdentityAccount"})
    form.SetChecked(control, true);
  return form;
}

// Compares the two forms control by control according to each row's kind, and names the control
// when a value differs.
void ExpectSame(const PolicyForm& a, const PolicyForm& b, bool with_security) {
  for (const auto& row : SettingsTags()) {
    if (client::IsSecurityTag(row.tag) && !with_security) continue;
    if (row.tag == client::kTagGlobalCode) continue;  // never read back into the form
    switch (row.kind) {
      case TagKind::kCheck:
      case TagKind::kRadio: EXPECT_EQ(a.Checked(row.control), b.Checked(row.control)) << row.control; break;
      case TagKind::kText:
      case TagKind::kCode: EXPECT_EQ(a.Text(row.control), b.Text(row.control)) << row.control; break;
      case TagKind::kList: EXPECT_EQ(a.Items(row.control), b.Items(row.control)) << row.control; break;
    }
  }
}

TEST(SettingsStream, ReadingBackFillsEveryControlAndSecurityOnlyFromAProgramFile) {
  const FormValues source = EverythingChanged();
  LogWriter log(tavrel::testing::TempDir().File("TavrelCp.log"), "");

  FormValues block_form;
  block_form.ClearFields(false);
  // With true the stream is a program block, which carries the security tags.
  const Bytes block = sCreateStream(source, true);
  sProcessStream(block, true, block_form, log);
  ExpectSame(source, block_form, true);
  EXPECT_EQ(block_form.Text("ESecurityGlobal"), "");  // the stored code is never shown
  // The sub-page follows from RAdvancedMulticasting, which EverythingChanged switched on.
  EXPECT_EQ(block_form.sub_page(), AdvancedSubPage::kMulticasting);
  // The codes are stored in their string-cipher form, never in the clear.
  EXPECT_EQ(GetGlobalCode(block), cEncryptString(source.Text("ESecurityGlobal")));
  // The link code's clear text must not occur anywhere in the block's bytes.
  EXPECT_EQ(block.find(source.Text("ESecurityLink")), Bytes::npos);

  const Bytes file = sCreateStream(source, false);
  // With false the stream is a settings file, which leaves out every security tag.
  for (const auto& item : Items(file)) EXPECT_FALSE(client::IsSecurityTag(item.tag)) << item.tag;
  FormValues imported;
  imported.SetText("ESecurityGlobal", "kept");
  imported.SetText("ESecurityLink", "kept too");
  // The two expectations on "kept" below need ClearFields(true) to leave both security texts as
  // they were.
  imported.ClearFields(true);
  // A file that carries security tags anyway changes nothing of them.
  sProcessStream(block, false, imported, log);
  ExpectSame(source, imported, false);
  EXPECT_EQ(imported.Text("ESecurityGlobal"), "kept");
  EXPECT_EQ(imported.Text("ESecurityLink"), "kept too");
  // EverythingChanged switched on every check box, so this one staying off shows the security
  // check was skipped as well.
  EXPECT_FALSE(imported.Checked("CSecurityGlobalRequire"));
}

TEST(SettingsStream, UnknownTagsAreSkippedAndABrokenTailIsDropped) {
  Bytes stream;
  AppendEdit(stream, 9999, "0123456789");
  AppendCheck(stream, 200, true);
  AppendEdit(stream, 1200, "/srv/messages");
  // The trailing item declares a value longer than the bytes left; reading stops there, so the
  // earlier 1200 value stays in the form.
  stream += Bytes("\x04\x00\x00\x00\xB0\x04\x00\x00\x50\x00\x00\x00" "abc", 15);  // 1200 whose value runs past the end
  FormValues form;
  form.ClearFields(false);
  LogWriter log(tavrel::testing::TempDir().File("TavrelCp.log"), "");
  sProcessStream(stream, true, form, log);
  EXPECT_TRUE(form.Checked("CExit"));
  EXPECT_EQ(form.Text("EMessageSave"), "/srv/messages");
  // None of the four items carries the global code tag.
  EXPECT_FALSE(IsGlobalCode(stream));
}

// ClearFields(false) keeps the chosen button of each radio group, unchecks boxes and empties lists
// and texts, whereas a new form starts with its designed texts.
TEST(PolicyForm, ClearFieldsKeepsRadioGroupsAndEmptiesDesignedTexts) {
  FormValues form;
  form.SetChecked("RSplashNever", true);
  form.SetChecked("CExit", true);
  form.AddItem("CStatus", "Away");
  form.ClearFields(false);
  EXPECT_TRUE(form.Checked("RSplashNever"));
  EXPECT_FALSE(form.Checked("RSplashDefault"));
  EXPECT_FALSE(form.Checked("CExit"));
  EXPECT_TRUE(form.Items("CStatus").empty());
  EXPECT_EQ(form.Text("EMultiAddr"), "");
  EXPECT_EQ(FormValues().Text("EMultiAddr"), "230.45.45.1");
  EXPECT_EQ(FormValues().Text("EMultiTTL"), "7");
}

}  // namespace
}  // namespace tavrel::controlpanel
