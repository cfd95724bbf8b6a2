/*
 * Keeps what the room model writes into plain strings, vectors and a UID-keyed map instead of
 * widgets, so tests can read it back through the accessors. Showing reports ChatRooms::WindowShown
 * only on the change from hidden to visible. ShowProceed answers at once with the proceed answer
 * fixed at construction, and CloseWindow reports WindowClosed. HeadlessChatWindows makes these
 * windows and finds a room's window again through the model's TChat.
 */
#pragma once
// A room window without widgets: it keeps what a room window would show (system lines, chat
// lines, member rows with their images and live-typing lines, the moderator bar) so the
// headless client and tests can run rooms. The proceed and close-all answers are set by its owner.
#include <map>
#include <string>
#include <vector>

#include "client/collab/chat_rooms.h"
#include "client/collab/headless_answers.h"

namespace tavrel::client {

struct HeadlessChatRow {
  std::string caption;
  int image = kChatImagePresent;
  std::string typing;
};

class HeadlessChatWindow final : public ChatWindow {
 public:
  HeadlessChatWindow(ChatRooms& rooms, std::string cid, int proceed_answer)
      : rooms_(rooms), cid_(std::move(cid)), proceed_(proceed_answer) {}

  void AppendSystem(std::string_view line) override { system_.emplace_back(line); }
  // Joins the runs' text into one line for chat_lines and keeps the runs for checking formats;
  // runs "hi " and "there" give "hi there".
  void AppendChat(const std::vector<ChatRun>& runs) override {
    std::string line;
    for (const ChatRun& run : runs) line += run.text;
    chat_.push_back(line);
    runs_.push_back(runs);
  }
  // A second add for the same UID replaces the row, so its image goes back to present and its
  // typing line is cleared.
  void AddUserRow(const TChatUser& member) override { rows_[member.UID] = {member.Identity, kChatImagePresent, {}}; }
  void SetUserImage(std::string_view uid, int image) override { Row(uid).image = image; }
  void SetUserCaption(std::string_view uid, std::string_view caption) override { Row(uid).caption = caption; }
  void SetUserTyping(std::string_view uid, std::string_view line) override { Row(uid).typing = line; }
  void RemoveUserRow(std::string_view uid) override { rows_.erase(std::string(uid)); }
  void ShowModerator(bool shown) override { moderator_ = shown; }
  void StartFlash(bool on) override { flashing_ = on; }
  bool Minimized() const override { return minimized_; }
  // Only the first show reaches the model; a later ShowNow just clears minimized.
  void ShowNow() override {
    const bool was = visible_;
    visible_ = true;
    minimized_ = false;
    if (!was) rooms_.WindowShown(cid_);
  }
  // Like ShowNow, but the window counts as minimized, so Minimized() returns true.
  void ShowInactive() override {
    const bool was = visible_;
    visible_ = true;
    minimized_ = true;
    if (!was) rooms_.WindowShown(cid_);
  }
  // The answer goes back to the model inside this call, before ShowProceed returns.
  void ShowProceed(std::string_view) override { rooms_.ProceedAnswered(cid_, proceed_); }
  void CloseWindow() override { rooms_.WindowClosed(cid_); }
  void ShowRoomNotice(std::string_view text) override { notice_ = text; }
  // Ending the room also takes the moderator bar down.
  void EndRoom() override {
    ended_ = true;
    moderator_ = false;
  }

  const std::string& cid() const { return cid_; }
  bool visible() const { return visible_; }
  bool moderator_bar() const { return moderator_; }
  bool flashing() const { return flashing_; }
  const std::vector<std::string>& system_lines() const { return system_; }
  const std::vector<std::string>& chat_lines() const { return chat_; }
  const std::vector<std::vector<ChatRun>>& chat_runs() const { return runs_; }
  const std::map<std::string, HeadlessChatRow>& rows() const { return rows_; }
  const std::string& notice() const { return notice_; }
  bool ended() const { return ended_; }

 private:
  // A UID without a row gets a default one here, so a setter on an unknown member adds a row.
  HeadlessChatRow& Row(std::string_view uid) { return rows_[std::string(uid)]; }

  ChatRooms& rooms_;
  std::string cid_;
  int proceed_;
  bool visible_ = false;
  bool minimized_ = false;
  bool moderator_ = false;
  bool flashing_ = false;
  bool ended_ = false;
  std::string notice_;
  std::vector<std::string> system_;
  std::vector<std::string> chat_;
  std::vector<std::vector<ChatRun>> runs_;
  std::map<std::string, HeadlessChatRow> rows_;
};

// Makes headless room windows and keeps a pointer to each (the model owns them).
class HeadlessChatWindows final : public HeadlessAnswers<ChatWindowFactory> {
 public:
  explicit HeadlessChatWindows(ChatRooms& rooms) : rooms_(rooms) {}
  std::unique_ptr<ChatWindow> CreateChatWindow(std::string_view cid) override {
    // The window copies proceed_answer now; changing it later affects only windows made
    // afterwards.
    auto window = std::make_unique<HeadlessChatWindow>(rooms_, std::string(cid), proceed_answer);
    return window;
  }
  // The room's open window, or nullptr.
  HeadlessChatWindow* Window(std::string_view cid) {
    const TChat* room = rooms_.SearchChat(cid);
    // The cast relies on every window of the model's rooms having come from this factory.
    return room && room->Window ? static_cast<HeadlessChatWindow*>(room->Window.get()) : nullptr;
  }

 private:
  ChatRooms& rooms_;
};

}  // namespace tavrel::client
