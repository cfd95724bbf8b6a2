/*
 * Tracks one shared byte budget across groups and the keys within them. Join, under mutex_, hands
 * links with the same group and name one shared Key (and through it one Group) while any of them
 * holds it. Add and Remove update atomic counters without the mutex and note when a counter
 * crosses zero, which keeps the counts of holding keys per group and of holding groups. Admits
 * reads those counts to work out an even share, so each Remove must match an earlier Add on the
 * same key.
 */
#include "server/transport/fair_budget.h"

#include <algorithm>
#include <iterator>

namespace tavrel::server {

std::shared_ptr<FairBudget::Key> FairBudget::Join(const std::string& group, const std::string& name) {
  std::lock_guard lock(mutex_);
  // Keys whose links have all ended are forgotten now and then, not on every join.
  if (keys_.size() >= prune_at_) {
    std::erase_if(keys_, [](const auto& entry) { return entry.second.expired(); });
    std::erase_if(groups_, [](const auto& entry) { return entry.second.expired(); });
    // The next prune comes at twice the surviving count, never below 64. For example, 100 live
    // keys left means the next prune happens at 200.
    prune_at_ = std::max<std::size_t>(64, keys_.size() * 2);
  }
  // A key stays in the group it first joined; the name says whose it is.
  const std::string full = group + '\n' + name;
  std::weak_ptr<Key>& slot = keys_[full];
  std::shared_ptr<Key> key = slot.lock();
  if (!key) {
    std::weak_ptr<Group>& group_slot = groups_[group];
    std::shared_ptr<Group> shared = group_slot.lock();
    if (!shared) {
      shared = std::make_shared<Group>();
      group_slot = shared;
    }
    key = std::make_shared<Key>();
    key->group = std::move(shared);
    slot = key;
  }
  return key;
}

void FairBudget::Add(Key* key, std::size_t bytes) {
  if (bytes == 0) return;
  bytes_.fetch_add(bytes);
  if (key == nullptr) return;
  // fetch_add returns the old value; 0 means this key or group has just started holding.
  if (key->bytes.fetch_add(bytes) == 0) key->group->holding.fetch_add(1);
  if (key->group->bytes.fetch_add(bytes) == 0) holding_.fetch_add(1);
}

void FairBudget::Remove(Key* key, std::size_t bytes) {
  if (bytes == 0) return;
  bytes_.fetch_sub(bytes);
  if (key == nullptr) return;
  // An old value equal to bytes means the counter has just reached zero.
  if (key->bytes.fetch_sub(bytes) == bytes) key->group->holding.fetch_sub(1);
  if (key->group->bytes.fetch_sub(bytes) == bytes) holding_.fetch_sub(1);
}

bool FairBudget::Admits(const Key* key, std::size_t bytes, std::size_t total) const {
  const std::size_t all = bytes_.load() + bytes;
  if (all <= total) return true;
  if (key == nullptr || all > 2 * total) return false;
  const std::size_t held = key->bytes.load();
  const Group& group = *key->group;
  // An empty group or key counts itself, since admitting would make it hold. Example: total 1000,
  // three groups holding and this one empty gives groups = 4; a key holding nothing gives keys =
  // 1; its share is 1000/4/1 = 250.
  const std::size_t groups = holding_.load() + (group.bytes.load() == 0 ? 1 : 0);
  const std::size_t keys = group.holding.load() + (held == 0 ? 1 : 0);
  return held + bytes <= total / std::max<std::size_t>(groups, 1) / std::max<std::size_t>(keys, 1);
}

}  // namespace tavrel::server
