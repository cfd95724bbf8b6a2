/*
 * Holds the console's copy of the server settings as a map from tag to a typed value. The map is
 * seeded from one fixed field table, which also sets the order in which Record writes them. Read
 * overwrites the values from an incoming settings message, keeping each field's type, and
 * ConsoleSettings sends the get and set messages and signals when settings arrive. Free functions
 * turn the two purge list texts into one interval number and back into list indexes.
 */
#include "console/core/console_settings.h"

#include <cmath>

#include "console/core/console_messages.h"
#include "console/core/text_compare.h"

namespace tavrel::console {

const std::vector<SettingField>& SettingFields() {
  using T = SettingType;
  // The table order is the sending order used by Record, and the types set in Clear are the ones
  // Read and Set keep.
  static const std::vector<SettingField> fields = {
      {100, "GlobalCode", T::kText},          {102, "ChatMemoryBuffer", T::kInteger},
      {104, "ConsoleLog", T::kBoolean},       {108, "UsersMessage", T::kBoolean},
      {109, "UsersUID", T::kText},            {110, "UsersProfile", T::kBoolean},
      {111, "UsersRID", T::kText},            {112, "PortSCOND", T::kText},
      {113, "PortSREMD", T::kText},           {114, "PortSPIPED", T::kText},
      {116, "PortSUDP", T::kText},            {118, "Encrypt", T::kInteger},
      {119, "UserAccounts", T::kBoolean},     {120, "PipeAccounts", T::kBoolean},
      {121, "ConsoleAccounts", T::kBoolean},  {152, "UserRegistrations", T::kBoolean},
      {122, "MessagePurge", T::kBoolean},     {123, "MessagePurgeInterval", T::kDateTime},
      {125, "MessageSize", T::kBoolean},      {126, "MessageSizeBytes", T::kInteger},
      {137, "Trace", T::kBoolean},            {154, "AbortTime", T::kBoolean},
      {155, "AbortTimeThreshold", T::kInteger}, {156, "AbortSize", T::kBoolean},
      {157, "AbortSizeThreshold", T::kInteger}, {127, "AuditEnable", T::kBoolean},
      {128, "AuditIP", T::kText},             {129, "AuditLoc", T::kText},
      {130, "AuditOrg", T::kText},            {132, "AuditMessage", T::kBoolean},
      {131, "AuditStatus", T::kBoolean},      {133, "AuditChat", T::kBoolean},
      {138, "AuditAppShare", T::kBoolean},    {139, "AuditVoice", T::kBoolean},
      {134, "AuditRemote", T::kBoolean},      {140, "AuditAdmin", T::kBoolean},
      {141, "AuditName", T::kText},           {142, "AuditAccount", T::kText},
      {143, "AuditPassword", T::kText},       {144, "AuditDays", T::kInteger},
      {153, "AuditQueueEnable", T::kBoolean}, {146, "SMTPEnable", T::kBoolean},
      {147, "SMTPIP", T::kText},              {148, "SMTPAccount", T::kText},
      {149, "SMTPPassword", T::kText},        {150, "SMTPMinutes", T::kInteger},
      {151, "SMTPAttempts", T::kInteger},
  };
  return fields;
}

namespace {

SettingValue Empty(SettingType type) {
  switch (type) {
    case SettingType::kText: return std::string{};
    case SettingType::kBoolean: return false;
    case SettingType::kInteger: return std::int32_t{0};
    case SettingType::kDateTime: return 0.0;
  }
  return std::string{};
}

}  // namespace

// Seeding here means every table tag exists, so the at() calls in the getters below only throw for
// tags outside the table.
SettingsCopy::SettingsCopy() { Clear(); }

void SettingsCopy::Clear() {
  values_.clear();
  for (const SettingField& field : SettingFields()) values_[field.tag] = Empty(field.type);
}

std::string SettingsCopy::Text(std::int32_t tag) const {
  // A tag of the table holding another type yields the empty value of the asked-for type.
  const auto* v = std::get_if<std::string>(&values_.at(tag));
  return v != nullptr ? *v : std::string{};
}
bool SettingsCopy::Flag(std::int32_t tag) const {
  const auto* v = std::get_if<bool>(&values_.at(tag));
  return v != nullptr && *v;
}
std::int32_t SettingsCopy::Number(std::int32_t tag) const {
  const auto* v = std::get_if<std::int32_t>(&values_.at(tag));
  return v != nullptr ? *v : 0;
}
double SettingsCopy::Interval() const {
  const auto* v = std::get_if<double>(&values_.at(setting_tag::kMessagePurgeInterval));
  return v != nullptr ? *v : 0.0;
}

void SettingsCopy::Set(std::int32_t tag, SettingValue value) {
  auto it = values_.find(tag);
  // An unknown tag, or a value whose type differs from the stored one, is dropped without any
  // sign.
  if (it != values_.end() && it->second.index() == value.index()) it->second = std::move(value);
}

void SettingsCopy::Read(TaggedRecord& record) {
  record.Seek(0);
  record.ExtractInteger();
  while (!record.AtEnd()) {
    const std::int32_t tag = record.ExtractInteger();
    auto it = values_.find(tag);
    if (it == values_.end()) {
      if (!record.SkipItem()) record.Seek(record.size());
      continue;
    }
    // The stored variant's type picks the reader: index 0 string, 1 boolean, 2 integer, and 3
    // date-time as a double.
    switch (it->second.index()) {
      case 0: it->second = record.ExtractString(); break;
      case 1: it->second = record.ExtractBoolean(); break;
      case 2: it->second = record.ExtractInteger(); break;
      default: it->second = record.ExtractDateTime(); break;
    }
  }
}

// Every field is written, whether or not the server ever sent it, so defaults from Clear go out as
// they stand.
TaggedRecord SettingsCopy::Record() const {
  TaggedRecord record = TaggedRecord::WithMessage(msg::kSettingSet);
  for (const SettingField& field : SettingFields()) {
    const SettingValue& v = values_.at(field.tag);
    if (const auto* text = std::get_if<std::string>(&v)) record.AddString(field.tag, *text);
    else if (const auto* flag = std::get_if<bool>(&v)) record.AddBoolean(field.tag, *flag);
    else if (const auto* number = std::get_if<std::int32_t>(&v)) record.AddInteger(field.tag, *number);
    else record.AddDateTime(field.tag, std::get<double>(v));
  }
  return record;
}

const char* const kPurgeDays[8] = {"0 day", "1 day", "10 days", "15 days", "30 days", "60 days", "90 days", "120 days"};
const char* const kPurgeTimes[6] = {"0 minutes", "5 minutes", "30 minutes", "1 hour", "6 hours", "12 hours"};

// Adds the matched day count to the matched time fraction after trimming both texts. For example,
// "30 days" and "6 hours" give 30.25; a text that matches no entry, such as "0 day" or "0
// minutes", adds nothing.
double cPurgeInterval(std::string_view days, std::string_view time) {
  static const std::pair<const char*, double> day_values[] = {{"1 DAY", 1},   {"10 DAYS", 10}, {"15 DAYS", 15},
                                                              {"30 DAYS", 30}, {"60 DAYS", 60}, {"90 DAYS", 90},
                                                              {"120 DAYS", 120}};
  // The fractions as they stand, not 5/1440 and the like: stored intervals rely on them.
  static const std::pair<const char*, double> time_values[] = {
      {"5 MINUTES", 0.003472}, {"30 MINUTES", 0.02083}, {"1 HOUR", 0.04166}, {"6 HOURS", 0.25}, {"12 HOURS", 0.5}};
  double interval = 0;
  const std::string d = Trim(days), t = Trim(time);
  for (const auto& [text, value] : day_values) {
    if (SameText(d, text)) interval = value;
  }
  for (const auto& [text, value] : time_values) {
    if (SameText(t, text)) interval += value;
  }
  return interval;
}

// Values between list entries map to the next larger entry, so 5 days gives index 2 ("10 days"),
// and anything above 90 gives index 7.
int cPurgeDaysIndex(double interval) {
  const double d = std::trunc(interval);
  if (d < 1) return 0;
  if (d == 1) return 1;
  if (d <= 10) return 2;
  if (d <= 15) return 3;
  if (d <= 30) return 4;
  if (d <= 60) return 5;
  if (d <= 90) return 6;
  return 7;
}

int cPurgeTimeIndex(double interval) {
  // The limits sit just above the stored fractions so those values land on their own entries. For
  // example, 30.25 leaves 0.25 and gives index 4 ("6 hours"); a negative interval such as -0.5
  // leaves -0.5 and gives -1.
  const double f = interval - std::trunc(interval);
  if (f < 0) return -1;
  if (f == 0) return 0;
  if (f <= 0.003473) return 1;
  if (f <= 0.02084) return 2;
  if (f <= 0.04167) return 3;
  if (f <= 0.25) return 4;
  return 5;
}

ConsoleSettings::ConsoleSettings(ConsoleLog& log, Sender sender, QObject* parent)
    : QObject(parent), log_(log), sender_(std::move(sender)) {}

void ConsoleSettings::cOutSettingGet() {
  Guarded(log_, "cOutSettingGet", [&] { sender_(TaggedRecord::WithMessage(msg::kSettingGet)); });
}

void ConsoleSettings::cInSettingSet(TaggedRecord& record) {
  Guarded(log_, "cInSettingSet", [&] { copy_.Read(record); });
  // Emitted even when reading stopped with an exception partway through; values read before that
  // point remain in the copy.
  emit settingsArrived();
}

void ConsoleSettings::cOutSettingSet() {
  Guarded(log_, "cOutSettingGet", [&] { sender_(copy_.Record()); });
}

}  // namespace tavrel::console
