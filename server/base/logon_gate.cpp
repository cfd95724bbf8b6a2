#include "server/base/logon_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "server/base/later_step.h"

namespace tavrel::server {
namespace {

// Paces kept before the idle ones are swept, and the most kept however busy.
constexpr std::size_t kSweepPacesAt = 4096;
constexpr std::size_t kMostPaces = std::size_t{1} << 17;
constexpr std::size_t kMostKnown = std::size_t{1} << 18;
constexpr auto kRefusalLineEvery = std::chrono::minutes(1);
// A known pair's last logon is kept anew at most this often.
constexpr auto kKeepKnownEvery = std::chrono::hours(24);

}  // namespace

LogonPace ServerLogonPace() {
  LogonPace pace;
  const char* text = std::getenv("TAVREL_LOGON_PACE_SCALE");
  if (text == nullptr || *text == '\0') return pace;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  // Only ever shorter, and never so short that nothing waits.
  if (end == text || *end != '\0' || !(factor >= 0.001 && factor < 1)) return pace;
  const auto scaled = [factor](auto time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double, std::milli>(time) * factor);
  };
  pace.shortest = scaled(pace.shortest);
  pace.longest = scaled(pace.longest);
  pace.half_life = scaled(pace.half_life);
  return pace;
}

LogonGate::Ticket::Ticket(Ticket&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      id_(other.id_),
      turn_(other.turn_),
      known_(other.known_),
      refused_(other.refused_),
      first_refusal_(other.first_refusal_) {}

LogonGate::Ticket& LogonGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Settle(Outcome::kNone, Clock::now());
    gate_ = std::exchange(other.gate_, nullptr);
    id_ = other.id_;
    turn_ = other.turn_;
    known_ = other.known_;
    refused_ = other.refused_;
    first_refusal_ = other.first_refusal_;
  }
  return *this;
}

void LogonGate::Ticket::Settle(Outcome outcome, Clock::time_point now) {
  if (gate_ == nullptr) return;
  std::exchange(gate_, nullptr)->Settle(*this, outcome, now);
}

LogonGate::LogonGate(LogonPace pace, std::function<void(const KnownLogon&)> learned)
    : pace_(pace), learned_(std::move(learned)), sweep_at_(kSweepPacesAt) {}

double LogonGate::Failures(const Pace& pace, Clock::time_point now) const {
  if (now <= pace.counted || pace.failures <= 0 || pace_.half_life.count() <= 0) return pace.failures;
  const double halves =
      std::chrono::duration<double>(now - pace.counted) / std::chrono::duration<double>(pace_.half_life);
  return pace.failures * std::exp2(-halves);
}

std::chrono::nanoseconds LogonGate::Spacing(double failures) const {
  // A failure's weight eases by the time the next one comes: a free one may have counted a
  // little less than one.
  if (pace_.shortest <= std::chrono::milliseconds::zero() || failures < pace_.free_failures + 0.5) return {};
  const double longest = std::chrono::duration<double>(std::max(pace_.longest, pace_.shortest)).count();
  const double wait =
      std::chrono::duration<double>(pace_.shortest).count() * std::exp2(failures - pace_.free_failures - 1);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(wait, longest)));
}

bool LogonGate::KnownLocked(const std::string& pair, std::chrono::system_clock::time_point now) const {
  const auto it = known_.find(pair);
  return it != known_.end() && now - it->second < pace_.known_for;
}

LogonGate::Pace& LogonGate::PaceOf(const std::string& key, Clock::time_point now) {
  if (paces_.size() >= sweep_at_ && !paces_.contains(key)) Sweep(now);
  return paces_[key];
}

