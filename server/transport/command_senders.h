#pragma once
// Remote administration, remote-control negotiation and application-sharing records name their
// sender in a tag; a client session may only speak for its own user. The owner of an
// application-sharing session is the user of its first announcement, and only that user may
// steer the session.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "protocol/record_codec.h"

namespace tavrel::server {

class ServerContext;

class CommandSenders {
 public:
  // Sessions whose first announcement is remembered, oldest forgotten first.
  static constexpr std::size_t kMaxSessions = 4096;

  explicit CommandSenders(ServerContext& ctx) : ctx_(ctx) {}

  // True when the record may be relayed: it is not one of these records, it came from a pipe,
  // or every sender tag names the session's own user (and, for the steering records of an application-sharing session, its owner).
  // A refused record is logged with a "Security:" line.
  bool Allowed(const TaggedRecord& record, std::int32_t number, const std::string& session_id);

  // The tags that name the sender of a record; empty for other records.
  static std::span<const std::int32_t> SenderTags(std::int32_t number);

 private:
  bool OwnerMayAct(const TaggedRecord& record, std::int32_t number, const std::string& session_uid,
                   bool from_client);
  void Refuse(std::string_view what, const std::string& session_uid, const std::string& named);

  ServerContext& ctx_;
  std::mutex lock_;
  std::map<std::string, std::string> owners_;  // upper-cased session id -> owner UID
  std::deque<std::string> order_;
};

}  // namespace tavrel::server
