#pragma once
// How every server table is created, upgraded, repaired, opened, kept open and closed: one
// database file per table in the server's folder, named after the table; the shared table
// objects with one lock each; and the registry of tables opened by name (the per-pipe queues).
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/sqlite/sqlite_database.h"
#include "server/store/log_copier.h"
#include "server/store/log_flusher.h"
#include "server/store/table_layouts.h"

namespace tavrel::store {

using LogFn = std::function<void(std::string_view text)>;

// The line logged when a table cannot be created for want of write access.
std::string AccessDeniedText(std::string_view table);
// Where a damaged table's file is kept: "<table>.damaged-<date>-<time>", numbered when one of
// that second exists already.
std::filesystem::path KeptCopyName(const std::filesystem::path& file);

// The queue table name of a pipe, "TD-" + the pipe id in upper case, when the id is a strict
// GUID text; empty otherwise, so no other text ever names a file.
std::string PipeQueueName(std::string_view pipe_id);
bool IsPipeQueueName(std::string_view name);

// A shared table object in use: holds the table's lock for as long as it lives.
class TableUse {
 public:
  TableUse() = default;
  TableUse(std::unique_lock<std::recursive_mutex> lock, sqlite::Database& db) : lock_(std::move(lock)), db_(&db) {}
  explicit operator bool() const { return db_ != nullptr; }
  sqlite::Database& operator*() const { return *db_; }
  sqlite::Database* operator->() const { return db_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  sqlite::Database* db_ = nullptr;
};

// An entry of the open-table registry; `lock` guards each row operation on `table`.
struct RegisteredTable {
  explicit RegisteredTable(std::string table_name) : name(std::move(table_name)) {}
  const std::string name;
  std::recursive_mutex lock;
  std::optional<sqlite::Database> table;
};

// How the commits of the tables kept in write-ahead-log mode (messages, users, pipe queues)
// reach the disk. kDisk: a commit returns once its log frames are on the disk (synced), so
// that whatever the server acknowledges after it survives a power cut. kSystem: once they are
// in the system's cache; the log is synced only when it is copied back into the table, so a
// power cut (or a crash of the machine) may lose the commits of the moments before it, while a
// crash of the server alone still loses nothing.
enum class CommitSync { kDisk, kSystem };

class ServerTables {
 public:
  // `folder` holds the table files (the caller makes it); `log` receives every log line.
  ServerTables(std::filesystem::path folder, LogFn log);
  ~ServerTables();
  ServerTables(const ServerTables&) = delete;
  ServerTables& operator=(const ServerTables&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path PathOf(std::string_view table) const { return folder_ / std::string(table); }
  bool Exists(std::string_view table) const;
  void Log(std::string_view text) const;
  void LogException(std::string_view message, std::string_view routine) const;
  // Called after each row loaded and each repair step, so a service start is seen to progress.
  void SetProgress(std::function<void()> progress) { progress_ = std::move(progress); }
  void Progress() const;
  // Set before the first table is used; kDisk unless set.
  void set_commit_sync(CommitSync sync) { commit_sync_ = sync; }
  CommitSync commit_sync() const { return commit_sync_; }
  // Puts a table object in write-ahead-log mode, its commits synced as `sync` says; false when
  // the engine would not.
  static bool UseLog(sqlite::Database& table, CommitSync sync);

  // When the table's file exists: checks it and, when the check fails (or cannot run), logs
  // "Repairing " + label + " ..." and rebuilds its indexes. When that does not make it sound,
  // a copy of the damaged file is kept beside it and the table is made anew from every row that
  // can be read, with a line saying how many could not.
  void cRepairTD(std::string_view table, std::string_view label);
  // Whether the table was made anew from a damaged file during this run.
  bool WasRebuilt(std::string_view table) const {
    std::lock_guard lock(damaged_lock_);
    return damaged_.contains(table);
  }
  // The rows the table is known to have held (the ledger's count: exact after a clean stop, a
  // floor otherwise); a table made anew from a damaged file then counts what it lost against
  // them.
  void ExpectRows(std::string_view table, std::int64_t rows, bool exact) {
    std::lock_guard lock(damaged_lock_);
    expected_[std::string(table)] = {rows, exact};
  }
  // Creates the table file `table_name` with `layout` when it does not exist; otherwise runs
  // the upgrade step. False (with the access text or the exception line) on failure.
  bool CreateTable(const TableLayout& layout, std::string_view table_name);
  // Opens an existing table file, converting an old engine format first; none on failure.
  std::optional<sqlite::Database> OpenTable(const TableLayout& layout, std::string_view table_name, bool read_only);
  // A table of the server's own beside the shared ones, at start: repaired, made when missing
  // and opened. A file that no repair could read is kept aside and the table made anew, as what
  // it held is learned again; none when even that fails (`routine` names the step logged).
  std::optional<sqlite::Database> StartOwnTable(const TableLayout& layout, std::string_view routine);
  // Closes a table object (waiting up to 3 seconds for it to close) and clears the reference.
  void cCloseTD(std::optional<sqlite::Database>& table);

  bool cCreateTDSetting();
  bool cCreateTDAccount();
  bool cCreateTDProfile();
  bool cCreateTDMessage();
  bool cCreateTDUser();
  bool cCreateTDChat();
  bool cCreateTDPipe();
  bool cCreateTDAuditQueue();
  bool cCreateTDSMTPQueue();
  std::optional<sqlite::Database> cOpenTDSetting(bool read_only);
  std::optional<sqlite::Database> cOpenTDAccount(bool read_only);
  std::optional<sqlite::Database> cOpenTDProfile(bool read_only);
  std::optional<sqlite::Database> cOpenTDMessage(bool read_only);
  std::optional<sqlite::Database> cOpenTDUser(bool read_only);
  std::optional<sqlite::Database> cOpenTDChat(bool read_only);
  std::optional<sqlite::Database> cOpenTDPipe(bool read_only);
  std::optional<sqlite::Database> cOpenTDAuditQueue(bool read_only);
  std::optional<sqlite::Database> cOpenTDSMTPQueue(bool read_only);

  // One table of the start-up: logs "Starting " + label + " ..." (e.g. "Starting users ..."),
  // repairs it and creates or upgrades it; false when the creation failed.
  bool StartTable(TableId id);

  // The shared table object under its lock, opened (read-write) on first use; empty when it
  // cannot be opened (the open routine has logged why). Callers may hold LockOf(id) around
  // several uses; the lock is re-entrant. A TableUse must not outlive a CloseTable of its table.
  TableUse Use(TableId id);
  std::recursive_mutex& LockOf(TableId id);
  // cCloseTD of one shared object under its lock; a later Use opens it again. A table in
  // write-ahead-log mode has its log copied back into its file by `deadline`; a log not copied
  // by then is left as it is, for the next connection to read as after a crash.
  void CloseTable(TableId id,
                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Shutdown: every shared object in the order TDUser, TDMessage, TDChat, TDAccount,
  // TDProfile, TDSetting, TDPipe, TDAuditQueue, TDSMTPQueue.
  void CloseSharedTables(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Shutdown, before the last commits: the logs are no longer copied back beside the commits,
  // so that those wait for no copy; the close copies what the logs hold then.
  void EndLogCopies();

  // The open-table registry. Each routine takes the registry lock itself; callers that need
  // several steps at once hold LockRegistry() around them (it is re-entrant).
  std::unique_lock<std::recursive_mutex> LockRegistry() { return std::unique_lock(registry_lock_); }
  std::shared_ptr<RegisteredTable> cSearchTable(std::string_view name);
  // The registered entry; else repairs, opens and registers an existing pipe queue table.
  // None for a table that does not exist or a name that is not "TD-" + a GUID text.
  std::shared_ptr<RegisteredTable> cAddTable(std::string_view name, bool read_only);
  void cDeleteTable(std::string_view name);
  // Shutdown: cDeleteTable for every registered name, last to first.
  void cDeleteTableAll();
  // Creates the pipe queue table `name` ("TD-" + pipe id) when it does not exist.
  bool cCreateTDPipeQueue(std::string_view name);

 private:
  struct Shared {
    std::recursive_mutex lock;
    std::optional<sqlite::Database> table;
    // Of a table kept in write-ahead-log mode; the copier goes before the table closes. The
    // flusher only where the commits themselves do not sync the log.
    std::unique_ptr<LogFlusher> flusher;
    std::unique_ptr<LogCopier> copier;
    bool logged = false;  // in write-ahead-log mode
  };
  struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };

  struct SalvageCount {
    std::int64_t kept = 0;
    std::int64_t lost = 0;    // as the row ids around the damage and the indexes tell
    std::int64_t at_least = 0;  // rows surely lost: each unreadable one, one per damaged stretch
    bool counted = false;     // `lost` is the count an index kept
    bool read_failed = false;
    std::string error;  // of the rebuild itself: then the damaged file stays as it is
  };
  struct Expected {
    std::int64_t rows = 0;
    bool exact = false;
  };
  // "N" or "At least N": the rows a rebuild lost, against what the table was known to hold.
  std::string LostText(std::string_view table, const SalvageCount& count) const;
  static const TableLayout* LayoutOfFile(std::string_view table);
  bool RebuildDamaged(const TableLayout& layout, std::string_view table, std::string_view label);
  static SalvageCount CopyReadableRows(const TableLayout& layout, const std::filesystem::path& from,
                                       const std::filesystem::path& to);
  bool Fail(const TableLayout& layout, const sqlite::Error& error) const;
  // Copies the table's log back and empties it, interrupted at `deadline`; false (said in the
  // log) when it could not. True at once without a deadline: the close copies it.
  bool CopyLogBackBy(sqlite::Database& table, std::chrono::steady_clock::time_point deadline);
  Shared& SharedOf(TableId id) { return shared_[static_cast<std::size_t>(id)]; }

  std::filesystem::path folder_;
  LogFn log_;
  std::function<void()> progress_;
  CommitSync commit_sync_ = CommitSync::kDisk;
  std::array<Shared, kSharedTableCount> shared_;
  std::recursive_mutex registry_lock_;
  std::map<std::string, std::shared_ptr<RegisteredTable>, CaseLess> registry_;
  mutable std::mutex damaged_lock_;
  std::set<std::string, CaseLess> damaged_;
  std::map<std::string, Expected, CaseLess> expected_;
};

}  // namespace tavrel::store
