#pragma once
// What a headless client answers where a window factory would ask its user, and what it was asked.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

template <class Factory>
class HeadlessAnswers : public Factory {
 public:
  void ConfirmCloseAll(std::string_view text, std::function<void(bool yes, bool ask_again)> answered) override {
    asked.emplace_back(text);
    answered(close_all_answer, true);
  }
  int proceed_answer = 0;
  bool close_all_answer = false;
  std::vector<std::string> asked;
};

}  // namespace tavrel::client
