#pragma once
// The block and the settings file (".tcs"): (tag, value) items built from the form and read
// back into it, in the order and kinds of the one tag table.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "controlpanel/core/policy_form.h"
#include "protocol/bytes.h"
#include "protocol/log_writer.h"

namespace tavrel::controlpanel {

void AppendCheck(Bytes& stream, std::int32_t tag, bool value);
void AppendEdit(Bytes& stream, std::int32_t tag, std::string_view text);
void AppendCombo(Bytes& stream, std::int32_t tag, const std::vector<std::string>& list);

// One pair per tag of the table; the security tags (codes enciphered) only `with_security`.
Bytes sCreateStream(const PolicyForm& form, bool with_security);
// Sets the form from the items, in any order. Without security the three security tags are
// skipped like unknown ones. Reading stops at an item that runs past the end.
void sProcessStream(ByteView stream, bool with_security, PolicyForm& form, LogWriter& log);

// The still enciphered text of the first 1800 item, or empty.
Bytes GetGlobalCode(ByteView stream);
bool IsGlobalCode(ByteView stream);

}  // namespace tavrel::controlpanel
