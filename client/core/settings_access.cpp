/*
 * Reads the client's settings from the platform settings store and drives the options and protocol
 * forms. Each form is shared by count: the first open creates it and hands it to the window
 * services, and the give-back that ends the count closes and frees it. The options form is saved
 * on every give-back, the protocol form only on the last. Store reads use a key built from a form
 * name together with the company and software names that the restore and save hooks set. The
 * refresh methods copy an open form's controls into the caches and the shared client state.
 */
#include "client/core/settings_access.h"

#include <stdexcept>

#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/core/text_helpers.h"
#include "protocol/string_cipher.h"

namespace tavrel::client {
namespace {

// Joins control and property with a dot, so "CUnicode" and "Checked" give "CUnicode.Checked".
std::string ValueName(std::string_view control, std::string_view property) {
  std::string name(control);
  name += '.';
  name += property;
  return name;
}

// Text that does not parse yields the fallback itself, whatever ParseInt32 may have left in value.
std::int32_t NumberOr(std::string_view text, std::int32_t fallback) {
  std::int32_t value = fallback;
  return ParseInt32(text, value) ? value : fallback;
}

// The address of an adapter entry: its text up to the first blank.
std::string EntryAddress(const std::vector<std::string>& entries, std::size_t index) {
  // An index past the end gives an empty address instead of reading out of range.
  return index < entries.size() ? WithoutWords(entries[index]) : std::string();
}

std::string FirstDetectedAddress(const std::vector<std::string>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const std::string address = EntryAddress(entries, i);
    if (address != "0.0.0.0") return address;
  }
  return {};
}

}  // namespace

SettingsAccess::SettingsAccess(platform::SettingsStore& store, WindowServices& windows, ClientState& state,
                               LogWriter& log)
    : store_(store), windows_(windows), state_(state), log_(log) {}

// Every call counts one take, even when the form is already open; only the take that finds no form
// creates and opens one.
void SettingsAccess::OptOpen() {
  Guarded(log_, "OptOpen", [&] {
    std::lock_guard lock(options_.lock);
    ++options_.count;
    if (!options_.form) {
      options_.form = std::make_unique<FormControls>(OptionsFormDesign());
      windows_.OpenOptions(*options_.form);
    }
  });
}

// The write is wrapped in a take and a give-back: a closed form is opened, set, saved and closed
// again, while an open one stays open. The form may still be absent if the open failed, so it is
// checked.
void SettingsAccess::SetOption(std::string_view control, bool on) {
  OptOpen();
  if (FormControls* form = options_form()) form->SetChecked(control, on);
  OptClose();
}

// The count is read before the decrement, so only the give-back that takes it from 1 to 0 closes
// the form. A give-back at 0 closes nothing.
void SettingsAccess::OptClose() {
  Guarded(log_, "OptClose", [&] {
    std::lock_guard lock(options_.lock);
    if (options_.form) windows_.SaveOptions(*options_.form);
    const int was = options_.count;
    // A give-back without a take must not leave the count below zero, or the form would
    // outlive its last holder.
    if (options_.count > 0) --options_.count;
    if (was == 1 && options_.form) {
      windows_.CloseForm(*options_.form);
      options_.form.reset();
    }
  });
}

void SettingsAccess::ProtOpen() {
  Guarded(log_, "ProtOpen", [&] {
    std::lock_guard lock(protocol_.lock);
    ++protocol_.count;
    if (!protocol_.form) {
      protocol_.form = std::make_unique<FormControls>(ProtocolFormDesign());
      windows_.OpenProtocolOptions(*protocol_.form);
    }
  });
}

// Unlike OptClose, saving happens only with the last give-back, immediately before the form is
// closed.
void SettingsAccess::ProtClose() {
  Guarded(log_, "ProtClose", [&] {
    std::lock_guard lock(protocol_.lock);
    const int was = protocol_.count;
    if (protocol_.count > 0) --protocol_.count;
    if (was == 1 && protocol_.form) {
      windows_.SaveProtocolOptions(*protocol_.form);
      windows_.CloseForm(*protocol_.form);
      protocol_.form.reset();
    }
  });
}

