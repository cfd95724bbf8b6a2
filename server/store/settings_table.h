#pragma once
// The settings table TDSetting: one row holding every server setting, read into the running
// settings at start-up and written back when the server id is made or the console changes them.
// Other threads read a snapshot; changes are made under the TDSetting lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/store/table_discipline.h"

namespace tavrel::store {

// Every used TDSetting column, with the value a new server starts with.
struct ServerSettings {
  std::string ID;          // server id (GUID text); made once at first start
  std::string GlobalCode;  // global security code as set by the console
  bool ConsoleLog = true;
  std::int32_t ChatMemoryBuffer = 50;
  bool UsersMessage = false;
  std::string UsersUID;
  bool UsersProfile = false;
  std::string UsersRID;
  std::string PortSCOND;
  std::string PortSREMD;
  std::string PortSPIPED;
  std::string PortSUDP;
  // The saved cipher code: what the console chose, written back to the table.
  std::int32_t Encrypt = 106;
  // The cipher code sessions use: set from the table at start-up only, always 102 to 106.
  std::int32_t RunningEncrypt = 106;
  bool UserAccounts = false;
  bool PipeAccounts = false;
  bool ConsoleAccounts = false;
  bool MessagePurge = false;
  double MessagePurgeInterval = 90.0;  // days
  bool MessageSize = false;
  std::int32_t MessageSizeBytes = 0;
  bool AuditEnable = false;
  std::string AuditIP;
  std::string AuditLoc;
  std::string AuditOrg;
  bool AuditStatus = true;
  bool AuditMessage = true;
  bool AuditChat = true;
  bool AuditRemote = true;
  std::string PortAudit;
  bool PortAuditLocal = true;
  bool Trace = false;
  std::string AuditName;
  bool AuditAppShare = true;
  bool AuditVoice = true;
  bool AuditAdmin = true;
  std::string AuditAccount;
  std::string AuditPassword;
  std::int32_t AuditDays = 7;
  bool SMTPEnable = false;
  std::string SMTPIP;
  std::string SMTPAccount;
  std::string SMTPPassword;  // in string-cipher form; deciphered only where it is used
  std::int32_t SMTPMinutes = 10;
  std::int32_t SMTPAttempts = 5;
  bool UserRegistrations = true;
  bool AuditQueueEnable = false;
  bool AbortTime = false;
  std::int32_t AbortTimeThreshold = 0;
  bool AbortSize = false;
  std::int32_t AbortSizeThreshold = 0;

  // Minutes between e-mail queue runs: SMTPMinutes, or 10 when it is 0 or less.
  std::int32_t SMTPRunMinutes() const { return SMTPMinutes > 0 ? SMTPMinutes : 10; }

  friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

// The line logged when the stored cipher code is not one of 102 to 106.
std::string InvalidEncryptText(std::int32_t code);

class SettingsTable {
 public:
  explicit SettingsTable(ServerTables& tables);

  // Reads the row into the running settings (an empty table leaves them as they are); the
  // stored Encrypt sets both cipher codes, an invalid one runs as 106 and is logged.
  void cRefreshTDSetting();
  // Writes the running settings (Encrypt from the saved cipher code) to the row, appending it
  // when the table is empty. False when nothing could be written.
  bool cSaveTDSetting();

  std::shared_ptr<const ServerSettings> Snapshot() const;
  // Changes the running settings under the TDSetting lock; written only by cSaveTDSetting.
  // RunningEncrypt is for start-up alone: the console changes Encrypt.
  void Update(const std::function<void(ServerSettings&)>& change);

 private:
  void Publish(ServerSettings settings);

  ServerTables& tables_;
  // Read for every relayed record: no lock that the threads serving links would queue on.
  std::atomic<std::shared_ptr<const ServerSettings>> current_;
};

}  // namespace tavrel::store
