#pragma once
// Helpers of the personal-table tests: table files made by hand as older clients left them,
// byte surgery on them, and running code without write access to a folder.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sqlite/sqlite_database.h"
#include "tests/platform/without_write_access.h"

namespace tavrel::client::testing {

inline std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline sqlite::Database OpenRaw(const std::filesystem::path& file) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(file, sqlite::Database::Access::kReadWrite, &error);
  if (!db) ADD_FAILURE() << "open " << file << ": " << error.message;
  return db ? std::move(*db) : sqlite::Database{};
}

// A table file made by hand; `sql` may hold several statements.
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

// One text column of every row, in row order.
inline std::vector<std::string> ColumnValues(const std::filesystem::path& file, const std::string& sql) {
  auto db = OpenRaw(file);
  auto st = db.Prepare(sql);
  std::vector<std::string> out;
  while (st.Step() == sqlite::Statement::Result::kRow) out.push_back(st.IsNull(0) ? "<null>" : st.Bytes(0));
  return out;
}

// Marks the file as written in the engine's older schema format.
inline void SetSchemaFormat(const std::filesystem::path& file, int format) {
  std::string bytes = FileBytes(file);
  ASSERT_GE(bytes.size(), 100u);
  bytes[44] = bytes[45] = bytes[46] = 0;
  bytes[47] = static_cast<char>(format);
  WriteBytes(file, bytes);
}

// Changes one byte of `key` in the first page of the index, leaving the table's copy intact.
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
  std::string bytes = FileBytes(file);
  const auto start = static_cast<std::size_t>((root - 1) * page_size);
  const auto at = bytes.find(std::string(key), start);
  ASSERT_NE(at, std::string::npos);
  ASSERT_LT(at, start + static_cast<std::size_t>(page_size));
  bytes[at + 1] = bytes[at + 1] == '9' ? '8' : '9';
  WriteBytes(file, bytes);
}

using test_support::RunWithoutWriteAccess;

}  // namespace tavrel::client::testing
