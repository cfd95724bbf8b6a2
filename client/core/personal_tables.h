#pragma once
// The discipline every personal table of the client follows: one database file per table,
// named by its full path; created when missing and upgraded from older layouts; opened shared
// for one operation and closed at once; repaired in diagnostic mode; compacted on request.
// A folder without write access is reported to the user once per run.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/sqlite/sqlite_database.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

enum class FieldType { kString, kInteger, kBoolean, kDateTime, kBlob };

struct FieldDef {
  std::string_view name;
  FieldType type;
  int size = 0;  // characters of a string field
};

enum class UpgradeRule {
  kNone,           // no upgrade path
  kVersion,        // user version 1.x below the current minor gains the missing fields
  kMissingFields,  // a table lacking a field of the layout gains it, whatever its version
};

struct PersonalLayout {
  std::string_view name;  // the table's file name and the table inside the file
  std::span<const FieldDef> fields;
  std::string_view key;  // field of the primary index; empty for none
  UpgradeRule upgrade = UpgradeRule::kNone;
  int current_minor = 0;
  std::string_view create_routine;
  // A field rows are also looked up by (indexed, not unique); empty for none.
  std::string_view lookup;
};

extern const PersonalLayout kHistoryLayout;      // MyHistory 1.2
extern const PersonalLayout kShortcutLayout;     // MyShortcuts 1.1
extern const PersonalLayout kIdentityLayout;     // MyIdentity
extern const PersonalLayout kCertificateLayout;  // MyCertificate
extern const PersonalLayout kMacrosLayout;       // MyMacros

// The text shown once per run when a table cannot be written.
std::string AccessDeniedMessage(std::string_view path);
// The text cut to at most `chars` characters (UTF-8), as a string field of that size keeps it.
std::string FitText(std::string_view text, int chars);
// "\"name\"": every field and table name of the layouts goes through this in SQL text.
std::string Quoted(std::string_view name);

class PersonalTables {
 public:
  using TextSink = std::function<void(std::string_view text)>;

  explicit PersonalTables(LogWriter& log) : log_(log) {}

  // Where the access text goes (the program's message box) and where the upgrade notice goes
  // (the start-up step text).
  void set_show_message(TextSink sink) { show_message_ = std::move(sink); }
  void set_init_message(TextSink sink) { init_message_ = std::move(sink); }
  LogWriter& log() { return log_; }

  // Creates the table when it does not exist, else upgrades it as its layout says. False
  // after an error (shown or logged under the layout's routine name).
  bool CreateTable(const PersonalLayout& layout, const std::string& path);
  // Opens an existing table shared, converting an old file format first (with the notice
  // "Upgrading <name> (please wait) ..."); nothing on any engine error.
  std::optional<sqlite::Database> OpenTable(const PersonalLayout& layout, const std::string& path, bool read_only);
  // Flushes and closes the table, waiting up to 3 seconds, and clears the reference.
  void CloseTD(std::optional<sqlite::Database>& table);
  // When the table exists and its check fails: logs "Repairing <name> ..." and repairs it.
  void cRepairTD(const std::string& path, std::string_view name);
  void cCompactTD(const std::string& folder, const std::string& file);
  // The message macros' table: the MyMacros layout, a table lacking `Selected` gains it.
  bool CreateTDMacros(const std::string& path);

  bool access_message_shown() const { return access_shown_; }

 private:
  bool Fail(const PersonalLayout& layout, const std::string& path, const sqlite::Error& error);

  LogWriter& log_;
  TextSink show_message_;
  TextSink init_message_;
  bool access_shown_ = false;  // once per run, for every table of this discipline
};

}  // namespace tavrel::client
