/*
 * Applies the administrator's settings block on top of the user's options. Apply splits the block
 * data into (tag, value) pairs with ReadSettingsItems, passes each pair to ApplyItem in stored
 * order, and then removes side-bar groups for features the policy no longer lets the user send.
 * ApplyItem writes into state_.policy, into the hidden options and protocol forms that
 * SettingsAccess hands out, and into its options cache. The caller must have those forms open
 * first, or Form throws and the remaining items go unapplied. Because items are applied in turn, a
 * later item overwrites an earlier one aimed at the same field, and multicast_chosen_ carries the
 * Multicasting choice forward to the address and TTL items that follow it.
 */
#include "client/core/settings_block.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "client/core/command_line.h"
#include "client/core/form_controls.h"
#include "client/core/guard.h"
#include "client/core/lan_manager.h"
#include "client/core/settings_access.h"
#include "client/core/settings_tags.h"
#include "client/core/text_helpers.h"
#include "client/core/window_services.h"

namespace tavrel::client {
namespace {

// Only the first byte counts, and an empty value reads as false. For example, a value of one byte
// 0x01 gives true, and a value of "" gives false.
bool AsBool(ByteView value) { return !value.empty() && value[0] != 0; }
// Copies the value bytes as they stand, without trimming. Cases that need trimming call TrimView
// or Trim themselves.
std::string AsText(ByteView value) { return std::string(value); }

// A port from the trimmed text, when it is one whose derived ports still fit.
bool PortNumber(std::string_view text, std::int32_t highest_offset, std::int32_t& port) {
  // highest_offset keeps room for the ports derived from this one. With an offset of 2, "65533"
  // passes because 65533 + 2 = 65535, while "65534" fails. Zero, negatives and text that is not a
  // number also fail. On failure `port` is left untouched, so the caller keeps whatever default it
  // set before the call.
  std::int32_t n = 0;
  if (!ParseInt32(text, n) || n < 1 || n > 65535 - highest_offset) return false;
  port = n;
  return true;
}

// Tags 805, 901 and 2300: a text replaces the name, "NONE" clears it, an empty text keeps it.
void TopName(std::string& name, ByteView value) {
  const std::string text = AsText(value);
  // An empty text leaves the current name in place rather than clearing it.
  if (text.empty()) return;
  // The comparison is made on the upper-cased text, so "none" and "None" also clear the name. Any
  // other text is stored with its case kept.
  name = UpperCase(text) == "NONE" ? std::string() : text;
}

// The options pages 402 to 419 share one case below.
consteval bool OptionsPageTagsAreBoolean() {
  // BooleanTag is consteval, so each of the 18 calls fails the build if the table lacks that tag
  // as a check or radio row. This keeps the default branch's 402-419 range in step with the table.
  for (std::int32_t tag = 402; tag <= 419; ++tag) BooleanTag(tag);
  return true;
}
// Forces the loop above to be evaluated at compile time; without it the checks would never run.
static_assert(OptionsPageTagsAreBoolean());

FormControls& Form(FormControls* form, const char* which) {
  // SettingsAccess returns nullptr when nobody holds the form. The exception leaves ApplyItem and
  // stops the item loop in Apply, so later items and the group removal are skipped.
  if (form == nullptr) throw std::runtime_error(std::string("The ") + which + " form is not open");
  return *form;
}

}  // namespace

// Keeps references only, so every object passed in must outlive the reader.
SettingsBlockReader::SettingsBlockReader(ClientState& state, SettingsAccess& settings, LanManager& lan,
                                         WindowServices& windows, LogWriter& log)
    : state_(state), settings_(settings), lan_(lan), windows_(windows), log_(log) {}

void SettingsBlockReader::cInitCP() { Apply(OwnSettingsBlock()); }

// Each step of the body runs through Guarded with the log and the routine name "cInitCP".
void SettingsBlockReader::Apply(const SettingsBlockView& block) {
  Guarded(log_, "cInitCP", [&] {
    // A negative size is rejected before anything is applied. A size of 0 yields empty data and
    // therefore no items.
    if (block.stored_size < 0) throw std::runtime_error("Settings block size below zero");
    // Reset on each call, so a Multicasting choice from an earlier block cannot let this block's
    // 1505 or 1506 through.
    multicast_chosen_ = false;
    const SettingsItems read = ReadSettingsItems(block.data);
    // Items are applied before the completeness check below. A truncated block therefore still
    // applies every whole pair it holds before the error is raised.
    for (const SettingsItem& item : read.items) ApplyItem(item);
    // An oversized stored size is reported here even though SettingsBlockOf has already clamped
    // the data. For example, a size of 30000 applies the items in the first 28421 bytes and then
    // throws, which also skips the group removal below.
    if (!read.complete || static_cast<std::size_t>(block.stored_size) > kSettingsBlockCapacity)
      throw std::runtime_error("Settings block item runs past the end of the block");

    const ClientPolicy& p = state_.policy;
    // An absent group is left alone, so removing a group twice, or one the window never had, does
    // nothing.
    auto remove_group = [&](std::string_view caption) {
      if (const auto group = windows_.SearchSBGroup(caption)) windows_.FreeSBGroup(*group);
    };
    if (!p.cFeatureSendAllowed(kFeatureMessage)) remove_group("Message");
    // Conference serves both chat and AppShare, so it goes only when neither can be sent; Admin
    // below likewise needs both remote features denied.
    if (!p.cFeatureSendAllowed(kFeatureChat) && !p.cFeatureSendAllowed(kFeatureAppShare)) remove_group("Conference");
    if (!p.cFeatureSendAllowed(kFeatureRemoteControl) && !p.cFeatureSendAllowed(kFeatureRemoteAdmin))
      remove_group("Admin");
  });
}

void SettingsBlockReader::ApplyItem(const SettingsItem& item) {
  ClientPolicy& p = state_.policy;
  const ByteView v = item.value;
  // Computed for every item, including text tags, whose cases simply ignore it.
  const bool b = AsBool(v);
  // The forms are fetched lazily, so only tags that touch a form need it open. A block made only
  // of policy tags applies even with no form held.
  auto options = [&]() -> FormControls& { return Form(settings_.options_form(), "options"); };
  auto protocol = [&]() -> FormControls& { return Form(settings_.protocol_form(), "protocol"); };
  // A false value changes nothing. When true, the category is marked state 2 and its send items
  // are hidden. Radio rows are written only when on, so these items normally carry true.
  auto send_denied = [&](int category) {
    if (!b) return;
    p.SendState[static_cast<std::size_t>(category)] = 2;
    p.SendItemsHidden[static_cast<std::size_t>(category)] = true;
  };
  // Sets state 1 only, and leaves SendItemsHidden as it was.
  auto send_allowed = [&](int category) {
    if (b) p.SendState[static_cast<std::size_t>(category)] = 1;
  };
  // The Disabled rows (1005-1011) pass 2, and the Enabled rows (1036-1041) pass 1.
  auto receive = [&](int category, int state) {
    if (b) p.ReceiveState[static_cast<std::size_t>(category)] = state;
  };
  // Whatever the value, ConfirmUseOption is cleared for the kind. An Enabled tag copies b into
  // ConfirmRequired, and a Disabled tag stores its inverse. For example, 1102 with b true leaves
  // message confirmation not required.
  auto confirm = [&](int kind, bool enabled_tag) {
    const auto k = static_cast<std::size_t>(kind);
    p.ConfirmUseOption[k] = false;
    p.ConfirmRequired[k] = enabled_tag ? b : !b;
  };
  // Writes both the check box and the matching OptionsCache member through the member pointer, so
  // the cache agrees with the form without a RefreshOptions.
  auto status_box = [&](const char* control, bool on, bool OptionsCache::*cached) {
    options().SetChecked(control, on);
    settings_.mutable_options().*cached = on;
  };
  // A blank or whitespace-only text leaves the sound control untouched. Otherwise the untrimmed
  // text is stored after WithEnv.
  auto sound = [&](const char* control) {
    const std::string text = AsText(v);
    if (!TrimView(text).empty()) options().SetText(control, WithEnv(text));
  };

  // Every case label goes through BooleanTag or TextTag, so a tag missing from settings_tags.h, or
  // listed there with the other kind of reading, stops the build.
  switch (item.tag) {
    // Start and exit.
    case BooleanTag(101): options().SetChecked("CSplash", !b); break;
    // Tag 101 is "Never show splash screen", so the case above stores the inverse into the same
    // CSplash box that 102 sets directly.
    case BooleanTag(102): options().SetChecked("CSplash", b); break;
    case BooleanTag(104): options().SetChecked("CMinimized", b); break;
    // Taskbar minimizing checks the same CMinimized box as the tray choice (104), and differs only
    // by also setting TaskbarMode.
    case BooleanTag(105):
      options().SetChecked("CMinimized", b);
      state_.run.TaskbarMode = true;
      break;
    case BooleanTag(200): p.ExitDisabled = b; break;
    case BooleanTag(202): options().SetChecked("RCloseAsk", b); break;
    case BooleanTag(203): options().SetChecked("RCloseExit", b); break;
    case BooleanTag(204): options().SetChecked("RCloseMinimize", b); break;

    // Restrictions.
    case BooleanTag(300): p.ActivationDisabled = b; break;
    case BooleanTag(301): p.TrayIconDisabled = b; break;
    case BooleanTag(302): p.TrayMenuDisabled = b; break;
    case BooleanTag(303): p.DoNotDisturbHidden = b; break;
    case BooleanTag(304): p.StatusEditHidden = b; break;
    case BooleanTag(305): p.StatusChangeHidden = b; break;
    case BooleanTag(306): p.AutoReplyEditDisabled = b; break;
    case BooleanTag(307): p.AutoReplyChangeHidden = b; break;
    case BooleanTag(308): p.LocationsLocked = b; break;
    case BooleanTag(309): p.AutoAwayDisabled = b; break;
    case BooleanTag(310): p.DisconnectBalloonDisabled = b; break;

    // Options pages.
    case BooleanTag(400): p.OptionsDisabled = b; break;
    // Tag 401 both records the restriction and greys out the install check box.
    case BooleanTag(401):
      p.InstallOptionDisabled = b;
      options().SetEnabled("CInstall", !b);
      break;

    // Directory.
    case BooleanTag(500): p.DirectoryDisabled = b; break;
    case BooleanTag(502): p.DomainObjectsHidden = b; break;
    case BooleanTag(504): p.NDSObjectsHidden = b; break;
    case BooleanTag(507): p.RemoveOfflineUsers = b; break;
    case BooleanTag(508): p.ADSIObjectsHidden = b; break;
    case BooleanTag(509): p.StatusReceiveDisabled = b; break;
    case BooleanTag(510): p.ShowShortcutsAtStart = b; break;
    case BooleanTag(511): p.GWObjectsHidden = b; break;
    // ExcludedNetworks stays sorted, upper-cased and free of duplicates through the binary-search
    // insert, which relies on the list already being sorted. For example, "lan2 " and then "LAN2"
    // leave one entry, "LAN2".
    case TextTag(605): {
      const std::string entry = UpperCase(TrimView(v));
      const auto at = std::lower_bound(p.ExcludedNetworks.begin(), p.ExcludedNetworks.end(), entry);
      if (at == p.ExcludedNetworks.end() || *at != entry) p.ExcludedNetworks.insert(at, entry);
      break;
    }

    // Protocol.
    case BooleanTag(701): options().SetChecked("RIPX", b); break;
    case BooleanTag(702): options().SetChecked("RIP", b); break;

    // Windows domain, ADSI.
    case TextTag(802): p.DomainServer = AsText(v); break;
    case BooleanTag(804): p.DomainAlwaysInclude = b; break;
    case TextTag(805): TopName(p.DomainTopName, v); break;
    case TextTag(806): p.DomainNames = AsText(v); break;
    case BooleanTag(811): p.DomainEnabled = b; break;
    case TextTag(901): TopName(p.ADSITopName, v); break;
    case TextTag(902): p.ADSIHosts = AsText(v); break;
    case BooleanTag(903): p.ADSIEnabled = b; break;
    case BooleanTag(904): p.ADSIFlat = b; break;
    case BooleanTag(905): p.ADSIIncludeUser = b; break;

    // Features.
    case BooleanTag(1000): send_denied(kFeatureMessage); break;
    case BooleanTag(1001): send_denied(kFeatureChat); break;
    case BooleanTag(1002): send_denied(kFeatureAppShare); break;
    case BooleanTag(1003): send_denied(kFeatureRemoteControl); break;
    case BooleanTag(1004): send_denied(kFeatureRemoteAdmin); break;
    case BooleanTag(1010): send_denied(kFeatureVoice); break;
    case BooleanTag(1012): send_allowed(kFeatureMessage); break;
    case BooleanTag(1013): send_allowed(kFeatureChat); break;
    case BooleanTag(1014): send_allowed(kFeatureAppShare); break;
    case BooleanTag(1015): send_allowed(kFeatureRemoteControl); break;
    case BooleanTag(1016): send_allowed(kFeatureRemoteAdmin); break;
    case BooleanTag(1017): send_allowed(kFeatureVoice); break;
    case BooleanTag(1005): receive(kFeatureMessage, 2); break;
    case BooleanTag(1006): receive(kFeatureChat, 2); break;
    case BooleanTag(1007): receive(kFeatureAppShare, 2); break;
    case BooleanTag(1008): receive(kFeatureRemoteControl, 2); break;
    case BooleanTag(1009): receive(kFeatureRemoteAdmin, 2); break;
    case BooleanTag(1011): receive(kFeatureVoice, 2); break;
    case BooleanTag(1036): receive(kFeatureMessage, 1); break;
    case BooleanTag(1037): receive(kFeatureChat, 1); break;
    case BooleanTag(1038): receive(kFeatureAppShare, 1); break;
    case BooleanTag(1039): receive(kFeatureRemoteControl, 1); break;
    case BooleanTag(1040): receive(kFeatureRemoteAdmin, 1); break;
    case BooleanTag(1041): receive(kFeatureVoice, 1); break;

    // Confirmations.
    case BooleanTag(1101): confirm(kConfirmMessage, true); break;
    case BooleanTag(1102): confirm(kConfirmMessage, false); break;
    case BooleanTag(1104): confirm(kConfirmChat, true); break;
    case BooleanTag(1105): confirm(kConfirmChat, false); break;
    case BooleanTag(1107): confirm(kConfirmRun, true); break;
    case BooleanTag(1108): confirm(kConfirmRun, false); break;
    case BooleanTag(1110): confirm(kConfirmReboot, true); break;
    case BooleanTag(1111): confirm(kConfirmReboot, false); break;
    case BooleanTag(1113): confirm(kConfirmTasks, true); break;
    case BooleanTag(1114): confirm(kConfirmTasks, false); break;
    case BooleanTag(1116): confirm(kConfirmAppShare, true); break;
    case BooleanTag(1117): confirm(kConfirmAppShare, false); break;
    case BooleanTag(1119): confirm(kConfirmRemoteControl, true); break;
    case BooleanTag(1120): confirm(kConfirmRemoteControl, false); break;
    case BooleanTag(1122): confirm(kConfirmVoice, true); break;
    case BooleanTag(1123): confirm(kConfirmVoice, false); break;
    case BooleanTag(1124): p.ConfirmMultipleRecipients = b; break;

    // Messages.
    case TextTag(1200): p.ExportFolder = WithEnv(AsText(v)); break;
    case BooleanTag(1202): p.AttachmentsDisabled = b; break;
    case BooleanTag(1203): p.ReplyDisabled = b; break;
    case BooleanTag(1204): p.RecipientsLocked = b; break;
    case BooleanTag(1205): p.SubjectDisabled = b; break;
    case BooleanTag(1206): p.CloseScreenSaver = b; break;
    case BooleanTag(1207): p.SenderCaption = b; break;
    case BooleanTag(1208): p.ExportDisabled = b; break;
    case BooleanTag(1210): p.MessageAlwaysShow = b; break;
    case BooleanTag(1211): p.MessageShowInactive = b; break;
    case BooleanTag(1212): p.MessagePrompt = b; break;
    case BooleanTag(1213): p.MessageHide = b; break;
    case BooleanTag(1215): p.MessageSingleWindow = b; break;
    case BooleanTag(1216): p.MessageCascadeWindows = b; break;
    case BooleanTag(1217): p.ReplyHeaderAlways = b; break;

    // Sounds.
    case TextTag(1300): sound("EMessageSound"); break;
    case TextTag(1301): sound("EChatSessSound"); break;
    case BooleanTag(1302): options().SetChecked("CMessageContinuous", b); break;
    case TextTag(1303): sound("EChatMsgSound"); break;
    case BooleanTag(1304): options().SetChecked("CChatMsgContinuous", b); break;

    // My Files.
    case TextTag(1400):
      // The trimmed text replaces any earlier folder even when it is empty. Only a non-empty
      // folder locks the EMyFiles edit.
      p.SpecifiedFolder = Trim(v);
      if (!p.SpecifiedFolder.empty()) options().SetEnabled("EMyFiles", false);
      break;
    // Enabled stores b into the box and Disabled stores !b. Either tag then locks the box and sets
    // HistoryLocked, even when b is false.
    case BooleanTag(1402):
    case BooleanTag(1403):
      options().SetChecked("CHistoryEnable", item.tag == 1402 ? b : !b);
      options().SetEnabled("CHistoryEnable", false);
      p.HistoryLocked = true;
      break;
    case BooleanTag(1405): p.MacrosEnabled = b; break;
    // Disabling macros also hides the new-macro item, which 1405 never restores.
    case BooleanTag(1406):
      p.MacrosEnabled = !b;
      p.NewMacroItemHidden = b;
      break;
    case BooleanTag(1408): p.ShortcutsEnabled = b; break;
    case BooleanTag(1409): p.ShortcutsEnabled = !b; break;
    case BooleanTag(1412): p.FolderProgramFiles = b; break;
    case BooleanTag(1413): p.FolderAppData = b; break;
    case BooleanTag(1414): p.FolderSpecified = b; break;
    case BooleanTag(1415): p.SharedLocations = b; break;
    case BooleanTag(1416): p.FolderProfile = b; break;
    case BooleanTag(1417): p.CreateShortcuts = b; break;
    case BooleanTag(1418): p.FolderNDSHome = b; break;

    // Advanced protocol.
    case TextTag(1500): client::AddIPXAddr(state_.lists.IPX, &protocol(), AsText(v)); break;
    case TextTag(1501): client::AddIPAddr(state_.lists.IPBroadcast, &protocol(), AsText(v)); break;
    case BooleanTag(1503): protocol().SetChecked("RBroadcast", b); break;
    // Recorded so that the following address and TTL items apply only when Multicasting was
    // chosen. The table writes 1504 before 1505 and 1506, and when Broadcasting is chosen instead,
    // those two items are skipped.
    case BooleanTag(1504):
      protocol().SetChecked("RMulticast", b);
      multicast_chosen_ = b;
      break;
    case TextTag(1505):
      if (multicast_chosen_) protocol().SetText("EMulticast", AsText(v));
      break;
    case TextTag(1506):
      if (multicast_chosen_) protocol().SetText("EMulticastTTL", AsText(v));
      break;

    // Identity.
    case BooleanTag(1601): p.IdentityFirstRun = b; break;
    case BooleanTag(1602):
      p.IdentityEachRun = b;
      if (b) options().SetEnabled("EIdentity", false);
      break;
    case BooleanTag(1603): p.IdentityMachine = b; break;
    case BooleanTag(1604): p.IdentityLogon = b; break;
    case BooleanTag(1605): p.IdentityNDS = b; break;
    case BooleanTag(1606): p.IdentityDomain = b; break;
    case BooleanTag(1607): p.IdentityADSI = b; break;
    case BooleanTag(1608): p.IdentityGW = b; break;
    case BooleanTag(1609): p.IdentityAccount = b; break;

    // Workgroups.
    case BooleanTag(1700):
      p.WorkgroupsLocked = b;
      if (b) options().SetEnabled("CWorkgroup", false);
      break;
    case TextTag(1701): AddWorkgroup(AsText(v)); break;
    // In table order, 1702 is written before 1703 and 1701, so the clearing happens first and the
    // default workgroup and listed entries are added afterwards.
    case BooleanTag(1702):
      if (b) {
        options().SetItems("CWorkgroup", {});
        state_.lists.Workgroups.clear();
      }
      break;
    case BooleanTag(1703):
      // The default workgroup is upper-cased and then goes through AddWorkgroup, so it is skipped
      // if a case-insensitive match is already listed.
      if (b) AddWorkgroup(UpperCase(lan_.LMGetDefaultWorkgroup()));
      break;
    case BooleanTag(1704): p.NoDefaultWorkgroupEntry = b; break;

    // Security: both codes stay in the string-cipher form the control panel stored.
    case TextTag(1800): p.GlobalCode = AsText(v); break;
    case BooleanTag(1811): p.RequireGlobalCode = b; break;
    case TextTag(1812): p.LinkCode = AsText(v); break;

    // Ports: each tag first restores its defaults.
    case TextTag(2000): {
      p.UDPBroadcastPort = kDefaultUDPBasePort;
      p.UDPMulticastPort = kDefaultUDPBasePort + 1;
      p.UDPUnicastPort = kDefaultUDPBasePort + 2;
      std::int32_t base = 0;
      if (PortNumber(AsText(v), 2, base)) {
        p.UDPBroadcastPort = base;
        p.UDPMulticastPort = base + 1;
        p.UDPUnicastPort = base + 2;
      }
      break;
    }
    // The IPX socket and the server TCP port below take no derived ports, so they pass an offset
    // of 0 and accept 1-65535.
    case TextTag(2001): {
      p.IPXSocket = kDefaultIPXSocket;
      std::int32_t socket = 0;
      if (PortNumber(AsText(v), 0, socket)) p.IPXSocket = socket;
      break;
    }
    case TextTag(2003): {
      p.ServerTCPPort = kDefaultServerTCPPort;
      std::int32_t port = 0;
      if (PortNumber(AsText(v), 0, port)) p.ServerTCPPort = port;
      break;
    }

    // Status.
    case TextTag(2100): AddStatusMessage(AsText(v)); break;
    // Each Enabled/Disabled pair writes one box. The Default rows (2101, 2104, 2107, 2110) fall to
    // the default branch.
    case BooleanTag(2102): status_box("CStatusDetails", b, &OptionsCache::StatusDetails); break;
    case BooleanTag(2103): status_box("CStatusDetails", !b, &OptionsCache::StatusDetails); break;
    case BooleanTag(2105): status_box("CStatusContact", b, &OptionsCache::StatusContact); break;
    case BooleanTag(2106): status_box("CStatusContact", !b, &OptionsCache::StatusContact); break;
    case BooleanTag(2108): status_box("CStatusTime", b, &OptionsCache::StatusTime); break;
    case BooleanTag(2109): status_box("CStatusTime", !b, &OptionsCache::StatusTime); break;
    case BooleanTag(2111): status_box("CStatusDate", b, &OptionsCache::StatusDate); break;
    case BooleanTag(2112): status_box("CStatusDate", !b, &OptionsCache::StatusDate); break;

    // Chat, GroupWise, NDS.
    case BooleanTag(2200): p.ChatTypeAheadDisabled = b; break;
    case BooleanTag(2202): p.ChatExportDisabled = b; break;
    case BooleanTag(2203): p.ChatPrintDisabled = b; break;
    case BooleanTag(2204): p.ChatCopyDisabled = b; break;
    case TextTag(2300): TopName(p.GWTopName, v); break;
    case BooleanTag(2301): p.GWEnabled = b; break;
    case BooleanTag(2400): p.NDSEnabled = b; break;
    case BooleanTag(2401): p.NDSExcludeGroups = b; break;
    case BooleanTag(2402): p.NDSExcludeContexts = b; break;

    default:
      // The index is tag - 402, so 402 maps to 0 and 419 maps to 17.
      if (item.tag >= 402 && item.tag <= 419) p.OptionsPageHidden[static_cast<std::size_t>(item.tag - 402)] = b;
      // Any other tag (the control panel's "Default" choices, 1411, 1502) is read and skipped.
      break;
  }
}

// The body runs through Guarded with the log and the routine name "AddWorkgroup".
void SettingsBlockReader::AddWorkgroup(std::string_view name) {
  Guarded(log_, "AddWorkgroup", [&] {
    for (const auto& entry : state_.lists.Workgroups) {
      // The case-insensitive duplicate check runs before the form is fetched, so a duplicate name
      // returns quietly even when the options form is not held.
      if (SameText(entry, name)) return;
    }
    FormControls& form = Form(settings_.options_form(), "options");
    // The list entry is added before the combo item. If AddItem throws, the list keeps the entry
    // while the combo lacks it.
    state_.lists.Workgroups.emplace_back(name);
    form.AddItem("CWorkgroup", name);
  });
}

// Each call loads, edits, saves and closes a temporary status form built from its design. Adding
// many messages therefore repeats the full round trip per message, and the options form is not
// needed at all.
void SettingsBlockReader::AddStatusMessage(std::string_view text) {
  Guarded(log_, "AddStatusMessage", [&] {
    FormControls form(StatusFormDesign());
    windows_.OpenStatus(form);
    const std::vector<std::string> items = form.Items("CStatus");
    // SameText is case-insensitive, so "Away" is not added when "away" is already listed.
    const bool present = std::any_of(items.begin(), items.end(), [&](const std::string& e) { return SameText(e, text); });
    if (!present) form.AddItem("CStatus", text);
    windows_.SaveStatus(form);
    windows_.CloseForm(form);
  });
}

}  // namespace tavrel::client
