/*
 * Wraps an SQLite connection. Database opens it over the frame-joining file layer and sets a busy
 * timeout; for writers it also sets extra-safe syncing. It hands out Statements that bind, step
 * and read columns, and each Statement keeps the first error it meets. Statements from
 * PrepareCached share the connection's StatementCache and return their compiled statement to it on
 * release, so later calls with the same text skip compiling; Close empties that cache before
 * closing the engine handle. Transaction runs BEGIN IMMEDIATE, COMMIT and ROLLBACK through the
 * same cache.
 */
#include "platform/sqlite/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sqlite/frame_writes.h"

namespace tavrel::sqlite {
namespace {

// A locked database is retried for up to five seconds before a step fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;
// Idle compiled statements kept per text and per connection; more are finalised on return.
constexpr std::size_t kIdlePerText = 4;
// The cache never keeps more than this many idle statements in total, however many texts there
// are.
constexpr std::size_t kIdleTotal = 256;

Error ErrorOf(sqlite3* db, int rc) {
  Error e;
  // Extended result codes are cut to their primary code by the low byte: SQLITE_IOERR_READ (266)
  // becomes SQLITE_IOERR (10).
  e.code = rc & 0xFF;
  // With no handle, the message comes from the code alone.
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The OS errno is kept only for open and I/O failures, where AccessDenied looks at it.
  if (db != nullptr && (e.code == SQLITE_CANTOPEN || e.code == SQLITE_IOERR)) e.system_errno = sqlite3_system_errno(db);
  return e;
}

// Used for failures of the folder and file helpers below, reported as SQLITE_CANTOPEN with the
// errno kept.
Error SystemError(int err) {
  Error e;
  e.code = SQLITE_CANTOPEN;
  e.system_errno = err;
  e.message = std::strerror(err);
  return e;
}

}  // namespace

// Compiled statements of one connection, keyed by their text. Shared with the statements it
// lends, so a statement returned after the connection closed is finalised instead.
class StatementCache {
 public:
  // Pops the statement for this exact text that was given back last; the transparent hash lets a
  // string_view be looked up without building a string.
  sqlite3_stmt* Take(std::string_view sql) {
    std::lock_guard guard(lock_);
    const auto it = idle_.find(sql);
    // A text may keep an empty vector after all its statements were taken.
    if (it == idle_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    --count_;
    return stmt;
  }

  // `stmt` has been reset and its bindings cleared.
  void Give(sqlite3_stmt* stmt) {
    {
      std::lock_guard guard(lock_);
      // After Close, or with the total already at its limit, the statement is finalised instead of
      // kept.
      if (!closed_ && count_ < kIdleTotal) {
        // The key is sqlite3_stmt's own copy of its text, the same text Take is later asked for.
        const char* text = sqlite3_sql(stmt);
        auto it = text != nullptr ? idle_.find(std::string_view(text)) : idle_.end();
        if (it == idle_.end() && text != nullptr) it = idle_.emplace(std::string(text), std::vector<sqlite3_stmt*>{}).first;
        // Each text keeps at most four idle statements; a fifth is finalised.
        if (it != idle_.end() && it->second.size() < kIdlePerText) {
          it->second.push_back(stmt);
          ++count_;
          return;
        }
      }
    }
    // Finalised outside the lock.
    sqlite3_finalize(stmt);
  }

  // Finalises every idle statement; statements still lent out are finalised when they return.
  void Close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    for (auto& [text, stmts] : idle_)
      for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
    idle_.clear();
    count_ = 0;
  }

