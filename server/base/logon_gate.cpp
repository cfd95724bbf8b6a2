/*
 * Paces logon attempts per familiar line, per address and per principal. `Enter` routes an attempt
 * through up to five paces, queues it on the first, and `Advance` hands each pace to one attempt
 * at a time, taking addresses in rotation; once an attempt holds all it must wait on, its turn is
 * the latest `next` among them and its waker is told. `Settle` ends the attempt: a wrong answer
 * adds a failure to every pace it could count against, a known one learns the pair, and the paces
 * it held pass to those queued. All state is kept under `lock_`; wakers and outlets are collected
 * in `Tellings` and called by `Tell` after the lock is released.
 */
#include "server/base/logon_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "protocol/body_text.h"

namespace tavrel::server {
namespace {

// Addresses whose failed logons of the last minute are followed.
constexpr std::size_t kLineAddresses = 4096;
// The kinds of pace: a familiar device's lines, at an address it logged on from of late and
// elsewhere; the checks of spared familiar lines at an address; an address's and a principal's
// (the global code's among them), in the order a stranger takes them.
constexpr char kLineHere = 'h';
constexpr char kLine = 'd';
constexpr char kFamiliarAt = 'f';
constexpr char kAtAddress = 'n';
constexpr char kAnywhere = 'p';

}  // namespace

// Example with `characters` 2: "ab" fits, while "abc" fails at its third character; an empty name
// fits, and an invalid sequence fails.
bool FitsLogonRecord(std::string_view name, std::size_t characters) {
  // Whole UTF-8 characters of four bytes at most: the bytes are bounded with the characters.
  std::size_t count = 0;
  for (std::size_t at = 0; at < name.size(); ++count) {
    const std::size_t length = Utf8CharacterLength(name.substr(at));
    if (length == 0 || count == characters) return false;
    at += length;
  }
  return true;
}

// The whole variable must parse as a number in [0.001, 1); "0.5" halves the three times, while
// "1", "2" or "x" leave the defaults.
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

// Only the moved-from ticket's gate is cleared, so only the new ticket can settle the attempt.
LogonGate::Ticket::Ticket(Ticket&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      id_(other.id_),
      turn_(other.turn_),
      familiar_(other.familiar_),
      refused_(other.refused_),
      first_refusal_(other.first_refusal_) {}

LogonGate::Ticket& LogonGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The attempt this ticket held is ended with no outcome before it takes over the other's.
    Settle(Outcome::kNone, Clock::now());
    gate_ = std::exchange(other.gate_, nullptr);
    id_ = other.id_;
    turn_ = other.turn_;
    familiar_ = other.familiar_;
    refused_ = other.refused_;
    first_refusal_ = other.first_refusal_;
  }
  return *this;
}

bool LogonGate::Ticket::Settle(Outcome outcome, Clock::time_point now) {
  if (gate_ == nullptr) return true;
  // The gate is cleared before settling, so a ticket settles at most once, and a refused or
  // already settled ticket gives true.
  return std::exchange(gate_, nullptr)->Settle(*this, outcome, now);
}

LogonGate::LogonGate(LogonPace pace, Outlets outlets)
    : pace_(pace),
      outlets_(std::move(outlets)),
      counts_(pace.most_paces, pace.half_life),
      known_({pace.new_pairs_per_address, pace.most_known, pace.known_for, pace.settled_after}),
      lines_(pace.failure_lines_per_minute, kLineAddresses) {}

// Example with shortest 1 s, longest 60 s and 3 free: 3.4 failures wait nothing, 4 wait 1 s, 6
// wait 4 s, and 12 would wait 256 s but are held to 60 s. A longest below shortest is raised to
// shortest.
std::chrono::nanoseconds LogonGate::Spacing(double failures, int free_failures) const {
  // A failure's weight eases by the time the next one comes: a free one may have counted a
  // little less than one.
  if (pace_.shortest <= std::chrono::milliseconds::zero() || failures < free_failures + 0.5) return {};
  const double longest = std::chrono::duration<double>(std::max(pace_.longest, pace_.shortest)).count();
  const double wait = std::chrono::duration<double>(pace_.shortest).count() * std::exp2(failures - free_failures - 1);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::min(wait, longest)));
}

