/*
 * Keeps the form's values without widgets, in one map per kind of control, filled from the
 * client's settings tag table. Each access first looks the control up in that table, so an unknown
 * name throws std::invalid_argument instead of adding an entry. The entries made by the
 * constructor are the ones that every later call reads and writes.
 */
#include "controlpanel/core/policy_form.h"

#include <stdexcept>

#include "client/core/settings_tags.h"

namespace tavrel::controlpanel {
namespace {

using client::FindSettingsControl;
using client::SettingsTags;
using client::TagKind;

const client::SettingsTag& Row(std::string_view control) {
  const client::SettingsTag* row = FindSettingsControl(control);
  if (row == nullptr) throw std::invalid_argument("No control " + std::string(control));
  return *row;
}

bool OnSecurityPage(const client::SettingsTag& row) { return row.page == "Security"; }

}  // namespace

// The designed contents of the two edit fields that do not start empty; every other text starts as
// the empty string.
std::string DesignedText(std::string_view control) {
  if (control == "EMultiAddr") return "230.45.45.1";
  if (control == "EMultiTTL") return "7";
  return {};
}

FormValues::FormValues() {
  for (const auto& row : SettingsTags()) {
    switch (row.kind) {
      case TagKind::kCheck:
      case TagKind::kRadio: checked_[std::string(row.control)] = row.on; break;
      case TagKind::kText:
      case TagKind::kCode: text_[std::string(row.control)] = DesignedText(row.control); break;
      case TagKind::kList: items_[std::string(row.control)] = {}; break;
    }
  }
}

bool FormValues::Checked(std::string_view control) const { return checked_.find(Row(control).control)->second; }

void FormValues::SetChecked(std::string_view control, bool on) {
  const auto& row = Row(control);
  // Switching a radio button on first switches off every radio with the same group and the same
  // page. Switching one off touches no other.
  if (row.kind == TagKind::kRadio && on) {
    for (const auto& other : SettingsTags()) {
      if (other.kind == TagKind::kRadio && other.group == row.group && other.page == row.page)
        checked_[std::string(other.control)] = false;
    }
  }
  checked_[std::string(row.control)] = on;
}

std::string FormValues::Text(std::string_view control) const { return text_.find(Row(control).control)->second; }
void FormValues::SetText(std::string_view control, std::string_view text) { text_[std::string(Row(control).control)] = text; }
std::vector<std::string> FormValues::Items(std::string_view control) const {
  return items_.find(Row(control).control)->second;
}
void FormValues::AddItem(std::string_view control, std::string_view text) {
  items_[std::string(Row(control).control)].emplace_back(text);
}

void FormValues::ClearFields(bool keep_security) {
  for (const auto& row : SettingsTags()) {
    // With keep_security, rows whose page is "Security" are skipped, whatever their kind.
    if (keep_security && OnSecurityPage(row)) continue;
    const std::string name(row.control);
    switch (row.kind) {
      case TagKind::kCheck: checked_[name] = false; break;
      case TagKind::kRadio: break;
      case TagKind::kText:
      case TagKind::kCode: text_[name].clear(); break;
      case TagKind::kList: items_[name].clear(); break;
    }
  }
}

}  // namespace tavrel::controlpanel
