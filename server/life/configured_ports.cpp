#include "server/life/configured_ports.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/sqlite/sqlite_database.h"
#include "server/base/server_settings.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"

namespace tavrel::server {

std::vector<int> ConfiguredPorts(const std::string& data_folder, std::string* error) {
  std::vector<int> ports{kDefaultClientPort, kDefaultConsolePort, kDefaultPipePort, kDefaultViewerPort};
  const std::filesystem::path file = std::filesystem::path(data_folder) / std::string(store::kSettingLayout.table);
  std::error_code missing;
  if (!std::filesystem::is_regular_file(file, missing)) return ports;
  // Read only: the tables are the server's, and it may be started from them at any moment.
  sqlite::Error failure;
  auto db = sqlite::Database::Open(file, sqlite::Database::Access::kReadOnly, &failure);
  const bool read = db && store::ReadRows(*db, store::kSettingLayout, [&ports](const store::RowView& row) {
    constexpr std::string_view kColumns[] = {"PortSCOND", "PortSREMD", "PortSPIPED", "PortSUDP"};
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // Read as the server reads it: leading blanks and a plus sign pass, and a setting that
      // is no port leaves the default.
      const std::string text = row.Text(kColumns[i]);
      std::string_view number(text);
      number.remove_prefix(std::min(number.size(), number.find_first_not_of(" \t")));
      if (number.starts_with('+')) number.remove_prefix(1);
      int port = 0;
      const auto [end, fault] = std::from_chars(number.data(), number.data() + number.size(), port);
      if (!number.empty() && fault == std::errc() && end == number.data() + number.size() && port >= 0 &&
          port <= 65535)
        ports[i] = port;
    }
    return false;
  }, failure);
  if (!read && error != nullptr) *error = failure.message;
  return ports;
}

}  // namespace tavrel::server
