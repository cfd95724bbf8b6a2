/*
 * Reads and writes a settings form's saved "Control.Property" names under one store key that
 * FormKey builds from the form's key name. RestoreForm fills the form's raw values from whatever
 * the store holds. FormValues turns the same list of names into named settings, and SaveForm
 * writes them in one call. Secret texts pass through the string cipher in both directions; hashed
 * texts are written as a salted hash and read back as that hash.
 */
#include "client/core/form_storage.h"

#include <algorithm>

#include "client/core/text_helpers.h"
#include "protocol/password_hash.h"
#include "protocol/string_cipher.h"

namespace tavrel::client {
namespace {

// The control name must match an entry of the design's secret list exactly, with case counted.
bool IsSecret(const FormDesign& design, std::string_view control) {
  return std::find(design.secrets.begin(), design.secrets.end(), control) != design.secrets.end();
}

bool IsHashed(const FormDesign& design, std::string_view control) {
  return std::find(design.hashed.begin(), design.hashed.end(), control) != design.hashed.end();
}

// A hashed control keeps its hash while nobody types a new text over it.
std::string HashedText(const std::string& text) {
  // An empty text stays empty, and a text that is already a hash is kept as it is, so saving a
  // restored form again does not hash the hash. Any other text is hashed after Trim and UpperCase:
  // "  abc " becomes "abc", then "ABC", and "ABC" is hashed.
  if (text.empty() || IsPasswordHash(text)) return text;
  return HashPassword(UpperCase(Trim(text)));
}

}  // namespace

// With the header's defaults, FormKey("FOptions") gives "Software\<company>\<software>\FOptions".
// No separator is added or removed inside a part, so a backslash in a part stays in the key as it
// is.
std::string FormKey(std::string_view key_name, std::string_view company, std::string_view software) {
  std::string key = "Software\\";
  key += company;
  key += '\\';
  key += software;
  key += '\\';
  key += key_name;
  return key;
}

void RestoreForm(const platform::SettingsStore& store, FormControls& form) {
  const std::string key = FormKey(form.key_name());
  for (const std::string& name : form.design().saved) {
    const auto parts = SplitValueName(name);
    if (!parts) continue;
    const auto& [control, property] = *parts;
    // Raw bypasses SetChecked, so restoring a radio button does not switch the other buttons of
    // its group off; each button takes its own stored state.
    ControlValues& v = form.Raw(control);
    if (property == kChecked) {
      if (auto b = store.ReadBool(key, name)) v.checked = *b;
    } else if (property == kText) {
      // Secret and hashed texts are read as binary first and deciphered. Only a hashed control
      // falls back to a plain-text value, which holds its hash. A secret control whose stored
      // value is not binary keeps its current text.
      if (IsSecret(form.design(), control) || IsHashed(form.design(), control)) {
        // A hashed control written by an earlier version is still in string-cipher form.
        if (auto b = store.ReadBinary(key, name)) {
          v.text = cDecryptString(*b);
        } else if (auto t = store.ReadText(key, name); t && IsHashed(form.design(), control)) {
          v.text = *t;
        }
      } else if (auto t = store.ReadText(key, name)) {
        v.text = *t;
      }
    } else if (property == kItems) {
      if (auto l = store.ReadList(key, name)) v.items = *l;
    } else if (property == kTag) {
      if (auto n = store.ReadInteger(key, name)) v.tag = *n;
    } else if (property == kFont) {
      if (auto t = store.ReadText(key, name)) v.font = *t;
    }
  }
}

std::vector<platform::NamedSetting> FormValues(const FormControls& form) {
  std::vector<platform::NamedSetting> values;
  for (const std::string& name : form.design().saved) {
    const auto parts = SplitValueName(name);
    if (!parts) continue;
    const auto& [control, property] = *parts;
    const auto it = form.controls().find(control);
    // A saved name whose control has no entry in the form writes nothing, and so does a property
    // that has no value.
    if (it == form.controls().end()) continue;
    const ControlValues& v = it->second;
    if (property == kChecked && v.checked) {
      values.push_back({name, *v.checked});
    } else if (property == kText && v.text) {
      // Hashed is tested before secret, so a control that is on both lists is stored as its hash.
      if (IsHashed(form.design(), control)) {
        values.push_back({name, HashedText(*v.text)});
      } else if (IsSecret(form.design(), control)) {
        values.push_back({name, platform::SettingsBinary{cEncryptString(*v.text)}});
      } else {
        values.push_back({name, *v.text});
      }
    } else if (property == kItems && v.items) {
      values.push_back({name, *v.items});
    } else if (property == kTag && v.tag) {
      values.push_back({name, *v.tag});
    } else if (property == kFont && v.font) {
      values.push_back({name, *v.font});
    }
  }
  return values;
}

bool SaveForm(platform::SettingsStore& store, const FormControls& form) {
  // Only what FormValues yields is written, so a property without a value is not part of the call.
  return store.WriteValues(FormKey(form.key_name()), FormValues(form));
}

}  // namespace tavrel::client
