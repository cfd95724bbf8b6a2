/*
 * Describes every item the settings block can carry: its number, how its value is read, and where
 * it sits in the control panel's pages. The consteval helpers BooleanTag and TextTag scan the
 * constexpr table during compilation, so each case label in the reader is checked against the
 * row's kind. FindSettingsTag and FindSettingsControl search the same rows at run time. Because
 * the rows follow writing order rather than numeric order (1012 precedes 1000, and 1701 follows
 * 1704), every lookup is a linear scan. The security constants at the end single out the three
 * tags kept to the program file.
 */
#pragma once
// The one table of the settings block's tags: the control panel builds its pages and writes the
// block from it, and the client's reader checks at compile time that every tag it applies stands
// here with the kind it reads. Rows stand in the order the control panel writes them.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrel::client {

// Five ways a value is written, reducing to two ways of reading it. kCheck and kRadio are Boolean,
// while kText, kList and kCode are text. A radio group's Default row, such as 100 or 1030, is
// written when chosen, but the reader has no case for it and skips it. kCode marks 1800 and 1812,
// whose text the reader stores without decoding.
enum class TagKind : std::uint8_t {
  kCheck,  // Boolean, written only when on
  kRadio,  // Boolean, written only for the button of its group that is on
  kText,   // text, always written
  kList,   // text, one pair per list entry
  kCode,   // text in string-cipher form; program file only
};

// Decides which of BooleanTag and TextTag accepts a tag. For example, 605 is kList, so
// TextTag(605) compiles and BooleanTag(605) does not.
inline constexpr bool IsBooleanKind(TagKind kind) { return kind == TagKind::kCheck || kind == TagKind::kRadio; }

// A literal row of the constexpr table. Radio-only fields default to empty and false, so check,
// text and list rows leave them out.
struct SettingsTag {
  // The number written with the value in the block. The rows are not sorted by it, and both
  // lookups return the first row that matches.
  std::int32_t tag;
  // Fixes whether the reader takes the value as a flag or as text, and is checked at compile time
  // for every tag the reader handles.
  TagKind kind;
  // One page can appear under several names with a "(continued)" suffix, and its rows need not be
  // adjacent. For example, 805 stands on "Domain (continued)" between rows of "Domain", and 1217
  // is on "Message" after the "Message (continued)" radios.
  std::string_view page;     // the control panel page (its tree node name)
  // FindSettingsControl matches this name exactly. It names the control panel's control, not the
  // client form control the reader sets (row 101 is RSplashNever, while the reader writes
  // CSplash).
  std::string_view control;  // the control panel's control name
  // For radios this is often just "Default", "Enabled" or "Disabled", so the caption alone does
  // not tell the rows apart; group and page do.
  std::string_view caption;  // check box or radio caption; empty for edit fields and lists
  // The same group text repeats across pages. For example, "Message:" is a group on Features -
  // Send, Features - Receive and Confirmations - Receive.
  std::string_view group;    // radio group (buttons of one group switch each other off)
  // For most groups the row marked on is Default. Features - Send, Macros, Shortcuts and
  // IdentitySource instead mark a named choice (1012-1017, 1405, 1408, 1603), and the reader does
  // apply those rows when they arrive.
  bool on = false;           // radio button that is on in the form as designed
};

