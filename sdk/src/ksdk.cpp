// The component's interface: properties, methods and lookups, the shared status table, the
// component log and the version comparison.
#include <strings.h>

#include <algorithm>
#include <charconv>

#include "sdk/src/ksdk_impl.h"

namespace tavrel::sdk {

// Orders the tables' keys without regard to case. It compares the shared prefix with strncasecmp,
// and when the prefixes match the shorter text comes first. So "Ab" and "aB" are one key, and "ab"
// sorts before "ABC". An empty common part skips the call, so a null data pointer is never passed.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t common = std::min(a.size(), b.size());
  const int c = common == 0 ? 0 : strncasecmp(a.data(), b.data(), common);
  return c < 0 || (c == 0 && a.size() < b.size());
}

// One writer serves every caller in the process. It is built on the first call, and C++ makes that
// static initialization thread-safe.
void cWriteLog(std::string_view text) {
  static LogWriter log("KSDK.log", "KSDK: ");
  log.cWriteLog(text);
}

// Uses the same text form for failures that Guarded and Fire produce, so every failure lands in
// the one log.
void LogException(std::string_view message, std::string_view routine) { cWriteLog(ExceptionText(message, routine)); }

// There is one table per process, shared by every component and made on first use. Callers must
// take its lock themselves.
UserMemoryTable& UserMemory() {
  static UserMemoryTable table;
  return table;
}

// Compares dotted versions field by field as numbers and returns -1, 0 or 1. For example, "1.10"
// against "1.9" compares 1 with 1, then 10 with 9, and returns 1. A side that runs out of fields
// reads 0, so "2" equals "2.0".
int CompareVersions(std::string_view a, std::string_view b) {
  const auto next = [](std::string_view& text) {
    const std::size_t dot = text.find('.');
    std::string_view field = text.substr(0, dot);
    // Takes the field and its dot off the text. The last field leaves the text empty.
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    std::uint64_t value = 0;
    // Leading spaces were dropped above. Digits are read up to the first other character, so "3a"
    // reads 3. A field with no leading digit, or one too large for 64 bits, leaves the value at 0.
    std::from_chars(field.data(), field.data() + field.size(), value);
    return value;
  };
  // Runs while either side still has fields. The side that has ended keeps yielding 0.
  while (!a.empty() || !b.empty()) {
    const std::uint64_t x = next(a);
    const std::uint64_t y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Impl is complete before Initialize starts the receive thread, so the thread never sees it half
// built.
TKSDK::TKSDK() : impl_(std::make_unique<Impl>(*this)) { impl_->Initialize(); }

// The receive thread is stopped, and joined unless this runs on it, before impl_ is freed.
TKSDK::~TKSDK() { impl_->cDeinitialize(); }

bool TKSDK::Connect() { return impl_->Connect(); }

// Does nothing unless connected. It marks the own status offline (code 2) and sends it. This
// method does not close the socket.
void TKSDK::Disconnect() {
  if (!impl_->connected) return;
  {
    std::lock_guard guard(impl_->props_lock);
    impl_->props.Own.StatusCode = 2;
    impl_->props.Own.StatusText = "Offline";
  }
  impl_->SetStatus();
}

bool TKSDK::SetStatus() { return impl_->SetStatus(); }

bool TKSDK::cOutStream(const TKRecord& record) {
  // Repacks the caller's bytes as a tagged record and sends them under the connection's current
  // cipher code.
  return impl_->cOutStream(TaggedRecord(record.Bytes()), impl_->cipher_code);
}

bool TKSDK::Connected() const { return impl_->connected; }

// Each getter returns a copy taken under props_lock, so no caller holds a reference into the
// properties while the receive thread changes them.
#define TAVREL_SDK_PROPERTY(Type, Name)                      \
  Type TKSDK::Name() const {                                 \
    std::lock_guard guard(impl_->props_lock);                \
    return impl_->props.Name;                                \
  }
#define TAVREL_SDK_TEXT(Name)                                \
  TAVREL_SDK_PROPERTY(std::string, Name)                     \
  void TKSDK::Set##Name(std::string_view value) {            \
    std::lock_guard guard(impl_->props_lock);                \
    impl_->props.Name = std::string(value);                  \
  }
#define TAVREL_SDK_VALUE(Type, Name)                         \
  TAVREL_SDK_PROPERTY(Type, Name)                            \
  void TKSDK::Set##Name(Type value) {                        \
    std::lock_guard guard(impl_->props_lock);                \
    impl_->props.Name = value;                               \
  }

