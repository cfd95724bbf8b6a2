/*
 * HeadlessLinkWindow stores each call's arguments for its getters. ShowTCPStatus, ShowBalloon and
 * CloseMainWindow also add a readable line to the call record. The observer hears about changes to
 * the panel, hourglass and progress, and balloons also go to the sink when one is set.
 */
#include "client/core/link_window.h"

#include <algorithm>

namespace tavrel::client {

bool HeadlessLinkWindow::Called(std::string_view call) const {
  return calls_.Contains(call);
}

void HeadlessLinkWindow::ShowTCPStatus(bool connected, std::string_view caption) {
  tcp_connected_ = connected;
  tcp_caption_ = std::string(caption);
  // The line reads, for example, ShowTCPStatus connected "Online", which is the text that Called
  // looks for.
  calls_.Add(std::string("ShowTCPStatus ") + (connected ? "connected" : "disconnected") + " \"" +
                   std::string(caption) + "\"");
  if (observer_) observer_();
}

void HeadlessLinkWindow::SetHourglass(bool on) {
  hourglass_ = on;
  if (observer_) observer_();
}

void HeadlessLinkWindow::SetProgress(int percent) {
  progress_ = percent;
  if (observer_) observer_();
}

void HeadlessLinkWindow::ShowBalloon(std::string_view title, std::string_view text, BalloonIcon icon, int seconds) {
  // Any icon other than warning or error is written as information.
  const char* kind = icon == BalloonIcon::kWarning ? "warning" : icon == BalloonIcon::kError ? "error" : "information";
  calls_.Add("ShowBalloon \"" + std::string(title) + "\" \"" + std::string(text) + "\" " + kind + " " +
                   std::to_string(seconds));
  if (balloon_sink_) balloon_sink_(title, text, seconds);
}

void HeadlessLinkWindow::CloseMainWindow() {
  // The request is only counted and recorded; nothing closes here.
  ++close_requests_;
  calls_.Add("CloseMainWindow");
}

}  // namespace tavrel::client