namespace settings_tags_detail {
using K = TagKind;
// clang-format off
inline constexpr std::array kTags = {
  SettingsTag{100, K::kRadio, "General", "RSplashDefault", "Default", "Splash", true},
  SettingsTag{101, K::kRadio, "General", "RSplashNever", "Never show splash screen", "Splash"},
  SettingsTag{102, K::kRadio, "General", "RSplashAlways", "Always show splash screen", "Splash"},
  SettingsTag{103, K::kRadio, "General", "RMinimizeDefault", "Default", "Minimize", true},
  SettingsTag{104, K::kRadio, "General", "RMinimizeTray", "Always minimized in the system tray", "Minimize"},
  SettingsTag{105, K::kRadio, "General", "RMinimizeTask", "Always minimized in the task bar", "Minimize"},
  SettingsTag{200, K::kCheck, "Exit", "CExit", "Completely disable the ability to exit", ""},
  SettingsTag{201, K::kRadio, "Exit", "RExitConfirmDefault", "Default", "ExitConfirm", true},
  SettingsTag{202, K::kRadio, "Exit", "RExitConfirmAsk", "Always Ask", "ExitConfirm"},
  SettingsTag{203, K::kRadio, "Exit", "RExitConfirmExit", "Always Exit", "ExitConfirm"},
  SettingsTag{204, K::kRadio, "Exit", "RExitConfirmMinimize", "Always Minimize", "ExitConfirm"},
  SettingsTag{300, K::kCheck, "Restrictions", "CRestrictActivate", "Completely disable the ability to activate the client", ""},
  SettingsTag{301, K::kCheck, "Restrictions", "CRestrictTray", "Disable the tray icon", ""},
  SettingsTag{302, K::kCheck, "Restrictions", "CRestrictTrayMenu", "Disable access to the tray icon menu", ""},
  SettingsTag{303, K::kCheck, "Restrictions", "CRestrictDND", "Disable access to Do Not Disturb", ""},
  SettingsTag{304, K::kCheck, "Restrictions", "CRestrictStatusEdit", "Disable access to edit status messages", ""},
  SettingsTag{305, K::kCheck, "Restrictions", "CRestrictStatusChange", "Disable access to change your status", ""},
  SettingsTag{306, K::kCheck, "Restrictions", "CRestrictReplyEdit", "Disable access to edit auto reply messages", ""},
  SettingsTag{307, K::kCheck, "Restrictions", "CRestrictReplyChange", "Disable access to change your auto reply", ""},
  SettingsTag{308, K::kCheck, "Restrictions", "CRestrictLocations", "Disable access to modify locations", ""},
  SettingsTag{309, K::kCheck, "Restrictions", "CRestrictAutoAway", "Disable automatic away status", ""},
  SettingsTag{310, K::kCheck, "Restrictions", "CRestrictDisconnectBalloon", "Disable server disconnected balloon", ""},
  SettingsTag{400, K::kCheck, "Options", "COptionsDisable", "Completely disable access to Options.", ""},
  SettingsTag{401, K::kCheck, "Options", "COptionsRun", "Disable access to 'run when Windows starts'", ""},
  SettingsTag{402, K::kCheck, "Options", "COptionsNetwork", "Network", ""},
  SettingsTag{403, K::kCheck, "Options", "COptionsIdentity", "My Identity", ""},
  SettingsTag{404, K::kCheck, "Options", "COptionsGeneral", "General", ""},
  SettingsTag{405, K::kCheck, "Options", "COptionsStatus", "Status", ""},
  SettingsTag{406, K::kCheck, "Options", "COptionsContact", "Contact", ""},
  SettingsTag{407, K::kCheck, "Options", "COptionsFeatures", "Features", ""},
  SettingsTag{408, K::kCheck, "Options", "COptionsMyFiles", "My Files", ""},
  SettingsTag{409, K::kCheck, "Options", "COptionsDND", "Do Not Disturb", ""},
  SettingsTag{410, K::kCheck, "Options", "COptionsRemote", "Remote Control", ""},
  SettingsTag{411, K::kCheck, "Options", "COptionsHistory", "History", ""},
  SettingsTag{412, K::kCheck, "Options", "COptionsMessage", "Message", ""},
  SettingsTag{413, K::kCheck, "Options", "COptionsChat", "Chat", ""},
  SettingsTag{414, K::kCheck, "Options", "COptionsFonts", "Fonts", ""},
  SettingsTag{415, K::kCheck, "Options", "COptionsSounds", "Sounds", ""},
  SettingsTag{416, K::kCheck, "Options", "COptionsDirectory", "Directory", ""},
  SettingsTag{417, K::kCheck, "Options", "COptionsLocations", "Locations", ""},
  SettingsTag{418, K::kCheck, "Options", "COptionsAppShare", "AppShare", ""},
  SettingsTag{419, K::kCheck, "Options", "COptionsBalloons", "Balloons", ""},
  SettingsTag{500, K::kCheck, "Directory", "CDirectoryDisable", "Completely disable access to the directory", ""},
  SettingsTag{502, K::kCheck, "Directory", "CDirectoryDomain", "Windows NT/2000 Domain", ""},
  SettingsTag{504, K::kCheck, "Directory", "CDirectoryNDS", "NetWare NDS", ""},
  SettingsTag{507, K::kCheck, "Directory", "CDirectoryRemove", "Completely remove offline users from the directory", ""},
  SettingsTag{508, K::kCheck, "Directory", "CDirectoryADSI", "ADSI (Active Directory Services)", ""},
  SettingsTag{509, K::kCheck, "Directory", "CDirectoryStatus", "Completely disable the ability to receive user status", ""},
  SettingsTag{510, K::kCheck, "Directory", "CDirectoryMyShortcuts", "Show My Shortcuts on startup", ""},
  SettingsTag{511, K::kCheck, "Directory", "CDirectoryGW", "GroupWise", ""},
  SettingsTag{605, K::kList, "Networks", "CNetworkExclude", "", ""},
  SettingsTag{700, K::kRadio, "Protocol", "RProtocolDefault", "Default", "Protocol", true},
  SettingsTag{701, K::kRadio, "Protocol", "RProtocolIPX", "IPX/SPX", "Protocol"},
  SettingsTag{702, K::kRadio, "Protocol", "RProtocolIP", "IP", "Protocol"},
  SettingsTag{802, K::kText, "Domain", "EDomainDefaultServer", "", ""},
  SettingsTag{804, K::kCheck, "Domain", "CDomainInclude", "Always include the domain name in the directory", ""},
  SettingsTag{805, K::kText, "Domain (continued)", "EDomainTop", "", ""},
  SettingsTag{806, K::kText, "Domain", "EDomainNames", "", ""},
  SettingsTag{811, K::kCheck, "Domain", "CDomainEnable", "Enable support for Windows NT/2000 Domain", ""},
  SettingsTag{901, K::kText, "ADSI", "EADSITop", "", ""},
  SettingsTag{902, K::kText, "ADSI", "EADSIHosts", "", ""},
  SettingsTag{903, K::kCheck, "ADSI", "CADSIEnable", "Enable support for ADSI (Active Directory Services)", ""},
  SettingsTag{904, K::kCheck, "ADSI", "CADSIFlat", "Always use a flat ADSI directory structure", ""},
  SettingsTag{905, K::kCheck, "ADSI", "CADSIInclude", "Always include user under top level group", ""},
  SettingsTag{1012, K::kRadio, "Features - Send", "RSendMessageEnabled", "Enabled", "Message:", true},
  SettingsTag{1000, K::kRadio, "Features - Send", "RSendMessageDisabled", "Disabled", "Message:"},
  SettingsTag{1013, K::kRadio, "Features - Send", "RSendChatEnabled", "Enabled", "Chat:", true},
  SettingsTag{1001, K::kRadio, "Features - Send", "RSendChatDisabled", "Disabled", "Chat:"},
  SettingsTag{1014, K::kRadio, "Features - Send", "RSendAppShareEnabled", "Enabled", "AppShare:", true},
  SettingsTag{1002, K::kRadio, "Features - Send", "RSendAppShareDisabled", "Disabled", "AppShare:"},
  SettingsTag{1015, K::kRadio, "Features - Send", "RSendRemoteEnabled", "Enabled", "Remote Control:", true},
  SettingsTag{1003, K::kRadio, "Features - Send", "RSendRemoteDisabled", "Disabled", "Remote Control:"},
  SettingsTag{1016, K::kRadio, "Features - Send", "RSendAdminEnabled", "Enabled", "Remote Admin:", true},
  SettingsTag{1004, K::kRadio, "Features - Send", "RSendAdminDisabled", "Disabled", "Remote Admin:"},
  SettingsTag{1017, K::kRadio, "Features - Send", "RSendVoiceEnabled", "Enabled", "Voice:", true},
  SettingsTag{1010, K::kRadio, "Features - Send", "RSendVoiceDisabled", "Disabled", "Voice:"},
  SettingsTag{1030, K::kRadio, "Features - Receive", "RReceiveMessageDefault", "Default", "Message:", true},
  SettingsTag{1036, K::kRadio, "Features - Receive", "RReceiveMessageEnabled", "Enabled", "Message:"},
  SettingsTag{1005, K::kRadio, "Features - Receive", "RReceiveMessageDisabled", "Disabled", "Message:"},
  SettingsTag{1031, K::kRadio, "Features - Receive", "RReceiveChatDefault", "Default", "Chat:", true},
  SettingsTag{1037, K::kRadio, "Features - Receive", "RReceiveChatEnabled", "Enabled", "Chat:"},
  SettingsTag{1006, K::kRadio, "Features - Receive", "RReceiveChatDisabled", "Disabled", "Chat:"},
  SettingsTag{1032, K::kRadio, "Features - Receive", "RReceiveAppShareDefault", "Default", "AppShare:", true},
  SettingsTag{1038, K::kRadio, "Features - Receive", "RReceiveAppShareEnabled", "Enabled", "AppShare:"},
  SettingsTag{1007, K::kRadio, "Features - Receive", "RReceiveAppShareDisabled", "Disabled", "AppShare:"},
  SettingsTag{1033, K::kRadio, "Features - Receive", "RReceiveRemoteDefault", "Default", "Remote Control:", true},
  SettingsTag{1039, K::kRadio, "Features - Receive", "RReceiveRemoteEnabled", "Enabled", "Remote Control:"},
  SettingsTag{1008, K::kRadio, "Features - Receive", "RReceiveRemoteDisabled", "Disabled", "Remote Control:"},
  SettingsTag{1034, K::kRadio, "Features - Receive", "RReceiveAdminDefault", "Default", "Remote Admin:", true},
  SettingsTag{1040, K::kRadio, "Features - Receive", "RReceiveAdminEnabled", "Enabled", "Remote Admin:"},
  SettingsTag{1009, K::kRadio, "Features - Receive", "RReceiveAdminDisabled", "Disabled", "Remote Admin:"},
  SettingsTag{1035, K::kRadio, "Features - Receive", "RReceiveVoiceDefault", "Default", "Voice:", true},
  SettingsTag{1041, K::kRadio, "Features - Receive", "RReceiveVoiceEnabled", "Enabled", "Voice:"},
  SettingsTag{1011, K::kRadio, "Features - Receive", "RReceiveVoiceDisabled", "Disabled", "Voice:"},
  SettingsTag{1100, K::kRadio, "Confirmations - Receive", "RConfirmMessageDefault", "Default", "Message:", true},
  SettingsTag{1101, K::kRadio, "Confirmations - Receive", "RConfirmMessageEnabled", "Enabled", "Message:"},
  SettingsTag{1102, K::kRadio, "Confirmations - Receive", "RConfirmMessageDisabled", "Disabled", "Message:"},
  SettingsTag{1103, K::kRadio, "Confirmations - Receive", "RConfirmChatDefault", "Default", "Chat:", true},
  SettingsTag{1104, K::kRadio, "Confirmations - Receive", "RConfirmChatEnabled", "Enabled", "Chat:"},
  SettingsTag{1105, K::kRadio, "Confirmations - Receive", "RConfirmChatDisabled", "Disabled", "Chat:"},
  SettingsTag{1106, K::kRadio, "Confirmations - Receive", "RConfirmRunDefault", "Default", "Run:", true},
  SettingsTag{1107, K::kRadio, "Confirmations - Receive", "RConfirmRunEnabled", "Enabled", "Run:"},
  SettingsTag{1108, K::kRadio, "Confirmations - Receive", "RConfirmRunDisabled", "Disabled", "Run:"},
  SettingsTag{1109, K::kRadio, "Confirmations - Receive", "RConfirmRebootDefault", "Default", "Reboot:", true},
  SettingsTag{1110, K::kRadio, "Confirmations - Receive", "RConfirmRebootEnabled", "Enabled", "Reboot:"},
  SettingsTag{1111, K::kRadio, "Confirmations - Receive", "RConfirmRebootDisabled", "Disabled", "Reboot:"},
  SettingsTag{1112, K::kRadio, "Confirmations - Receive", "RConfirmTasksDefault", "Default", "Tasks:", true},
  SettingsTag{1113, K::kRadio, "Confirmations - Receive", "RConfirmTasksEnabled", "Enabled", "Tasks:"},
  SettingsTag{1114, K::kRadio, "Confirmations - Receive", "RConfirmTasksDisabled", "Disabled", "Tasks:"},
  SettingsTag{1115, K::kRadio, "Confirmations - Receive", "RConfirmAppShareDefault", "Default", "AppShare:", true},
  SettingsTag{1116, K::kRadio, "Confirmations - Receive", "RConfirmAppShareEnabled", "Enabled", "AppShare:"},
  SettingsTag{1117, K::kRadio, "Confirmations - Receive", "RConfirmAppShareDisabled", "Disabled", "AppShare:"},
  SettingsTag{1118, K::kRadio, "Confirmations - Receive", "RConfirmRemoteDefault", "Default", "Remote:", true},
  SettingsTag{1119, K::kRadio, "Confirmations - Receive", "RConfirmRemoteEnabled", "Enabled", "Remote:"},
  SettingsTag{1120, K::kRadio, "Confirmations - Receive", "RConfirmRemoteDisabled", "Disabled", "Remote:"},
  SettingsTag{1121, K::kRadio, "Confirmations - Receive", "RConfirmVoiceDefault", "Default", "Voice:", true},
  SettingsTag{1122, K::kRadio, "Confirmations - Receive", "RConfirmVoiceEnabled", "Enabled", "Voice:"},
  SettingsTag{1123, K::kRadio, "Confirmations - Receive", "RConfirmVoiceDisabled", "Disabled", "Voice:"},
  SettingsTag{1124, K::kCheck, "Confirmations - Send", "CConfirmMultiple", "Always require confirmations for multiple recipients", ""},
  SettingsTag{1200, K::kText, "Message", "EMessageSave", "", ""},
  SettingsTag{1202, K::kCheck, "Message", "CMessageAttach", "Disable the ability to send file attachments", ""},
  SettingsTag{1203, K::kCheck, "Message", "CMessageReply", "Disable the ability to reply or forward", ""},
  SettingsTag{1204, K::kCheck, "Message", "CMessageRecipients", "Disable the ability to modify the recipients", ""},
  SettingsTag{1205, K::kCheck, "Message", "CMessageSubject", "Disable the subject", ""},
  SettingsTag{1206, K::kCheck, "Message", "CMessageSaver", "Suspend the screensaver to display messages", ""},
  SettingsTag{1207, K::kCheck, "Message", "CMessageSender", "Always use sender's name as message caption", ""},
  SettingsTag{1208, K::kCheck, "Message", "CMessageExport", "Disable the ability to export messages", ""},
  SettingsTag{1209, K::kRadio, "Message (continued)", "RMessageShowDefault", "Default", "MessageShow", true},
  SettingsTag{1210, K::kRadio, "Message (continued)", "RMessageShow", "Always show", "MessageShow"},
  SettingsTag{1211, K::kRadio, "Message (continued)", "RMessageShowInactive", "Always show inactive", "MessageShow"},
  SettingsTag{1212, K::kRadio, "Message (continued)", "RMessagePrompt", "Always prompt before showing", "MessageShow"},
  SettingsTag{1213, K::kRadio, "Message (continued)", "RMessageHide", "Always hide", "MessageShow"},
  SettingsTag{1214, K::kRadio, "Message (continued)", "RMessageWindowDefault", "Default", "MessageWindow", true},
  SettingsTag{1215, K::kRadio, "Message (continued)", "RMessageSingle", "Single Window", "MessageWindow"},
  SettingsTag{1216, K::kRadio, "Message (continued)", "RMessageCascade", "Cascade Windows", "MessageWindow"},
  SettingsTag{1217, K::kCheck, "Message", "CMessageHeader", "Always show message header details when replying", ""},
  SettingsTag{1300, K::kText, "Sounds", "ESoundMessage", "", ""},
  SettingsTag{1301, K::kText, "Sounds", "ESoundChatSess", "", ""},
  SettingsTag{1302, K::kCheck, "Sounds", "CSoundMessageCont", "Continuous", ""},
  SettingsTag{1303, K::kText, "Sounds", "ESoundChatMsg", "", ""},
  SettingsTag{1304, K::kCheck, "Sounds", "CSoundChatMsgCont", "Continuous", ""},
  SettingsTag{1400, K::kText, "My Files", "EMyFilesDefault", "", ""},
  SettingsTag{1401, K::kRadio, "My Files (continued)", "RHistoryDefault", "Default", "History:", true},
  SettingsTag{1402, K::kRadio, "My Files (continued)", "RHistoryEnabled", "Enabled", "History:"},
  SettingsTag{1403, K::kRadio, "My Files (continued)", "RHistoryDisabled", "Disabled", "History:"},
  SettingsTag{1405, K::kRadio, "My Files (continued)", "RMacrosEnabled", "Enabled", "Macros:", true},
  SettingsTag{1406, K::kRadio, "My Files (continued)", "RMacrosDisabled", "Disabled", "Macros:"},
  SettingsTag{1408, K::kRadio, "My Files (continued)", "RShortcutsEnabled", "Enabled", "Shortcuts:", true},
  SettingsTag{1409, K::kRadio, "My Files (continued)", "RShortcutsDisabled", "Disabled", "Shortcuts:"},
  SettingsTag{1411, K::kRadio, "My Files", "RMyFilesDefault", "Default", "MyFiles", true},
  SettingsTag{1412, K::kRadio, "My Files", "RMyFilesProgramFiles", "Program Files", "MyFiles"},
  SettingsTag{1413, K::kRadio, "My Files", "RMyFilesAppData", "Documents and Settings", "MyFiles"},
  SettingsTag{1414, K::kRadio, "My Files", "RMyFilesSpecify", "Specify the location for user personal files.", "MyFiles"},
  SettingsTag{1415, K::kCheck, "My Files (continued)", "CMyFilesLocations", "Always use a shared MyLocations file that is maintained with the shared client application", ""},
  SettingsTag{1416, K::kRadio, "My Files", "RMyFilesProfile", "Windows Profile", "MyFiles"},
  SettingsTag{1417, K::kCheck, "My Files (continued)", "CMyFilesShortcuts", "Always create a shortcut icon in the startup folder and on the desktop of Windows.", ""},
  SettingsTag{1418, K::kRadio, "My Files", "RMyFilesNDSHome", "NetWare NDS Home Directory", "MyFiles"},
  SettingsTag{1500, K::kList, "Advanced Protocol", "CIPX", "", ""},
  SettingsTag{1501, K::kList, "Advanced Protocol", "CIP", "", ""},
  SettingsTag{1502, K::kRadio, "Advanced Protocol", "RAdvancedDefault", "Default", "Advanced", true},
  SettingsTag{1503, K::kRadio, "Advanced Protocol", "RAdvancedBroadcasting", "Broadcasting", "Advanced"},
  SettingsTag{1504, K::kRadio, "Advanced Protocol", "RAdvancedMulticasting", "Multicasting", "Advanced"},
  SettingsTag{1505, K::kText, "Advanced Protocol", "EMultiAddr", "", ""},
  SettingsTag{1506, K::kText, "Advanced Protocol", "EMultiTTL", "", ""},
  SettingsTag{1600, K::kRadio, "Identity", "RIdentityDefault", "Default", "Identity", true},
  SettingsTag{1601, K::kRadio, "Identity", "RIdentityFirst", "On the first run, set the user's initial identity", "Identity"},
  SettingsTag{1602, K::kRadio, "Identity", "RIdentityAlways", "On each run, set the user's identity", "Identity"},
  SettingsTag{1603, K::kRadio, "Identity", "RIdentityMachine", "Machine name", "IdentitySource", true},
  SettingsTag{1604, K::kRadio, "Identity", "RIdentityLogin", "Login name", "IdentitySource"},
  SettingsTag{1605, K::kRadio, "Identity", "RIdentityNDS", "NDS full name", "IdentitySource"},
  SettingsTag{1606, K::kRadio, "Identity", "RIdentityDomain", "Domain full name", "IdentitySource"},
  SettingsTag{1607, K::kRadio, "Identity", "RIdentityADSI", "ADSI full name", "IdentitySource"},
  SettingsTag{1608, K::kRadio, "Identity", "RIdentityGW", "GroupWise display name", "IdentitySource"},
  SettingsTag{1609, K::kRadio, "Identity", "RIdentityAccount", "Account name", "IdentitySource"},
  SettingsTag{1700, K::kCheck, "Workgroups", "CWorkgroupsDisable", "Disable the ability to modify workgroups", ""},
  SettingsTag{1702, K::kCheck, "Workgroups", "CWorkgroupsRestrict", "Use only the workgroups specified below", ""},
  SettingsTag{1703, K::kCheck, "Workgroups", "CWorkgroupsNeighbor", "Always include the default network workgroup", ""},
  SettingsTag{1704, K::kCheck, "Workgroups", "CWorkgroupsExclude", "Always exclude the default 'Users' workgroup", ""},
  SettingsTag{1701, K::kList, "Workgroups", "CWorkgroups", "", ""},
  SettingsTag{1800, K::kCode, "Security", "ESecurityGlobal", "", ""},
  SettingsTag{1811, K::kCheck, "Security", "CSecurityGlobalRequire", "Always require matching global code", ""},
  SettingsTag{1812, K::kCode, "Security", "ESecurityLink", "", ""},
  SettingsTag{2000, K::kText, "Protocol", "EUDPBBasePort", "", ""},
  SettingsTag{2001, K::kText, "Protocol", "EIPXBBasePort", "", ""},
  SettingsTag{2003, K::kText, "Protocol", "ESTCPBasePort", "", ""},
  SettingsTag{2100, K::kList, "Status", "CStatus", "", ""},
  SettingsTag{2101, K::kRadio, "Status", "RStatusDetailsDefault", "Default", "User details:", true},
  SettingsTag{2102, K::kRadio, "Status", "RStatusDetailsEnabled", "Enabled", "User details:"},
  SettingsTag{2103, K::kRadio, "Status", "RStatusDetailsDisabled", "Disabled", "User details:"},
  SettingsTag{2104, K::kRadio, "Status", "RStatusContactDefault", "Default", "Contact info:", true},
  SettingsTag{2105, K::kRadio, "Status", "RStatusContactEnabled", "Enabled", "Contact info:"},
  SettingsTag{2106, K::kRadio, "Status", "RStatusContactDisabled", "Disabled", "Contact info:"},
  SettingsTag{2107, K::kRadio, "Status", "RStatusTimeDefault", "Default", "Time stamp:", true},
  SettingsTag{2108, K::kRadio, "Status", "RStatusTimeEnabled", "Enabled", "Time stamp:"},
  SettingsTag{2109, K::kRadio, "Status", "RStatusTimeDisabled", "Disabled", "Time stamp:"},
  SettingsTag{2110, K::kRadio, "Status", "RStatusDateDefault", "Default", "Date stamp:", true},
  SettingsTag{2111, K::kRadio, "Status", "RStatusDateEnabled", "Enabled", "Date stamp:"},
  SettingsTag{2112, K::kRadio, "Status", "RStatusDateDisabled", "Disabled", "Date stamp:"},
  SettingsTag{2200, K::kCheck, "Chat", "CChatAhead", "Disable type-ahead feature for chat messages", ""},
  SettingsTag{2202, K::kCheck, "Chat", "CChatExport", "Disable the ability to export chat ", ""},
  SettingsTag{2203, K::kCheck, "Chat", "CChatPrint", "Disable the ability to print chat ", ""},
  SettingsTag{2204, K::kCheck, "Chat", "CChatCopy", "Disable the ability to copy within chat ", ""},
  SettingsTag{2300, K::kText, "GroupWise", "EGWTop", "", ""},
  SettingsTag{2301, K::kCheck, "GroupWise", "CGWEnable", "Enable support for GroupWise", ""},
  SettingsTag{2400, K::kCheck, "NetWare NDS", "CNDSEnable", "Enable support for NetWare NDS", ""},
  SettingsTag{2401, K::kCheck, "NetWare NDS", "CNDSExcludeGroups", "Exclude group memberships ", ""},
  SettingsTag{2402, K::kCheck, "NetWare NDS", "CNDSExcludeContext", "Exclude user contexts", ""},
};
// clang-format on

// Whether the table holds the tag with a Boolean kind (`boolean`) or a text kind. No pointers:
// a sanitizer build cannot compare those in a constant expression.
consteval bool HoldsTag(std::int32_t tag, bool boolean) {
  // Runs only during compilation, over every row in written order.
  for (const SettingsTag& row : kTags) {
    // The first row with the tag decides. The result is whether that row's kind falls on the
    // requested side.
    if (row.tag == tag) return IsBooleanKind(row.kind) == boolean;
  }
  // An absent tag fails both kinds, so BooleanTag and TextTag alike reject a number the table
  // never writes, such as 1410.
  return false;
}
}  // namespace settings_tags_detail

