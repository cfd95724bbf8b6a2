#pragma once
// A user's client folder for runs of a client program: a link to the program, a copy of the help
// beside it, MyIdentity with the user's id and MyLocations with one TCP location naming the
// server.
#include <filesystem>
#include <string>
#include <system_error>

#include "client/core/client_policy.h"
#include "client/core/client_run_state.h"
#include "client/core/form_storage.h"
#include "client/core/headless_windows.h"
#include "client/core/identity_table.h"
#include "client/core/locations.h"
#include "client/core/personal_tables.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"
#include "protocol/unique_id.h"

namespace tavrel::test_support {

// Makes the folder's program, config, locks, home and tmp folders and the tables; the
// program is `dir`/program/`program_name`. A non-empty `identity` is the name the client shows
// for its user (its option, as the Options dialog keeps it); else the client takes its default.
// `location` names the location. False when a folder or table could not be written.
inline bool MakeClientFolder(const std::filesystem::path& dir, const std::string& uid, const std::string& server_address,
                             const std::string& program, const std::string& program_name = "Tavrel",
                             const std::string& identity = {}, const std::string& location = "Office") {
  std::error_code error;
  for (const char* sub : {"program", "config", "locks", "home", "tmp"}) {
    std::filesystem::create_directories(dir / sub, error);
    if (error) return false;
  }
  std::filesystem::create_symlink(program, dir / "program" / program_name, error);
  if (error) return false;
  // The help the program came with, as the program folder holds it.
  const std::filesystem::path help = std::filesystem::path(program).parent_path() / "Tavrel.html";
  if (std::filesystem::is_regular_file(help, error)) {
    std::filesystem::copy_file(help, dir / "program" / "Tavrel.html", error);
    if (error) return false;
  }
  LogWriter log(dir / "setup.log", "");
  client::PersonalTables tables(log);
  client::ClientRunState run;
  run.ProgramFolder = (dir / "program").string() + "/";
  run.OwnUID = uid;
  client::IdentityTable identity_table(tables, run);
  if (!identity_table.CreateTDIdentity(identity_table.path())) return false;
  identity_table.SaveTDIdentity();
  platform::SettingsStore store(dir / "config");
  if (!identity.empty() && !store.WriteText(client::FormKey("FOptions"), "EIdentity.Text", identity)) return false;
  client::ClientPolicy policy;
  client::HeadlessWindows windows(store, policy);
  client::Locations locations(tables, windows, log);
  const std::string path = run.ProgramFolder + "MyLocations";
  if (!locations.CreateTDLocation(path)) return false;
  client::TLoc* loc = locations.AddLocation(CreateUniqueID());
  loc->Identity = location;
  loc->IP = server_address;
  locations.set_table_path(path);
  locations.SaveLocation(loc->ID);
  return true;
}

}  // namespace tavrel::test_support
