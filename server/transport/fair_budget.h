#pragma once
// One budget of bytes that many links draw on. Past the budget, a key (a user, a console, a
// pipe) holding less than its even share still gets room, so that one user's links cannot shut
// everyone else out; the whole never passes twice the budget. Shares go to the groups (the
// addresses) holding anything first, and within a group to its keys: names cost nothing, so
// many of them from one address do not shrink anyone else's share.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrel::server {

class FairBudget {
 public:
  // What the keys of one group hold together.
  struct Group {
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> holding{0};  // its keys holding anything
  };
  // What the links of one key hold together.
  struct Key {
    std::atomic<std::size_t> bytes{0};
    std::shared_ptr<Group> group;
  };

  FairBudget() = default;
  FairBudget(const FairBudget&) = delete;
  FairBudget& operator=(const FairBudget&) = delete;

  // The share of `name` within `group`: links of one key hold the same one for as long as any
  // of them lives.
  std::shared_ptr<Key> Join(const std::string& group, const std::string& name);

  // `key` may be null: then only the budget counts.
  void Add(Key* key, std::size_t bytes);
  void Remove(Key* key, std::size_t bytes);
  bool Admits(const Key* key, std::size_t bytes, std::size_t total) const;

  std::size_t bytes() const { return bytes_.load(); }
  // Groups holding anything at the moment.
  std::size_t holding_groups() const { return holding_.load(); }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> holding_{0};
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<Group>> groups_;
  std::unordered_map<std::string, std::weak_ptr<Key>> keys_;
  std::size_t prune_at_ = 64;
};

}  // namespace tavrel::server
