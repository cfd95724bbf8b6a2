#pragma once
// The administrator's policy, read from the settings block at every start and never changed
// after start-up.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel {
class TaggedRecord;
}

namespace tavrel::client {

// Feature categories of the send and receive states.
enum FeatureCategory : int {
  kFeatureMessage = 1,
  kFeatureChat = 2,
  kFeatureRemoteAdmin = 4,
  kFeatureRemoteControl = 5,
  kFeatureAppShare = 6,
  kFeatureVoice = 7,
};

// Confirmation kinds.
enum ConfirmKind : int {
  kConfirmMessage = 1,
  kConfirmChat = 2,
  kConfirmRemoteControl = 5,
  kConfirmAppShare = 6,
  kConfirmVoice = 7,
  kConfirmRun = 11,
  kConfirmReboot = 12,
  kConfirmTasks = 13,
};

inline constexpr std::int32_t kDefaultUDPBasePort = 35004;  // broadcast; multicast + 1, unicast + 2
inline constexpr std::int32_t kDefaultIPXSocket = 25004;
inline constexpr std::int32_t kDefaultServerTCPPort = 35000;
inline constexpr std::int32_t kLoopbackControlPort = 35007;

// The options pages that tags 402 to 419 hide, in tag order.
inline constexpr std::array<const char*, 18> kOptionsPages = {
    "Network", "My Identity", "General",  "Status", "Contact", "Features",  "My Files", "Do Not Disturb", "Remote Control",
    "History", "Message",     "Chat",     "Fonts",  "Sounds",  "Directory", "Locations", "AppShare",      "Balloons"};

struct ClientPolicy {
  // Indexed by category (1-7) and kind (1-13); other slots unused.
  std::array<int, 8> SendState{0, 1, 1, 0, 1, 1, 1, 1};
  std::array<int, 8> ReceiveState{};
  // Set by tags 1000-1004 and 1010: the feature's menu and side-bar items are hidden.
  std::array<bool, 8> SendItemsHidden{};
  std::array<bool, 14> ConfirmUseOption{true, true, true, true, true, true, true,
                                        true, true, true, true, true, true, true};
  std::array<bool, 14> ConfirmRequired{};
  bool ConfirmMultipleRecipients = false;  // 1124

  // Start, exit and restrictions.
  bool ExitDisabled = false;                // 200
  bool ActivationDisabled = false;          // 300
  bool TrayIconDisabled = false;            // 301
  bool TrayMenuDisabled = false;            // 302
  bool DoNotDisturbHidden = false;          // 303
  bool StatusEditHidden = false;            // 304
  bool StatusChangeHidden = false;          // 305
  bool AutoReplyEditDisabled = false;       // 306
  bool AutoReplyChangeHidden = false;       // 307
  bool LocationsLocked = false;             // 308
  bool AutoAwayDisabled = false;            // 309
  bool DisconnectBalloonDisabled = false;   // 310
  bool OptionsDisabled = false;             // 400
  bool InstallOptionDisabled = false;       // 401
  std::array<bool, 18> OptionsPageHidden{}; // 402-419, see kOptionsPages

  // Directory.
  bool DirectoryDisabled = false;      // 500
  bool DomainObjectsHidden = false;    // 502
  bool NDSObjectsHidden = false;       // 504
  bool RemoveOfflineUsers = false;     // 507
  bool ADSIObjectsHidden = false;      // 508
  bool StatusReceiveDisabled = false;  // 509
  bool ShowShortcutsAtStart = false;   // 510
  bool GWObjectsHidden = false;        // 511
  std::vector<std::string> ExcludedNetworks;  // 605: upper case, sorted, unique

  // Directory services.
  std::string DomainServer;                  // 802
  bool DomainAlwaysInclude = false;          // 804
  std::string DomainTopName = "Domain";      // 805
  std::string DomainNames;                   // 806, ";"-separated
  bool DomainEnabled = false;                // 811
  std::string ADSITopName = "ADSI";          // 901
  std::string ADSIHosts;                     // 902, ";"-separated
  bool ADSIEnabled = false;                  // 903
  bool ADSIFlat = false;                     // 904
  bool ADSIIncludeUser = false;              // 905
  std::string GWTopName = "GroupWise Address Book";  // 2300
  bool GWEnabled = false;                    // 2301
  bool NDSEnabled = false;                   // 2400
  bool NDSExcludeGroups = false;             // 2401
  bool NDSExcludeContexts = false;           // 2402