std::string LogonGate::WaitingKey(std::uint64_t pace, const std::string& address) const {
  // The pace name's 8 raw bytes form a fixed-length prefix, so distinct pace and address pairs
  // never give one key.
  return std::string(reinterpret_cast<const char*>(&pace), sizeof pace) + address;
}

// Example of a familiar, spared attempt with a distinct `also`: line, familiar-at-address,
// address, principal, also, so `total` 5 and `count` 2. A stranger takes address, principal and
// perhaps also, waiting on all of them.
void LogonGate::Route(Attempt& attempt, bool spared) const {
  int n = 0;
  const auto add = [&](PaceRef pace) { attempt.paces[static_cast<std::size_t>(n++)] = pace; };
  if (attempt.familiar) {
    add({attempt.here ? counts_.Name(kLineHere, attempt.principal, attempt.device, attempt.address)
                      : counts_.Name(kLine, attempt.principal, attempt.device),
         pace_.free_failures});
  }
  // A spared line's failure slows the next spared checks at its address; a line that failed waits
  // where strangers wait, so it need not.
  if (spared) add({counts_.Name(kFamiliarAt, attempt.address), pace_.free_failures_at_address});
  const int taken_if_spared = n;
  add({counts_.Name(kAtAddress, attempt.address), pace_.free_failures_at_address});
  add({counts_.Name(kAnywhere, attempt.principal), pace_.free_failures});
  if (!attempt.also.empty() && attempt.also != attempt.principal) {
    add({counts_.Name(kAnywhere, attempt.also), pace_.free_failures});
  }
  attempt.spared = spared;
  attempt.total = n;
  // A spared attempt waits on its first paces only, yet `Settle` counts a failure against all
  // `total` of them.
  attempt.count = spared ? taken_if_spared : n;
}

void LogonGate::CountWaiting(const Attempt& attempt, int by) {
  for (int i = 0; i < attempt.count; ++i) {
    const std::string key = WaitingKey(attempt.paces[static_cast<std::size_t>(i)].name, attempt.address);
    const int now = (waiting_[key] += by);
    // Keys that fall to zero are erased, so `waiting_` holds only live counts.
    if (now <= 0) waiting_.erase(key);
  }
}

void LogonGate::Queue(std::uint64_t pace, const Attempt& attempt, std::uint64_t id) {
  Turns& turns = turns_[pace];
  auto line = turns.lines.find(attempt.address);
  if (line == turns.lines.end()) {
    // An address new to this pace joins the back of the round; `lines` maps each address to its
    // place in `rotation`.
    line = turns.lines.emplace(attempt.address, turns.rotation.insert(turns.rotation.end(), {attempt.address, {}})).first;
  }
  line->second->second.push_back(id);
}

void LogonGate::Unqueue(std::uint64_t pace, const Attempt& attempt, std::uint64_t id) {
  const auto turns = turns_.find(pace);
  if (turns == turns_.end()) return;
  const auto line = turns->second.lines.find(attempt.address);
  if (line == turns->second.lines.end()) return;
  std::erase(line->second->second, id);
  if (line->second->second.empty()) {
    turns->second.rotation.erase(line->second);
    turns->second.lines.erase(line);
  }
}

// A pace's turn record goes once nobody holds it and nobody waits on it.
void LogonGate::DropIfIdle(std::uint64_t pace) {
  const auto turns = turns_.find(pace);
  if (turns != turns_.end() && turns->second.holder == 0 && turns->second.lines.empty()) turns_.erase(turns);
}

