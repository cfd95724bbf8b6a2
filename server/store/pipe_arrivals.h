#pragma once
// The ids of the messages a server took from its pipes and stored, kept in the messages table's
// own file and written in the same commit as each stored copy: a sending server that missed the
// confirmation sends the message again (after a restart of either server, days later it may be),
// and the copy taken before is known by its id whether its recipients still wait for it or not.
//
// Bounded: the newest kKeptPerPipe ids of each pipe (the pipe that brought the message); a sender
// sends again only what it has not seen confirmed, which is what came last over that pipe before
// a link ended, so older ids are not needed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sqlite/sqlite_database.h"

namespace tavrel::store {

class PipeArrivals {
 public:
  static constexpr std::int64_t kKeptPerPipe = 65536;

  // Inside a transaction of the messages table. The first sender of the message taken before
  // under the id, when there is one (an empty text for one taken without a sender); nullopt when
  // none was, or (with `error` set) when the table could not be read.
  std::optional<std::string> Find(sqlite::Database& db, std::string_view id, sqlite::Error& error);
  // Inside the transaction that stores the message: the id taken from the pipe `pid`, with its
  // first sender. Now and then the ids of that pipe beyond the newest kKeptPerPipe go.
  bool Note(sqlite::Database& db, std::string_view id, std::string_view pid, std::string_view sender,
            sqlite::Error& error);

 private:
  // The cached statement, the table made first when the file has none yet.
  static sqlite::Statement Prepare(sqlite::Database& db, std::string_view sql, sqlite::Error& error);
  bool Trim(sqlite::Database& db, std::string_view pid, sqlite::Error& error);

  std::mutex lock_;
  std::map<std::string, std::int64_t> noted_since_trim_;  // by pipe id, upper-cased
};

}  // namespace tavrel::store
