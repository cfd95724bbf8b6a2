#pragma once
// Writes to one shared table from many threads in shared transactions: the steps queued while
// one transaction is written go into the next one, so a burst of rows costs one commit. The
// thread that finds no transaction under way writes it (its own step and whatever is queued)
// and hands the role on to a waiting writer once its own step is committed. Steps submitted
// without waiting are written by a thread of the table's own, so that no caller that must not
// wait ends up writing for everybody.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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
  // The state of a submitted step, `done` included: whoever holds it last frees it, so that a
  // caller that keeps it until its own thread takes the result back frees it there, on the
  // thread that made it, and the writing thread does not contend for that thread's heap.
  using Finished = std::shared_ptr<void>;
  // Told on the writing thread once the step's transaction has ended: committed (true), or
  // failed with the error (empty when the table cannot be opened).
  using Done = std::function<void(bool committed, const sqlite::Error& error, Finished finished)>;

  GroupCommit(ServerTables& tables, TableId table);
  // Close.
  ~GroupCommit();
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
  // Queues the step without waiting; `done` is told how it ended, on the writing thread, after
  // the table lock is let go. In the same order as Post and Write. `defer`: as for a deferring
  // caller (below), the caller flushes once it has queued what it has.
  void Submit(Step step, Done done, bool defer = false);
  // Queues a step nobody waits for and whose commit may wait a little: it goes with the next
  // transaction written for any other step, or on its own once it has waited its linger. At
  // light load a step that would otherwise take a transaction of its own rides along.
  void Linger(Step step, Failed failed);
  // How long a lingering step may wait (20 ms unless set); set before the first step.
  void set_linger(std::chrono::milliseconds linger) { linger_ = linger; }
  // Where commits sync to the disk, the table's writing thread starts a transaction of fewer
  // than `steps` steps only once its oldest has waited `delay` (none unless set): at light load
  // a sync's cost is then shared by the steps of a few milliseconds, at full load (a sync's worth
  // queued meanwhile) nothing waits. Only while steps come closer together than `delay` (another
  // is to be expected meanwhile): a lone step is written at once. Set before the first step.
  void set_gather(std::size_t steps, std::chrono::microseconds delay) {
    gather_steps_ = steps;
    gather_delay_ = delay;
  }

  // Callers for whom `deferring` holds (checked on their thread) queue steps without waking the
  // writing thread and call Flush once they have queued what they have: a burst handed by one
  // thread then shares one transaction instead of each step waking the writer for a
  // transaction of its own. Set before the first step.
  void set_deferring(std::function<bool()> deferring) { deferring_ = std::move(deferring); }
  // Writes what is queued on the calling thread (`done` runs here), unless a transaction is
  // under way, whose writer then takes it. Where commits sync to the disk, the table's writing
  // thread writes it instead, so that the caller does not wait for the disk.
  void Flush();

  // Writes everything queued, whoever writes it, and ends the table's own thread: once it
  // returns, no commit of the table is pending or under way, so the table may close. A step
  // handed later is written as before (on a thread started anew). What is queued by then goes
  // in one transaction, not in the bounded ones of a running table. Steps not begun by
  // `deadline` fail without running (with an empty error); how many, as the result.
  std::size_t Close(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // A stop has begun: from now on what is queued goes in one transaction, without waiting to
  // gather more, so that the records the links still handle wait for as few syncs as can be.
  void Hurry();

  // Transactions committed so far.
  std::size_t Commits() const;

 private:
  struct Work {
    const Step* step = nullptr;
    Step owned_step;  // of a posted step
    Done done_step;  // of a submitted step
    sqlite::Error error;
    bool ok = false;
    bool done = false;
    bool lead = false;   // handed the writer's role
    bool waits = false;  // a writer waits on `wake`; false when posted
    bool lingers = false;
    std::chrono::steady_clock::time_point queued_at;
    std::condition_variable wake;
  };
  // Shared with the thread writing the transaction, so that it can wake a writer after
  // letting go of the lock (a writer woken under it would at once wait for it again).
  struct Entry {
    std::shared_ptr<Work> work;
  };

  // Writes transactions while anything is queued; called holding `lock_` as the writer.
  void Lead(std::unique_lock<std::mutex>& lock, const Work* mine);
  // Hands queued steps nobody waits for to the table's writing thread (started on first use).
  void WakeWriter(std::unique_lock<std::mutex>& lock);
  void RunWriter();
  void Queue(std::shared_ptr<Work> work);
  // True when what is queued should be written now: a step that does not linger, or a lingering
  // one that has waited long enough.
  bool Due() const;
  // Until when the writing thread waits for more steps before its next transaction (none: now).
  std::optional<std::chrono::steady_clock::time_point> GatherUntil() const;
  // Steps of a transaction that failed run again alone, until `deadline`: those left unrun
  // (failed with an empty error), as the result.
  std::size_t RunBatch(std::vector<Entry>& batch, std::chrono::steady_clock::time_point deadline);
  bool RunAlone(sqlite::Database& db, Work& work);
  // While stopping, past the stop's deadline: steps are no longer run.
  bool OutOfTime() const;

  ServerTables& tables_;
  const TableId table_;
  mutable std::mutex lock_;
  std::deque<Entry> queue_;
  bool leading_ = false;
  std::size_t commits_ = 0;
  std::condition_variable writer_wake_;
  bool writer_asked_ = false;
  std::size_t urgent_ = 0;  // queued steps that do not linger
  // The writer thread looks for lingering steps as the oldest falls due while they keep coming.
  bool writer_ticking_ = false;
  bool lingered_since_tick_ = false;
  bool stopping_ = false;
  bool hurrying_ = false;
  std::chrono::steady_clock::time_point stop_deadline_ = std::chrono::steady_clock::time_point::max();
  std::size_t timed_out_ = 0;  // steps failed unrun at the stop's deadline
  // Told, while stopping, when no thread writes a transaction any more.
  std::condition_variable unled_;
  std::thread writer_;
  std::function<bool()> deferring_;
  std::chrono::milliseconds linger_{20};
  std::size_t gather_steps_ = 0;
  std::chrono::microseconds gather_delay_{0};
  // When the last step that does not linger was queued, and the time between such steps lately.
  std::chrono::steady_clock::time_point last_urgent_at_;
  std::chrono::steady_clock::duration urgent_gap_ = std::chrono::steady_clock::duration::max();
};

}  // namespace tavrel::store
