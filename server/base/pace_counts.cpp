/*
 * Keeps each logon pace's failure count, named by a keyed SipHash of what it paces, in a map of at
 * most `most` entries ordered by when they were last put, backed by a fixed vector of cells picked
 * by name modulo its size. Get reads the entry, else the cell. Put refreshes an entry or, when the
 * map is full, evicts the least recently put one, folding a count that still matters into its
 * cell. Failures decays a count as it is read, so stored counts change only when put.
 */
#include "server/base/pace_counts.h"

#include <cryptopp/osrng.h>
#include <cryptopp/siphash.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrel::server {

PaceCounts::PaceCounts(std::size_t most, std::chrono::milliseconds half_life)
    : most_(std::max<std::size_t>(most, 1)), half_life_(half_life), cells_(std::max<std::size_t>(most / 2, 1)) {
  CryptoPP::AutoSeededRandomPool random;
  // A fresh key for each table, so the same inputs get different names in another run.
  random.GenerateBlock(key_, sizeof key_);
  entries_.reserve(most_);
}

std::uint64_t PaceCounts::Name(char kind, std::string_view first, std::string_view second,
                               std::string_view third) const {
  CryptoPP::SipHash<2, 4, false> hash(key_, sizeof key_);
  const auto add = [&](std::string_view part) {
    // Each part goes in after its 8-byte length, so ("ab", "c") and ("a", "bc") hash differently.
    const std::uint64_t size = part.size();
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(&size), sizeof size);
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(part.data()), part.size());
  };
  hash.Update(reinterpret_cast<const CryptoPP::byte*>(&kind), 1);
  add(first);
  add(second);
  add(third);
  CryptoPP::byte digest[8];
  hash.Final(digest);
  std::uint64_t name = 0;
  std::memcpy(&name, digest, sizeof name);
  return name;
}

double PaceCounts::Failures(const PaceCount& count, Clock::time_point now) const {
  // No decay when `now` is not after `counted`, nothing is counted, or the half-life is not
  // positive.
  if (now <= count.counted || count.failures <= 0 || half_life_.count() <= 0) return count.failures;
  const double halves =
      std::chrono::duration<double>(now - count.counted) / std::chrono::duration<double>(half_life_);
  // For example, 4 failures counted 20 minutes ago with a 10-minute half-life: 2 halves, 4 × 2^-2
  // = 1.
  return count.failures * std::exp2(-halves);
}

PaceCount PaceCounts::Get(std::uint64_t pace) const {
  if (const auto found = entries_.find(pace); found != entries_.end()) return found->second.count;
  // The cell may carry failures folded in from other names, so this may read more than the pace's
  // own.
  return cells_[pace % cells_.size()];
}

void PaceCounts::Put(std::uint64_t pace, const PaceCount& count, Clock::time_point now) {
  if (const auto found = entries_.find(pace); found != entries_.end()) {
    found->second.count = count;
    // Only Put moves an entry to the back; Get leaves the order alone.
    order_.splice(order_.end(), order_, found->second.place);
    return;
  }
  if (entries_.size() >= most_) {
    const auto oldest = entries_.find(order_.front());
    const PaceCount& gone = oldest->second.count;
    // What still counts lives on in its cell, with whatever the cell holds already.
    if (Failures(gone, now) >= 0.5 || gone.next > now) {
      PaceCount& cell = Cell(oldest->first);
      // The larger count, not the sum, rebased to now: a cell at 1.0 and an evicted 3.0 give 3.0.
      cell.failures = std::max(Failures(cell, now), Failures(gone, now));
      cell.counted = now;
      cell.next = std::max(cell.next, gone.next);
    }
    entries_.erase(oldest);
    order_.pop_front();
  }
  entries_.emplace(pace, Entry{count, order_.insert(order_.end(), pace)});
}

}  // namespace tavrel::server
