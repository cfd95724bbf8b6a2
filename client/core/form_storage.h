#pragma once
// Saving and restoring a settings form's controls in the settings store, under
// "Software\Corvane\Tavrel\<form key>", one value per saved "Control.Property".
#include <string>
#include <string_view>
#include <vector>

#include "client/core/form_controls.h"
#include "platform/settings_store.h"

namespace tavrel::client {

inline constexpr std::string_view kCompanyName = "Corvane";
inline constexpr std::string_view kSoftwareName = "Tavrel";

// "Software\<company>\<software>\<form key>".
std::string FormKey(std::string_view key_name, std::string_view company = kCompanyName,
                    std::string_view software = kSoftwareName);

// Every saved property that the store holds replaces the control's value; the rest keep theirs.
void RestoreForm(const platform::SettingsStore& store, FormControls& form);
// Every saved property that has a value, as it is written: the texts of secret controls in
// string-cipher form, those of hashed controls as their hash.
std::vector<platform::NamedSetting> FormValues(const FormControls& form);
// Writes FormValues in one go. False when the store cannot be written.
bool SaveForm(platform::SettingsStore& store, const FormControls& form);

}  // namespace tavrel::client
