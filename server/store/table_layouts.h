#pragma once
// The layouts of the server's tables: columns in their numbered order with type, width, the
// default a row gets when the column holds nothing, and which columns the upgrade step adds;
// indexes; the current minor version; and the texts and routine names of each table.
#include <optional>
#include <span>
#include <string_view>

namespace tavrel::store {

enum class ColumnType {
  kString,    // S(n): text of up to n characters
  kBoolean,   // B: 0 or 1
  kInteger,   // I
  kFloat,     // F: a real number
  kDateTime,  // D: days since 30 December 1899, local time
  kBlob,      // L: a byte stream
};

// How a string column's bytes are kept in the file.
enum class Storage {
  kText,    // readable text
  kBytes,   // bytes kept exactly (texts already in string-cipher form)
  kSecret,  // enciphered with the string cipher in the file, plain in memory
};

struct ColumnDef {
  std::string_view name;
  ColumnType type;
  int size = 0;          // characters of a string column
  bool added = false;    // the upgrade step adds it when missing
  // The value a row holds when the column is empty or missing; none for columns that exist
  // in the layout only.
  std::optional<std::string_view> default_value;
  Storage storage = Storage::kText;
};

struct IndexDef {
  std::string_view name;
  std::string_view column;
  bool unique = false;
  bool added = false;  // made by the upgrade step when missing
};

struct TableLayout {
  std::string_view table;  // the table's name: its file name and the SQL table inside the file
  std::string_view label;  // repair label
  std::span<const ColumnDef> columns;
  std::span<const IndexDef> indexes;
  std::string_view key;            // primary index column, compared without letter case; empty: none
  int current_minor = -1;          // -1: the table has no user-version upgrade
  std::string_view create_upgrade_text;  // logged when the create routine converts the file format
  std::string_view open_upgrade_text;    // logged when the open routine converts it
  std::string_view create_routine;
  std::string_view open_routine;
};

enum class TableId { kSetting, kUser, kMessage, kChat, kAccount, kProfile, kPipe, kAuditQueue, kSMTPQueue };
inline constexpr int kSharedTableCount = 9;

extern const TableLayout kSettingLayout;
extern const TableLayout kUserLayout;
extern const TableLayout kMessageLayout;
extern const TableLayout kChatLayout;
extern const TableLayout kAccountLayout;
extern const TableLayout kProfileLayout;
extern const TableLayout kPipeLayout;
extern const TableLayout kAuditQueueLayout;
extern const TableLayout kSMTPQueueLayout;
// Every per-pipe queue file "TD-" + pipe id holds one table of this layout.
extern const TableLayout kPipeQueueLayout;
extern const TableLayout kCertificateLayout;
// Who logged on from where (the logon gate's own table).
extern const TableLayout kKnownLogonLayout;
// How many records each pipe's queue held (the pipes' own table).
extern const TableLayout kPipeLedgerLayout;

const TableLayout& LayoutOf(TableId id);
const ColumnDef* FindColumn(const TableLayout& layout, std::string_view name);

}  // namespace tavrel::store
