#pragma once
// The ports a server is set to, read from the settings table of its data folder without the
// server: for the set-up wizard and the service's start step, which keep them free for it.
#include <string>
#include <vector>

namespace tavrel::server {

// Client, console, pipe and viewer port, each read as the server reads it at start, the
// default where the table, its row or the setting is missing or no port (0: the system
// chooses). A table that cannot be read leaves the defaults and says why in `error`.
std::vector<int> ConfiguredPorts(const std::string& data_folder, std::string* error = nullptr);

}  // namespace tavrel::server
