#pragma once
// A user's client folder for runs of the headless client program: a link to the program,
// MyIdentity with the user's id and MyLocations with one TCP location naming the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/core/client_policy.h"
#include "client/core/client_run_state.h"
#include "client/core/headless_windows.h"
#include "client/core/identity_table.h"
#include "client/core/locations.h"
#include "client/core/personal_tables.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"
#include "protocol/unique_id.h"

namespace tavrel::test_support {

// Makes the folder's program, config, locks, home and tmp folders and the tables; the
// program is `dir`/program/Tavrel.
inline void WriteClientFolder(const std::filesystem::path& dir, const std::string& uid,
                              const std::string& server_address, const std::string& headless_program) {
  for (const char* sub : {"program", "config", "locks", "home", "tmp"}) std::filesystem::create_directories(dir / sub);
  std::filesystem::create_symlink(headless_program, dir / "program/Tavrel");
  LogWriter log(dir / "setup.log", "");
  client::PersonalTables tables(log);
  client::ClientRunState run;
  run.ProgramFolder = dir / "program/";
  run.OwnUID = uid;
  client::IdentityTable identity(tables, run);
  EXPECT_TRUE(identity.CreateTDIdentity(identity.path()));
  identity.SaveTDIdentity();
  platform::SettingsStore store(dir / "config");
  client::ClientPolicy policy;
  client::HeadlessWindows windows(store, policy);
  client::Locations locations(tables, windows, log);
  const std::string path = run.ProgramFolder + "MyLocations";
  EXPECT_TRUE(locations.CreateTDLocation(path));
  client::TLoc* loc = locations.AddLocation(CreateUniqueID());
  loc->Identity = "Office";
  loc->IP = server_address;
  locations.set_table_path(path);
  locations.SaveLocation(loc->ID);
}

}  // namespace tavrel::test_support
