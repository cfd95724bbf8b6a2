// Status and StatusBatch readers on arbitrary records and on arbitrary batch streams; what a
// status reads as survives being written and read again.
#include <bit>
#include <cstdint>
#include <cstdlib>

#include "protocol/status_record.h"

using namespace tavrel;

namespace {

void CheckRewrite(const StatusRecord& s) {
  const StatusRecord again = ReadStatus(BuildStatus(s));
  const bool same = again.uid == s.uid && again.status_code == s.status_code &&
                    again.status_text == s.status_text && again.identity == s.identity &&
                    again.logon_user == s.logon_user && again.computer_name == s.computer_name &&
                    again.user_phone == s.user_phone && again.email == s.email &&
                    again.ip_address == s.ip_address && again.client_version == s.client_version &&
                    std::bit_cast<std::uint64_t>(again.status_time) == std::bit_cast<std::uint64_t>(s.status_time) &&
                    again.advertise == (s.advertise >= 0 ? s.advertise : -1) && again.groups == s.groups &&
                    again.server_id == s.server_id;
  if (!same) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(reinterpret_cast<const char*>(data), size);
  const TaggedRecord record(bytes);
  CheckRewrite(ReadStatus(record));
  if (const auto statuses = ReadStatusBatch(record)) {
    for (const Bytes& s : *statuses) (void)ReadStatus(TaggedRecord(s));
  }
  // The bytes as the compressed stream of a batch.
  const TaggedRecord batch = TaggedRecord::WithMessage(kMsgStatusBatch).AddStream(kStatusBatchStatuses, bytes);
  if (const auto statuses = ReadStatusBatch(batch)) {
    for (const Bytes& s : *statuses) CheckRewrite(ReadStatus(TaggedRecord(s)));
  }
  return 0;
}
