/*
 * Tracks accepted connections that have not logged on yet, caps how many each peer address and all
 * peers together may hold, and closes those that outlive a timeout. Admit records each new link,
 * first evicting the oldest links of the same address and then the oldest link of the busiest
 * address until there is room. Settled drops a link once it has logged on or ended. by_address_
 * and by_count_ index the entries so the busiest address is found without a scan. A sweeper
 * thread, started by the first Admit, runs Sweep each second until Stop, and every disconnect
 * happens after lock_ is released.
 */
#include "server/transport/pre_logon_links.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "server/base/connection.h"

namespace tavrel::server {
namespace {

constexpr auto kSweepEvery = std::chrono::seconds(1);
constexpr auto kWarnEvery = std::chrono::minutes(1);

}  // namespace

// per_address is raised to at least 1, so the eviction loop in Admit always frees a slot for the
// new link.
PreLogonLinks::PreLogonLinks(std::function<std::chrono::milliseconds()> timeout, std::size_t per_address,
                             std::function<std::size_t()> total, std::function<void(const std::string&)> log)
    : timeout_(std::move(timeout)),
      per_address_(std::max<std::size_t>(1, per_address)),
      total_(std::move(total)),
      log_(std::move(log)) {}

PreLogonLinks::~PreLogonLinks() { Stop(); }

void PreLogonLinks::Stop() {
  {
    std::lock_guard guard(lock_);
    // Set under the lock so that an Admit coming later cannot start a new sweeper after this one
    // has been joined.
    stopped_ = true;
  }
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    wake_.notify_all();
    sweeper_.join();
  }
}

void PreLogonLinks::Admit(const std::shared_ptr<Connection>& link) {
  std::vector<std::shared_ptr<Connection>> evicted;
  bool warn = false;
  bool warn_total = false;
  const auto now = Clock::now();
  const std::size_t total = std::max<std::size_t>(1, total_ ? total_() : 1);
  // A key warns at most once a minute; a zero time point means it has never warned.
  const auto due = [&](Clock::time_point& last) {
    const bool yes = last == Clock::time_point{} || now - last >= kWarnEvery;
    if (yes) last = now;
    return yes;
  };
  {
    std::lock_guard guard(lock_);
    if (!sweeper_.joinable() && !stopped_) sweeper_ = std::jthread([this](std::stop_token stop) { SweepLoop(stop); });
    // An address's ids are ordered, so begin() is its oldest: with per_address 3 and ids 5, 7, 9,
    // admitting 12 evicts 5. An entry whose connection has already gone is forgotten all the same.
    for (;;) {
      const auto ids = by_address_.find(link->peer_address());
      if (ids == by_address_.end() || ids->second.size() < per_address_) break;
      const auto oldest = links_.find(*ids->second.begin());
      if (auto held = oldest->second.link.lock()) evicted.push_back(std::move(held));
      Forget(oldest);
    }
    if (!evicted.empty()) warn = due(warned_[link->peer_address()]);
    const std::size_t by_address = evicted.size();
    // Each pass forgets one entry, so the loop ends, and while links_ is not empty by_count_ is
    // not either, which EvictFromBusiest relies on.
    while (links_.size() >= total) {
      if (auto held = EvictFromBusiest()) evicted.push_back(std::move(held));
    }
    if (evicted.size() > by_address) warn_total = due(warned_total_);
    links_.emplace(link->id(), Entry{link, link->peer_address(), now});
    // Unindex before the id set changes and Index after it, so by_count_ files the address under
    // its new size.
    Unindex(link->peer_address());
    by_address_[link->peer_address()].insert(link->id());
    Index(link->peer_address());
  }
  // Disconnected outside the lock, which Settled and Sweep also take.
  for (const auto& old : evicted) old->Disconnect();
  if (warn && log_) {
    log_("Security: " + link->peer_address() + " holds " + std::to_string(per_address_) +
         " links that have not logged on; its oldest are closed.");
  }
  if (warn_total && log_) {
    log_("Security: " + std::to_string(total) + " links have not logged on; the oldest are closed.");
  }
}

