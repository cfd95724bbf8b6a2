/*
 * Finds a row of the settings tag table by tag number or by control name, scanning in written
 * order and returning the first match.
 */
#include "client/core/settings_tags.h"

namespace tavrel::client {

const SettingsTag* FindSettingsTag(std::int32_t tag) {
  for (const SettingsTag& row : SettingsTags()) {
    if (row.tag == tag) return &row;
  }
  return nullptr;
}

const SettingsTag* FindSettingsControl(std::string_view control) {
  for (const SettingsTag& row : SettingsTags()) {
    if (row.control == control) return &row;
  }
  return nullptr;
}

}  // namespace tavrel::client