void LogonGate::Sweep(Clock::time_point now) {
  const auto idle = [&](const Pace& pace) { return pace.holder == 0 && pace.queue.empty() && pace.next <= now; };
  std::erase_if(paces_, [&](const auto& entry) { return idle(entry.second) && Failures(entry.second, now) < 0.5; });
  if (paces_.size() >= kMostPaces) {
    // Still full of recent failures: the idle paces that saw the fewest make room.
    std::vector<std::pair<double, std::string>> idle_ones;
    for (const auto& [key, pace] : paces_) {
      if (idle(pace)) idle_ones.emplace_back(pace.failures, key);
    }
    const std::size_t drop = std::min(idle_ones.size(), paces_.size() - kMostPaces / 2);
    std::nth_element(idle_ones.begin(), idle_ones.begin() + static_cast<std::ptrdiff_t>(drop), idle_ones.end());
    for (std::size_t i = 0; i < drop; ++i) paces_.erase(idle_ones[i].second);
  }
  std::erase_if(refused_, [&](const auto& entry) { return now - entry.second >= kRefusalLineEvery; });
  sweep_at_ = std::max(kSweepPacesAt, paces_.size() * 2);
}

LogonGate::Clock::time_point LogonGate::LatestTurn(const Pace& pace, Clock::time_point now) const {
  double failures = Failures(pace, now);
  auto turn = std::max(now, pace.next);
  const std::size_t ahead = pace.queue.size() + (pace.holder != 0 ? 1 : 0);
  const auto longest = std::max(pace_.longest, pace_.shortest);
  for (std::size_t i = 0; i < ahead && turn - now <= longest; ++i) turn += Spacing(failures += 1);
  return turn;
}

void LogonGate::Advance(const std::vector<std::string>& paces, Clock::time_point now, std::vector<Wake>* woken) {
  for (const std::string& key : paces) {
    const auto found = paces_.find(key);
    if (found == paces_.end() || found->second.holder != 0 || found->second.queue.empty()) continue;
    const std::uint64_t id = found->second.queue.front();
    Attempt& attempt = attempts_.at(id);
    const bool first_everywhere = std::all_of(attempt.paces.begin(), attempt.paces.end(), [&](const std::string& k) {
      const Pace& pace = paces_.at(k);
      return pace.holder == 0 && !pace.queue.empty() && pace.queue.front() == id;
    });
    if (!first_everywhere) continue;
    auto turn = now;
    for (const std::string& k : attempt.paces) {
      Pace& pace = paces_.at(k);
      pace.holder = id;
      pace.queue.pop_front();
      turn = std::max(turn, pace.next);
    }
    attempt.given = true;
    attempt.turn = turn;
    woken->push_back({std::exchange(attempt.waker, {}), turn});
  }
}

LogonGate::Ticket LogonGate::Enter(const Request& request, Waker waker, Clock::time_point now) {
  Ticket ticket;
  std::vector<Wake> woken;
  std::lock_guard guard(lock_);
  const std::string pair = Pair(request.principal, request.address);
  ticket.known_ = KnownLocked(pair, std::chrono::system_clock::now());
  std::vector<std::string> keys;
  if (ticket.known_) {
    keys = {"at\n" + pair};
  } else if (!request.group.empty()) {
    keys = {"at\n" + Pair(request.group, request.address), "of\n" + request.group};
  } else {
    keys = {"at\n" + pair, "of\n" + request.principal};
  }
  bool refused = false;
  const auto longest = std::max(pace_.longest, pace_.shortest);
  for (const std::string& key : keys) {
    const Pace& pace = PaceOf(key, now);
    const auto waiting = waiting_.find(key + '\n' + request.address);
    refused = refused || (waiting != waiting_.end() && waiting->second >= pace_.waiting_per_address) ||
              LatestTurn(pace, now) - now > longest;
  }
  if (refused) {
    ticket.refused_ = true;
    if (refused_.size() >= kSweepPacesAt && !refused_.contains(request.address)) {
      std::erase_if(refused_, [&](const auto& entry) { return now - entry.second >= kRefusalLineEvery; });
    }
    auto& last = refused_[request.address];
    ticket.first_refusal_ = last == Clock::time_point{} || now - last >= kRefusalLineEvery;
    if (ticket.first_refusal_) last = now;
    return ticket;
  }
  const std::uint64_t id = next_id_++;
  Attempt& attempt = attempts_[id];
  attempt.principal = request.principal;
  attempt.address = request.address;
  attempt.pair = pair;
  attempt.paces = keys;
  attempt.waker = std::move(waker);
  for (const std::string& key : keys) paces_.at(key).queue.push_back(id);
  Advance(keys, now, &woken);
  // Only this attempt can have been given a turn: the others were there before, with nothing
  // new to give them.
  if (attempt.given) ticket.turn_ = attempt.turn;
  attempt.waits = !attempt.given || attempt.turn > now;
  if (attempt.waits) {
    for (const std::string& key : keys) ++waiting_[key + '\n' + request.address];
    ++waiting_total_;
  }
  ticket.gate_ = this;
  ticket.id_ = id;
  return ticket;
}

