/*
 * Paces logon attempts per address and per address-and-key pair. Begin queues a caller by sequence
 * number and blocks until it is first in line, the entries are not busy and their not_before times
 * have passed. It then returns a Turn that marks them busy. The Turn ends through FailedAndWait,
 * Succeeded or Release, which clear busy and wake the waiters. Failed doubles the delay as
 * failures grow. Tables stay bounded by sweeping idle entries.
 */
#include "server/base/failed_logons.h"

#include <algorithm>
#include <thread>

namespace tavrel::server {

namespace {
// Longest sleep between calls to the abandoned check while a caller waits.
constexpr std::chrono::milliseconds kAskEvery{200};
}  // namespace

void FailedLogons::Turn::Release() {
  if (owner_ == nullptr) return;
  owner_->End(address_, key_, paced_);
  owner_ = nullptr;
}

// The failure is recorded before the turn is let go, so the next caller already sees the new
// not_before. The caller then sleeps the key's delay without holding the lock.
void FailedLogons::Turn::FailedAndWait() {
  if (owner_ == nullptr) return;
  const auto wait = owner_->Failed(address_, key_);
  Release();
  if (wait > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(wait);
}

void FailedLogons::Turn::Succeeded() {
  if (owner_ == nullptr) return;
  owner_->Accepted(address_, key_);
  Release();
}

// The caller holds lock_. A new pair arriving when known_ holds four times kMaxEntries first drops
// entries older than known_for. If it is still full, the entry noted earliest is dropped.
void FailedLogons::NoteKnown(const std::string& address, const std::string& key, Clock::time_point now) {
  const std::string pair = Pair(address, key);
  if (known_.size() >= kMaxEntries * 4 && !known_.contains(pair)) {
    std::erase_if(known_, [&](const auto& e) { return now - e.second >= schedule_.known_for; });
    if (known_.size() >= kMaxEntries * 4) {
      known_.erase(std::min_element(known_.begin(), known_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  known_[pair] = now;
}

bool FailedLogons::Known(const std::string& address, const std::string& key) {
  std::lock_guard guard(lock_);
  const auto known = known_.find(Pair(address, key));
  return known != known_.end() && Clock::now() - known->second < schedule_.known_for;
}

void FailedLogons::Accepted(const std::string& address, const std::string& key) {
  std::lock_guard guard(lock_);
  NoteKnown(address, key, Clock::now());
}

// Returns an empty Turn once started plus longest_turn_wait passes, or when abandoned reports
// true. Abandoned runs with lock_ released.
FailedLogons::Turn FailedLogons::Begin(const std::string& address, const std::string& key,
                                       const std::function<bool()>& abandoned) {
  std::unique_lock guard(lock_);
  const auto started = Clock::now();
  const std::uint64_t seq = next_seq_++;
  // An account known at the address is paced by its own failures only.
  const auto known = known_.find(Pair(address, key));
  // A pair accepted within known_for skips the address queue and the address delay.
  const bool paced = known == known_.end() || started - known->second >= schedule_.known_for;
  Entry& at = Note(addresses_, address, started);
  Entry& of = Note(keys_, Pair(address, key), started);
  of.queue.insert(seq);
  if (paced) at.queue.insert(seq);
  const auto give_up = started + schedule_.longest_turn_wait;
  bool ready = false;
  while (true) {
    const auto now = Clock::now();
    // Queues are ordered sets of sequence numbers, so begin() is the oldest caller still waiting.
    const bool key_free = !of.busy && *of.queue.begin() == seq;
    const bool address_free = !paced || (!at.busy && *at.queue.begin() == seq);
    ready = key_free && address_free && now >= of.not_before && (!paced || now >= at.not_before);
    if (ready || now >= give_up) break;
    if (abandoned) {
      guard.unlock();
      const bool gone = abandoned();
      guard.lock();
      if (gone) break;
    }
    // Wakes when a turn is let go, when a delay ends, or to ask whether to go on waiting.
    auto until = abandoned ? std::min(give_up, now + kAskEvery) : give_up;
    // When only delays hold the caller back, it wakes at the later not_before. For example, a key
    // free at 3s and an address free at 5s wake it at 5s.
    if (key_free && address_free) until = std::min(until, std::max(of.not_before, paced ? at.not_before : of.not_before));
    turn_free_.wait_until(guard, until);
  }
  of.queue.erase(seq);
  if (paced) at.queue.erase(seq);
  if (!ready) {
    guard.unlock();
    // Leaving the queue may put another caller first, so every waiter is woken to check again.
    turn_free_.notify_all();  // the next in line may be free now
    return {};
  }
  of.busy = true;
  if (paced) at.busy = true;
  return Turn(this, address, key, paced);
}

int FailedLogons::Waiting(const std::string& address) {
  std::lock_guard guard(lock_);
  const auto it = addresses_.find(address);
  return it != addresses_.end() ? static_cast<int>(it->second.queue.size()) : 0;
}

void FailedLogons::End(const std::string& address, const std::string& key, bool paced) {
  {
    std::lock_guard guard(lock_);
    if (auto it = addresses_.find(address); paced && it != addresses_.end()) it->second.busy = false;
    if (auto it = keys_.find(Pair(address, key)); it != keys_.end()) it->second.busy = false;
  }
  turn_free_.notify_all();
}

// Acts only when adding a new name would reach kMaxEntries. Busy or queued entries are never
// removed, so the table can still grow past the limit.
void FailedLogons::Sweep(Table& table, const std::string& name, Clock::time_point now) {
  if (table.size() < kMaxEntries || table.contains(name)) return;
  const auto idle = [](const Entry& e) { return !e.busy && e.queue.empty(); };
  std::erase_if(table, [&](const auto& e) { return idle(e.second) && now - e.second.last >= schedule_.forget_after; });
  // Still full of recent failures: the oldest idle one makes room.
  if (table.size() < kMaxEntries) return;
  auto oldest = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (idle(it->second) && (oldest == table.end() || it->second.last < oldest->second.last)) oldest = it;
  }
  if (oldest != table.end()) table.erase(oldest);
}

FailedLogons::Entry& FailedLogons::Note(Table& table, const std::string& name, Clock::time_point now) {
  Sweep(table, name, now);
  Entry& entry = table[name];
  // A failure count restarts at zero once forget_after has passed since the last failure.
  if (entry.failures > 0 && now - entry.last >= schedule_.forget_after) entry.failures = 0;
  return entry;
}

// Doubles shortest for each failure past free+1, capped at longest. For example, with shortest
// 100ms, longest 1s and free 0, failures 1, 2, 3 and 5 give 100, 200, 400 and 1000ms.
std::chrono::milliseconds FailedLogons::Delay(int failures, int free) const {
  if (failures <= free || schedule_.shortest <= std::chrono::milliseconds::zero()) return {};
  auto wait = schedule_.shortest;
  for (int i = free + 1; i < failures && wait < schedule_.longest; ++i) wait *= 2;
  return std::min(wait, std::max(schedule_.longest, schedule_.shortest));
}

std::chrono::milliseconds FailedLogons::Failed(const std::string& address, const std::string& key,
                                               Clock::time_point now) {
  std::chrono::milliseconds wait{};
  {
    std::lock_guard guard(lock_);
    Entry& of = Note(keys_, Pair(address, key), now);
    of.last = now;
    ++of.failures;
    // Only the key's delay is returned. The address delay skips its first free_address_failures
    // and only gates later Begin calls.
    wait = Delay(of.failures, 0);
    of.not_before = std::max(of.not_before, now + wait);
    if (!address.empty()) {
      Entry& at = Note(addresses_, address, now);
      at.last = now;
      ++at.failures;
      at.not_before = std::max(at.not_before, now + Delay(at.failures, schedule_.free_address_failures));
    }
  }
  turn_free_.notify_all();
  return wait;
}

}  // namespace tavrel::server
