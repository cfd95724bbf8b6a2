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

PreLogonLinks::PreLogonLinks(std::function<std::chrono::milliseconds()> timeout, std::size_t per_address,
                             std::function<void(const std::string&)> log)
    : timeout_(std::move(timeout)), per_address_(std::max<std::size_t>(1, per_address)), log_(std::move(log)) {}

PreLogonLinks::~PreLogonLinks() { Stop(); }

void PreLogonLinks::Stop() {
  {
    std::lock_guard guard(lock_);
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
  const auto now = Clock::now();
  {
    std::lock_guard guard(lock_);
    if (!sweeper_.joinable() && !stopped_) sweeper_ = std::jthread([this](std::stop_token stop) { SweepLoop(stop); });
    for (;;) {
      const auto ids = by_address_.find(link->peer_address());
      if (ids == by_address_.end() || ids->second.size() < per_address_) break;
      const auto oldest = links_.find(*ids->second.begin());
      if (auto held = oldest->second.link.lock()) evicted.push_back(std::move(held));
      Forget(oldest);
    }
    links_.emplace(link->id(), Entry{link, link->peer_address(), now});
    by_address_[link->peer_address()].insert(link->id());
    if (!evicted.empty()) {
      auto& last = warned_[link->peer_address()];
      warn = last == Clock::time_point{} || now - last >= kWarnEvery;
      if (warn) last = now;
    }
  }
  for (const auto& old : evicted) old->Disconnect();
  if (warn && log_) {
    log_("Security: " + link->peer_address() + " holds " + std::to_string(per_address_) +
         " links that have not logged on; its oldest are closed.");
  }
}

void PreLogonLinks::Forget(std::map<std::uint64_t, Entry>::iterator it) {
  const auto address = by_address_.find(it->second.address);
  if (address != by_address_.end()) {
    address->second.erase(it->first);
    if (address->second.empty()) by_address_.erase(address);
  }
  links_.erase(it);
}

void PreLogonLinks::Settled(std::uint64_t link_id) {
  std::lock_guard guard(lock_);
  if (const auto it = links_.find(link_id); it != links_.end()) Forget(it);
}

void PreLogonLinks::Hold(std::uint64_t link_id, bool held) {
  std::lock_guard guard(lock_);
  if (const auto it = links_.find(link_id); it != links_.end()) it->second.held = held;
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
    // Accepted in order, so the first link still in time ends the look.
    for (auto it = links_.begin(); it != links_.end() && now - it->second.since >= timeout;) {
      if (it->second.held) {
        ++it;
        continue;
      }
      if (auto link = it->second.link.lock()) expired.push_back(std::move(link));
      Forget(it++);
      ++count;
    }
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
    wake_.wait_for(guard, stop, kSweepEvery, [] { return false; });
    if (stop.stop_requested()) break;
    guard.unlock();
    Sweep(Clock::now());
    guard.lock();
  }
}

}  // namespace tavrel::server
