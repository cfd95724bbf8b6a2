#pragma once
// The records a host program reads from the component's tables. Every lookup hands out a copy,
// so a record stays valid however long the host keeps it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/sdk/export.h"

namespace tavrel::sdk {

// Keys of every table and list compare without regard to case (ASCII letters).
struct TAVREL_SDK_API CaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// One typed value of a status or a message.
enum class TKPropType : std::int32_t { kString = 1, kInteger = 2, kBoolean = 3, kDateTime = 4, kStream = 5 };

struct TKProp {
  std::int32_t Tag = 0;
  TKPropType Type = TKPropType::kString;
  std::string String;
  std::int32_t Integer = 0;
  bool Boolean = false;
  double DateTime = 0;  // days since 30 December 1899, local time
  std::string Stream;
};

// The last known status of one user, shared by every component of the process.
struct TKUser {
  std::string UID;
  std::string Record;  // the whole Status record as received, message number first
  std::string Identity;
  std::string StatusText;
  std::string LogonUser;
  std::string ComputerName;
  std::int32_t StatusCode = 2;
  std::string Phone;
  std::string EMail;
  std::string IPAddress;
  std::string ClientVersion;
  double StatusTime = 0;
  std::set<std::string> Groups;  // ascending, without duplicates
};

struct TKMessage {
  std::string MID;
  std::string LocalID;  // a GUID text made when the record was filed
  std::string Record;   // the whole Message record
  std::vector<TKProp> Properties;
  std::optional<std::string> Body;  // Body (104) or BodyCompressed (115), as received
  bool BodyCompressed = false;
  // Each Recipient text with the RecipientUID texts that followed it.
  std::map<std::string, std::set<std::string, CaseLess>, CaseLess> Recipients;
  // Each FileName with its FileData.
  std::map<std::string, std::string, CaseLess> Attachments;
};

// A record of a message number the component has no handler for.
struct TKCommand {
  std::int32_t MessageNumber = 0;
  std::string RID;     // the GUID text it was filed under
  std::string Record;  // the whole record, message number first
  std::vector<TKProp> Properties;
};

struct TKChatUser {
  std::string Identity;
  std::string UID;
  bool Moderator = false;
  bool Participant = false;
};

struct TKChat {
  std::string HID;  // the room id (CID on the wire)
  std::string Title;
  std::string Owner;  // the owner's UID
  std::string OwnerIdentity;
  std::int32_t UserCount = 0;
  bool Public = false;
  bool HasPassword = false;
  std::map<std::string, TKChatUser, CaseLess> Users;
};

struct TKChannel {
  std::string ChannelID;
};

// The component's own status, sent by SetStatus.
struct TKOwnStatus {
  std::int32_t StatusCode = 1;
  std::string StatusText = "Online";
  std::string LogonUser;     // the system's user name at creation
  std::string ComputerName;  // the host name at creation
  std::string IPAddress;     // the first address of the host's name; "0.0.0.0" when none
  std::string ClientVersion;
  std::string Phone;
  std::string EMail;
  std::vector<std::string> GIDs;  // sent as Group items, in order
  std::vector<TKProp> Props;      // sent after the fixed items, in order
};

}  // namespace tavrel::sdk
