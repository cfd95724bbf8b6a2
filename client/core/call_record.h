#pragma once
// The lines a headless window piece records for tests. A program that runs for days turns the
// record off, so the lines of every status and balloon do not pile up.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

class CallRecord {
 public:
  void Add(std::string line) {
    if (on_) lines_.push_back(std::move(line));
  }
  bool Contains(std::string_view line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
  const std::vector<std::string>& lines() const { return lines_; }
  void Clear() { lines_.clear(); }
  bool on() const { return on_; }
  // Off also forgets what was recorded.
  void set_on(bool on) {
    on_ = on;
    if (!on) lines_ = {};
  }

 private:
  std::vector<std::string> lines_;
  bool on_ = true;
};

}  // namespace tavrel::client