// Gives a different key until company_ and software_ are set by AppSettings1PreRestore or
// AppSettings1PreSave.
std::string SettingsAccess::SettingsKey(std::string_view form_key) const { return FormKey(form_key, company_, software_); }

// A value missing from the store reads as false.
bool SettingsAccess::ReadBool(std::string_view form_key, std::string_view control, std::string_view property,
                              const char* routine) {
  bool value = false;
  Guarded(log_, routine, [&] { value = store_.ReadBool(SettingsKey(form_key), ValueName(control, property)).value_or(false); });
  return value;
}

// A binary value under the name is taken as a secret and decrypted. Otherwise the text value is
// used, and the result is empty when neither exists.
std::string SettingsAccess::ReadText(std::string_view form_key, std::string_view control, std::string_view property,
                                     const char* routine) {
  std::string value;
  Guarded(log_, routine, [&] {
    const std::string key = SettingsKey(form_key);
    const std::string name = ValueName(control, property);
    // Secrets are kept in string-cipher form.
    if (auto secret = store_.ReadBinary(key, name)) {
      value = cDecryptString(*secret);
    } else {
      value = store_.ReadText(key, name).value_or("");
    }
  });
  return value;
}

bool SettingsAccess::GetOptB(std::string_view control, std::string_view property) {
  return ReadBool("FOptions", control, property, "GetOptB");
}

// Reads all names in one store call, logged under "GetOptB". Each result slot starts false, so any
// value the store does not return stays false.
std::vector<bool> SettingsAccess::GetOptsB(std::span<const std::string_view> controls, std::string_view property) {
  std::vector<bool> values(controls.size(), false);
  Guarded(log_, "GetOptB", [&] {
    std::vector<std::string> names;
    for (const std::string_view control : controls) names.push_back(ValueName(control, property));
    const auto read = store_.ReadBools(SettingsKey("FOptions"), names);
    for (std::size_t i = 0; i < read.size(); ++i) values[i] = read[i].value_or(false);
  });
  return values;
}

std::string SettingsAccess::GetOptE(std::string_view control, std::string_view property) {
  return ReadText("FOptions", control, property, "GetOptE");
}

bool SettingsAccess::GetProtB(std::string_view control, std::string_view property) {
  return ReadBool("FProtocol", control, property, "GetProtB");
}

std::string SettingsAccess::GetProtE(std::string_view control, std::string_view property) {
  return ReadText("FProtocol", control, property, "GetProtE");
}

// created records that this slot has held a key, so empty text clears the slot only after one was
// set. For example, empty text at the first refresh does nothing; after "Ctrl+F1" the flag is
// true, and every later empty refresh clears the slot again.
void SettingsAccess::ApplyHotKey(HotKeySlot slot, const std::string& key_text, bool& created) {
  if (!key_text.empty()) {
    created = true;
    windows_.SetGlobalHotKey(slot, key_text, true);
  } else if (created) {
    windows_.SetGlobalHotKey(slot, {}, false);
  }
}

