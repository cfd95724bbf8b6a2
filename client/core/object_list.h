#pragma once
// Directory objects and object lists: the text that names anything the client can address
// ("kind=context", a bare text being a user), and the lists of objects with the UIDs each
// stands for, on which every feature that acts on people works. The tree side (group nodes,
// flat object trees) lives with the windows; this is what needs no widget.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_policy.h"
#include "client/core/status_reception.h"
#include "client/core/window_services.h"

namespace tavrel::client {

// An object list: each entry's `display` is the object text, its `objects` the member UIDs.
using ObjectList = RecipientList;
using UserMap = std::map<std::string, std::unique_ptr<TUser>, UidLess>;

// Upper-case kind; "U" for a text without "=". A blank before "=" stays in the kind.
std::string ObjectType(std::string_view object);
// The trimmed text after the first "="; the whole text when there is none.
std::string ObjectContext(std::string_view object);
// "x.y.z" gives z, y, x (root first).
std::vector<std::string> ObjectPathToStrings(std::string_view path);
// "x.y.z" gives z, y.z, x.y.z.
std::vector<std::string> ObjectPathToSubPaths(std::string_view path);
// Image number of the object's kind; -1 for a kind without an image of its own.
int ObjectToImage(std::string_view object);
// The image of a user entry by its status code (Available, Privacy, Away, else 0).
int UserStatusImage(std::int32_t status_code);
std::string ObjectsToString(const ObjectList& list);
// Cut at every ";", each piece trimmed, the last piece kept even when empty; blank text: none.
ObjectList StringToObjects(std::string_view text);

// Inserts the UID at its sorted place unless it is there already.
void InsertMember(std::vector<std::string>& members, std::string_view uid);
// Merges `source` into `target`: group entries without members are expanded first; each entry
// keeps only UIDs the target did not already hold and is dropped when none are left.
void ObjectsAddObjects(ObjectList& target, const ObjectList& source, const UserMap& users);
// Removes the UID from every member list; an entry left empty leaves the list.
void ObjectsDeleteObject(ObjectList& list, std::string_view uid);
// The known users belonging to a group object (exact membership, or a container below it),
// each once, ascending. A text without "=" has none.
std::vector<std::string> cGetUIDsFromGroup(std::string_view object, const UserMap& users);

// Whether group nodes of the object's kind may be shown at all under the policy.
bool GroupNodesAllowed(const ClientPolicy& policy, std::string_view object);
// Whether the object (any case) is among the policy's excluded objects.
bool ObjectExcluded(const ClientPolicy& policy, std::string_view object);

}  // namespace tavrel::client
