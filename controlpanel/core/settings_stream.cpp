/*
 * Turns the form into a stream of (tag, value) items and back, walking the client's settings tag
 * table for the order and kind of each control. sCreateStream asks the form for each row's value
 * and appends it. sProcessStream reads the items and sets the matching controls, and the global
 * code helpers read only the stored code item. Reading adds to lists and sets only what an item
 * names, so the callers here clear the form first.
 */
#include "controlpanel/core/settings_stream.h"

#include "client/core/settings_block_area.h"
#include "client/core/settings_tags.h"
#include "protocol/record_codec.h"
#include "protocol/string_cipher.h"

namespace tavrel::controlpanel {
namespace {

using client::SettingsTag;
using client::TagKind;

// Each item is the tag, encoded as an integer record, directly followed by the value's record
// bytes.
void Append(Bytes& stream, std::int32_t tag, const TaggedRecord& value) {
  TaggedRecord pair;
  pair.AppendInteger(tag);
  stream += pair.bytes();
  stream += value.bytes();
}

}  // namespace

void AppendCheck(Bytes& stream, std::int32_t tag, bool value) {
  // A check box that is off writes no item at all. It reads back as off only because the form was
  // cleared before sProcessStream.
  if (!value) return;
  TaggedRecord v;
  v.AppendBoolean(true);
  Append(stream, tag, v);
}

void AppendEdit(Bytes& stream, std::int32_t tag, std::string_view text) {
  TaggedRecord v;
  v.AppendString(text);
  Append(stream, tag, v);
}

// One item per list entry, all with the same tag, and AddItem reads them back in the same order.
// An empty list writes nothing.
void AppendCombo(Bytes& stream, std::int32_t tag, const std::vector<std::string>& list) {
  for (const std::string& entry : list) AppendEdit(stream, tag, entry);
}

Bytes sCreateStream(const PolicyForm& form, bool with_security) {
  Bytes stream;
  for (const SettingsTag& row : client::SettingsTags()) {
    if (client::IsSecurityTag(row.tag) && !with_security) continue;
    switch (row.kind) {
      case TagKind::kCheck:
      case TagKind::kRadio: AppendCheck(stream, row.tag, form.Checked(row.control)); break;
      case TagKind::kText: AppendEdit(stream, row.tag, form.Text(row.control)); break;
      case TagKind::kList: AppendCombo(stream, row.tag, form.Items(row.control)); break;
      case TagKind::kCode: AppendEdit(stream, row.tag, cEncryptString(form.Text(row.control))); break;
    }
  }
  return stream;
}

void sProcessStream(ByteView stream, bool with_security, PolicyForm& form, LogWriter& log) {
  try {
    const client::SettingsItems read = client::ReadSettingsItems(stream);
    for (const client::SettingsItem& item : read.items) {
      const SettingsTag* row = client::FindSettingsTag(item.tag);
      // Items whose tag is not in the table are skipped.
      if (row == nullptr) continue;
      if (client::IsSecurityTag(item.tag)) {
        if (!with_security) continue;
        // The global code is never shown: the field takes only what the administrator types.
        if (item.tag == client::kTagRequireGlobalCode)
          form.SetChecked(row->control, !item.value.empty() && item.value[0] != 0);
        // The link code is deciphered into its field. Any other security item, such as the global
        // code, never reaches the form.
        if (item.tag == client::kTagLinkCode) form.SetText(row->control, cDecryptString(item.value));
        continue;
      }
      // An item counts as on when the first byte of its value is nonzero; an empty value is off.
      // Text and list items take the value's bytes as they are.
      const bool on = !item.value.empty() && item.value[0] != 0;
      switch (row->kind) {
        case TagKind::kCheck:
        case TagKind::kRadio: form.SetChecked(row->control, on); break;
        case TagKind::kText:
        case TagKind::kCode: form.SetText(row->control, item.value); break;
        case TagKind::kList: form.AddItem(row->control, item.value); break;
      }
      // A set item with tag 1502 or 1503 shows the broadcasting sub-page, and 1504 shows the
      // multicasting one. When several are on, the last one in the stream wins.
      if (on && (item.tag == 1502 || item.tag == 1503)) form.ShowAdvancedSubPage(AdvancedSubPage::kBroadcasting);
      if (on && item.tag == 1504) form.ShowAdvancedSubPage(AdvancedSubPage::kMulticasting);
    }
  } catch (const std::exception& e) {
    log.cWriteLog(ExceptionText(e.what(), "sProcessStream"));
  }
}

Bytes GetGlobalCode(ByteView stream) {
  for (const client::SettingsItem& item : client::ReadSettingsItems(stream).items) {
    if (item.tag == client::kTagGlobalCode) return Bytes(item.value);
  }
  return {};
}

// A global code item with an empty value counts as no code.
bool IsGlobalCode(ByteView stream) { return !GetGlobalCode(stream).empty(); }

}  // namespace tavrel::controlpanel
