/*
 * Keeps the console's users and profiles in lists sorted by id under CompareText, so each add,
 * search and delete finds its slot with one binary search and treats ids that differ only in case
 * as one record. ReadUsersGroupsSet and ReadProfilesSet walk a list message pair by pair through
 * WalkPairs and fill those records in place. The out builders make the records the console sends
 * back, and the last helpers split object texts into kind, context and dotted pieces and pick
 * image indexes.
 */
#include "console/core/console_directory.h"

#include <algorithm>

#include "console/core/console_messages.h"
#include "console/core/text_compare.h"

namespace tavrel::console {
namespace {

// Finds the first entry whose key field does not sort before key. The list must already be in
// CompareText order, which the Add methods keep by inserting here. The member pointer lets one
// template serve TUser::UID and TProfile::RID.
template <typename T>
auto LowerBound(std::vector<std::unique_ptr<T>>& list, const std::string& key, std::string T::*field) {
  return std::lower_bound(list.begin(), list.end(), key,
                          [field](const auto& e, const std::string& k) { return CompareText((*e).*field, k) < 0; });
}

// Runs `on_pair` for each tag; it reads the value or returns false to have it skipped.
template <typename OnPair>
bool WalkPairs(TaggedRecord& record, OnPair&& on_pair) {
  // Rewinds and drops the leading message number, so the walk starts at the first tag whatever was
  // read before.
  record.Seek(0);
  record.ExtractInteger();
  while (!record.AtEnd()) {
    const std::size_t tag_at = record.position();
    const std::int32_t tag = record.ExtractInteger();
    // A tag read that advanced fewer than 8 bytes, or a record that ends right after its tag,
    // stops the walk with false. Pairs already handled keep their effect.
    if (record.position() - tag_at < 8 || record.AtEnd()) return false;  // a tag without its value
    // A declined tag has its value skipped unread. If the value cannot be skipped, the walk ends
    // with false, since the next tag cannot be found.
    if (!on_pair(tag) && !record.SkipItem()) return false;
  }
  return true;
}

}  // namespace

// All three helpers need a list already sorted by TextLess.
bool SearchText(const std::vector<std::string>& list, const std::string& text) {
  return std::binary_search(list.begin(), list.end(), text, TextLess{});
}
// Returns false and leaves the list alone when a SameText match is there, so no two entries are
// alike. For example, adding "sales" to {"Admins", "Sales"} returns false.
bool AddText(std::vector<std::string>& list, const std::string& text) {
  auto it = std::lower_bound(list.begin(), list.end(), text, TextLess{});
  if (it != list.end() && SameText(*it, text)) return false;
  list.insert(it, text);
  return true;
}
// Returns false when nothing matches, including on an empty list.
bool DeleteText(std::vector<std::string>& list, const std::string& text) {
  auto it = std::lower_bound(list.begin(), list.end(), text, TextLess{});
  if (it == list.end() || !SameText(*it, text)) return false;
  list.erase(it);
  return true;
}

// A UID that matches in any case returns the existing user, whose stored spelling is kept.
// Otherwise a user holding only the UID is inserted at its sorted slot. The reference stays valid
// until that user is deleted or the list is cleared, because entries are owned through unique_ptr.
TUser& ConsoleDirectory::AddUser(const std::string& uid) {
  auto it = LowerBound(users_, uid, &TUser::UID);
  if (it != users_.end() && SameText((*it)->UID, uid)) return **it;
  auto user = std::make_unique<TUser>();
  user->UID = uid;
  return **users_.insert(it, std::move(user));
}

TUser* ConsoleDirectory::SearchUser(const std::string& uid) const {
  // LowerBound takes a non-const list; the cast lets this const method reuse it, and the search
  // writes nothing.
  auto& list = const_cast<std::vector<std::unique_ptr<TUser>>&>(users_);
  auto it = LowerBound(list, uid, &TUser::UID);
  return it != list.end() && SameText((*it)->UID, uid) ? it->get() : nullptr;
}

void ConsoleDirectory::DeleteUser(const std::string& uid) {
  auto it = LowerBound(users_, uid, &TUser::UID);
  if (it != users_.end() && SameText((*it)->UID, uid)) users_.erase(it);
}

TProfile& ConsoleDirectory::AddProfile(const std::string& rid) {
  auto it = LowerBound(profiles_, rid, &TProfile::RID);
  if (it != profiles_.end() && SameText((*it)->RID, rid)) return **it;
  auto profile = std::make_unique<TProfile>();
  profile->RID = rid;
  return **profiles_.insert(it, std::move(profile));
}

TProfile* ConsoleDirectory::SearchProfile(const std::string& rid) const {
  auto& list = const_cast<std::vector<std::unique_ptr<TProfile>>&>(profiles_);
  auto it = LowerBound(list, rid, &TProfile::RID);
  return it != list.end() && SameText((*it)->RID, rid) ? it->get() : nullptr;
}

void ConsoleDirectory::DeleteProfile(const std::string& rid) {
  auto it = LowerBound(profiles_, rid, &TProfile::RID);
  if (it != profiles_.end() && SameText((*it)->RID, rid)) profiles_.erase(it);
}

// Scans in RID order and compares names exactly, case included, unlike the RID lookups.
TProfile* ConsoleDirectory::cIdentityToProfile(const std::string& name) const {
  for (const auto& p : profiles_) {
    if (p->Identity == name) return p.get();
  }
  return nullptr;
}

std::string ConsoleDirectory::cRIDToIdentity(const std::string& rid) const {
  // An empty RID and an unknown RID both give kNoProfile; the first returns without a search.
  if (rid.empty()) return kNoProfile;
  const TProfile* profile = SearchProfile(rid);
  return profile != nullptr ? profile->Identity : std::string(kNoProfile);
}

// Users are only updated or added here. A user the record does not name keeps its old data, and
// memberships are only added. The change is handed over even when the walk stops early, so the
// caller learns what was read before the fault.
bool ConsoleDirectory::ReadUsersGroupsSet(TaggedRecord& record, UsersChange* change) {
  UsersChange seen;
  TUser* user = nullptr;
  // Pairs before the first user open nothing and are skipped.
  const bool whole = WalkPairs(record, [&](std::int32_t tag) {
    if (tag == dir_tag::kUID) {
      const std::string uid = record.ExtractString();
      // Checked before AddUser, which would make the lookup succeed.
      if (SearchUser(uid) == nullptr) seen.reshaped = true;
      user = &AddUser(uid);
      // Each named user starts offline; only a kSTI pair later in the record changes that.
      user->STI = kStatusOffline;
      seen.uids.push_back(uid);
      return true;
    }
    if (user == nullptr) return false;
    switch (tag) {
      case dir_tag::kIdentity: {
        std::string identity = record.ExtractString();
        // Only a new user, a changed name or kind, or a new membership sets reshaped.
        if (identity != user->Identity) seen.reshaped = true;
        user->Identity = std::move(identity);
        return true;
      }
      case dir_tag::kSTI: user->STI = record.ExtractInteger(); return true;
      case dir_tag::kType: {
        const std::int32_t type = record.ExtractInteger();
        if (type != user->Type) seen.reshaped = true;
        user->Type = type;
        return true;
      }
      case dir_tag::kRID: user->RID = record.ExtractString(); return true;
      case dir_tag::kLastLogon: user->LastLogon = record.ExtractDateTime(); return true;
      case dir_tag::kSIP: user->SIP = record.ExtractString(); return true;
      case dir_tag::kEMail: user->EMail = record.ExtractString(); return true;
      case dir_tag::kVersion: user->Version = record.ExtractString(); return true;
      case dir_tag::kAccount: user->Account = record.ExtractString(); return true;
      case dir_tag::kPassword: user->Password = record.ExtractString(); return true;
      case dir_tag::kChangePassword: user->ChangePassword = record.ExtractBoolean(); return true;
      case dir_tag::kGroupPath:
        // AddText returns false for a membership already held, so a repeated group leaves reshaped
        // as it was.
        if (AddText(user->Groups, record.ExtractString())) seen.reshaped = true;
        return true;
      default: return false;
    }
  });
  if (change != nullptr) *change = std::move(seen);
  return whole;
}

// Each kProfileRID opens or creates a profile, and the name and object pairs after it fill that
// profile. Objects already held are not added twice, and no profile is removed.
bool ConsoleDirectory::ReadProfilesSet(TaggedRecord& record) {
  TProfile* profile = nullptr;
  return WalkPairs(record, [&](std::int32_t tag) {
    if (tag == dir_tag::kProfileRID) {
      profile = &AddProfile(record.ExtractString());
      return true;
    }
    if (profile == nullptr) return false;
    switch (tag) {
      case dir_tag::kProfileName: profile->Identity = record.ExtractString(); return true;
      case dir_tag::kProfileObject: AddText(profile->Objects, record.ExtractString()); return true;
      default: return false;
    }
  });
}

namespace out {
// Each builder starts a record with its message number and adds tagged values in the order shown.
TaggedRecord UsersGroupsGet(bool include_remote) {
  TaggedRecord r = TaggedRecord::WithMessage(msg::kUsersGroupsGet);
  r.AddBoolean(dir_tag::kIncludeRemote, include_remote);
  return r;
}
TaggedRecord GroupsAdd(const std::string& uid, const std::string& path) {
  TaggedRecord r = TaggedRecord::WithMessage(msg::kGroupsAdd);
  r.AddString(dir_tag::kGroupUID, uid).AddString(dir_tag::kGroupsPath, path);
  return r;
}
TaggedRecord GroupsDelete(const std::string& uid, const std::string& path) {
  TaggedRecord r = TaggedRecord::WithMessage(msg::kGroupsDelete);
  r.AddString(dir_tag::kGroupUID, uid).AddString(dir_tag::kGroupsPath, path);
  return r;
}
TaggedRecord GroupsRename(const std::string& uid, const std::string& old_path, const std::string& new_path) {
  TaggedRecord r = TaggedRecord::WithMessage(msg::kGroupsRename);
  r.AddString(dir_tag::kGroupUID, uid).AddString(dir_tag::kOldPath, old_path).AddString(dir_tag::kNewPath, new_path);
  return r;
}
TaggedRecord ProfilesGet() { return TaggedRecord::WithMessage(msg::kProfilesGet); }
// One kProfileObject pair per object follows the RID and name, in the profile's sorted order.
TaggedRecord ProfileSet(const TProfile& profile) {
  TaggedRecord r = TaggedRecord::WithMessage(msg::kProfileSet);
  r.AddString(dir_tag::kProfileRID, profile.RID).AddString(dir_tag::kProfileName, profile.Identity);
  for (const auto& object : profile.Objects) r.AddString(dir_tag::kProfileObject, object);
  return r;
}
TaggedRecord ProfileDelete(const std::string& rid) {
  TaggedRecord r = TaggedRecord::WithMessage(msg::kProfileDelete);
  r.AddString(dir_tag::kProfileRID, rid);
  return r;
}
TaggedRecord UserProfile(const std::string& uid, const std::string& rid) {
  TaggedRecord r = TaggedRecord::WithMessage(msg::kUserProfile);
  r.AddString(dir_tag::kProfileUID, uid).AddString(dir_tag::kRID, rid);
  return r;
}
TaggedRecord UserAdd(const TUser& user) {
  TaggedRecord r = TaggedRecord::WithMessage(msg::kUserAdd);
  r.AddString(dir_tag::kUID, user.UID)
      .AddString(dir_tag::kIdentity, user.Identity)
      .AddString(dir_tag::kRID, user.RID)
      .AddDateTime(dir_tag::kLastLogon, user.LastLogon)
      .AddInteger(dir_tag::kType, user.Type)
      .AddString(dir_tag::kAccount, user.Account)
      .AddString(dir_tag::kPassword, user.Password)
      .AddBoolean(dir_tag::kChangePassword, user.ChangePassword);
  return r;
}
// Unlike UserAdd, it sends no name, last logon or type.
TaggedRecord UserEdit(const TUser& user) {
  TaggedRecord r = TaggedRecord::WithMessage(msg::kUserEdit);
  r.AddString(dir_tag::kUID, user.UID)
      .AddString(dir_tag::kRID, user.RID)
      .AddString(dir_tag::kAccount, user.Account)
      .AddString(dir_tag::kPassword, user.Password)
      .AddBoolean(dir_tag::kChangePassword, user.ChangePassword);
  return r;
}
}  // namespace out

// Upper-cases the text before the first '=', so "g=Sales" gives "G". A text with no '=' counts as
// a user, "U".
std::string ObjectType(const std::string& object) {
  const auto eq = object.find('=');
  return eq == std::string::npos ? std::string("U") : UpperAscii(object.substr(0, eq));
}

// A text with no '=' comes back whole and untrimmed.
std::string ObjectContext(const std::string& object) {
  const auto eq = object.find('=');
  return eq == std::string::npos ? object : Trim(std::string_view(object).substr(eq + 1));
}

// Splits at every dot and reverses, root first: "a.b.c" gives {"c", "b", "a"}. An empty path gives
// one empty piece, and two dots in a row give an empty piece between them.
std::vector<std::string> ObjectPathToStrings(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto dot = path.find('.', start);
    pieces.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::reverse(pieces.begin(), pieces.end());
  return pieces;
}

// Collects each suffix that starts after a dot, root first: "a.b.c" gives {"c", "b.c", "a.b.c"}.
std::vector<std::string> ObjectPathToSubPaths(const std::string& path) {
  std::vector<std::string> subs;
  std::size_t start = 0;
  for (;;) {
    subs.push_back(path.substr(start));
    const auto dot = path.find('.', start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::reverse(subs.begin(), subs.end());
  return subs;
}

// Exact comparisons are enough because ObjectType upper-cases the kind. A path with no '=' is a
// user and gets 0.
int ObjectToImage(const std::string& path) {
  const std::string kind = ObjectType(path);
  if (kind == "U") return 0;
  if (kind == "G") return 1;
  if (kind == "W") return 21;
  if (kind == "D") return 20;
  if (kind == "N") return 112;
  if (kind == "A") return 116;
  if (kind == "M") return 117;
  if (kind == "SMTP") return 54;
  if (kind == "P") return 22;
  return 1;  // other kinds show as a group
}

int UserToImage(const TUser& user) {
  // Local users (Type 1) and other users get separate image pairs, each split by offline status.
  if (user.local()) return user.STI == kStatusOffline ? 0 : 6;
  return user.STI == kStatusOffline ? 113 : 114;
}

}  // namespace tavrel::console
