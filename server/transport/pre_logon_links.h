#pragma once
// The accepted links that have not logged on yet. Each is closed when it has not logged on in
// time (the sweep below, once a second), one address holds only so many of them, its oldest
// closed to make room, and all addresses together only so many more, a link of the address
// holding the most closed to make room: links held open from one place, or from many, neither
// use up the server's descriptors nor keep anyone elsewhere from logging on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tavrel::server {

class Connection;

class PreLogonLinks {
 public:
  using Clock = std::chrono::steady_clock;
  // `timeout` is asked at every sweep (the TCP timeout setting may change), `total` at every
  // admission (the descriptor limit may be raised after start); `log` takes the security lines.
  PreLogonLinks(std::function<std::chrono::milliseconds()> timeout, std::size_t per_address,
                std::function<std::size_t()> total, std::function<void(const std::string&)> log);
  ~PreLogonLinks();
  PreLogonLinks(const PreLogonLinks&) = delete;
  PreLogonLinks& operator=(const PreLogonLinks&) = delete;

  // A link just accepted; closes the oldest pre-logon link of its address when it holds too many.
  void Admit(const std::shared_ptr<Connection>& link);
  // The link has logged on or ended.
  void Settled(std::uint64_t link_id);
  // While a link waits for its turn at the logon (not for its peer), the timeout does not close
  // it; the bounds do, as any other. Once its wait ends the timeout counts again from its accept.
  void SetWaiting(std::uint64_t link_id, bool waiting);
  // Closes the links that have waited past the timeout; how many. Runs once a second by itself.
  std::size_t Sweep(Clock::time_point now);
  std::size_t Count() const;
  // Ends the sweeping (at shutdown).
  void Stop();

 private:
  struct Entry {
    std::weak_ptr<Connection> link;
    std::string address;
    Clock::time_point since;
    bool waiting = false;
  };
  // Closes the oldest link of the addresses holding the most; the one closed, if any.
  std::shared_ptr<Connection> EvictFromBusiest();
  void Forget(std::map<std::uint64_t, Entry>::iterator it);
  // Out of the index by count before its links change, and back in after.
  void Unindex(const std::string& address);
  void Index(const std::string& address);
  void SweepLoop(std::stop_token stop);

  const std::function<std::chrono::milliseconds()> timeout_;
  const std::size_t per_address_;
  const std::function<std::size_t()> total_;
  const std::function<void(const std::string&)> log_;
  mutable std::mutex lock_;
  // By link id, which grows with every accept: the oldest first.
  std::map<std::uint64_t, Entry> links_;
  std::unordered_map<std::string, std::set<std::uint64_t>> by_address_;
  // The addresses by how many links each holds, and among as many by their oldest link.
  std::map<std::size_t, std::set<std::pair<std::uint64_t, std::string>>> by_count_;
  // When an address was last said to hold too many, so that a flood writes a line a minute.
  std::unordered_map<std::string, Clock::time_point> warned_;
  Clock::time_point warned_total_{};
  bool stopped_ = false;
  std::condition_variable_any wake_;
  std::jthread sweeper_;
};

// While a link waits for its turn at the logon: the timeout leaves it alone (SetWaiting).
class PreLogonWait {
 public:
  PreLogonWait(PreLogonLinks& links, std::uint64_t link_id) : links_(links), link_id_(link_id) {
    links_.SetWaiting(link_id_, true);
  }
  ~PreLogonWait() { links_.SetWaiting(link_id_, false); }
  PreLogonWait(const PreLogonWait&) = delete;
  PreLogonWait& operator=(const PreLogonWait&) = delete;

 private:
  PreLogonLinks& links_;
  const std::uint64_t link_id_;
};

}  // namespace tavrel::server
