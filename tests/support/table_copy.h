#pragma once
// A copy of a table file that a test may open while its server runs: the server keeps its
// message and user tables locked from their first use on.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace tavrel::test_support {

// The table's file with its log, the log read before and after the file and the whole taken
// again until both reads agree, so that no commit, copy back or fresh start of the log falls
// between. Removed with the object.
class TableCopy {
 public:
  TableCopy(const std::filesystem::path& folder, const std::string& table) {
    char name[] = "/tmp/tavrel-table-copy-XXXXXX";
    if (::mkdtemp(name) == nullptr) return;
    folder_ = name;
    const auto log = folder / (table + "-wal");
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::string log_before = Whole(log);
      const std::string data = Whole(folder / table);
      if (Whole(log) != log_before) continue;
      std::ofstream(folder_ / table, std::ios::binary) << data;
      if (!log_before.empty()) std::ofstream(folder_ / (table + "-wal"), std::ios::binary) << log_before;
      file_ = folder_ / table;
      return;
    }
  }
  ~TableCopy() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  TableCopy(const TableCopy&) = delete;
  TableCopy& operator=(const TableCopy&) = delete;
  // Empty when no copy could be made.
  const std::filesystem::path& file() const { return file_; }

 private:
  static std::string Whole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace tavrel::test_support
