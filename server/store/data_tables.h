#pragma once
// The server's data tables (users, profiles, system accounts, stored messages, chat rooms,
// pipes): plain rows read at start-up for the in-memory lists, and the writers of users and
// accounts. Rows whose key is not a unique id are reported (and, for users, deleted).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/group_commit.h"
#include "server/store/table_discipline.h"

namespace tavrel::store {

struct PipeRow {
  std::string PID;
  std::string Name;
  std::string SIP;
  std::string DIP;
  bool Active = false;
  std::string Account;
  std::string Password;  // string-cipher form

  friend bool operator==(const PipeRow&, const PipeRow&) = default;
};

struct UserRow {
  std::string UID;
  std::string Identity;
  std::int32_t STI = 0;
  std::string Status;               // the last Status record
  std::vector<std::string> Groups;  // group paths
  std::int32_t Type = 0;
  std::string PID;
  std::string RID;
  double LastLogon = 0;
  std::string EMail;
  std::string SIP;
  std::string Version;
  std::vector<std::string> Messages;  // pending message ids, in list order
  double Time = 0;
  std::string Account;   // read only: cSaveTDUser leaves the column as it is
  std::string Password;  // string-cipher form, as clients send it
  bool ChangePassword = false;

  friend bool operator==(const UserRow&, const UserRow&) = default;
};

// A stored message's id and the UIDs still waiting for it; no list for a row written before
// the table kept one (its recipients are the users whose pending lists name it).
struct StoredMessageRow {
  std::string ID;
  std::optional<std::vector<std::string>> Recipients;

  friend bool operator==(const StoredMessageRow&, const StoredMessageRow&) = default;
};

struct ProfileRow {
  std::string RID;
  std::string Identity;
  std::vector<std::string> Objects;

  friend bool operator==(const ProfileRow&, const ProfileRow&) = default;
};

struct ChatLine {
  std::string UID;
  std::string Identity;
  std::string Text;
  double Logged = 0;

  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

struct ChatRow {
  std::string CID;
  std::string Owner;
  std::string Title;
  bool Public = false;
  std::string Password;
  std::vector<ChatLine> History;
  // The members when the row was last written.
  std::vector<std::string> Users = {};
  // Those let in who have not left of their own accord (none in rows of older servers).
  std::vector<std::string> Admitted = {};

  friend bool operator==(const ChatRow&, const ChatRow&) = default;
};

struct AccountRow {
  std::string Account;
  std::string Password;  // string-cipher form
  bool Console = false;
  bool Pipe = false;

  friend bool operator==(const AccountRow&, const AccountRow&) = default;
};

// A stored key is taken for a unique id when "}" stands where a GUID text's closing brace does.
bool IsStoredUniqueID(std::string_view text);

// A text list: its lines, each ended by CR LF. Reading also takes lines ended by LF or CR alone.
std::string EncodeTextList(std::span<const std::string> lines);
std::vector<std::string> DecodeTextList(std::string_view bytes);
// Pending message ids: items without message number, a MID (101) pair per id.
std::string EncodeMessageIds(std::span<const std::string> ids);
std::vector<std::string> DecodeMessageIds(std::string_view bytes);
// Chat history: per line the items 109 UID, 108 identity, 122 text, 115 time; 115 closes a line.
std::string EncodeChatHistory(std::span<const ChatLine> lines);
std::vector<ChatLine> DecodeChatHistory(std::string_view bytes);

class DataTables {
 public:
  explicit DataTables(ServerTables& tables) : tables_(tables), user_writes_(tables, TableId::kUser) {}

  // Loaders, run once at start-up in the order accounts, profiles, messages, users, chats,
  // pipes; each reads under its table's lock and reports progress after every row.
  std::vector<AccountRow> cRefreshTDAccount();
  std::vector<ProfileRow> cRefreshTDProfile();
  // The ids of the stored messages.
  std::vector<std::string> cRefreshTDMessage();
  // The stored messages with their recipients.
  std::vector<StoredMessageRow> cRefreshTDMessageRows();
  // `whole` (when given) tells whether every row could be read.
  std::vector<UserRow> cRefreshTDUser(bool* whole = nullptr);
  // Rooms not archived.
  std::vector<ChatRow> cRefreshTDChat();
  std::vector<PipeRow> cRefreshTDPipe();

  // Writes one user's row (found by UID, else appended); Account is not written. The caller
  // copies the row under the users lock and clears the user's Dirty flag when this succeeds.
  bool cSaveTDUser(const UserRow& row);
  // cSaveTDUser for each row, in one transaction; the UIDs written.
  std::vector<std::string> cSaveTDUserAll(std::span<const UserRow> rows);
  // Replaces every TDAccount row by the accounts given, in list order, all at once: on any
  // failure the old rows stay.
  bool cSaveTDAccounts(std::span<const AccountRow> accounts);

 private:
  bool WriteUser(sqlite::Database& db, const UserRow& row);

  ServerTables& tables_;
  GroupCommit user_writes_;
};

}  // namespace tavrel::store
