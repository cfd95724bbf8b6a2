#pragma once
// The console's copy of the server settings that travel in SettingSet (1101), the two settings
// messages, and the conversions between the stored purge interval and the two purge lists.
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/core/console_log.h"
#include "protocol/record_codec.h"

namespace tavrel::console {

enum class SettingType { kText, kBoolean, kInteger, kDateTime };

struct SettingField {
  std::int32_t tag;
  const char* name;
  SettingType type;
};
// The 47 settings in the order the console sends them.
const std::vector<SettingField>& SettingFields();

namespace setting_tag {
inline constexpr std::int32_t kGlobalCode = 100, kChatMemoryBuffer = 102, kConsoleLog = 104, kUsersMessage = 108,
                              kUsersUID = 109, kUsersProfile = 110, kUsersRID = 111, kPortSCOND = 112,
                              kPortSREMD = 113, kPortSPIPED = 114, kPortSUDP = 116, kEncrypt = 118,
                              kMessagePurgeInterval = 123, kMessageSizeBytes = 126, kAuditAccount = 142,
                              kAuditPassword = 143, kAuditDays = 144, kSMTPAccount = 148, kSMTPPassword = 149,
                              kSMTPMinutes = 150, kSMTPAttempts = 151;
}

using SettingValue = std::variant<std::string, bool, std::int32_t, double>;

class SettingsCopy {
 public:
  SettingsCopy();
  const SettingValue& Get(std::int32_t tag) const { return values_.at(tag); }
  std::string Text(std::int32_t tag) const;
  bool Flag(std::int32_t tag) const;
  std::int32_t Number(std::int32_t tag) const;
  double Interval() const;
  // Only a tag of the table with a value of its type is taken.
  void Set(std::int32_t tag, SettingValue value);
  void Clear();

  // SettingSet (1101) from the server: a value overwrites the copy; other tags are skipped.
  void Read(TaggedRecord& record);
  TaggedRecord Record() const;

 private:
  std::map<std::int32_t, SettingValue> values_;
};

// cPurgeInterval (days text, time text) -> interval; nothing when the conversion fails.
double cPurgeInterval(std::string_view days, std::string_view time);
int cPurgeDaysIndex(double interval);
// -1: no entry (a negative fraction).
int cPurgeTimeIndex(double interval);
extern const char* const kPurgeDays[8];
extern const char* const kPurgeTimes[6];

class ConsoleSettings : public QObject {
  Q_OBJECT

 public:
  using Sender = std::function<void(const TaggedRecord&)>;
  ConsoleSettings(ConsoleLog& log, Sender sender, QObject* parent = nullptr);

  SettingsCopy& copy() { return copy_; }
  void cOutSettingGet();
  void cInSettingSet(TaggedRecord& record);
  void cOutSettingSet();
  void Reset() { copy_.Clear(); }

 signals:
  void settingsArrived();

 private:
  ConsoleLog& log_;
  Sender sender_;
  SettingsCopy copy_;
};

}  // namespace tavrel::console
