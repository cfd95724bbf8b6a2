#pragma once
// The failures each pace of the logon gate has seen, in a table of fixed size. A pace is named by
// a keyed hash of what it paces, so that a long name costs no more than a short one and nobody
// outside can aim two names at one entry. When the table is full the pace used least recently
// makes room, and its count, where it still counts, is folded into a coarser table of cells that
// every pace not in the table starts from: a flood of new names can make no pace forget its
// failures (a pace may start with more than its own, never with fewer).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrel::server {

struct PaceCount {
  using Clock = std::chrono::steady_clock;
  double failures = 0;  // as they counted at `counted`, easing with time
  Clock::time_point counted{};
  Clock::time_point next{};  // the next check comes no sooner
};

class PaceCounts {
 public:
  using Clock = PaceCount::Clock;

  // `most`: entries kept one by one; `half_life`: how long a failure takes to count half.
  PaceCounts(std::size_t most, std::chrono::milliseconds half_life);

  // A pace's name: the kind of pace and what it paces, length by length.
  std::uint64_t Name(char kind, std::string_view first, std::string_view second = {},
                     std::string_view third = {}) const;
  // The failures as they count at `now`.
  double Failures(const PaceCount& count, Clock::time_point now) const;
  // The pace's count: its own, or the cell's it starts from.
  PaceCount Get(std::uint64_t pace) const;
  void Put(std::uint64_t pace, const PaceCount& count, Clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    PaceCount count;
    std::list<std::uint64_t>::iterator place;
  };
  PaceCount& Cell(std::uint64_t pace) { return cells_[pace % cells_.size()]; }

  const std::size_t most_;
  const std::chrono::milliseconds half_life_;
  std::uint8_t key_[16];
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::list<std::uint64_t> order_;  // least recently put first
  std::vector<PaceCount> cells_;
};

}  // namespace tavrel::server
