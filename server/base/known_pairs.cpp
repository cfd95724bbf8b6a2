/*
 * Keeps the bounded table of principals' familiar devices: each entry lives in `entries_` by key,
 * in `all_` in least-recently-used order, and in one of two `Holdings` (`new_` or `settled_`)
 * grouped by its current address. `Logged` adds or refreshes an entry, moving it between addresses
 * or kinds and first making room through `Room` and `RoomForSettled`, which give entries up
 * through `Forget`. `Find`, `Known`, `Fail` and `Failed` only read entries or mark their failed
 * lines. Entries keep iterators into the lists they sit in, so every add, remove and splice must
 * leave `at_address` and `in_all` pointing at the entry's current place.
 */
#include "server/base/known_pairs.h"

#include <algorithm>

namespace tavrel::server {
namespace {

// A known pair's last logon is told anew at most this often.
constexpr auto kTellEvery = std::chrono::hours(24);
// The addresses a pair remembers.
constexpr std::size_t kAddressesOfAPair = 4;

}  // namespace

// Moves the address's tuple in `by_count_` up by one and gives it a fresh gain stamp, so it
// becomes the latest gainer among addresses holding as many. Example: an address holding 2 with
// stamp 5, `gains_` at 9: {2,5,a} is erased and {3,10,a} inserted. The returned iterator becomes
// the entry's `at_address`.
KnownPairs::Places::iterator KnownPairs::Holdings::Add(Entry* entry) {
  Held& held = at_[entry->pair.address];
  // A newly made `Held` has no places and so no tuple yet to erase.
  if (!held.places.empty()) by_count_.erase({held.places.size(), held.gained, entry->pair.address});
  held.gained = ++gains_;
  by_count_.emplace(held.places.size() + 1, held.gained, entry->pair.address);
  ++size_;
  return held.places.insert(held.places.end(), entry);
}

// The entry must be held here under its current address; the address keeps its gain stamp and
// drops one in count, and once empty it leaves `at_` altogether, so `At` gives 0 and `OldestAt`
// gives null for it.
void KnownPairs::Holdings::Remove(const Entry& entry) {
  const auto held = at_.find(entry.pair.address);
  const std::size_t count = held->second.places.size();
  by_count_.erase({count, held->second.gained, entry.pair.address});
  if (count > 1) by_count_.emplace(count - 1, held->second.gained, entry.pair.address);
  --size_;
  held->second.places.erase(entry.at_address);
  if (held->second.places.empty()) at_.erase(held);
}

// Moves the entry to the back of its address's list so the front stays the least recently used;
// its count is unchanged, so `by_count_` is left alone.
void KnownPairs::Holdings::Touch(const Entry& entry) {
  Places& places = at_.at(entry.pair.address).places;
  places.splice(places.end(), places, entry.at_address);
}

std::size_t KnownPairs::Holdings::At(const std::string& address) const {
  const auto held = at_.find(address);
  return held == at_.end() ? 0 : held->second.places.size();
}

KnownPairs::Entry* KnownPairs::Holdings::OldestAt(const std::string& address) const {
  const auto held = at_.find(address);
  return held == at_.end() ? nullptr : held->second.places.front();
}

// The set orders by count, then gain stamp, so its last tuple is the fullest address and, among
// equals, the one stamped last: of {3,4,a} and {3,7,b}, b. Null when nothing is held.
KnownPairs::Entry* KnownPairs::Holdings::OldestOfFullest() const {
  return by_count_.empty() ? nullptr : OldestAt(std::get<2>(*by_count_.rbegin()));
}

// Example: principal "ab" with device "c" gives "2:abc", and principal "a" with device "bc" gives
// "1:abc".
std::string KnownPairs::Key(const std::string& principal, const std::string& device) {
  // A principal's name is anyone's text; its length keeps two pairs from making one key.
  return std::to_string(principal.size()) + ':' + principal + device;
}

KnownPairs::Where KnownPairs::Find(const std::string& principal, const std::string& device, const std::string& address,
                                   Time now) const {
  const auto found = entries_.find(Key(principal, device));
  // An entry unused for `known_for` counts as unknown here, though it stays stored until `Room`
  // gives it up.
  if (found == entries_.end() || now - found->second.pair.last >= bounds_.known_for) return Where::kNowhere;
  const auto& addresses = found->second.addresses;
  // `addresses` holds at most the last four addresses the pair logged on from.
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end() ? Where::kHere : Where::kElsewhere;
}

bool KnownPairs::Known(const std::string& principal, const std::string& device, Time now) const {
  // Only known against unknown is asked, so the empty address cannot change the answer.
  return Find(principal, device, {}, now) != Where::kNowhere;
}

// A failure from one of the pair's recent addresses marks that address's own line once; from any
// other address it sets the one shared flag. Failures for unknown pairs are dropped, and `Logged`
// clears both marks.
void KnownPairs::Fail(const std::string& principal, const std::string& device, const std::string& address) {
  const auto found = entries_.find(Key(principal, device));
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  if (std::find(entry.addresses.begin(), entry.addresses.end(), address) == entry.addresses.end()) {
    entry.failed_elsewhere = true;
  } else if (std::find(entry.failed_at.begin(), entry.failed_at.end(), address) == entry.failed_at.end()) {
    entry.failed_at.push_back(address);
  }
}

bool KnownPairs::Failed(const std::string& principal, const std::string& device, const std::string& address) const {
  const auto found = entries_.find(Key(principal, device));
  if (found == entries_.end()) return false;
  const Entry& entry = found->second;
  if (std::find(entry.addresses.begin(), entry.addresses.end(), address) == entry.addresses.end()) {
    return entry.failed_elsewhere;
  }
  return std::find(entry.failed_at.begin(), entry.failed_at.end(), address) != entry.failed_at.end();
}

// Seven eighths of `most`, at least 1: 131072 gives 114688, and a bound of 0 gives 1.
std::size_t KnownPairs::MostSettled() const { return std::max<std::size_t>(bounds_.most - bounds_.most / 8, 1); }

// The pair is copied out and the entry unlinked from its holdings and `all_` before the map erase
// destroys it, since those lists hold pointers and iterators into it.
void KnownPairs::Forget(Entry& entry, std::vector<KnownLogon>* forgotten) {
  if (forgotten != nullptr) forgotten->push_back(entry.pair);
  KindOf(entry).Remove(entry);
  all_.erase(entry.in_all);
  entries_.erase(Key(entry.pair.principal, entry.pair.device));
}

// While a pair is being promoted it sits in neither holdings, so it can never be picked here
// itself.
void KnownPairs::RoomForSettled(std::vector<KnownLogon>* forgotten) {
  // Only pairs used on more than one day give way to one: the oldest of those of the address that
  // holds the most of them.
  if (settled_.size() >= MostSettled()) Forget(*settled_.OldestOfFullest(), forgotten);
}

// A one-day pair at an address already at `new_per_address` replaces that address's oldest one-day
// pair and returns, since the total is unchanged; a settled pair first meets the settled bound,
// and both then meet the bound of all.
void KnownPairs::Room(bool settled, const std::string& address, Time now, std::vector<KnownLogon>* forgotten) {
  if (settled) {
    RoomForSettled(forgotten);
  } else if (new_.At(address) >= bounds_.new_per_address) {
    // An address's flood of pairs of one day gives up only its own.
    Forget(*new_.OldestAt(address), forgotten);
    return;
  }
  if (entries_.size() < bounds_.most) return;
  // The least recently used pair of all goes when it has expired; otherwise the choice falls on
  // the pairs of one day, and on the settled ones only when there are none.
  Entry* gone = all_.front();
  if (now - gone->pair.last < bounds_.known_for) {
    gone = new_.size() > 0 ? new_.OldestOfFullest() : settled_.OldestOfFullest();
  }
  Forget(*gone, forgotten);
}

// A known pair is refreshed in place; a new one is placed only after room is made. Pointers into
// `entries_` stay valid as it grows, since `std::unordered_map` keeps its elements where they are
// across rehashing.
void KnownPairs::Logged(const KnownLogon& logon, Time now, std::vector<KnownLogon>* told,
                        std::vector<KnownLogon>* forgotten) {
  const std::string key = Key(logon.principal, logon.device);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    Entry& entry = found->second;
    bool tell = false;
    // Approved again: its lines are spared anew.
    entry.failed_at.clear();
    entry.failed_elsewhere = false;
    entry.pair.first = std::min(entry.pair.first, logon.first);
    entry.pair.last = std::max(entry.pair.last, logon.last);
    if (entry.pair.address != logon.address) {
      KindOf(entry).Remove(entry);
      entry.pair.address = logon.address;
      entry.at_address = KindOf(entry).Add(&entry);
      // Example with [a,b,c,d] and a new address e: no e to drop, a is dropped as the oldest,
      // giving [b,c,d,e]; returning to c from d gives [a,b,d,c].
      std::erase(entry.addresses, logon.address);
      if (entry.addresses.size() >= kAddressesOfAPair) entry.addresses.erase(entry.addresses.begin());
      entry.addresses.push_back(logon.address);
      tell = true;
    } else {
      KindOf(entry).Touch(entry);
    }
    all_.splice(all_.end(), all_, entry.in_all);
    // Uses the widened span: first at 08:00 and this logon's last at 21:00 make 13 hours, at least
    // the default 12, so the pair is promoted.
    if (!entry.settled && entry.pair.last - entry.pair.first >= bounds_.settled_after) {
      new_.Remove(entry);
      RoomForSettled(forgotten);
      entry.settled = true;
      entry.at_address = settled_.Add(&entry);
      tell = true;
    }
    // `told` starts at the pair's `last`, so an unmoved and unpromoted pair is told again only
    // once its last logon is a day or more past the previous telling.
    if (tell || entry.pair.last - entry.told >= kTellEvery) {
      entry.told = entry.pair.last;
      if (told != nullptr) told->push_back(entry.pair);
    }
    return;
  }
  // A pair from the table whose own span already reaches `settled_after` starts out settled.
  const bool settled = logon.last - logon.first >= bounds_.settled_after;
  Room(settled, logon.address, now, forgotten);
  // The fields in order: pair, addresses, failed_at, failed_elsewhere, told, settled and the two
  // iterators set just below.
  Entry& entry = entries_.emplace(key, Entry{logon, {logon.address}, {}, false, logon.last, settled, {}, {}}).first->second;
  entry.at_address = KindOf(entry).Add(&entry);
  entry.in_all = all_.insert(all_.end(), &entry);
  if (told != nullptr) told->push_back(entry.pair);
}

}  // namespace tavrel::server