  // Messages.
  std::string ExportFolder;           // 1200, expanded
  bool AttachmentsDisabled = false;   // 1202
  bool ReplyDisabled = false;         // 1203
  bool RecipientsLocked = false;      // 1204
  bool SubjectDisabled = false;       // 1205
  bool CloseScreenSaver = false;      // 1206
  bool SenderCaption = false;         // 1207
  bool ExportDisabled = false;        // 1208
  bool MessageAlwaysShow = false;     // 1210
  bool MessageShowInactive = false;   // 1211
  bool MessagePrompt = false;         // 1212
  bool MessageHide = false;           // 1213
  bool MessageSingleWindow = false;   // 1215
  bool MessageCascadeWindows = false; // 1216
  bool ReplyHeaderAlways = false;     // 1217

  // My Files.
  std::string SpecifiedFolder;      // 1400
  bool HistoryLocked = false;       // 1402/1403 preset and lock the history box
  bool MacrosEnabled = true;        // 1405/1406
  bool NewMacroItemHidden = false;  // 1406
  bool ShortcutsEnabled = true;     // 1408/1409
  bool FolderProgramFiles = false;  // 1412
  bool FolderAppData = false;       // 1413
  bool FolderSpecified = false;     // 1414
  bool SharedLocations = false;     // 1415
  bool FolderProfile = false;       // 1416
  bool CreateShortcuts = false;     // 1417
  bool FolderNDSHome = false;       // 1418

  // Identity.
  bool IdentityFirstRun = false;  // 1601
  bool IdentityEachRun = false;   // 1602
  bool IdentityMachine = false;   // 1603
  bool IdentityLogon = false;     // 1604
  bool IdentityNDS = false;       // 1605
  bool IdentityDomain = false;    // 1606
  bool IdentityADSI = false;      // 1607
  bool IdentityGW = false;        // 1608
  bool IdentityAccount = false;   // 1609

  // Workgroups.
  bool WorkgroupsLocked = false;          // 1700
  bool NoDefaultWorkgroupEntry = false;   // 1704

  // Security: both codes as stored, in string-cipher form.
  Bytes GlobalCode;                // 1800
  bool RequireGlobalCode = false;  // 1811
  Bytes LinkCode;                  // 1812

  // Ports.
  std::int32_t UDPBroadcastPort = kDefaultUDPBasePort;      // 2000
  std::int32_t UDPMulticastPort = kDefaultUDPBasePort + 1;
  std::int32_t UDPUnicastPort = kDefaultUDPBasePort + 2;
  std::int32_t IPXSocket = kDefaultIPXSocket;               // 2001
  std::int32_t ServerTCPPort = kDefaultServerTCPPort;       // 2003

  // Chat.
  bool ChatTypeAheadDisabled = false;  // 2200
  bool ChatExportDisabled = false;     // 2202
  bool ChatPrintDisabled = false;      // 2203
  bool ChatCopyDisabled = false;       // 2204

  // Policy tests.
  bool cFeatureSendAllowed(int category) const;
  // `user_allows`: the user's own allow option of the category.
  bool cFeatureAllowed(int category, bool user_allows) const;
  // `user_confirms`: the user's own confirmation option of the kind.
  bool bMustConfirmReceive(int kind, bool user_confirms) const;
  bool IsExcludedNetwork(std::string_view object_path) const;

  bool operator==(const ClientPolicy&) const = default;
};

// The port of a server address that names none: the settings block's, where it is a port.
inline std::int32_t DefaultServerPort(const ClientPolicy& policy) {
  return policy.ServerTCPPort >= 1 && policy.ServerTCPPort <= 65535 ? policy.ServerTCPPort : kDefaultServerTCPPort;
}

// True when the code (string-cipher form) equals GlobalCode, or when no GlobalCode is set and
// none is required.
bool cValidGlobalCode(const ClientPolicy& policy, ByteView code);
// True only when LinkCode is set and equals the code (string-cipher form).
bool cValidLinkCode(const ClientPolicy& policy, ByteView code);
// Overwrites every tag-2 value of the record with zero bytes, all else unchanged.
void cWipeCodes(TaggedRecord& record);

}  // namespace tavrel::client