  std::size_t Size() const {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  struct TextHash {
    using is_transparent = void;
    // is_transparent, together with equal_to<>, lets find take a string_view on a map keyed by
    // std::string.
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // mutable so that Size, a const method, can lock.
  mutable std::mutex lock_;
  bool closed_ = false;
  std::size_t count_ = 0;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle_;
};

bool Error::AccessDenied() const {
  // Permission codes always count as denial; open and I/O errors count only when the kept errno is
  // EACCES, EPERM or EROFS.
  if (code == SQLITE_PERM || code == SQLITE_READONLY || code == SQLITE_AUTH) return true;
  if (code == SQLITE_CANTOPEN || code == SQLITE_IOERR)
    return system_errno == EACCES || system_errno == EPERM || system_errno == EROFS;
  return false;
}

// ---- Statement ----

Statement::~Statement() { Release(); }

void Statement::Release() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  // A statement with no home was prepared uncached and is finalised. A cached one is reset, its
  // bindings cleared, and it is given back, dropping this statement's share of the cache.
  if (home_ == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  // A reset also ends the read a statement stopped before its last row still holds.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // exchange clears home_ before Give, so this Statement keeps no reference to the cache
  // afterwards.
  std::exchange(home_, nullptr)->Give(stmt);
}

// db_ is copied, not cleared; the moved-from statement has no stmt_, so its binds do nothing and
// Step reports misuse.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      home_(std::move(other.home_)),
      error_(std::move(other.error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // This object's own statement goes back first, so a cached one is returned before it is
    // replaced.
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    home_ = std::move(other.home_);
    error_ = std::move(other.error_);
  }
  return *this;
}

void Statement::Fail(int rc) {
  // Only the first error is kept; later failures on the same statement leave it as it is.
  if (error_.code == 0) error_ = ErrorOf(db_, rc);
}

// Each Bind does nothing on an unprepared statement and records a failure without stopping the
// chain, so callers check once, at Step.
Statement& Statement::BindInt(int index, std::int64_t value) {
  if (stmt_ != nullptr) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) Fail(rc);
  }
  return *this;
}

Statement& Statement::BindDouble(int index, double value) {
  if (stmt_ != nullptr) {
    const int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) Fail(rc);
  }
  return *this;
}

Statement& Statement::BindText(int index, std::string_view text) {
  if (stmt_ != nullptr) {
    // SQLITE_TRANSIENT makes the engine copy the bytes, so the view may point at a temporary.
    const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) Fail(rc);
  }
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  if (stmt_ != nullptr) {
    // A zero-length blob, not NULL, for an empty value.
    const int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                                 : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) Fail(rc);
  }
  return *this;
}

Statement& Statement::BindNull(int index) {
  if (stmt_ != nullptr) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) Fail(rc);
  }
  return *this;
}

Statement& Statement::BindColumnOf(int index, const Statement& from, int column) {
  if (stmt_ != nullptr) {
    // Binds the current value of the other statement's column whatever its type; when that
    // statement is unprepared, NULL is bound.
    const int rc = from.stmt_ != nullptr ? sqlite3_bind_value(stmt_, index, sqlite3_column_value(from.stmt_, column))
                                         : sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) Fail(rc);
  }
  return *this;
}

Statement::Result Statement::Step() {
  if (stmt_ == nullptr) {
    if (error_.code == 0) error_ = Error{SQLITE_MISUSE, 0, "statement not prepared"};
    return Result::kError;
  }
  // An error from any bind makes Step fail before the engine runs anything.
  if (error_.code != 0) return Result::kError;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Result::kRow;
  if (rc == SQLITE_DONE) return Result::kDone;
  // Any other code, such as BUSY after the timeout or a constraint failure, is kept as the
  // statement's error.
  Fail(rc);
  return Result::kError;
}

// Steps past every row until done and discards the rows, for statements run only for their effect.
bool Statement::Run() {
  for (;;) {
    switch (Step()) {
      case Result::kRow: continue;
      case Result::kDone: return true;
      case Result::kError: return false;
    }
  }
}

// Also clears the stored error, so a failed statement can run again with new bindings.
void Statement::Reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  error_ = {};
}

int Statement::ColumnCount() const { return stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0; }

