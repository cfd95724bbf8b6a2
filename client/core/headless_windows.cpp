/*
 * Implements HeadlessWindows, which answers the core's calls for windows, dialogs, the tray and
 * the side bar without a screen. Every call shown here except SearchGroup and DeleteGroup appends
 * a text line to the call record. Dialogs take their answers from per-kind queues in script_ and
 * report each answer through the optional answer log. An empty queue gives a cancel, except for
 * logon, which gives a default-constructed LogonAnswer. Maps hold viewer, composer, side-bar and
 * group-node state that later calls read back, and all their ids come from the single counter
 * next_id_. Option forms are read from and written to the settings store through the form-storage
 * helpers.
 */
#include "client/core/headless_windows.h"

#include <algorithm>
#include <fstream>

#include "client/core/form_storage.h"
#include "client/core/text_helpers.h"

namespace tavrel::client {
namespace {

// Wraps text in double quotes for recorded lines; for example, Compose becomes "Compose".
std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The kind letter of a directory object path: that of its first qualified component.
char PathKind(std::string_view path) {
  // Checks the dot-separated components from left to right, and the first one whose '=' is at
  // index 1 gives its letter in upper case. For example, "ab=x.d=y.n=z" gives 'D'. A path with no
  // such component gives 0.
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto dot = path.find('.', start);
    const std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto eq = part.find('=');
    if (eq == 1) return static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return 0;
}

}  // namespace

// Pops the front of a script queue; an empty queue gives nullopt, which each caller turns into its
// own fallback answer.
template <typename T>
std::optional<T> HeadlessWindows::Next(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T value = std::move(queue.front());
  queue.pop_front();
  return value;
}

// Builds the side bar with three groups. Each group takes its id from next_id_ before its items
// do, so ids rise in display order.
HeadlessWindows::HeadlessWindows(platform::SettingsStore& store, const ClientPolicy& policy)
    : store_(store), policy_(policy) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> bar = {
      {"Message", {"Compose", "Inbox", "Sent Items", "Deleted Items"}},
      {"Conference", {"Chat", "Chat Rooms", "AppShare", "Voice Conference"}},
      {"Admin", {"Remote Control", "Remote Admin"}}};
  for (const auto& [caption, items] : bar) {
    SideBarGroup group{next_id_++, caption, {}};
    for (const auto& item : items) group.items.emplace_back(next_id_++, item);
    side_bar_.push_back(std::move(group));
  }
}

bool HeadlessWindows::Called(std::string_view call) const {
  return calls_.Contains(call);
}

std::vector<std::string> HeadlessWindows::SideBarGroups() const {
  std::vector<std::string> out;
  for (const auto& g : side_bar_) out.push_back(g.caption);
  return out;
}

// Items of all groups, flattened in group order.
std::vector<std::string> HeadlessWindows::SideBarItems() const {
  std::vector<std::string> out;
  for (const auto& g : side_bar_) {
    for (const auto& item : g.items) out.push_back(item.second);
  }
  return out;
}

// Writes one log line per scripted answer; for example, prompt Password with answer Cancel gives:
// No window to ask "Password": answered Cancel. Nothing is written when there is no answer log.
void HeadlessWindows::Answered(std::string_view prompt, std::string_view answer) const {
  if (answer_log_) answer_log_("No window to ask \"" + std::string(prompt) + "\": answered " + std::string(answer) + ".");
}

// The refused flag only changes the recorded line; the answer always comes from script_.logon, and
// done runs before this returns.
void HeadlessWindows::TFLogon(QObject*, std::string_view account, bool refused, std::function<void(LogonAnswer)> done) {
  Record("TFLogon " + Quote(account) + (refused ? " refused" : ""));
  LogonAnswer answer = Next(script_.logon).value_or(LogonAnswer{});
  Answered("Logon " + std::string(account), answer.ok ? "OK" : "Cancel");
  if (done) done(std::move(answer));
}

void HeadlessWindows::TFPasswordExecute(std::function<void(std::string)> accepted) {
  Record("TFPassword.Execute");
  // The queue holds optional strings, so a queued nullopt and an empty queue both mean Cancel;
  // accepted runs only when there is a value.
  std::optional<std::string> answer = Next(script_.password).value_or(std::nullopt);
  Answered("Password", answer ? "OK" : "Cancel");
  if (answer && accepted) accepted(std::move(*answer));
}

