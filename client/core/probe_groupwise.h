#pragma once
// The GroupWise object API as the GroupWise probe uses it: a session that logs in to the
// user's account, and automation objects (account, owner, address books, entries, members)
// read by property. A property or item that cannot be read throws.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::client {

// Object types the probe looks for.
inline constexpr std::int32_t kGWObjTypeAddressBook = 2;
inline constexpr std::int32_t kGWObjTypeGroup = 4;

enum class GWCollection { kAddressBooks, kAddressBookEntries, kMembers };

class GroupWiseObject {
 public:
  virtual ~GroupWiseObject() = default;
  virtual std::shared_ptr<GroupWiseObject> Owner() = 0;
  virtual std::string DisplayName() = 0;
  virtual std::string EMailAddress() = 0;
  virtual std::int32_t ObjType() = 0;
  // A collection property: its Count and its Item(1 .. Count).
  virtual std::int32_t Count(GWCollection collection) = 0;
  virtual std::shared_ptr<GroupWiseObject> Item(GWCollection collection, std::int32_t index) = 0;
};

class GroupWiseSession {
 public:
  virtual ~GroupWiseSession() = default;
  // The account object; null when the login gives none.
  virtual std::shared_ptr<GroupWiseObject> Login(std::string_view user, std::string_view password) = 0;
};

}  // namespace tavrel::client
