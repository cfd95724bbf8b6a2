#pragma once
// The saved controls of a settings form (options, advanced protocol, status list) as values the
// core reads and sets by control name. The windows bind their widgets to the same values; the
// store keeps each saved property as "Control.Property" under the form's key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

// Property names as they stand in the stored value names.
inline constexpr std::string_view kChecked = "Checked";
inline constexpr std::string_view kText = "Text";
inline constexpr std::string_view kItems = "Items.Strings";
inline constexpr std::string_view kTag = "Tag";
inline constexpr std::string_view kFont = "Font";

struct ControlValues {
  std::optional<bool> checked;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> items;
  std::optional<std::int32_t> tag;
  std::optional<std::string> font;
  bool enabled = true;
};

struct FormDesign {
  std::string key_name;  // "FOptions", "FProtocol", "FStatus", "FAutoReply"
  std::map<std::string, ControlValues, std::less<>> defaults;
  std::vector<std::vector<std::string>> radio_groups;
  std::vector<std::string> saved;    // "Control.Property" names the form stores
  std::vector<std::string> secrets;  // controls whose text is stored in string-cipher form
  // Controls whose text is only compared, without case or surrounding blanks: stored as a salted hash.
  std::vector<std::string> hashed;
};

const FormDesign& OptionsFormDesign();
const FormDesign& ProtocolFormDesign();
const FormDesign& StatusFormDesign();
const FormDesign& AutoReplyFormDesign();

class FormControls {
 public:
  explicit FormControls(const FormDesign& design);

  const std::string& key_name() const { return design_->key_name; }
  const FormDesign& design() const { return *design_; }

  bool Checked(std::string_view control) const;
  // A radio button switched on switches the other buttons of its group off.
  void SetChecked(std::string_view control, bool on);
  std::string Text(std::string_view control) const;
  void SetText(std::string_view control, std::string_view text);
  std::vector<std::string> Items(std::string_view control) const;
  void SetItems(std::string_view control, std::vector<std::string> items);
  void AddItem(std::string_view control, std::string_view item);
  std::int32_t Tag(std::string_view control) const;
  void SetTag(std::string_view control, std::int32_t tag);
  std::string Font(std::string_view control) const;
  void SetFont(std::string_view control, std::string_view font);
  bool Enabled(std::string_view control) const;
  // A control locked by policy is disabled.
  void SetEnabled(std::string_view control, bool enabled);

  // Raw access for storage: no radio-group effects.
  const std::map<std::string, ControlValues, std::less<>>& controls() const { return controls_; }
  ControlValues& Raw(std::string_view control);

 private:
  const ControlValues* Find(std::string_view control) const;

  const FormDesign* design_;
  std::map<std::string, ControlValues, std::less<>> controls_;
};

// "CIP.Items.Strings" -> {"CIP", "Items.Strings"}; nullopt without a ".".
std::optional<std::pair<std::string, std::string>> SplitValueName(std::string_view name);

}  // namespace tavrel::client
