/*
 * Keeps int64 keys, each paired with an Object, in one vector whose size is the capacity, while
 * count_ marks how many leading slots are live. Changes made through InsertItem, Delete, Clear,
 * PutObject or a sort are bracketed by OnChanging before and OnChange after; Exchange and
 * SetCapacity fire neither. Add appends when unsorted, and when sorted asks Find for the place and
 * applies the duplicates rule. Saving writes keys only, so a loaded list holds default objects.
 */
#pragma once
// TIntegerList: 64-bit keys with an object each, in the manner of a sorted string list:
// binary search, optional sorting with a duplicates rule, change notifications, and a saved
// form of the keys (int32 count, then each key as int64, little-endian). Not thread-safe.
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::server {

class IntegerListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kListIndexError[] = "List index error";
inline constexpr char kDuplicateIntegerError[] = "Cannot add integer because if already exists";
inline constexpr char kSortedInsertError[] = "Cannont insert to sorted list";
inline constexpr char kStreamReadError[] = "Stream read error";
inline constexpr char kStreamWriteError[] = "Stream write error";

// kIgnore makes Add return the existing index, kError throws, kAccept inserts the key again before
// its equals.
enum class Duplicates : std::uint8_t { kIgnore = 0, kAccept = 1, kError = 2 };

template <class Object>
class TIntegerList {
 public:
  using Notify = std::function<void(TIntegerList&)>;
  using Compare = std::function<int(const TIntegerList&, int, int)>;

  TIntegerList() = default;
  ~TIntegerList() {
    // The callbacks are released here, before the entries, which as a later-declared member would
    // otherwise be destroyed first.
    OnChange = nullptr;
    OnChanging = nullptr;
  }
  TIntegerList(const TIntegerList&) = delete;
  TIntegerList& operator=(const TIntegerList&) = delete;

  Notify OnChange;
  Notify OnChanging;

  bool sorted() const { return sorted_; }
  // Turning sorting on sorts the entries first, so that searches stay right.
  void SetSorted(bool value) {
    if (value == sorted_) return;
    if (value) Sort();
    sorted_ = value;
  }
  Duplicates duplicates() const { return duplicates_; }
  void SetDuplicates(Duplicates rule) { duplicates_ = rule; }
  int capacity() const { return static_cast<int>(entries_.size()); }

  int Add(std::int64_t key) {
    // Example, sorted keys {3,5,7}: Add(5) returns 1 untouched under kIgnore, and under kAccept
    // inserts at 1, making the count 4; Add(6) inserts at 2.
    int index = count_;
    if (sorted_) {
      if (Find(key, index)) {
        switch (duplicates_) {
          case Duplicates::kIgnore: return index;
          case Duplicates::kError: throw IntegerListError(kDuplicateIntegerError);
          case Duplicates::kAccept: break;
        }
      }
    }
    InsertItem(index, key);
    return index;
  }

  int AddObject(std::int64_t key, Object object) {
    // Under kIgnore an existing key keeps its slot and only its object is replaced; a new key
    // fires two notification pairs, one for the insert and one for the object.
    const int index = Add(key);
    PutObject(index, std::move(object));
    return index;
  }

  void Insert(int index, std::int64_t key) {
    // Index count_ is allowed and appends.
    if (sorted_) throw IntegerListError(kSortedInsertError);
    if (index < 0 || index > count_) throw IntegerListError(kListIndexError);
    InsertItem(index, key);
  }

  void InsertItem(int index, std::int64_t key) {
    // Does no index or sorted check itself; callers must pass 0..count_.
    Changing();
    if (count_ == capacity()) Grow();
    for (int i = count_; i > index; --i) entries_[i] = std::move(entries_[i - 1]);
    entries_[index] = Entry{key, Object{}};
    ++count_;
    Changed();
  }

  void Delete(int index) {
    CheckIndex(index);
    Changing();
    --count_;
    for (int i = index; i < count_; ++i) entries_[i] = std::move(entries_[i + 1]);
    // The vacated last slot is reset to a default entry; the capacity stays as it was.
    entries_[count_] = Entry{};
    Changed();
  }

  void Clear() {
    // An empty list fires no notifications; otherwise the storage is freed and the capacity drops
    // to 0.
    if (count_ == 0) return;
    Changing();
    count_ = 0;
    entries_.clear();
    entries_.shrink_to_fit();
    Changed();
  }

  std::int64_t Get(int index) const {
    CheckIndex(index);
    return entries_[index].key;
  }
  const Object& GetObject(int index) const {
    CheckIndex(index);
    return entries_[index].object;
  }
  void PutObject(int index, Object object) {
    CheckIndex(index);
    Changing();
    entries_[index].object = std::move(object);
    Changed();
  }
  int GetCount() const { return count_; }

  // Swaps keys and objects without notification.
  void Exchange(int index1, int index2) {
    CheckIndex(index1);
    CheckIndex(index2);
    std::swap(entries_[index1], entries_[index2]);
  }

  // Binary search assuming ascending keys; index is the key's position or where it would go.
  bool Find(std::int64_t key, int& index) const {
    // Example {4,4,4}, Find(4): without kAccept the first hit at 1 sets low to it and ends the
    // loop, giving 1; with kAccept the search keeps narrowing left and gives 0, the first equal. A
    // missing key, Find(5) in {2,4,9}, gives 2.
    int low = 0;
    int high = count_ - 1;
    bool found = false;
    while (low <= high) {
      const int middle = (low + high) / 2;
      if (entries_[middle].key < key) {
        low = middle + 1;
      } else {
        high = middle - 1;
        if (entries_[middle].key == key) {
          found = true;
          if (duplicates_ != Duplicates::kAccept) low = middle;
        }
      }
    }
    index = low;
    return found;
  }

  static int IntegerListCompare(const TIntegerList& list, int index1, int index2) {
    const std::int64_t a = list.entries_[index1].key;
    const std::int64_t b = list.entries_[index2].key;
    return a > b ? 1 : (a < b ? -1 : 0);
  }

  void Sort() { CustomSort(&TIntegerList::IntegerListCompare); }

  void CustomSort(const Compare& compare) {
    // Returns at once while the sorted flag is set, which is why SetSorted sorts before setting
    // it; a custom order is never applied to a sorted list.
    if (sorted_ || count_ <= 1) return;
    Changing();
    QuickSort(0, count_ - 1, compare);
    Changed();
  }

  void SaveToStream(std::ostream& out) const {
    char buffer[8];
    // The count goes out as 4 bytes, low byte first; the stream is checked only once all writes
    // are done.
    PutLE(buffer, static_cast<std::uint64_t>(static_cast<std::uint32_t>(count_)), 4);
    out.write(buffer, 4);
    for (int i = 0; i < count_; ++i) {
      PutLE(buffer, static_cast<std::uint64_t>(entries_[i].key), 8);
      out.write(buffer, 8);
    }
    if (!out) throw IntegerListError(kStreamWriteError);
  }

  void SaveToFile(const std::string& file_name) const {
    std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
    if (!out) throw IntegerListError("Cannot create file \"" + file_name + "\"");
    SaveToStream(out);
    // The flush makes a failed write show before the check.
    out.flush();
    if (!out) throw IntegerListError(kStreamWriteError);
  }

  // Keys go through Add, so the sorted flag and the duplicates rule apply. A stream that ends
  // inside an entry fails instead of yielding a made-up key.
  void LoadFromStream(std::istream& in) {
    // Clearing first means a failed read leaves the keys read before it in the list.
    Clear();
    char buffer[8];
    if (!in.read(buffer, 4)) throw IntegerListError(kStreamReadError);
    // The count is taken as signed; a negative one reads no keys and leaves the list empty.
    const auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(GetLE(buffer, 4)));
    for (std::int32_t i = 0; i < count; ++i) {
      if (!in.read(buffer, 8)) throw IntegerListError(kStreamReadError);
      // With a sorted list the duplicates rule applies, so kIgnore drops repeated keys and kError
      // throws partway through.
      Add(static_cast<std::int64_t>(GetLE(buffer, 8)));
    }
  }

  void LoadFromFile(const std::string& file_name) {
    std::ifstream in(file_name, std::ios::binary);
    if (!in) throw IntegerListError("Cannot open file \"" + file_name + "\"");
    LoadFromStream(in);
  }

  // A capacity below the count would cut live entries off; it is refused.
  void SetCapacity(int new_capacity) {
    // Shrinking to at least the count only drops unused slots.
    if (new_capacity < count_) throw IntegerListError(kListIndexError);
    entries_.resize(static_cast<std::size_t>(new_capacity));
  }

 private:
  struct Entry {
    std::int64_t key = 0;
    Object object{};
  };

  void Changed() {
    if (OnChange) OnChange(*this);
  }
  void Changing() {
    if (OnChanging) OnChanging(*this);
  }

  void CheckIndex(int index) const {
    if (index < 0 || index >= count_) throw IntegerListError(kListIndexError);
  }

  void Grow() {
    const int capacity = this->capacity();
    // Example from empty: 0, 4, 8, 12, then +16 each step to 28, 44, 60, 76, then a quarter more,
    // 76 to 95.
    const int delta = capacity > 64 ? capacity / 4 : (capacity > 8 ? 16 : 4);
    SetCapacity(capacity + delta);
  }

  // Hoare partitioning that compares against the pivot by index, so when a swap moves the pivot
  // entry its index is followed to the new slot; the left part recurses, the right part is taken
  // by the outer loop.
  void QuickSort(int low, int high, const Compare& compare) {
    int i = 0;
    do {
      i = low;
      int j = high;
      int pivot = (low + high) / 2;
      do {
        while (compare(*this, i, pivot) < 0) ++i;
        while (compare(*this, j, pivot) > 0) --j;
        if (i <= j) {
          std::swap(entries_[i], entries_[j]);
          if (pivot == i) {
            pivot = j;
          } else if (pivot == j) {
            pivot = i;
          }
          ++i;
          --j;
        }
      } while (i <= j);
      if (low < j) QuickSort(low, j, compare);
      low = i;
    } while (i < high);
  }

  static void PutLE(char* out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      out[i] = static_cast<char>(value & 0xFF);
      value >>= 8;
    }
  }
  static std::uint64_t GetLE(const char* in, int width) {
    std::uint64_t value = 0;
    // Bytes are combined from the highest offset down, so the first byte read is the lowest.
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
  }

  // Slots from count_ up always hold default entries.
  std::vector<Entry> entries_;  // size() is the capacity
  int count_ = 0;
  bool sorted_ = false;
  Duplicates duplicates_ = Duplicates::kIgnore;
};

}  // namespace tavrel::server
