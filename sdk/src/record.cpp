/*
 * Builds and reads tagged records for SDK callers. TKRecord keeps only the encoded bytes, and each
 * Add call runs them through a TaggedRecord to append one tagged value, so calls can be chained.
 * The reader functions decode a fresh TaggedRecord from the string on every call and return the
 * first value stored under a tag.
 */
#include "tavrel/sdk/record.h"

#include "protocol/body_text.h"
#include "protocol/date_time.h"
#include "protocol/record_codec.h"
#include "protocol/unique_id.h"

namespace tavrel::sdk {
namespace {

// Copies the record and walks its pairs in order. The callback returns false at the first match,
// asking the walk to stop, so a repeated tag gives its first value. The result is empty when no
// pair has the tag.
std::optional<Bytes> FirstValue(std::string_view record, std::int32_t tag) {
  const TaggedRecord read{Bytes(record)};
  std::optional<Bytes> found;
  read.ForEachPair([&](std::int32_t t, ByteView value) {
    if (t != tag) return true;
    found = Bytes(value);
    return false;
  });
  return found;
}

}  // namespace

TKRecord::TKRecord(std::int32_t message_number) { bytes_ = TaggedRecord::WithMessage(message_number).TakeBytes(); }

// Each generated method moves bytes_ into a TaggedRecord, appends the value and stores the bytes
// back. It returns *this so adds can be chained.
#define TAVREL_SDK_ADD(Name, Type)                            \
  TKRecord& TKRecord::Name(std::int32_t tag, Type value) {    \
    TaggedRecord record{std::move(bytes_)};                   \
    record.Name(tag, value);                                  \
    bytes_ = record.TakeBytes();                              \
    return *this;                                             \
  }
TAVREL_SDK_ADD(AddInteger, std::int32_t)
TAVREL_SDK_ADD(AddString, std::string_view)
TAVREL_SDK_ADD(AddBoolean, bool)
TAVREL_SDK_ADD(AddStream, std::string_view)
TAVREL_SDK_ADD(AddDateTime, double)
#undef TAVREL_SDK_ADD

std::int32_t RecordMessageNumber(std::string_view record) { return TaggedRecord{Bytes(record)}.MessageNumber(); }

std::optional<std::string> RecordString(std::string_view record, std::int32_t tag) {
  const auto value = FirstValue(record, tag);
  if (!value) return std::nullopt;
  return *value;
}

// An absent tag gives nullopt. A present value is converted by AsInteger.
std::optional<std::int32_t> RecordInteger(std::string_view record, std::int32_t tag) {
  const auto value = FirstValue(record, tag);
  if (!value) return std::nullopt;
  return AsInteger(*value);
}

std::optional<bool> RecordBoolean(std::string_view record, std::int32_t tag) {
  const auto value = FirstValue(record, tag);
  if (!value) return std::nullopt;
  return AsBoolean(*value);
}

std::string MessageBodyText(std::string_view record) { return cGetMessageText(TaggedRecord{Bytes(record)}); }

double NowDateTime() { return NowAsDateTime(); }

std::string NewUniqueID() { return CreateUniqueID(); }

}  // namespace tavrel::sdk