// The options form must be open, otherwise this throws. Identity and workgroups go into the shared
// client state, everything else into the options cache, and the refreshed callback runs last.
void SettingsAccess::RefreshOptions() {
  Guarded(log_, "RefreshOptions", [&] {
    const FormControls* form = options_.form.get();
    if (form == nullptr) throw std::runtime_error("The options form is not open");
    OptionsCache& c = options_cache_;
    state_.run.OwnIdentity = form->Text("EIdentity");
    state_.lists.Workgroups = form->Items("CWorkgroup");
    c.Unicode = form->Checked("CUnicode");
    c.ShortcutsFirst = form->Checked("CMyShortcuts");
    c.EMail = form->Text("EEMail");
    c.Phone = form->Text("EPhone");
    c.BalloonEnable = form->Checked("CBalloonEnable");
    c.BalloonMessageCount = form->Checked("CBalloonMessageCount");
    c.BalloonMessageContent = form->Checked("CBalloonMessageContent");
    c.BalloonChatInvite = form->Checked("CBalloonChatInvite");
    c.BalloonChatContent = form->Checked("CBalloonChatContent");
    c.BalloonSeconds = NumberOr(form->Text("EBalloonSeconds"), 10);
    const std::vector<std::string> actions = form->Items("CDefault");
    const std::int32_t chosen = form->Tag("CDefault");
    // The Tag of CDefault is an index into its items: items {"Message", "Chat"} with tag 1 give
    // "Chat", and a negative or too-large tag gives empty.
    c.DefaultAction = chosen >= 0 && static_cast<std::size_t>(chosen) < actions.size()
                          ? actions[static_cast<std::size_t>(chosen)]
                          : std::string();
    c.DirectoryFont = form->Font("PDirectoryFont");
    c.ChatListFont = form->Font("PChatListFont");
    c.ChatSentFont = form->Font("PChatSentFont");
    c.ChatReceiveFont = form->Font("PChatReceiveFont");
    c.ChatUserFont = form->Font("PChatUserFont");
    c.ChatSystemFont = form->Font("PChatSystemFont");
    c.MessageFont = form->Font("PMessageFont");
    c.DeleteButton = form->Checked("CDelete");
    c.IPChosen = form->Checked("RIP");
    c.SingleMessageWindow = form->Checked("RMessageSingle");
    c.ReplyHeader = form->Checked("CMessageHeader");
    c.DirectorySorted = form->Checked("CDirectorySorted");
    c.DirectoryHideOffline = form->Checked("CDirectoryHideOffline");
    c.DirectoryHideFeature = form->Checked("CDirectoryHideFeature");
    c.RemoteClientPassword = form->Text("ERemoteClient");
    c.RemoteHostPassword = form->Text("ERemoteHost");
    c.StatusContact = form->Checked("CStatusContact");
    c.StatusTime = form->Checked("CStatusTime");
    c.StatusDetails = form->Checked("CStatusDetails");
    c.StatusDate = form->Checked("CStatusDate");
    c.AutoAway = form->Checked("CStatusAway");
    // Unparsable text gives 10, and so does a zero or negative value, so "0" becomes 10 minutes.
    const std::int32_t away = NumberOr(form->Text("EStatusAway"), 10);
    c.AwayMinutes = away > 0 ? away : 10;
    c.Allow[kFeatureMessage] = form->Checked("CAllowMessage");
    c.Allow[kFeatureChat] = form->Checked("CAllowChat");
    c.Allow[kFeatureRemoteAdmin] = form->Checked("CAllowRemoteAdmin");
    c.Allow[kFeatureRemoteControl] = form->Checked("CAllowRemoteControl");
    c.Allow[kFeatureAppShare] = form->Checked("CAllowAppShare");
    c.Allow[kFeatureVoice] = form->Checked("CAllowVoice");
    ApplyHotKey(HotKeySlot::kProgram, form->Text("EHotKeyProgram"), program_hot_key_created_);
    ApplyHotKey(HotKeySlot::kDirectory, form->Text("EHotKeyDirectory"), directory_hot_key_created_);
    if (on_options_refreshed_) on_options_refreshed_();
  });
}

