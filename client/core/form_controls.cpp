/*
 * Builds the fixed designs of the option forms and keeps the live values of one form. Each design
 * lists the default values of its controls, the radio groups whose members exclude each other, and
 * the value names to save, each written as control name, a dot and the value key. The options
 * design also names one control as secret and one as hashed. Each design is built once, on first
 * use, and returned by reference. FormControls starts from a copy of a design's defaults and keeps
 * a pointer to the design. Its getters give neutral values for absent controls, and its setters
 * create them.
 */
#include "client/core/form_controls.h"

#include <algorithm>

namespace tavrel::client {
namespace {

// Each maker sets one value and leaves the others unset, so AddSaved lists just that value for the
// control.
ControlValues Check(bool on) { ControlValues v; v.checked = on; return v; }
ControlValues Edit(std::string text) { ControlValues v; v.text = std::move(text); return v; }
ControlValues List(std::vector<std::string> items) { ControlValues v; v.items = std::move(items); return v; }

void AddSaved(FormDesign& design) {
  // Every value that is set gives one saved name: control name, a dot and that value's key. For
  // example, CDefault has items and a tag and gives two names, while EStatusAway gives one. Unset
  // values give none.
  for (const auto& [name, values] : design.defaults) {
    if (values.checked) design.saved.push_back(name + "." + std::string(kChecked));
    if (values.text) design.saved.push_back(name + "." + std::string(kText));
    if (values.items) design.saved.push_back(name + "." + std::string(kItems));
    if (values.tag) design.saved.push_back(name + "." + std::string(kTag));
    if (values.font) design.saved.push_back(name + "." + std::string(kFont));
  }
}

FormDesign MakeOptionsDesign() {
  FormDesign d;
  d.key_name = "FOptions";
  auto& c = d.defaults;
  // Each radio group listed below has exactly one control checked in these defaults.
  c["RIPX"] = Check(false);
  c["RIP"] = Check(true);
  c["EIdentity"] = Edit("");
  c["CWorkgroup"] = List({});
  c["EPhone"] = Edit("");
  c["EEMail"] = Edit("");
  c["CMinimized"] = Check(false);
  c["CSplash"] = Check(true);
  c["CUnicode"] = Check(false);
  c["CMyShortcuts"] = Check(false);
  c["RCloseAsk"] = Check(true);
  c["RCloseExit"] = Check(false);
  c["RCloseMinimize"] = Check(false);
  c["CStatusDetails"] = Check(true);
  c["CStatusContact"] = Check(true);
  c["CStatusTime"] = Check(true);
  c["CStatusDate"] = Check(false);
  c["CStatusAway"] = Check(true);
  c["EStatusAway"] = Edit("10");
  c["CHistoryEnable"] = Check(true);
  c["RHistoryDeleteAsk"] = Check(true);
  c["RHistoryDeleteAlways"] = Check(false);
  c["RHistoryDeleteNever"] = Check(false);
  c["CDelete"] = Check(false);
  // The six Allow boxes and the six Confirm boxes all start checked.
  for (const char* n : {"CAllowMessage", "CAllowChat", "CAllowRemoteAdmin", "CAllowRemoteControl", "CAllowAppShare",
                        "CAllowVoice", "CConfirmTasks", "CConfirmReboot", "CConfirmRun", "CConfirmRemoteControl",
                        "CConfirmAppShare", "CConfirmVoice"})
    c[n] = Check(true);
  c["RMessageShow"] = Check(true);
  c["RMessageShowInactive"] = Check(false);
  c["RMessagePrompt"] = Check(false);
  c["RMessageHide"] = Check(false);
  c["CMessageFlash"] = Check(true);
  c["CMessageTop"] = Check(true);
  c["CMessageReceiptState"] = Check(false);
  c["CMessageAutoReply"] = Check(false);
  c["CMessageHeader"] = Check(false);
  c["RMessageSingle"] = Check(true);
  c["RMessageCascade"] = Check(false);
  c["RChatShow"] = Check(true);
  c["RChatShowInactive"] = Check(false);
  c["RChatPrompt"] = Check(false);
  c["RChatHide"] = Check(false);
  c["CChatFlash"] = Check(true);
  c["CChatTop"] = Check(true);
  c["CChatTimeStamp"] = Check(false);
  c["CChatEach"] = Check(false);
  c["CConfirmChatLeaveAll"] = Check(true);
  c["EMessageSound"] = Edit("");
  c["CMessageContinuous"] = Check(false);
  c["EChatSessSound"] = Edit("");
  c["EChatMsgSound"] = Edit("");
  c["CChatMsgContinuous"] = Check(false);
  c["CDirectorySorted"] = Check(true);
  c["CDirectoryHideOffline"] = Check(true);
  c["CDirectoryHideFeature"] = Check(false);
  {
    // The default-action list starts on its first entry through tag 0, and both its items and its
    // tag are saved.
    ControlValues def = List({"Message", "Chat", "Remote Control", "Remote Admin", "AppShare", "Voice Conference"});
    def.tag = 0;
    c["CDefault"] = def;
  }
  c["EMyFiles"] = Edit("");
  c["CDisturbHideChat"] = Check(true);
  c["CDisturbNoChatSound"] = Check(false);
  c["CDisturbNoChatBalloons"] = Check(false);
  c["CDisturbHideMessage"] = Check(true);
  c["CDisturbNoMessageSound"] = Check(false);
  c["CDisturbNoMessageBalloons"] = Check(false);
  for (const char* n : {"CRemoteHide", "CRemoteKeyboard", "CRemoteMouse", "CRemoteWallpaper", "CRemoteNotify",
                        "CRemoteCursor", "CRemoteTimer", "CRemoteHost", "CAppShareCursor"})
    c[n] = Check(false);
  c["ERemoteTimer"] = Edit("3000");
  c["ERemoteClient"] = Edit("");
  c["ERemoteHost"] = Edit("");
  c["CAppShareTimer"] = Check(true);
  c["EAppShareTimer"] = Edit("3000");
  c["RLocationPrompt"] = Check(true);
  c["RLocation"] = Check(false);
  c["CLoc"] = Edit("");
  c["CBalloonEnable"] = Check(true);
  c["EBalloonSeconds"] = Edit("10");
  for (const char* n : {"CBalloonMessageCount", "CBalloonMessageContent", "CBalloonChatInvite", "CBalloonChatContent",
                        "CConfirmProtError"})
    c[n] = Check(true);
  // The hot keys are stored apart, under "HotKey" and "HotKeyDirectory".
  c["EHotKeyProgram"] = ControlValues{};
  // With no value set, AddSaved gives these two controls no saved names.
  c["EHotKeyDirectory"] = ControlValues{};
  d.radio_groups = {{"RIPX", "RIP"},
                    {"RCloseAsk", "RCloseExit", "RCloseMinimize"},
                    {"RHistoryDeleteAsk", "RHistoryDeleteAlways", "RHistoryDeleteNever"},
                    {"RMessageShow", "RMessageShowInactive", "RMessagePrompt", "RMessageHide"},
                    {"RMessageSingle", "RMessageCascade"},
                    {"RChatShow", "RChatShowInactive", "RChatPrompt", "RChatHide"},
                    {"RLocationPrompt", "RLocation"}};
  // AddSaved runs once every default is in place. The font names added after it belong to controls
  // without defaults, so Font gives an empty string for them until one is set.
  AddSaved(d);
  for (const char* font : {"PMessageFont", "PChatSentFont", "PChatUserFont", "PChatReceiveFont", "PChatSystemFont",
                           "PChatListFont", "PDirectoryFont"})
    d.saved.push_back(std::string(font) + "." + std::string(kFont));
  // ERemoteClient and ERemoteHost keep their saved text names and are also marked here, one as
  // secret and one as hashed.
  d.secrets = {"ERemoteClient"};
  d.hashed = {"ERemoteHost"};
  return d;
}

FormDesign MakeProtocolDesign() {
  // This design lists its saved names by hand instead of calling AddSaved, so a default without a
  // listed name is not saved.
  FormDesign d;
  d.key_name = "FProtocol";
  auto& c = d.defaults;
  c["CIPX"] = List({"00.00.00.00:FF.FF.FF.FF.FF.FF"});
  c["RBroadcast"] = Check(true);
  c["RMulticast"] = Check(false);
  c["CIP"] = List({"255.255.255.255"});
  c["EMulticast"] = Edit("230.45.45.1");
  c["EMulticastTTL"] = Edit("7");
  c["CInterface"] = Check(false);
  {
    ControlValues address = List({"Use detected route"});
    address.tag = 0;
    c["CAddress"] = address;
  }
  c["EInterface"] = Edit("");
  c["CNAT"] = Check(false);
  c["ENAT"] = Edit("");
  // Broadcast and multicast exclude each other; broadcast starts checked.
  d.radio_groups = {{"RBroadcast", "RMulticast"}};
  // The adapter list is detected afresh each time; only the chosen index is kept.
  d.saved = {"CAddress.Tag",      "CInterface.Checked", "CIP.Items.Strings",  "CIPX.Items.Strings",
             "EInterface.Text",   "EMulticast.Text",    "EMulticastTTL.Text", "RBroadcast.Checked",
             "RMulticast.Checked", "CNAT.Checked",      "ENAT.Text"};
  return d;
}

FormDesign MakeListDesign(std::string key, std::string control, std::vector<std::string> items) {
  FormDesign d;
  d.key_name = std::move(key);
  // A list design holds a single list control, and AddSaved gives it just its items name.
  d.defaults[control] = List(std::move(items));
  AddSaved(d);
  return d;
}

}  // namespace

const FormDesign& OptionsFormDesign() {
  // A function-local static is built on the first call, only once even with concurrent callers,
  // and lives to the end of the program. The returned reference and the pointer FormControls keeps
  // therefore stay valid.
  static const FormDesign design = MakeOptionsDesign();
  return design;
}

const FormDesign& ProtocolFormDesign() {
  static const FormDesign design = MakeProtocolDesign();
  return design;
}

const FormDesign& StatusFormDesign() {
  static const FormDesign design =
      MakeListDesign("FStatus", "CStatus", {"In a meeting", "Out to lunch", "On the phone"});
  return design;
}

const FormDesign& AutoReplyFormDesign() {
  static const FormDesign design = MakeListDesign("FAutoReply", "CAutoReply", {"I am away from my desk."});
  return design;
}

// controls_ is a copy of the defaults, so changes never reach the shared design.
FormControls::FormControls(const FormDesign& design) : design_(&design), controls_(design.defaults) {}

const ControlValues* FormControls::Find(std::string_view control) const {
  const auto it = controls_.find(control);
  return it == controls_.end() ? nullptr : &it->second;
}

ControlValues& FormControls::Raw(std::string_view control) {
  auto it = controls_.find(control);
  // An unknown control is added with empty values, so every setter works for any name.
  if (it == controls_.end()) it = controls_.emplace(std::string(control), ControlValues{}).first;
  return it->second;
}

bool FormControls::Checked(std::string_view control) const {
  const auto* v = Find(control);
  // An absent control or an unset check reads as false.
  return v != nullptr && v->checked.value_or(false);
}

void FormControls::SetChecked(std::string_view control, bool on) {
  // Turning a control on unchecks the other members of each radio group that holds it; for
  // example, turning RCloseExit on clears RCloseAsk and RCloseMinimize. Turning it off touches no
  // other control, so a group can end with none checked.
  if (on) {
    for (const auto& group : design_->radio_groups) {
      if (std::find(group.begin(), group.end(), control) == group.end()) continue;
      for (const auto& other : group) {
        if (other != control) Raw(other).checked = false;
      }
    }
  }
  Raw(control).checked = on;
}

std::string FormControls::Text(std::string_view control) const {
  const auto* v = Find(control);
  return v != nullptr && v->text ? *v->text : std::string();
}

void FormControls::SetText(std::string_view control, std::string_view text) { Raw(control).text = std::string(text); }

std::vector<std::string> FormControls::Items(std::string_view control) const {
  const auto* v = Find(control);
  // Returns a copy; an absent control or an unset list gives an empty list.
  return v != nullptr && v->items ? *v->items : std::vector<std::string>{};
}

void FormControls::SetItems(std::string_view control, std::vector<std::string> items) {
  Raw(control).items = std::move(items);
}

void FormControls::AddItem(std::string_view control, std::string_view item) {
  auto& v = Raw(control);
  // A control with no list gets an empty one first, so the item becomes its only entry.
  if (!v.items) v.items.emplace();
  v.items->emplace_back(item);
}

std::int32_t FormControls::Tag(std::string_view control) const {
  const auto* v = Find(control);
  // An absent control or an unset tag gives 0, the same as a stored tag of 0, so the two cannot be
  // told apart here.
  return v != nullptr ? v->tag.value_or(0) : 0;
}

void FormControls::SetTag(std::string_view control, std::int32_t tag) { Raw(control).tag = tag; }

std::string FormControls::Font(std::string_view control) const {
  const auto* v = Find(control);
  return v != nullptr && v->font ? *v->font : std::string();
}

void FormControls::SetFont(std::string_view control, std::string_view font) { Raw(control).font = std::string(font); }

bool FormControls::Enabled(std::string_view control) const {
  const auto* v = Find(control);
  // A control not in the map counts as enabled.
  return v == nullptr || v->enabled;
}

void FormControls::SetEnabled(std::string_view control, bool enabled) { Raw(control).enabled = enabled; }

std::optional<std::pair<std::string, std::string>> SplitValueName(std::string_view name) {
  const auto dot = name.find('.');
  // The name is split at the first dot, so a value key may itself hold dots: "CIP.Items.Strings"
  // gives "CIP" and "Items.Strings". A name without a dot, or with the dot first or last, such as
  // ".Text" or "CIP.", gives nothing.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return std::nullopt;
  return std::make_pair(std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)));
}

}  // namespace tavrel::client
