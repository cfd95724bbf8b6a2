/*
 * Tests TIntegerList<int> through a table of named cases that one TEST runs in order, with each
 * case building its own lists. The helpers read keys back by index through Get, capture the
 * message of a thrown IntegerListError, and save a list into an in-memory binary string. The cases
 * cover Find and Insert on unsorted lists, sorted Add under each duplicates rule, capacity growth,
 * Sort and CustomSort, the saved byte layout, failed loads, a file round trip, index errors and
 * change notifications.
 */
#include "server/transport/integer_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel::server {
namespace {

using List = TIntegerList<int>;

// Goes through Get by index, so each read passes the list's own bounds check, and widens keys to
// int64 for comparison with the expected vectors.
std::vector<std::int64_t> Keys(const List& list) {
  std::vector<std::int64_t> keys;
  for (int i = 0; i < list.GetCount(); ++i) keys.push_back(list.Get(i));
  return keys;
}

// Gives the message of an IntegerListError thrown by action, or an empty string when nothing is
// thrown; any other exception type escapes and fails the test.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const IntegerListError& e) {
    return e.what();
  }
  return "";
}

std::string Saved(const List& list) {
  // Binary mode keeps the saved bytes exactly as written, with no newline translation.
  std::ostringstream out(std::ios::binary);
  list.SaveToStream(out);
  return out.str();
}

struct Case {
  const char* name;
  std::function<void()> run;
};

