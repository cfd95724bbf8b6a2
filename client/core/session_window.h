#pragma once
// The main window's pieces that the session, own presence, message reception and status
// reception drive beyond the windows' services: the security indicator, the status and
// auto-reply controls, the placement of received-message windows, the tray's message notice
// and the user nodes of the directory tree. The windows implement it; HeadlessSessionWindow
// stands in for them where no window runs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/window_services.h"

namespace tavrel::client {

// Images of a user node, by status.
enum class UserImage { kAvailable, kOffline, kPrivacy, kAway };

// Tree node kinds.
inline constexpr int kNodeUser = 0;
inline constexpr int kNodeGroup = 1;

// The sound a received-message window loaded from its message.
struct WindowSound {
  std::string file;
  bool continuous = false;
};

struct ScreenSize {
  int width = 0;
  int height = 0;
};

class SessionWindow {
 public:
  virtual ~SessionWindow() = default;

  // The status bar's security indicator (PStatusRSA): the secured image, or cleared.
  virtual void ShowSecured(bool secured) = 0;
  // The server approved the logon on the link that is up, or no longer: the connection lamp
  // lights as online only then.
  virtual void ShowLoggedOn(bool on) = 0;

  // Own presence: the status button's caption; the check images of the status drop-down and of
  // the tray's status submenu (the first entry of each whose caption equals the text).
  virtual void SetStatusCaption(std::string_view caption) = 0;
  virtual void ClearStatusChecks() = 0;
  virtual void CheckStatusEntry(std::string_view text) = 0;
  // BDoNotDisturb shown pressed and PTrayDisturb checked, or both released.
  virtual void SetDisturbDown(bool down) = 0;
  // BAutoReply's caption and image, and the check images of PAutoReply and the tray's
  // auto-reply submenu.
  virtual void SetAutoReplyCaption(std::string_view caption) = 0;
  virtual void SetAutoReplyHighlighted(bool highlighted) = 0;
  virtual void ClearAutoReplyChecks() = 0;
  virtual void CheckAutoReplyEntry(std::string_view text) = 0;

  // Received-message windows.
  virtual bool MessageWindowClosing(WindowId viewer) = 0;
  virtual ScreenSize Screen() = 0;
  virtual ScreenSize WindowSize(WindowId viewer) = 0;
  // False: the window's saved position (or size) is not restored.
  virtual void RestoreSavedPosition(WindowId viewer, bool restore) = 0;
  virtual void RestoreSavedSize(WindowId viewer, bool restore) = 0;
  virtual void MoveWindow(WindowId viewer, int left, int top) = 0;
  virtual void MaximizeWindow(WindowId viewer) = 0;
  virtual void ResizeWindow(WindowId viewer, int width, int height) = 0;
  // Shown and repainted, or shown minimised without being activated.
  virtual void ShowMessageWindow(WindowId viewer) = 0;
  virtual void ShowMessageWindowInactive(WindowId viewer) = 0;
  virtual void RemoveSystemMenu(WindowId viewer) = 0;
  virtual void HideDeleteButton(WindowId viewer) = 0;
  virtual std::optional<WindowSound> MessageWindowSound(WindowId viewer) = 0;

  // Tray: the message animation, and whether the tray's last notice is a message.
  virtual void StartMessageAnimation() = 0;
  virtual void SetLastNoticeMessage(bool message) = 0;

  // The directory tree's user nodes under the group nodes of the windows' group list.
  // `before` 0 adds or moves to the end of the parent's children.
  virtual NodeId AddUserNode(NodeId parent, NodeId before) = 0;
  virtual void MoveNode(NodeId node, NodeId before) = 0;
  virtual std::vector<NodeId> Children(NodeId node) = 0;
  // 0 for a node at the top.
  virtual NodeId ParentNode(NodeId node) = 0;
  // The group path a group node stands for; empty for a user node.
  virtual std::string GroupPath(NodeId node) = 0;
  virtual std::string NodeCaption(NodeId node) = 0;
  virtual void SetNodeCaption(NodeId node, std::string_view caption) = 0;
  virtual int NodeKind(NodeId node) = 0;
  virtual void SetNodeKind(NodeId node, int kind) = 0;
  // Both the normal and the selected image.
  virtual void SetNodeImage(NodeId node, UserImage image) = 0;
  virtual void FreeNode(NodeId node) = 0;
};

}  // namespace tavrel::client