std::optional<LogonGate::Ticket> LogonGate::EnterAndWait(const Request& request, const std::function<bool()>& gone,
                                                         const std::function<void()>& waits) {
  auto alarm = std::make_shared<StepAlarm>();
  Ticket ticket = Enter(request, [alarm](Clock::time_point turn) { alarm->Ring(turn); });
  if (ticket.refused()) return ticket;
  if (const auto turn = ticket.turn()) {
    if (*turn <= Clock::now()) return ticket;
    alarm->Ring(*turn);
  }
  if (waits) waits();
  if (!alarm->Wait(gone)) return std::nullopt;
  return ticket;
}

void LogonGate::Settle(Ticket& ticket, Ticket::Outcome outcome, Clock::time_point now) {
  std::vector<Wake> woken;
  std::optional<KnownLogon> learned;
  {
    std::lock_guard guard(lock_);
    const auto found = attempts_.find(ticket.id_);
    if (found == attempts_.end()) return;
    Attempt& attempt = found->second;
    for (const std::string& key : attempt.paces) {
      if (attempt.waits) {
        const auto waiting = waiting_.find(key + '\n' + attempt.address);
        if (waiting != waiting_.end() && --waiting->second <= 0) waiting_.erase(waiting);
      }
      const auto it = paces_.find(key);
      if (it == paces_.end()) continue;
      Pace& pace = it->second;
      if (pace.holder != ticket.id_) {
        std::erase(pace.queue, ticket.id_);
      } else {
        pace.holder = 0;
        // Only a failure moves the pace on: a turn let go unused, or a right secret, leaves
        // the next one where it was.
        if (outcome == Ticket::Outcome::kWrong) {
          pace.failures = Failures(pace, now) + 1;
          pace.counted = now;
          pace.next = now + Spacing(pace.failures);
        }
      }
    }
    if (attempt.waits) --waiting_total_;
    Advance(attempt.paces, now, &woken);
    if (outcome == Ticket::Outcome::kRight && attempt.given) {
      const auto wall = std::chrono::system_clock::now();
      auto known = known_.find(attempt.pair);
      if (known == known_.end() && known_.size() >= kMostKnown) {
        std::erase_if(known_, [&](const auto& entry) { return wall - entry.second >= pace_.known_for; });
        if (known_.size() >= kMostKnown) {
          known_.erase(std::min_element(known_.begin(), known_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        known = known_.end();
      }
      if (known == known_.end() || wall - known->second >= kKeepKnownEvery) {
        known_[attempt.pair] = wall;
        learned = KnownLogon{attempt.principal, attempt.address, wall};
      }
    }
    attempts_.erase(found);
  }
  for (Wake& wake : woken) {
    if (wake.waker) wake.waker(wake.turn);
  }
  if (learned && learned_) learned_(*learned);
}

void LogonGate::Load(std::span<const KnownLogon> known) {
  const auto wall = std::chrono::system_clock::now();
  std::lock_guard guard(lock_);
  for (const KnownLogon& entry : known) {
    if (wall - entry.last >= pace_.known_for || known_.size() >= kMostKnown) continue;
    auto& last = known_[Pair(entry.principal, entry.address)];
    last = std::max(last, entry.last);
  }
}

bool LogonGate::Known(const std::string& principal, const std::string& address) {
  std::lock_guard guard(lock_);
  return KnownLocked(Pair(principal, address), std::chrono::system_clock::now());
}

std::size_t LogonGate::Waiting() const {
  std::lock_guard guard(lock_);
  return waiting_total_;
}

}  // namespace tavrel::server
