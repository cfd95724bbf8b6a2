#pragma once
// TDPipeLedger: how many records each pipe's queue table holds, kept beside the queues so that
// a queue deleted or emptied between runs is counted. At start each configured pipe's queue is
// counted against its row, and what it lacks is logged; rows of pipes no longer configured go.
//
// The count lives in memory as queue rows come and go. The table is written when a queue has
// grown (at most once a timer tick), before a deletion takes a queue below what the table says
// (then to half the queue, so that a draining queue costs a few writes, not one per row), and
// at shutdown, exactly. So the table never says more than the queue holds: after a clean stop
// its count is the queue's, after a crash a floor of it.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/store/table_discipline.h"

namespace tavrel::store {

class PipeLedger {
 public:
  explicit PipeLedger(ServerTables& tables) : tables_(tables) {}
  PipeLedger(const PipeLedger&) = delete;
  PipeLedger& operator=(const PipeLedger&) = delete;

  // Start-up, once the pipes are loaded and before any queue row is written: counts the queue
  // of each pipe (by pipe id; repairing a damaged one, whose repair counts its own loss) and
  // logs the records the table knew of and the queue lacks.
  void Start(std::span<const std::string> pipe_ids);
  // A row was committed to the queue table `queue` (its table name, "TD-" + pipe id).
  void Added(const std::string& queue);
  // Before `rows` rows of `queue` are deleted: the table is lowered first when they take the
  // queue below what it says. Undone (the deletion did not commit) with Kept.
  void Removing(const std::string& queue, std::int64_t rows);
  void Kept(const std::string& queue, std::int64_t rows);
  // Timer: the counts of the queues that grew are written.
  void Save();
  // Shutdown, once no queue row is written or deleted any more: every count written as exact
  // (the queues still open counted again), and the table closed.
  void Close();

 private:
  struct Count {
    std::int64_t rows = 0;      // the rows the queue holds, never more
    std::int64_t recorded = 0;  // what the table says, never more than `rows`
  };
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  // One transaction for the rows; the write lock is held. False (logged once until a write
  // succeeds again) when it could not be written.
  bool Write(const Counts& counts, bool exact);

  ServerTables& tables_;
  std::mutex count_lock_;
  std::map<std::string, Count> counts_;  // by queue table name
  bool closed_ = false;
  std::mutex write_lock_;  // the table object, its row ids, and every write of it
  std::optional<sqlite::Database> db_;
  std::map<std::string, std::int64_t> rowids_;
  bool failing_ = false;
};

}  // namespace tavrel::store
