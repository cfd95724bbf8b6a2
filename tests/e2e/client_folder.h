#pragma once
// A user's client folder for runs of the headless client program (see client_folder_writer.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client_folder_writer.h"
#include "platform/single_instance.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::test_support {

inline void WriteClientFolder(const std::filesystem::path& dir, const std::string& uid,
                              const std::string& server_address, const std::string& headless_program) {
  EXPECT_TRUE(MakeClientFolder(dir, uid, server_address, headless_program));
}

// A run of the folder's program: its settings, home, temporary and lock folders inside the
// folder, its own control port, no display, standard error into the folder's "stderr".
inline server::life_test::ChildProcess::Options ClientRun(const std::filesystem::path& dir,
                                                          std::vector<std::string> arguments, int control_port) {
  server::life_test::ChildProcess::Options options;
  options.program = (dir / "program/Tavrel").string();
  options.arguments = std::move(arguments);
  options.environment = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                         {"HOME", (dir / "home").string()},
                         {"TMPDIR", (dir / "tmp").string()},
                         {platform::kLockDirVariable, (dir / "locks").string()},
                         {"TAVREL_CONTROL_PORT", std::to_string(control_port)},
                         {"DISPLAY", ""}};
  options.stderr_path = (dir / "stderr").string();
  return options;
}

}  // namespace tavrel::test_support