// Every row, in the order the block is written.
inline constexpr std::span<const SettingsTag> SettingsTags() { return settings_tags_detail::kTags; }
// The row of a tag, or nullptr for a tag that is never written.
const SettingsTag* FindSettingsTag(std::int32_t tag);
// Returns the first row whose control name matches exactly and case-sensitively, or nullptr when
// no row has that name.
const SettingsTag* FindSettingsControl(std::string_view control);

// For the reader's cases: each names a tag of the table and fails to compile when the table
// does not hold it with a kind of that reading.
consteval std::int32_t BooleanTag(std::int32_t tag) {
  // A throw reached during a consteval call makes the call not a constant expression, so a wrong
  // or absent tag stops the build at the case label. The string only shows up in the compiler's
  // diagnostic.
  if (!settings_tags_detail::HoldsTag(tag, true)) throw "not a Boolean tag of the settings table";
  // Returned unchanged, so the call can serve directly as a case label.
  return tag;
}
consteval std::int32_t TextTag(std::int32_t tag) {
  // Accepts kText, kList and kCode rows, so list entries and the stored codes share this reading.
  if (!settings_tags_detail::HoldsTag(tag, false)) throw "not a text tag of the settings table";
  return tag;
}

// The three tags that travel only in the program file.
inline constexpr std::int32_t kTagGlobalCode = 1800;
// Unlike its neighbours, 1811 is a kCheck row, so the reader takes it through BooleanTag while
// 1800 and 1812 use TextTag.
inline constexpr std::int32_t kTagRequireGlobalCode = 1811;
inline constexpr std::int32_t kTagLinkCode = 1812;
// True for exactly these three numbers, regardless of the row's kind.
inline constexpr bool IsSecurityTag(std::int32_t tag) {
  return tag == kTagGlobalCode || tag == kTagRequireGlobalCode || tag == kTagLinkCode;
}

}  // namespace tavrel::client
