#pragma once
// The main window's pieces that the links drive: the TCP status panel, the hourglass cursor,
// the progress bar, the tray balloon, and the close of the main window (which ends the
// program). HeadlessLinkWindow records them where no window runs.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/call_record.h"

namespace tavrel::client {

enum class BalloonIcon { kInformation, kWarning, kError };

// Images of the main window's tray image list cycled while the server link is down.
inline const std::vector<int>& DisconnectedTrayImages() {
  static const std::vector<int> images = {1, 2};
  return images;
}

class LinkWindow {
 public:
  virtual ~LinkWindow() = default;
  // The TCP status image ("connected" or "disconnected") and its caption.
  virtual void ShowTCPStatus(bool connected, std::string_view caption) = 0;
  virtual void SetHourglass(bool on) = 0;
  // 0 resets the progress bar.
  virtual void SetProgress(int percent) = 0;
  virtual void ShowBalloon(std::string_view title, std::string_view text, BalloonIcon icon, int seconds) = 0;
  virtual void CloseMainWindow() = 0;
};

class HeadlessLinkWindow final : public LinkWindow {
 public:
  const std::vector<std::string>& calls() const { return calls_.lines(); }
  void set_recording(bool on) { calls_.set_on(on); }
  bool Called(std::string_view call) const;
  void ClearCalls() { calls_.Clear(); }
  bool tcp_connected() const { return tcp_connected_; }
  const std::string& tcp_caption() const { return tcp_caption_; }
  bool hourglass() const { return hourglass_; }
  int progress() const { return progress_; }
  int close_requests() const { return close_requests_; }
  // Where balloons go besides the record (the tray of a program with windows).
  using BalloonSink = std::function<void(std::string_view title, std::string_view text, int seconds)>;
  void set_balloon_sink(BalloonSink sink) { balloon_sink_ = std::move(sink); }
  // Told after the TCP panel, the progress bar or the hourglass changed (a window that shows them).
  void set_observer(std::function<void()> observer) { observer_ = std::move(observer); }

  void ShowTCPStatus(bool connected, std::string_view caption) override;
  void SetHourglass(bool on) override;
  void SetProgress(int percent) override;
  void ShowBalloon(std::string_view title, std::string_view text, BalloonIcon icon, int seconds) override;
  void CloseMainWindow() override;

 private:
  CallRecord calls_;
  bool tcp_connected_ = false;
  std::string tcp_caption_;
  bool hourglass_ = false;
  int progress_ = 0;
  int close_requests_ = 0;
  BalloonSink balloon_sink_;
  std::function<void()> observer_;
};

}  // namespace tavrel::client
