#include "client/core/settings_block.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "client/core/command_line.h"
#include "client/core/form_controls.h"
#include "client/core/guard.h"
#include "client/core/lan_manager.h"
#include "client/core/settings_access.h"
#include "client/core/text_helpers.h"
#include "client/core/window_services.h"

namespace tavrel::client {
namespace {

bool AsBool(ByteView value) { return !value.empty() && value[0] != 0; }
std::string AsText(ByteView value) { return std::string(value); }

// A port from the trimmed text, when it is one whose derived ports still fit.
bool PortNumber(std::string_view text, std::int32_t highest_offset, std::int32_t& port) {
  std::int32_t n = 0;
  if (!ParseInt32(text, n) || n < 1 || n > 65535 - highest_offset) return false;
  port = n;
  return true;
}

// Tags 805, 901 and 2300: a text replaces the name, "NONE" clears it, an empty text keeps it.
void TopName(std::string& name, ByteView value) {
  const std::string text = AsText(value);
  if (text.empty()) return;
  name = UpperCase(text) == "NONE" ? std::string() : text;
}

FormControls& Form(FormControls* form, const char* which) {
  if (form == nullptr) throw std::runtime_error(std::string("The ") + which + " form is not open");
  return *form;
}

}  // namespace

SettingsBlockReader::SettingsBlockReader(ClientState& state, SettingsAccess& settings, LanManager& lan,
                                         WindowServices& windows, LogWriter& log)
    : state_(state), settings_(settings), lan_(lan), windows_(windows), log_(log) {}

void SettingsBlockReader::cInitCP() { Apply(OwnSettingsBlock()); }

void SettingsBlockReader::Apply(const SettingsBlockView& block) {
  Guarded(log_, "cInitCP", [&] {
    if (block.stored_size < 0) throw std::runtime_error("Settings block size below zero");
    multicast_chosen_ = false;
    const SettingsItems read = ReadSettingsItems(block.data);
    for (const SettingsItem& item : read.items) ApplyItem(item);
    if (!read.complete || static_cast<std::size_t>(block.stored_size) > kSettingsBlockCapacity)
      throw std::runtime_error("Settings block item runs past the end of the block");

    const ClientPolicy& p = state_.policy;
    auto remove_group = [&](std::string_view caption) {
      if (const auto group = windows_.SearchSBGroup(caption)) windows_.FreeSBGroup(*group);
    };
    if (!p.cFeatureSendAllowed(kFeatureMessage)) remove_group("Message");
    if (!p.cFeatureSendAllowed(kFeatureChat) && !p.cFeatureSendAllowed(kFeatureAppShare)) remove_group("Conference");
    if (!p.cFeatureSendAllowed(kFeatureRemoteControl) && !p.cFeatureSendAllowed(kFeatureRemoteAdmin))
      remove_group("Admin");
  });
}

void SettingsBlockReader::ApplyItem(const SettingsItem& item) {
  ClientPolicy& p = state_.policy;
  const ByteView v = item.value;
  const bool b = AsBool(v);
  auto options = [&]() -> FormControls& { return Form(settings_.options_form(), "options"); };
  auto protocol = [&]() -> FormControls& { return Form(settings_.protocol_form(), "protocol"); };
  auto send_denied = [&](int category) {
    if (!b) return;
    p.SendState[static_cast<std::size_t>(category)] = 2;
    p.SendItemsHidden[static_cast<std::size_t>(category)] = true;
  };
  auto send_allowed = [&](int category) {
    if (b) p.SendState[static_cast<std::size_t>(category)] = 1;
  };
  auto receive = [&](int category, int state) {
    if (b) p.ReceiveState[static_cast<std::size_t>(category)] = state;
  };
  auto confirm = [&](int kind, bool enabled_tag) {
    const auto k = static_cast<std::size_t>(kind);
    p.ConfirmUseOption[k] = false;
    p.ConfirmRequired[k] = enabled_tag ? b : !b;
  };
  auto status_box = [&](const char* control, bool on, bool OptionsCache::*cached) {
    options().SetChecked(control, on);
    settings_.mutable_options().*cached = on;
  };
  auto sound = [&](const char* control) {
    const std::string text = AsText(v);
    if (!TrimView(text).empty()) options().SetText(control, WithEnv(text));
  };

  switch (item.tag) {
    // Start and exit.
    case 101: options().SetChecked("CSplash", !b); break;
    case 102: options().SetChecked("CSplash", b); break;
    case 104: options().SetChecked("CMinimized", b); break;
    case 105:
      options().SetChecked("CMinimized", b);
      state_.run.TaskbarMode = true;
      break;
    case 200: p.ExitDisabled = b; break;
    case 202: options().SetChecked("RCloseAsk", b); break;
    case 203: options().SetChecked("RCloseExit", b); break;
    case 204: options().SetChecked("RCloseMinimize", b); break;

    // Restrictions.
    case 300: p.ActivationDisabled = b; break;
    case 301: p.TrayIconDisabled = b; break;
    case 302: p.TrayMenuDisabled = b; break;
    case 303: p.DoNotDisturbHidden = b; break;
    case 304: p.StatusEditHidden = b; break;
    case 305: p.StatusChangeHidden = b; break;
    case 306: p.AutoReplyEditDisabled = b; break;
    case 307: p.AutoReplyChangeHidden = b; break;
    case 308: p.LocationsLocked = b; break;
    case 309: p.AutoAwayDisabled = b; break;
    case 310: p.DisconnectBalloonDisabled = b; break;

    // Options pages.
    case 400: p.OptionsDisabled = b; break;
    case 401:
      p.InstallOptionDisabled = b;
      options().SetEnabled("CInstall", !b);
      break;

    // Directory.
    case 500: p.DirectoryDisabled = b; break;
    case 502: p.DomainObjectsHidden = b; break;
    case 504: p.NDSObjectsHidden = b; break;
    case 507: p.RemoveOfflineUsers = b; break;
    case 508: p.ADSIObjectsHidden = b; break;
    case 509: p.StatusReceiveDisabled = b; break;
    case 510: p.ShowShortcutsAtStart = b; break;
    case 511: p.GWObjectsHidden = b; break;
    case 605: {
      const std::string entry = UpperCase(TrimView(v));
      const auto at = std::lower_bound(p.ExcludedNetworks.begin(), p.ExcludedNetworks.end(), entry);
      if (at == p.ExcludedNetworks.end() || *at != entry) p.ExcludedNetworks.insert(at, entry);
      break;
    }

    // Protocol.
    case 701: options().SetChecked("RIPX", b); break;
    case 702: options().SetChecked("RIP", b); break;

    // Windows domain, ADSI.
    case 802: p.DomainServer = AsText(v); break;
    case 804: p.DomainAlwaysInclude = b; break;
    case 805: TopName(p.DomainTopName, v); break;
    case 806: p.DomainNames = AsText(v); break;
    case 811: p.DomainEnabled = b; break;
    case 901: TopName(p.ADSITopName, v); break;
    case 902: p.ADSIHosts = AsText(v); break;
    case 903: p.ADSIEnabled = b; break;
    case 904: p.ADSIFlat = b; break;
    case 905: p.ADSIIncludeUser = b; break;

    // Features.
    case 1000: send_denied(kFeatureMessage); break;
    case 1001: send_denied(kFeatureChat); break;
    case 1002: send_denied(kFeatureAppShare); break;
    case 1003: send_denied(kFeatureRemoteControl); break;
    case 1004: send_denied(kFeatureRemoteAdmin); break;
    case 1010: send_denied(kFeatureVoice); break;
    case 1012: send_allowed(kFeatureMessage); break;
    case 1013: send_allowed(kFeatureChat); break;
    case 1014: send_allowed(kFeatureAppShare); break;
    case 1015: send_allowed(kFeatureRemoteControl); break;
    case 1016: send_allowed(kFeatureRemoteAdmin); break;
    case 1017: send_allowed(kFeatureVoice); break;
    case 1005: receive(kFeatureMessage, 2); break;
    case 1006: receive(kFeatureChat, 2); break;
    case 1007: receive(kFeatureAppShare, 2); break;
    case 1008: receive(kFeatureRemoteControl, 2); break;
    case 1009: receive(kFeatureRemoteAdmin, 2); break;
    case 1011: receive(kFeatureVoice, 2); break;
    case 1036: receive(kFeatureMessage, 1); break;
    case 1037: receive(kFeatureChat, 1); break;
    case 1038: receive(kFeatureAppShare, 1); break;
    case 1039: receive(kFeatureRemoteControl, 1); break;
    case 1040: receive(kFeatureRemoteAdmin, 1); break;
    case 1041: receive(kFeatureVoice, 1); break;

    // Confirmations.
    case 1101: confirm(kConfirmMessage, true); break;
    case 1102: confirm(kConfirmMessage, false); break;
    case 1104: confirm(kConfirmChat, true); break;
    case 1105: confirm(kConfirmChat, false); break;
    case 1107: confirm(kConfirmRun, true); break;
    case 1108: confirm(kConfirmRun, false); break;
    case 1110: confirm(kConfirmReboot, true); break;
    case 1111: confirm(kConfirmReboot, false); break;
    case 1113: confirm(kConfirmTasks, true); break;
    case 1114: confirm(kConfirmTasks, false); break;
    case 1116: confirm(kConfirmAppShare, true); break;
    case 1117: confirm(kConfirmAppShare, false); break;
    case 1119: confirm(kConfirmRemoteControl, true); break;
    case 1120: confirm(kConfirmRemoteControl, false); break;
    case 1122: confirm(kConfirmVoice, true); break;
    case 1123: confirm(kConfirmVoice, false); break;
    case 1124: p.ConfirmMultipleRecipients = b; break;

    // Messages.
    case 1200: p.ExportFolder = WithEnv(AsText(v)); break;
    case 1202: p.AttachmentsDisabled = b; break;
    case 1203: p.ReplyDisabled = b; break;
    case 1204: p.RecipientsLocked = b; break;
    case 1205: p.SubjectDisabled = b; break;
    case 1206: p.CloseScreenSaver = b; break;
    case 1207: p.SenderCaption = b; break;
    case 1208: p.ExportDisabled = b; break;
    case 1210: p.MessageAlwaysShow = b; break;
    case 1211: p.MessageShowInactive = b; break;
    case 1212: p.MessagePrompt = b; break;
    case 1213: p.MessageHide = b; break;
    case 1215: p.MessageSingleWindow = b; break;
    case 1216: p.MessageCascadeWindows = b; break;
    case 1217: p.ReplyHeaderAlways = b; break;

    // Sounds.
    case 1300: sound("EMessageSound"); break;
    case 1301: sound("EChatSessSound"); break;
    case 1302: options().SetChecked("CMessageContinuous", b); break;
    case 1303: sound("EChatMsgSound"); break;
    case 1304: options().SetChecked("CChatMsgContinuous", b); break;

    // My Files.
    case 1400:
      p.SpecifiedFolder = Trim(v);
      if (!p.SpecifiedFolder.empty()) options().SetEnabled("EMyFiles", false);
      break;
    case 1402:
    case 1403:
      options().SetChecked("CHistoryEnable", item.tag == 1402 ? b : !b);
      options().SetEnabled("CHistoryEnable", false);
      p.HistoryLocked = true;
      break;
    case 1405: p.MacrosEnabled = b; break;
    case 1406:
      p.MacrosEnabled = !b;
      p.NewMacroItemHidden = b;
      break;
    case 1408: p.ShortcutsEnabled = b; break;
    case 1409: p.ShortcutsEnabled = !b; break;
    case 1412: p.FolderProgramFiles = b; break;
    case 1413: p.FolderAppData = b; break;
    case 1414: p.FolderSpecified = b; break;
    case 1415: p.SharedLocations = b; break;
    case 1416: p.FolderProfile = b; break;
    case 1417: p.CreateShortcuts = b; break;
    case 1418: p.FolderNDSHome = b; break;

    // Advanced protocol.
    case 1500: client::AddIPXAddr(state_.lists.IPX, &protocol(), AsText(v)); break;
    case 1501: client::AddIPAddr(state_.lists.IPBroadcast, &protocol(), AsText(v)); break;
    case 1503: protocol().SetChecked("RBroadcast", b); break;
    case 1504:
      protocol().SetChecked("RMulticast", b);
      multicast_chosen_ = b;
      break;
    case 1505:
      if (multicast_chosen_) protocol().SetText("EMulticast", AsText(v));
      break;
    case 1506:
      if (multicast_chosen_) protocol().SetText("EMulticastTTL", AsText(v));
      break;

    // Identity.
    case 1601: p.IdentityFirstRun = b; break;
    case 1602:
      p.IdentityEachRun = b;
      if (b) options().SetEnabled("EIdentity", false);
      break;
    case 1603: p.IdentityMachine = b; break;
    case 1604: p.IdentityLogon = b; break;
    case 1605: p.IdentityNDS = b; break;
    case 1606: p.IdentityDomain = b; break;
    case 1607: p.IdentityADSI = b; break;
    case 1608: p.IdentityGW = b; break;
    case 1609: p.IdentityAccount = b; break;

    // Workgroups.
    case 1700:
      p.WorkgroupsLocked = b;
      if (b) options().SetEnabled("CWorkgroup", false);
      break;
    case 1701: AddWorkgroup(AsText(v)); break;
    case 1702:
      if (b) {
        options().SetItems("CWorkgroup", {});
        state_.lists.Workgroups.clear();
      }
      break;
    case 1703:
      if (b) AddWorkgroup(UpperCase(lan_.LMGetDefaultWorkgroup()));
      break;
    case 1704: p.NoDefaultWorkgroupEntry = b; break;

    // Security: both codes stay in the string-cipher form the control panel stored.
    case 1800: p.GlobalCode = AsText(v); break;
    case 1811: p.RequireGlobalCode = b; break;
    case 1812: p.LinkCode = AsText(v); break;

    // Ports: each tag first restores its defaults.
    case 2000: {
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
    case 2001: {
      p.IPXSocket = kDefaultIPXSocket;
      std::int32_t socket = 0;
      if (PortNumber(AsText(v), 0, socket)) p.IPXSocket = socket;
      break;
    }
    case 2003: {
      p.ServerTCPPort = kDefaultServerTCPPort;
      std::int32_t port = 0;
      if (PortNumber(AsText(v), 0, port)) p.ServerTCPPort = port;
      break;
    }

    // Status.
    case 2100: AddStatusMessage(AsText(v)); break;
    case 2102: status_box("CStatusDetails", b, &OptionsCache::StatusDetails); break;
    case 2103: status_box("CStatusDetails", !b, &OptionsCache::StatusDetails); break;
    case 2105: status_box("CStatusContact", b, &OptionsCache::StatusContact); break;
    case 2106: status_box("CStatusContact", !b, &OptionsCache::StatusContact); break;
    case 2108: status_box("CStatusTime", b, &OptionsCache::StatusTime); break;
    case 2109: status_box("CStatusTime", !b, &OptionsCache::StatusTime); break;
    case 2111: status_box("CStatusDate", b, &OptionsCache::StatusDate); break;
    case 2112: status_box("CStatusDate", !b, &OptionsCache::StatusDate); break;

    // Chat, GroupWise, NDS.
    case 2200: p.ChatTypeAheadDisabled = b; break;
    case 2202: p.ChatExportDisabled = b; break;
    case 2203: p.ChatPrintDisabled = b; break;
    case 2204: p.ChatCopyDisabled = b; break;
    case 2300: TopName(p.GWTopName, v); break;
    case 2301: p.GWEnabled = b; break;
    case 2400: p.NDSEnabled = b; break;
    case 2401: p.NDSExcludeGroups = b; break;
    case 2402: p.NDSExcludeContexts = b; break;

    default:
      if (item.tag >= 402 && item.tag <= 419) p.OptionsPageHidden[static_cast<std::size_t>(item.tag - 402)] = b;
      // Any other tag (the control panel's "Default" choices, 1411, 1502) is read and skipped.
      break;
  }
}

void SettingsBlockReader::AddWorkgroup(std::string_view name) {
  Guarded(log_, "AddWorkgroup", [&] {
    for (const auto& entry : state_.lists.Workgroups) {
      if (SameText(entry, name)) return;
    }
    FormControls& form = Form(settings_.options_form(), "options");
    state_.lists.Workgroups.emplace_back(name);
    form.AddItem("CWorkgroup", name);
  });
}

void SettingsBlockReader::AddStatusMessage(std::string_view text) {
  Guarded(log_, "AddStatusMessage", [&] {
    FormControls form(StatusFormDesign());
    windows_.OpenStatus(form);
    const std::vector<std::string> items = form.Items("CStatus");
    const bool present = std::any_of(items.begin(), items.end(), [&](const std::string& e) { return SameText(e, text); });
    if (!present) form.AddItem("CStatus", text);
    windows_.SaveStatus(form);
    windows_.CloseForm(form);
  });
}

}  // namespace tavrel::client
