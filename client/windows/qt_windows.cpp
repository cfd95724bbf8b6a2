#include "client/windows/qt_windows.h"

#include <QApplication>

#include "client/windows/small_dialogs.h"

namespace tavrel::client::windows {
namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

QtWindows::QtWindows(WindowServices& below, TavrelMainWindow& main, platform::SettingsStore& store, ClientState& state)
    : ForwardingWindows(below), main_(main), store_(store), state_(state) {}

LogonAnswer QtWindows::TFLogon(std::string_view account) {
  windows::TFLogon dialog(&store_);
  dialog.SetAccount(Q(account));
  LogonAnswer answer;
  answer.ok = dialog.Execute();
  if (answer.ok) {
    answer.account = dialog.Account().toStdString();
    answer.password = dialog.Password().toStdString();
  }
  return answer;
}

std::optional<std::string> QtWindows::TFPasswordExecute() {
  TFPassword dialog(&store_);
  if (!dialog.Execute()) return std::nullopt;
  return dialog.Password().toStdString();
}

ConfirmAnswer QtWindows::TFConfirmExecute(std::string_view prompt, bool& show_again, bool show_box) {
  TFConfirm dialog;
  return static_cast<ConfirmAnswer>(dialog.Execute(Q(prompt), show_again, show_box));
}

void QtWindows::TFProceedExecute(std::string_view history_item, std::string_view text) {
  auto* prompt = new TFProceed();  // modeless; frees itself when closed
  prompt->setAttribute(Qt::WA_DeleteOnClose);
  const std::string item(history_item);
  prompt->SetTarget(ProceedKind::kMessage, [this, item] { if (open_item_) open_item_(item); }, {});
  prompt->Execute(Q(text));
}

bool QtWindows::TFEditExecute(std::string_view caption, std::string_view title, std::string_view message,
                              std::string& item) {
  TFEdit dialog(&store_);
  dialog.SetPrompt(Q(caption), Q(title), Q(message));
  dialog.SetItem(Q(item));
  if (!dialog.Execute()) return false;
  item = dialog.Item().toStdString();
  return true;
}

bool QtWindows::TFComboExecute(std::string_view caption, std::string_view title, std::string_view message,
                               const std::vector<std::string>& items, int& index) {
  TFCombo dialog(&store_);
  dialog.SetPrompt(Q(caption), Q(title), Q(message));
  QStringList list;
  for (const std::string& entry : items) list.push_back(Q(entry));
  dialog.SetItems(list);
  if (!dialog.Execute()) return false;
  index = dialog.Index();
  return true;
}

void QtWindows::TFMsgExecute(std::string_view text) {
  inner().TFMsgExecute(text);  // the record the headless layer keeps
  TFMsg dialog;
  dialog.Execute(Q(text));
}

void QtWindows::FormShow() {
  inner().FormShow();
  main_.show();
}

void QtWindows::RestoreMainWindow() {
  inner().RestoreMainWindow();
  main_.showNormal();
  main_.raise();
  main_.activateWindow();
}

void QtWindows::MinimizeAndHideMainWindow() {
  inner().MinimizeAndHideMainWindow();
  main_.showMinimized();
  main_.hide();
}

bool QtWindows::MainWindowMinimized() { return main_.isMinimized() || !main_.isVisible(); }

void QtWindows::SetStatusText(std::string_view text) {
  inner().SetStatusText(text);
  main_.SetStatusText(Q(text));
}

void QtWindows::TrayShow(bool visible) {
  inner().TrayShow(visible);
  main_.TrayShow(visible);
}

void QtWindows::TrayEnable(bool enabled) {
  inner().TrayEnable(enabled);
  main_.TrayEnable(enabled);
}

void QtWindows::TrayStopAnimation() {
  inner().TrayStopAnimation();
  main_.TrayStopAnimation();
}

void QtWindows::TrayAnimate(const std::vector<int>& images, int interval_ms) {
  inner().TrayAnimate(images, interval_ms);
  main_.TrayAnimate(interval_ms);
}

void QtWindows::Beep() {
  inner().Beep();
  QApplication::beep();
}

void QtShell::SplashCreate() {
  ForwardingShell::SplashCreate();
  main_.SplashCreate();
}

bool QtShell::SplashVisible() { return main_.splash() != nullptr && main_.splash()->isVisible(); }

void QtShell::SplashSetStep(std::string_view text) {
  ForwardingShell::SplashSetStep(text);
  if (main_.splash() != nullptr) main_.splash()->SetStep(Q(text));
}

void QtShell::SplashSetVersion(std::string_view text) {
  ForwardingShell::SplashSetVersion(text);
  if (main_.splash() != nullptr) main_.splash()->SetVersion(Q(text));
}

void QtShell::SplashShow() {
  ForwardingShell::SplashShow();
  if (main_.splash() != nullptr) main_.splash()->show();
}

void QtShell::SplashClose() {
  ForwardingShell::SplashClose();
  main_.SplashClose();
}

void QtShell::SetTrayHint(std::string_view text) {
  ForwardingShell::SetTrayHint(text);
  main_.TraySetHint(Q(text));
}

void QtShell::SetMainCaption(std::string_view caption) {
  ForwardingShell::SetMainCaption(caption);
  main_.setWindowTitle(Q(caption));
}

void QtShell::ShowMainWindow() {
  ForwardingShell::ShowMainWindow();
  main_.showNormal();
}

void QtShell::ShowMainWindowMinimized() {
  ForwardingShell::ShowMainWindowMinimized();
  main_.showMinimized();
}

void QtShell::HideMainWindow() {
  ForwardingShell::HideMainWindow();
  main_.hide();
}

void QtShell::SecurityMsgShow(std::string_view caption, std::string_view text) {
  ForwardingShell::SecurityMsgShow(caption, text);
  main_.SecurityMsgShow(Q(caption), Q(text));
}

void QtShell::SecurityMsgClose() {
  ForwardingShell::SecurityMsgClose();
  main_.SecurityMsgClose();
}

}  // namespace tavrel::client::windows
