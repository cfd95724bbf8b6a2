#pragma once
// Who completed a logon from where, and when last: the principals the logon gate knows at
// their addresses. Kept within bounds a flood cannot turn against anyone else: a principal keeps
// its most recent few addresses and an address its most recent principals, each giving up only
// its own oldest to make room; once the bound of all is reached, a new pair is learned only in
// place of one too old to count. Every look-up and change costs the same at any size.
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrel::server {

// A principal that logged on from an address, and when it last did.
struct KnownLogon {
  std::string principal;
  std::string address;
  std::chrono::system_clock::time_point last;
};

class KnownPairs {
 public:
  using Time = std::chrono::system_clock::time_point;
  struct Bounds {
    std::size_t addresses_per_principal = 8;
    std::size_t principals_per_address = 1024;
    std::size_t most = std::size_t{1} << 17;
    // How long a pair counts after its last logon.
    std::chrono::hours known_for{24 * 30};
  };

  explicit KnownPairs(Bounds bounds) : bounds_(bounds) {}

  bool Known(const std::string& principal, const std::string& address, Time now) const;
  // A logon completed at `when`: the pair is known from then on, the most recent of its principal
  // and of its address. `told` gets the pair when it is new, or when its last logon was told a
  // day or more before; `forgotten` the pairs given up to make room (the pair itself when it
  // could not be kept).
  void Logged(const std::string& principal, const std::string& address, Time when, Time now,
              std::vector<KnownLogon>* told, std::vector<KnownLogon>* forgotten);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry;
  using Places = std::list<Entry*>;
  struct Entry {
    std::string principal;
    std::string address;
    Time last;
    Time told;
    Places::iterator of_principal;
    Places::iterator at_address;
    Places::iterator in_all;
  };

  static std::string Key(const std::string& principal, const std::string& address);
  void Forget(Entry& entry, std::vector<KnownLogon>* forgotten);

  const Bounds bounds_;
  std::unordered_map<std::string, Entry> entries_;
  // Least recent first.
  std::unordered_map<std::string, Places> of_principal_;
  std::unordered_map<std::string, Places> at_address_;
  Places all_;
};

}  // namespace tavrel::server
