#pragma once
// One bound of what the logged-on links served by the poll threads hold staged together: records
// read and not handled yet, and Messages whose commits are under way. Each link is bounded on its
// own; this bounds their sum. Past it a link reads nothing more (TCP holds its peer back) and
// waits for its turn: the links held back go on one read at a time, in the order they stopped, as
// the commits under way give room back. No link is dropped for it and none waits for ever.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

namespace tavrel::server {

class StagingBudget {
 public:
  // `full` is told (at most once a minute) when links begin to wait, with what they hold.
  explicit StagingBudget(std::size_t limit, std::function<void(std::size_t bytes)> full = {});
  StagingBudget(const StagingBudget&) = delete;
  StagingBudget& operator=(const StagingBudget&) = delete;

  // Reading stops for good: no link waits for a turn any more.
  void Open();

  std::size_t bytes() const { return bytes_.load(); }
  std::size_t limit() const { return limit_; }
  // Links waiting for their turn.
  std::size_t waiting() const { return waiting_.load(); }

  // One link's part, used from the link's own thread; `wake` may run on any thread.
  class Share {
   public:
    // `turn`: the room one read of the link may take. `wake`: runs once the link's turn has come.
    Share(StagingBudget& budget, std::size_t turn, std::function<void()> wake);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // What the link holds staged now.
    void Hold(std::size_t bytes);
    // Whether the link may read now: the bound leaves room and no link waits, or its turn has
    // come.
    bool MayRead() const;
    // The link has something to read and may not: it waits behind every link waiting already,
    // and `wake` runs once its turn comes (which may be at once, on this thread).
    void Wait();
    // The link's turn, if it has one, is over: it has taken its read, has nothing to read, or
    // cannot read now.
    void EndTurn();

   private:
    friend class StagingBudget;
    enum class State { kFree, kWaiting, kTurn };
    StagingBudget& budget_;
    const std::size_t turn_;
    const std::function<void()> wake_;
    std::size_t held_ = 0;  // the link's own thread only
    std::atomic<State> state_{State::kFree};
    std::list<Share*>::iterator place_;  // in the queue while waiting
  };

 private:
  // Gives the waiting links at the front their turns while there is room; the wakes run after
  // the lock is let go.
  void GiveTurns(std::unique_lock<std::mutex>& lock);
  bool HasRoom() const;
  // Under the lock: the room promised to the share's turn goes back.
  void Unpromise(Share& share);

  const std::size_t limit_;
  const std::function<void(std::size_t)> full_;
  std::atomic<std::size_t> bytes_{0};
  // Room promised to the links whose turn has come and that have not read yet.
  std::atomic<std::size_t> promised_{0};
  std::atomic<std::size_t> waiting_{0};
  std::atomic<bool> open_{false};
  std::mutex lock_;
  std::list<Share*> queue_;
  std::chrono::steady_clock::time_point told_{};
  bool told_once_ = false;
};

// The bound the server runs with: `fallback`, or a smaller one TAVREL_STAGING_BUDGET gives in
// bytes (tests that cannot stage hundreds of megabytes).
std::size_t StagingBudgetBytes(std::size_t fallback);

}  // namespace tavrel::server
