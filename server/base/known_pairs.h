#pragma once
// Which devices completed a logon as which principal, from where last, and when: the familiar
// devices of the logon gate. Kept within bounds a flood cannot steer. A pair used on more than one
// day (a logon at least `settled_after` after its first) is never given up for a newer pair of
// one day. Of the pairs of one day each address keeps its latest few, and once the bound of all is
// reached a newcomer takes the place of the oldest pair of one day of the address that holds the
// most of them (of those that hold as many, the one that gained a pair last): a new PC is always
// learnt, and kept unless its own address floods. Pairs used on
// more than one day hold at most seven eighths of the places; past that the oldest of the address
// that holds the most of them makes room. A pair unused for `known_for` is given up first. A pair
// remembers the last few addresses it logged on from (the latest kept across restarts).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrel::server {

// A device (a client's UID, or what stands for a console or pipe: its address) that logged on as
// a principal: where from last, its first logon and its last.
struct KnownLogon {
  std::string principal;
  std::string device;
  std::string address;
  std::chrono::system_clock::time_point first;
  std::chrono::system_clock::time_point last;
};

class KnownPairs {
 public:
  using Time = std::chrono::system_clock::time_point;
  struct Bounds {
    // Pairs of one day per address, and pairs in all.
    std::size_t new_per_address = 1024;
    std::size_t most = std::size_t{1} << 17;
    // How long a pair counts after its last logon.
    std::chrono::hours known_for{24 * 30};
    // A logon this long after a pair's first makes it one used on more than one day.
    std::chrono::hours settled_after{12};
  };

  explicit KnownPairs(Bounds bounds) : bounds_(bounds) {}
  KnownPairs(const KnownPairs&) = delete;
  KnownPairs& operator=(const KnownPairs&) = delete;

  // How a device is known as a principal at an address.
  enum class Where {
    kNowhere,    // not known
    kElsewhere,  // known, but never logged on from this address (or not of late)
    kHere,       // known, and logged on from this address of late
  };
  Where Find(const std::string& principal, const std::string& device, const std::string& address, Time now) const;
  bool Known(const std::string& principal, const std::string& device, Time now) const;
  // A failed check on the device's line at the address (that address's line where it logged on
  // from of late, else the one of all other addresses), and whether that line has failed since
  // the pair's last logon: a line that failed is no longer spared the shared paces.
  void Fail(const std::string& principal, const std::string& device, const std::string& address);
  bool Failed(const std::string& principal, const std::string& device, const std::string& address) const;
  // A logon completed (or, from the table, completed between `first` and `last`): the pair is
  // known from then on. `told` gets the pair when it is new, moved to another address, used on a
  // second day, or when its last logon was told a day or more before; `forgotten` the pairs
  // given up to make room.
  void Logged(const KnownLogon& logon, Time now, std::vector<KnownLogon>* told, std::vector<KnownLogon>* forgotten);
  std::size_t size() const { return entries_.size(); }
  // Of them, those used on more than one day.
  std::size_t settled() const { return settled_.size(); }

 private:
  struct Entry;
  using Places = std::list<Entry*>;
  struct Entry {
    KnownLogon pair;
    // The addresses it logged on from of late, the latest last (the pair's own address).
    std::vector<std::string> addresses;
    // Of them, those whose line failed since the last logon; and the line of all others.
    std::vector<std::string> failed_at;
    bool failed_elsewhere = false;
    Time told;
    bool settled = false;
    Places::iterator at_address;  // in its kind's list of its address
    Places::iterator in_all;
  };
  // The pairs of one kind by address, each address's least recently used first, and the
  // addresses by how many they hold; of those that hold as many, the one that gained a pair last
  // comes first, so that a flood spread one pair an address churns its own.
  class Holdings {
   public:
    Places::iterator Add(Entry* entry);
    void Remove(const Entry& entry);
    void Touch(const Entry& entry);
    std::size_t At(const std::string& address) const;
    Entry* OldestAt(const std::string& address) const;
    Entry* OldestOfFullest() const;
    std::size_t size() const { return size_; }

   private:
    struct Held {
      Places places;
      std::uint64_t gained = 0;
    };
    std::unordered_map<std::string, Held> at_;
    std::set<std::tuple<std::size_t, std::uint64_t, std::string>> by_count_;
    std::uint64_t gains_ = 0;
    std::size_t size_ = 0;
  };

  static std::string Key(const std::string& principal, const std::string& device);
  Holdings& KindOf(const Entry& entry) { return entry.settled ? settled_ : new_; }
  std::size_t MostSettled() const;
  // Makes room for one more pair of the kind at the address, or for one more used on more than
  // one day.
  void RoomForSettled(std::vector<KnownLogon>* forgotten);
  void Room(bool settled, const std::string& address, Time now, std::vector<KnownLogon>* forgotten);
  void Forget(Entry& entry, std::vector<KnownLogon>* forgotten);

  const Bounds bounds_;
  std::unordered_map<std::string, Entry> entries_;
  Holdings new_;
  Holdings settled_;
  // Least recently used first.
  Places all_;
};

}  // namespace tavrel::server
