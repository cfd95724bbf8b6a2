#pragma once
// The console's copy of the server's directory: users with their memberships, profiles with
// their objects, the two list messages that fill them and the small messages that change the
// server. Records are found by their ids (UID, RID).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/record_codec.h"

namespace tavrel::console {

struct TUser {
  std::string UID;
  std::string Identity;
  std::int32_t STI = 2;
  std::string RID;
  std::vector<std::string> Groups;  // case-insensitive order, no two alike
  double LastLogon = 0;
  std::int32_t Type = 0;
  std::string SIP;
  std::string EMail;
  std::string Version;
  std::string Account;
  std::string Password;  // string-cipher form; never deciphered by the console
  bool ChangePassword = false;
  bool local() const { return Type == 1; }
};

struct TProfile {
  std::string RID;
  std::string Identity;
  std::vector<std::string> Objects;  // case-insensitive order, no two alike
};

// Sorted text lists without regard to case.
bool SearchText(const std::vector<std::string>& list, const std::string& text);
bool AddText(std::vector<std::string>& list, const std::string& text);
bool DeleteText(std::vector<std::string>& list, const std::string& text);

inline constexpr char kNoProfile[] = "<None>";

class ConsoleDirectory {
 public:
  // Users, by UID without regard to case.
  TUser& AddUser(const std::string& uid);
  TUser* SearchUser(const std::string& uid) const;
  void DeleteUser(const std::string& uid);
  void ClearUsers() { users_.clear(); }
  const std::vector<std::unique_ptr<TUser>>& users() const { return users_; }

  TProfile& AddProfile(const std::string& rid);
  TProfile* SearchProfile(const std::string& rid) const;
  void DeleteProfile(const std::string& rid);
  void ClearProfiles() { profiles_.clear(); }
  const std::vector<std::unique_ptr<TProfile>>& profiles() const { return profiles_; }
  // The first profile, by RID, with exactly this name.
  TProfile* cIdentityToProfile(const std::string& name) const;
  std::string cRIDToIdentity(const std::string& rid) const;

  // What a user list changed: the users it named, and whether it reshaped the lists and trees
  // (a new user or membership, a user's new name or kind) or only changed what rows show.
  struct UsersChange {
    std::vector<std::string> uids;
    bool reshaped = false;
  };
  // The list messages; false when the record could not be read whole.
  bool ReadUsersGroupsSet(TaggedRecord& record, UsersChange* change = nullptr);
  bool ReadProfilesSet(TaggedRecord& record);

 private:
  std::vector<std::unique_ptr<TUser>> users_;
  std::vector<std::unique_ptr<TProfile>> profiles_;
};

// The messages the console sends for users, groups and profiles.
namespace out {
TaggedRecord UsersGroupsGet(bool include_remote);
TaggedRecord GroupsAdd(const std::string& uid, const std::string& path);
TaggedRecord GroupsDelete(const std::string& uid, const std::string& path);
TaggedRecord GroupsRename(const std::string& uid, const std::string& old_path, const std::string& new_path);
TaggedRecord ProfilesGet();
TaggedRecord ProfileSet(const TProfile& profile);
TaggedRecord ProfileDelete(const std::string& rid);
TaggedRecord UserProfile(const std::string& uid, const std::string& rid);
TaggedRecord UserAdd(const TUser& user);
TaggedRecord UserEdit(const TUser& user);
}  // namespace out

// Directory object texts: kind "=" context, dotted paths with the root last.
std::string ObjectType(const std::string& object);
std::string ObjectContext(const std::string& object);
std::vector<std::string> ObjectPathToStrings(const std::string& path);
std::vector<std::string> ObjectPathToSubPaths(const std::string& path);
int ObjectToImage(const std::string& path);
int UserToImage(const TUser& user);

}  // namespace tavrel::console
