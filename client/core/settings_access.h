#pragma once
// The user's options and protocol settings: the hidden options and protocol forms (counted,
// under a lock), the saved values read by name, and the caches refreshed from the forms; with
// the main window's tray, message box, key-state and hot-key routines.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_state.h"
#include "client/core/form_controls.h"
#include "client/core/window_services.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

struct OptionsCache {
  bool Unicode = false;
  bool ShortcutsFirst = false;
  std::string EMail;
  std::string Phone;
  bool BalloonEnable = true;
  bool BalloonMessageCount = true;
  bool BalloonMessageContent = true;
  bool BalloonChatInvite = true;
  bool BalloonChatContent = true;
  std::int32_t BalloonSeconds = 10;
  std::string DefaultAction;
  std::string DirectoryFont, ChatListFont, ChatSentFont, ChatReceiveFont, ChatUserFont, ChatSystemFont, MessageFont;
  bool DeleteButton = false;
  bool IPChosen = true;
  bool SingleMessageWindow = true;
  bool ReplyHeader = false;
  bool DirectorySorted = true;
  bool DirectoryHideOffline = true;
  bool DirectoryHideFeature = false;
  std::string RemoteClientPassword;
  std::string RemoteHostPassword;
  bool StatusContact = true;
  bool StatusTime = true;
  bool StatusDetails = true;
  bool StatusDate = false;
  bool AutoAway = true;
  std::int32_t AwayMinutes = 10;
  // The user's allow option per feature category (1-7).
  std::array<bool, 8> Allow{true, true, true, true, true, true, true, true};
};

struct ProtocolCache {
  std::string InterfaceAddress;
  std::string DefaultAddress;
  bool NATEnabled = false;
  std::string NATAddress;
};

class SettingsAccess {
 public:
  SettingsAccess(platform::SettingsStore& store, WindowServices& windows, ClientState& state, LogWriter& log);

  void OptOpen();
  void OptClose();
  // Checks or clears one option and saves it, as the user would in Options (a question's
  // "do not ask again").
  void SetOption(std::string_view control, bool on);
  void ProtOpen();
  void ProtClose();
  // The hidden forms while someone holds them; nullptr otherwise.
  FormControls* options_form() { return options_.form.get(); }
  FormControls* protocol_form() { return protocol_.form.get(); }
  int options_holders() const { return options_.count; }
  int protocol_holders() const { return protocol_.count; }

  // The saved values, not the live controls.
  bool GetOptB(std::string_view control, std::string_view property);
  // Several options in one read of the settings, each as GetOptB reads it.
  std::vector<bool> GetOptsB(std::span<const std::string_view> controls, std::string_view property);
  std::string GetOptE(std::string_view control, std::string_view property);
  bool GetProtB(std::string_view control, std::string_view property);
  std::string GetProtE(std::string_view control, std::string_view property);

  void RefreshOptions();
  void RefreshProtocol();
  const OptionsCache& options() const { return options_cache_; }
  OptionsCache& mutable_options() { return options_cache_; }
  const ProtocolCache& protocol() const { return protocol_cache_; }
  // Runs at the end of RefreshOptions: the personal-files choice.
  void set_on_options_refreshed(std::function<void()> callback) { on_options_refreshed_ = std::move(callback); }

  // TFMain.AppSettings1PreRestore / PreSave: the company and software of the settings key.
  void AppSettings1PreRestore();
  void AppSettings1PreSave();
  std::string SettingsKey(std::string_view form_key) const;

  void cShowTray(bool show);
  void cShowTrayAnimation(const std::vector<int>& images);
  void cMessageDlg(std::string_view text);
  bool IsShiftDown();
  bool IsCtrlDown();
  void HotKeyProgramDown();
  void HotKeyDirectoryDown();

 private:
  struct HiddenForm {
    std::mutex lock;
    int count = 0;
    std::unique_ptr<FormControls> form;
  };

  bool ReadBool(std::string_view form_key, std::string_view control, std::string_view property, const char* routine);
  std::string ReadText(std::string_view form_key, std::string_view control, std::string_view property,
                       const char* routine);
  void ApplyHotKey(HotKeySlot slot, const std::string& key_text, bool& created);

  platform::SettingsStore& store_;
  WindowServices& windows_;
  ClientState& state_;
  LogWriter& log_;
  HiddenForm options_;
  HiddenForm protocol_;
  OptionsCache options_cache_;
  ProtocolCache protocol_cache_;
  std::function<void()> on_options_refreshed_;
  std::string company_{"Corvane"};
  std::string software_{"Tavrel"};
  bool program_hot_key_created_ = false;
  bool directory_hot_key_created_ = false;
};

}  // namespace tavrel::client