// The column readers expect a prepared statement standing on a row; they do not check stmt_.
bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::Bytes(int column) const {
  // Asking for the blob first keeps text bytes exactly as stored (no conversion).
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  // A NULL or empty column gives an empty string.
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// ---- Database ----

Database::~Database() { Close(std::chrono::milliseconds(0)); }

// db_ is taken, so the moved-from object's destructor closes nothing.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)),
      error_(std::move(other.error_)),
      log_commit_(std::move(other.log_commit_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Closes this object's own connection at once, with no wait, before taking the other's.
    Close(std::chrono::milliseconds(0));
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
    error_ = std::move(other.error_);
    log_commit_ = std::move(other.log_commit_);
  }
  return *this;
}

std::optional<Database> Database::Open(const std::filesystem::path& file, Access access, Error* error) {
  sqlite3* handle = nullptr;
  const int flags = (access == Access::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  // Every connection opens over the frame-joining layer; if that layer did not register, its name
  // is null and the engine uses its default layer.
  const int rc = sqlite3_open_v2(file.c_str(), &handle, flags, FrameJoiningVfs());
  if (rc != SQLITE_OK) {
    // The engine can hand back a handle even on failure, and that handle carries the message; it
    // is closed either way.
    if (error != nullptr) *error = ErrorOf(handle, rc);
    sqlite3_close_v2(handle);
    return std::nullopt;
  }
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  if (access == Access::kReadWrite) {
    // Writers sync at the EXTRA level; if that setting fails, no connection is returned.
    const int sync_rc = sqlite3_exec(handle, "PRAGMA synchronous=EXTRA", nullptr, nullptr, nullptr);
    if (sync_rc != SQLITE_OK) {
      if (error != nullptr) *error = ErrorOf(handle, sync_rc);
      sqlite3_close_v2(handle);
      return std::nullopt;
    }
  }
  Database db;
  db.db_ = handle;
  db.path_ = file;
  // Each connection gets its own cache, shared with the statements it lends.
  db.cache_ = std::make_shared<StatementCache>();
  return db;
}

bool Database::Fail(int rc) {
  error_ = ErrorOf(db_, rc);
  return false;
}

// Only 1 means read-only; 0, and -1 for no such database, do not.
bool Database::read_only() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

Statement Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) {
    error_ = Error{SQLITE_MISUSE, 0, "database not open"};
    return {};
  }
  sqlite3_stmt* stmt = nullptr;
  // The text is passed with its length, so it need not end in a nul; only the first statement in
  // it is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Fail(rc);
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return {};
  }
  return Statement(stmt, db_);
}

Statement Database::PrepareCached(std::string_view sql) {
  // Without a cache the statement is compiled fresh and finalised on release.
  if (db_ == nullptr || cache_ == nullptr) return Prepare(sql);
  if (sqlite3_stmt* stmt = cache_->Take(sql)) {
    Statement st(stmt, db_);
    st.home_ = cache_;
    return st;
  }
  Statement st = Prepare(sql);
  // A failed prepare gets no home, so there is nothing to give back.
  if (st.valid()) st.home_ = cache_;
  return st;
}

std::size_t Database::CachedCount() const { return cache_ != nullptr ? cache_->Size() : 0; }

bool Database::Execute(std::string_view sql) {
  if (db_ == nullptr) {
    error_ = Error{SQLITE_MISUSE, 0, "database not open"};
    return false;
  }
  // exec needs a nul-terminated string, so the view is copied; exec runs every statement in the
  // text.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  // Fail always returns false, so this gives false after recording the error.
  return rc == SQLITE_OK || Fail(rc);
}

std::optional<UserVersion> Database::GetUserVersion() {
  auto st = Prepare("PRAGMA user_version");
  if (!st.valid()) return std::nullopt;
  if (st.Step() != Statement::Result::kRow) {
    error_ = st.error();
    return std::nullopt;
  }
  const auto value = static_cast<std::uint32_t>(st.Int(0));
  // The 32-bit value holds major in its top 16 bits and minor in its low 16: 0x00020003 reads as
  // 2.3.
  return UserVersion{static_cast<int>(value >> 16), static_cast<int>(value & 0xFFFF)};
}

bool Database::SetUserVersion(UserVersion version) {
  // major is masked to 15 bits, so the value stays non-negative as a signed 32-bit number: major
  // 2, minor 3 gives 131075.
  const std::uint32_t value = (static_cast<std::uint32_t>(version.major & 0x7FFF) << 16) |
                              static_cast<std::uint32_t>(version.minor & 0xFFFF);
  // A pragma takes no bound values; the number is formatted here, never taken from outside.
  return Execute("PRAGMA user_version = " + std::to_string(static_cast<std::int32_t>(value)));
}

