#pragma once
// The control panel's form as the block's builder and reader see it: controls by name. The
// window implements it over its widgets; FormValues holds the same values without a display.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::controlpanel {

enum class AdvancedSubPage { kBroadcasting, kMulticasting };

class PolicyForm {
 public:
  virtual ~PolicyForm() = default;
  // Check boxes and radio buttons; a radio button switched on switches its group's others off.
  virtual bool Checked(std::string_view control) const = 0;
  virtual void SetChecked(std::string_view control, bool on) = 0;
  virtual std::string Text(std::string_view control) const = 0;
  virtual void SetText(std::string_view control, std::string_view text) = 0;
  virtual std::vector<std::string> Items(std::string_view control) const = 0;
  virtual void AddItem(std::string_view control, std::string_view text) = 0;
  virtual void ShowAdvancedSubPage(AdvancedSubPage page) = 0;
  // Empties every list and edit field and switches every check box off; radio buttons keep
  // their state. With `keep_security` the security page's controls keep theirs too.
  virtual void ClearFields(bool keep_security) = 0;
};

// The form as designed, without widgets.
class FormValues final : public PolicyForm {
 public:
  FormValues();

  bool Checked(std::string_view control) const override;
  void SetChecked(std::string_view control, bool on) override;
  std::string Text(std::string_view control) const override;
  void SetText(std::string_view control, std::string_view text) override;
  std::vector<std::string> Items(std::string_view control) const override;
  void AddItem(std::string_view control, std::string_view text) override;
  void ShowAdvancedSubPage(AdvancedSubPage page) override { sub_page_ = page; }
  void ClearFields(bool keep_security) override;

  AdvancedSubPage sub_page() const { return sub_page_; }

 private:
  std::map<std::string, bool, std::less<>> checked_;
  std::map<std::string, std::string, std::less<>> text_;
  std::map<std::string, std::vector<std::string>, std::less<>> items_;
  AdvancedSubPage sub_page_ = AdvancedSubPage::kBroadcasting;
};

// The texts the form holds as designed (the multicast address and traverse count).
std::string DesignedText(std::string_view control);

}  // namespace tavrel::controlpanel
