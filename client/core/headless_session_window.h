#pragma once
// The session's window pieces without a screen: every call is recorded as a line of text and
// the state the core reads back (captions, checks, placements, the user nodes) is kept. Group
// nodes are the headless windows' group list; their parents follow from their paths.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/core/headless_windows.h"
#include "client/core/message_window_hooks.h"
#include "client/core/session_window.h"

namespace tavrel::client {

struct HeadlessPlacement {
  bool restore_position = true;
  bool restore_size = true;
  int left = 0;
  int top = 0;
  int width = 400;
  int height = 300;
  bool maximized = false;
  bool shown = false;
  bool inactive = false;
  bool system_menu = true;
  bool delete_button = true;
};

class HeadlessSessionWindow final : public SessionWindow {
 public:
  explicit HeadlessSessionWindow(HeadlessWindows& windows) : windows_(windows) {}

  const std::vector<std::string>& calls() const { return calls_.lines(); }
  void set_recording(bool on) { calls_.set_on(on); }
  bool Called(std::string_view call) const;
  void ClearCalls() { calls_.Clear(); }

  // What the desktop and the windows would report.
  void set_screen(ScreenSize screen) { screen_ = screen; }
  void set_closing(WindowId viewer, bool closing);
  // The real message windows, when a program has them.
  void set_hooks(const MessageWindowHooks* hooks) { hooks_ = hooks; }
  void set_window_sound(WindowId viewer, std::optional<WindowSound> sound);
  // Told after the security indicator or the auto-reply controls changed (a window that shows them).
  void set_observer(std::function<void()> observer) { observer_ = std::move(observer); }
  // Told after a user node was added, moved, freed or given a caption or image.
  void set_tree_observer(std::function<void()> observer) { tree_observer_ = std::move(observer); }

  bool secured() const { return secured_; }
  bool logged_on() const { return logged_on_; }
  const std::string& status_caption() const { return status_caption_; }
  const std::optional<std::string>& checked_status() const { return checked_status_; }
  bool disturb_down() const { return disturb_down_; }
  const std::string& auto_reply_caption() const { return auto_reply_caption_; }
  bool auto_reply_highlighted() const { return auto_reply_highlighted_; }
  const std::optional<std::string>& checked_auto_reply() const { return checked_auto_reply_; }
  bool message_animation() const { return message_animation_; }
  bool last_notice_message() const { return last_notice_message_; }
  HeadlessPlacement placement(WindowId viewer) const;
  // Every user node that exists.
  std::vector<NodeId> UserNodes() const;
  std::optional<UserImage> NodeImage(NodeId node) const;

  void ShowSecured(bool secured) override;
  void ShowLoggedOn(bool on) override;
  void SetStatusCaption(std::string_view caption) override;
  void ClearStatusChecks() override;
  void CheckStatusEntry(std::string_view text) override;
  void SetDisturbDown(bool down) override;
  void SetAutoReplyCaption(std::string_view caption) override;
  void SetAutoReplyHighlighted(bool highlighted) override;
  void ClearAutoReplyChecks() override;
  void CheckAutoReplyEntry(std::string_view text) override;
  bool MessageWindowClosing(WindowId viewer) override { return closing_.contains(viewer); }
  ScreenSize Screen() override { return screen_; }
  ScreenSize WindowSize(WindowId viewer) override;
  void RestoreSavedPosition(WindowId viewer, bool restore) override;
  void RestoreSavedSize(WindowId viewer, bool restore) override;
  void MoveWindow(WindowId viewer, int left, int top) override;
  void MaximizeWindow(WindowId viewer) override;
  void ResizeWindow(WindowId viewer, int width, int height) override;
  void ShowMessageWindow(WindowId viewer) override;
  void ShowMessageWindowInactive(WindowId viewer) override;
  void RemoveSystemMenu(WindowId viewer) override;
  void HideDeleteButton(WindowId viewer) override;
  std::optional<WindowSound> MessageWindowSound(WindowId viewer) override;
  void StartMessageAnimation() override;
  void SetLastNoticeMessage(bool message) override { last_notice_message_ = message; }
  NodeId AddUserNode(NodeId parent, NodeId before) override;
  void MoveNode(NodeId node, NodeId before) override;
  std::vector<NodeId> Children(NodeId node) override;
  NodeId ParentNode(NodeId node) override;
  std::string GroupPath(NodeId node) override;
  std::string NodeCaption(NodeId node) override;
  void SetNodeCaption(NodeId node, std::string_view caption) override;
  int NodeKind(NodeId node) override;
  void SetNodeKind(NodeId node, int kind) override;
  void SetNodeImage(NodeId node, UserImage image) override;
  void FreeNode(NodeId node) override;

 private:
  struct Node {
    NodeId parent = 0;
    std::string caption;
    int kind = kNodeUser;
    std::optional<UserImage> image;
  };
  void Record(std::string line) { calls_.Add(std::move(line)); }
  std::vector<NodeId>& Siblings(NodeId parent) { return user_children_[parent]; }

  HeadlessWindows& windows_;
  CallRecord calls_;
  ScreenSize screen_{1024, 768};
  std::set<WindowId> closing_;
  const MessageWindowHooks* hooks_ = nullptr;
  std::map<WindowId, std::optional<WindowSound>> sounds_;
  bool secured_ = false;
  bool logged_on_ = false;
  std::string status_caption_;
  std::optional<std::string> checked_status_;
  bool disturb_down_ = false;
  std::string auto_reply_caption_;
  bool auto_reply_highlighted_ = false;
  std::optional<std::string> checked_auto_reply_;
  bool message_animation_ = false;
  bool last_notice_message_ = false;
  std::map<WindowId, HeadlessPlacement> placements_;
  std::map<NodeId, Node> nodes_;  // user nodes, and the captions and images given to group nodes
  std::map<NodeId, std::vector<NodeId>> user_children_;
  NodeId next_node_ = 1000000;  // apart from the windows' ids
  std::function<void()> observer_;
  std::function<void()> tree_observer_;
};

}  // namespace tavrel::client
