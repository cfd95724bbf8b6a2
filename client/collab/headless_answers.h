#pragma once
// What a headless client answers where a window factory would ask its user, and what it was asked.
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

template <class Factory>
class HeadlessAnswers : public Factory {
 public:
  bool ConfirmCloseAll(std::string_view text, bool&) override {
    asked.emplace_back(text);
    return close_all_answer;
  }
  int proceed_answer = 0;
  bool close_all_answer = false;
  std::vector<std::string> asked;
};

}  // namespace tavrel::client