// Handing out a pace may queue the attempt on its next pace, which is pushed and tried in turn.
// Example: at one pace A queues 1 and 2 and B queues 3: 1 takes it and A goes behind B, so 3 comes
// next and then 2.
void LogonGate::Advance(std::uint64_t pace, Clock::time_point now, Tellings& tellings) {
  std::vector<std::uint64_t> free = {pace};
  while (!free.empty()) {
    const std::uint64_t name = free.back();
    free.pop_back();
    const auto found = turns_.find(name);
    if (found == turns_.end() || found->second.holder != 0 || found->second.rotation.empty()) continue;
    Turns& turns = found->second;
    // The address whose turn it is: its first attempt takes the pace, and the address goes to
    // the back of the round while it has more.
    auto line = turns.rotation.begin();
    const std::uint64_t id = line->second.front();
    line->second.pop_front();
    if (line->second.empty()) {
      turns.lines.erase(line->first);
      turns.rotation.erase(line);
    } else {
      turns.rotation.splice(turns.rotation.end(), turns.rotation, line);
    }
    turns.holder = id;
    Attempt& attempt = attempts_.at(id);
    // A spared line that failed meanwhile spares the attempts behind it no more.
    if (++attempt.held == 1 && attempt.spared && known_.Failed(attempt.principal, attempt.device, attempt.address)) {
      if (attempt.waits) CountWaiting(attempt, -1);
      Route(attempt, false);
      if (attempt.waits) CountWaiting(attempt, +1);
    }
    if (attempt.held < attempt.count) {
      const std::uint64_t next = attempt.paces[static_cast<std::size_t>(attempt.held)].name;
      Queue(next, attempt, id);
      free.push_back(next);
      continue;
    }
    // The turn is the latest `next` among the paces waited on, never before now.
    auto turn = now;
    for (int i = 0; i < attempt.count; ++i) {
      turn = std::max(turn, counts_.Get(attempt.paces[static_cast<std::size_t>(i)].name).next);
    }
    attempt.given = true;
    attempt.turn = turn;
    // The waker is moved out so it is called once, and only from `Tell`.
    tellings.woken.push_back({std::exchange(attempt.waker, {}), turn});
  }
}

LogonGate::Ticket LogonGate::Enter(const Request& request, Waker waker, Clock::time_point now) {
  Ticket ticket;
  Tellings tellings;
  {
    std::lock_guard guard(lock_);
    lines_.Sweep(now, &tellings.said);
    Attempt attempt;
    attempt.principal = request.principal;
    // A request without a device stands for its address.
    attempt.device = request.device.empty() ? request.address : request.device;
    attempt.address = request.address;
    attempt.waker = std::move(waker);
    attempt.also = request.also;
    const auto where =
        known_.Find(attempt.principal, attempt.device, attempt.address, std::chrono::system_clock::now());
    attempt.familiar = where != KnownPairs::Where::kNowhere;
    attempt.here = where == KnownPairs::Where::kHere;
    ticket.familiar_ = attempt.familiar;
    Route(attempt, attempt.familiar && !known_.Failed(attempt.principal, attempt.device, attempt.address));
    // A familiar device refuses nobody: whoever names it waits in turn, as many as their
    // addresses may hold links.
    for (int i = 0; i < attempt.count && !attempt.familiar && !ticket.refused_; ++i) {
      const auto waiting = waiting_.find(WaitingKey(attempt.paces[static_cast<std::size_t>(i)].name, request.address));
      ticket.refused_ = waiting != waiting_.end() && waiting->second >= pace_.waiting_per_address;
    }
    if (ticket.refused_) {
      // The refusal is recorded with `lines_`, and what that gives is kept as `first_refusal_`.
      ticket.first_refusal_ = lines_.Refused(request.address, now, &tellings.said);
    } else {
      const std::uint64_t id = next_id_++;
      Attempt& placed = attempts_.emplace(id, std::move(attempt)).first->second;
      Queue(placed.paces[0].name, placed, id);
      // A free pace has nobody waiting for it: only this attempt can take any.
      Advance(placed.paces[0].name, now, tellings);
      // Only this attempt can have been given a turn, and its turn goes back in the ticket, so its
      // own waker is not called.
      tellings.woken.clear();
      if (placed.given) ticket.turn_ = placed.turn;
      // An attempt given a turn that has already come does not count as waiting.
      placed.waits = !placed.given || placed.turn > now;
      if (placed.waits) {
        CountWaiting(placed, +1);
        ++waiting_total_;
      }
      ticket.gate_ = this;
      ticket.id_ = id;
    }
    ArmSweep(tellings);
  }
  Tell(tellings);
  return ticket;
}

