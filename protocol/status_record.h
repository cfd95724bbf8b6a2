#pragma once
// Presence records: Status (4), RequestStatus (204) and StatusBatch (6).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record_codec.h"

namespace tavrel {

inline constexpr std::int32_t kMsgStatus = 4;
inline constexpr std::int32_t kMsgStatusBatch = 6;
inline constexpr std::int32_t kMsgRequestStatus = 204;

namespace status_tag {
inline constexpr std::int32_t kUID = 113, kStatusCode = 101, kStatusText = 100, kIdentity = 103,
                              kLogonUser = 104, kComputerName = 105, kUserPhone = 106, kEMail = 121,
                              kIPAddress = 122, kClientVersion = 123, kStatusTime = 110,
                              kAdvertise = 109, kGroup = 115, kServerID = 118;
}
// The one tag of StatusBatch, and the integer that precedes each status inside it.
inline constexpr std::int32_t kStatusBatchStatuses = 100;

struct StatusRecord {
  std::string uid;
  std::int32_t status_code = 0;
  std::string status_text;
  std::string identity;
  std::string logon_user;
  std::string computer_name;
  std::string user_phone;
  std::string email;
  std::string ip_address;
  std::string client_version;
  double status_time = 0.0;
  std::int32_t advertise = -1;  // written only when 0 or more
  std::vector<std::string> groups;
  std::string server_id;        // written only when not empty
};

// Tags in the order a client writes them; Advertise and ServerID only when set.
TaggedRecord BuildStatus(const StatusRecord& status);
// One walk over the record; unknown tags are skipped, absent ones keep their defaults.
StatusRecord ReadStatus(const TaggedRecord& record);

TaggedRecord BuildRequestStatus();
// Each entry a complete Status record, message number included.
TaggedRecord BuildStatusBatch(const std::vector<Bytes>& statuses);
// The Status records inside; nullopt when the stream is missing or does not inflate.
std::optional<std::vector<Bytes>> ReadStatusBatch(const TaggedRecord& record);

}  // namespace tavrel
