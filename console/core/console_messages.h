/*
 * Gives the message numbers that head the console's records and the tag numbers that name fields
 * inside them, grouped by the records that use them. A tag means something only within its
 * message, so the same number can name different fields in different groups. The values go into
 * records as they stand.
 */
#pragma once
// Message numbers and tags of the console link, as the console sends and reads them.
#include <cstdint>

namespace tavrel::console {

namespace msg {
// A Get number is followed by its Set: the pages send UsersGroupsGet (800) or ProfilesGet (700),
// and the answering UsersGroupsSet (801) or ProfilesSet (701) fills the lists.
inline constexpr std::int32_t kUserConnect = 200, kMsg = 201, kUserDisconnect = 202, kUserLogon = 203,
                              kApproved = 205, kSecurity = 207, kIdentify = 208, kUserAdd = 209, kUserEdit = 210,
                              kPipeGet = 501, kPipeSet = 502, kPipeDelete = 503, kPipeGraphTraffic = 507, kGroupsAdd = 600,
                              kGroupsDelete = 601, kGroupsRename = 602, kProfilesGet = 700, kProfilesSet = 701,
                              kProfileSet = 703, kProfileDelete = 704, kUsersGroupsGet = 800, kUsersGroupsSet = 801,
                              kUserProfile = 802, kUserDelete = 803, kSettingGet = 1100, kSettingSet = 1101,
                              kAccountsGet = 1200, kAccountsSet = 1201, kChatsGet = 2000, kChatsSet = 2001,
                              kChatDelete = 2002, kChatModerator = 2003,
                              kChatContentGet = 2004, kChatContentSet = 2005;
}

// The handshake.
namespace link_tag {
// Tags are unique only within their records: 115 is the server version in the handshake, while
// among the directory tags 115 is a group path, and 113 is both kSTI and kGroupUID.
inline constexpr std::int32_t kText = 16, kCipherCode = 101, kGlobalCodeSet = 104, kPublicKey = 106, kDESKey = 107,
                              kDES3Key = 108, kAESKey = 109, kRC4Key = 110, kKeySignature = 111, kAccount = 112,
                              kPassword = 113, kAccountRequired = 114, kVersion = 115;
}

// Users, groups and profiles.
namespace dir_tag {
// UsersGroupsGet (800), UsersGroupsSet (801), UserAdd (209), UserEdit (210), UserProfile (802).
inline constexpr std::int32_t kRID = 100, kLastLogon = 101, kIncludeRemote = 102, kType = 103, kUID = 104,
                              kIdentity = 105, kGroupPath = 106, kSIP = 107, kEMail = 108, kVersion = 109,
                              kAccount = 110, kPassword = 111, kSTI = 113, kChangePassword = 114;
// UserProfile (802) names the user with 113.
inline constexpr std::int32_t kProfileUID = 113;
// UserDelete (803).
inline constexpr std::int32_t kDeleteUID = 10;
// GroupsAdd, GroupsDelete (600, 601), GroupsRename (602).
inline constexpr std::int32_t kGroupUID = 113, kGroupsPath = 115, kOldPath = 119, kNewPath = 120;
// ProfilesSet (701), ProfileSet (703), ProfileDelete (704).
inline constexpr std::int32_t kProfileRID = 100, kProfileName = 101, kProfileObject = 102;
}

// The type that AddUser gives each user it creates.
inline constexpr std::int32_t kUserTypeLocal = 1;
// The status each user made by AddUser starts with.
inline constexpr std::int32_t kStatusOffline = 2;

}  // namespace tavrel::console