bool LogonGate::Settle(Ticket& ticket, Ticket::Outcome outcome, Clock::time_point now) {
  Tellings tellings;
  bool say = true;
  {
    std::lock_guard guard(lock_);
    const auto found = attempts_.find(ticket.id_);
    // An attempt settled already, or never placed, says true.
    if (found == attempts_.end()) return true;
    Attempt& attempt = found->second;
    const std::span<const PaceRef> paces(attempt.paces.data(), static_cast<std::size_t>(attempt.count));
    // Failures count only against an attempt that was given its turn.
    if (outcome == Ticket::Outcome::kWrong && attempt.given) {
      // Every pace the attempt could count against waits longer for it, those it did not wait
      // for included; and a familiar line that failed is spared no more.
      for (int i = 0; i < attempt.total; ++i) {
        const PaceRef& pace = attempt.paces[static_cast<std::size_t>(i)];
        PaceCount count = counts_.Get(pace.name);
        // The count's failures as of now, plus this one; `next` never moves earlier.
        count.failures = counts_.Failures(count, now) + 1;
        count.counted = now;
        count.next = std::max(count.next, now + Spacing(count.failures, pace.free_failures));
        counts_.Put(pace.name, count, now);
      }
      if (attempt.familiar) known_.Fail(attempt.principal, attempt.device, attempt.address);
      say = lines_.Failed(attempt.address, now, &tellings.said);
      ArmSweep(tellings);
    }
    // Every pace taken is freed; an attempt not yet given is still queued on the pace at index
    // `held`.
    for (int i = 0; i < attempt.held; ++i) turns_.at(paces[static_cast<std::size_t>(i)].name).holder = 0;
    if (!attempt.given) Unqueue(paces[static_cast<std::size_t>(attempt.held)].name, attempt, ticket.id_);
    if (attempt.waits) {
      CountWaiting(attempt, -1);
      --waiting_total_;
    }
    if (outcome == Ticket::Outcome::kKnown && attempt.given) {
      LearnLocked(attempt.principal, attempt.device, attempt.address, tellings);
    }
    // The paces are copied before the attempt is erased, then each is offered to whoever queues
    // for it, and dropped when idle.
    const std::array<PaceRef, 5> released = attempt.paces;
    const int count = attempt.count;
    attempts_.erase(found);
    for (int i = 0; i < count; ++i) Advance(released[static_cast<std::size_t>(i)].name, now, tellings);
    for (int i = 0; i < count; ++i) DropIfIdle(released[static_cast<std::size_t>(i)].name);
  }
  Tell(tellings);
  return say;
}

// The caller must hold `lock_`; the pair is stamped with the wall clock as both first and last,
// and `Keep` passes on what changed.
void LogonGate::LearnLocked(const std::string& principal, const std::string& device, const std::string& address,
                            Tellings& tellings) {
  const auto wall = std::chrono::system_clock::now();
  known_.Logged({principal, device, address, wall, wall}, wall, &tellings.learned, &tellings.forgotten);
  Keep(tellings);
}

void LogonGate::Learn(const Request& logon) {
  Tellings tellings;
  {
    std::lock_guard guard(lock_);
    LearnLocked(logon.principal, logon.device.empty() ? logon.address : logon.device, logon.address, tellings);
  }
  Tell(tellings);
}

// Counts one hit against the address pace when no attempt holds it or queues for it and its `next`
// has passed; otherwise it counts nothing and gives false.
bool LogonGate::Register(const std::string& address, Clock::time_point now) {
  std::lock_guard guard(lock_);
  const std::uint64_t name = counts_.Name(kAtAddress, address);
  if (const auto turns = turns_.find(name); turns != turns_.end()) return false;
  PaceCount count = counts_.Get(name);
  if (count.next > now) return false;
  count.failures = counts_.Failures(count, now) + 1;
  count.counted = now;
  count.next = std::max(count.next, now + Spacing(count.failures, pace_.free_failures_at_address));
  counts_.Put(name, count, now);
  return true;
}

