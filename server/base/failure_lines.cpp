/*
 * Counts each address's failed logons in one-minute windows, kept in a list by start time and
 * found through a map from address to list node. Every count first closes the windows a minute
 * old. Closing puts the failures beyond per_minute_ into one summary line in `said` and drops the
 * window.
 */
#include "server/base/failure_lines.h"

namespace tavrel::server {
namespace {

constexpr auto kMinute = std::chrono::minutes(1);

}  // namespace

void FailureLines::Close(std::list<Minute>::iterator minute, std::vector<std::string>* said) {
  const int unsaid = minute->failures - per_minute_;
  if (unsaid > 0 && said != nullptr) {
    said->push_back("Security: " + std::to_string(unsaid) + " more failed logons from " + minute->address +
                    " in a minute were not logged one by one.");
  }
  // Must precede the list erase, which destroys the string this key refers to.
  by_address_.erase(minute->address);
  minutes_.erase(minute);
}

void FailureLines::Sweep(Clock::time_point now, std::vector<std::string>* said) {
  while (!minutes_.empty() && now - minutes_.front().began >= kMinute) Close(minutes_.begin(), said);
}

std::optional<FailureLines::Clock::time_point> FailureLines::NextEnd() const {
  if (minutes_.empty()) return std::nullopt;
  return minutes_.front().began + kMinute;
}

FailureLines::Minute& FailureLines::MinuteOf(const std::string& address, Clock::time_point now,
                                             std::vector<std::string>* said) {
  Sweep(now, said);
  if (const auto found = by_address_.find(address); found != by_address_.end()) return *found->second;
  // The emptiness test keeps a most_addresses_ of zero from closing an empty list.
  if (minutes_.size() >= most_addresses_ && !minutes_.empty()) Close(minutes_.begin(), said);
  const auto minute = minutes_.insert(minutes_.end(), Minute{address, now});
  by_address_.emplace(address, minute);
  return *minute;
}

bool FailureLines::Failed(const std::string& address, Clock::time_point now, std::vector<std::string>* said) {
  // With per_minute_ 3, the fourth failure returns false and is counted for the summary.
  return ++MinuteOf(address, now, said).failures <= per_minute_;
}

bool FailureLines::Refused(const std::string& address, Clock::time_point now, std::vector<std::string>* said) {
  Minute& minute = MinuteOf(address, now, said);
  if (minute.refusal_said) return false;
  minute.refusal_said = true;
  return true;
}

}  // namespace tavrel::server
