#pragma once
// The order in which a link's records take effect. A record whose work ends out of the link's
// thread (a Message waiting for its stored copy's commit) takes a place; what it sends (its
// relays, its answers) is filled in when that work ends, and runs once every earlier place's
// has run, whatever order they end in. Used from the link's own thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace tavrel::server {

class RecordOrder {
 public:
  using Work = std::function<void()>;

  // The place of the next record.
  std::uint64_t Take() {
    places_.emplace_back();
    return first_ + places_.size() - 1;
  }
  void Fill(std::uint64_t place, Work work) { places_[place - first_] = std::move(work); }
  // The work of the first place not run yet, once it is filled; nothing otherwise.
  std::optional<Work> Next() {
    if (places_.empty() || !places_.front()) return std::nullopt;
    std::optional<Work> work = std::move(places_.front());
    places_.pop_front();
    ++first_;
    return work;
  }
  // Every place taken has run.
  bool Settled() const { return places_.empty(); }

 private:
  std::uint64_t first_ = 0;  // the place at the front
  std::deque<std::optional<Work>> places_;
};

}  // namespace tavrel::server