std::shared_ptr<Connection> PreLogonLinks::EvictFromBusiest() {
  // A stranger's flood closes the stranger's own links, whether they wait for a turn or not.
  const auto victim = links_.find(by_count_.rbegin()->second.begin()->first);
  auto held = victim->second.link.lock();
  Forget(victim);
  return held;
}

void PreLogonLinks::Unindex(const std::string& address) {
  const auto ids = by_address_.find(address);
  if (ids == by_address_.end() || ids->second.empty()) return;
  // by_count_ files each address as its oldest id and address under its count: ids {4, 8} sit as
  // (4, address) under 2.
  const auto bucket = by_count_.find(ids->second.size());
  bucket->second.erase({*ids->second.begin(), address});
  if (bucket->second.empty()) by_count_.erase(bucket);
}

void PreLogonLinks::Index(const std::string& address) {
  const auto ids = by_address_.find(address);
  if (ids != by_address_.end() && !ids->second.empty()) by_count_[ids->second.size()].emplace(*ids->second.begin(), address);
}

void PreLogonLinks::SetWaiting(std::uint64_t link_id, bool waiting) {
  std::lock_guard guard(lock_);
  if (const auto it = links_.find(link_id); it != links_.end()) it->second.waiting = waiting;
}

void PreLogonLinks::Forget(std::map<std::uint64_t, Entry>::iterator it) {
  const std::string address = it->second.address;
  Unindex(address);
  if (const auto ids = by_address_.find(address); ids != by_address_.end()) {
    ids->second.erase(it->first);
    if (ids->second.empty()) by_address_.erase(ids);
  }
  Index(address);
  links_.erase(it);
}

void PreLogonLinks::Settled(std::uint64_t link_id) {
  std::lock_guard guard(lock_);
  if (const auto it = links_.find(link_id); it != links_.end()) Forget(it);
}

std::size_t PreLogonLinks::Count() const {
  std::lock_guard guard(lock_);
  return links_.size();
}

std::size_t PreLogonLinks::Sweep(Clock::time_point now) {
  const auto timeout = timeout_();
  std::vector<std::shared_ptr<Connection>> expired;
  std::size_t count = 0;
  {
    std::lock_guard guard(lock_);
    // Accepted in order, so the first link still in time ends the look; those waiting for
    // their turn stay.
    for (auto it = links_.begin(); it != links_.end() && now - it->second.since >= timeout;) {
      // A waiting link is passed over but does not end the scan, so later expired links are still
      // closed.
      if (it->second.waiting) {
        ++it;
        continue;
      }
      if (auto held = it->second.link.lock()) expired.push_back(std::move(held));
      Forget(it++);
      ++count;
    }
    // Warn times older than a minute are dropped, so warned_ does not grow with every address
    // seen.
    for (auto it = warned_.begin(); it != warned_.end();) {
      it = now - it->second >= kWarnEvery ? warned_.erase(it) : std::next(it);
    }
  }
  for (const auto& link : expired) link->Disconnect();
  if (count > 0 && log_) {
    log_("Security: " + std::to_string(count) + (count == 1 ? " link" : " links") +
         " that did not log on within " + std::to_string(timeout.count() / 1000) + " seconds closed.");
  }
  return count;
}

void PreLogonLinks::SweepLoop(std::stop_token stop) {
  std::unique_lock guard(lock_);
  while (!stop.stop_requested()) {
    // The predicate is never true, so the wait ends only at the period or on stop; the lock is
    // released around Sweep because Sweep takes lock_ itself.
    wake_.wait_for(guard, stop, kSweepEvery, [] { return false; });
    if (stop.stop_requested()) break;
    guard.unlock();
    Sweep(Clock::now());
    guard.lock();
  }
}

}  // namespace tavrel::server
