#include "server/transport/staging_budget.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tavrel::server {
namespace {

// Links that begin to wait are said at most this often.
constexpr std::chrono::minutes kTellEvery{1};

}  // namespace

StagingBudget::StagingBudget(std::size_t limit, std::function<void(std::size_t)> full)
    : limit_(limit), full_(std::move(full)) {}

bool StagingBudget::HasRoom() const { return bytes_.load() + promised_.load() < limit_; }

void StagingBudget::Open() {
  std::unique_lock lock(lock_);
  open_ = true;
  GiveTurns(lock);
}

void StagingBudget::GiveTurns(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> wakes;
  while (!queue_.empty() && (open_.load() || HasRoom())) {
    Share& share = *queue_.front();
    queue_.pop_front();
    share.state_ = Share::State::kTurn;
    promised_ += share.turn_;
    wakes.push_back(share.wake_);
  }
  waiting_ = queue_.size();
  lock.unlock();
  for (const auto& wake : wakes) wake();
}

void StagingBudget::Unpromise(Share& share) {
  share.state_ = Share::State::kFree;
  promised_ -= share.turn_;
}

StagingBudget::Share::Share(StagingBudget& budget, std::size_t turn, std::function<void()> wake)
    : budget_(budget), turn_(turn), wake_(std::move(wake)) {}

StagingBudget::Share::~Share() {
  std::unique_lock lock(budget_.lock_);
  if (state_ == State::kWaiting) budget_.queue_.erase(place_);
  else if (state_ == State::kTurn) budget_.Unpromise(*this);
  budget_.bytes_ -= held_;
  budget_.GiveTurns(lock);
}

void StagingBudget::Share::Hold(std::size_t bytes) {
  if (bytes >= held_) {
    budget_.bytes_ += bytes - held_;
    held_ = bytes;
    return;
  }
  budget_.bytes_ -= held_ - bytes;
  held_ = bytes;
  if (budget_.waiting_.load() == 0) return;
  std::unique_lock lock(budget_.lock_);
  budget_.GiveTurns(lock);
}

void StagingBudget::Share::EndTurn() {
  if (state_ != State::kTurn) return;
  std::unique_lock lock(budget_.lock_);
  budget_.Unpromise(*this);
  budget_.GiveTurns(lock);
}

bool StagingBudget::Share::MayRead() const {
  const State state = state_.load();
  if (state == State::kTurn || budget_.open_.load()) return true;
  return state == State::kFree && budget_.waiting_.load() == 0 && budget_.HasRoom();
}

void StagingBudget::Share::Wait() {
  std::unique_lock lock(budget_.lock_);
  if (state_ != State::kFree) return;
  const bool first = budget_.queue_.empty();
  place_ = budget_.queue_.insert(budget_.queue_.end(), this);
  state_ = State::kWaiting;
  // Counted before the room is looked at: a link that gives room back after that look sees the
  // count and gives the turns itself (Hold looks at the count after it gave room back).
  budget_.waiting_ = budget_.queue_.size();
  const auto now = std::chrono::steady_clock::now();
  const bool tell = first && budget_.full_ && (!budget_.told_once_ || now - budget_.told_ >= kTellEvery);
  if (tell) {
    budget_.told_ = now;
    budget_.told_once_ = true;
  }
  const std::size_t held = budget_.bytes_.load();
  // Room may have come back meanwhile: then the turns go round at once.
  budget_.GiveTurns(lock);
  if (tell) budget_.full_(held);
}

std::size_t StagingBudgetBytes(std::size_t fallback) {
  const char* text = std::getenv("TAVREL_STAGING_BUDGET");
  if (text == nullptr) return fallback;
  std::size_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, value);
  // Only ever smaller, and never none.
  if (error != std::errc{} || at != end || value == 0 || value >= fallback) return fallback;
  return value;
}

}  // namespace tavrel::server
