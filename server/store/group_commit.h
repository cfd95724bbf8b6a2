#pragma once
// Writes to one shared table from many threads in shared transactions: the steps queued while
// one transaction is written go into the next one, so a burst of rows costs one commit. The
// thread that finds no transaction under way writes it (its own step and whatever is queued)
// and hands the role on to a waiting writer once its own step is committed.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sqlite/sqlite_database.h"
#include "server/store/table_layouts.h"

namespace tavrel::store {

class ServerTables;

class GroupCommit {
 public:
  // A step writes through the table object, inside a transaction it must not open itself, and
  // returns false with `error` set when it fails. Steps may run twice: when a step of the same
  // transaction fails, the transaction is rolled back and every step runs again on its own.
  using Step = std::function<bool(sqlite::Database& db, sqlite::Error& error)>;
  using Failed = std::function<void(const sqlite::Error& error)>;

  GroupCommit(ServerTables& tables, TableId table);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Not to be called holding the table's lock: the thread writing the transaction takes it.
  // Returns once the step's transaction is committed: true, or false with `error` when the
  // step or its commit failed. When the table cannot be opened (its open routine logs why), the
  // step fails with an empty error (code 0).
  bool Write(const Step& step, sqlite::Error& error);
  // Queues the step without waiting for its commit; a failure goes to `failed` (with an empty
  // error when the table cannot be opened). Steps are
  // committed in the order they were handed, whether written or posted.
  void Post(Step step, Failed failed);

  // Transactions committed so far.
  std::size_t Commits() const;

 private:
  struct Work {
    const Step* step = nullptr;
    Step owned_step;  // of a posted step
    Failed failed;
    sqlite::Error error;
    bool ok = false;
    bool done = false;
    bool lead = false;   // handed the writer's role
    bool waits = false;  // a writer waits on `wake`; false when posted
    std::condition_variable wake;
  };
  // Shared with the thread writing the transaction, so that it can wake a writer after
  // letting go of the lock (a writer woken under it would at once wait for it again).
  struct Entry {
    std::shared_ptr<Work> work;
  };

  // Writes transactions while anything is queued; called holding `lock_` as the writer.
  void Lead(std::unique_lock<std::mutex>& lock, const Work* mine);
  void RunBatch(std::vector<Entry>& batch);
  bool RunAlone(sqlite::Database& db, Work& work);

  ServerTables& tables_;
  const TableId table_;
  mutable std::mutex lock_;
  std::deque<Entry> queue_;
  bool leading_ = false;
  std::size_t commits_ = 0;
};

}  // namespace tavrel::store