// The protocol form must be open, otherwise this throws. It refreshes the broadcast lists in the
// shared state and the address settings in the protocol cache.
void SettingsAccess::RefreshProtocol() {
  Guarded(log_, "RefreshProtocol", [&] {
    const FormControls* form = protocol_.form.get();
    if (form == nullptr) throw std::runtime_error("The protocol form is not open");
    state_.lists.IPBroadcast = form->Items("CIP");
    state_.lists.IPX = form->Items("CIPX");
    const std::vector<std::string> entries = form->Items("CAddress");
    const std::int32_t chosen = form->Tag("CAddress");
    // Tag 0 is not a route. With tag 0 the default address falls back to the first detected
    // address, while tag 2 takes entry 2's text up to its first blank.
    const bool chosen_route = chosen > 0 && static_cast<std::size_t>(chosen) < entries.size();
    const std::string chosen_address = chosen_route ? EntryAddress(entries, static_cast<std::size_t>(chosen)) : "";
    ProtocolCache& c = protocol_cache_;
    c.DefaultAddress = chosen_route ? chosen_address : FirstDetectedAddress(entries);
    // Cleared first, so the interface address stays empty whenever CInterface is unchecked.
    c.InterfaceAddress.clear();
    if (form->Checked("CInterface")) {
      const std::string typed = Trim(form->Text("EInterface"));
      // A typed address wins; blank or whitespace-only text falls back the same way as the default
      // address.
      c.InterfaceAddress = !typed.empty() ? typed : chosen_route ? chosen_address : FirstDetectedAddress(entries);
    }
    c.NATEnabled = form->Checked("CNAT");
    c.NATAddress = form->Text("ENAT");
  });
}

// Save sets the same two names, so restoring and saving build the same store key.
void SettingsAccess::AppSettings1PreRestore() {
  company_ = "Corvane";
  software_ = "Tavrel";
}

void SettingsAccess::AppSettings1PreSave() {
  company_ = "Corvane";
  software_ = "Tavrel";
}

// A policy that disables the tray icon hides and disables it whatever show asks. Otherwise a
// running animation is stopped and image 0 is restored before the tray is shown or hidden.
void SettingsAccess::cShowTray(bool show) {
  Guarded(log_, "cShowTray", [&] {
    if (state_.policy.TrayIconDisabled) {
      windows_.TrayShow(false);
      windows_.TrayEnable(false);
      return;
    }
    if (windows_.TrayAnimating()) {
      windows_.TrayStopAnimation();
      windows_.TraySetImage(0);
    }
    windows_.TrayShow(show);
  });
}

void SettingsAccess::cShowTrayAnimation(const std::vector<int>& images) {
  Guarded(log_, "cShowTrayAnimation", [&] { windows_.TrayAnimate(images, 1000); });
}

void SettingsAccess::cMessageDlg(std::string_view text) {
  Guarded(log_, "cMessageDlg", [&] { windows_.TFMsgExecute(text); });
}

bool SettingsAccess::IsShiftDown() { return windows_.KeyDown(ModifierKey::kShift); }
bool SettingsAccess::IsCtrlDown() { return windows_.KeyDown(ModifierKey::kCtrl); }

// Toggles the main window: restores it when minimised, otherwise minimises and hides it. When the
// policy disables activation, nothing happens.
void SettingsAccess::HotKeyProgramDown() {
  Guarded(log_, "TFMain.HotKeyProgramDown", [&] {
    if (state_.policy.ActivationDisabled) return;
    if (windows_.MainWindowMinimized()) {
      windows_.RestoreMainWindow();
    } else {
      windows_.MinimizeAndHideMainWindow();
    }
  });
}

// From the directory or shortcuts pane this goes to the inbox. Otherwise shortcuts win when the
// policy or the user's option prefers them, then the directory unless the policy disables it, in
// which case nothing changes.
void SettingsAccess::HotKeyDirectoryDown() {
  Guarded(log_, "TFMain.HotKeyDirectoryDown", [&] {
    const Pane pane = windows_.CurrentPane();
    if (pane == kPaneDirectory || pane == kPaneShortcuts) {
      windows_.ShowInbox();
    } else if (state_.policy.ShowShortcutsAtStart || options_cache_.ShortcutsFirst) {
      windows_.ShowShortcuts();
      windows_.FocusPaneTree();
    } else if (!state_.policy.DirectoryDisabled) {
      windows_.ShowDirectory();
      windows_.FocusPaneTree();
    }
  });
}

}  // namespace tavrel::client