void HeadlessWindows::TFConfirmExecute(QObject*, std::string_view prompt, bool show_again, bool show_box,
                                       std::function<void(ConfirmAnswer, bool)> done) {
  Record("TFConfirm.Execute " + Quote(prompt) + (show_box ? "" : " (no box)"));
  // A scripted pair sets both the button and the show-again flag. With no pair, the answer is
  // Cancel and the caller's show_again is passed back unchanged. The kNames entry is picked by the
  // enum's integer value.
  const auto answer = Next(script_.confirm);
  const ConfirmAnswer given = answer ? answer->first : ConfirmAnswer::kCancel;
  if (answer) show_again = answer->second;
  static constexpr const char* kNames[] = {"Yes", "No", "Cancel", "Closed"};
  Answered(prompt, kNames[static_cast<int>(given)]);
  if (done) done(given, show_again);
}

void HeadlessWindows::TFProceedExecute(std::string_view history_item, std::string_view text) {
  Record("TFProceed.Execute " + Quote(history_item) + " " + Quote(text));
}

void HeadlessWindows::TFEditExecute(QObject*, std::string_view caption, std::string_view title,
                                    std::string_view message, std::string, std::function<void(std::string)> accepted) {
  Record("TFEdit.Execute " + Quote(caption) + " " + Quote(title) + " " + Quote(message));
  // A queued nullopt scripts Cancel, as an empty queue does; the unnamed default-text argument is
  // not used.
  const auto answer = Next(script_.edit);
  const bool ok = answer && *answer;
  Answered(std::string(caption) + ": " + std::string(message), ok ? "OK" : "Cancel");
  if (ok && accepted) accepted(std::move(**answer));
}

void HeadlessWindows::TFMsgExecute(std::string_view text) { Record("TFMsg.Execute " + Quote(text)); }

void HeadlessWindows::TFMsgOpen(std::string_view text, std::function<void()> closed) {
  // Nobody reads a headless box: it is closed as soon as it is shown.
  TFMsgExecute(text);
  // closed runs synchronously, before TFMsgOpen returns.
  if (closed) closed();
}

void HeadlessWindows::ShowNotice(std::string_view text) { Record("Notice " + Quote(text)); }

void HeadlessWindows::TFComboExecute(QObject*, std::string_view caption, std::string_view title,
                                     std::string_view message, const std::vector<std::string>& items,
                                     std::function<void(int)> accepted) {
  Record("TFCombo.Execute " + Quote(caption) + " " + Quote(title) + " " + Quote(message));
  const auto answer = Next(script_.combo);
  const bool ok = answer && *answer;
  Answered(std::string(caption) + ": " + std::string(message), ok ? "OK" : "Cancel");
  if (!ok || !accepted) return;
  // As the list prompt does: an empty list answers -1, else the first entry when none fits.
  const int chosen = **answer;
  // With 3 items, a scripted 5 or -2 gives 0 and a scripted 1 gives 1; with no items, the answer
  // is -1 whatever was scripted.
  accepted(items.empty() ? -1 : (chosen >= 0 && chosen < static_cast<int>(items.size()) ? chosen : 0));
}

// Asks the same way as TFLocExecuteAtStart, but passes the answer to done (before returning)
// instead of returning it.
void HeadlessWindows::TFLocExecute(bool with_connect, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer = TFLocExecuteAtStart(with_connect);
  if (done) done(std::move(answer));
}

std::optional<std::string> HeadlessWindows::TFLocExecuteAtStart(bool with_connect) {
  Record(with_connect ? "TFLoc.Execute" : "TFLoc.Execute (no Connect)");
  std::optional<std::string> answer = Next(script_.location).value_or(std::nullopt);
  Answered("Locations", answer ? "OK" : "Cancel");
  return answer;
}

// Viewer ids come from the shared counter, so they never equal a composer, side-bar or group-node
// id handed out by this object.
WindowId HeadlessWindows::cCreateMessageIn() {
  const WindowId id = next_id_++;
  viewers_[id] = HeadlessViewer{};
  Record("cCreateMessageIn " + std::to_string(id));
  return id;
}

// An unknown viewer is recorded but otherwise ignored. For a known viewer, all of the record's
// bytes are kept, and the string under tag 103 is stored as from, which LFrom returns.
void HeadlessWindows::cStreamToMessage(WindowId viewer, const TaggedRecord& message) {
  Record("TFMessageIn.cStreamToMessage " + std::to_string(viewer));
  auto it = viewers_.find(viewer);
  if (it == viewers_.end()) return;
  it->second.record = message.bytes();
  it->second.from = message.cGetString(103);
}

