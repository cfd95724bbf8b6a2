#pragma once
// Reading for the scripted peers: records read past while waiting for another number are held,
// in order, for the reads that follow. `Peer` gives ReadAny(timeout) and NoteNotice(item).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tests/peer/test_peer.h"

namespace tavrel::testing {

// Time left until the deadline, never below zero.
inline std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
}

template <typename Peer, typename Item>
class HeldRecords {
 public:
  // The next record; nothing on timeout, close or a packet that does not open.
  std::optional<Item> Read(std::chrono::milliseconds timeout = kPeerTimeout) {
    if (!held_.empty()) {
      Item first = std::move(held_.front());
      held_.erase(held_.begin());
      return first;
    }
    auto received = self().ReadAny(timeout);
    if (received) self().NoteNotice(*received);
    return received;
  }
  // The next record with the number, keeping the others for Read; nothing when none comes.
  std::optional<Item> ReadUntil(std::int32_t number, std::chrono::milliseconds timeout = kPeerTimeout) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->number == number) {
        Item found = std::move(*it);
        held_.erase(it);
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto received = self().ReadAny(Left(deadline));
      if (!received) return std::nullopt;
      self().NoteNotice(*received);
      if (received->number == number) return received;
      held_.push_back(std::move(*received));
    }
  }
  // Every record that arrives until the link is quiet for the time given.
  std::vector<Item> Drain(std::chrono::milliseconds quiet) {
    std::vector<Item> all = std::move(held_);
    held_.clear();
    while (auto received = self().ReadAny(quiet)) {
      self().NoteNotice(*received);
      all.push_back(std::move(*received));
    }
    return all;
  }

 protected:
  HeldRecords() = default;
  void Hold(Item item) { held_.push_back(std::move(item)); }

 private:
  Peer& self() { return static_cast<Peer&>(*this); }
  std::vector<Item> held_;
};

}  // namespace tavrel::testing
