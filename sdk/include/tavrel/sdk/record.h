#pragma once
// Records of the client link for host programs: a message number followed by (tag, value)
// pairs. TKRecord builds one to send with TKSDK::cOutStream; the readers look values up in a
// received record (TKCommand::Record, TKUser::Record, TKMessage::Record).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrel/sdk/export.h"

namespace tavrel::sdk {

class TAVREL_SDK_API TKRecord {
 public:
  explicit TKRecord(std::int32_t message_number);
  TKRecord& AddInteger(std::int32_t tag, std::int32_t value);
  TKRecord& AddString(std::int32_t tag, std::string_view text);
  TKRecord& AddBoolean(std::int32_t tag, bool value);
  TKRecord& AddStream(std::int32_t tag, std::string_view bytes);
  TKRecord& AddDateTime(std::int32_t tag, double days);
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Lookups in a whole record: the first pair with the tag; nothing when there is none.
TAVREL_SDK_API std::int32_t RecordMessageNumber(std::string_view record);
TAVREL_SDK_API std::optional<std::string> RecordString(std::string_view record, std::int32_t tag);
TAVREL_SDK_API std::optional<std::int32_t> RecordInteger(std::string_view record, std::int32_t tag);
TAVREL_SDK_API std::optional<bool> RecordBoolean(std::string_view record, std::int32_t tag);
// The plain text of a Message record's body (HTML or compressed bodies included).
TAVREL_SDK_API std::string MessageBodyText(std::string_view record);
// The current time as a date-time value.
TAVREL_SDK_API double NowDateTime();
// A fresh GUID text.
TAVREL_SDK_API std::string NewUniqueID();

}  // namespace tavrel::sdk
