#include "server/transport/fair_budget.h"

#include <algorithm>
#include <iterator>

namespace tavrel::server {

std::shared_ptr<FairBudget::Key> FairBudget::Join(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Keys whose links have all ended are forgotten now and then, not on every join.
  if (keys_.size() >= prune_at_) {
    std::erase_if(keys_, [](const auto& entry) { return entry.second.expired(); });
    prune_at_ = std::max<std::size_t>(64, keys_.size() * 2);
  }
  std::weak_ptr<Key>& slot = keys_[name];
  std::shared_ptr<Key> key = slot.lock();
  if (!key) {
    key = std::make_shared<Key>();
    slot = key;
  }
  return key;
}

void FairBudget::Add(Key* key, std::size_t bytes) {
  if (bytes == 0) return;
  bytes_.fetch_add(bytes);
  if (key != nullptr && key->bytes.fetch_add(bytes) == 0) holding_.fetch_add(1);
}

void FairBudget::Remove(Key* key, std::size_t bytes) {
  if (bytes == 0) return;
  bytes_.fetch_sub(bytes);
  if (key != nullptr && key->bytes.fetch_sub(bytes) == bytes) holding_.fetch_sub(1);
}

bool FairBudget::Admits(const Key* key, std::size_t bytes, std::size_t total) const {
  const std::size_t all = bytes_.load() + bytes;
  if (all <= total) return true;
  if (key == nullptr || all > 2 * total) return false;
  const std::size_t held = key->bytes.load();
  const std::size_t keys = holding_.load() + (held == 0 ? 1 : 0);
  return held + bytes <= total / std::max<std::size_t>(keys, 1);
}

}  // namespace tavrel::server