namespace {

std::optional<bool> SchemaHas(Database& db, std::string_view type, std::string_view name) {
  // Cached, since every lookup uses the same text, with type and name bound.
  auto st = db.PrepareCached("SELECT count(*) FROM sqlite_master WHERE type = ?1 AND name = ?2");
  if (!st.valid()) return std::nullopt;
  st.BindText(1, type).BindText(2, name);
  if (st.Step() != Statement::Result::kRow) return std::nullopt;
  return st.Int(0) > 0;
}

}  // namespace

std::optional<bool> Database::HasTable(std::string_view table) {
  auto has = SchemaHas(*this, "table", table);
  // A lookup that failed without leaving an error on the connection gets a generic one, so error()
  // has something to report.
  if (!has && error_.code == 0) error_ = Error{SQLITE_ERROR, 0, "schema lookup failed"};
  return has;
}

std::optional<bool> Database::HasIndex(std::string_view index) {
  auto has = SchemaHas(*this, "index", index);
  if (!has && error_.code == 0) error_ = Error{SQLITE_ERROR, 0, "schema lookup failed"};
  return has;
}

std::optional<std::vector<std::string>> Database::ColumnNames(std::string_view table) {
  // A table that does not exist yields no rows, so the answer is an empty list, not nullopt.
  auto st = PrepareCached("SELECT name FROM pragma_table_info(?1)");
  if (!st.valid()) return std::nullopt;
  st.BindText(1, table);
  std::vector<std::string> names;
  for (;;) {
    const auto r = st.Step();
    if (r == Statement::Result::kDone) return names;
    if (r == Statement::Result::kError) {
      error_ = st.error();
      return std::nullopt;
    }
    names.push_back(st.Bytes(0));
  }
}

std::optional<std::vector<std::string>> Database::IntegrityCheck() {
  auto st = Prepare("PRAGMA integrity_check");
  if (!st.valid()) return std::nullopt;
  std::vector<std::string> problems;
  for (;;) {
    const auto r = st.Step();
    if (r == Statement::Result::kDone) break;
    if (r == Statement::Result::kError) {
      error_ = st.error();
      return std::nullopt;
    }
    problems.push_back(st.Bytes(0));
  }
  // A sound file answers with the single row "ok", reported as no problems.
  if (problems.size() == 1 && problems.front() == "ok") problems.clear();
  return problems;
}

bool Database::Reindex() { return Execute("REINDEX"); }

bool Database::Vacuum() { return Execute("VACUUM"); }

std::optional<int> ReadSchemaFormat(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[100];
  // A file shorter than the 100-byte header gives nullopt.
  if (!in.read(header, sizeof header)) return std::nullopt;
  // The 16 bytes compared include the nul that ends the magic string.
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(header + 44);
  // Offset 44 holds a big-endian 32-bit number: bytes 00 00 00 04 give 4.
  return static_cast<int>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                          std::uint32_t{b[3]});
}

std::int64_t Database::LastInsertRowId() const { return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0; }

int Database::Changes() const { return db_ != nullptr ? sqlite3_changes(db_) : 0; }

int Database::MostBoundValues() const {
  // Passing -1 reads the limit without changing it.
  return db_ != nullptr ? sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1) : 0;
}

void Database::Interrupt() {
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

void Database::OnLogCommit(std::function<void(int frames)> committed) {
  if (db_ == nullptr) return;
  // An empty function removes the hook and frees the kept callable.
  if (!committed) {
    sqlite3_wal_hook(db_, nullptr, nullptr);
    log_commit_.reset();
    return;
  }
  // The callable lives on the heap, so the address given to the engine stays valid when the
  // Database is moved.
  log_commit_ = std::make_unique<std::function<void(int)>>(std::move(committed));
  // Setting a log hook replaces the engine's automatic checkpoint on this connection.
  sqlite3_wal_hook(
      db_,
      [](void* told, sqlite3*, const char*, int frames) {
        (*static_cast<std::function<void(int)>*>(told))(frames);
        return SQLITE_OK;
      },
      log_commit_.get());
}

std::optional<Database::LogCopy> Database::CopyLogBack() {
  if (db_ == nullptr) return std::nullopt;
  LogCopy copy;
  // Passive: copies what it can without waiting for other readers or writers.
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &copy.frames, &copy.copied);
  if (rc != SQLITE_OK) {
    Fail(rc);
    return std::nullopt;
  }
  // -1: the connection has no log open (not in write-ahead-log mode, or it never read).
  if (copy.frames < 0 || copy.copied < 0) return std::nullopt;
  return copy;
}

