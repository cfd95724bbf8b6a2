#pragma once
// Remote-control negotiation between a requester and its targets (108 to 114, receipt 1700),
// and the start of the remote control program as host on the target and as viewer on the
// requester. Each request is one negotiation: a target takes settings (114) only after it
// approved that request of that user, and a requester answers only targets it asked. The host
// admits only the requester: a one-time token goes to the host program and, in an extra tag of
// 109, to the requester's viewer.
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/window_services.h"
#include "protocol/record_codec.h"

namespace tavrel::client {

class ClientRuntime;
class ProgramWindows;

inline constexpr std::int32_t kMsgRemote = 108;
inline constexpr std::int32_t kMsgRemoteConnect = 109;
inline constexpr std::int32_t kMsgRemoteApproved = 110;
inline constexpr std::int32_t kMsgRemotePasswordResponse = 112;
inline constexpr std::int32_t kMsgRemotePasswordRequest = 113;
inline constexpr std::int32_t kMsgRemoteSettings = 114;
inline constexpr std::int32_t kMsgRemoteDelivered = 1700;
// The extra tag of 109 that carries the viewer's one-time token (readers skip unknown tags).
inline constexpr std::int32_t kTagRemoteToken = 120;

inline constexpr std::int32_t kRemoteReceived = 2;
inline constexpr std::int32_t kRemoteStarted = 3;
inline constexpr std::int32_t kRemoteRefused = 4;

// Negotiations kept open at once; beyond them the oldest is forgotten.
inline constexpr std::size_t kMaxOpenNegotiations = 64;

// The host's switches from the target's own options and the requester's 114.
struct HostLineInput {
  std::string local_address;  // "/LOCALHOST=" when the alternative interface is used
  bool own_notify = false;
  bool own_cursor = false;
};
std::vector<std::string> BuildHostLine(const HostLineInput& input, const TaggedRecord& settings);
// The viewer's switches from 109 (without the token's "/FILE").
std::vector<std::string> BuildViewerLine(std::string_view local_address, const TaggedRecord& connect);

class RemoteControl {
 public:
  RemoteControl(ClientRuntime& runtime, ProgramWindows& windows);

  // The one-line prompt that hides what is typed; without it the plain one-line prompt. It
  // returns at once and gives the typed text after OK, nothing after Cancel.
  using PasswordPrompt = std::function<void(std::string_view caption, std::string_view title, std::string_view message,
                                            std::function<void(std::optional<std::string> password)> answered)>;
  void set_password_prompt(PasswordPrompt prompt) { password_prompt_ = std::move(prompt); }

  // Requester: one 108 to every selected user on one new channel.
  void cOutRemote(const RecipientList& objects);

  void cInRemote(const TaggedRecord& record);                  // 108, target
  void cInRemotePasswordRequest(const TaggedRecord& record);   // 113, requester
  void cInRemotePasswordResponse(const TaggedRecord& record);  // 112, target
  void cInRemoteApproved(const TaggedRecord& record);          // 110, requester
  void cInRemoteSettings(const TaggedRecord& record);          // 114, target
  void cInRemoteConnect(const TaggedRecord& record);           // 109, requester

  void cOutRemotePasswordRequest(std::string_view requester, std::string_view remote_id);
  void cOutRemotePasswordResponse(std::string_view target, std::string_view password, std::string_view remote_id);
  void cOutRemoteApproved(std::string_view requester, std::string_view remote_id);
  void cOutRemoteSettings(std::string_view target, std::string_view remote_id);
  void cOutRemoteConnect(std::string_view requester, std::string_view remote_id, const std::vector<std::string>& host_line);
  void cOutRemoteDelivered(std::string_view remote_id, std::int32_t state);

  bool password_verified() const { return password_verified_; }

 private:
  enum class Stage { kPassword, kApproved };
  struct Incoming {
    std::string requester;
    std::string name;
    Stage stage = Stage::kPassword;
    std::uint64_t order = 0;
  };
  struct Outgoing {
    std::set<std::string> targets;
    std::uint64_t order = 0;
  };

  // A record on a new channel announced with the one addressee, then closed.
  void SendTo(std::string_view uid, TaggedRecord record);
  void Inform(std::string_view uid, std::string_view text);
  TaggedRecord Head(std::int32_t number) const;
  std::string OwnUID() const;
  std::string OwnIdentity() const;
  std::string OwnAddress() const;
  // The directory's name of a user; the claimed one only for a user not listed.
  std::string NameOf(std::string_view uid, std::string_view claimed) const;
  // The requester's open request to this target, for an answer of the target.
  bool Asked(std::string_view remote_id, std::string_view target) const;
  Incoming* Open(std::string_view remote_id, std::string_view requester, Stage stage);
  bool Option(std::string_view control);
  void Trim();

  ClientRuntime& rt_;
  ProgramWindows& windows_;
  PasswordPrompt password_prompt_;
  bool password_verified_ = false;
  std::uint64_t next_order_ = 0;
  std::map<std::string, Incoming, std::less<>> incoming_;
  std::map<std::string, Outgoing, std::less<>> outgoing_;
  QObject context_;  // waits for the host program end with this object
};

}  // namespace tavrel::client
