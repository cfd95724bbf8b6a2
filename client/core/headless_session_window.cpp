/*
 * Stands in for the session window without a screen. Calls are recorded as text lines, the state
 * the core reads back is kept, and changes are reported to two optional observers: one for the
 * status, security and auto-reply controls, and one for the node tree. Window placement calls
 * update a per-viewer HeadlessPlacement and are then passed to the hooks when set. User nodes get
 * ids from 1000000 up and are kept in nodes_ and in per-parent ordered lists. Group nodes are the
 * headless windows' path-to-id map, and a group's parent is the path after its first dot.
 */
#include "client/core/headless_session_window.h"

#include <algorithm>

namespace tavrel::client {
namespace {

std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A value outside the four gives an empty name in the recorded line.
const char* ImageName(UserImage image) {
  switch (image) {
    case UserImage::kAvailable: return "available";
    case UserImage::kOffline: return "offline";
    case UserImage::kPrivacy: return "privacy";
    case UserImage::kAway: return "away";
  }
  return "";
}

}  // namespace

bool HeadlessSessionWindow::Called(std::string_view call) const {
  return calls_.Contains(call);
}

void HeadlessSessionWindow::set_closing(WindowId viewer, bool closing) {
  if (closing) {
    closing_.insert(viewer);
  } else {
    closing_.erase(viewer);
  }
}

// An empty sound is stored too. A viewer that never got one reads back empty as well.
void HeadlessSessionWindow::set_window_sound(WindowId viewer, std::optional<WindowSound> sound) {
  sounds_[viewer] = std::move(sound);
}

// An unknown viewer reads as the defaults (400 by 300 at 0,0) without an entry being added.
HeadlessPlacement HeadlessSessionWindow::placement(WindowId viewer) const {
  const auto it = placements_.find(viewer);
  return it == placements_.end() ? HeadlessPlacement{} : it->second;
}

std::vector<NodeId> HeadlessSessionWindow::UserNodes() const {
  std::vector<NodeId> out;
  for (const auto& [id, node] : nodes_) {
    // nodes_ also holds captions and images given to group nodes, made with kind kNodeUser and
    // parent 0, so the id bound keeps them out.
    if (id >= 1000000 && node.kind == kNodeUser) out.push_back(id);
  }
  return out;
}

std::optional<UserImage> HeadlessSessionWindow::NodeImage(NodeId node) const {
  const auto it = nodes_.find(node);
  return it == nodes_.end() ? std::nullopt : it->second.image;
}

void HeadlessSessionWindow::ShowSecured(bool secured) {
  Record(secured ? "ShowSecured on" : "ShowSecured off");
  secured_ = secured;
  if (observer_) observer_();
}

// Unlike ShowSecured, nothing is recorded here.
void HeadlessSessionWindow::ShowLoggedOn(bool on) {
  logged_on_ = on;
  if (observer_) observer_();
}

void HeadlessSessionWindow::SetStatusCaption(std::string_view caption) {
  Record("BStatus " + Quote(caption));
  status_caption_ = std::string(caption);
  if (observer_) observer_();
}

void HeadlessSessionWindow::ClearStatusChecks() { checked_status_.reset(); }

void HeadlessSessionWindow::CheckStatusEntry(std::string_view text) {
  // The entries RefreshPStatus builds and the user's own texts; a text of no entry checks none.
  static const std::vector<std::string> fixed = {"Available", "Away", "Privacy", "Occupied"};
  // A text other than these four leaves any earlier check in place; only ClearStatusChecks resets
  // it. The observer is told either way.
  if (std::find(fixed.begin(), fixed.end(), text) != fixed.end()) checked_status_ = std::string(text);
  if (observer_) observer_();
}

void HeadlessSessionWindow::SetDisturbDown(bool down) {
  Record(down ? "BDoNotDisturb down" : "BDoNotDisturb up");
  disturb_down_ = down;
  if (observer_) observer_();
}

void HeadlessSessionWindow::SetAutoReplyCaption(std::string_view caption) {
  Record("BAutoReply " + Quote(caption));
  auto_reply_caption_ = std::string(caption);
  if (observer_) observer_();
}

void HeadlessSessionWindow::SetAutoReplyHighlighted(bool highlighted) {
  // Unlike the other setters, this tells the observer only when the value changes.
  if (auto_reply_highlighted_ == highlighted) return;
  auto_reply_highlighted_ = highlighted;
  if (observer_) observer_();
}
void HeadlessSessionWindow::ClearAutoReplyChecks() { checked_auto_reply_.reset(); }
// Any text is kept, unlike the fixed list CheckStatusEntry accepts.
void HeadlessSessionWindow::CheckAutoReplyEntry(std::string_view text) {
  checked_auto_reply_ = std::string(text);
  if (observer_) observer_();
}

ScreenSize HeadlessSessionWindow::WindowSize(WindowId viewer) {
  const HeadlessPlacement p = placement(viewer);
  return ScreenSize{p.width, p.height};
}

void HeadlessSessionWindow::MoveWindow(WindowId viewer, int left, int top) {
  Record("MoveWindow " + std::to_string(viewer) + " " + std::to_string(left) + " " + std::to_string(top));
  placements_[viewer].left = left;
  placements_[viewer].top = top;
  // The hooks are optional as a whole and per call; without them only the headless state changes.
  if (hooks_ != nullptr && hooks_->move) hooks_->move(viewer, left, top);
}

void HeadlessSessionWindow::MaximizeWindow(WindowId viewer) {
  Record("MaximizeWindow " + std::to_string(viewer));
  placements_[viewer].maximized = true;
  if (hooks_ != nullptr && hooks_->maximize) hooks_->maximize(viewer);
}

void HeadlessSessionWindow::ResizeWindow(WindowId viewer, int width, int height) {
  Record("ResizeWindow " + std::to_string(viewer) + " " + std::to_string(width) + " " + std::to_string(height));
  placements_[viewer].width = width;
  placements_[viewer].height = height;
  if (hooks_ != nullptr && hooks_->resize) hooks_->resize(viewer, width, height);
}

void HeadlessSessionWindow::ShowMessageWindow(WindowId viewer) {
  Record("ShowMessageWindow " + std::to_string(viewer));
  placements_[viewer].shown = true;
  placements_[viewer].inactive = false;
  // The show hook gets false for an active show and true for ShowMessageWindowInactive.
  if (hooks_ != nullptr && hooks_->show) hooks_->show(viewer, false);
}

void HeadlessSessionWindow::ShowMessageWindowInactive(WindowId viewer) {
  Record("ShowMessageWindowInactive " + std::to_string(viewer));
  placements_[viewer].shown = true;
  placements_[viewer].inactive = true;
  if (hooks_ != nullptr && hooks_->show) hooks_->show(viewer, true);
}

// The hook always gets both flags, so it sees the current position setting alongside the new size
// setting and the other way round.
void HeadlessSessionWindow::RestoreSavedPosition(WindowId viewer, bool restore) {
  HeadlessPlacement& p = placements_[viewer];
  p.restore_position = restore;
  if (hooks_ != nullptr && hooks_->keep_placement) hooks_->keep_placement(viewer, p.restore_position, p.restore_size);
}

void HeadlessSessionWindow::RestoreSavedSize(WindowId viewer, bool restore) {
  HeadlessPlacement& p = placements_[viewer];
  p.restore_size = restore;
  if (hooks_ != nullptr && hooks_->keep_placement) hooks_->keep_placement(viewer, p.restore_position, p.restore_size);
}

void HeadlessSessionWindow::RemoveSystemMenu(WindowId viewer) {
  Record("RemoveSystemMenu " + std::to_string(viewer));
  placements_[viewer].system_menu = false;
  if (hooks_ != nullptr && hooks_->remove_system_menu) hooks_->remove_system_menu(viewer);
}

void HeadlessSessionWindow::HideDeleteButton(WindowId viewer) {
  Record("HideDeleteButton " + std::to_string(viewer));
  placements_[viewer].delete_button = false;
  if (hooks_ != nullptr && hooks_->hide_delete) hooks_->hide_delete(viewer);
}

std::optional<WindowSound> HeadlessSessionWindow::MessageWindowSound(WindowId viewer) {
  const auto it = sounds_.find(viewer);
  return it == sounds_.end() ? std::nullopt : it->second;
}

void HeadlessSessionWindow::StartMessageAnimation() {
  Record("StartMessageAnimation");
  message_animation_ = true;
}

NodeId HeadlessSessionWindow::AddUserNode(NodeId parent, NodeId before) {
  // Ids count up from 1000000 and are never reused after FreeNode.
  const NodeId id = next_node_++;
  nodes_[id] = Node{parent, {}, kNodeUser, std::nullopt};
  auto& siblings = Siblings(parent);
  const auto at = std::find(siblings.begin(), siblings.end(), before);
  // A before of 0, or one not among the siblings, appends. With siblings [1000000, 1000001] and
  // before 1000001, the new node goes between them.
  siblings.insert(before == 0 ? siblings.end() : at, id);
  if (tree_observer_) tree_observer_();
  return id;
}

void HeadlessSessionWindow::MoveNode(NodeId node, NodeId before) {
  const auto it = nodes_.find(node);
  // An unknown node is ignored. A known one is taken out and reinserted, so moving before itself
  // appends it.
  if (it == nodes_.end()) return;
  auto& siblings = Siblings(it->second.parent);
  std::erase(siblings, node);
  const auto at = std::find(siblings.begin(), siblings.end(), before);
  siblings.insert(before == 0 ? siblings.end() : at, node);
  if (tree_observer_) tree_observer_();
}

// Group children come first, then user children in sibling order. For the path "Team", the group
// "Sales.Team" is a child.
std::vector<NodeId> HeadlessSessionWindow::Children(NodeId node) {
  std::vector<NodeId> out;
  const std::string path = GroupPath(node);
  if (!path.empty()) {
    for (const auto& [group, id] : windows_.group_nodes()) {
      const auto dot = group.find('.');
      if (dot != std::string::npos && group.substr(dot + 1) == path) out.push_back(id);
    }
  }
  const auto users = user_children_.find(node);
  if (users != user_children_.end()) out.insert(out.end(), users->second.begin(), users->second.end());
  return out;
}

NodeId HeadlessSessionWindow::ParentNode(NodeId node) {
  // A user node answers with its stored parent. A group node drops its path up to the first dot
  // and looks up the rest, so "Sales.Team" gives the id of "Team". A top-level or unknown node
  // gives 0.
  if (const auto it = nodes_.find(node); it != nodes_.end() && it->second.kind == kNodeUser && node >= 1000000)
    return it->second.parent;
  const std::string path = GroupPath(node);
  const auto dot = path.find('.');
  if (dot == std::string::npos) return 0;
  const auto parent = windows_.group_nodes().find(path.substr(dot + 1));
  return parent == windows_.group_nodes().end() ? 0 : parent->second;
}

std::string HeadlessSessionWindow::GroupPath(NodeId node) {
  // Scans the whole group map. An id that is not a group gives an empty path.
  for (const auto& [path, id] : windows_.group_nodes()) {
    if (id == node) return path;
  }
  return {};
}

std::string HeadlessSessionWindow::NodeCaption(NodeId node) {
  const auto it = nodes_.find(node);
  return it == nodes_.end() ? std::string() : it->second.caption;
}

void HeadlessSessionWindow::SetNodeCaption(NodeId node, std::string_view caption) {
  nodes_[node].caption = std::string(caption);
  if (tree_observer_) tree_observer_();
}

int HeadlessSessionWindow::NodeKind(NodeId node) {
  // A group id always reads as a group, whatever nodes_ holds for it. An unknown id reads as a
  // user.
  if (!GroupPath(node).empty()) return kNodeGroup;
  const auto it = nodes_.find(node);
  return it == nodes_.end() ? kNodeUser : it->second.kind;
}

void HeadlessSessionWindow::SetNodeKind(NodeId node, int kind) { nodes_[node].kind = kind; }

void HeadlessSessionWindow::SetNodeImage(NodeId node, UserImage image) {
  Record("SetNodeImage " + std::to_string(node) + " " + ImageName(image));
  nodes_[node].image = image;
  if (tree_observer_) tree_observer_();
}

void HeadlessSessionWindow::FreeNode(NodeId node) {
  Record("FreeNode " + std::to_string(node));
  const auto it = nodes_.find(node);
  if (it != nodes_.end()) {
    // Only user ids are taken out of their parent's list. The node's own child list is dropped as
    // well, and the call is recorded and observed even for an unknown node.
    if (node >= 1000000) std::erase(Siblings(it->second.parent), node);
    nodes_.erase(it);
  }
  user_children_.erase(node);
  if (tree_observer_) tree_observer_();
}

}  // namespace tavrel::client
