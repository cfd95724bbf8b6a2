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

// Runs `work` without write access to `folder` and returns the lines it gave. Root ignores
// permission bits, so as root the work runs in a child process as an unprivileged user.
inline std::vector<std::string> RunWithoutWriteAccess(const std::filesystem::path& folder,
                                                      const std::function<std::vector<std::string>()>& work) {
  ::chmod(folder.c_str(), 0555);
  std::vector<std::string> lines;
  if (::geteuid() != 0) {
    lines = work();
  } else {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return lines;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      constexpr uid_t kNobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      std::string out;
      for (const auto& line : work()) out += line + "\n";
      const char* p = out.data();
      std::size_t left = out.size();
      while (left > 0) {
        const ssize_t n = ::write(fds[1], p, left);
        if (n <= 0) ::_exit(3);
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string in;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) in.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::istringstream stream(in);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
  }
  ::chmod(folder.c_str(), 0700);
  return lines;
}

}  // namespace tavrel::client::testing
