#pragma once
// Messages from a scripted sender to a channel's members, paced, on a thread of their own, until
// the limit is sent or the flood is stopped; each names its own id in its body.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "e2e_fixture.h"

namespace tavrel::e2e {

class MessageFlood {
 public:
  MessageFlood(TestClient& sender, std::string channel, std::string label, int limit, std::chrono::milliseconds pace)
      : thread_([this, &sender, channel = std::move(channel), label = std::move(label), limit, pace] {
          for (int i = 0; i < limit && !stop_; ++i) {
            const std::string mid = CreateUniqueID();
            TaggedRecord message = TaggedRecord::WithMessage(tavrel::testing::client_msg::kMessage);
            message.AddString(9, channel)
                .AddString(101, mid)
                .AddString(102, "Kim")
                .AddString(103, "Sam")
                .AddString(105, label + "." + std::to_string(i))
                .AddString(109, sender.uid())
                .AddBoolean(5, false)
                .AddStream(104, "<html><body>" + mid + "</body></html>");
            if (!sender.Send(message)) break;
            sent_.insert(mid);
            ++count_;
            std::this_thread::sleep_for(pace);
          }
        }) {}
  ~MessageFlood() { Stop(); }
  MessageFlood(const MessageFlood&) = delete;
  MessageFlood& operator=(const MessageFlood&) = delete;

  int count() const { return count_; }
  // Ends the flood; what it sent is known from then on.
  const std::set<std::string>& Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::set<std::string> sent_;
  std::thread thread_;
};

}  // namespace tavrel::e2e
