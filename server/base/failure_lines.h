#pragma once
// How much of an address's failed logons the log says: the first few of a minute line by line,
// the rest counted and summed up in one line once the minute is over (its owner sweeps at
// NextEnd); and a refusal to wait once a minute. The addresses followed are bounded: the one
// followed longest makes room, its count said first. What is to be said goes to `said`, for the
// caller to write.
#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrel::server {

class FailureLines {
 public:
  using Clock = std::chrono::steady_clock;

  FailureLines(int per_minute, std::size_t most_addresses)
      : per_minute_(per_minute), most_addresses_(most_addresses) {}

  // A failed logon of the address: whether its lines may be written.
  bool Failed(const std::string& address, Clock::time_point now, std::vector<std::string>* said);
  // A logon of the address refused at once: whether to say so (the first of its minute).
  bool Refused(const std::string& address, Clock::time_point now, std::vector<std::string>* said);
  // The sums of the minutes that are over.
  void Sweep(Clock::time_point now, std::vector<std::string>* said);
  // When the first minute followed is over; none while none is.
  std::optional<Clock::time_point> NextEnd() const;

 private:
  struct Minute {
    std::string address;
    Clock::time_point began;
    int failures = 0;
    bool refusal_said = false;
  };
  Minute& MinuteOf(const std::string& address, Clock::time_point now, std::vector<std::string>* said);
  void Close(std::list<Minute>::iterator minute, std::vector<std::string>* said);

  const int per_minute_;
  const std::size_t most_addresses_;
  std::list<Minute> minutes_;  // by when they began
  std::unordered_map<std::string, std::list<Minute>::iterator> by_address_;
};

}  // namespace tavrel::server
