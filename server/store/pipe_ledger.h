#pragma once
// TDPipeLedger: how many records each pipe's queue table holds, and how many stored messages the
// messages table holds (its row "TDMessage"), kept beside them so that a table deleted, emptied,
// damaged or cut back between runs is counted. At start each table is counted against its row,
// and what it lacks is logged.
//
// The count lives in memory as rows come and go. The table is written when a count has grown
// (by a thread of the ledger's own, within some milliseconds of the commit, or a second after a
// count was lowered; without a sync: a crash of the server loses none of it, a power cut only
// lowers the floor), before a deletion takes a table below what the ledger says (then to half
// of it, so that a draining table costs a few writes, not one per row; synced, before the
// deletion can be), and at shutdown, exactly. So the ledger never says more than the table
// holds: after a clean stop its count is the table's, after a crash a floor of it that leaves
// out the last moments' rows only.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/store/table_discipline.h"

namespace tavrel::store {

// The ledger's name for the messages table.
inline constexpr char kStoredMessagesCount[] = "TDMessage";

class PipeLedger {
 public:
  explicit PipeLedger(ServerTables& tables) : tables_(tables) {}
  // Close.
  ~PipeLedger();
  PipeLedger(const PipeLedger&) = delete;
  PipeLedger& operator=(const PipeLedger&) = delete;

  // Start-up, before any table it counts is started: what it knew of each is read, and handed to
  // their repairs, so that a table made anew from a damaged file counts its loss against it.
  void Open();
  // Start-up, once the stored messages are read (`rows` of them): what the messages table lacks
  // of what the ledger knew is logged (exact after a clean stop, a floor otherwise).
  void StartMessages(std::int64_t rows);
  // A queue table found at start, with the records it holds.
  struct QueueCount {
    std::string queue;
    std::int64_t rows = 0;
  };
  // Start-up, once the pipes are loaded and before any queue row is written: every queue table in
  // the folder and the queue of each configured pipe (by pipe id) is counted (a damaged one
  // repaired), and what each lacks of what the ledger knew is logged, as is a queue the ledger
  // knew that is gone. The queue tables found, in name order.
  std::vector<QueueCount> StartQueues(std::span<const std::string> pipe_ids);
  // A row was committed to the table (a queue's table name, "TD-" + pipe id, or
  // kStoredMessagesCount); the ledger's thread writes the count that grew.
  void Added(const std::string& table, std::int64_t rows = 1);
  // Before `rows` rows of the table are deleted: the ledger is lowered first when they take the
  // table below what it says. Undone (the deletion did not commit) with Kept.
  void Removing(const std::string& table, std::int64_t rows);
  void Kept(const std::string& table, std::int64_t rows);
  // The table is gone, whatever it held (a queue moved into another).
  void Forget(const std::string& table);
  // The counts that grew are written, synced unless `synced` is false.
  void Save(bool synced = true);
  // Shutdown, once no row of a counted table is written or deleted any more: every count written
  // as exact (each table counted again), and the ledger closed.
  void Close();

 private:
  struct Count {
    std::int64_t rows = 0;      // the rows the table holds, never more
    std::int64_t recorded = 0;  // what the ledger says, never more than `rows`
  };
  struct Known {
    std::int64_t rows = 0;
    bool exact = false;
  };
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  // Logs what `table` lacks of what the ledger knew, unless its repair has said it.
  void SayMissing(const std::string& table, std::int64_t rows, std::string_view what);
  // One transaction for the rows, synced unless `synced` is false; the write lock is held. False
  // (logged once until a write succeeds again) when it could not be written.
  bool Write(const Counts& counts, bool exact, bool synced = true);
  // The ledger's thread: writes the counts that grew, a few milliseconds apart at most.
  void RunWriter();
  void EndWriter();

  ServerTables& tables_;
  std::mutex count_lock_;
  std::map<std::string, Count> counts_;  // by table name
  std::map<std::string, Known> known_;   // what the ledger said at start
  bool closed_ = false;
  // Under count_lock_: a count grew since the writer last looked; the writer is to end.
  bool grown_ = false;
  bool ending_ = false;
  std::chrono::steady_clock::time_point lowered_at_;  // when a count was last written lower
  std::condition_variable writer_wake_;
  std::thread writer_;
  std::mutex write_lock_;  // the table object, its row ids, and every write of it
  std::optional<sqlite::Database> db_;
  std::map<std::string, std::int64_t> rowids_;
  bool failing_ = false;
};

}  // namespace tavrel::store
