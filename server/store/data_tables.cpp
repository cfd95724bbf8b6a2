/*
 * Converts line lists, message id lists and chat histories to and from stored blobs, and loads
 * each table into a vector of rows. Rows whose key does not look like a stored unique id are
 * logged and skipped; bad user rows are also deleted. A read error is logged and the rows read
 * before it are still returned. Users are written one at a time or through a shared group commit,
 * and accounts are replaced as a whole in one transaction.
 */
#include "server/store/data_tables.h"

#include <array>

#include "protocol/record_codec.h"
#include "protocol/unique_id.h"
#include "server/store/table_rows.h"

namespace tavrel::store {
namespace {

constexpr std::int32_t kTagMID = 101;
constexpr std::int32_t kTagUID = 109;
constexpr std::int32_t kTagIdentity = 108;
constexpr std::int32_t kTagText = 122;
constexpr std::int32_t kTagTime = 115;

std::string InvalidRecordText(std::string_view table, std::string_view outcome) {
  return "Warning: Invalid user record in " + std::string(table) + ", " + std::string(outcome);
}

}  // namespace

bool IsStoredUniqueID(std::string_view text) {
  // Only the length and the closing brace at the last id position are checked, so longer text with
  // such a prefix also passes.
  return text.size() >= kUniqueIdLength && text[kUniqueIdLength - 1] == '}';
}

// Every line, the last included, is followed by CRLF. An empty list gives an empty string, and a
// list holding one empty line gives "\r\n".
std::string EncodeTextList(std::span<const std::string> lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> DecodeTextList(std::string_view bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(bytes.substr(start));
      break;
    }
    lines.emplace_back(bytes.substr(start, end - start));
    // A CR followed by LF counts as one break, while a lone CR or LF counts as one each. So
    // "a\r\n\r\nb" gives "a", "", "b": start moves 0→3→5, then npos takes "b". A trailing break
    // adds no empty line, so EncodeTextList output decodes back to the same list unless a line
    // held CR or LF itself.
    start = end + ((bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

std::string EncodeMessageIds(std::span<const std::string> ids) {
  TaggedRecord items;
  for (const auto& id : ids) {
    items.AppendInteger(kTagMID);
    items.AppendString(id);
  }
  return items.TakeBytes();
}

std::vector<std::string> DecodeMessageIds(std::string_view bytes) {
  std::vector<std::string> ids;
  TaggedRecord items{Bytes(bytes)};
  while (!items.AtEnd()) {
    const std::int32_t tag = items.ExtractInteger();
    // A tag with nothing after it ends the list without reading a value.
    if (items.AtEnd()) break;
    if (tag == kTagMID) ids.push_back(items.ExtractString());
    else if (!items.SkipItem()) break;
  }
  return ids;
}

std::string EncodeChatHistory(std::span<const ChatLine> lines) {
  TaggedRecord items;
  for (const auto& line : lines) {
    items.AppendInteger(kTagUID);
    items.AppendString(line.UID);
    items.AppendInteger(kTagIdentity);
    items.AppendString(line.Identity);
    items.AppendInteger(kTagText);
    items.AppendString(line.Text);
    items.AppendInteger(kTagTime);
    items.AppendDateTime(line.Logged);
  }
  return items.TakeBytes();
}

std::vector<ChatLine> DecodeChatHistory(std::string_view bytes) {
  std::vector<ChatLine> lines;
  // current is carried over between lines, and a line is emitted only when its time tag arrives. A
  // line missing a field keeps the previous line's value for it, and fields after the last time
  // tag are dropped.
  ChatLine current;
  TaggedRecord items{Bytes(bytes)};
  while (!items.AtEnd()) {
    const std::int32_t tag = items.ExtractInteger();
    if (items.AtEnd()) break;
    switch (tag) {
      case kTagUID: current.UID = items.ExtractString(); break;
      case kTagIdentity: current.Identity = items.ExtractString(); break;
      case kTagText: current.Text = items.ExtractString(); break;
      case kTagTime:
        current.Logged = items.ExtractDateTime();
        lines.push_back(current);
        break;
      default:
        // An unknown item that cannot be skipped ends decoding with the lines already complete.
        if (!items.SkipItem()) return lines;
    }
  }
  return lines;
}

// ---- loaders ----

std::vector<AccountRow> DataTables::cRefreshTDAccount() {
  std::vector<AccountRow> rows;
  auto use = tables_.Use(TableId::kAccount);
  // An unavailable table gives an empty result without a log line.
  if (!use) return rows;
  sqlite::Error error;
  if (!ReadRows(*use, kAccountLayout, [&](const RowView& r) {
        rows.push_back({r.Text("Account"), r.Text("Password"), r.Bool("Console"), r.Bool("Pipe")});
        tables_.Progress();
        return true;
      }, error))
    tables_.LogException(error.message, "cRefreshTDAccountRead");
  return rows;
}

std::vector<ProfileRow> DataTables::cRefreshTDProfile() {
  std::vector<ProfileRow> rows;
  auto use = tables_.Use(TableId::kProfile);
  if (!use) return rows;
  sqlite::Error error;
  if (!ReadRows(*use, kProfileLayout, [&](const RowView& r) {
        ProfileRow p{r.Text("RID"), r.Text("Identity"), DecodeTextList(r.Blob("Objects"))};
        // Rejected rows still count toward Progress, like accepted ones.
        if (IsStoredUniqueID(p.RID)) rows.push_back(std::move(p));
        else tables_.Log(InvalidRecordText("TDProfile", "record ignored."));
        tables_.Progress();
        return true;
      }, error))
    tables_.LogException(error.message, "cRefreshTDProfile");
  return rows;
}

std::vector<std::string> DataTables::cRefreshTDMessage() {
  std::vector<std::string> ids;
  // Keeps only the ids and drops the recipient lists read with them.
  for (StoredMessageRow& row : cRefreshTDMessageRows()) ids.push_back(std::move(row.ID));
  return ids;
}

std::vector<StoredMessageRow> DataTables::cRefreshTDMessageRows() {
  std::vector<StoredMessageRow> rows;
  auto use = tables_.Use(TableId::kMessage);
  if (!use) return rows;
  sqlite::Error error;
  if (!ReadRows(*use, kMessageLayout, [&](const RowView& r) {
        StoredMessageRow& row = rows.emplace_back();
        row.ID = r.Text("ID");
        // Without a Recipients column the row keeps an empty recipient list.
        if (r.Has("Recipients")) row.Recipients = DecodeTextList(r.Blob("Recipients"));
        tables_.Progress();
        return true;
      }, error))
    tables_.LogException(error.message, "cRefreshTDMessageRead");
  return rows;
}

std::vector<UserRow> DataTables::cRefreshTDUser(bool* whole) {
  std::vector<UserRow> rows;
  // Cleared before any early return, so a caller sees true only after a read that ran to its end.
  if (whole != nullptr) *whole = false;
  auto use = tables_.Use(TableId::kUser);
  if (!use) return rows;
  // Row ids of rejected users are gathered here and deleted only after ReadRows returns, outside
  // the row callback.
  std::vector<std::int64_t> invalid;
  sqlite::Error error;
  if (!ReadRows(*use, kUserLayout, [&](const RowView& r) {
        UserRow u;
        u.UID = r.Text("UID");
        u.Identity = r.Text("Identity");
        u.STI = static_cast<std::int32_t>(r.Int("STI"));
        u.Status = r.Blob("Status");
        u.Groups = DecodeTextList(r.Blob("Groups"));
        u.Type = static_cast<std::int32_t>(r.Int("Type"));
        u.PID = r.Text("PID");
        u.RID = r.Text("RID");
        u.LastLogon = r.Real("LastLogon");
        u.EMail = r.Text("EMail");
        u.SIP = r.Text("SIP");
        u.Version = r.Text("Version");
        u.Messages = DecodeMessageIds(r.Blob("Messages"));
        u.Time = r.Real("Time");
        u.Account = r.Text("Account");
        u.Password = r.Text("Password");
        u.ChangePassword = r.Bool("ChangePassword");
        if (IsStoredUniqueID(u.UID)) {
          rows.push_back(std::move(u));
        } else {
          tables_.Log(InvalidRecordText("TDUser", "user record deleted."));
          invalid.push_back(r.rowid());
        }
        tables_.Progress();
        return true;
      }, error))
    tables_.LogException(error.message, "cRefreshTDUser");
  else if (whole != nullptr)
    *whole = true;
  // The deletes run even when the read failed. One failing delete is logged and the others are
  // still tried.
  for (const auto rowid : invalid)
    if (!DeleteRow(*use, kUserLayout, rowid, error)) tables_.LogException(error.message, "cRefreshTDUser");
  return rows;
}

std::vector<ChatRow> DataTables::cRefreshTDChat() {
  std::vector<ChatRow> rows;
  auto use = tables_.Use(TableId::kChat);
  if (!use) return rows;
  sqlite::Error error;
  if (!ReadRows(*use, kChatLayout, [&](const RowView& r) {
        ChatRow c;
        c.CID = r.Text("CID");
        if (!IsStoredUniqueID(c.CID)) {
          tables_.Log(InvalidRecordText("TDChat", "record ignored."));
        } else if (!r.Bool("Archive")) {
          c.Owner = r.Text("Owner");
          c.Title = r.Text("Title");
          c.Public = r.Bool("Public");
          c.Password = r.Text("Password");
          c.History = DecodeChatHistory(r.Blob("History"));
          c.Users = DecodeTextList(r.Blob("Users"));
          c.Admitted = DecodeTextList(r.Blob("Admitted"));
          rows.push_back(std::move(c));
        }
        tables_.Progress();
        return true;
      }, error))
    tables_.LogException(error.message, "cRefreshTDChatRead");
  return rows;
}

std::vector<PipeRow> DataTables::cRefreshTDPipe() {
  std::vector<PipeRow> rows;
  auto use = tables_.Use(TableId::kPipe);
  if (!use) return rows;
  sqlite::Error error;
  if (!ReadRows(*use, kPipeLayout, [&](const RowView& r) {
        PipeRow p{r.Text("PID"), r.Text("Name"), r.Text("SIP"), r.Text("DIP"),
                  r.Bool("Active"), r.Text("Account"), r.Text("Password")};
        if (IsStoredUniqueID(p.PID)) rows.push_back(std::move(p));
        else tables_.Log(InvalidRecordText("TDPipe", "record ignored."));
        tables_.Progress();
        return true;
      }, error))
    tables_.LogException(error.message, "cRefreshTDPipeRead");
  return rows;
}

// ---- writers ----

bool DataTables::WriteUser(sqlite::Database& db, const UserRow& u) {
  sqlite::Error error;
  std::optional<std::int64_t> rowid;
  // A failed lookup aborts the write. A lookup that succeeds without a match leaves rowid empty,
  // and the row is inserted.
  if (!FindRow(db, kUserLayout, u.UID, rowid, error)) {
    tables_.LogException(error.message, "cSaveTDUser Find Key");
    return false;
  }
  using I = std::int64_t;
  const std::array<Field, 16> fields{{
      {"UID", u.UID},
      {"Status", u.Status},
      {"Identity", u.Identity},
      {"STI", I{u.STI}},
      {"Type", I{u.Type}},
      {"PID", u.PID},
      {"LastLogon", u.LastLogon},
      {"EMail", u.EMail},
      {"SIP", u.SIP},
      {"Version", u.Version},
      {"RID", u.RID},
      {"Time", u.Time},
      {"Password", u.Password},
      {"ChangePassword", u.ChangePassword},
      {"Groups", EncodeTextList(u.Groups)},
      {"Messages", EncodeMessageIds(u.Messages)},
  }};
  // An existing row is updated in place; otherwise a new row is inserted.
  const bool posted = rowid ? UpdateRow(db, kUserLayout, *rowid, fields, error)
                            : InsertRow(db, kUserLayout, fields, error).has_value();
  if (!posted) tables_.LogException(error.message, "cSaveTDUser Post");
  return posted;
}

bool DataTables::cSaveTDUser(const UserRow& row) {
  auto use = tables_.Use(TableId::kUser);
  return use && WriteUser(*use, row);
}

std::vector<std::string> DataTables::cSaveTDUserAll(std::span<const UserRow> rows) {
  std::vector<std::string> written;
  if (rows.empty()) return written;
  // One transaction for the whole save, shared with the saves of other threads meanwhile: one
  // commit instead of one per user or per save.
  const GroupCommit::Step save = [&](sqlite::Database& db, sqlite::Error&) {
    // Cleared at each run of the step, so written lists only the UIDs written by that run.
    written.clear();
    for (const auto& row : rows)
      if (WriteUser(db, row)) written.push_back(row.UID);
    // The step reports success even when some users fail. Those users are just left out of
    // written.
    return true;
  };
  sqlite::Error error;
  if (!user_writes_.Write(save, error)) {
    // A failure with error code 0 is not logged. In either case the caller gets an empty list, as
    // if nothing was written.
    if (error.code != 0) tables_.LogException(error.message, "cSaveTDUserAll");
    written.clear();
  }
  return written;
}

bool DataTables::cSaveTDAccounts(std::span<const AccountRow> accounts) {
  auto use = tables_.Use(TableId::kAccount);
  if (!use) return false;
  sqlite::Error error;
  // Every early return below funnels into the single log line after the lambda.
  const bool saved = [&] {
    sqlite::Transaction tx(*use);
    if (!tx.active()) {
      error = use->error();
      return false;
    }
    // The table is replaced wholesale: every row is deleted, then the given accounts are inserted.
    // An empty span leaves the table empty once committed.
    if (!DeleteAllRows(*use, kAccountLayout, error)) return false;
    for (const auto& a : accounts) {
      const std::array<Field, 4> fields{{
          {"Account", a.Account},
          {"Password", a.Password},
          {"Console", a.Console},
          {"Pipe", a.Pipe},
      }};
      if (!InsertRow(*use, kAccountLayout, fields, error)) return false;
    }
    // Commit is reached only when every insert succeeded. A failed insert returns before it.
    if (!tx.Commit()) {
      error = use->error();
      return false;
    }
    return true;
  }();
  if (!saved) tables_.LogException(error.message, "cSaveTDAccountsWrite");
  return saved;
}

}  // namespace tavrel::store