const Case kCases[] = {
    {"find on an empty list gives false and index 0",
     [] {
       List list;
       int index = -1;
       // On a miss, index is set to the insertion point, which is 0 for an empty list.
       EXPECT_FALSE(list.Find(7, index));
       EXPECT_EQ(index, 0);
     }},
    {"unsorted list kept ascending by inserting where Find points",
     [] {
       List list;
       // Find's index is where the key belongs, so inserting there keeps keys ascending: with
       // [10,40], key 30 gets index 1, giving [10,30,40].
       for (std::int64_t key : {40, 10, 30, 20, 50, 5}) {
         int index = 0;
         ASSERT_FALSE(list.Find(key, index));
         list.Insert(index, key);
         list.PutObject(index, static_cast<int>(key) * 2);
       }
       EXPECT_EQ(Keys(list), (std::vector<std::int64_t>{5, 10, 20, 30, 40, 50}));
       int index = 0;
       ASSERT_TRUE(list.Find(30, index));
       EXPECT_EQ(index, 3);
       EXPECT_EQ(list.GetObject(index), 60);
       // The sorted flag stays off; the order comes only from where each key was inserted.
       EXPECT_FALSE(list.sorted());
     }},
    {"sorted list with the three duplicates rules",
     [] {
       for (Duplicates rule : {Duplicates::kIgnore, Duplicates::kError, Duplicates::kAccept}) {
         List list;
         list.SetSorted(true);
         list.SetDuplicates(rule);
         for (std::int64_t key : {5, 3, 9}) list.Add(key);
         EXPECT_EQ(Keys(list), (std::vector<std::int64_t>{3, 5, 9}));
         if (rule == Duplicates::kIgnore) {
           // Under kIgnore, adding the existing 5 returns its index in [3,5,9], which is 1, and
           // adds nothing.
           EXPECT_EQ(list.Add(5), 1);
           EXPECT_EQ(list.GetCount(), 3);
         } else if (rule == Duplicates::kError) {
           EXPECT_EQ(ErrorOf([&] { list.Add(5); }), "Cannot add integer because if already exists");
           EXPECT_EQ(list.GetCount(), 3);
         } else {
           list.Add(5);
           EXPECT_EQ(Keys(list), (std::vector<std::int64_t>{3, 5, 5, 9}));
         }
       }
     }},
    {"AddObject stores the object at the returned index",
     [] {
       List list;
       list.SetSorted(true);
       list.AddObject(8, 80);
       // The list is sorted, so key 2 lands before 8 and AddObject returns 0.
       EXPECT_EQ(list.AddObject(2, 20), 0);
       EXPECT_EQ(list.GetObject(0), 20);
       EXPECT_EQ(list.GetObject(1), 80);
     }},
    {"keys above 2^32 keep every bit through sorting and the saved form",
     [] {
       // Both keys need more than 32 bits; cut to 32 bits, big, big-1 and negative would become 3,
       // 2 and 0, and the order would change.
       const std::int64_t big = (std::int64_t{1} << 40) + 3;
       const std::int64_t negative = -(std::int64_t{1} << 36);
       List list;
       for (std::int64_t key : {big, std::int64_t{7}, negative, big - 1}) list.Add(key);
       list.Sort();
       EXPECT_EQ(Keys(list), (std::vector<std::int64_t>{negative, 7, big - 1, big}));
       std::istringstream in(Saved(list), std::ios::binary);
       List loaded;
       loaded.LoadFromStream(in);
       EXPECT_EQ(Keys(loaded), Keys(list));
     }},
    {"capacity grows by 4, then 16, then a quarter",
     [] {
       List list;
       std::vector<int> seen;
       for (int i = 1; i <= 77; ++i) {
         list.Add(i);
         // Capacity is sampled at each add that overflows it: 0→4, 8, 12 (steps of 4), then 28,
         // 44, 60, 76 (steps of 16), then 76+76/4=95.
         if (i == 1 || i == 5 || i == 9 || i == 13 || i == 29 || i == 45 || i == 61 || i == 77) seen.push_back(list.capacity());
       }
       EXPECT_EQ(seen, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95}));
     }},
    {"CustomSort does nothing on a sorted list",
     [] {
       List list;
       list.SetSorted(true);
       list.Add(1);
       list.Add(2);
       int calls = 0;
       // The comparer counts its calls; a sorted list is already ordered, so it must never be
       // called.
       list.CustomSort([&](const List&, int, int) {
         ++calls;
         return 0;
       });
       EXPECT_EQ(calls, 0);
     }},
    {"Sort orders an unsorted list, objects following their keys",
     [] {
       List list;
       const std::int64_t keys[] = {9, -2, 14, 3, 3, 0, 100, -50, 7, 8, 1};
       for (std::int64_t key : keys) list.AddObject(key, static_cast<int>(key) + 1000);
       list.Sort();
       EXPECT_EQ(Keys(list), (std::vector<std::int64_t>{-50, -2, 0, 1, 3, 3, 7, 8, 9, 14, 100}));
       for (int i = 0; i < list.GetCount(); ++i) EXPECT_EQ(list.GetObject(i), list.Get(i) + 1000);
     }},
    {"saved form: int32 count then int64 keys, little-endian",
     [] {
       List list;
       list.Add(1);
       list.Add(0x0102030405060708);
       list.Add(-1);
       const std::string bytes = Saved(list);
       // A 4-byte count followed by three 8-byte keys gives 28 bytes.
       ASSERT_EQ(bytes.size(), 28u);
       EXPECT_EQ(bytes.substr(0, 4), std::string("\x03\x00\x00\x00", 4));
       EXPECT_EQ(bytes.substr(4, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
       EXPECT_EQ(bytes.substr(12, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
       // -1 in two's complement has every bit set.
       EXPECT_EQ(bytes.substr(20, 8), std::string(8, '\xFF'));
     }},
    {"loading applies the sorted flag and the duplicates rule",
     [] {
       List source;
       // The source is unsorted, so it keeps both 4s; the sorted target's default rule keeps only
       // one.
       for (std::int64_t key : {4, 2, 4, 1}) source.Add(key);
       List sorted;
       sorted.SetSorted(true);
       std::istringstream in(Saved(source), std::ios::binary);
       sorted.LoadFromStream(in);
       EXPECT_EQ(Keys(sorted), (std::vector<std::int64_t>{1, 2, 4}));
     }},
    {"loading a stream cut inside the count or an entry fails",
     [] {
       List list;
       // Two bytes cannot hold the 4-byte count.
       std::istringstream empty(std::string("\x02\x00", 2), std::ios::binary);
       EXPECT_EQ(ErrorOf([&] { list.LoadFromStream(empty); }), "Stream read error");
       // The count says 2 and the first key is complete, but only 2 of the second key's 8 bytes
       // follow, 14 bytes in all.
       std::istringstream cut(std::string("\x02\x00\x00\x00\x01\0\0\0\0\0\0\0\x02\0", 14), std::ios::binary);
       EXPECT_EQ(ErrorOf([&] { list.LoadFromStream(cut); }), "Stream read error");
     }},
    {"file round trip",
     [] {
       List list;
       for (std::int64_t key : {3, 1, 2}) list.Add(key);
       const std::string path = ::testing::TempDir() + "/integer_list_test.bin";
       list.SaveToFile(path);
       List loaded;
       // The preloaded 99 shows that loading replaces the contents rather than appending to them.
       loaded.Add(99);
       loaded.LoadFromFile(path);
       EXPECT_EQ(Keys(loaded), (std::vector<std::int64_t>{3, 1, 2}));
       std::remove(path.c_str());
       // Once the file is removed, loading must throw an IntegerListError with a non-empty
       // message.
       EXPECT_NE(ErrorOf([&] { loaded.LoadFromFile(path); }), "");
     }},
    {"index errors and insert into a sorted list",
     [] {
       List list;
       list.Add(1);
       EXPECT_EQ(ErrorOf([&] { list.Get(1); }), "List index error");
       EXPECT_EQ(ErrorOf([&] { list.Get(-1); }), "List index error");
       EXPECT_EQ(ErrorOf([&] { list.Delete(1); }), "List index error");
       EXPECT_EQ(ErrorOf([&] { list.PutObject(2, 0); }), "List index error");
       EXPECT_EQ(ErrorOf([&] { list.Insert(2, 5); }), "List index error");
       // An index equal to the count appends; one past the count is rejected.
       EXPECT_EQ(ErrorOf([&] { list.Insert(1, 5); }), "");
       EXPECT_EQ(ErrorOf([&] { list.Exchange(0, 2); }), "List index error");
       // A capacity below the count, which is now 2, is rejected.
       EXPECT_EQ(ErrorOf([&] { list.SetCapacity(1); }), "List index error");
       list.SetSorted(true);
       EXPECT_EQ(ErrorOf([&] { list.Insert(0, 5); }), "Cannont insert to sorted list");
     }},
    {"delete, exchange and clear with change notifications",
     [] {
       List list;
       for (std::int64_t key : {1, 2, 3}) list.AddObject(key, static_cast<int>(key));
       int changing = 0;
       int changed = 0;
       list.OnChanging = [&](List&) { ++changing; };
       list.OnChange = [&](List&) { ++changed; };
       // Exchange moves each object with its key and raises no OnChange.
       list.Exchange(0, 2);
       EXPECT_EQ(Keys(list), (std::vector<std::int64_t>{3, 2, 1}));
       EXPECT_EQ(list.GetObject(0), 3);
       EXPECT_EQ(changed, 0);
       list.Delete(1);
       EXPECT_EQ(Keys(list), (std::vector<std::int64_t>{3, 1}));
       EXPECT_EQ(changing, 1);
       EXPECT_EQ(changed, 1);
       list.Clear();
       EXPECT_EQ(list.GetCount(), 0);
       // Clear also releases the capacity.
       EXPECT_EQ(list.capacity(), 0);
       EXPECT_EQ(changed, 2);
       // Clearing an already empty list fires no notification.
       list.Clear();
       EXPECT_EQ(changed, 2);
     }},
};

TEST(TIntegerList, Cases) {
  for (const Case& c : kCases) {
    // The trace tags any failure with the case name; an ASSERT inside a case returns only from its
    // lambda, so the later cases still run.
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace
}  // namespace tavrel::server
