#pragma once
// One budget of bytes that many links draw on. Past the budget, a key (a user, an address)
// holding less than an even share of it still gets room, so that one user's links cannot shut
// everyone else out; the whole never passes twice the budget.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrel::server {

class FairBudget {
 public:
  // What the links of one key hold together.
  struct Key {
    std::atomic<std::size_t> bytes{0};
  };

  FairBudget() = default;
  FairBudget(const FairBudget&) = delete;
  FairBudget& operator=(const FairBudget&) = delete;

  // The share of `name`: links of one key hold the same one for as long as any of them lives.
  std::shared_ptr<Key> Join(const std::string& name);

  // `key` may be null: then only the budget counts.
  void Add(Key* key, std::size_t bytes);
  void Remove(Key* key, std::size_t bytes);
  bool Admits(const Key* key, std::size_t bytes, std::size_t total) const;

  std::size_t bytes() const { return bytes_.load(); }
  // Keys holding anything at the moment.
  std::size_t holding_keys() const { return holding_.load(); }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> holding_{0};
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<Key>> keys_;
  std::size_t prune_at_ = 64;
};

}  // namespace tavrel::server