void HeadlessWindows::cActivateFlash(WindowId viewer, bool on) {
  Record("TFMessageIn.cActivateFlash " + std::to_string(viewer) + (on ? " on" : " off"));
  if (auto it = viewers_.find(viewer); it != viewers_.end()) it->second.flashing = on;
}

// Moves the viewer to 20 right of the largest left and 20 below the largest top among the other
// viewers, with the two maxima taken separately. For example, others at (0,0) and (40,10) put it
// at (60,30). With no other viewer, its position is unchanged.
void HeadlessWindows::cCascade(WindowId viewer) {
  Record("TFMessageIn.cCascade " + std::to_string(viewer));
  auto self = viewers_.find(viewer);
  if (self == viewers_.end()) return;
  bool any = false;
  int left = 0, top = 0;
  for (const auto& [id, v] : viewers_) {
    if (id == viewer) continue;
    left = any ? std::max(left, v.left) : v.left;
    top = any ? std::max(top, v.top) : v.top;
    any = true;
  }
  if (!any) return;
  self->second.left = left + 20;
  self->second.top = top + 20;
}

// An unknown viewer gives an empty string.
std::string HeadlessWindows::LFrom(WindowId viewer) {
  const auto it = viewers_.find(viewer);
  return it == viewers_.end() ? std::string() : it->second.from;
}

void HeadlessWindows::SetHistoryItem(WindowId viewer, std::string_view item) {
  if (auto it = viewers_.find(viewer); it != viewers_.end()) it->second.history_item = std::string(item);
}

std::string HeadlessWindows::HistoryItem(WindowId viewer) {
  const auto it = viewers_.find(viewer);
  return it == viewers_.end() ? std::string() : it->second.history_item;
}

void HeadlessWindows::SetNavigating(WindowId viewer, bool on) {
  if (auto it = viewers_.find(viewer); it != viewers_.end()) it->second.navigating = on;
}

bool HeadlessWindows::Navigating(WindowId viewer) {
  const auto it = viewers_.find(viewer);
  return it != viewers_.end() && it->second.navigating;
}

// The composer starts with the given recipients and with HeadlessComposer's default fields.
WindowId HeadlessWindows::cCreateMessageOut(const RecipientList& recipients) {
  const WindowId id = next_id_++;
  HeadlessComposer composer;
  composer.recipients = recipients;
  composers_[id] = std::move(composer);
  Record("cCreateMessageOut " + std::to_string(id));
  return id;
}

// Refills the body and recipients from a key=value file. CRs are stripped, lines without '=' are
// skipped, keys are trimmed and upper-cased, and values are trimmed and cut at "//". /REPLY turns
// replies off, /RECEIPT sets a receipt, each /BODY adds a line ending in CRLF, /TO starts a
// recipient and /OBJECT attaches to the latest one. Subject and receipt keep their earlier values
// unless the file sets them. A file that cannot be read leaves the body and recipients empty.
void HeadlessWindows::CAPIToMessage(WindowId composer, const std::string& path) {
  Record("TFMessageOut.CAPIToMessage " + std::to_string(composer) + " " + Quote(path));
  auto it = composers_.find(composer);
  if (it == composers_.end()) return;
  HeadlessComposer& c = it->second;
  c.body.clear();
  c.recipients.clear();
  c.reply_allowed = true;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  RecipientList recipients;
  while (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = UpperCase(TrimView(std::string_view(line).substr(0, eq)));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    // For example, a line such as " /to = user1 // note" gives the name /TO and the value user1.
    if (const auto comment = value.find("//"); comment != std::string::npos) value = Trim(value.substr(0, comment));
    if (name == "/SUBJECT") {
      c.subject = value;
    } else if (name == "/REPLY") {
      c.reply_allowed = false;
    } else if (name == "/RECEIPT") {
      c.receipt = true;
    } else if (name == "/BODY") {
      c.body += value;
      c.body += "\r\n";
    } else if (name == "/TO") {
      recipients.push_back(Recipient{value, {}});
    } else if (name == "/OBJECT") {
      // An /OBJECT line that comes before any /TO is dropped.
      if (!recipients.empty()) recipients.back().objects.push_back(value);
    }
  }
  c.recipients = std::move(recipients);
}

void HeadlessWindows::BSendClick(WindowId composer) {
  Record("TFMessageOut.BSendClick " + std::to_string(composer));
  if (auto it = composers_.find(composer); it != composers_.end()) it->second.sent = true;
}

