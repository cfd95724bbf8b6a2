/*
 * Holds the fixed tables the main window is built from: the page layouts in tree order, the five
 * list editors, and the four network switches with the controls each one enables. Each table is a
 * function-local static, built on its first call and returned as a span over that static storage,
 * so callers may keep the span for the life of the program. Every string is a string_view over a
 * literal, and literals also live for the whole program. The short helpers in the anonymous
 * namespace only shorten the page table, and nothing outside this file sees them.
 */
#include "controlpanel/window/page_layout.h"

#include <array>

namespace tavrel::controlpanel {
namespace {

using K = PageEntry::Kind;
// Makes an entry that places one tag-table control on the page. The label is shown before an edit
// field, and the note after it or beside a radio button; both default to empty. So C("CExit")
// places a control with neither, while C("ESTCPBasePort", "Server (OutP):", "(Default=35000)")
// puts the caption before the port field and the default after it.
PageEntry C(std::string_view control, std::string_view label = {}, std::string_view note = {}) {
  return {K::kControl, control, label, note};
}
// Column and Row both name a radio group. Column stacks its buttons; Row shows the group's name
// first and then the buttons side by side, which is why Row names such as "History:" carry their
// own colon.
PageEntry Column(std::string_view group) { return {K::kColumn, group}; }
PageEntry Row(std::string_view group) { return {K::kRow, group}; }
// Makes a paragraph of descriptive text placed between controls, as the Sounds and Domain pages
// use to describe the field that follows. The text travels in the entry's name field.
PageEntry T(std::string_view text) { return {K::kText, text}; }

// Turns a list of check box names into one control entry each, in the given order, with no label
// or note; an empty list gives a section with no entries. The section's column count, not this
// helper, decides how many columns the boxes fill.
std::vector<PageEntry> Checks(std::initializer_list<std::string_view> controls) {
  std::vector<PageEntry> out;
  for (auto c : controls) out.push_back(C(c));
  return out;
}

// Builds the page table once, on the first call, as a function-local static; later calls return
// the same vector. Each PageLayout lists node name, title bar text, depth and sections. Each
// section lists heading, text, entries and an optional column count. All of these are filled by
// position, so swapping two strings swaps their roles.
const std::vector<PageLayout>& Build() {
  // Order is tree order, and depth is read against it: a depth-1 page is a child of the nearest
  // depth-0 page above it. So Exit through Status hang under General, Domain through Advanced
  // Protocol hang under Networks, and the rest are top nodes; moving a depth-1 page past another
  // top node moves it under that node. The Restrictions, Options and Directory check box sections
  // pass column counts of 2, 3 and 2, and every other section uses one column. The IP section of
  // Advanced Protocol has empty text and holds a Row named Advanced followed by the sub-pages
  // entry named PIP.
  static const std::vector<PageLayout> pages = {
      {"General", "  General", 0,
       {{"Splash", "Display the splash screen on startup.  Default allows the user to decide in options.",
         {Column("Splash")}},
        {"Tray", "Start minimized in the system tray or task bar.  Default allows the user to decide in options.",
         {Column("Minimize")}}}},
      {"Exit", "  Exit", 1,
       {{"General", "General preferences that control exiting the program.", {C("CExit")}},
        {"Confirm", "Specify the result when selecting exit from the close button.  Default allows the user to decide in options.",
         {Column("ExitConfirm")}}}},
      {"Restrictions", "  Restrictions", 1,
       {{"Activate", "Specify general restrictions for the client program.", {C("CRestrictActivate")}},
        {"Specific", "Disable common features within the client.",
         Checks({"CRestrictTray", "CRestrictTrayMenu", "CRestrictDND", "CRestrictStatusEdit", "CRestrictStatusChange",
                 "CRestrictReplyEdit", "CRestrictReplyChange", "CRestrictLocations", "CRestrictAutoAway",
                 "CRestrictDisconnectBalloon"}),
         2}}},
      {"Options", "  Options", 1,
       {{"General", "General preferences for controlling options.", Checks({"COptionsDisable", "COptionsRun"})},
        {"Disable", "Disable specific pages within Options.",
         Checks({"COptionsNetwork", "COptionsIdentity", "COptionsGeneral", "COptionsStatus", "COptionsContact",
                 "COptionsFeatures", "COptionsMyFiles", "COptionsDND", "COptionsRemote", "COptionsHistory",
                 "COptionsMessage", "COptionsChat", "COptionsFonts", "COptionsSounds", "COptionsDirectory",
                 "COptionsLocations", "COptionsAppShare", "COptionsBalloons"}),
         3}}},
      {"Workgroups", "  Workgroups", 1,
       {{"General", "General preferences for workgroups.",
         Checks({"CWorkgroupsDisable", "CWorkgroupsRestrict", "CWorkgroupsNeighbor", "CWorkgroupsExclude"})},
        {"Workgroups", "Specify one or more workgroups to be included by default.", {C("CWorkgroups")}}}},
      {"My Files", "  My Files", 1,
       {{"General",
         "Specify the location path for user personal files.  If you are sharing the client application from a file "
         "server provide the unique path to client personal files.",
         {C("RMyFilesDefault", {}, "Allow the user to decide in options."),
          C("RMyFilesProgramFiles", {}, "Use the program directory on the default drive."),
          C("RMyFilesAppData", {}, "Use the logon user's local settings, application data directory on the default drive."),
          C("RMyFilesProfile", {}, "Use the logon user's roaming Windows profile directory."),
          C("RMyFilesNDSHome", {}, "Use the logon user's NDS home directory."), C("RMyFilesSpecify"),
          C("EMyFilesDefault")}}}},
      {"My Files (continued)", "  My Files (continued)", 1,
       {{"General", "Specify the general preferences for the creation and usage of MyFiles.",
         Checks({"CMyFilesLocations", "CMyFilesShortcuts"})},
        {"Features",
         "Specify whether user specific personal files are always enabled, disabled or selected by the user.  Default "
         "allows the user to decide in options.",
         {Row("History:"), Row("Macros:"), Row("Shortcuts:")}}}},
      {"Status", "  Status", 1,
       {{"Messages", "Specify one or more personal status messages to be included by default.", {C("CStatus")}},
        {"Options", "Specify the details for status messages.  Default allows the user to decide in options.",
         {Row("User details:"), Row("Contact info:"), Row("Time stamp:"), Row("Date stamp:")}}}},
      {"Features - Send", "  Features (Send)", 0,
       {{"Send", "Disable the ability to access or send the following features.  A disabled feature will be removed.",
         {Row("Message:"), Row("Chat:"), Row("AppShare:"), Row("Remote Control:"), Row("Remote Admin:"), Row("Voice:")}}}},
      {"Features - Receive", "  Features (Receive)", 0,
       {{"Receive",
         "Disable the ability to receive the following features.  Selecting default allows the user to decide in options.",
         {Row("Message:"), Row("Chat:"), Row("AppShare:"), Row("Remote Control:"), Row("Remote Admin:"), Row("Voice:")}}}},
      {"Confirmations - Send", "  Confirmations (Send)", 0,
       {{"Confirm", "Specify whether confirmations are required when sending to multiple recipients or groups.",
         {C("CConfirmMultiple")}}}},
      {"Confirmations - Receive", "  Confirmations (Receive)", 0,
       {{"Confirm",
         "Specify whether receive confirmations are optional, required or removed for each feature.  Default allows "
         "the user to decide in options.",
         {Row("Message:"), Row("Chat:"), Row("Run:"), Row("Reboot:"), Row("Tasks:"), Row("AppShare:"), Row("Remote:"),
          Row("Voice:")}}}},
      {"Sounds", "  Sounds", 0,
       {{"Message", "Play the following sound on new messages.", {C("ESoundMessage"), C("CSoundMessageCont")}},
        {"Chat", "Play the following sound on new chat sessions.",
         {C("ESoundChatSess"), T("Play the following sound when receiving a chat message."), C("ESoundChatMsg"),
          C("CSoundChatMsgCont")}}}},
      {"Message", "  Message", 0,
       {{"General", "General preferences for messages.",
         Checks({"CMessageAttach", "CMessageReply", "CMessageRecipients", "CMessageSubject", "CMessageSaver",
                 "CMessageSender", "CMessageExport", "CMessageHeader"})},
        {"Save To", "Specify the default save location for messages.", {C("EMessageSave")}}}},
      {"Message (continued)", "  Message (continued)", 0,
       {{"General", "Display new messages using the following preferences.  Default allows the user to decide in options.",
         {Column("MessageShow")}},
        {"Windowed",
         "Display new messages within a single window or multiple cascaded windows.  Default allows the user to decide "
         "in options.",
         {Column("MessageWindow")}}}},
      {"Chat", "  Chat", 0,
       {{"General", "General preferences for chat.", Checks({"CChatAhead", "CChatExport", "CChatPrint", "CChatCopy"})}}},
      {"Networks", "  Networks", 0,
       {{"Objects",
         "Disable specific directory objects so they cannot be used as recipients for communications.  Specify the "
         "object name to be excluded from communications.  (ex: W=Users)",
         {C("CNetworkExclude")}}}},
      {"Domain", "  Domain", 1,
       {{"General", "General preferences for domains.", Checks({"CDomainEnable", "CDomainInclude"})},
        {"Domain",
         "Specify the domain name for this network.  Multiple domains and trusted domains can be specified by "
         "separating each entry with a semicolon.",
         {C("EDomainNames"),
          T("Specify the name of the domain controller server for the default domain on this network.  This optional "
            "field is used to specify a named domain controller to use.  Leave this field blank to automatically "
            "locate the nearest domain controller."),
          C("EDomainDefaultServer")}}}},
      {"Domain (continued)", "  Domain (continued)", 1,
       {{"Directory",
         "Specify the optional top level group name in the directory for Domains.  Use the reserved word 'none' to "
         "remove the top level group.",
         {C("EDomainTop")}}}},
      {"ADSI", "  ADSI", 1,
       {{"General", "General preferences for Active Directory services.",
         Checks({"CADSIEnable", "CADSIFlat", "CADSIInclude"})},
        {"ADSI",
         "Specify the host name or address of the Active Directory server for this network.  For multiple domains in "
         "a forest or global catalog servers, specify each host name separated by a semicolon.",
         {C("EADSIHosts")}},
        {"Directory",
         "Specify the optional top level group name in the directory for ADSI.  Use the reserved word 'none' to remove "
         "the top level group.",
         {C("EADSITop")}}}},
      {"NetWare NDS", "  NetWare NDS", 1,
       {{"General", "General preferences for NetWare NDS.",
         Checks({"CNDSEnable", "CNDSExcludeGroups", "CNDSExcludeContext"})}}},
      {"GroupWise", "  GroupWise", 1,
       {{"General", "Specify general preferences and options for GroupWise compatibility.", {C("CGWEnable")}},
        {"Group", "Specify the top level group name for GroupWise.  Use the reserved word 'none' to remove the top level group.",
         {C("EGWTop")}}}},
      {"Identity", "  Identity", 1,
       {{"Identity",
         "Allow the user to control their own identity or set the identity using network directory information.  "
         "Default allows the user to decide in options.",
         {Column("Identity")}},
        {"Network", "Specify the source of the user's identity information.", {Column("IdentitySource")}}}},
      {"Directory", "  Directory", 1,
       {{"General", "General preferences for controlling the directory.",
         Checks({"CDirectoryDisable", "CDirectoryRemove", "CDirectoryStatus", "CDirectoryMyShortcuts"})},
        {"Specific",
         "Disable support for specific directories.  Users can continue to receive communications for objects within "
         "the directory, but they will not be provided with a list of objects.",
         Checks({"CDirectoryDomain", "CDirectoryNDS", "CDirectoryADSI", "CDirectoryGW"}), 2}}},
      {"Protocol", "  Protocol", 1,
       {{"Protocol", "Specify the default protocol for peer communications.  Default allows the user to decide in options.",
         {Column("Protocol")}},
        {"UDP Ports", "Specify base ports for peer UDP communications.",
         {C("EIPXBBasePort", "IPX (InP/OutP):", "(Default=25004)"),
          C("EUDPBBasePort", "IP (InP/OutP):", "(Default=35004-35006)")}},
        {"TCP Ports", "Specify base ports for server TCP communications.",
         {C("ESTCPBasePort", "Server (OutP):", "(Default=35000)")}}}},
      {"Advanced Protocol", "  Advanced Protocol", 1,
       {{"IPX/SPX", "Specify any additional subnets to be included for IPX/SPX broadcasting.", {C("CIPX")}},
        {"IP", "", {Row("Advanced"), {K::kSubPages, "PIP"}}}}},
      {"Security", "  Security", 0,
       {{"Global",
         "Specify a global code that must be installed on each client installation in order to communicate.  This "
         "code is also used to restrict access to the control panel.",
         {C("ESecurityGlobal", "Code:"), C("CSecurityGlobalRequire")}},
        {"Message", "Specify a security code in order to use the special embedded web and file links feature of messages.",
         {C("ESecurityLink", "Code:")}}}},
  };
  // Returns a reference to the static, so the vector is not copied and stays valid after the call.
  return pages;
}

}  // namespace

// The vector converts to a span over the same static storage, in the tree order the page table is
// written in.
std::span<const PageLayout> PageLayouts() { return Build(); }

// Lists the five list editors, each filled by position: the list, the add, delete and edit button
// names, then caption, title and message for the add prompt, and the same three for the edit
// prompt. For example, the workgroup row ties the CWorkgroups list to BWorkgroupsAdd,
// BWorkgroupsDelete and BWorkgroupsEdit, and asks "Specify a workgroup to be added." under the
// caption "Add Workgroup". The array size is written out, so a sixth row does not compile until
// the 5 is raised, and with fewer rows the remaining elements would hold empty views.
std::span<const ListEditor> ListEditors() {
  static const std::array<ListEditor, 5> editors = {{
      {"CIPX", "BIPXAdd", "BIPXDelete", "BIPXEdit", "Add IPX Subnet", "Subnet", "Specify the IPX/SPX subnet to be included.",
       "Edit IPX/SPX Subnet", "Subnet", "Modify an existing IPX/SPX subnet."},
      {"CIP", "CIPAdd", "CIPDelete", "CIPEdit", "Add IP Subnet", "Subnet", "Specify the IP subnet to be included.",
       "Edit IP Subnet", "Subnet", "Modify an existing IP subnet."},
      {"CWorkgroups", "BWorkgroupsAdd", "BWorkgroupsDelete", "BWorkgroupsEdit", "Add Workgroup", "Workgroup",
       "Specify a workgroup to be added.", "Edit Workgroup", "Workgroup", "Modify an existing workgroup."},
      {"CStatus", "BStatusAdd", "BStatusDelete", "BStatusEdit", "Add Status", "Message",
       "Specify a status message to be added.", "Edit Status", "Message", "Modify an existing status message."},
      {"CNetworkExclude", "BExcludeAdd", "BExcludeDelete", "BExcludeEdit", "Add Object", "Object",
       "Specify the qualified object name to be excluded.", "Edit Object", "Object",
       "Modify an existing object name to be excluded."},
  }};
  // Returns a span over the static array, valid for the whole program.
  return editors;
}

// Lists the four switch check boxes, each with the controls it enables. A list may reach controls
// on several pages: CGWEnable's covers CDirectoryGW on the Directory page, RIdentityGW among the
// Identity radio buttons, and EGWTop on the GroupWise page itself.
std::span<const DependentControls> NetworkSwitches() {
  static const std::vector<DependentControls> switches = {
      {"CNDSEnable", {"CNDSExcludeGroups", "CNDSExcludeContext", "CDirectoryNDS", "RIdentityNDS", "RMyFilesNDSHome",
                      "LMyFilesNDSHome"}},
      {"CDomainEnable", {"CDomainInclude", "EDomainNames", "EDomainDefaultServer", "EDomainTop", "CDirectoryDomain",
                         "RIdentityDomain"}},
      {"CADSIEnable", {"CADSIFlat", "CDirectoryADSI", "RIdentityADSI", "EADSIHosts", "EADSITop", "CADSIInclude"}},
      {"CGWEnable", {"CDirectoryGW", "RIdentityGW", "EGWTop"}},
  };
  // Returns a reference to the static vector, which is built once on the first call.
  return switches;
}

}  // namespace tavrel::controlpanel
