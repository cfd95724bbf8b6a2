#pragma once
// Helpers of the table tests: a temporary server folder, a log that records its lines, byte
// surgery on table files, and a way to run code without write access to a folder.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite_database.h"
#include "server/store/table_discipline.h"
#include "tests/platform/without_write_access.h"

namespace tavrel::store::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "tavrel-store-XXXXXX").string();
    path_ = ::mkdtemp(name.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class LogCapture {
 public:
  LogFn Fn() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int Count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline sqlite::Database OpenRaw(const std::filesystem::path& file) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(file, sqlite::Database::Access::kReadWrite, &error);
  if (!db) ADD_FAILURE() << "open " << file << ": " << error.message;
  return db ? std::move(*db) : sqlite::Database{};
}

// A table file made by hand, as an older server would have left it.
inline void MakeRawTable(const std::filesystem::path& file, const std::string& sql, sqlite::UserVersion version) {
  ASSERT_TRUE(sqlite::MakePrivateFile(file, nullptr));
  auto db = OpenRaw(file);
  ASSERT_TRUE(db.Execute(sql)) << db.error().message;
  ASSERT_TRUE(db.SetUserVersion(version));
}

inline sqlite::UserVersion VersionOf(const std::filesystem::path& file) {
  auto db = OpenRaw(file);
  return db.GetUserVersion().value_or(sqlite::UserVersion{-1, -1});
}

inline std::vector<std::string> ColumnsOf(const std::filesystem::path& file, std::string_view table) {
  auto db = OpenRaw(file);
  return db.ColumnNames(table).value_or(std::vector<std::string>{});
}

// Changes one byte of `key` inside the first page of index `index`, leaving the table's own
// copy of the key intact: the index no longer matches its table.
inline void CorruptIndexEntry(const std::filesystem::path& file, std::string_view index, std::string_view key) {
  std::int64_t root = 0, page_size = 0;
  {
    auto db = OpenRaw(file);
    auto st = db.Prepare("SELECT rootpage FROM sqlite_master WHERE name = ?1");
    st.BindText(1, index);
    ASSERT_EQ(st.Step(), sqlite::Statement::Result::kRow);
    root = st.Int(0);
    auto ps = db.Prepare("PRAGMA page_size");
    ASSERT_EQ(ps.Step(), sqlite::Statement::Result::kRow);
    page_size = ps.Int(0);
  }
  std::string bytes = ReadFile(file);
  const auto start = static_cast<std::size_t>((root - 1) * page_size);
  const auto at = bytes.find(key, start);
  ASSERT_NE(at, std::string::npos);
  ASSERT_LT(at, start + static_cast<std::size_t>(page_size));
  bytes[at + 1] = bytes[at + 1] == '9' ? '8' : '9';
  WriteFile(file, bytes);
}

// Marks the file as written in the engine's old schema format.
inline void SetSchemaFormat(const std::filesystem::path& file, int format) {
  std::string bytes = ReadFile(file);
  ASSERT_GE(bytes.size(), 100u);
  bytes[44] = bytes[45] = bytes[46] = 0;
  bytes[47] = static_cast<char>(format);
  WriteFile(file, bytes);
}

using test_support::RunWithoutWriteAccess;

}  // namespace tavrel::store::testing