// Creates the composer through cCreateMessageOut, fills it and sends it at once, so the record
// shows cMessageSimple, cCreateMessageOut and BSendClick in that order.
void HeadlessWindows::cMessageSimple(const RecipientList& recipients, std::string_view subject, std::string_view text,
                                     bool reply_allowed, bool mark_read, bool hide) {
  Record("cMessageSimple " + Quote(subject));
  const WindowId id = cCreateMessageOut(recipients);
  HeadlessComposer& c = composers_[id];
  c.subject = std::string(subject);
  c.body = std::string(text);
  c.reply_allowed = reply_allowed;
  c.mark_read = mark_read;
  c.hide = hide;
  BSendClick(id);
}

// The reply's subject becomes "RE: <subject> (AutoReply)", so a reply that comes back is skipped
// by the check below. Nothing is sent when the reply text is None.
void HeadlessWindows::cSendAutoReply(const TaggedRecord& message) {
  Record("cSendAutoReply");
  const std::string subject = message.cGetString(105);
  if (auto_reply_ == "None" || subject.find("AutoReply") != std::string::npos) return;
  RecipientList sender;
  ObjectsAddObject(sender, message.cGetString(103), message.cGetString(109));
  cMessageSimple(sender, "RE: " + subject + " (" + "AutoReply" + ")", auto_reply_, true, false, false);
}

void HeadlessWindows::ExecuteMacro(std::string_view macro_id) { Record("ExecuteMacro " + Quote(macro_id)); }
void HeadlessWindows::CreateTDMacros(const std::string& path) { Record("CreateTDMacros " + Quote(path)); }
void HeadlessWindows::RefreshTDMacros() { Record("RefreshTDMacros"); }
void HeadlessWindows::cInitFInbox() { Record("cInitFInbox"); }

// pane_ remembers which pane was last shown, inbox, directory or shortcuts.
void HeadlessWindows::ShowInbox() {
  Record("ShowInbox");
  pane_ = kPaneInbox;
}

void HeadlessWindows::ShowDirectory() {
  Record("ShowDirectory");
  pane_ = kPaneDirectory;
}

void HeadlessWindows::ShowShortcuts() {
  Record("ShowShortcuts");
  pane_ = kPaneShortcuts;
}

void HeadlessWindows::ShowMainMenu() { Record("ShowMainMenu"); }

// Compares captions without regard to case; the first matching group wins.
std::optional<SideBarId> HeadlessWindows::SearchSBGroup(std::string_view caption) {
  Record("SearchSBGroup " + Quote(caption));
  for (const auto& g : side_bar_) {
    if (UpperCase(g.caption) == UpperCase(caption)) return g.id;
  }
  return std::nullopt;
}

void HeadlessWindows::FreeSBGroup(SideBarId group) {
  Record("FreeSBGroup " + std::to_string(group));
  std::erase_if(side_bar_, [group](const SideBarGroup& g) { return g.id == group; });
}

// Compares without regard to case. The break only leaves the current group, so when several groups
// hold a matching item, the one found in the last group wins.
std::optional<SideBarId> HeadlessWindows::SearchSBItem(std::string_view caption) {
  Record("SearchSBItem " + Quote(caption));
  std::optional<SideBarId> found;
  for (const auto& g : side_bar_) {
    for (const auto& [id, item] : g.items) {
      if (UpperCase(item) == UpperCase(caption)) {
        found = id;
        break;
      }
    }
  }
  return found;
}

// Removes the item from every group; a group left empty stays on the bar.
void HeadlessWindows::FreeSBItem(SideBarId item) {
  Record("FreeSBItem " + std::to_string(item));
  for (auto& g : side_bar_) std::erase_if(g.items, [item](const auto& i) { return i.first == item; });
}

void HeadlessWindows::RefreshPAutoReply() { Record("RefreshPAutoReply"); }
void HeadlessWindows::RefreshPStatus() { Record("RefreshPStatus"); }
void HeadlessWindows::RefreshTDShortcuts() { Record("RefreshTDShortcuts"); }

// Drops all group nodes, so later CreateGroupNode calls build them again with new ids.
void HeadlessWindows::cInitUsers() {
  Record("cInitUsers");
  group_nodes_.clear();
}

// Keys are stored in upper case, so the lookup ignores case; this lookup records no line.
std::optional<NodeId> HeadlessWindows::SearchGroup(std::string_view path) {
  const auto it = group_nodes_.find(UpperCase(path));
  if (it == group_nodes_.end()) return std::nullopt;
  return it->second;
}