// TEXT and VALUE also make a setter. ServerVersion gets only a getter; cInApproved fills it from
// the server's approval.
TAVREL_SDK_TEXT(IP)
TAVREL_SDK_VALUE(int, Port)
TAVREL_SDK_TEXT(Account)
TAVREL_SDK_TEXT(Password)
TAVREL_SDK_VALUE(bool, Register)
TAVREL_SDK_VALUE(bool, Query)
TAVREL_SDK_TEXT(UID)
TAVREL_SDK_TEXT(Identity)
TAVREL_SDK_VALUE(bool, Logon)
TAVREL_SDK_TEXT(Global)
TAVREL_SDK_VALUE(bool, VCL)
TAVREL_SDK_TEXT(PublicKey)
TAVREL_SDK_TEXT(PrivateKey)
TAVREL_SDK_VALUE(bool, MessageAutoClear)
TAVREL_SDK_VALUE(std::int32_t, MessageCompressThreshold)
TAVREL_SDK_VALUE(bool, CommandAutoClear)
TAVREL_SDK_PROPERTY(std::string, ServerVersion)

#undef TAVREL_SDK_VALUE
#undef TAVREL_SDK_TEXT
#undef TAVREL_SDK_PROPERTY

TKOwnStatus TKSDK::OwnStatus() const {
  std::lock_guard guard(impl_->props_lock);
  return impl_->props.Own;
}

void TKSDK::SetOwnStatus(TKOwnStatus status) {
  std::lock_guard guard(impl_->props_lock);
  impl_->props.Own = std::move(status);
}

std::int32_t TKSDK::CipherCode() const { return impl_->cipher_code; }

void TKSDK::SetMainThreadPoster(MainThreadPoster poster) {
  std::lock_guard guard(impl_->props_lock);
  impl_->props.Poster = std::move(poster);
}

// ---- tables ----

std::optional<TKUser> TKSDK::cSearchUserMemory(std::string_view uid) {
  // Reads the table shared by all components in the process and returns a copy made under its
  // lock.
  UserMemoryTable& memory = UserMemory();
  std::lock_guard guard(memory.lock);
  const auto it = memory.users.find(uid);
  if (it == memory.users.end()) return std::nullopt;
  return it->second;
}

// Returns a snapshot in case-insensitive order. Later changes do not reach it.
std::vector<std::string> TKSDK::Users() const {
  std::lock_guard guard(impl_->users_lock);
  return {impl_->users.begin(), impl_->users.end()};
}

std::optional<TKMessage> TKSDK::cSearchMessage(std::string_view mid) const {
  std::lock_guard guard(impl_->messages_lock);
  const auto it = impl_->messages.find(mid);
  if (it == impl_->messages.end()) return std::nullopt;
  return it->second;
}

// The key matches without regard to case. Returns false when no message has that id.
bool TKSDK::DeleteMessage(std::string_view mid) {
  std::lock_guard guard(impl_->messages_lock);
  const auto it = impl_->messages.find(mid);
  if (it == impl_->messages.end()) return false;
  impl_->messages.erase(it);
  return true;
}

std::optional<TKCommand> TKSDK::cSearchCommand(std::string_view rid) const {
  std::lock_guard guard(impl_->commands_lock);
  const auto it = impl_->commands.find(rid);
  if (it == impl_->commands.end()) return std::nullopt;
  return it->second;
}

bool TKSDK::DeleteCommand(std::string_view rid) {
  std::lock_guard guard(impl_->commands_lock);
  const auto it = impl_->commands.find(rid);
  if (it == impl_->commands.end()) return false;
  impl_->commands.erase(it);
  return true;
}

std::optional<TKChat> TKSDK::cSearchChat(std::string_view hid) const {
  std::lock_guard guard(impl_->chats_lock);
  const auto it = impl_->chats.find(hid);
  if (it == impl_->chats.end()) return std::nullopt;
  return it->second;
}

// Both lookups run under chats_lock, and a copy of the member is returned.
std::optional<TKChatUser> TKSDK::cSearchChatUser(std::string_view hid, std::string_view uid) const {
  std::lock_guard guard(impl_->chats_lock);
  const auto room = impl_->chats.find(hid);
  if (room == impl_->chats.end()) return std::nullopt;
  const auto member = room->second.Users.find(uid);
  if (member == room->second.Users.end()) return std::nullopt;
  return member->second;
}

// Goes through cSearchChatUser, which takes chats_lock itself, so this must not be called with
// that lock held.
bool TKSDK::cIsChatModerator(std::string_view hid, std::string_view uid) const {
  const auto member = cSearchChatUser(hid, uid);
  return member && member->Moderator;
}

bool TKSDK::cIsChatParticipants(std::string_view hid, std::string_view uid) const {
  const auto member = cSearchChatUser(hid, uid);
  return member && member->Participant;
}

void TKSDK::ClearStatusAll() { impl_->ClearStatusAll(); }
void TKSDK::ClearMessageAll() { impl_->ClearMessageAll(); }
void TKSDK::ClearChannelAll() { impl_->ClearChannelAll(); }
void TKSDK::ClearCommandAll() { impl_->ClearCommandAll(); }
void TKSDK::ClearChatAll() { impl_->ClearChatAll(); }
bool TKSDK::cOutChatUserSet(std::string_view hid) { return impl_->cOutChatUserSet(hid); }

}  // namespace tavrel::sdk
