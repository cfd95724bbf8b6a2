#include "server/base/known_pairs.h"

#include <algorithm>

namespace tavrel::server {
namespace {

// A known pair's last logon is told anew at most this often.
constexpr auto kTellEvery = std::chrono::hours(24);

}  // namespace

std::string KnownPairs::Key(const std::string& principal, const std::string& address) {
  // A principal's name is anyone's text; its length keeps two pairs from making one key.
  return std::to_string(principal.size()) + ':' + principal + address;
}

bool KnownPairs::Known(const std::string& principal, const std::string& address, Time now) const {
  const auto found = entries_.find(Key(principal, address));
  return found != entries_.end() && now - found->second.last < bounds_.known_for;
}

void KnownPairs::Forget(Entry& entry, std::vector<KnownLogon>* forgotten) {
  if (forgotten != nullptr) forgotten->push_back({entry.principal, entry.address, entry.last});
  const auto drop = [&](std::unordered_map<std::string, Places>& lists, const std::string& name, Places::iterator at) {
    const auto list = lists.find(name);
    list->second.erase(at);
    if (list->second.empty()) lists.erase(list);
  };
  drop(of_principal_, entry.principal, entry.of_principal);
  drop(at_address_, entry.address, entry.at_address);
  all_.erase(entry.in_all);
  entries_.erase(Key(entry.principal, entry.address));
}

void KnownPairs::Logged(const std::string& principal, const std::string& address, Time when, Time now,
                        std::vector<KnownLogon>* told, std::vector<KnownLogon>* forgotten) {
  const std::string key = Key(principal, address);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    Entry& entry = found->second;
    Places& of = of_principal_.at(principal);
    Places& at = at_address_.at(address);
    of.splice(of.end(), of, entry.of_principal);
    at.splice(at.end(), at, entry.at_address);
    all_.splice(all_.end(), all_, entry.in_all);
    entry.last = std::max(entry.last, when);
    if (told != nullptr && entry.last - entry.told >= kTellEvery) {
      entry.told = entry.last;
      told->push_back({principal, address, entry.last});
    }
    return;
  }
  if (entries_.size() >= bounds_.most) {
    // Full of pairs that still count: nobody's is given up for a newcomer.
    Entry& oldest = *all_.front();
    if (now - oldest.last < bounds_.known_for) {
      if (forgotten != nullptr) forgotten->push_back({principal, address, when});
      return;
    }
    Forget(oldest, forgotten);
  }
  Entry& entry = entries_.emplace(key, Entry{principal, address, when, when, {}, {}, {}}).first->second;
  Places& of = of_principal_[principal];
  Places& at = at_address_[address];
  entry.of_principal = of.insert(of.end(), &entry);
  entry.at_address = at.insert(at.end(), &entry);
  entry.in_all = all_.insert(all_.end(), &entry);
  if (told != nullptr) told->push_back({principal, address, when});
  // Only the principal's own, and the address's own, make room.
  if (of.size() > bounds_.addresses_per_principal) Forget(*of.front(), forgotten);
  if (const auto list = at_address_.find(address);
      list != at_address_.end() && list->second.size() > bounds_.principals_per_address) {
    Forget(*list->second.front(), forgotten);
  }
}

}  // namespace tavrel::server