// Removes only this exact path; the shorter suffix paths created with it remain.
void HeadlessWindows::DeleteGroup(std::string_view path) { group_nodes_.erase(UpperCase(path)); }

// An existing node is returned before any policy check. Otherwise nothing is built when receiving
// status is disabled, when the path's kind (D, N, A or M) is hidden by policy, or when that kind
// is missing from enabled_kinds_. Any other kind letter, including 0, is never filtered.
std::optional<NodeId> HeadlessWindows::CreateGroupNode(std::string_view path) {
  Record("CreateGroupNode " + Quote(path));
  if (const auto existing = SearchGroup(path)) return existing;
  if (policy_.StatusReceiveDisabled) return std::nullopt;
  const char kind = PathKind(path);
  const bool hidden = (kind == 'D' && policy_.DomainObjectsHidden) || (kind == 'N' && policy_.NDSObjectsHidden) ||
                      (kind == 'A' && policy_.ADSIObjectsHidden) || (kind == 'M' && policy_.GWObjectsHidden);
  const bool switched_off = (kind == 'D' || kind == 'N' || kind == 'A' || kind == 'M') && !enabled_kinds_.contains(kind);
  if (hidden || switched_off) return std::nullopt;
  // From the root (the last component) down, every missing partial path gets its node.
  NodeId node = 0;
  std::size_t end = path.size();
  while (true) {
    // For "a.b.c", the loop visits C, then B.C, then A.B.C, adding any key that is missing, and
    // returns the node of the full path. When end is 0, a dot at index 0 is not before end, so the
    // start is taken as 0.
    const auto dot = path.rfind('.', end == 0 ? 0 : end - 1);
    const std::size_t start = (dot == std::string_view::npos || dot >= end) ? 0 : dot + 1;
    const std::string partial = UpperCase(path.substr(start));
    auto it = group_nodes_.find(partial);
    if (it == group_nodes_.end()) it = group_nodes_.emplace(partial, next_id_++).first;
    node = it->second;
    if (start == 0) break;
    end = start - 1;
  }
  return node;
}

void HeadlessWindows::FocusPaneTree() { Record("FocusPaneTree"); }

// Restores the form first, then fills the two hot-key edits from HotKey and HotKeyDirectory under
// the form's key, empty when a value is absent; SaveOptions writes the same names back.
void HeadlessWindows::OpenOptions(FormControls& form) {
  Record("TFOptions.OpenOptions");
  RestoreForm(store_, form);
  const std::string key = FormKey(form.key_name());
  form.SetText("EHotKeyProgram", store_.ReadText(key, "HotKey").value_or(""));
  form.SetText("EHotKeyDirectory", store_.ReadText(key, "HotKeyDirectory").value_or(""));
}

void HeadlessWindows::SaveOptions(FormControls& form) {
  Record("TFOptions.SaveOptions");
  std::vector<platform::NamedSetting> values = FormValues(form);
  values.push_back({"HotKey", form.Text("EHotKeyProgram")});
  values.push_back({"HotKeyDirectory", form.Text("EHotKeyDirectory")});
  store_.WriteValues(FormKey(form.key_name()), values);
}

// The list starts with Use detected route, followed by one entry per host address tagged with its
// index; two addresses give three entries, ending in Route [0] and Route [1]. The list is filled
// before the restore so that the stored tag can select an entry. A tag outside 0 to entries-1
// falls back to 0.
void HeadlessWindows::OpenProtocolOptions(FormControls& form) {
  Record("TFProtocol.OpenProtocolOptions");
  std::vector<std::string> entries = {"Use detected route"};
  for (std::size_t i = 0; i < host_addresses_.size(); ++i)
    entries.push_back(host_addresses_[i] + "  Route [" + std::to_string(i) + "]");
  form.SetItems("CAddress", entries);
  RestoreForm(store_, form);
  const auto chosen = form.Tag("CAddress");
  if (chosen < 0 || static_cast<std::size_t>(chosen) >= entries.size()) form.SetTag("CAddress", 0);
}

void HeadlessWindows::SaveProtocolOptions(FormControls& form) {
  Record("TFProtocol.SaveProtocolOptions");
  SaveForm(store_, form);
}

void HeadlessWindows::OpenStatus(FormControls& form) {
  Record("TFStatus.OpenStatus");
  RestoreForm(store_, form);
}

