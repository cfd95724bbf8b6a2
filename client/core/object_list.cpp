/*
 * Parses the "kind=context" object texts and keeps the object lists built from them, where each
 * entry pairs a display text with the sorted member UIDs it stands for. ObjectType decides the
 * kind everywhere else here: it picks the image, chooses whether an entry is expanded through
 * cGetUIDsFromGroup when lists are merged, and picks the policy switches in GroupNodesAllowed.
 * Lists go to and from a "; "-joined text of their displays only, so members do not survive that
 * round trip. Member vectors stay ascending and free of duplicates only while InsertMember is the
 * one that fills them.
 */
#include "client/core/object_list.h"

#include <algorithm>
#include <set>

#include "client/core/text_helpers.h"

namespace tavrel::client {

std::string ObjectType(std::string_view object) {
  const auto eq = object.find('=');
  if (eq == std::string_view::npos) return "U";
  return UpperCase(object.substr(0, eq));
}

std::string ObjectContext(std::string_view object) {
  const auto eq = object.find('=');
  if (eq == std::string_view::npos) return std::string(object);
  return Trim(object.substr(eq + 1));
}

// Cuts at every "." and then reverses the pieces, so the root comes first. An empty path gives one
// empty piece, and "a..b" gives b, an empty piece, then a.
std::vector<std::string> ObjectPathToStrings(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    pieces.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::reverse(pieces.begin(), pieces.end());
  return pieces;
}

// Walks the dots from the right, and each step takes the text after the dot. For "x.y.z": pos 3
// gives "z", pos 1 gives "y.z", then no dot is left before index 1 and the whole "x.y.z" follows.
// `end` only moves the search start left, and a dot at index 0 ends the walk.
std::vector<std::string> ObjectPathToSubPaths(std::string_view path) {
  std::vector<std::string> subs;
  std::size_t end = path.size();
  // From the root (the last piece) to the whole path.
  std::size_t pos = path.rfind('.');
  while (true) {
    subs.emplace_back(path.substr(pos == std::string_view::npos ? 0 : pos + 1));
    if (pos == std::string_view::npos) break;
    end = pos;
    pos = end == 0 ? std::string_view::npos : path.rfind('.', end - 1);
  }
  return subs;
}

// Lookup by kind, so a text without "=" gets the "U" entry. The map's transparent comparator lets
// the returned string be found without another copy.
int ObjectToImage(std::string_view object) {
  static const std::map<std::string, int, std::less<>> kImages = {
      {"U", 0}, {"G", 1}, {"W", 21}, {"D", 20}, {"N", 97}, {"A", 107}, {"M", 108}, {"P", 22}, {"SMTP", 54}};
  const auto it = kImages.find(ObjectType(object));
  return it == kImages.end() ? -1 : it->second;
}

int UserStatusImage(std::int32_t status_code) {
  switch (status_code) {
    case 1: return 6;
    case 3: return 7;
    case 4: return 106;
    default: return 0;
  }
}

std::string ObjectsToString(const ObjectList& list) {
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += "; ";
    text += list[i].display;
  }
  return text;
}

// A text of blanks gives an empty list. Otherwise "a; ;b;" gives "a", "", "b" and "" because each
// piece is trimmed and kept. Every entry starts with no members.
ObjectList StringToObjects(std::string_view text) {
  ObjectList list;
  if (TrimView(text).empty()) return list;
  std::size_t start = 0;
  while (true) {
    const auto cut = text.find(';', start);
    list.push_back(Recipient{Trim(text.substr(start, cut == std::string_view::npos ? cut : cut - start)), {}});
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return list;
}

// lower_bound needs `members` already ascending, and the equality test keeps each UID once.
void InsertMember(std::vector<std::string>& members, std::string_view uid) {
  const auto it = std::lower_bound(members.begin(), members.end(), uid);
  if (it == members.end() || *it != uid) members.insert(it, std::string(uid));
}

// `gathered` holds the target's member UIDs as they were before the merge. A non-user entry that
// comes without members is expanded from the known users. A user entry without members therefore
// adds nothing, because its `fresh` list stays empty.
void ObjectsAddObjects(ObjectList& target, const ObjectList& source, const UserMap& users) {
  std::set<std::string, std::less<>> gathered;
  for (const Recipient& entry : target) gathered.insert(entry.objects.begin(), entry.objects.end());
  for (const Recipient& entry : source) {
    std::vector<std::string> members = entry.objects;
    if (ObjectType(entry.display) != "U" && members.empty()) members = cGetUIDsFromGroup(entry.display, users);
    std::vector<std::string> fresh;
    for (const std::string& uid : members) {
      if (!gathered.count(uid)) fresh.push_back(uid);
    }
    if (!fresh.empty()) target.push_back(Recipient{entry.display, std::move(fresh)});
  }
}

// Walks backward so that erasing entry i leaves the indices still to be visited unchanged. An
// entry that was already empty, or that never held the UID, stays.
void ObjectsDeleteObject(ObjectList& list, std::string_view uid) {
  for (auto i = list.size(); i-- > 0;) {
    auto& members = list[i].objects;
    const auto before = members.size();
    std::erase(members, uid);
    if (members.size() != before && members.empty()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// For "W=Users", `prefix` is "W=" and `below` is ".Users", so a membership "W=Sales.Users" matches
// as well as "W=Users" itself. Null user entries are skipped. The break stops at a user's first
// matching membership, and InsertMember keeps the result ascending with each UID once.
std::vector<std::string> cGetUIDsFromGroup(std::string_view object, const UserMap& users) {
  std::vector<std::string> result;
  const auto eq = object.find('=');
  if (eq == std::string_view::npos) return result;
  const std::string_view prefix = object.substr(0, eq + 1);
  const std::string below = "." + std::string(object.substr(eq + 1));
  for (const auto& [uid, user] : users) {
    if (!user) continue;
    for (const std::string& m : user->Memberships) {
      if (m == object || (m.starts_with(prefix) && m.ends_with(below))) {
        InsertMember(result, user->UID);
        break;
      }
    }
  }
  return result;
}

// A policy that disables status reception hides every kind. Any kind other than D, N, A and M,
// users and workgroups among them, is always allowed.
bool GroupNodesAllowed(const ClientPolicy& policy, std::string_view object) {
  if (policy.StatusReceiveDisabled) return false;
  const std::string kind = ObjectType(object);
  if (kind == "D") return !policy.DomainObjectsHidden && policy.DomainEnabled;
  if (kind == "N") return !policy.NDSObjectsHidden && policy.NDSEnabled;
  if (kind == "A") return !policy.ADSIObjectsHidden && policy.ADSIEnabled;
  if (kind == "M") return !policy.GWObjectsHidden && policy.GWEnabled;
  return true;
}

// binary_search only works when ExcludedNetworks is sorted, and it can only match entries that are
// stored upper-case.
bool ObjectExcluded(const ClientPolicy& policy, std::string_view object) {
  return std::binary_search(policy.ExcludedNetworks.begin(), policy.ExcludedNetworks.end(), UpperCase(object));
}

}  // namespace tavrel::client