void LogonGate::ArmSweep(Tellings& tellings) {
  // A sweep is asked for at most once until `SweepLines` or a refused ask clears `sweep_asked_`.
  if (sweep_asked_ || !outlets_.sweep_at) return;
  tellings.sweep_at = lines_.NextEnd();
  sweep_asked_ = tellings.sweep_at.has_value();
}

std::optional<LogonGate::Clock::time_point> LogonGate::SweepLines(Clock::time_point now) {
  Tellings tellings;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard guard(lock_);
    lines_.Sweep(now, &tellings.said);
    next = lines_.NextEnd();
    // Records whether a sweep is pending again, so the caller schedules `next` itself.
    sweep_asked_ = next.has_value();
  }
  Tell(tellings);
  return next;
}

// Runs under `lock_`, so `known_changed` is called with it held, while `known_queued` waits for
// `Tell`; the lists are cleared so each pair is reported once.
void LogonGate::Keep(Tellings& tellings) const {
  tellings.known_changed = tellings.known_changed || !tellings.forgotten.empty() || !tellings.learned.empty();
  if (outlets_.known_changed) {
    for (const KnownLogon& pair : tellings.forgotten) outlets_.known_changed(pair, false);
    for (const KnownLogon& pair : tellings.learned) outlets_.known_changed(pair, true);
  }
  tellings.forgotten.clear();
  tellings.learned.clear();
}

void LogonGate::Tell(Tellings& tellings) {
  for (Wake& wake : tellings.woken) {
    if (wake.waker) wake.waker(wake.turn);
  }
  if (outlets_.log) {
    for (const std::string& line : tellings.said) outlets_.log(line);
  }
  if (tellings.known_changed && outlets_.known_queued) outlets_.known_queued();
  // When the sweep outlet declines, `sweep_asked_` is cleared so the next `ArmSweep` asks again.
  if (tellings.sweep_at && !outlets_.sweep_at(*tellings.sweep_at)) {
    std::lock_guard guard(lock_);
    sweep_asked_ = false;
  }
}

// Records a failure at the address with `lines_` only; no pace is counted.
bool LogonGate::FailedOutside(const std::string& address, Clock::time_point now) {
  Tellings tellings;
  bool say = false;
  {
    std::lock_guard guard(lock_);
    say = lines_.Failed(address, now, &tellings.said);
    ArmSweep(tellings);
  }
  Tell(tellings);
  return say;
}

void LogonGate::Load(std::span<const KnownLogon> known) {
  const auto wall = std::chrono::system_clock::now();
  std::vector<const KnownLogon*> oldest_first;
  for (const KnownLogon& entry : known) {
    // Pairs already unused for `known_for` are skipped.
    if (wall - entry.last < pace_.known_for) oldest_first.push_back(&entry);
  }
  // Inserted oldest first, so the latest end up most recently used and are kept when bounds force
  // pairs out; equal times keep their input order.
  std::stable_sort(oldest_first.begin(), oldest_first.end(),
                   [](const KnownLogon* a, const KnownLogon* b) { return a->last < b->last; });
  Tellings tellings;
  {
    std::lock_guard guard(lock_);
    for (const KnownLogon* entry : oldest_first) known_.Logged(*entry, wall, nullptr, &tellings.forgotten);
    Keep(tellings);
  }
  Tell(tellings);
}

bool LogonGate::Known(const std::string& principal, const std::string& device) {
  std::lock_guard guard(lock_);
  return known_.Known(principal, device, std::chrono::system_clock::now());
}

std::size_t LogonGate::Waiting() const {
  std::lock_guard guard(lock_);
  return waiting_total_;
}

std::size_t LogonGate::KnownPairsKept() const {
  std::lock_guard guard(lock_);
  return known_.size();
}

std::size_t LogonGate::PacesKept() const {
  std::lock_guard guard(lock_);
  return counts_.size();
}

}  // namespace tavrel::server
