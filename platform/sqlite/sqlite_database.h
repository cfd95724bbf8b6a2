#pragma once
// A small RAII layer over SQLite for programs that keep one database file per table: an open
// connection, statements whose values travel only as bound parameters, a transaction guard, the
// table layout's major/minor version kept in the file, and the engine checks a repair needs.
// Nothing here throws; failures come back as a result and an Error with SQLite's message.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavrel::sqlite {

class StatementCache;

struct Error {
  int code = 0;          // SQLite primary result code; 0 when there is no error
  int system_errno = 0;  // errno of the failing system call, when the engine reported one
  std::string message;

  // Refused for want of rights: file or folder permissions, a read-only file or file system.
  bool AccessDenied() const;
};

// The layout version of a table, kept in the file's user_version (major in the high 16 bits).
struct UserVersion {
  int major = 0;
  int minor = 0;
  friend bool operator==(const UserVersion&, const UserVersion&) = default;
};

// Schema format number from a database file's header (1 to 4; 4 is current); nullopt for a
// file that is not a database yet (missing, empty or too short).
std::optional<int> ReadSchemaFormat(const std::filesystem::path& file);

class Statement {
 public:
  enum class Result { kRow, kDone, kError };

  Statement() = default;
  // A statement of the connection's cache goes back to it, reset and with its bindings cleared.
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }

  // Parameters are numbered from 1. A failed bind makes the next Step fail with its error.
  Statement& BindInt(int index, std::int64_t value);
  Statement& BindBool(int index, bool value) { return BindInt(index, value ? 1 : 0); }
  Statement& BindDouble(int index, double value);
  Statement& BindText(int index, std::string_view text);
  Statement& BindBlob(int index, std::string_view bytes);
  Statement& BindNull(int index);
  // The value of a column of the other statement's current row, of the kind it is stored as.
  Statement& BindColumnOf(int index, const Statement& from, int column);

  Result Step();
  // Steps until the statement is done; false on error.
  bool Run();
  // Makes the statement ready to run again and clears its bindings.
  void Reset();

  int ColumnCount() const;
  bool IsNull(int column) const;
  std::int64_t Int(int column) const;
  double Double(int column) const;
  // The value's bytes, whether it is stored as text or as a blob; empty for NULL.
  std::string Bytes(int column) const;

  const Error& error() const { return error_; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  void Fail(int rc);
  void Release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> home_;  // set for a statement lent by the cache
  Error error_;
};

class Database {
 public:
  enum class Access { kReadOnly, kReadWrite };

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens an existing file; never creates one. A file the process may not write opens
  // read-only, and writes then fail with an access error.
  // Every commit of a connection opened for writing is on the disk when it returns, so that
  // whatever a program lets go after it (a confirmation, a receipt, a deleted queue row)
  // survives a power cut: in write-ahead-log mode the log is synced at each commit, and with a
  // rollback journal the journal's removal, which is the commit itself, is synced too (the
  // engine's EXTRA level, which in write-ahead-log mode syncs as FULL does). The journal mode a
  // file keeps is its own: a table read by another process or by the engine's command-line
  // tool, or from a folder nobody writes, stays readable as it was.
  static std::optional<Database> Open(const std::filesystem::path& file, Access access, Error* error);

  bool is_open() const { return db_ != nullptr; }
  bool read_only() const;
  const std::filesystem::path& path() const { return path_; }
  const Error& error() const { return error_; }

  // `sql` is fixed text of the program; every value goes through the statement's Bind calls.
  Statement Prepare(std::string_view sql);
  // The same, for statements run again and again: the compiled statement is kept by the
  // connection and lent out again for the same text, so it is compiled once per connection.
  // A statement lent twice at once is compiled a second time.
  Statement PrepareCached(std::string_view sql);
  // Compiled statements kept by the cache, not counting those lent out.
  std::size_t CachedCount() const;
  // Runs fixed statements that take no values.
  bool Execute(std::string_view sql);

  std::optional<UserVersion> GetUserVersion();
  bool SetUserVersion(UserVersion version);

  std::optional<bool> HasTable(std::string_view table);
  std::optional<bool> HasIndex(std::string_view index);
  std::optional<std::vector<std::string>> ColumnNames(std::string_view table);

  // The engine's full check: the problems it found, empty for a sound file; nullopt when the
  // check itself could not run (then error() says why).
  std::optional<std::vector<std::string>> IntegrityCheck();
  bool Reindex();
  // Rewrites the whole file, which also brings it to the current schema format.
  bool Vacuum();
  std::optional<int> SchemaFormat() const { return ReadSchemaFormat(path_); }

  std::int64_t LastInsertRowId() const;
  int Changes() const;
  // The most values one statement of this connection may bind.
  int MostBoundValues() const;
  // Makes the statement or copy back running on this connection stop at its next step with an
  // interrupt error; from any thread.
  void Interrupt();

  // Write-ahead-log mode. `committed` is told the log's frames after each commit that wrote
  // any, on the committing thread while the commit still holds the connection. It replaces the
  // engine's own copy of the log back into the file: whoever sets it copies the log back.
  void OnLogCommit(std::function<void(int frames)> committed);
  struct LogCopy {
    int frames = 0;  // in the log
    int copied = 0;  // of them, in the file now
  };
  // Copies what it can of the log back into the file without waiting for readers or writers;
  // nullopt when the copy could not run (busy, or error() says why).
  std::optional<LogCopy> CopyLogBack();
  // Copies the whole log back, waiting for readers and writers of other connections, syncs the
  // file and empties the log; false when it could not (busy, interrupted, or error() says why).
  bool EmptyLog();
  // The close leaves the log as it is instead of copying it back: the next connection to open
  // the file reads it, as after a crash.
  void KeepLogAtClose();

  // Closes the connection, waiting up to `wait` (checking every 100 ms) while statements of
  // it are still open; after that the engine closes it once the last statement is gone.
  void Close(std::chrono::milliseconds wait = std::chrono::seconds(3));

 private:
  friend class Transaction;
  bool Fail(int rc);

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::shared_ptr<StatementCache> cache_;
  Error error_;
  // On the heap, so that the engine's pointer to it outlives a move of the object.
  std::unique_ptr<std::function<void(int)>> log_commit_;
};

// BEGIN IMMEDIATE on construction; rolls back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool active() const { return active_; }
  bool Commit();

 private:
  Database& db_;
  bool active_ = false;
};

// Makes the folder, mode 0700, when it is missing; an existing folder is left as it is.
bool MakePrivateFolder(const std::filesystem::path& folder, Error* error);
// Makes a new, empty database file with mode 0600 (the engine's journal inherits the mode);
// an existing file is kept.
bool MakePrivateFile(const std::filesystem::path& file, Error* error);

// "name" with embedded quotes doubled, for identifiers that are constants of the program.
std::string QuoteIdentifier(std::string_view name);

}  // namespace tavrel::sqlite
