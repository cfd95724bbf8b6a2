#pragma once
// A session window without widgets: it keeps the member rows with their images and whether the
// owner's buttons are on, so the headless client and tests can run sessions. The proceed and
// close-all answers are set by its owner.
#include <map>
#include <string>
#include <vector>

#include "client/collab/app_sharing.h"
#include "client/collab/headless_answers.h"

namespace tavrel::client {

struct HeadlessAppShareRow {
  std::string caption;
  int image = kAppShareImageNoControl;
};

class HeadlessAppShareWindow final : public AppShareWindow {
 public:
  HeadlessAppShareWindow(AppSharing& sharing, std::string id, int proceed_answer)
      : sharing_(sharing), id_(std::move(id)), proceed_(proceed_answer) {}

  void AddUserRow(const TAppShareUser& member, int image) override { rows_[member.UID] = {member.Identity, image}; }
  void SetUserImage(std::string_view uid, int image) override { rows_[std::string(uid)].image = image; }
  void RemoveUserRow(std::string_view uid) override { rows_.erase(std::string(uid)); }
  void ClearUserRows() override { rows_.clear(); }
  void SetOwnerButtons(bool owner) override { owner_ = owner; }
  void ShowNow() override {
    const bool was = visible_;
    visible_ = true;
    if (!was) sharing_.WindowShown(id_);
  }
  void ShowProceed(std::string_view) override { sharing_.ProceedAnswered(id_, proceed_); }
  void CloseWindow() override {
    visible_ = false;
    sharing_.WindowClosed(id_);
  }

  bool visible() const { return visible_; }
  bool owner_buttons() const { return owner_; }
  const std::map<std::string, HeadlessAppShareRow>& rows() const { return rows_; }

 private:
  AppSharing& sharing_;
  std::string id_;
  int proceed_;
  bool visible_ = false;
  bool owner_ = false;
  std::map<std::string, HeadlessAppShareRow> rows_;
};

// Makes headless session windows and finds the open one of a session (the model owns them).
class HeadlessAppShareWindows final : public HeadlessAnswers<AppShareWindowFactory> {
 public:
  explicit HeadlessAppShareWindows(AppSharing& sharing) : sharing_(sharing) {}
  std::unique_ptr<AppShareWindow> CreateAppShareWindow(std::string_view id) override {
    return std::make_unique<HeadlessAppShareWindow>(sharing_, std::string(id), proceed_answer);
  }
  HeadlessAppShareWindow* Window(std::string_view id) {
    const TAppShare* session = sharing_.SearchAppShare(id);
    return session && session->Window ? static_cast<HeadlessAppShareWindow*>(session->Window.get()) : nullptr;
  }

 private:
  AppSharing& sharing_;
};

}  // namespace tavrel::client