void HeadlessWindows::SaveStatus(FormControls& form) {
  Record("TFStatus.SaveStatus");
  SaveForm(store_, form);
}

void HeadlessWindows::CloseForm(FormControls& form) { Record("CloseForm " + form.key_name()); }

void HeadlessWindows::FormShow() { Record("TFMain.FormShow"); }

// Always allows the close.
bool HeadlessWindows::FormCloseQuery() {
  Record("TFMain.FormCloseQuery");
  return true;
}

void HeadlessWindows::FormClose() { Record("TFMain.FormClose"); }
void HeadlessWindows::FormDestroy() { Record("TFMain.FormDestroy"); }

void HeadlessWindows::RestoreMainWindow() {
  Record("RestoreMainWindow");
  main_minimized_ = false;
  main_visible_ = true;
}

void HeadlessWindows::MinimizeAndHideMainWindow() {
  Record("MinimizeAndHideMainWindow");
  main_minimized_ = true;
  main_visible_ = false;
}

void HeadlessWindows::TrayShow(bool visible) {
  Record(std::string("TrayShow ") + (visible ? "on" : "off"));
  tray_visible_ = visible;
}

void HeadlessWindows::TrayEnable(bool enabled) {
  Record(std::string("TrayEnable ") + (enabled ? "on" : "off"));
  tray_enabled_ = enabled;
}

void HeadlessWindows::TrayStopAnimation() {
  Record("TrayStopAnimation");
  tray_animating_ = false;
}

void HeadlessWindows::TraySetImage(int index) {
  Record("TraySetImage " + std::to_string(index));
  tray_image_ = index;
}

// Animation is on only when the image list is not empty; the interval is recorded but not kept.
void HeadlessWindows::TrayAnimate(const std::vector<int>& images, int interval_ms) {
  Record("TrayAnimate " + std::to_string(images.size()) + " " + std::to_string(interval_ms));
  tray_animating_ = !images.empty();
}

// Enabling stores the key text for the slot, replacing any earlier text; disabling removes the
// slot's entry.
void HeadlessWindows::SetGlobalHotKey(HotKeySlot slot, std::string_view key_text, bool enabled) {
  Record(std::string("SetGlobalHotKey ") + (slot == HotKeySlot::kProgram ? "program " : "directory ") +
         Quote(key_text) + (enabled ? " on" : " off"));
  if (enabled) {
    hot_keys_[slot] = std::string(key_text);
  } else {
    hot_keys_.erase(slot);
  }
}

void HeadlessWindows::SetStatusText(std::string_view text) {
  Record("SetStatusText " + Quote(text));
  status_text_ = std::string(text);
}

// kNames is indexed by the LedColour value; the colour is recorded but not kept.
void HeadlessWindows::SetPanelColour(WindowId panel, LedColour colour) {
  static constexpr const char* kNames[] = {"lime", "yellow", "red"};
  Record("SetPanelColour " + std::to_string(panel) + " " + kNames[static_cast<int>(colour)]);
}

void HeadlessWindows::AssignGlyph(WindowId bitmap, int index) {
  Record("AssignGlyph " + std::to_string(bitmap) + " " + std::to_string(index));
}

// Window 0 is refused and leaves foreground_ unchanged; any other id becomes the foreground
// window.
bool HeadlessWindows::SetForegroundWindow(WindowId window) {
  Record("SetForegroundWindow " + std::to_string(window));
  if (window == 0) return false;
  foreground_ = window;
  return true;
}

void HeadlessWindows::SetWindowTopmost(WindowId window, bool on) {
  Record("SetWindowTopmost " + std::to_string(window) + (on ? " on" : " off"));
}

void HeadlessWindows::AppendRichText(WindowId view, std::string_view text, int style, bool editable) {
  Record("AppendRichText " + std::to_string(view) + " " + Quote(text) + " " + std::to_string(style) +
         (editable ? " edit" : " view"));
}

// Returns sound_works_, so a test can make playback fail; the call is recorded either way.
bool HeadlessWindows::PlaySoundFile(const std::string& path, bool loop) {
  Record("PlaySoundFile " + Quote(path) + (loop ? " loop" : " once"));
  return sound_works_;
}

void HeadlessWindows::StopSound() { Record("StopSound"); }
void HeadlessWindows::Beep() { Record("Beep"); }

// Clears the screen_saver_ flag.
void HeadlessWindows::CloseScreenSaver() {
  Record("CloseScreenSaver");
  screen_saver_ = false;
}

}  // namespace tavrel::client
