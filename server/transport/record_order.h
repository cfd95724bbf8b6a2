#pragma once
// The order in which a link's records take effect. Every record read while earlier ones still
// wait takes a place: a Message waiting for its stored copy's commit, whose effects (its relays,
// its answers) are filled in when that work ends, or a record held to be handled in its turn.
// A place runs once every earlier place has run, whatever order the commits end in. Used from
// the link's own thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace tavrel::server {

class RecordOrder {
 public:
  using Work = std::function<void()>;

  // The place of a record whose effects come later, holding `bytes` meanwhile.
  std::uint64_t Take(std::size_t bytes = 0) { return Add(State::kWaiting, bytes); }
  // The place of a record not handled yet: it is handled once it comes to the front.
  std::uint64_t Hold(std::size_t bytes) { return Add(State::kHeld, bytes); }
  // A held record is being handled: its place waits for its work like a taken one.
  void Begin(std::uint64_t place) { At(place).state = State::kWaiting; }
  void Fill(std::uint64_t place, Work work) {
    Place& at = At(place);
    at.work = std::move(work);
    at.state = State::kFilled;
  }
  // The work of the first place not run yet, once it is filled; nothing otherwise.
  std::optional<Work> Next() {
    if (places_.empty() || places_.front().state != State::kFilled) return std::nullopt;
    std::optional<Work> work = std::move(places_.front().work);
    Pop();
    return work;
  }
  // The first place not run yet, when it holds a record not handled yet.
  std::optional<std::uint64_t> HeldFront() const {
    if (places_.empty() || places_.front().state != State::kHeld) return std::nullopt;
    return first_;
  }
  // The link has ended: its records not handled yet go, those before a waiting place too.
  void DropHeld() {
    while (!places_.empty() && places_.front().state == State::kHeld) Pop();
  }
  // Every place taken has run.
  bool Settled() const { return places_.empty(); }
  std::size_t places() const { return places_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  enum class State { kHeld, kWaiting, kFilled };
  struct Place {
    State state;
    std::size_t bytes;
    Work work;
  };
  std::uint64_t Add(State state, std::size_t bytes) {
    places_.push_back({state, bytes, {}});
    bytes_ += bytes;
    return first_ + places_.size() - 1;
  }
  Place& At(std::uint64_t place) { return places_[place - first_]; }
  void Pop() {
    bytes_ -= places_.front().bytes;
    places_.pop_front();
    ++first_;
  }

  std::uint64_t first_ = 0;  // the place at the front
  std::deque<Place> places_;
  std::size_t bytes_ = 0;
};

}  // namespace tavrel::server