bool Database::EmptyLog() {
  if (db_ == nullptr) return false;
  // Truncate waits, through the busy handler, for writers and readers, then cuts the log file to
  // zero bytes.
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return rc == SQLITE_OK || Fail(rc);
}

void Database::KeepLogAtClose() {
  // The log then stays on disk when this connection closes, instead of being copied back and
  // deleted.
  if (db_ != nullptr) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void Database::Close(std::chrono::milliseconds wait) {
  if (db_ == nullptr) return;
  // Kept statements would hold the connection open.
  if (cache_ != nullptr) cache_->Close();
  using clock = std::chrono::steady_clock;
  // Tries every 100 ms until the wait runs out; a wait of zero means one try, then the deferred
  // close.
  const auto deadline = clock::now() + wait;
  for (;;) {
    // sqlite3_close fails while any statement is not yet finalised.
    if (sqlite3_close(db_) == SQLITE_OK) break;
    if (clock::now() >= deadline) {
      // Statements still open: the engine finishes the close when the last one is finalised.
      sqlite3_close_v2(db_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // db_ is cleared either way, so later calls see no connection.
  db_ = nullptr;
  log_commit_.reset();
}

// ---- Transaction ----

namespace {

// Runs one of the transaction's fixed statements through the connection's cache.
bool RunCached(Database& db, std::string_view sql, Error& error) {
  Statement st = db.PrepareCached(sql);
  if (!st.valid()) {
    error = db.error();
    return false;
  }
  if (st.Run()) return true;
  error = st.error();
  return false;
}

}  // namespace

Transaction::Transaction(Database& db) : db_(db) {
  Error error;
  // IMMEDIATE takes the write lock at once, so a busy database fails here, within the busy
  // timeout, rather than at the first write.
  active_ = RunCached(db_, "BEGIN IMMEDIATE", error);
  // The error is stored on the connection only while it is still open.
  if (!active_ && db_.db_ != nullptr) db_.error_ = std::move(error);
}

Transaction::~Transaction() {
  if (!active_ || db_.db_ == nullptr) return;
  // The error that made the caller give up stays the last error.
  Error ignored;
  // When the cached ROLLBACK fails and the connection is still inside a transaction, a plain exec
  // tries once more.
  if (!RunCached(db_, "ROLLBACK", ignored) && sqlite3_get_autocommit(db_.db_) == 0)
    sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Transaction::Commit() {
  if (!active_) return false;
  Error error;
  if (!RunCached(db_, "COMMIT", error)) {
    db_.error_ = std::move(error);
    return false;
  }
  // Once committed, the destructor rolls nothing back; a failed commit leaves active_ set, so the
  // destructor rolls back.
  active_ = false;
  return true;
}

// ---- files ----

bool MakePrivateFolder(const std::filesystem::path& folder, Error* error) {
  std::error_code ec;
  const auto parent = folder.parent_path();
  // Parent folders get default modes and any error here is ignored; the mkdir below reports the
  // failure that matters.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // Only the last folder is made 0700, less the umask.
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  const int err = errno;
  // A folder that already exists counts as made, and its mode is not checked.
  if (err == EEXIST && std::filesystem::is_directory(folder, ec)) return true;
  if (error != nullptr) *error = SystemError(err);
  return false;
}

bool MakePrivateFile(const std::filesystem::path& file, Error* error) {
  // O_EXCL with O_NOFOLLOW creates the file only when nothing, not even a link, is at the path;
  // the mode is 0600.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  const int err = errno;
  // A file that already exists counts as success, whatever its mode or owner.
  if (err == EEXIST) return true;
  if (error != nullptr) *error = SystemError(err);
  return false;
}

std::string QuoteIdentifier(std::string_view name) {
  // Wraps the name in double quotes and doubles each quote inside: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrel::sqlite
